// The start-up sequence: example and validate modes, configuration, TUN
// interface, the shared objects, the TUN tasks, the control API, the VPN
// listener, then the accept loop.
//
// Shared objects and who holds them:
//   Config lock   AppState (control API), ServerState (accept loop), every connection task
//   SessionMap    AppState, the TUN task, every connection task
//   TUN device    ServerState, every TUN task (one per worker loop), every connection task
#include "main/startup.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>

#include "config/example.hpp"
#include "config/load.hpp"
#include "control/control.hpp"
#include "log/log.hpp"
#include "main/accept.hpp"
#include "net/net.hpp"
#include "runtime/blocking.hpp"
#include "runtime/shards.hpp"
#include "runtime/strand.hpp"
#include "session/session_map.hpp"
#include "tun_device/tun_device.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

// Non-blocking, closed on exec, SO_REUSEADDR, the kernel's largest backlog.
Result<tcp::acceptor> open_listener(const asio::any_io_executor& executor, const tcp::endpoint& endpoint) {
    int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(system_error_text(errno));
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 || ::listen(fd, -1) != 0) {
        int error_number = errno;
        ::close(fd);
        return fail(system_error_text(error_number));
    }
    tcp::acceptor listener(executor);
    boost::system::error_code ec;
    listener.assign(endpoint.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return fail(system_error_text(ec));
    }
    return listener;
}

// A literal socket address is bound as it is; a name (or a bare IPv6 address
// such as "::", which gives ":::443") goes to the resolver on the blocking
// pool and its answers are tried in order.
awaitable<Result<tcp::acceptor>> bind_vpn_listener(asio::any_io_executor executor, std::string text) {
    if (auto endpoint = parse_endpoint(text)) co_return open_listener(executor, *endpoint);

    auto resolve = [text] { return resolve_socket_address(text); };
    auto endpoints = co_await spawn_blocking(std::move(resolve));
    if (!endpoints) co_return fail(endpoints.error());
    if (endpoints->empty()) co_return fail("could not resolve to any address");

    Error last;
    for (const auto& endpoint : *endpoints) {
        auto listener = open_listener(executor, endpoint);
        if (listener) co_return listener;
        last = listener.error();
    }
    co_return fail(last);
}

}  // namespace

awaitable<Status> run_startup(Args args, ControlThread& control, std::vector<asio::any_io_executor> loops) {
    if (args.example_config) co_return print_example_config();

    VLOG_INFO(log::SERVER, "Loading configuration from {}", args.config);
    auto loaded = load_config_file(args.config);
    if (!loaded) co_return fail(std::move(loaded.error()));
    Config config = std::move(*loaded);

    if (args.validate) {
        VLOG_INFO(log::SERVER, "Configuration is valid");
        VLOG_INFO(log::SERVER, "Server: {}:{}", config.server.listen_addr, config.server.listen_port);
        VLOG_INFO(log::SERVER, "Network: {} ({})", config.network.server_ip, config.network.tun_name);
        VLOG_INFO(log::SERVER, "Peers: {}", config.peers.size());
        co_return Status{};
    }

    VLOG_INFO(log::SERVER, "🚀 Velmora Server starting...");
    VLOG_INFO(log::SERVER, "Listen: {}:{}", config.server.listen_addr, config.server.listen_port);
    VLOG_INFO(log::SERVER, "Configured peers: {}", config.peers.size());

    auto executor = co_await asio::this_coro::executor;
    const IpAddress server_ip = config.network.server_ip;
    // One queue of the interface per worker loop (this one alone when the
    // caller runs no loops of its own).
    if (loops.empty()) loops.push_back(executor);
    auto tun = create_tun_device(loops, server_ip, config.network.netmask, config.network.mtu);
    if (!tun) co_return fail(std::move(tun.error()));
    VLOG_INFO(log::SERVER, "✅ TUN device {} ({}) created", tun->name, server_ip);

    auto shared_config = std::make_shared<ConfigLock>(make_config_snapshot(std::move(config)));
    auto sessions = std::make_shared<SessionMap>();
    auto find_session = [sessions](const IpAddress& destination) {
        return sessions->find_sender(destination);
    };
    spawn_tun_tasks(tun->device, find_session);

    auto state =
        std::make_shared<AppState>(args.config, std::chrono::steady_clock::now(), shared_config, sessions);
    auto router = std::make_shared<const ControlRouter>(build_control_router(state));
    state.reset();

    VLOG_INFO(log::SERVER, "📟 Internal control API listening on http://{}",
              format_socket_address(args.control_ip, args.control_port));
    // On a thread of its own: its file and parsing work would stall the TUN
    // task and the accept loop on this one.
    auto control_listener =
        open_listener(control.executor(), to_endpoint(args.control_ip, args.control_port));
    if (!control_listener) co_return fail(std::move(control_listener.error()));
    asio::co_spawn(new_strand(control.executor()),
                   control_server_task(std::move(*control_listener), std::move(router)), asio::detached);
    if (auto started = control.start(); !started) co_return fail(std::move(started.error()));

    // Read now, not at load: a /reload or /sync since the control API came up counts.
    std::string listen_text;
    {
        auto current = co_await shared_config->read();
        const ServerConfig& server = (*current)->config().server;
        listen_text = fmt::format("{}:{}", server.listen_addr, server.listen_port);
    }
    auto listener = co_await bind_vpn_listener(executor, listen_text);
    if (!listener) co_return fail(std::move(listener.error()));
    VLOG_INFO(log::SERVER, "✅ VPN Traffic listening on {}", listen_text);

    ServerState server{std::move(shared_config),
                       std::move(sessions),
                       std::move(tun->device),
                       std::move(args.stealth),
                       std::make_shared<LoopRing>(std::move(loops)),
                       std::make_shared<ReplayGuard>()};
    co_return co_await run_accept_loop(std::move(*listener), std::move(server));
}

}  // namespace velmora
