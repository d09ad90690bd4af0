// The TUN interface: the server's end of every tunnel (docs/architecture.md).
//
// create_tun_device makes and configures the interface once at start-up;
// tun_task then moves packets both ways for the rest of the process's life.
// The sessions are reached only through the two queues and the lookup: this
// module knows nothing of how sessions are kept.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "runtime/queue.hpp"
#include "velmora/error.hpp"
#include "velmora/ip_address.hpp"

namespace velmora {

// The interface's descriptor (non-blocking, registered with the runtime) and
// the control socket used to configure it. Dropping the device closes both;
// the interface is not persistent, so the kernel then removes it.
class TunDevice {
public:
    // A moved-from device owns no control socket: only the last owner closes it.
    TunDevice(TunDevice&& other) noexcept
        : descriptor_(std::move(other.descriptor_)),
          control_fd_(std::exchange(other.control_fd_, -1)),
          name_(std::move(other.name_)) {}
    TunDevice& operator=(TunDevice&& other) noexcept {
        if (this != &other) {
            TunDevice gone(std::move(*this));
            descriptor_ = std::move(other.descriptor_);
            control_fd_ = std::exchange(other.control_fd_, -1);
            name_ = std::move(other.name_);
        }
        return *this;
    }
    TunDevice(const TunDevice&) = delete;
    TunDevice& operator=(const TunDevice&) = delete;
    ~TunDevice();

    const std::string& name() const noexcept { return name_; }
    boost::asio::posix::stream_descriptor& descriptor() noexcept { return descriptor_; }

private:
    friend class TunDeviceBuilder;
    TunDevice(boost::asio::posix::stream_descriptor descriptor, int control_fd, std::string name)
        : descriptor_(std::move(descriptor)), control_fd_(control_fd), name_(std::move(name)) {}

    boost::asio::posix::stream_descriptor descriptor_;
    int control_fd_ = -1;
    std::string name_;
};

struct CreatedTunDevice {
    TunDevice device;
    std::string name;
};

// Creates the first free interface of tun0 to tun99 with the address, netmask
// and MTU (its low 32 bits) given, registered with `executor`. Both addresses
// must be IPv4.
Result<CreatedTunDevice> create_tun_device(const boost::asio::any_io_executor& executor,
                                           const IpAddress& server_ip, const IpAddress& netmask,
                                           std::size_t mtu);

// Size each read from the interface is offered.
inline constexpr std::size_t TUN_READ_SIZE = 8192;

// Where a packet read from the interface goes: the PacketQueue sender of the
// session that owns its destination address, or nullopt to drop the packet.
// Called once per packet on the TUN task's thread, so it must not wait; it
// owns whatever it looks in.
using SessionLookup = std::function<std::optional<PacketQueueSender>(const IpAddress& destination)>;

// Moves packets between the interface and the sessions until the interface
// ends; spawn it once, detached.
boost::asio::awaitable<void> tun_task(TunDevice device, TunQueueReceiver tun, SessionLookup sessions);

// The IPv4 destination of a packet read from the interface (bytes 16 to 19),
// or nullopt for a packet too short to carry one.
std::optional<IpAddress> tun_packet_destination(ByteSpan packet) noexcept;

}  // namespace velmora
