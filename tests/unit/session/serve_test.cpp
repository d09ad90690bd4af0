// Sessions end to end inside a network namespace of the test's own: a real
// TUN interface with the real TUN task, a loopback listener running the
// connection handler, and test peers that handshake and exchange packets.
//
//   test peer --TCP loopback--> serve_connection --> its loop's TunPort --> tun (kernel in the namespace)
//   kernel reply --> tun --> tun_task --> SessionMap --> PacketQueue --> writer --> test peer
#include "session/serve.hpp"

#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "runtime/queue.hpp"
#include "session/session_map.hpp"
#include "support/log_capture.hpp"
#include "support/needs.hpp"
#include "support/netns.hpp"
#include "support/test_client.hpp"
#include "support/wait_until.hpp"
#include "tun_device/tun_device.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using test::NetNs;
using test::TestClient;
using test::TestIdentity;

const IpAddress server_ip = IpAddress::v4({10, 99, 0, 1});
const IpAddress netmask = IpAddress::v4({255, 255, 255, 0});
const IpAddress alice_ip = IpAddress::v4({10, 99, 0, 2});
const IpAddress bob_ip = IpAddress::v4({10, 99, 0, 3});
const IpAddress carol_ip = *IpAddress::parse("fd00:99::2");

std::uint16_t internet_checksum(ByteSpan bytes) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        sum += (std::uint32_t{bytes[i]} << 8) | bytes[i + 1];
    if (bytes.size() % 2) sum += std::uint32_t{bytes.back()} << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}

// An IPv4 ICMP echo request with valid checksums.
Bytes icmp_echo_request(const IpAddress& src, const IpAddress& dst, std::uint16_t id, std::uint16_t seq) {
    Bytes p(20 + 8 + 32, 0);
    p[0] = 0x45;
    put16(p, 2, static_cast<std::uint16_t>(p.size()));
    p[8] = 64;  // TTL
    p[9] = 1;   // ICMP
    std::copy(src.bytes().begin(), src.bytes().end(), p.begin() + 12);
    std::copy(dst.bytes().begin(), dst.bytes().end(), p.begin() + 16);
    put16(p, 10, internet_checksum(ByteSpan(p).first(20)));
    p[20] = 8;  // echo request
    put16(p, 24, id);
    put16(p, 26, seq);
    for (std::size_t i = 28; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i);
    put16(p, 22, internet_checksum(ByteSpan(p).subspan(20)));
    return p;
}

// An IPv4 UDP datagram (checksum 0: none) to `dst`:`port`.
Bytes udp_datagram(const IpAddress& src, const IpAddress& dst, std::uint16_t port, ByteSpan data) {
    Bytes p(20 + 8 + data.size(), 0);
    p[0] = 0x45;
    put16(p, 2, static_cast<std::uint16_t>(p.size()));
    p[8] = 64;
    p[9] = 17;  // UDP
    std::copy(src.bytes().begin(), src.bytes().end(), p.begin() + 12);
    std::copy(dst.bytes().begin(), dst.bytes().end(), p.begin() + 16);
    put16(p, 10, internet_checksum(ByteSpan(p).first(20)));
    put16(p, 20, 40000);
    put16(p, 22, port);
    put16(p, 24, static_cast<std::uint16_t>(8 + data.size()));
    std::copy(data.begin(), data.end(), p.begin() + 28);
    return p;
}

bool is_echo_reply(const Bytes& p, const IpAddress& to, std::uint16_t id, std::uint16_t seq) {
    return p.size() >= 28 && (p[0] >> 4) == 4 && p[9] == 1 && p[20] == 0 &&
           std::equal(to.bytes().begin(), to.bytes().end(), p.begin() + 16) && ((p[24] << 8) | p[25]) == id &&
           ((p[26] << 8) | p[27]) == seq;
}

