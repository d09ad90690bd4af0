// The VPN accept loop and the connection task.
//
// Each turn looks at SIGINT and at the listener (a non-blocking accept), in
// an order chosen at random; only when neither is ready does it sleep, until
// the listener is readable or the signal arrives. A turn that ends on the
// signal has taken no connection, so none is lost.
#include "main/accept.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <utility>

#include "log/log.hpp"
#include "net/net.hpp"
#include "runtime/random.hpp"
#include "runtime/shards.hpp"
#include "runtime/strand.hpp"
#include "session/serve.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
// Out of descriptors or memory: accepting again at once would fail again at once.
bool is_resource_exhaustion(int error_number) {
    return error_number == EMFILE || error_number == ENFILE || error_number == ENOBUFS ||
           error_number == ENOMEM;
}

// An accepted descriptor until its connection's loop takes it over; closed
// if that never happens (the runtime ends first).
class AcceptedFd {
public:
    AcceptedFd() = default;
    explicit AcceptedFd(int fd) noexcept : fd_(fd) {}
    AcceptedFd(AcceptedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    AcceptedFd& operator=(AcceptedFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~AcceptedFd() { reset(); }
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

struct Accepted {
    int error_number = 0;  // EAGAIN: nothing was waiting
    AcceptedFd fd;
    tcp::endpoint peer;
};

Accepted try_accept(tcp::acceptor& listener) {
    Accepted result;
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
    result.fd = AcceptedFd(fd);
    std::memcpy(result.peer.data(), &address, length);
    result.peer.resize(length);
    return result;
}

}  // namespace

awaitable<void> connection_task(tcp::socket stream, tcp::endpoint peer_addr,
                                std::optional<std::string> stealth, SharedConfig config, SharedTunDevice tun,
                                SharedSessionMap sessions) {
    ConnectionSettings settings;
    {
        auto guard = co_await config->read();
        settings = build_connection_settings(*guard, stealth);
        settings.sync_epoch = sessions->sync_epoch();
    }
    auto peer_text = format_endpoint(peer_addr);
    Status result = co_await serve_connection(std::move(stream), peer_addr, std::move(settings),
                                              std::move(tun), std::move(sessions));
    if (!result)
        VLOG_DEBUG(log::SERVER, "Connection from {} closed: {}", peer_text, result.error().message());
}

namespace {

// Runs on the connection's own strand: the accepted descriptor is registered
// with that loop's reactor, then the connection task runs in place.
awaitable<void> start_connection(AcceptedFd accepted, tcp::endpoint peer, std::optional<std::string> stealth,
                                 SharedConfig config, SharedTunDevice tun, SharedSessionMap sessions) {
    tcp::socket stream(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    stream.assign(peer.protocol(), accepted.get(), ec);
    if (ec) {
        VLOG_ERROR(log::SERVER, "Accept error: {}", system_error_text(ec.value()));
        co_return;  // `accepted` closes the descriptor
    }
    (void)accepted.release();  // the socket owns it now
    co_await connection_task(std::move(stream), peer, std::move(stealth), std::move(config), std::move(tun),
                             std::move(sessions));
}

}  // namespace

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

    // One wait for SIGINT serves the whole loop: it records the signal and
    // cuts short a readiness wait in progress, so a signal arriving between
    // two turns is seen by the next one. The handler touches the loop's
    // state only on a real delivery, never when cancelled at teardown.
    bool interrupted = false;
    signals.async_wait([&interrupted, &listener](const boost::system::error_code& ec, int) {
        if (ec) return;
        interrupted = true;
        boost::system::error_code ignored_cancel;
        listener.cancel(ignored_cancel);
    });

    for (;;) {
        // The two sources are examined in an order chosen at random, so that
        // when both are ready each is taken half of the time; a connection is
        // taken with a non-blocking accept, so a turn that ends on the signal
        // loses no connection.
        if (interrupted && random_bool()) break;
        auto accepted = try_accept(listener);
        if (accepted.error_number == EAGAIN) {
            if (interrupted) break;
            // Neither is ready: sleep until the listener is readable or the
            // signal's handler cancels this wait.
            co_await listener.async_wait(tcp::acceptor::wait_read, use_tuple);
            continue;
        }
        if (accepted.error_number != 0) {
            VLOG_ERROR(log::SERVER, "Accept error: {}", system_error_text(accepted.error_number));
            if (is_resource_exhaustion(accepted.error_number)) {
                asio::steady_timer pause(executor, std::chrono::milliseconds(100));
                co_await pause.async_wait(use_tuple);
            }
            continue;
        }

        VLOG_INFO(log::SERVER, "New connection from {}", format_endpoint(accepted.peer));
        // Each connection lives on one of the worker threads' loops, in turn;
        // the socket is registered there, by that loop's own thread.
        auto strand = new_strand(connection_executor(executor));
        asio::co_spawn(strand,
                       start_connection(std::move(accepted.fd), accepted.peer, state.stealth, state.config,
                                        state.tun, state.sessions),
                       asio::detached);
    }

    VLOG_INFO(log::SERVER, "Received shutdown signal");
    // Dropping the signal set would give SIGINT back its default effect; a
    // second Ctrl-C during shutdown must change nothing.
    signals.clear(ignored);
    ::signal(SIGINT, SIG_IGN);
    VLOG_INFO(log::SERVER, "Shutting down...");
    listener.close(ignored);
    co_return Status{};
}

#pragma GCC diagnostic pop

}  // namespace velmora
