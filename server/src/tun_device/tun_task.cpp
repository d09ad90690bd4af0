// The TUN tasks: one per queue of the interface, each on its own worker loop
// (both packet directions: docs/architecture.md). A read is cut into the
// packets it stands for, which go to the session that owns their
// destination. Packets towards the interface are written by the sessions'
// readers themselves, through the port of their own loop (TunPort).
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "log/log.hpp"
#include "runtime/buffer_pool.hpp"
#include "tun_device/tun_device.hpp"
#include "velmora/text.hpp"

namespace velmora {

std::optional<IpAddress> tun_packet_destination(ByteSpan packet) noexcept {
    // In an IPv6 header bytes 16 to 19 lie inside the source address: read as
    // an IPv4 destination they would hand the packet to whichever session
    // happens to own them.
    if (packet.size() < 20 || packet[0] >> 4 != 4) return std::nullopt;
    return IpAddress::v4({packet[16], packet[17], packet[18], packet[19]});
}

namespace {

using boost::asio::use_awaitable;
namespace posix = boost::asio::posix;

// Reads served in a row before the task lets the thread's other work run
// (the sessions it just fed among them).
constexpr unsigned READS_BEFORE_YIELD = 64;

// Packets up to this size (most: the MTU is normally 1500 or less) take a
// recycled buffer of exactly this size; larger ones a fresh one.
constexpr std::size_t POOLED_PACKET_SIZE = 2048;
// Free packet buffers kept for reuse by each queue (256 KiB at most).
constexpr std::size_t TUN_BUFFER_POOL_SIZE = 128;
// The segments of one super-packet share a buffer of this size (a 64 KiB
// super-packet cut at a 1,200-byte MSS with 60 bytes of headers each needs
// about 69 KiB); a few are kept, since a fresh one costs page faults and
// the allocator's trimming on every read.
constexpr std::size_t SPLIT_BUFFER_SIZE = std::size_t{96} * 1024;
constexpr std::size_t SPLIT_BUFFER_POOL_SIZE = 16;

const boost::asio::execution_context* context_of(const boost::asio::any_io_executor& executor) noexcept {
    if (!executor) return nullptr;
    return &boost::asio::query(executor, boost::asio::execution::context);
}

}  // namespace

TunPort& TunDevice::port_for(const boost::asio::any_io_executor& executor) noexcept {
    const auto* context = context_of(executor);
    for (auto& port : ports_)
        if (context_of(port->executor_) == context) return *port;
    return *ports_.front();
}

std::optional<boost::asio::any_io_executor> TunDevice::home_of(
    const IpAddress& address, const boost::asio::any_io_executor& current) const {
    if (queue_count_ < 2 || !address.is_v4()) return std::nullopt;
    const auto& home = ports_[tun_queue_of(address, queue_count_)]->executor_;
    if (!home || context_of(home) == context_of(current)) return std::nullopt;
    return home;
}

// A port that only writes has a descriptor from the start, a reading one
// while its task runs.
bool TunPort::ended() const noexcept { return write_fd_ < 0 || device_.ended(); }

void TunPort::add(ByteSpan packet) { batch_.add(packet); }

TunPort::Write TunPort::write_frame(ByteSpan frame) {
    for (;;) {
        ssize_t n = ::write(write_fd_, frame.data(), frame.size());
        if (n >= 0) return Write::Done;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Write::WouldBlock;
        VLOG_ERROR(log::TUN_DEVICE, "TUN write error: {}", system_error_text(errno));
        return Write::Done;
    }
}

TunPort::Write TunPort::flush() {
    if (ended()) {
        batch_.clear();
        backlog_.clear();
        backlog_bytes_ = 0;
        return Write::Ended;
    }
    while (!backlog_.empty()) {
        if (write_frame(backlog_.front()) == Write::WouldBlock) break;
        backlog_bytes_ -= backlog_.front().size();
        backlog_.pop_front();
    }
    // Once one frame has had to wait, the rest of the batch waits behind it,
    // so the order stays as the peers sent it.
    batch_.flush([this](ByteSpan frame) {
        if (backlog_.empty() && write_frame(frame) != Write::WouldBlock) return;
        backlog_.emplace_back(frame.begin(), frame.end());
        backlog_bytes_ += frame.size();
    });
    return backlog_.empty() ? Write::Done : Write::WouldBlock;
}

TunPort::Write TunPort::try_write(ByteSpan packet) {
    add(packet);
    return flush();
}

boost::asio::awaitable<bool> TunPort::write_batch() {
    for (;;) {
        switch (flush()) {
            case Write::Done:
                co_return true;
            case Write::Ended:
                co_return false;
            case Write::WouldBlock:
                co_await wait_writable();
                break;
        }
    }
}

boost::asio::awaitable<void> TunPort::wait_writable() {
    // An error or the descriptor's end shows in the next flush.
    if (descriptor_ != nullptr) {
        co_await descriptor_->async_wait(posix::descriptor_base::wait_write,
                                         boost::asio::as_tuple(use_awaitable));
        co_return;
    }
    if (write_fd_ < 0) co_return;
    // A port that only writes is registered with its loop only while it
    // waits (which a queue of the interface seldom makes it do), through a
    // copy of its descriptor that goes with this frame whatever ends it.
    const int copy = ::fcntl(write_fd_, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) co_return;
    posix::stream_descriptor waiting(co_await boost::asio::this_coro::executor);
    boost::system::error_code ec;
    waiting.assign(copy, ec);
    if (ec) {
        ::close(copy);
        co_return;
    }
    co_await waiting.async_wait(posix::descriptor_base::wait_write, boost::asio::as_tuple(use_awaitable));
}

class TunQueueLoop {
public:
    TunQueueLoop(SharedTunDevice device, std::size_t index, SessionLookup sessions)
        : device_(std::move(device)), port_(device_->port(index)), sessions_(std::move(sessions)) {}