// The next echo reply for (id, seq); other packets the kernel sends are
// skipped. Every Data frame must carry the next nonce (the client checks).
::testing::AssertionResult receive_echo_reply(TestClient& client, const IpAddress& to, std::uint16_t id,
                                              std::uint16_t seq) {
    for (int skipped = 0; skipped < 16; ++skipped) {
        auto packet = client.recv_data();
        if (!packet) return ::testing::AssertionFailure() << "no reply: " << packet.error().message();
        if (is_echo_reply(*packet, to, id, seq)) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "only unrelated packets";
}

using test::LogCapture;

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        VELMORA_NEEDS(NetNs::available(), "root and network namespaces");
        ns = std::make_unique<NetNs>();
        // No IPv6 chatter on the interface: every packet out of it is ours.
        ns->exec("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1");
        ioc = std::make_unique<asio::io_context>();
        sessions = std::make_shared<SessionMap>();
        auto created =
            ns->run([this] { return create_tun_device(ioc->get_executor(), server_ip, netmask, 1400); });
        ASSERT_TRUE(created) << created.error().message();
        tun_name = created->name;
        tun = created->device;
        auto find_session = [map = sessions](const IpAddress& to) { return map->find_sender(to); };
        spawn_tun_tasks(tun, find_session);
        ioc->poll();  // the task takes its queue's descriptor over when it first runs

        alice = TestIdentity::generate("alice");
        bob = TestIdentity::generate("bob");
        carol = TestIdentity::generate("carol");
        settings.config = snapshot();

        acceptor = std::make_unique<tcp::acceptor>(*ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        port = acceptor->local_endpoint().port();
        asio::co_spawn(*ioc, accept_loop(), asio::detached);
        // One thread, as each of the server's loops: the interface's queue is
        // used only from its own loop's thread.
        workers.emplace_back([this] { ioc->run(); });
    }

    void TearDown() override {
        if (ioc) ioc->stop();
        for (auto& w : workers) w.join();
        acceptor.reset();
        tun.reset();
        ioc.reset();  // destroys the parked tasks: sockets, the interface
        ns.reset();
    }

    // The running configuration as the connection task would share it.
    SharedSnapshot snapshot() const {
        Config config;
        config.network.mtu = 1400;
        config.peers = {peer(alice, alice_ip), peer(bob, bob_ip), peer(carol, carol_ip)};
        return make_config_snapshot(std::move(config));
    }

    static PeerConfig peer(const TestIdentity& id, const IpAddress& ip) {
        PeerConfig p;
        p.peer_id = id.peer_id;
        p.public_key = id.public_key_hex();
        p.ip_address = ip;
        return p;
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] =
                co_await acceptor->async_accept(asio::make_strand(*ioc), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            if (server_sndbuf > 0) socket.set_option(asio::socket_base::send_buffer_size(server_sndbuf));
            {
                std::lock_guard lock(mutex);
                accepted_fds.push_back(socket.native_handle());
            }
            auto peer_addr = socket.remote_endpoint();
            ConnectionSettings copy;
            {
                std::lock_guard lock(mutex);
                copy.camouflage = settings.camouflage;
                copy.config = settings.config;
            }
            copy.replays = replays;
            // As the connection task reads it, with the configuration.
            copy.sync_epoch = sessions->sync_epoch();
            auto executor = socket.get_executor();
            asio::co_spawn(executor, handle(std::move(socket), peer_addr, std::move(copy)), asio::detached);
        }
    }

    asio::awaitable<void> handle(tcp::socket socket, tcp::endpoint peer_addr, ConnectionSettings copy) {
        Status result =
            co_await serve_connection(std::move(socket), peer_addr, std::move(copy), tun, sessions);
        std::lock_guard lock(mutex);
        results.push_back(std::move(result));
    }

    TestClient connect_as(const TestIdentity& id, bool stealth = false) {
        auto client = TestClient::connect("127.0.0.1", port, 10s);
        if (!client) throw std::runtime_error(client.error().message());
        auto hs = stealth ? client->handshake_stealth(id) : client->handshake_asymmetric(id);
        if (!hs) throw std::runtime_error("handshake: " + hs.error().message());
        return std::move(*client);
    }

    std::optional<std::uint64_t> session_id_of(const IpAddress& ip) { return sessions->session_id(ip); }

    std::size_t finished_connections() {
        std::lock_guard lock(mutex);
        return results.size();
    }

    std::unique_ptr<NetNs> ns;
    std::unique_ptr<asio::io_context> ioc;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::vector<std::thread> workers;
    std::string tun_name;
    std::uint16_t port = 0;
    SharedSessionMap sessions;
    SharedTunDevice tun;
    SharedReplayGuard replays = std::make_shared<ReplayGuard>();
    TestIdentity alice, bob, carol;  // carol's tunnel address is IPv6
    int server_sndbuf = 0;

    std::mutex mutex;  // guards settings and results
    ConnectionSettings settings;
    std::vector<Status> results;
    std::vector<int> accepted_fds;  // server ends, in accept order

    // Lives until the server's threads have stopped: a task winding down may
    // still be writing a line when the test body ends.
    LogCapture& capture_logs() { return logs_.emplace(); }
    std::optional<LogCapture> logs_;
};

