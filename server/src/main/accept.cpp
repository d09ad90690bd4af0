// The VPN accept loop and the connection task.
//
// Each turn looks at SIGINT and at the listener (a non-blocking accept), in
// an order chosen at random; only when neither is ready does it sleep, until
// the listener is readable or the signal arrives. A turn that ends on the
// signal has taken no connection, so none is lost.
//
// Connections that have not authenticated (in their handshake, or relayed to
// the camouflage target) hold places of an admission gate, one per
// descriptor they may need; a turn accepts only with a place for the next
// connection in hand, so that a flood of connections that never
// authenticate cannot take the descriptors of the sessions and the control
// API. Within the gate, no source address holds more than a share of the
// places (SOURCE_SHARE_DIVISOR), so one address cannot lock every other one
// out, and relays to the camouflage target hold at most half of them
// (RELAY_SHARE_DIVISOR), so relays that last never take the places that
// handshakes need. Authenticated sessions count against neither: many
// genuine peers may share one address behind a NAT.
#include "main/accept.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>

#include "control/control.hpp"
#include "log/log.hpp"
#include "net/net.hpp"
#include "runtime/admission.hpp"
#include "runtime/random.hpp"
#include "runtime/shards.hpp"
#include "runtime/strand.hpp"
#include "session/serve.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

// Descriptors that a connection may hold before it authenticates: its own,
// and in stealth mode the camouflage target's once its handshake fails.
// Whether a connection is a stealth one is known only once its task has read
// the configuration, so it is admitted for the larger count and gives the
// difference back then.
constexpr std::size_t STEALTH_PLACES = RELAY_PLACES;
constexpr std::size_t PLAIN_PLACES = 1;
// What one source (an IPv4 address, an IPv6 /64) may hold of the gate at once
// in connections that have not authenticated and relays: a quarter. A
// connection beyond its source's share is accepted and closed at once, so
// the loop keeps draining the listen backlog for everyone else. A share
// relative to the gate, not a small number, so that a busy NAT address still
// opens hundreds of handshakes at once at the usual descriptor limits.
constexpr std::size_t SOURCE_SHARE_DIVISOR = 4;
// What camouflage relays may hold of the gate together: a half.
constexpr std::size_t RELAY_SHARE_DIVISOR = 2;
// Descriptors that come and go outside the connections: name resolution of
// the camouflage target, the control API's file reads and saves.
constexpr std::size_t SPARE_DESCRIPTORS = 16;
// Accepts in a row before the loop lets the other work on its loop run:
// sessions live there too, and a flood keeps the listener always ready.
constexpr unsigned ACCEPT_BURST = 16;
// Under a flood every failed accept would fail alike; one line stands for
// the rest of its second.
constexpr std::chrono::seconds ACCEPT_ERROR_INTERVAL{1};

// Descriptors open in this process now, or 0 when that cannot be read.
std::size_t open_descriptors() {
    DIR* directory = ::opendir("/proc/self/fd");
    if (!directory) return 0;
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(directory))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(directory);
    return count > 0 ? count - 1 : 0;  // the listing's own descriptor
}

// Half of the descriptors that the limit leaves beside those already open
// (the listeners, the interface's queues, the event loops) and the control
// API's connections; the other half is kept for established sessions, which
// the gate does not count.
std::size_t unauthenticated_places() {
    rlimit limit{};
    std::size_t total = 1 << 20;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        total = static_cast<std::size_t>(limit.rlim_cur);
    const std::size_t held = open_descriptors() + control_connection_limit() + SPARE_DESCRIPTORS;
    return std::max(total > held ? (total - held) / 2 : 0, STEALTH_PLACES);
}

// The source whose share a connection from `peer` counts against. An IPv4
// peer of a dual-stack listener arrives as an IPv4-mapped IPv6 address.
AdmissionSource source_of(const tcp::endpoint& peer) {
    const auto address = peer.address();
    if (address.is_v4()) return {4, address.to_v4().to_uint()};
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return {4, asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_uint()};
    const auto bytes = v6.to_bytes();
    std::uint64_t prefix = 0;
    for (std::size_t i = 0; i < 8; ++i) prefix = prefix << 8 | bytes[i];
    return {6, prefix};
}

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

awaitable<void> connection_task(tcp::socket stream, tcp::endpoint peer_addr, ServerState state,
                                AdmissionTicket admission) {
    ConnectionSettings settings;
    {
        auto guard = co_await state.config->read();
        settings = build_connection_settings(*guard, state.stealth, state.replays);
        settings.sync_epoch = state.sessions->sync_epoch();
    }
    // Without a camouflage target nothing is relayed: one descriptor.
    if (!settings.camouflage) admission.shrink_to(PLAIN_PLACES);
    settings.admission = std::move(admission);
    settings.relays = std::move(state.relays);
    auto peer_text = format_endpoint(peer_addr);
    Status result = co_await serve_connection(std::move(stream), peer_addr, std::move(settings),
                                              std::move(state.tun), std::move(state.sessions));
    if (!result)
        VLOG_DEBUG(log::SERVER, "Connection from {} closed: {}", peer_text, result.error().message());
}