    boost::asio::awaitable<void> run() {
        const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
        // The descriptor lives in this frame, so that it goes with its own
        // loop, whichever loop lets the device go last.
        posix::stream_descriptor descriptor(executor);
        boost::system::error_code ec;
        descriptor.assign(port_.fd_, ec);
        if (ec) {
            report_read_error(ec.value());
            end_device();
            co_return;
        }
        port_.fd_ = -1;
        PortAttachment attachment(port_, descriptor);
        if (!device_->started_logged_.exchange(true)) VLOG_INFO(log::TUN_DEVICE, "TUN device loop started");

        unsigned reads = 0;
        while (!device_->ended()) {
            if (++reads == READS_BEFORE_YIELD) {
                reads = 0;
                co_await boost::asio::post(executor, use_awaitable);
            }
            ssize_t n;
            do {
                n = ::read(descriptor.native_handle(), scratch_.get(), TUN_READ_SIZE);
            } while (n < 0 && errno == EINTR);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    reads = 0;
                    // Cancelled when another queue ends the interface.
                    co_await descriptor.async_wait(posix::descriptor_base::wait_read,
                                                   boost::asio::as_tuple(use_awaitable));
                    continue;
                }
                report_read_error(errno);
                break;
            }
            if (n == 0) break;
            co_await route(static_cast<std::size_t>(n), executor);
        }
        end_device();
    }