TEST_F(SessionTest, EchoThroughTheTunnelComesBackSealedWithNoncesInOrder) {
    for (bool stealth : {false, true}) {
        SCOPED_TRACE(stealth ? "stealth" : "plain");
        {
            std::lock_guard lock(mutex);
            // A camouflage target makes the connection a stealth one; it is
            // only dialled when a handshake fails.
            settings.camouflage = stealth ? std::optional<std::string>("127.0.0.1:9") : std::nullopt;
        }
        TestClient client = connect_as(alice, stealth);
        for (std::uint16_t seq = 0; seq < 3; ++seq) {
            ASSERT_TRUE(client.send_data(icmp_echo_request(alice_ip, server_ip, 7, seq)));
            // The client insists on nonces 0, 1, 2: a Pong in between takes none.
            ASSERT_TRUE(receive_echo_reply(client, alice_ip, 7, seq));
            ASSERT_TRUE(client.send_ping());
            ASSERT_TRUE(client.recv_pong());
        }
    }
}

// A session outlives any number of configuration replacements; it must not
// keep the configuration it authenticated against alive all that time.
TEST_F(SessionTest, SessionLetsGoOfTheConfigurationOnceAuthenticated) {
    std::weak_ptr<const ConfigSnapshot> first;
    {
        std::lock_guard lock(mutex);
        first = settings.config;
    }
    TestClient client = connect_as(alice);
    {
        std::lock_guard lock(mutex);
        settings.config = snapshot();  // a replacement, as /reload or /sync makes one
    }
    EXPECT_TRUE(test::wait_until([&] { return first.expired(); }, 5000ms));
    ASSERT_TRUE(client.send_data(icmp_echo_request(alice_ip, server_ip, 7, 0)));
    EXPECT_TRUE(receive_echo_reply(client, alice_ip, 7, 0));
}

TEST_F(SessionTest, EveryPingIsAnsweredEvenWhenMoreArriveAtOnceThanThePongQueueHolds) {
    TestClient client = connect_as(alice);
    // All in one write: the reader takes them from one buffer without
    // yielding, so the fifth must wait for the writer instead of being lost.
    Bytes pings;
    for (int i = 0; i < 20; ++i) {
        Bytes one = test::wire_frame(PacketType::Ping, {}, false);
        pings.insert(pings.end(), one.begin(), one.end());
    }
    ASSERT_TRUE(client.send_raw(pings));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(client.recv_pong()) << "pong " << i;
}

