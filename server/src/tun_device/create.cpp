// Creating and configuring the TUN interface: tun0 to tun99, first free wins.
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/bpf.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <utility>
#include <vector>

#include "log/log.hpp"
#include "tun_device/tun_device.hpp"
#include "velmora/bytes.hpp"
#include "velmora/text.hpp"

namespace velmora {

TunDevice::~TunDevice() {
    // Ports whose task never took their descriptor over still own it.
    for (auto& port : ports_)
        if (port->fd_ >= 0) ::close(port->fd_);
    if (control_fd_ >= 0) ::close(control_fd_);
}

namespace {

// Flags of every queue: a layer-3 device without the packet-information
// prefix, a virtio-net header on every packet, and normally one queue per
// worker loop.
constexpr unsigned SINGLE_QUEUE_FLAGS = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
constexpr unsigned QUEUE_FLAGS = SINGLE_QUEUE_FLAGS | IFF_MULTI_QUEUE;

// What the kernel may leave to us: checksums, and TCP segmentation over
// IPv4 and IPv6 (reads of up to 64 KiB that the TUN tasks cut up).
constexpr unsigned OFFLOADS = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;

// Loads the steering program of the interface: a packet leaves by queue
// (bytes 16 to 19 of the packet, big-endian) modulo `queues`, as
// tun_queue_of computes it. All the packets for one tunnel address then come
// out of one queue, in the order the kernel sent them, whichever flow they
// belong to. An IPv6 packet leaves by whichever queue its bytes there pick,
// where it goes to no session. (The kernel's own choice follows flows, and
// moves a flow to the queue that last wrote it only once that write is done,
// so the first packets of a flow could overtake each other across two
// queues.) The program takes the modulo itself: the kernel keeps only the
// low 16 bits of its result before taking its own modulo of the queue count,
// so the whole address returned would pick another queue for every count
// that is not a power of two, whereas a queue number passes through both
// unchanged.
// Returns the program's descriptor, or -1 with errno set.
int load_destination_steering(std::size_t queues) {
    bpf_insn program[4] = {};
    // r6 = r1: the packet loads below take the packet from r6.
    program[0].code = BPF_ALU64 | BPF_MOV | BPF_X;
    program[0].dst_reg = 6;
    program[0].src_reg = 1;
    // r0 = the 32-bit word at offset 16, in host order; a shorter packet
    // ends the program with 0 (queue 0; it is dropped there anyway).
    program[1].code = BPF_LD | BPF_W | BPF_ABS;
    program[1].imm = 16;
    // w0 %= queues, unsigned.
    program[2].code = BPF_ALU | BPF_MOD | BPF_K;
    program[2].dst_reg = 0;
    program[2].imm = static_cast<std::int32_t>(queues);
    program[3].code = BPF_JMP | BPF_EXIT;
    static constexpr char LICENSE[] = "GPL";
    bpf_attr attr{};
    attr.prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
    attr.insns = reinterpret_cast<std::uintptr_t>(program);
    attr.insn_cnt = 4;
    attr.license = reinterpret_cast<std::uintptr_t>(LICENSE);
    return static_cast<int>(::syscall(SYS_bpf, BPF_PROG_LOAD, &attr, sizeof attr));
}

// Attaches the steering program for `queues` queues to the interface of
// `queue_fd`.
bool steer_by_destination(int queue_fd, std::size_t queues) {
    const int program = load_destination_steering(queues);
    if (program < 0) return false;
    const bool attached = ::ioctl(queue_fd, TUNSETSTEERINGEBPF, &program) == 0;
    ::close(program);  // the interface holds its own reference
    return attached;
}

}  // namespace

std::size_t tun_queue_of(const IpAddress& address, std::size_t queues) noexcept {
    if (!address.is_v4() || queues == 0) return 0;
    const std::uint32_t word = load_be32(address.bytes().data());
    return word % queues;
}

// Holds an attempt's descriptors so that every failure path closes them all.
class TunDeviceBuilder {
public:
    ~TunDeviceBuilder() {
        for (int fd : queue_fds_) ::close(fd);
        if (control_fd_ >= 0) ::close(control_fd_);
    }

