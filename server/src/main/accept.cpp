// The VPN accept loop and the connection task.
//
// Each turn waits for the listener to become readable and for SIGINT at once;
// the listener is only polled for readiness and the connection taken with a
// non-blocking accept afterwards, so a turn that ends on the signal loses no
// connection. When both are ready the choice is random.
#include "main/accept.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "log/log.hpp"
#include "runtime/random.hpp"
#include "runtime/shards.hpp"
#include "runtime/strand.hpp"
#include "session/serve.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string endpoint_text(const tcp::endpoint& endpoint) {
    auto address = endpoint.address();
    IpAddress ip = address.is_v4() ? IpAddress::v4(address.to_v4().to_bytes())
                                   : IpAddress::v6(address.to_v6().to_bytes());
    return format_socket_address(ip, endpoint.port());
}

// Out of descriptors or memory: accepting again at once would fail again at once.
bool is_resource_exhaustion(int error_number) {
    return error_number == EMFILE || error_number == ENFILE || error_number == ENOBUFS ||
           error_number == ENOMEM;
}

struct Accepted {
    int error_number = 0;  // EAGAIN: nothing was waiting
    tcp::socket socket;
    tcp::endpoint peer;
};

Accepted try_accept(tcp::acceptor& listener, const asio::any_io_executor& executor) {
    Accepted result{0, tcp::socket(executor), {}};
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int fd;
    do {
        fd = ::accept4(listener.native_handle(), reinterpret_cast<sockaddr*>(&address), &length,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        result.error_number = errno == EWOULDBLOCK ? EAGAIN : errno;
        return result;
    }
    std::memcpy(result.peer.data(), &address, length);
    result.peer.resize(length);
    boost::system::error_code ec;
    result.socket.assign(result.peer.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        result.error_number = ec.value();
    }
    return result;
}

}  // namespace

awaitable<void> connection_task(tcp::socket stream, tcp::endpoint peer_addr,
                                std::optional<std::string> stealth, SharedConfig config,
                                TunQueueSender tun_tx, SharedSessionMap sessions) {
    ConnectionSettings settings;
    {
        auto guard = co_await config->read();
        settings = build_connection_settings(*guard, stealth);
    }
    auto peer_text = endpoint_text(peer_addr);
    Status result = co_await serve_connection(std::move(stream), peer_addr, std::move(settings),
                                              std::move(tun_tx), std::move(sessions));
    if (!result)
        VLOG_DEBUG(log::SERVER, "Connection from {} closed: {}", peer_text, result.error().message());
}

// g++ 12 sees the coroutine frame's aligned operator new inlined next to its
// sized operator delete and reports a mismatch that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<Status> run_accept_loop(tcp::acceptor listener, ServerState state) {
    auto executor = co_await asio::this_coro::executor;
    // Installing the handler here, not earlier, leaves Ctrl-C during start-up
    // with its default effect.
    asio::signal_set signals(executor, SIGINT);
    boost::system::error_code ignored;
    listener.non_blocking(true, ignored);

    bool interrupted = false;
    for (;;) {
        bool connection_ready = false;
        if (!interrupted) {
            auto [order, wait_error, signal_error, signal_number] =
                co_await asio::experimental::make_parallel_group(
                    listener.async_wait(tcp::acceptor::wait_read, asio::deferred),
                    signals.async_wait(asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            // The wait that lost the race is cancelled, but a signal that had
            // already arrived is still reported here and must not be lost.
            interrupted = !signal_error;
            connection_ready = !wait_error;
            (void)order;
            (void)signal_number;
        } else {
            pollfd pending{listener.native_handle(), POLLIN, 0};
            connection_ready = ::poll(&pending, 1, 0) > 0;
        }
        // A signal already taken and a connection ready too: an even choice.
        if (interrupted && (!connection_ready || random_bool())) break;

        // Each connection lives on one of the worker threads' loops, in turn.
        auto accepted = try_accept(listener, new_strand(connection_executor(executor)));
        if (accepted.error_number == EAGAIN) continue;  // readiness without a connection, or signal only
        if (accepted.error_number != 0) {
            VLOG_ERROR(log::SERVER, "Accept error: {}", system_error_text(accepted.error_number));
            if (is_resource_exhaustion(accepted.error_number)) {
                asio::steady_timer pause(executor, std::chrono::milliseconds(100));
                co_await pause.async_wait(use_tuple);
            }
            continue;
        }

        VLOG_INFO(log::SERVER, "New connection from {}", endpoint_text(accepted.peer));
        auto strand = accepted.socket.get_executor();
        asio::co_spawn(strand,
                       connection_task(std::move(accepted.socket), accepted.peer, state.stealth, state.config,
                                       state.tun_tx, state.sessions),
                       asio::detached);
    }

    VLOG_INFO(log::SERVER, "Received shutdown signal");
    // Dropping the signal set would give SIGINT back its default effect; a
    // second Ctrl-C during shutdown must change nothing.
    signals.clear(ignored);
    ::signal(SIGINT, SIG_IGN);
    VLOG_INFO(log::SERVER, "Shutting down...");
    listener.close(ignored);
    {
        ServerState released = std::move(state);  // the TUN queue closes once no connection holds a sender
    }
    co_return Status{};
}

#pragma GCC diagnostic pop

}  // namespace velmora
