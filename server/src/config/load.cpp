// Loading the configuration file and resolving key-file references.
//
// Errors carry the system's text in the form "No such file or directory (os
// error 2)" and never name the configuration file: start-up logs the path
// before it loads, and /reload answers with the message alone.
#include "config/load.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "velmora/text.hpp"

namespace velmora {
namespace {

// Compared case-sensitively as a byte prefix of the key value.
constexpr std::string_view FILE_SCHEME = "file://";

// Decodes one code point of valid UTF-8 at `i`, advancing `i`.
char32_t decode_at(std::string_view text, std::size_t& i) {
    // The sequence length comes from the lead byte: below 0x80 it is 1, below 0xE0 it is 2, below
    // 0xF0 it is 3, otherwise 4. Each continuation byte then adds six bits. For example, C3 A9
    // gives (0x03<<6)|0x29 = 0xE9. The inner loop stops at the end of the text, yet `i` still
    // advances by the full length.
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += len;
    return cp;
}

// The Unicode White_Space property.
bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// begin is the byte start of the first code point that is not white space, and end is the byte end
// of the last one. Interior white space is kept. For example, "\n key \n" gives "key". Empty or
// all-white text gives an empty string.
std::string trim_white_space(std::string_view text) {
    std::size_t begin = 0, end = 0, i = 0;
    bool any = false;
    while (i < text.size()) {
        std::size_t start = i;
        char32_t cp = decode_at(text, i);
        // White-space code points move neither begin nor end.
        if (is_white_space(cp)) continue;
        if (!any) begin = start;
        any = true;
        end = i;
    }
    return any ? std::string(text.substr(begin, end - begin)) : std::string();
}

// The configuration path without its last component, as written: repeated
// separators and "." components (other than a leading one) do not count as
// components. "." when there is no last component to remove.
std::string parent_directory(std::string_view path) {
    // Each component records the byte offset where it ends, so the result is a prefix of `path` as
    // written. Examples: "/etc/v/c.toml" gives "/etc/v", "a/./b" gives "a", "./c.toml" gives ".",
    // "c.toml" gives "" and "/" gives ".".
    struct Component {
        std::size_t end;
        bool is_root;
    };
    std::vector<Component> components;
    std::size_t i = 0;
    // Any run of leading slashes becomes one root component ending at offset 1.
    if (!path.empty() && path[0] == '/') {
        components.push_back({1, true});
        while (i < path.size() && path[i] == '/') ++i;
    }
    bool first = components.empty();
    while (i < path.size()) {
        std::size_t start = i;
        while (i < path.size() && path[i] != '/') ++i;
        std::string_view name = path.substr(start, i - start);
        // A "." is dropped except as the first component of a relative path, where it is kept so
        // that "./c.toml" still has a parent.
        if (!(name == "." && !first)) components.push_back({i, false});
        first = false;
        while (i < path.size() && path[i] == '/') ++i;
    }
    if (components.empty() || components.back().is_root) return ".";
    components.pop_back();
    // A single relative component such as "c.toml" has no written parent, so the result is empty;
    // resolve_key_value then uses the key path alone.
    if (components.empty()) return "";
    return std::string(path.substr(0, components.back().end));
}

}  // namespace

Result<std::string> read_text_file(const std::string& path) {
    // c_str would cut the path at the first NUL, so such a path is refused before open.
    if (path.find('\0') != std::string::npos) return fail("file name contained an unexpected NUL byte");
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    // The loop ends only on success or on an error other than EINTR, so errno here is open's own.
    if (fd < 0) return fail(system_error_text(errno));

    std::string content;
    char buffer[16384];
    while (true) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            // errno is saved before close, which could overwrite it.
            int code = errno;
            ::close(fd);
            return fail(system_error_text(code));
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    // The whole content is checked once reading ends; on failure nothing of it is returned.
    if (!is_valid_utf8(content)) return fail("stream did not contain valid UTF-8");
    return content;
}

Error key_file_error(std::string_view key_path, std::string_view error_text) {
    return Error(fmt::format("Failed to read key file {}: {}", key_path, error_text));
}

Result<std::string> resolve_key_value(std::string_view value, const std::string& config_path) {
    // A value without the prefix is taken as the key text itself, with no trimming.
    if (!value.starts_with(FILE_SCHEME)) return std::string(value);

    std::string_view rest = value;
    while (rest.starts_with(FILE_SCHEME)) rest.remove_prefix(FILE_SCHEME.size());

    std::string key_path;
    if (rest.starts_with("./")) {
        std::string base = parent_directory(config_path);
        while (rest.starts_with("./")) rest.remove_prefix(2);
        // A base that ends in '/' (the root) gets no second slash. An empty base, as for a config
        // path "c.toml", leaves "k" as written.
        if (rest.starts_with("/") || base.empty())
            key_path = std::string(rest);
        else if (base.ends_with('/'))
            key_path = base + std::string(rest);
        else
            key_path = base + "/" + std::string(rest);
    } else {
        key_path = std::string(rest);
    }

    auto content = read_text_file(key_path);
    // Unlike the configuration's own errors, this message names the key file.
    if (!content) return std::unexpected(key_file_error(key_path, content.error().message()));
    // Trimming drops, for example, the trailing line break of a key file.
    return trim_white_space(*content);
}

// Steps run in this order: read, parse, then private_key before identity_key. The first failure is
// returned alone, so no partial Config escapes.
Result<Config> load_config_file(const std::string& path) {
    auto text = read_text_file(path);
    if (!text) return std::unexpected(std::move(text.error()));
    auto config = parse_config(*text);
    // A parse refusal is returned unchanged, keeping the positioned TOML text.
    if (!config) return config;

    ServerConfig& server = config->server;
    if (server.private_key) {
        auto key = resolve_key_value(*server.private_key, path);
        if (!key) return std::unexpected(std::move(key.error()));
        server.private_key = std::move(*key);
    }
    if (server.identity_key) {
        auto key = resolve_key_value(*server.identity_key, path);
        if (!key) return std::unexpected(std::move(key.error()));
        server.identity_key = std::move(*key);
    }
    return config;
}

}  // namespace velmora
