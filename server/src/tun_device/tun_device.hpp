// The TUN interface: the server's end of every tunnel (docs/architecture.md).
//
// create_tun_device makes and configures the interface once at start-up, with
// one queue per worker loop. On each loop a tun_task reads that queue and
// hands the packets to the sessions; the sessions' readers on the same loop
// write their peers' packets into their loop's queue (TunPort). Packets leave
// the interface by the queue their destination address picks, so all of a
// session's packets come out of one queue, in the order the kernel sent them;
// a session lives on the loop of that queue (serve_connection moves it there
// after the handshake), so its traffic stays on one loop in both directions.
// Sessions are reached only through the lookup: this module knows nothing of
// how they are kept.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/queue.hpp"
#include "velmora/error.hpp"
#include "velmora/ip_address.hpp"
#include "velmora/tun_offload.hpp"

namespace velmora {

// The kernel's bound on the queues of one interface.
inline constexpr std::size_t MAX_TUN_QUEUES = 256;

class TunDevice;

// One queue of the interface. Used only on its loop's thread: by its
// tun_task (reading) and by the readers of the sessions on that loop
// (writing). A port beyond the interface's queues (no steering program, a
// single-queue interface, or loops past the kernel's bound) only writes,
// through a descriptor of its own onto a queue that another loop reads.
//
// The interface is opened with segmentation and checksum offload: every read
// and write starts with a virtio-net header. Towards the interface, the
// packets that the loop's readers add are gathered into one batch, in which
// consecutive segments of one TCP flow become one super-packet; write_batch()
// writes each frame of the batch with one call. The kernel then takes a
// whole run of segments at once instead of one packet per call.
class TunPort {
public:
    enum class Write : std::uint8_t {
        Done,        // written, or refused by the kernel and logged ("TUN write error: {}")
        WouldBlock,  // the queue cannot take it yet: the rest waits for the next flush
        Ended,       // the interface has ended; nothing more can be written
    };

    TunPort(const TunPort&) = delete;
    TunPort& operator=(const TunPort&) = delete;

    // True once the interface has ended: nothing more can be written.
    bool ended() const noexcept;
    // Adds one IP packet to the batch; an empty packet is not written at all.
    void add(ByteSpan packet);
    // Bytes the batch holds: a reader flushes before it grows past a bound.
    std::size_t batched_bytes() const noexcept { return batch_.bytes() + backlog_bytes_; }
    // Writes the batch, waiting while the queue cannot take it. False once
    // the interface has ended (what the batch held is dropped).
    boost::asio::awaitable<bool> write_batch();
    // Writes what it can of the batch without waiting. On WouldBlock what is
    // left stays for the next flush; on Ended it is dropped.
    Write flush();
    // Adds and flushes one packet.
    Write try_write(ByteSpan packet);

    const boost::asio::any_io_executor& executor() const noexcept { return executor_; }

private:
    friend class TunDevice;
    friend class TunDeviceBuilder;
    friend class TunQueueLoop;
    TunPort(TunDevice& device, boost::asio::any_io_executor executor, int fd, bool reads)
        : device_(device), executor_(std::move(executor)), fd_(fd), write_fd_(reads ? -1 : fd) {}

    // One frame (virtio-net header and packet) written with one call.
    Write write_frame(ByteSpan frame);
    // Completes when the queue can take a write or the interface has ended.
    boost::asio::awaitable<void> wait_writable();

    TunDevice& device_;
    boost::asio::any_io_executor executor_;
    GroBatch batch_;
    // Frames that the queue could not take yet, in order.
    std::deque<Bytes> backlog_;
    std::size_t backlog_bytes_ = 0;
    // Owned here until the port's tun_task takes it over; a port that only
    // writes keeps it for good.
    int fd_ = -1;
    // What writes go to, -1 while there is none: a reading port's
    // descriptor while its tun_task runs, a writing port's own from the
    // start. The latter is never registered with the loop: it shares a
    // queue that another loop reads, and every packet arriving there would
    // wake this loop too.
    int write_fd_ = -1;
    // A reading port's descriptor while its tun_task runs; it lives in the
    // task, so it is destroyed with its own loop.
    boost::asio::posix::stream_descriptor* descriptor_ = nullptr;
};

// The interface: its queues, the control socket used to configure it and its
// name. An interface made here is not persistent, so the kernel removes it
// once every queue's descriptor is closed; one made beforehand (persistent,
// single-queue) stays.
class TunDevice {
public:
    TunDevice(const TunDevice&) = delete;
    TunDevice& operator=(const TunDevice&) = delete;
    ~TunDevice();