TEST_F(SessionTest, LifeCycleLinesAndSessionNumbersOfAPeerThatClosesAtOnce) {
    LogCapture& logs = capture_logs();
    // A failed handshake takes no session number.
    {
        auto stranger = TestClient::connect("127.0.0.1", port, 10s);
        ASSERT_TRUE(stranger);
        EXPECT_FALSE(stranger->handshake_asymmetric(TestIdentity::generate("mallory")));
    }
    for (int i = 0; i < 500 && finished_connections() < 1; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(finished_connections(), 1u);
    {
        std::lock_guard lock(mutex);
        EXPECT_FALSE(results[0]);  // the handshake's error goes back to the connection task
    }
    const std::uint64_t first = sessions->sessions_numbered();

    {
        TestClient client = connect_as(bob);
        for (int i = 0; i < 500 && !session_id_of(bob_ip); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(session_id_of(bob_ip), first);
    }
    ASSERT_TRUE(logs.wait_for("Peer bob disconnected, route removed"));
    ASSERT_TRUE(logs.wait_for("Terminating connection for peer bob"));
    EXPECT_EQ(session_id_of(bob_ip), std::nullopt);
    EXPECT_EQ(sessions->sessions_numbered(), first + 1);

    const std::string text = logs.text();
    const std::vector<std::string> in_order = {
        "INFO velmora_server: ✅ bob authenticated (IP: 10.99.0.3)",
        "INFO velmora_server: Registered route for 10.99.0.3",
        "ERROR velmora_server: Error reading from peer bob: IO error: EOF",
        "INFO velmora_server: Peer bob disconnected, route removed",
    };
    std::size_t at = 0;
    for (const auto& line : in_order) {
        auto pos = text.find(line, at);
        ASSERT_NE(pos, std::string::npos) << "missing or out of order: " << line << "\n" << text;
        at = pos + line.size();
    }
    for (int i = 0; i < 500 && finished_connections() < 2; ++i) std::this_thread::sleep_for(10ms);
    std::lock_guard lock(mutex);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(results[1]);  // a session that ran ends in success
}

TEST_F(SessionTest, NewerSessionForTheSameAddressReplacesTheOlder) {
    LogCapture& logs = capture_logs();
    TestClient older = connect_as(alice);
    for (int i = 0; i < 500 && !session_id_of(alice_ip); ++i) std::this_thread::sleep_for(10ms);
    const auto older_id = session_id_of(alice_ip);
    ASSERT_TRUE(older_id);

    TestClient newer = connect_as(alice);
    for (int i = 0; i < 500 && session_id_of(alice_ip) == older_id; ++i) std::this_thread::sleep_for(10ms);
    const auto newer_id = session_id_of(alice_ip);
    ASSERT_TRUE(newer_id);
    EXPECT_GT(*newer_id, *older_id);

    // The older peer's receiving direction ends...
    auto rest = older.recv_until_eof();
    ASSERT_TRUE(rest) << rest.error().message();
    EXPECT_TRUE(rest->empty());
    EXPECT_TRUE(logs.wait_for("Terminating connection for peer alice"));
    // ...while what it sends still reaches the interface; the reply goes to the newer session.
    ASSERT_TRUE(older.send_data(icmp_echo_request(alice_ip, server_ip, 9, 1)));
    ASSERT_TRUE(receive_echo_reply(newer, alice_ip, 9, 1));

    // The older reader's end removes nothing of the newer session.
    older.close();
    ASSERT_TRUE(logs.wait_for("Peer alice disconnected, route removed"));
    EXPECT_EQ(session_id_of(alice_ip), newer_id);
    ASSERT_TRUE(newer.send_data(icmp_echo_request(alice_ip, server_ip, 9, 2)));
    ASSERT_TRUE(receive_echo_reply(newer, alice_ip, 9, 2));
}

// A first flight seen on the wire and sent again from elsewhere while its
// timestamp is fresh gets no session: the genuine one keeps the peer's
// address and its traffic.
TEST_F(SessionTest, AReplayedFirstFlightLeavesThePeersSessionAlone) {
    const test::Ephemeral e = test::Ephemeral::generate();
    const Bytes flight = test::wire_frame(
        PacketType::ClientHello, test::client_hello_payload(alice, e.public_key, test::unix_now()), false);
    auto genuine = TestClient::connect("127.0.0.1", port, 10s);
    ASSERT_TRUE(genuine) << genuine.error().message();
    ASSERT_TRUE(genuine->send_raw(flight));
    auto response = genuine->finish_handshake(e);
    ASSERT_TRUE(response) << response.error().message();
    ASSERT_TRUE(test::wait_until([&] { return session_id_of(alice_ip).has_value(); }, 5s));
    const auto genuine_id = session_id_of(alice_ip);

    auto replayer = TestClient::connect("127.0.0.1", port, 10s);
    ASSERT_TRUE(replayer) << replayer.error().message();
    ASSERT_TRUE(replayer->send_raw(flight));
    auto answer = replayer->recv_until_eof();
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_TRUE(answer->empty()) << "the replay was answered";
    EXPECT_EQ(session_id_of(alice_ip), genuine_id);
    ASSERT_TRUE(genuine->send_data(icmp_echo_request(alice_ip, server_ip, 11, 1)));
    EXPECT_TRUE(receive_echo_reply(*genuine, alice_ip, 11, 1));
}

int occurrences(const std::string& text, const std::string& line) {
    int found = 0;
    for (auto pos = text.find(line); pos != std::string::npos; pos = text.find(line, pos + 1)) ++found;
    return found;
}

// An IPv6 UDP datagram (no checksum: nobody delivers it) from `src` to `dst`.
Bytes udp6_datagram(const IpAddress& src, const IpAddress& dst, ByteSpan data) {
    Bytes p(40 + 8 + data.size(), 0);
    p[0] = 0x60;
    put16(p, 4, static_cast<std::uint16_t>(8 + data.size()));
    p[6] = 17;  // UDP
    p[7] = 64;
    std::copy(src.bytes().begin(), src.bytes().end(), p.begin() + 8);
    std::copy(dst.bytes().begin(), dst.bytes().end(), p.begin() + 24);
    put16(p, 40, 40000);
    put16(p, 42, 7002);
    put16(p, 44, static_cast<std::uint16_t>(8 + data.size()));
    std::copy(data.begin(), data.end(), p.begin() + 48);
    return p;
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Every packet that comes out of the interface into the namespace's kernel,
// whatever the kernel then makes of it (a martian source, an IPv6 packet on
// an interface without IPv6): a packet socket on the interface sees it first.
class InterfaceCapture {
public:
    InterfaceCapture(const NetNs& ns, const std::string& interface) {
        fd_ = ns.run([&] {
            int fd = ::socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL));
            sockaddr_ll at{};
            at.sll_family = AF_PACKET;
            at.sll_protocol = htons(ETH_P_ALL);
            at.sll_ifindex = static_cast<int>(::if_nametoindex(interface.c_str()));
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return -1;
            timeval tv{5, 0};  // only a bound on a wait that should end at once
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            return fd;
        });
    }
    ~InterfaceCapture() {
        if (fd_ >= 0) ::close(fd_);
    }
    InterfaceCapture(const InterfaceCapture&) = delete;
    InterfaceCapture& operator=(const InterfaceCapture&) = delete;
    bool ok() const { return fd_ >= 0; }

    // The packets written into the interface up to the one that holds
    // `marker`, that one excluded; nullopt if the marker never came.
    std::optional<std::vector<Bytes>> until(const Bytes& marker) {
        std::vector<Bytes> seen;
        std::uint8_t buffer[2048];
        for (;;) {
            sockaddr_ll from{};
            socklen_t length = sizeof from;
            const ssize_t n =
                ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 0) return std::nullopt;
            if (from.sll_pkttype == PACKET_OUTGOING) continue;  // the kernel's own, into the tunnel
            Bytes packet(buffer, buffer + n);
            if (std::search(packet.begin(), packet.end(), marker.begin(), marker.end()) != packet.end())
                return seen;
            seen.push_back(std::move(packet));
        }
    }

private:
    int fd_ = -1;
};

