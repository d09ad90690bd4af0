// The TUN interface and the TUN task against a real interface inside a
// network namespace that each test creates and deletes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "session/session_map.hpp"
#include "support/log_capture.hpp"
#include "support/needs.hpp"
#include "support/netns.hpp"
#include "tun_device/tun_device.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::NetNs;

IpAddress v4(const char* text) { return *IpAddress::parse(text); }

using test::LogCapture;

// A UDP datagram as the kernel would route it into the interface, built by hand
// for the other direction.
std::vector<std::uint8_t> udp_packet(const char* src, const char* dst, std::uint16_t dport,
                                     std::string_view body) {
    std::vector<std::uint8_t> p(28 + body.size(), 0);
    p[0] = 0x45;
    p[2] = static_cast<std::uint8_t>(p.size() >> 8);
    p[3] = static_cast<std::uint8_t>(p.size());
    p[8] = 64;
    p[9] = IPPROTO_UDP;
    ::inet_pton(AF_INET, src, &p[12]);
    ::inet_pton(AF_INET, dst, &p[16]);
    std::uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += (p[i] << 8) | p[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    p[10] = static_cast<std::uint8_t>(~sum >> 8);
    p[11] = static_cast<std::uint8_t>(~sum);
    p[20] = 0x30;  // source port 12345
    p[21] = 0x39;
    p[22] = static_cast<std::uint8_t>(dport >> 8);
    p[23] = static_cast<std::uint8_t>(dport);
    p[24] = static_cast<std::uint8_t>((8 + body.size()) >> 8);
    p[25] = static_cast<std::uint8_t>(8 + body.size());
    // UDP checksum 0: none, allowed over IPv4.
    std::memcpy(&p[28], body.data(), body.size());
    return p;
}

class TunTest : public ::testing::Test {
protected:
    void SetUp() override {
        VELMORA_NEEDS(NetNs::available(), "root and network namespaces");
        ns_.emplace();
    }
    Result<CreatedTunDevice> create(const char* ip, const char* mask, std::size_t mtu) {
        return ns_->run([&] { return create_tun_device(io_.get_executor(), v4(ip), v4(mask), mtu); });
    }
    std::string links() const { return ns_->exec_output("ip -o link show"); }

    // A datagram sent by the kernel of the namespace, which routes it into the
    // interface.
    void send_from_kernel(const char* to, std::string body, std::uint16_t from_port = 4001) {
        ns_->run([&] {
            int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_port = htons(from_port);
            ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
            sockaddr_in sin{};
            sin.sin_family = AF_INET;
            sin.sin_port = htons(4000);
            ::inet_pton(AF_INET, to, &sin.sin_addr);
            ASSERT_EQ(
                ::sendto(fd, body.data(), body.size(), 0, reinterpret_cast<sockaddr*>(&sin), sizeof sin),
                static_cast<ssize_t>(body.size()));
            ::close(fd);
        });
    }

    asio::io_context io_;
    std::optional<NetNs> ns_;
    LogCapture log_{"debug"};
};

TEST_F(TunTest, CreatesFirstFreeNameConfigured) {
    // tun0 in use by another process: single-queue, or multi-queue, which
    // our queues could otherwise join; or a persistent multi-queue tun0 made
    // beforehand, which nothing shows to be unused; or a tap. The line for
    // tun0 gives the kernel's reason for refusing the attach.
    struct Case {
        const char* name;
        short holder_flags;  // 0: no holder, made with `made_beforehand`
        const char* made_beforehand;
        const char* error;
    };
    const Case cases[] = {
        {"single-queue, attached", IFF_TUN | IFF_NO_PI, nullptr, "Device or resource busy (os error 16)"},
        {"multi-queue, attached", IFF_TUN | IFF_NO_PI | IFF_MULTI_QUEUE, nullptr,
         "Invalid argument (os error 22)"},
        {"multi-queue, persistent", 0, "ip tuntap add dev tun0 mode tun multi_queue",
         "Invalid argument (os error 22)"},
        {"tap, persistent", 0, "ip tuntap add dev tun0 mode tap", "Invalid argument (os error 22)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int holder = -1;
        if (c.made_beforehand) {
            ASSERT_EQ(ns_->exec(c.made_beforehand), 0);
        } else {
            holder = ns_->run([flags = c.holder_flags] {
                int fd = ::open("/dev/net/tun", O_RDWR);
                ifreq ifr{};
                std::strcpy(ifr.ifr_name, "tun0");
                ifr.ifr_flags = flags;
                if (fd >= 0 && ::ioctl(fd, TUNSETIFF, &ifr) < 0) {
                    ::close(fd);
                    return -1;
                }
                return fd;
            });
            ASSERT_GE(holder, 0);
        }

        // The MTU is taken from the low 32 bits: 2^32 + 1300 gives 1300.
        const std::string line = std::string("Failed to create tun0: ") + c.error + ", trying next...";
        const std::size_t tun0_lines_before = log_.count("Failed to create tun0: "),
                          line_before = log_.count(line);
        auto created = create("10.9.0.1", "255.255.255.0", (std::size_t{1} << 32) + 1300);
        if (holder >= 0) ::close(holder);
        if (c.made_beforehand) ns_->exec("ip link del tun0");
        ASSERT_TRUE(created) << created.error().message();
        EXPECT_EQ(created->name, "tun1");
        EXPECT_EQ(created->device->name(), "tun1");
        EXPECT_EQ(log_.count("Failed to create tun0: ") - tun0_lines_before, 1u);
        EXPECT_EQ(log_.count(line) - line_before, 1u) << log_.text();

        std::string shown = ns_->exec_output("ip -o addr show dev tun1; ip -o link show dev tun1");
        EXPECT_NE(shown.find("inet 10.9.0.1/24"), std::string::npos) << shown;
        EXPECT_NE(shown.find("mtu 1300"), std::string::npos) << shown;
        EXPECT_NE(shown.find(",UP"), std::string::npos) << shown;

        // Dropping the device removes the interface.
        created->device.reset();
        EXPECT_EQ(links().find("tun1"), std::string::npos);
    }
    EXPECT_EQ(log_.count("Created TUN interface: tun1"), std::size(cases));
}

// A persistent single-queue tun0 made beforehand (as operators make one to
// set routes or firewall rules ahead) is taken while nobody has it attached,
// with its one queue, which every loop writes to and the first reads; it
// outlives the device, and is taken again by the next one.
TEST_F(TunTest, TakesAPersistentSingleQueueInterfaceMadeBeforehand) {
    ASSERT_EQ(ns_->exec("ip tuntap add dev tun0 mode tun"), 0);
    std::optional<asio::io_context> first(std::in_place), second(std::in_place);
    auto created = ns_->run([&] {
        return create_tun_device(
            std::vector<asio::any_io_executor>{first->get_executor(), second->get_executor()}, v4("10.9.0.1"),
            v4("255.255.255.0"), 1400);
    });
    ASSERT_TRUE(created) << created.error().message();
    EXPECT_EQ(created->name, "tun0");
    EXPECT_EQ(log_.count("Created TUN interface: tun0"), 1u);
    EXPECT_EQ(log_.count("trying next..."), 0u);
    SharedTunDevice device = std::move(created->device);
    EXPECT_EQ(device->queue_count(), 1u);
    ASSERT_EQ(device->port_count(), 2u);
    const std::string shown = ns_->exec_output("ip -o addr show dev tun0; ip -o link show dev tun0");
    EXPECT_NE(shown.find("inet 10.9.0.1/24"), std::string::npos) << shown;
    EXPECT_NE(shown.find("mtu 1400"), std::string::npos) << shown;

    // Both directions: the first loop reads, both loops write.
    auto sessions = std::make_shared<SessionMap>();
    auto [tx, rx] = make_bounded_queue<SharedBytes>(PACKET_QUEUE_CAPACITY);
    sessions->insert_or_replace(v4("10.9.0.2"), SessionEntry{0, std::move(tx)});
    spawn_tun_tasks(device, [sessions](const IpAddress& to) { return sessions->find_sender(to); });
    auto poll_loops = [&] {
        for (auto* loop : {&*first, &*second}) {
            loop->poll();
            loop->restart();
        }
    };
    poll_loops();  // the task takes the queue over
    send_from_kernel("10.9.0.2", "to the session");
    std::optional<SharedBytes> packet;
    for (int i = 0; i < 5000 && !(packet = rx.try_receive()); ++i) {
        poll_loops();
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(packet);
    EXPECT_EQ(std::string(packet->begin() + 28, packet->end()), "to the session");
    const int listener = ns_->run([] {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(5000);
        ::inet_pton(AF_INET, "10.9.0.1", &at.sin_addr);
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 ? fd : -1;
    });
    ASSERT_GE(listener, 0);
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string body = "from loop " + std::to_string(i);
        EXPECT_EQ(device->port(i).try_write(udp_packet("10.9.0.2", "10.9.0.1", 5000, body)),
                  TunPort::Write::Done);
        char got[64];
        const ssize_t n = ::recv(listener, got, sizeof got, 0);
        EXPECT_EQ(std::string(got, n > 0 ? static_cast<std::size_t>(n) : 0), body);
    }
    ::close(listener);

    // The last holders go with the loops (the task's frame on the first).
    device.reset();
    first.reset();
    second.reset();
    EXPECT_NE(links().find("tun0"), std::string::npos) << "the interface made beforehand is gone";
    auto again = create("10.9.0.1", "255.255.255.0", 1400);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->name, "tun0");
}

// One queue per loop; loops past the kernel's bound would share queues.
TEST_F(TunTest, OneQueuePerLoop) {
    asio::io_context second, third;
    auto created = ns_->run([&] {
        return create_tun_device(std::vector<asio::any_io_executor>{io_.get_executor(), second.get_executor(),
                                                                    third.get_executor()},
                                 v4("10.9.0.1"), v4("255.255.255.0"), 1400);
    });
    ASSERT_TRUE(created) << created.error().message();
    ASSERT_EQ(created->device->port_count(), 3u);
    EXPECT_EQ(&created->device->port_for(second.get_executor()), &created->device->port(1));
    EXPECT_EQ(&created->device->port_for(asio::make_strand(third)), &created->device->port(2));
    EXPECT_EQ(ns_->exec_output("ls /sys/class/net/tun0/queues | grep -c tx-"), "3\n");
}

// Each packet leaves the interface by the queue that tun_queue_of names for
// its destination, so that the session for that address can live on that
// queue's loop; also for queue counts that are not a power of two.
TEST_F(TunTest, PacketsLeaveByTheQueueTunQueueOfNames) {
    for (std::size_t queues : {3u, 5u, 6u}) {
        SCOPED_TRACE(queues);
        std::vector<std::unique_ptr<asio::io_context>> loops;
        std::vector<asio::any_io_executor> executors;
        for (std::size_t i = 0; i < queues; ++i) {
            loops.push_back(std::make_unique<asio::io_context>());
            executors.push_back(loops.back()->get_executor());
        }
        auto created =
            ns_->run([&] { return create_tun_device(executors, v4("10.9.0.1"), v4("255.255.0.0"), 1400); });
        ASSERT_TRUE(created) << created.error().message();
        ASSERT_EQ(created->device->queue_count(), queues);
        // The loop whose task read each destination.
        std::map<std::string, std::size_t> read_on;
        spawn_tun_tasks(created->device, [&](const IpAddress& to) {
            for (std::size_t i = 0; i < queues; ++i)
                if (loops[i]->get_executor().running_in_this_thread()) read_on[to.to_string()] = i;
            return std::optional<PacketQueueSender>();
        });
        const char* destinations[] = {"10.9.0.2", "10.9.0.3", "10.9.0.4",   "10.9.0.5",    "10.9.0.6",
                                      "10.9.0.7", "10.9.0.8", "10.9.1.200", "10.9.255.254"};
        for (const char* to : destinations) send_from_kernel(to, "which queue?");
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (read_on.size() < std::size(destinations) && std::chrono::steady_clock::now() < deadline) {
            for (auto& loop : loops) {
                loop->poll();
                loop->restart();
            }
            std::this_thread::sleep_for(200us);
        }
        for (const char* to : destinations) {
            ASSERT_TRUE(read_on.contains(to)) << to;
            EXPECT_EQ(read_on[to], tun_queue_of(v4(to), queues)) << to;
        }
        created->device.reset();
        loops.clear();  // the tasks and their descriptors go with their loops
    }
}

// Runs `fn` inside the namespace on a thread without CAP_NET_ADMIN (the
// capabilities are the thread's own), as a server without the right to make
// or attach interfaces.
template <class F>
auto without_net_admin(const NetNs& ns, F fn) {
    return ns.run([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2]{};
        if (::syscall(SYS_capget, &header, caps) != 0) throw std::runtime_error("capget failed");
        caps[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
        if (::syscall(SYS_capset, &header, caps) != 0) throw std::runtime_error("capset failed");
        return fn();
    });
}

TEST_F(TunTest, FailedAttemptsLeaveNoInterfaceBehind) {
    struct Case {
        const char* name;
        std::function<Result<CreatedTunDevice>()> attempt;
        std::string per_name_error;
    };
    const Case cases[] = {
        {"no right to create, none made beforehand",
         [&] {
             return without_net_admin(*ns_, [&] {
                 return create_tun_device(io_.get_executor(), v4("10.9.0.1"), v4("255.255.255.0"), 1400);
             });
         },
         "Operation not permitted (os error 1)"},
        // The name exists, so the kernel first refuses to make it anew; the
        // attach is then refused for want of the right (the interface
        // belongs to another user), which is the reason given.
        {"no right to attach tun0 made beforehand for another user",
         [&] {
             if (ns_->exec("ip tuntap add dev tun0 mode tun user 65534") != 0)
                 throw std::runtime_error("ip tuntap add");
             auto created = without_net_admin(*ns_, [&] {
                 return create_tun_device(io_.get_executor(), v4("10.9.0.1"), v4("255.255.255.0"), 1400);
             });
             ns_->exec("ip link del tun0");
             return created;
         },
         "Operation not permitted (os error 1)"},
        {"mtu 0 (refused by the kernel)", [&] { return create("10.9.0.1", "255.255.255.0", 0); },
         "Invalid argument (os error 22)"},
        {"IPv6 address",
         [&] {
             return ns_->run([&] {
                 return create_tun_device(io_.get_executor(), *IpAddress::parse("fd00::1"),
                                          v4("255.255.255.0"), 1400);
             });
         },
         "invalid address"},
        {"IPv6 netmask",
         [&] {
             return ns_->run([&] {
                 return create_tun_device(io_.get_executor(), v4("10.9.0.1"), *IpAddress::parse("ffff::"),
                                          1400);
             });
         },
         "invalid address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string first_line = "Failed to create tun0: " + c.per_name_error + ", trying next...";
        const std::string last_line = "Failed to create tun99: " + c.per_name_error + ", trying next...";
        std::size_t before = log_.count("trying next..."), first_before = log_.count(first_line),
                    last_before = log_.count(last_line);
        auto created = c.attempt();
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error().message(),
                  "Failed to create TUN device: all interface numbers 0-99 are in use or unavailable");
        EXPECT_EQ(created.error().cause(), nullptr);
        EXPECT_EQ(log_.count("trying next...") - before, 100u);
        EXPECT_EQ(log_.count(first_line) - first_before, 1u) << log_.text();
        EXPECT_EQ(log_.count(last_line) - last_before, 1u);
        EXPECT_EQ(links().find("tun"), std::string::npos) << links();
    }
}

// ---- The TUN task -----------------------------------------------------------

class TunTaskTest : public TunTest {
protected:
    static constexpr const char* session_ip = "10.9.0.2";

    void SetUp() override {
        TunTest::SetUp();
        if (IsSkipped()) return;
        // Two queues, as with two worker loops; the test thread runs both.
        auto created = ns_->run([&] {
            return create_tun_device(
                std::vector<asio::any_io_executor>{io_.get_executor(), io2_.get_executor()}, v4("10.9.0.1"),
                v4("255.255.255.0"), 1400);
        });
        ASSERT_TRUE(created) << created.error().message();
        device_ = created->device;
        auto find_session = [map = sessions_](const IpAddress& to) { return map->find_sender(to); };
        spawn_tun_tasks(device_, find_session);
        settle();
    }

    // Registers a session for `address` with a PacketQueue of `capacity`.
    PacketQueueReceiver add_session(const char* address, std::size_t capacity = PACKET_QUEUE_CAPACITY) {
        auto [tx, rx] = make_bounded_queue<SharedBytes>(capacity);
        sessions_->insert_or_replace(v4(address), SessionEntry{next_id_++, std::move(tx)});
        return std::move(rx);
    }

    // A UDP socket of the namespace on 10.9.0.1:`port`.
    int bind_in_namespace(std::uint16_t port) {
        return ns_->run([port] {
            int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            sockaddr_in sin{};
            sin.sin_family = AF_INET;
            sin.sin_port = htons(port);
            ::inet_pton(AF_INET, "10.9.0.1", &sin.sin_addr);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) return -1;
            return fd;
        });
    }

    // Runs the task until `fd` has a datagram (bounded); empty when none came.
    std::string receive_on(int fd) {
        auto deadline = std::chrono::steady_clock::now() + 5s;
        char buf[2048];
        while (std::chrono::steady_clock::now() < deadline) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n >= 0) return std::string(buf, static_cast<std::size_t>(n));
            settle(1ms);
        }
        return {};
    }

    std::optional<SharedBytes> next_packet(PacketQueueReceiver& rx) {
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto p = rx.try_receive()) return p;
            settle(1ms);
        }
        return std::nullopt;
    }

    void settle(std::chrono::milliseconds d = 20ms) {
        const auto until = std::chrono::steady_clock::now() + d;
        do {
            io_.poll();
            io_.restart();
            io2_.poll();
            io2_.restart();
            std::this_thread::sleep_for(200us);
        } while (std::chrono::steady_clock::now() < until);
    }

    // As a session's reader writes its peer's packet: through its loop's port.
    TunPort::Write write_to_tun(std::vector<std::uint8_t> packet) {
        return device_->port(0).try_write(packet);
    }

    void TearDown() override {
        device_.reset();
        TunTest::TearDown();
    }

    asio::io_context io2_;
    SharedTunDevice device_;
    SharedSessionMap sessions_ = std::make_shared<SessionMap>();
    std::uint64_t next_id_ = 0;
};