    const std::string& name() const noexcept { return name_; }
    std::size_t port_count() const noexcept { return ports_.size(); }
    // Queues of the interface: ports [0, queue_count) each read one; the
    // ports beyond only write (see TunPort).
    std::size_t queue_count() const noexcept { return queue_count_; }
    TunPort& port(std::size_t index) noexcept { return *ports_[index]; }
    // The port of the loop that `executor` runs on; the first port when none
    // matches (a caller running loops of its own).
    TunPort& port_for(const boost::asio::any_io_executor& executor) noexcept;

    // The loop a session for `address` should live on, when it is not the
    // loop of `current`: the loop of the queue that the address's packets
    // leave by. None with a single queue, or for an address that no packet
    // from the interface is routed to (IPv6).
    std::optional<boost::asio::any_io_executor> home_of(const IpAddress& address,
                                                        const boost::asio::any_io_executor& current) const;

    // True once a queue has failed or ended: every port then counts as ended.
    bool ended() const noexcept { return ended_.load(std::memory_order_acquire); }

private:
    friend class TunDeviceBuilder;
    friend class TunQueueLoop;
    friend class TunPort;
    TunDevice() = default;

    // Marks the interface ended and stops every other port's task.
    void end();

    std::vector<std::unique_ptr<TunPort>> ports_;
    int control_fd_ = -1;
    std::size_t queue_count_ = 1;
    std::string name_;
    std::atomic<bool> ended_{false};
    // Only the first failing read of any queue is reported.
    std::atomic<bool> read_error_reported_{false};
    std::atomic<bool> started_logged_{false};
};

using SharedTunDevice = std::shared_ptr<TunDevice>;

struct CreatedTunDevice {
    SharedTunDevice device;
    std::string name;
};

// Creates the first free interface of tun0 to tun99 with the address, netmask
// and MTU (its low 32 bits) given and one queue for each of `executors` (at
// most MAX_TUN_QUEUES; later executors share the queues in turn). A
// persistent single-queue interface made beforehand that no process has
// attached counts as free, and keeps its one queue. Both addresses must be
// IPv4.
Result<CreatedTunDevice> create_tun_device(const std::vector<boost::asio::any_io_executor>& executors,
                                           const IpAddress& server_ip, const IpAddress& netmask,
                                           std::size_t mtu);
Result<CreatedTunDevice> create_tun_device(const boost::asio::any_io_executor& executor,
                                           const IpAddress& server_ip, const IpAddress& netmask,
                                           std::size_t mtu);

// The queue that packets for `address` leave the interface by (IPv4 only;
// every other address gives 0), as the interface's steering program picks it:
// the address, read as a big-endian number, modulo `queues`.
std::size_t tun_queue_of(const IpAddress& address, std::size_t queues) noexcept;

// Size each read from the interface is offered: the virtio-net header and
// the largest super-packet.
inline constexpr std::size_t TUN_READ_SIZE = VNET_HDR_LEN + 65535;
// A reader flushes its loop's batch once it holds this much.
inline constexpr std::size_t TUN_BATCH_BYTES = std::size_t{256} * 1024;

// Where a packet read from the interface goes: the PacketQueue sender of the
// session that owns its destination address, or nullopt to drop the packet.
// Called once per packet on the reading loop's thread, so it must not wait;
// it owns whatever it looks in, and may be called from several loops at once.
using SessionLookup = std::function<std::optional<PacketQueueSender>(const IpAddress& destination)>;

// Reads port `index` of the interface and routes what it reads until the
// interface ends; spawn one per port, detached, on the port's executor.
boost::asio::awaitable<void> tun_task(SharedTunDevice device, std::size_t index, SessionLookup sessions);

// Starts the task of every queue (the ports that only write need none).
void spawn_tun_tasks(const SharedTunDevice& device, const SessionLookup& sessions);

// The IPv4 destination of a packet read from the interface (bytes 16 to 19),
// or nullopt for a packet that is not IPv4 or too short to carry one.
std::optional<IpAddress> tun_packet_destination(ByteSpan packet) noexcept;

}  // namespace velmora
