// The connection handler and the session's reader loop. The life of a
// connection, from accept to its end, is drawn in docs/architecture.md.
#include "session/serve.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "connection/connection.hpp"
#include "connection/handshake.hpp"
#include "connection/relay.hpp"
#include "log/log.hpp"
#include "net/net.hpp"
#include "runtime/queue.hpp"
#include "runtime/strand.hpp"
#include "session/writer.hpp"
#include "tun_device/tun_device.hpp"

namespace velmora {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The session ends once its packets meet an interface that has ended.
void report_tun_end() { VLOG_ERROR(log::SERVER, "Error sending to TUN: {}", "channel closed"); }

// Writes what the loop's batch holds towards the interface; once the
// interface has ended, the packets that meet it end the session, which says so.
asio::awaitable<bool> flush_or_report(TunPort& tun) {
    if (tun.batched_bytes() == 0) co_return true;
    const bool written = co_await tun.write_batch();
    if (!written) report_tun_end();
    co_return written;
}

// Whether `packet` may go to the interface: a peer may send only as itself.
// An IPv4 packet needs the session's own IPv4 address as its source, an IPv6
// packet its own IPv6 one, and one too short to hold its source is not the
// peer's to send. A packet of any other version passes: the kernel refuses it
// (nothing enters the network), and the refusal is logged like any failed
// write rather than lost without a word.
bool sent_as(ByteSpan packet, const IpAddress& address) noexcept {
    constexpr std::size_t V4_SOURCE = 12, V4_HEADER = 20, V6_SOURCE = 8, V6_HEADER = 40;
    if (packet.empty()) return false;
    const auto own = address.bytes();
    switch (packet[0] >> 4) {
        case 4:
            return address.is_v4() && packet.size() >= V4_HEADER &&
                   std::equal(own.begin(), own.end(), packet.begin() + V4_SOURCE);
        case 6:
            return address.is_v6() && packet.size() >= V6_HEADER &&
                   std::equal(own.begin(), own.end(), packet.begin() + V6_SOURCE);
        default:
            return true;
    }
}

// What a session's reader needs to know about its session.
struct ReaderContext {
    const std::string& name;
    const IpAddress& address;
    const SessionRevocation& revocation;
};

// Moves the peer's packets to the interface and its pings to the writer until
// a read fails, the peer closes, the interface has ended or the session
// is revoked.
asio::awaitable<void> run_reader_loop(const ReaderContext& session, ConnectionReader& reader, TunPort& tun,
                                      PongQueueSender& pong_tx) {
    for (;;) {
        auto next = reader.next_buffered();
        if (next && !*next) {
            // Nothing more is buffered: the loop's batch towards the interface
            // goes out before this reader waits for its peer, so a lone packet
            // leaves at once and a run of segments as one write.
            if (const bool flushed = co_await flush_or_report(tun); !flushed) co_return;
            Status filled = co_await reader.fill();
            // The read that ends here may be only the wake-up of a revocation
            // (an end of stream of our own making): not the peer's error.
            if (session.revocation.revoked()) co_return;
            if (!filled) {
                VLOG_ERROR(log::SERVER, "Error reading from peer {}: {}", session.name,
                           filled.error().message());
                co_return;
            }
            continue;
        }
        // The peer may no longer send into the tunnel: whatever it sent after
        // its revocation is dropped here, what came before still goes out.
        if (session.revocation.revoked()) {
            co_await tun.write_batch();
            co_return;
        }
        if (!next) {
            co_await tun.write_batch();
            VLOG_ERROR(log::SERVER, "Error reading from peer {}: {}", session.name, next.error().message());
            co_return;
        }
        if (auto* bytes = std::get_if<SharedBytes>(&**next)) {
            // Every packet, an empty one too, meets the interface's end.
            if (tun.ended()) {
                report_tun_end();
                co_return;
            }
            // Written from this loop into its own queue of the interface: no
            // other thread is woken. A queue that cannot take the batch yet
            // makes us wait, which stops reading this peer (back-pressure
            // over TCP). An IPv4 or IPv6 packet with a source other than the
            // peer's own address is dropped without a word.
            if (sent_as(*bytes, session.address)) tun.add(*bytes);
            if (tun.batched_bytes() < TUN_BATCH_BYTES) continue;
            if (const bool flushed = co_await flush_or_report(tun); !flushed) co_return;
            continue;
        }
        // A ping: the writer owes a Pong. Once the writer has ended nobody
        // answers, and the peer's packets still go to the interface.
        PongSignal signal;
        if (pong_tx.try_send(signal) || pong_tx.is_closed()) continue;
        if (const bool flushed = co_await flush_or_report(tun); !flushed) co_return;
        const bool queued = co_await pong_tx.send(signal);
        (void)queued;
    }
}

// Defined after serve_connection, in the order a session goes through them.
asio::awaitable<Status> run_session(Connection connection, HandshakeResult handshake,
                                    std::uint64_t sync_epoch, SharedTunDevice tun, SharedSessionMap sessions);
asio::awaitable<Status> run_moved_session(Connection connection, int fd, tcp protocol,
                                          HandshakeResult handshake, std::uint64_t sync_epoch,
                                          SharedTunDevice tun, SharedSessionMap sessions);

}  // namespace