namespace {

// Runs on the connection's own strand: the accepted descriptor is registered
// with that loop's reactor, then the connection task runs in place.
awaitable<void> start_connection(AcceptedFd accepted, tcp::endpoint peer, ServerState state,
                                 AdmissionTicket admission) {
    tcp::socket stream(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    stream.assign(peer.protocol(), accepted.get(), ec);
    if (ec) {
        VLOG_ERROR(log::SERVER, "Accept error: {}", system_error_text(ec.value()));
        co_return;  // `accepted` closes the descriptor
    }
    (void)accepted.release();  // the socket owns it now
    co_await connection_task(std::move(stream), peer, std::move(state), std::move(admission));
}

}  // namespace

awaitable<Status> run_accept_loop(tcp::acceptor listener, ServerState state) {
    auto executor = co_await asio::this_coro::executor;
    // Installing the handler here, not earlier, leaves Ctrl-C during start-up
    // with its default effect.
    asio::signal_set signals(executor, SIGINT);
    boost::system::error_code ignored;
    listener.non_blocking(true, ignored);

    // The loop sleeps on `room` while every place is taken; a connection that
    // gives its places back, on whichever loop it lives, wakes it through
    // this loop's executor. Declared before the gate, which forgets its
    // waker first.
    auto room = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    const std::size_t places = unauthenticated_places();
    AdmissionGate gate(
        places,
        [executor, weak = std::weak_ptr(room)] {
            asio::post(executor, [weak] {
                if (auto timer = weak.lock()) timer->cancel();
            });
        },
        std::max(places / SOURCE_SHARE_DIVISOR, STEALTH_PLACES));
    // Nobody waits for a relay's place: a connection that finds none closes.
    state.relays = std::make_shared<AdmissionGate>(std::max(places / RELAY_SHARE_DIVISOR, RELAY_PLACES),
                                                   std::function<void()>{});

    // One wait for SIGINT serves the whole loop: it records the signal and
    // cuts short a wait in progress, so a signal arriving between two turns
    // is seen by the next one. The handler touches the loop's state only on
    // a real delivery, never when cancelled at teardown.
    bool interrupted = false;
    signals.async_wait([&interrupted, &listener, &room](const boost::system::error_code& ec, int) {
        if (ec) return;
        interrupted = true;
        boost::system::error_code ignored_cancel;
        listener.cancel(ignored_cancel);
        room->cancel();
    });

    AdmissionTicket ticket;
    unsigned accepted_in_a_row = 0;
    auto next_error_line = std::chrono::steady_clock::time_point::min();
    for (;;) {
        // The two sources are examined in an order chosen at random, so that
        // when both are ready each is taken half of the time; a connection is
        // taken with a non-blocking accept, so a turn that ends on the signal
        // loses no connection.
        if (interrupted && random_bool()) break;
        // Every place taken: the loop stops accepting until a connection
        // gives its places back, and new connections wait in the listen
        // backlog. Accepting and closing them instead would drain the backlog
        // at once, but it closes genuine peers too (each must retry) and shows
        // a prober a closed socket instead of the camouflage target; the
        // flood gets no further for it either, since it reconnects at once,
        // while a full backlog slows its connects down at no cost to us.
        // Measured under a flood of garbage with every place taken, genuine
        // handshakes completed about as often either way, but up to a hundred
        // a second failed when the loop closed the surplus, and none when it
        // waited.
        if (!ticket) ticket = gate.try_admit(STEALTH_PLACES);
        if (!ticket) {
            gate.wake_on_release();
            ticket = gate.try_admit(STEALTH_PLACES);
        }
        if (!ticket) {
            if (interrupted) break;
            co_await room->async_wait(use_tuple);
            continue;
        }
        auto accepted = try_accept(listener);
        if (accepted.error_number == EAGAIN) {
            if (interrupted) break;
            accepted_in_a_row = 0;
            // Neither is ready: sleep until the listener is readable or the
            // signal's handler cancels this wait.
            co_await listener.async_wait(tcp::acceptor::wait_read, use_tuple);
            continue;
        }
        if (accepted.error_number != 0) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= next_error_line) {
                next_error_line = now + ACCEPT_ERROR_INTERVAL;
                VLOG_ERROR(log::SERVER, "Accept error: {}", system_error_text(accepted.error_number));
            }
            if (is_resource_exhaustion(accepted.error_number)) {
                asio::steady_timer pause(executor, std::chrono::milliseconds(100));
                co_await pause.async_wait(use_tuple);
            }
            continue;
        }
        VLOG_INFO(log::SERVER, "New connection from {}", format_endpoint(accepted.peer));
        if (gate.charge(ticket, source_of(accepted.peer))) {
            // Each connection lives on one of the worker threads' loops, in
            // turn; the socket is registered there, by that loop's own thread.
            auto strand = new_strand(state.loops->next());
            asio::co_spawn(strand,
                           start_connection(std::move(accepted.fd), accepted.peer, state, std::move(ticket)),
                           asio::detached);
            ticket = AdmissionTicket();  // the next connection needs places of its own
        } else {
            // Its source holds its whole share: closed at once (`accepted`
            // goes), and the ticket waits for the next connection.
            VLOG_DEBUG(log::SERVER, "Connection from {} closed: {}", format_endpoint(accepted.peer),
                       "Too many connections from its address");
        }
        // Under a flood the listener is always ready and the loop would never
        // wait; sessions and connections on this loop get their turn first.
        if (++accepted_in_a_row == ACCEPT_BURST) {
            accepted_in_a_row = 0;
            co_await asio::post(executor, asio::use_awaitable);
        }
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

}  // namespace velmora