static std::string payload_of(const SharedBytes& packet) {
    return packet.size() < 28 ? std::string() : std::string(packet.begin() + 28, packet.end());
}

TEST_F(TunTaskTest, RoutesPacketsFromTheInterfaceByDestination) {
    EXPECT_EQ(log_.count("TUN device loop started"), 1u);
    auto rx = add_session(session_ip);
    auto other = add_session("10.9.0.7");
    send_from_kernel("10.9.0.3", "nobody");  // no session: dropped
    send_from_kernel(session_ip, "for the session");
    auto packet = next_packet(rx);
    ASSERT_TRUE(packet);
    EXPECT_EQ(payload_of(*packet), "for the session");
    EXPECT_EQ(IpAddress::v4({(*packet)[16], (*packet)[17], (*packet)[18], (*packet)[19]}), v4(session_ip));
    EXPECT_EQ(rx.size(), 0u);
    EXPECT_EQ(other.size(), 0u);
    EXPECT_EQ(log_.count("ERROR"), 0u);
}

TEST_F(TunTaskTest, WritesPacketsIntoTheInterface) {
    int fd = bind_in_namespace(5000);
    ASSERT_GE(fd, 0);
    // Not IP: the kernel refuses it, which is logged; an empty packet is not written at all.
    EXPECT_EQ(write_to_tun({0x00, 0x01, 0x02, 0x03}), TunPort::Write::Done);
    EXPECT_EQ(write_to_tun({}), TunPort::Write::Done);
    EXPECT_EQ(write_to_tun(udp_packet(session_ip, "10.9.0.1", 5000, "first")), TunPort::Write::Done);
    EXPECT_EQ(device_->port(1).try_write(udp_packet(session_ip, "10.9.0.1", 5000, "second")),
              TunPort::Write::Done);
    EXPECT_EQ(receive_on(fd), "first");
    EXPECT_EQ(receive_on(fd), "second");
    EXPECT_EQ(log_.count("TUN write error: Invalid argument (os error 22)"), 1u);
    EXPECT_EQ(log_.count("ERROR"), 1u);  // the empty packet caused none
    ::close(fd);
}

