// The example configuration and the small TOML writer that prints it.
//
// Layout: records as [tables] in declaration order, lists of records as
// [[arrays of tables]] after their parent's own lines, one empty line before
// every header but the first, absent optional fields left out, value lists
// inline (one element per indented line from two elements on).
#include "config/example.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "velmora/text.hpp"

namespace velmora {
namespace {

// A TOML basic string.
std::string basic_string(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                // `c` is the unsigned view of the byte, so bytes from 0x80 up compare as large
                // values rather than negative ones and reach the plain copy below.
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{:04X}", c);
                else
                    out += ch;
        }
    }
    out += '"';
    return out;
}

// list_text picks between these two overloads by element type. Addresses are printed as quoted
// strings of their to_string text, the same as strings.
std::string value_text(const std::string& v) { return basic_string(v); }
std::string value_text(const IpAddress& v) { return basic_string(v.to_string()); }

// An empty list prints "[]" and a single element stays on the key's line. From two elements on,
// each element goes on its own line, indented four spaces and followed by a comma, and the closing
// bracket sits at column one. For example, {"a","b"} gives "[\n    \"a\",\n    \"b\",\n]".
template <class T>
std::string list_text(const std::vector<T>& values) {
    if (values.empty()) return "[]";
    if (values.size() == 1) return "[" + value_text(values[0]) + "]";
    std::string out = "[\n";
    for (const auto& v : values) out += "    " + value_text(v) + ",\n";
    out += "]";
    return out;
}

// Output accumulates in out_ in call order, so the order of calls in write_config_toml is the
// order of keys in the text.
class TomlWriter {
public:
    void header(std::string_view name, bool array) {
        // The blank line goes only where out_ already holds text, so the first header of the
        // document has none before it.
        if (!out_.empty()) out_ += '\n';
        out_ += array ? fmt::format("[[{}]]\n", name) : fmt::format("[{}]\n", name);
    }
    void line(std::string_view key, std::string_view value) { out_ += fmt::format("{} = {}\n", key, value); }
    void text(std::string_view key, const std::string& v) { line(key, basic_string(v)); }
    // An absent optional writes nothing, not even its key; absent fields are left out this way.
    void text(std::string_view key, const std::optional<std::string>& v) {
        if (v) text(key, *v);
    }
    void integer(std::string_view key, std::uint64_t v) { line(key, std::to_string(v)); }
    // A present port is widened and written through the 64-bit overload.
    void integer(std::string_view key, const std::optional<std::uint16_t>& v) {
        if (v) integer(key, *v);
    }
    void boolean(std::string_view key, bool v) { line(key, v ? "true" : "false"); }
    void address(std::string_view key, const IpAddress& v) { line(key, value_text(v)); }
    template <class T>
    void list(std::string_view key, const std::vector<T>& v) {
        line(key, list_text(v));
    }
    // Moves the buffer out, so it is meant as the last call on the writer.
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

// write may take fewer bytes than offered, so the loop repeats until every byte is out. A write
// interrupted by a signal is retried. The message names stdout whatever `fd` is.
Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            // errno is saved before the message is built, since formatting may itself change
            // errno.
            int code = errno;
            return fail("failed printing to stdout: {}", system_error_text(code));
        }
        // After a partial write, only the remainder is offered again.
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace

// Fields not set here keep the defaults of Config: identity_key and public_port stay absent and
// fallbacks stays empty, so none of them is printed.
Config build_example_config() {
    Config config;
    ServerConfig& server = config.server;
    server.listen_addr = "0.0.0.0";
    server.listen_port = 443;
    server.keepalive_interval = 30;
    server.private_key = "file:///etc/velmora/server.key";
    server.public_addr = "1.2.3.4";

    NetworkConfig& network = config.network;
    network.tun_name = "tun0";
    network.server_ip = IpAddress::v4({10, 10, 0, 1});
    network.netmask = IpAddress::v4({255, 255, 255, 0});
    // This differs from the NetworkConfig default of 1300.
    network.mtu = 1500;
    network.dns = {IpAddress::v4({1, 1, 1, 1})};

    config.stealth.enabled = true;
    config.stealth.camouflage = "127.0.0.1:4443";
    // Two elements, so the printed text has two [[stealth.map]] sections.
    config.stealth.map = {{443, "127.0.0.1:8443"}, {993, "127.0.0.1:143"}};

    PeerConfig peer;
    peer.peer_id = "alice-laptop";
    peer.tenant = "alice";
    peer.public_key = "hex_encoded_public_key...";
    peer.ip_address = IpAddress::v4({10, 10, 0, 10});
    peer.enabled = true;
    peer.allowed_routes = {"0.0.0.0/0"};
    config.peers.push_back(std::move(peer));
    return config;
}

// The sections come in a fixed order: server, network and stealth, then one [[stealth.map]] per
// map element, then one [[peers]] per peer.
std::string write_config_toml(const Config& config) {
    TomlWriter w;
    const ServerConfig& s = config.server;
    w.header("server", false);
    w.text("listen_addr", s.listen_addr);
    w.integer("listen_port", s.listen_port);
    w.integer("keepalive_interval", s.keepalive_interval);
    w.text("private_key", s.private_key);
    w.text("identity_key", s.identity_key);
    w.text("public_addr", s.public_addr);
    w.integer("public_port", s.public_port);
    w.list("fallbacks", s.fallbacks);

    const NetworkConfig& n = config.network;
    w.header("network", false);
    w.text("tun_name", n.tun_name);
    w.address("server_ip", n.server_ip);
    w.address("netmask", n.netmask);
    w.integer("mtu", n.mtu);
    w.list("dns", n.dns);

    const StealthConfig& st = config.stealth;
    w.header("stealth", false);
    w.boolean("enabled", st.enabled);
    w.text("camouflage", st.camouflage);
    // An empty map writes no [[stealth.map]] header at all. The headers follow stealth's own
    // lines, so the elements belong to that table.
    for (const StealthMap& m : st.map) {
        w.header("stealth.map", true);
        w.integer("listen", m.listen);
        w.text("target", m.target);
    }

    // Peers keep the order of the vector, and with no peers no [[peers]] header is written.
    for (const PeerConfig& p : config.peers) {
        w.header("peers", true);
        w.text("peer_id", p.peer_id);
        w.text("tenant", p.tenant);
        w.text("public_key", p.public_key);
        w.address("ip_address", p.ip_address);
        w.boolean("enabled", p.enabled);
        w.list("allowed_routes", p.allowed_routes);
    }
    return w.take();
}

Status print_example_config() {
    // The TOML text already ends in a line break, so this extra one leaves a trailing empty line.
    std::string text = write_config_toml(build_example_config());
    text += '\n';
    // Anything buffered by stdio goes out first, so the example is not interleaved with it.
    std::fflush(stdout);
    // The example goes straight to the file descriptor, bypassing stdio, after the flush above.
    return write_all(STDOUT_FILENO, text);
}

}  // namespace velmora
