// The TUN task: the single mover of packets between the interface and the
// sessions (both directions: docs/architecture.md). A read lands in a pooled
// 8192-byte buffer that becomes the packet's SharedBytes; the writes towards
// the interface are one call per packet.
//
// Each turn serves one event. Both sources are polled without blocking, in an
// order chosen at random, so neither direction can starve the other; only
// when neither has anything does the task sleep on both at once (readiness
// only: nothing is taken while waiting, so nothing is lost when the other
// source wins).
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include "log/log.hpp"
#include "runtime/buffer_pool.hpp"
#include "runtime/random.hpp"
#include "tun_device/tun_device.hpp"
#include "velmora/text.hpp"

namespace velmora {

std::optional<IpAddress> tun_packet_destination(ByteSpan packet) noexcept {
    if (packet.size() < 20) return std::nullopt;
    // The version field is not looked at: an IPv6 packet yields bytes of its
    // source address, which matches a session only by coincidence.
    return IpAddress::v4({packet[16], packet[17], packet[18], packet[19]});
}

namespace {

using boost::asio::use_awaitable;
namespace posix = boost::asio::posix;

// Turns served in a row before the task lets the thread's other work run.
constexpr unsigned TURNS_BEFORE_YIELD = 64;

// Free read buffers kept for reuse (about 2 MiB at most).
constexpr std::size_t TUN_BUFFER_POOL_SIZE = 256;

enum class Turn {
    Idle,       // the source had nothing
    Served,     // one event handled
    Finished,   // the interface has ended: leave the loop
    MustSend,   // a packet for a session whose queue is full: wait for room
    MustWrite,  // a packet the interface cannot take yet: wait until it can
};

class TunLoop {
public:
    TunLoop(TunDevice device, TunQueueReceiver tun, SessionLookup sessions)
        : device_(std::move(device)), tun_(std::move(tun)), sessions_(std::move(sessions)) {}

    boost::asio::awaitable<void> run() {
        VLOG_INFO(log::TUN_DEVICE, "TUN device loop started");
        const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
        unsigned busy_turns = 0;
        for (;;) {
            // While both sources keep having work the loop never waits; the
            // thread it runs on has other work too (connections, the accept
            // loop, the control API), so it steps aside now and then.
            if (++busy_turns == TURNS_BEFORE_YIELD) {
                busy_turns = 0;
                co_await boost::asio::post(executor, use_awaitable);
            }
            // Both sources are looked at without blocking; a turn suspends
            // only when its event has to wait (a full session queue, a full
            // interface) or when neither source has anything.
            Turn turn;
            if (random_bool()) {
                turn = from_interface();
                if (turn == Turn::Idle) turn = from_queue();
            } else {
                turn = from_queue();
                if (turn == Turn::Idle) turn = from_interface();
            }
            switch (turn) {
                case Turn::Served:
                    break;
                case Turn::Finished:
                    co_return;
                case Turn::MustSend:
                    co_await finish_send();
                    break;
                case Turn::MustWrite:
                    co_await finish_write();
                    break;
                case Turn::Idle:
                    busy_turns = 0;
                    co_await wait_for_either();
                    break;
            }
        }
    }

private:
    Turn from_interface() {
        // After a read error the interface counts as ended: finding it so is
        // what ends the task, at the turn that looks at it first.
        if (read_failed_) return Turn::Finished;
        if (!buffer_) buffer_ = pool_.take(TUN_READ_SIZE);
        ssize_t n;
        do {
            n = ::read(device_.descriptor().native_handle(), buffer_.get(), TUN_READ_SIZE);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return Turn::Idle;
            VLOG_ERROR(log::TUN_DEVICE, "TUN read error: {}", system_error_text(errno));
            read_failed_ = true;
            return Turn::Served;
        }
        if (n == 0) return Turn::Finished;

        auto destination = tun_packet_destination({buffer_.get(), static_cast<std::size_t>(n)});
        if (!destination) return Turn::Served;  // too short; the buffer is reused
        auto sender = sessions_(*destination);
        if (!sender) return Turn::Served;
        // The buffer becomes the packet: the next read gets a fresh one.
        const std::uint8_t* data = buffer_.get();
        SharedBytes packet(std::shared_ptr<const void>(std::move(buffer_)), data,
                           static_cast<std::size_t>(n));
        // A closed queue (the session's writer has ended) drops the packet.
        if (sender->try_send(packet) || sender->is_closed()) return Turn::Served;
        pending_sender_ = std::move(sender);
        pending_packet_ = std::move(packet);
        return Turn::MustSend;
    }

    // While this waits for room, the whole task waits: back-pressure towards
    // the kernel's interface queue. The copied sender keeps the queue open
    // until the packet is in it (or the queue has closed: dropped).
    boost::asio::awaitable<void> finish_send() {
        SharedBytes packet = std::exchange(pending_packet_, {});
        co_await pending_sender_.value().send(std::move(packet));
        pending_sender_.reset();
    }

    Turn from_queue() {
        if (queue_closed_) return Turn::Idle;
        auto packet = tun_.try_receive();
        if (!packet) {
            // Closed only when run_server is gone; the interface is then served alone.
            if (tun_.is_closed_and_empty()) queue_closed_ = true;
            return Turn::Idle;
        }
        if (packet->empty() || try_write(*packet)) return Turn::Served;
        pending_write_ = std::move(*packet);
        return Turn::MustWrite;
    }

    // One write call holding exactly the packet, straight from its shared
    // buffer. False when the interface cannot take it yet; a failed write is
    // logged and the packet dropped.
    bool try_write(const SharedBytes& packet) {
        for (;;) {
            ssize_t n = ::write(device_.descriptor().native_handle(), packet.data(), packet.size());
            if (n >= 0) return true;
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
            VLOG_ERROR(log::TUN_DEVICE, "TUN write error: {}", system_error_text(errno));
            return true;
        }
    }

    // Waits while the interface cannot take the pending packet, then writes it.
    boost::asio::awaitable<void> finish_write() {
        SharedBytes packet = std::exchange(pending_write_, {});
        do {
            auto [ec] = co_await device_.descriptor().async_wait(posix::descriptor_base::wait_write,
                                                                 boost::asio::as_tuple(use_awaitable));
            if (ec) {
                VLOG_ERROR(log::TUN_DEVICE, "TUN write error: {}", system_error_text(ec.value()));
                co_return;
            }
        } while (!try_write(packet));
    }

    boost::asio::awaitable<void> wait_for_either() {
        using namespace boost::asio::experimental::awaitable_operators;
        auto& descriptor = device_.descriptor();
        auto readable =
            descriptor.async_wait(posix::descriptor_base::wait_read, boost::asio::as_tuple(use_awaitable));
        if (queue_closed_) {
            co_await std::move(readable);
        } else {
            co_await (std::move(readable) || tun_.wait_ready());
        }
    }

    TunDevice device_;
    TunQueueReceiver tun_;
    SessionLookup sessions_;
    // Read buffers come back here once the packet they became has been sent.
    BufferPool pool_{TUN_BUFFER_POOL_SIZE};
    std::shared_ptr<std::uint8_t[]> buffer_;
    // The event of a turn that had to wait.
    std::optional<PacketQueueSender> pending_sender_;
    SharedBytes pending_packet_;
    SharedBytes pending_write_;
    bool read_failed_ = false;
    bool queue_closed_ = false;
};

}  // namespace

boost::asio::awaitable<void> tun_task(TunDevice device, TunQueueReceiver tun, SessionLookup sessions) {
    TunLoop loop(std::move(device), std::move(tun), std::move(sessions));
    co_await loop.run();
}

}  // namespace velmora