// A long burst from the interface does not keep the task's thread to
// itself: work posted meanwhile runs before the burst is through, and the
// burst arrives whole.
TEST_F(TunTaskTest, LongBurstLetsTheThreadsOtherWorkRun) {
    auto rx = add_session(session_ip);
    constexpr int burst = 400;  // within the interface's own queue (500 packets)
    for (int i = 0; i < burst; ++i) send_from_kernel(session_ip, "burst");
    int queued_when_posted_work_ran = -1;
    asio::post(io_, [&] { queued_when_posted_work_ran = static_cast<int>(rx.size()); });
    asio::post(io2_, [&] {
        if (queued_when_posted_work_ran < 0) queued_when_posted_work_ran = static_cast<int>(rx.size());
    });
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (rx.size() < burst && std::chrono::steady_clock::now() < deadline) settle(1ms);
    EXPECT_EQ(rx.size(), static_cast<std::size_t>(burst));
    EXPECT_GE(queued_when_posted_work_ran, 0);
    EXPECT_LT(queued_when_posted_work_ran, burst);
}

// A full PacketQueue drops what comes for it (tail drop) and the task goes
// straight on: the other sessions of the queue never wait for that one.
TEST_F(TunTaskTest, FullPacketQueueDropsItsPacketsAndTheOthersGoOn) {
    auto full = add_session(session_ip, 1);
    auto other = add_session("10.9.0.4");
    send_from_kernel(session_ip, "one");
    send_from_kernel(session_ip, "two");  // no room: dropped
    send_from_kernel("10.9.0.4", "not held back");
    auto packet = next_packet(other);
    ASSERT_TRUE(packet);
    EXPECT_EQ(payload_of(*packet), "not held back");

    auto one = full.try_receive();
    ASSERT_TRUE(one);
    EXPECT_EQ(payload_of(*one), "one");
    settle(50ms);
    EXPECT_EQ(full.size(), 0u);
    // With room again, its packets are queued again.
    send_from_kernel(session_ip, "three");
    auto three = next_packet(full);
    ASSERT_TRUE(three);
    EXPECT_EQ(payload_of(*three), "three");
    EXPECT_EQ(log_.count("WARN"), 0u);
    EXPECT_EQ(log_.count("ERROR"), 0u);
}