    Result<SharedTunDevice> attempt(const std::vector<boost::asio::any_io_executor>& executors,
                                    const std::string& name, const IpAddress& server_ip,
                                    const IpAddress& netmask, std::size_t mtu) {
        if (!server_ip.is_v4() || !netmask.is_v4()) return fail("invalid address");

        // The first queue makes the interface. IFF_TUN_EXCL refuses a name
        // that already exists, so the queues can never join an interface of
        // another process's.
        auto first = open_queue(name, QUEUE_FLAGS | unsigned{IFF_TUN_EXCL});
        bool made_beforehand = false;
        if (!first && first.error() == EBUSY) {
            // The name exists. An interface made beforehand (persistent, as
            // operators make one to set its routes or firewall rules ahead)
            // is taken while no process has it attached, as a single queue
            // only: a single-queue interface refuses a second attach, and a
            // multi-queue one refuses a single-queue attach, so an interface
            // in use is never joined and its packets never shared. The
            // kernel's reason for refusing that attach is the one reported:
            // busy for a single-queue interface in use, but also a
            // multi-queue one or a tap, or one that another user owns.
            first = open_queue(name, SINGLE_QUEUE_FLAGS);
            made_beforehand = first.has_value();
        }
        if (!first) return fail(system_error_text(first.error()));
        // The kernel confirms the name it attached.
        const std::string attached = *first;
        std::size_t queues =
            made_beforehand ? 1 : std::min(std::max<std::size_t>(executors.size(), 1), MAX_TUN_QUEUES);
        // Without the steering program (no right to load one) the loops
        // share one queue, read by the first: order comes first.
        if (queues > 1 && !steer_by_destination(queue_fds_.front(), queues)) queues = 1;
        for (std::size_t i = 1; i < queues; ++i)
            if (auto more = open_queue(attached, QUEUE_FLAGS); !more)
                return fail(system_error_text(more.error()));
        // An interface made beforehand keeps the header size its last user
        // set; every read and write here starts with a header of this size.
        int header_size = static_cast<int>(VNET_HDR_LEN);
        if (::ioctl(queue_fds_.front(), TUNSETVNETHDRSZ, &header_size) < 0 ||
            ::ioctl(queue_fds_.front(), TUNSETOFFLOAD, static_cast<unsigned long>(OFFLOADS)) < 0)
            return fail(system_error_text(errno));
        // Loops beyond the queues (the steering program refused, or past
        // the kernel's bound) write onto a queue that another loop reads,
        // each through a descriptor of its own: a session's writes then
        // cross no thread, and every loop closes only its own.
        for (std::size_t i = queues; i < executors.size(); ++i) {
            int fd = ::fcntl(queue_fds_[i % queues], F_DUPFD_CLOEXEC, 0);
            if (fd < 0) return fail(system_error_text(errno));
            queue_fds_.push_back(fd);
        }

        control_fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (control_fd_ < 0) return fail(system_error_text(errno));

        ifreq ifr = request(attached);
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

        // Each reading port's task registers its descriptor with its own
        // loop when it starts; from here on the device owns the descriptors.
        SharedTunDevice device(new TunDevice());
        device->name_ = attached;
        device->control_fd_ = std::exchange(control_fd_, -1);
        device->queue_count_ = queues;
        for (std::size_t i = 0; i < queue_fds_.size(); ++i) {
            auto executor = executors.empty() ? boost::asio::any_io_executor() : executors[i];
            device->ports_.emplace_back(new TunPort(*device, std::move(executor), queue_fds_[i], i < queues));
        }
        queue_fds_.clear();
        return device;
    }

private:
    // Opens one queue of interface `name` with `flags`, non-blocking (as
    // are the descriptors dup'ed from it, which share its flags); once
    // attached, its descriptor joins queue_fds_. Returns the name the kernel
    // attached, or the error number.
    // `flags` as TUNSETIFF takes them: IFF_TUN_EXCL is the sign bit of the
    // request's 16-bit field.
    std::expected<std::string, int> open_queue(const std::string& name, unsigned flags) {
        int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return std::unexpected(errno);
        ifreq ifr = request(name);
        ifr.ifr_flags = static_cast<short>(flags);
        if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
            const int error = errno;
            ::close(fd);
            return std::unexpected(error);
        }
        queue_fds_.push_back(fd);
        return std::string(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
    }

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

    std::vector<int> queue_fds_;
    int control_fd_ = -1;
};

Result<CreatedTunDevice> create_tun_device(const std::vector<boost::asio::any_io_executor>& executors,
                                           const IpAddress& server_ip, const IpAddress& netmask,
                                           std::size_t mtu) {
    for (int n = 0; n <= 99; ++n) {
        std::string name = fmt::format("tun{}", n);
        auto device = TunDeviceBuilder().attempt(executors, name, server_ip, netmask, mtu);
        if (device) {
            VLOG_INFO(log::TUN_DEVICE, "Created TUN interface: {}", name);
            std::string created = (*device)->name();
            return CreatedTunDevice{std::move(*device), std::move(created)};
        }
        VLOG_DEBUG(log::TUN_DEVICE, "Failed to create {}: {}, trying next...", name,
                   device.error().message());
    }
    return fail("Failed to create TUN device: all interface numbers 0-99 are in use or unavailable");
}

Result<CreatedTunDevice> create_tun_device(const boost::asio::any_io_executor& executor,
                                           const IpAddress& server_ip, const IpAddress& netmask,
                                           std::size_t mtu) {
    return create_tun_device(std::vector{executor}, server_ip, netmask, mtu);
}

}  // namespace velmora
