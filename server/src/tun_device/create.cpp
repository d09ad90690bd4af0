// Creating and configuring the TUN interface: tun0 to tun99, first free wins.
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "log/log.hpp"
#include "tun_device/tun_device.hpp"
#include "velmora/text.hpp"

namespace velmora {

TunDevice::~TunDevice() {
    if (control_fd_ >= 0) ::close(control_fd_);
}

// Holds an attempt's descriptors so that every failure path closes both.
class TunDeviceBuilder {
public:
    ~TunDeviceBuilder() {
        if (tun_fd_ >= 0) ::close(tun_fd_);
        if (control_fd_ >= 0) ::close(control_fd_);
    }

    Result<TunDevice> attempt(const boost::asio::any_io_executor& executor, const std::string& name,
                              const IpAddress& server_ip, const IpAddress& netmask, std::size_t mtu) {
        if (!server_ip.is_v4() || !netmask.is_v4()) return fail("invalid address");

        tun_fd_ = ::open("/dev/net/tun", O_RDWR);
        if (tun_fd_ < 0) return fail(system_error_text(errno));

        ifreq ifr = request(name);
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        if (::ioctl(tun_fd_, TUNSETIFF, &ifr) < 0) return fail(system_error_text(errno));
        // The kernel confirms the name it attached.
        std::string attached(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));

        control_fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (control_fd_ < 0) return fail(system_error_text(errno));

        ifr = request(attached);
        set_ipv4(ifr.ifr_addr, server_ip);
        if (::ioctl(control_fd_, SIOCSIFADDR, &ifr) < 0) return fail(system_error_text(errno));

        ifr = request(attached);
        set_ipv4(ifr.ifr_netmask, netmask);
        if (::ioctl(control_fd_, SIOCSIFNETMASK, &ifr) < 0) return fail(system_error_text(errno));

        ifr = request(attached);
        ifr.ifr_mtu = static_cast<std::int32_t>(static_cast<std::uint32_t>(mtu));
        if (::ioctl(control_fd_, SIOCSIFMTU, &ifr) < 0) return fail(system_error_text(errno));

        ifr = request(attached);
        if (::ioctl(control_fd_, SIOCGIFFLAGS, &ifr) < 0) return fail(system_error_text(errno));
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        if (::ioctl(control_fd_, SIOCSIFFLAGS, &ifr) < 0) return fail(system_error_text(errno));

        int flags = ::fcntl(tun_fd_, F_GETFL);
        if (flags < 0 || ::fcntl(tun_fd_, F_SETFL, flags | O_NONBLOCK) < 0)
            return fail(system_error_text(errno));

        boost::asio::posix::stream_descriptor descriptor(executor);
        boost::system::error_code ec;
        descriptor.assign(tun_fd_, ec);
        if (ec) return fail(system_error_text(ec.value()));
        tun_fd_ = -1;  // the descriptor object owns it now
        return TunDevice(std::move(descriptor), std::exchange(control_fd_, -1), std::move(attached));
    }

private:
    static ifreq request(const std::string& name) {
        ifreq ifr{};
        std::memcpy(ifr.ifr_name, name.data(), std::min(name.size(), std::size_t{IFNAMSIZ - 1}));
        return ifr;
    }
    static void set_ipv4(sockaddr& out, const IpAddress& address) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = 0;
        std::memcpy(&sin.sin_addr, address.bytes().data(), 4);
        std::memcpy(&out, &sin, sizeof sin);
    }

    int tun_fd_ = -1;
    int control_fd_ = -1;
};

Result<CreatedTunDevice> create_tun_device(const boost::asio::any_io_executor& executor,
                                           const IpAddress& server_ip, const IpAddress& netmask,
                                           std::size_t mtu) {
    for (int n = 0; n <= 99; ++n) {
        std::string name = fmt::format("tun{}", n);
        auto device = TunDeviceBuilder().attempt(executor, name, server_ip, netmask, mtu);
        if (device) {
            VLOG_INFO(log::TUN_DEVICE, "Created TUN interface: {}", name);
            std::string created = device->name();
            return CreatedTunDevice{std::move(*device), std::move(created)};
        }
        VLOG_DEBUG(log::TUN_DEVICE, "Failed to create {}: {}, trying next...", name,
                   device.error().message());
    }
    return fail("Failed to create TUN device: all interface numbers 0-99 are in use or unavailable");
}

}  // namespace velmora