// A peer may send only as itself: an IPv4 or IPv6 packet whose source is not
// the session's own tunnel address, in the session's own IP version, never
// reaches the interface. A packet of any other version is the kernel's to
// refuse, which is logged, and the peer's next packet is written as usual.
TEST_F(SessionTest, APacketReachesTheInterfaceOnlyFromItsSessionsOwnAddress) {
    LogCapture& logs = capture_logs();
    InterfaceCapture capture(*ns, tun_name);
    ASSERT_TRUE(capture.ok());
    TestClient alice_client = connect_as(alice);
    TestClient carol_client = connect_as(carol);
    const Bytes data = text_bytes("payload");
    Bytes v5 = udp_datagram(alice_ip, server_ip, 7002, data);
    v5[0] = 0x55;
    Bytes v0 = udp6_datagram(carol_ip, carol_ip, data);
    v0[0] = 0x00;
    const IpAddress outside = IpAddress::v4({192, 0, 2, 7});
    const IpAddress carol_other = *IpAddress::parse("fd00:99::9");

    struct Case {
        const char* name;
        TestClient* client;
        Bytes packet;
        bool reaches;
        bool refused;  // by the kernel, with an ERROR line
    };
    const Case cases[] = {
        {"own IPv4 address", &alice_client, udp_datagram(alice_ip, server_ip, 7002, data), true, false},
        {"another peer's address", &alice_client, udp_datagram(bob_ip, server_ip, 7002, data), false, false},
        {"an address outside the tunnel", &alice_client, udp_datagram(outside, server_ip, 7002, data), false,
         false},
        {"the server's own address", &alice_client, udp_datagram(server_ip, server_ip, 7002, data), false,
         false},
        {"IPv6 from an IPv4 session", &alice_client, udp6_datagram(carol_ip, carol_ip, data), false, false},
        {"IP version 5", &alice_client, v5, false, true},
        {"IP version 15, one byte", &alice_client, Bytes{0xf0}, false, true},
        {"too short for a source", &alice_client, Bytes{0x45, 0, 0, 12, 0, 0, 0, 0, 64, 17, 0, 0}, false,
         false},
        {"own IPv6 address", &carol_client, udp6_datagram(carol_ip, carol_other, data), true, false},
        {"IPv4 from an IPv6 session", &carol_client, udp_datagram(alice_ip, server_ip, 7002, data), false,
         false},
        {"another IPv6 address", &carol_client, udp6_datagram(carol_other, carol_ip, data), false, false},
        {"IP version 0", &carol_client, v0, false, true},
    };
    const std::string refusal =
        "ERROR velmora_server::tun_device: TUN write error: Invalid argument (os error 22)";
    std::size_t refused = 0;
    std::uint16_t round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.client->send_data(c.packet));
        // A packet from the same peer that does pass, after it.
        const Bytes marker = text_bytes("marker " + std::to_string(++round));
        const bool v6 = c.client == &carol_client;
        ASSERT_TRUE(c.client->send_data(v6 ? udp6_datagram(carol_ip, carol_other, marker)
                                           : udp_datagram(alice_ip, server_ip, 7002, marker)));
        auto seen = capture.until(marker);
        ASSERT_TRUE(seen) << "the marker never reached the interface";
        const bool reached = std::find(seen->begin(), seen->end(), c.packet) != seen->end();
        EXPECT_EQ(reached, c.reaches);
        // Written before the marker, in the same batch: logged by now.
        if (c.refused) ++refused;
        EXPECT_EQ(logs.count(refusal), refused) << logs.text();
    }
    EXPECT_EQ(logs.count("ERROR"), refused) << logs.text();
}