private:
    // Clears the port's view of the descriptor when the task ends or its
    // frame is destroyed: writers then find the port ended.
    struct PortAttachment {
        PortAttachment(TunPort& port, posix::stream_descriptor& descriptor) : port_(port) {
            port_.descriptor_ = &descriptor;
            port_.write_fd_ = descriptor.native_handle();
        }
        ~PortAttachment() {
            port_.descriptor_ = nullptr;
            port_.write_fd_ = -1;
        }
        PortAttachment(const PortAttachment&) = delete;
        PortAttachment& operator=(const PortAttachment&) = delete;
        TunPort& port_;
    };

    void report_read_error(int error_number) {
        // Every queue fails at once when the interface goes away: one line.
        if (device_->read_error_reported_.exchange(true)) return;
        VLOG_ERROR(log::TUN_DEVICE, "TUN read error: {}", system_error_text(error_number));
    }

    // The interface has ended for every queue: the other tasks are woken to
    // close their descriptors, after which the kernel removes the interface.
    void end_device() {
        if (device_->ended_.exchange(true, std::memory_order_acq_rel)) return;
        for (auto& port : device_->ports_) {
            if (port.get() == &port_ || !port->executor_) continue;
            boost::asio::post(port->executor_, [device = device_, other = port.get()] {
                if (other->descriptor_ != nullptr) {
                    boost::system::error_code ignored;
                    other->descriptor_->cancel(ignored);
                }
            });
        }
    }

    // One read: a packet, or a super-packet that stands for a run of TCP
    // segments to one destination, cut here into the packets of at most the
    // MTU that the tunnel carries, each with its checksums complete. Waits
    // for no session: the sessions of this queue must not depend on one
    // another.
    boost::asio::awaitable<void> route(std::size_t n, const boost::asio::any_io_executor& executor) {
        if (n < VNET_HDR_LEN) co_return;
        const VnetHeader header = read_vnet_header({scratch_.get(), n});
        const ByteSpan packet(scratch_.get() + VNET_HDR_LEN, n - VNET_HDR_LEN);
        // Also the first of a super-packet's segments, whose headers they all share.
        auto destination = tun_packet_destination(packet);
        if (!destination) co_return;  // too short, or not IPv4
        auto sender = sessions_(*destination);
        if (!sender) co_return;

        const auto plan = plan_split(header, packet);
        if (!plan) co_return;
        // A lone packet takes a small pooled buffer (most fit one), the
        // segments of a super-packet share a large one; either is freed with
        // the last packet cut from it, and the read buffer is reused at once.
        std::shared_ptr<std::uint8_t[]> buffer =
            plan->packets == 1 ? pool_.take_fitting(plan->bytes, POOLED_PACKET_SIZE)
                               : split_pool_.take_fitting(plan->bytes, SPLIT_BUFFER_SIZE);
        std::shared_ptr<const void> owner(buffer);
        packets_.clear();
        const bool cut = split_offloaded(header, packet, {buffer.get(), plan->bytes},
                                         [&](std::size_t offset, std::size_t length) {
                                             packets_.emplace_back(owner, buffer.get() + offset, length);
                                         });
        if (!cut) co_return;
        for (auto& segment : packets_) {
            // A full queue drops the packet, as a router's full queue does:
            // the peer's TCP backs off, while waiting for room here would
            // stop every other session of this queue for as long as this
            // peer does not read. A closed queue (the session's writer has
            // ended) drops the rest.
            if (!sender->try_send(segment) && sender->is_closed()) break;
        }
        packets_.clear();
        // A writer on this loop does not run during the task's run of reads,
        // which can stand for some thousands of packets: once its queue is
        // half full it gets its turn at once, so that only a peer that
        // really falls behind loses packets.
        const bool crowded = sender->size() * 2 >= sender->capacity();
        sender.reset();
        if (crowded) co_await boost::asio::post(executor, use_awaitable);
    }

    SharedTunDevice device_;
    TunPort& port_;
    SessionLookup sessions_;
    // Every read lands here first.
    std::unique_ptr<std::uint8_t[]> scratch_ = std::make_unique_for_overwrite<std::uint8_t[]>(TUN_READ_SIZE);
    // Packet buffers come back here once the packet has been sealed.
    BufferPool pool_{TUN_BUFFER_POOL_SIZE};
    BufferPool split_pool_{SPLIT_BUFFER_POOL_SIZE};
    std::vector<SharedBytes> packets_;
};

boost::asio::awaitable<void> tun_task(SharedTunDevice device, std::size_t index, SessionLookup sessions) {
    TunQueueLoop loop(std::move(device), index, std::move(sessions));
    co_await loop.run();
}

void spawn_tun_tasks(const SharedTunDevice& device, const SessionLookup& sessions) {
    for (std::size_t i = 0; i < device->queue_count(); ++i)
        boost::asio::co_spawn(device->port(i).executor(), tun_task(device, i, sessions),
                              boost::asio::detached);
}

}  // namespace velmora