asio::awaitable<Status> serve_connection(tcp::socket socket, tcp::endpoint peer_addr,
                                         ConnectionSettings settings, SharedTunDevice tun,
                                         SharedSessionMap sessions) {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    if (ec) co_return fail(Error("Failed to set TCP_NODELAY", Error(ec.message())));

    Connection connection(std::move(socket), peer_addr);
    auto handshake = co_await run_handshake(connection, settings);
    // The configuration served only the handshake: neither a long-lived
    // session nor a relay keeps a replaced configuration alive.
    settings.config.reset();
    if (!handshake) {
        if (!settings.camouflage) co_return fail(std::move(handshake.error()));
        // With the relays' budget spent, the connection closes as a plain one
        // would: better than holding the places of the handshakes to come.
        const AdmissionTicket relay_place =
            settings.relays ? settings.relays->try_admit(RELAY_PLACES) : AdmissionTicket();
        if (settings.relays && !relay_place) co_return fail("Camouflage relays at their limit");
        // The handshake's own error stays unsaid: a prober must see only the
        // camouflage target's service.
        VLOG_WARN(log::SERVER, "Handshake failed from {}, camouflaging to {}", format_endpoint(peer_addr),
                  *settings.camouflage);
        co_return co_await camouflage_relay(std::move(connection), *settings.camouflage);
    }
    settings.admission.reset();
    VLOG_INFO(log::SERVER, "✅ {} authenticated (IP: {})", handshake->peer_id, handshake->address);
    // The session lives on the loop whose queue of the interface its
    // packets leave by, so that neither direction crosses threads.
    if (auto home = tun->home_of(handshake->address, connection.stream->get_executor())) {
        boost::system::error_code released;
        const auto protocol = peer_addr.protocol();
        const int fd = connection.stream->release(released);
        if (!released) {
            // A task of its own there, not awaited from here: a task that
            // waits on another loop's task could not be torn down at
            // shutdown, when the loops go one after the other.
            asio::co_spawn(new_strand(*home),
                           run_moved_session(std::move(connection), fd, protocol, std::move(*handshake),
                                             settings.sync_epoch, std::move(tun), std::move(sessions)),
                           asio::detached);
            co_return Status{};
        }
    }
    co_return co_await run_session(std::move(connection), std::move(*handshake), settings.sync_epoch,
                                   std::move(tun), std::move(sessions));
}

namespace {

// The authenticated session, from its registration to its end.
asio::awaitable<Status> run_session(Connection connection, HandshakeResult handshake,
                                    std::uint64_t sync_epoch, SharedTunDevice tun,
                                    SharedSessionMap sessions) {
    const IpAddress address = handshake.address;
    std::string name = std::move(handshake.peer_id);
    auto [packet_tx, packet_rx] = make_bounded_queue<SharedBytes>(PACKET_QUEUE_CAPACITY);
    auto [pong_tx, pong_rx] = make_bounded_queue<PongSignal>(PONG_QUEUE_CAPACITY);
    const std::uint64_t session_id = sessions->next_session_id();
    // Revocation comes from the control API's thread. Only the receiving
    // direction is shut down, on the connection's own executor: the pending
    // read then ends at once, while the writer still sends what is queued.
    auto revocation = std::make_shared<SessionRevocation>([socket = std::weak_ptr(connection.stream)] {
        auto alive = socket.lock();
        if (!alive) return;
        auto executor = alive->get_executor();
        asio::post(executor, [alive = std::move(alive)] {
            boost::system::error_code ignored;
            alive->shutdown(tcp::socket::shutdown_receive, ignored);
        });
    });
    // A /sync since this connection took its configuration may have
    // disabled or removed the peer: then it is not let in.
    if (!sessions->register_session(address, SessionEntry{session_id, std::move(packet_tx), revocation, name},
                                    sync_epoch)) {
        VLOG_INFO(log::SERVER, "Disconnecting peer at {} (disabled or removed)", address);
        co_return Status{};
    }
    VLOG_INFO(log::SERVER, "Registered route for {}", address);

    std::optional<std::pair<ConnectionReader, ConnectionWriter>> halves;
    halves.emplace(split_connection(std::move(connection), std::move(handshake.keys)));
    std::optional<ConnectionReader> reader(std::move(halves->first));
    // The writer shares the socket with this task, so it runs on the same
    // executor (the connection's strand) and never touches the socket object
    // concurrently with the reader.
    auto executor = halves->second.socket()->get_executor();
    asio::co_spawn(
        executor, peer_writer_task(name, std::move(halves->second), std::move(packet_rx), std::move(pong_rx)),
        asio::detached);
    halves.reset();

    std::optional<PongQueueSender> pings(std::move(pong_tx));
    TunPort& port = tun->port_for(executor);
    co_await run_reader_loop(ReaderContext{name, address, *revocation}, *reader, port, *pings);

    sessions->remove_if_own(address, session_id);
    VLOG_INFO(log::SERVER, "Peer {} disconnected, route removed", name);
    // The read half first (the socket closes once the writer's half is gone
    // too), then the ping sender, whose closing ends the writer.
    reader.reset();
    pings.reset();
    co_return Status{};
}

// Runs on the session's home loop: the socket, released by the loop that
// accepted it, is registered here first. Nothing waits for this task, so it
// reports its own failure.
asio::awaitable<Status> run_moved_session(Connection connection, int fd, tcp protocol,
                                          HandshakeResult handshake, std::uint64_t sync_epoch,
                                          SharedTunDevice tun, SharedSessionMap sessions) {
    tcp::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    socket.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        // What the connection task would have logged for this result.
        VLOG_DEBUG(log::SERVER, "Connection from {} closed: {}", format_endpoint(connection.peer_addr),
                   ec.message());
        co_return Status{};
    }
    connection.stream = std::make_shared<tcp::socket>(std::move(socket));
    co_return co_await run_session(std::move(connection), std::move(handshake), sync_epoch, std::move(tun),
                                   std::move(sessions));
}

}  // namespace

}  // namespace velmora