// A packet read from the peer goes out although the rest of what came with
// it is a frame the session skips or only part of a later frame: nothing
// more follows, and the echo must still come back.
TEST_F(SessionTest, APacketNeverWaitsForALaterFrame) {
    struct Case {
        const char* name;
        bool stealth;
        // The wire bytes that follow the Data frame, in the same write (and,
        // with `same_record`, inside the Data frame's own record).
        Bytes after;
        bool same_record;
    };
    const Bytes pong = test::wire_frame(PacketType::Pong, {}, false);
    const Bytes disconnect = test::wire_frame(PacketType::Disconnect, {}, false);
    const Bytes ping_start = {0, 0, 0};  // the first bytes of a frame header
    const Case cases[] = {
        {"plain, then a Pong", false, pong, false},
        {"plain, then a Disconnect", false, disconnect, false},
        {"plain, then part of a frame", false, ping_start, false},
        {"stealth, a Pong in the same record", true, pong, true},
        {"stealth, a Pong record after", true, test::wire_frame(PacketType::Pong, {}, true), false},
        {"stealth, part of the next frame in the same record", true, ping_start, true},
    };
    std::uint16_t seq = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(mutex);
            settings.camouflage = c.stealth ? std::optional<std::string>("127.0.0.1:9") : std::nullopt;
        }
        TestClient client = connect_as(alice, c.stealth);
        client.set_timeout(3s);
        auto payload = client.data_payload(icmp_echo_request(alice_ip, server_ip, 11, ++seq));
        ASSERT_TRUE(payload);
        Bytes plain = test::wire_frame(PacketType::Data, *payload, false);
        Bytes wire;
        if (!c.stealth) {
            wire = plain;
            wire.insert(wire.end(), c.after.begin(), c.after.end());
        } else if (c.same_record) {
            plain.insert(plain.end(), c.after.begin(), c.after.end());
            wire = {0x17, 0x03, 0x03, static_cast<std::uint8_t>(plain.size() >> 8),
                    static_cast<std::uint8_t>(plain.size())};
            wire.insert(wire.end(), plain.begin(), plain.end());
        } else {
            wire = test::wire_frame(PacketType::Data, *payload, true);
            wire.insert(wire.end(), c.after.begin(), c.after.end());
        }
        ASSERT_TRUE(client.send_raw(wire));
        EXPECT_TRUE(receive_echo_reply(client, alice_ip, 11, seq));
    }
}