// Every packet for one tunnel address leaves the interface by one queue,
// whatever its flow: a burst to a session from many sockets (each a flow of
// its own, which the kernel would otherwise spread over the queues) reaches
// the session in the order it was sent.
TEST_F(TunTaskTest, PacketsForOneAddressKeepTheirOrderAcrossFlows) {
    auto rx = add_session(session_ip);
    constexpr int count = 200;
    for (int i = 0; i < count; ++i)
        send_from_kernel(session_ip, std::to_string(i), static_cast<std::uint16_t>(4100 + i));
    for (int i = 0; i < count; ++i) {
        auto packet = next_packet(rx);
        ASSERT_TRUE(packet) << i;
        ASSERT_EQ(payload_of(*packet), std::to_string(i));
    }
    EXPECT_EQ(tun_queue_of(v4(session_ip), 2), 0u);  // 10.9.0.2 is even
    EXPECT_EQ(tun_queue_of(v4("10.9.0.3"), 2), 1u);
    EXPECT_EQ(tun_queue_of(*IpAddress::parse("fd00::3"), 2), 0u);
}

// An IPv6 packet out of the interface whose source address holds an IPv4
// session's address at bytes 16 to 19 does not reach that session; the
// IPv4 packet after it does.
TEST_F(TunTaskTest, AnIPv6PacketGoesToNoIPv4Session) {
    auto rx = add_session(session_ip);
    // Bytes 8 to 11 of this address, which are bytes 16 to 19 of the packet, are 10.9.0.2.
    const char* source = "fd00::a09:2:0:1";
    ASSERT_EQ(ns_->exec("sysctl -qw net.ipv6.conf.tun0.disable_ipv6=0 && ip -6 addr add " +
                        std::string(source) + "/64 dev tun0 nodad"),
              0);
    ns_->run([&] {
        int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in6 from{};
        from.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, source, &from.sin6_addr);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(4000);
        ::inet_pton(AF_INET6, "fd00::5", &to.sin6_addr);
        const std::string body = "IPv6";
        ASSERT_EQ(::sendto(fd, body.data(), body.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(body.size()));
        ::close(fd);
    });
    send_from_kernel(session_ip, "IPv4");
    auto packet = next_packet(rx);
    ASSERT_TRUE(packet);
    EXPECT_EQ((*packet)[0] >> 4, 4);
    EXPECT_EQ(payload_of(*packet), "IPv4");
}

