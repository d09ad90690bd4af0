// The camouflage relay: connect to the target, announce the client with a
// PROXY v1 header, replay what the handshake read, then copy both ways.
#include "connection/relay.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <memory>
#include <string_view>
#include <vector>

#include "log/log.hpp"
#include "net/net.hpp"
#include "runtime/blocking.hpp"
#include "runtime/deadline.hpp"

namespace velmora {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

asio::awaitable<Result<tcp::socket>> connect_target(const std::string& target) {
    auto executor = co_await asio::this_coro::executor;
    std::vector<tcp::endpoint> candidates;
    if (auto literal = parse_endpoint(target)) {
        candidates.push_back(*literal);
    } else {
        auto resolved = co_await spawn_blocking([target] { return resolve_socket_address(target); });
        if (!resolved) co_return fail(std::move(resolved.error()));
        candidates = std::move(*resolved);
    }
    Error last("could not resolve to any address");
    const auto until = std::chrono::steady_clock::now() + RELAY_CONNECT_TIMEOUT;
    for (const tcp::endpoint& candidate : candidates) {
        tcp::socket socket(executor);
        // Declared after the socket, so it is gone before the socket is.
        SocketDeadline limit = deadline_on(socket);
        limit.arm_at(until);
        auto [ec] = co_await socket.async_connect(candidate, use_tuple);
        const bool late = limit.disarm();
        if (!ec) co_return std::move(socket);
        if (late) co_return fail(Error(boost::system::error_code(asio::error::timed_out).message()));
        last = Error(ec.message());
    }
    co_return fail(std::move(last));
}

// Waits until `socket` has bytes or its end to give. Registering the wait
// asks the event loop for the socket's readiness as it is now, so bytes that
// came after the last read are not missed.
asio::awaitable<void> wait_readable(tcp::socket& socket) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
    if (ec) throw boost::system::system_error(ec);
}

// One direction of the copy. Its buffer is held only while the source has
// bytes to give: a read that leaves room in the buffer has taken all the
// socket held, so the buffer is let go until the socket is readable again,
// and a relay whose ends are quiet (a prober that stays connected) holds no
// copy buffer. A burst costs its reads and one wait registration, where
// reading into a kept buffer costs its reads and one more that finds nothing.
// Throws on the first error so that the other direction is cancelled with it.
asio::awaitable<void> copy_direction(tcp::socket& from, tcp::socket& to) {
    boost::system::error_code ec;
    from.non_blocking(true, ec);  // for the reads below; the async operations do not look at it
    if (ec) throw boost::system::system_error(ec);
    std::unique_ptr<std::uint8_t[]> buffer;
    for (;;) {
        if (!buffer) buffer = std::make_unique_for_overwrite<std::uint8_t[]>(RELAY_BUFFER_SIZE);
        const std::size_t n = from.read_some(asio::buffer(buffer.get(), RELAY_BUFFER_SIZE), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            buffer.reset();
            co_await wait_readable(from);
            continue;
        }
        if (ec == asio::error::eof) {
            boost::system::error_code shut;
            to.shutdown(tcp::socket::shutdown_send, shut);
            if (shut) throw boost::system::system_error(shut);
            co_return;
        }
        if (ec) throw boost::system::system_error(ec);
        // async_write ends early only with an error.
        auto [wec, written] = co_await asio::async_write(to, asio::buffer(buffer.get(), n), use_tuple);
        (void)written;
        if (wec) throw boost::system::system_error(wec);
        if (n < RELAY_BUFFER_SIZE) {
            buffer.reset();
            co_await wait_readable(from);
        }
    }
}

// A direction's failure as the relay's error: the I/O error's own text.
Error copy_error(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        return Error(e.code().message());
    } catch (const std::exception& e) {
        return Error(e.what());
    }
}

// Both directions at once, until both have ended or one fails; that one's
// error is the result, and the other direction is cancelled with it (its
// own failure, the cancellation, does not count).
asio::awaitable<Status> copy_both_ways(tcp::socket& client, tcp::socket& upstream) {
    const auto executor = co_await asio::this_coro::executor;
    auto [order, client_side, target_side] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, copy_direction(client, upstream), asio::deferred),
            asio::co_spawn(executor, copy_direction(upstream, client), asio::deferred))
            .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
    const std::exception_ptr* failures[] = {&client_side, &target_side};
    for (const std::size_t direction : order)
        if (*failures[direction]) co_return fail(copy_error(*failures[direction]));
    co_return Status{};
}

}  // namespace

std::string proxy_header(const tcp::endpoint& client, const std::optional<tcp::endpoint>& local) {
    if (!local || client.address().is_v4() != local->address().is_v4()) return "PROXY UNKNOWN\r\n";
    return fmt::format("PROXY {} {} {} {} {}\r\n", client.address().is_v4() ? "TCP4" : "TCP6",
                       to_ip_address(client.address()), to_ip_address(local->address()), client.port(),
                       local->port());
}

asio::awaitable<Status> camouflage_relay(Connection connection, std::string target) {
    auto connected = co_await connect_target(target);
    if (!connected) {
        VLOG_WARN(log::SERVER, "Failed to connect to camouflage target {}: {}", target,
                  connected.error().message());
        co_return fail("Camouflage connection failed: {}", connected.error().message());
    }
    tcp::socket upstream = std::move(*connected);
    tcp::socket& client = *connection.stream;

    boost::system::error_code local_ec;
    const tcp::endpoint local = client.local_endpoint(local_ec);
    const std::string header =
        proxy_header(connection.peer_addr, local_ec ? std::nullopt : std::optional(local));

    // What the handshake took in and did not consume, in the order it came:
    // the transcript, the receive buffer, the socket bytes read ahead.
    const ByteSpan buffered = connection.read_buf.data();
    const ByteSpan read_ahead = connection.raw.data();
    const std::array<asio::const_buffer, 4> replay{
        asio::buffer(header),
        asio::buffer(connection.transcript),
        asio::buffer(buffered.data(), buffered.size()),
        asio::buffer(read_ahead.data(), read_ahead.size()),
    };
    const std::size_t replay_len =
        header.size() + connection.transcript.size() + buffered.size() + read_ahead.size();
    auto [ec, n] = co_await asio::async_write(upstream, replay, use_tuple);
    if (ec) co_return fail(ec.message());
    if (n < replay_len) co_return fail("write zero");
    // Replayed: the relay keeps no receive buffer of its own for the rest of
    // a connection that may stay open for long.
    connection.transcript = Bytes();
    connection.read_buf = RecvBuffer(0);
    connection.raw = RecvBuffer(0);

    // The client's stream may have ended or failed while the handshake was
    // reading; the socket would not say so again.
    if (connection.stream_end && *connection.stream_end) co_return fail(connection.stream_end->message());
    if (connection.stream_end) {
        boost::system::error_code shut;
        upstream.shutdown(tcp::socket::shutdown_send, shut);
        if (shut) co_return fail(shut.message());
        try {
            co_await copy_direction(upstream, client);
        } catch (...) {
            co_return fail(copy_error(std::current_exception()));
        }
        co_return Status{};
    }
    co_return co_await copy_both_ways(client, upstream);
}

}  // namespace velmora