// Once the interface has ended, the next packet from a peer, an empty one
// too, ends its session; a ping does not, even when nobody is left to
// answer it.
TEST_F(SessionTest, AfterTheInterfaceEndsThePeersNextPacketEndsTheSession) {
    LogCapture& logs = capture_logs();
    TestClient replaced = connect_as(bob);  // its writer ends when the newer session replaces it
    TestClient bob_client = connect_as(bob);
    ASSERT_TRUE(logs.wait_for("Terminating connection for peer bob"));
    TestClient alice_client = connect_as(alice);
    ASSERT_TRUE(alice_client.send_data(icmp_echo_request(alice_ip, server_ip, 5, 1)));
    ASSERT_TRUE(receive_echo_reply(alice_client, alice_ip, 5, 1));

    ASSERT_EQ(ns->exec("ip link del " + tun_name), 0);
    ASSERT_TRUE(logs.wait_for("TUN read error"));

    // A ping meets the interface's end nowhere: answered while the writer
    // lives, ignored once it has gone.
    ASSERT_TRUE(alice_client.send_ping());
    ASSERT_TRUE(alice_client.recv_pong());
    ASSERT_TRUE(replaced.send_ping());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(occurrences(logs.text(), "Error sending to TUN: channel closed"), 0) << logs.text();

    struct Case {
        const char* name;
        TestClient* client;
        Bytes packet;
    };
    const Case cases[] = {
        {"a packet", &alice_client, icmp_echo_request(alice_ip, server_ip, 5, 2)},
        {"an empty packet", &bob_client, Bytes{}},
        {"an empty packet after a ping nobody answered", &replaced, Bytes{}},
    };
    int ended = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.client->send_data(c.packet));
        ASSERT_TRUE(logs.wait_for("Error sending to TUN: channel closed", ++ended));
        auto rest = c.client->recv_until_eof();
        EXPECT_TRUE(rest) << rest.error().message();
    }
}

// A UDP socket of the namespace on the TUN address, where the peers'
// datagrams come out of the interface.
int bind_in_namespace(const NetNs& ns, std::uint16_t port) {
    return ns.run([port] {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        at.sin_addr.s_addr = htonl(0x0a630001);  // 10.99.0.1
        if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return -1;
        timeval tv{20, 0};  // only a bound on a wait that should end at once
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return fd;
    });
}

std::string next_datagram(int fd) {
    char got[256];
    const ssize_t n = ::recv(fd, got, sizeof got, 0);
    return n < 0 ? std::string("(nothing)") : std::string(got, static_cast<std::size_t>(n));
}

// What /sync does to a disabled peer's entry, from another thread: the peer's
// packets stop reaching the interface and its connection ends, whether it goes
// on sending or stays silent.
TEST_F(SessionTest, RemovedAsStaleTheSessionForwardsNothingMoreAndEnds) {
    LogCapture& logs = capture_logs();
    const int listener = bind_in_namespace(*ns, 7001);
    ASSERT_GE(listener, 0);
    TestClient bob_client = connect_as(bob);
    int ended = 0;
    for (bool stealth : {false, true}) {
        for (bool sends_after : {true, false}) {
            SCOPED_TRACE(std::string(stealth ? "stealth" : "plain") +
                         (sends_after ? ", sends after" : ", silent"));
            {
                std::lock_guard lock(mutex);
                settings.camouflage = stealth ? std::optional<std::string>("127.0.0.1:9") : std::nullopt;
            }
            TestClient alice_client = connect_as(alice, stealth);
            ASSERT_TRUE(
                alice_client.send_data(udp_datagram(alice_ip, server_ip, 7001, Bytes{'b', 'e', 'f'})));
            ASSERT_EQ(next_datagram(listener), "bef");

            sessions->apply_sync(EnabledPeers({peer(bob, bob_ip)}), [](const IpAddress&) {});
            if (sends_after) {
                ASSERT_TRUE(
                    alice_client.send_data(udp_datagram(alice_ip, server_ip, 7001, Bytes{'a', 'f', 't'})));
            }

            // Both directions end: the writer half-closes, the reader stops.
            auto rest = alice_client.recv_until_eof();
            ASSERT_TRUE(rest) << rest.error().message();
            EXPECT_TRUE(rest->empty());
            ++ended;
            ASSERT_TRUE(logs.wait_for("Peer alice disconnected, route removed", ended));
            for (int i = 0; i < 500 && finished_connections() < static_cast<std::size_t>(ended); ++i)
                std::this_thread::sleep_for(10ms);
            {
                std::lock_guard lock(mutex);
                ASSERT_EQ(results.size(), static_cast<std::size_t>(ended));
                EXPECT_TRUE(results.back());
            }

            // Anything the revoked reader had forwarded is ahead of this in
            // the TunQueue, so the next datagram out of the interface is Bob's.
            ASSERT_TRUE(bob_client.send_data(udp_datagram(bob_ip, server_ip, 7001, Bytes{'b', 'o', 'b'})));
            EXPECT_EQ(next_datagram(listener), "bob");
        }
    }
    ::close(listener);
    const std::string text = logs.text();
    EXPECT_EQ(occurrences(text, "Peer alice disconnected, route removed"), ended) << text;
    // The end was asked for: it is not the peer's read error.
    EXPECT_EQ(occurrences(text, "Error reading from peer alice"), 0) << text;
    EXPECT_EQ(session_id_of(alice_ip), std::nullopt);
}

