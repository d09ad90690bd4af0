// The control API's HTTP serving on raw request bytes: the real router and
// handlers behind the real HTTP task, reached through a local stream socket
// whose client end writes the input and then shuts down.
//
// The first input byte sets the configuration file's state (valid, bad
// TOML, bad UTF-8, missing); the rest is what the client sends, any number
// of requests. The file lives in a directory of the harness's own, so
// /reload and /sync touch nothing else. What must hold: the connection ends
// once the input has (no hang); every answer starts as an HTTP response;
// the file is never left unreadable by a /sync, no temporary file is left
// behind, and after a successful /sync or /reload the running configuration
// is what the file says.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "config/config.hpp"
#include "config/example.hpp"
#include "config/load.hpp"
#include "control/control.hpp"
#include "runtime/queue.hpp"

using namespace velmora;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "control_fuzz: %s\n", what);
    std::abort();
}

struct Files {
    fs::path dir;
    std::string config_path;
    std::string valid_text;

    Files() {
        char name[] = "/tmp/velmora-control-fuzz-XXXXXX";
        if (!::mkdtemp(name)) fault("mkdtemp");
        dir = name;
        config_path = (dir / "velmora.toml").string();
        Config config = build_example_config();
        // A key-file reference that resolves inside the harness's directory.
        config.server.private_key = "file://./server.key";
        valid_text = write_config_toml(config);
        std::ofstream(dir / "server.key") << "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n";
    }
    ~Files() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    void set_state(int state) const {
        std::error_code ignored;
        fs::remove(config_path, ignored);
        if (state == 3) return;
        std::ofstream out(config_path, std::ios::binary | std::ios::trunc);
        if (state == 0) out << valid_text;
        if (state == 1) out << "[server\nlisten_port = 1\n";
        if (state == 2) out << "[server]\nlisten_addr = \"\xff\xfe\"\n";
    }

    std::optional<std::string> read_config() const {
        std::ifstream in(config_path, std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Nothing but the configuration and the key file.
    bool tidy() const {
        for (const auto& entry : fs::directory_iterator(dir)) {
            const auto name = entry.path().filename();
            if (name != "velmora.toml" && name != "server.key") return false;
        }
        return true;
    }
};

const Files& files() {
    static const Files f;
    return f;
}

// A listening local socket, as a TCP acceptor: the HTTP task only accepts,
// reads and writes, which any stream socket does.
int listen_socket(sockaddr_un& address, socklen_t& length) {
    static unsigned counter = 0;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fault("socket");
    address = {};
    address.sun_family = AF_UNIX;
    const int n = std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1,
                                "velmora-control-fuzz-%d-%u", static_cast<int>(::getpid()), counter++);
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 4) != 0)
        fault("bind/listen");
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 100000) return 0;
    const Files& f = files();
    const int file_state = data[0] % 4;
    f.set_state(file_state);
    const std::string request(reinterpret_cast<const char*>(data + 1), size - 1);

    auto base = parse_config(f.valid_text);
    if (!base) fault("base configuration does not parse");
    auto sessions = std::make_shared<SessionMap>();
    std::vector<QueueReceiver<SharedBytes>> receivers;
    for (const char* ip : {"10.8.0.2", "10.8.0.3", "10.8.0.77"}) {
        auto [tx, rx] = make_bounded_queue<SharedBytes>(4);
        sessions->insert_or_replace(*IpAddress::parse(ip), SessionEntry{receivers.size(), std::move(tx)});
        receivers.push_back(std::move(rx));
    }
    auto state =
        std::make_shared<AppState>(f.config_path, std::chrono::steady_clock::now(),
                                   std::make_shared<ConfigLock>(make_config_snapshot(*base)), sessions);

    asio::io_context io;
    sockaddr_un address;
    socklen_t length;
    const int listen_fd = listen_socket(address, length);
    asio::ip::tcp::acceptor acceptor(io);
    acceptor.assign(asio::ip::tcp::v4(), listen_fd);
    auto router = std::make_shared<const ControlRouter>(build_control_router(state));
    asio::co_spawn(io, control_server_task(std::move(acceptor), router), asio::detached);

    const int client_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client_fd < 0 || ::connect(client_fd, reinterpret_cast<sockaddr*>(&address), length) != 0)
        fault("connect");
    const int buffer_size = 1 << 20;
    ::setsockopt(client_fd, SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof buffer_size);
    std::size_t written = 0;
    while (written < request.size()) {
        const ssize_t n = ::send(client_fd, request.data() + written, request.size() - written, MSG_NOSIGNAL);
        if (n <= 0) fault("writing the request");
        written += static_cast<std::size_t>(n);
    }
    ::shutdown(client_fd, SHUT_WR);

    asio::local::stream_protocol::socket client(io);
    client.assign(asio::local::stream_protocol(), client_fd);
    std::string answer;
    bool ended = false;
    auto read_answer = [&]() -> asio::awaitable<void> {
        char chunk[16384];
        for (;;) {
            auto [ec, n] =
                co_await client.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
            answer.append(chunk, n);
            if (ec) break;
        }
        ended = true;
    };
    asio::co_spawn(io, read_answer, asio::detached);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!ended && std::chrono::steady_clock::now() < deadline)
        io.run_one_for(std::chrono::milliseconds(100));
    if (!ended) fault("the connection did not end after its input");

    if (!answer.empty() && !answer.starts_with("HTTP/1.1 ") && !answer.starts_with("HTTP/1.0 "))
        fault("the answer is not an HTTP response");
    if (!f.tidy()) fault("a temporary file was left beside the configuration");

    const bool synced = answer.find("\r\n\r\nSynced") != std::string::npos;
    const bool reloaded = answer.find("\r\n\r\nReloaded") != std::string::npos;
    if (file_state == 0 || synced) {
        auto text = f.read_config();
        if (!text || !parse_config(*text)) fault("the configuration file no longer parses");
    }
    if (synced || reloaded) {
        // The running Config is the file's: as parsed (/sync) or as loaded (/reload).
        bool checked = false;
        bool agree = false;
        auto compare = [&]() -> asio::awaitable<void> {
            auto running = co_await state->shared_config->read();
            auto text = f.read_config();
            auto parsed = text ? parse_config(*text) : Result<Config>(fail("unreadable"));
            auto loaded = load_config_file(f.config_path);
            const Config& current = (*running)->config();
            agree = (parsed && *parsed == current) || (loaded && *loaded == current);
            checked = true;
        };
        asio::co_spawn(io, compare, asio::detached);
        while (!checked && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(5))
            io.run_one_for(std::chrono::milliseconds(100));
        if (!checked) fault("the configuration lock was never released");
        if (!agree) fault("the running configuration differs from the file");
    }
    return 0;
}