// A session whose writer has ended (receiver gone) while its entry is still
// in the map: its packets are dropped and the task goes on.
TEST_F(TunTaskTest, ClosedQueuesDropSilentlyAndTheTaskGoesOn) {
    {
        auto writer_gone = add_session(session_ip);
    }
    auto rx = add_session("10.9.0.5");
    send_from_kernel(session_ip, "lost");
    send_from_kernel("10.9.0.5", "kept");
    auto packet = next_packet(rx);
    ASSERT_TRUE(packet);
    EXPECT_EQ(payload_of(*packet), "kept");
    EXPECT_EQ(log_.count("ERROR"), 0u);
}

// The interface deleted under the tasks: every queue's reads fail from then
// on. One ERROR line for all of them, then every task ends rather than
// spinning on the error or logging it again, and writes find the interface
// ended.
TEST_F(TunTaskTest, ReadErrorIsLoggedOnceAndEndsTheTasks) {
    ASSERT_NE(links().find("tun0"), std::string::npos);
    ASSERT_EQ(ns_->exec("ip link del tun0"), 0);
    for (int i = 0; i < 500 && !device_->ended(); ++i) settle(10ms);
    EXPECT_TRUE(device_->ended());
    settle(100ms);
    EXPECT_EQ(log_.count("TUN read error: "), 1u) << log_.text();
    EXPECT_EQ(
        log_.count(
            "ERROR velmora_server::tun_device: TUN read error: File descriptor in bad state (os error 77)"),
        1u)
        << log_.text();
    EXPECT_EQ(log_.count("ERROR"), 1u);
    EXPECT_EQ(write_to_tun(udp_packet(session_ip, "10.9.0.1", 5000, "late")), TunPort::Write::Ended);
    EXPECT_EQ(device_->port(1).try_write(udp_packet(session_ip, "10.9.0.1", 5000, "late")),
              TunPort::Write::Ended);
    // Both tasks are gone: nothing but the test holds the device.
    EXPECT_EQ(device_.use_count(), 1);
}

// Only an IPv4 packet has its destination at bytes 16 to 19: in an IPv6
// header they lie inside the source address, which must not pick a session.
TEST(TunPacketTest, OnlyAnIPv4PacketOfTwentyBytesHasADestination) {
    struct Case {
        const char* name;
        std::uint8_t first_byte;
        std::size_t size;
        bool routed;
    };
    const Case cases[] = {
        {"IPv4, 20 bytes", 0x45, 20, true},  {"IPv4 with options", 0x46, 24, true},
        {"IPv4, 19 bytes", 0x45, 19, false}, {"IPv6 header", 0x60, 40, false},
        {"IPv6, 20 bytes", 0x60, 20, false}, {"IP version 0", 0x00, 20, false},
        {"IP version 5", 0x55, 20, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> p(c.size, 0);
        p[0] = c.first_byte;
        if (c.size >= 20) p[16] = 10, p[17] = 9, p[18] = 0, p[19] = 2;
        EXPECT_EQ(tun_packet_destination(p), c.routed ? std::optional(v4("10.9.0.2")) : std::nullopt);
    }
}

}  // namespace
}  // namespace velmora