// A peer that stops reading fills its own PacketQueue, and from then on the
// packets for it are dropped: every other session of the interface's queue
// (all of them here, with one loop) still gets its packets at once.
TEST_F(SessionTest, PeerThatStopsReadingLosesOnlyItsOwnPackets) {
    LogCapture& logs = capture_logs();
    server_sndbuf = 4096;                    // little room in the kernel, so the PacketQueue is what fills
    TestClient stalled = connect_as(alice);  // reads nothing until told
    TestClient other = connect_as(bob);
    for (int i = 0; i < 500 && !(session_id_of(alice_ip) && session_id_of(bob_ip)); ++i)
        std::this_thread::sleep_for(10ms);
    const int lines_before = occurrences(logs.text(), "\n");

    // Send to the stalled peer, slowly enough for the TUN task to keep up,
    // until its PacketQueue has no room left (the probe finds it full, after
    // 1024 packets and whatever the sockets hold), then as much again.
    const int flood = ns->run([] { return ::socket(AF_INET, SOCK_DGRAM, 0); });
    ASSERT_GE(flood, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9999);
    to.sin_addr.s_addr = htonl(0x0a630002);  // 10.99.0.2
    const Bytes payload(1000, 0xab);
    auto alice_queue = sessions->find_sender(alice_ip);
    ASSERT_TRUE(alice_queue);
    int sent = 0, full_after = 0;
    for (; sent < 20000 && (full_after == 0 || sent < 2 * full_after); ++sent) {
        ::sendto(flood, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        std::this_thread::sleep_for(200us);
        if (full_after == 0 && sent % 100 == 99) {
            SharedBytes probe = SharedBytes::copy_of(payload);
            if (!alice_queue->try_send(probe)) full_after = sent + 1;
        }
    }
    ::close(flood);
    alice_queue.reset();
    ASSERT_GT(full_after, static_cast<int>(PACKET_QUEUE_CAPACITY)) << "the PacketQueue never filled";

    // The other peer's ping goes out and its reply comes back through the
    // same queue of the interface, past the stalled peer's full PacketQueue.
    for (std::uint16_t seq = 0; seq < 3; ++seq) {
        ASSERT_TRUE(other.send_data(icmp_echo_request(bob_ip, server_ip, 9, seq)));
        ASSERT_TRUE(receive_echo_reply(other, bob_ip, 9, seq)) << "after " << sent << " packets";
    }
    // Not a line for each dropped packet.
    EXPECT_LT(occurrences(logs.text(), "\n") - lines_before, 10) << logs.text();

    // Once the stalled peer reads again, what its queue held comes in nonce
    // order (the client checks).
    std::atomic<bool> stop{false};
    std::atomic<int> drained{0};
    // A tiny send buffer would make the drain crawl.
    int roomy = 1 << 20;
    {
        std::lock_guard lock(mutex);
        ::setsockopt(accepted_fds.at(0), SOL_SOCKET, SO_SNDBUF, &roomy, sizeof roomy);
    }
    std::thread reader([&] {
        stalled.set_timeout(1s);
        while (!stop) {
            auto packet = stalled.recv_data();
            if (packet)
                ++drained;
            else if (packet.error().message() != "timed out")
                break;
        }
    });
    for (int i = 0; i < 2000 && drained.load() < static_cast<int>(PACKET_QUEUE_CAPACITY); ++i)
        std::this_thread::sleep_for(10ms);
    stop = true;
    reader.join();
    EXPECT_GE(drained.load(), static_cast<int>(PACKET_QUEUE_CAPACITY));
}

}  // namespace
}  // namespace velmora
