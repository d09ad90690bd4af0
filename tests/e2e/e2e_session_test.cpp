// Sessions end to end: the real binary in a network namespace of the test's
// own, the test client over loopback in that namespace, and the kernel's
// answers (ICMP echo, a UDP echo service bound to the TUN address) coming
// back through the TUN interface. The control API is exercised while the
// sessions run: /status, /peers, /sync ending a disabled peer's session,
// /reload admitting a new peer; and Ctrl-C with sessions up.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <vector>

#include "support/e2e_server.hpp"
#include "support/fault_support.hpp"
#include "support/needs.hpp"
#include "support/test_client.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::SERVER_IP;
using test::TestClient;
using test::TestIdentity;
using Mode = test::Handshake;

constexpr std::uint16_t VPN_PORT = 4433;
constexpr std::uint16_t ECHO_PORT = 7007;

class Sessions : public ::testing::Test {
protected:
    void SetUp() override {
        VELMORA_NEEDS(test::NetNs::available(), "root and network namespaces");
        server_ = std::make_unique<test::E2eServer>(VPN_PORT);
        alice_ = TestIdentity::generate("alice");
        bob_ = TestIdentity::generate("bob");
        carol_ = TestIdentity::generate("carol");
    }

    std::vector<test::E2ePeer> peers(bool alice_enabled = true) const {
        return {{alice_.peer_id, alice_.public_key_hex(), "10.77.0.2", alice_enabled},
                {bob_.peer_id, bob_.public_key_hex(), "10.77.0.3", true}};
    }

    // Starts the server on `config` (stealth: with a camouflage target, which
    // nothing here needs to reach) and the UDP echo service on the TUN address.
    // `env` and `wrapper` as E2eOptions takes them.
    void start(const std::string& config, bool stealth = false, std::vector<std::string> env = {},
               std::vector<std::string> wrapper = {}) {
        ASSERT_TRUE(server_->start(
            config,
            {.stealth = stealth ? "127.0.0.1:1" : "", .env = std::move(env), .wrapper = std::move(wrapper)}));
        echo_ = std::make_unique<test::UdpEcho>(server_->ns(), SERVER_IP, ECHO_PORT);
    }

    // One ICMP echo from `address` to the server's TUN address and its reply.
    void expect_ping(TestClient& client, const std::string& address, std::uint16_t sequence) {
        std::string data = "through the tunnel #" + std::to_string(sequence);
        ASSERT_TRUE(client.send_data(test::icmp_echo_request(address, SERVER_IP, 0x77, sequence, data)));
        auto reply = client.recv_data();
        // The server's standard error holds the sanitizers' reports, if any.
        ASSERT_TRUE(reply) << reply.error().message() << "\nserver stderr:\n"
                           << server_->process().stderr_text();
        auto p = test::parse_packet(*reply);
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.protocol, 1);
        EXPECT_EQ(p.icmp_type, 0);  // echo reply
        EXPECT_EQ(p.source, SERVER_IP);
        EXPECT_EQ(p.destination, address);
        EXPECT_EQ(p.icmp_id, 0x77);
        EXPECT_EQ(p.icmp_sequence, sequence);
        EXPECT_EQ(p.payload, data);
    }

    std::unique_ptr<test::E2eServer> server_;
    std::unique_ptr<test::UdpEcho> echo_;
    TestIdentity alice_, bob_, carol_;
};

class SessionTraffic : public Sessions, public ::testing::WithParamInterface<Mode> {};

// ICMP and UDP both ways through the TUN interface, in one packet and in a
// burst, a ping of the protocol itself, and the control API's view of the
// live sessions.
TEST_P(SessionTraffic, CarriesIcmpAndUdpAndShowsInStatusAndPeers) {
    start(test::e2e_config(VPN_PORT, peers()), GetParam() == Mode::Stealth);
    TestClient alice = server_->connect();
    auto response =
        GetParam() == Mode::Stealth ? alice.handshake_stealth(alice_) : alice.handshake_asymmetric(alice_);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->assigned_address.to_string(), "10.77.0.2");
    EXPECT_EQ(response->mtu, 1400);

    expect_ping(alice, "10.77.0.2", 1);

    // A burst of datagrams, the last one near the MTU: all come back, in order.
    constexpr int burst = 64;
    for (int i = 0; i < burst; ++i) {
        std::string data = i == burst - 1 ? std::string(1400 - 28, 'x') : "datagram " + std::to_string(i);
        ASSERT_TRUE(alice.send_data(test::udp_packet("10.77.0.2", 40000, SERVER_IP, ECHO_PORT, data)));
    }
    for (int i = 0; i < burst; ++i) {
        auto reply = alice.recv_data();
        ASSERT_TRUE(reply) << "datagram " << i << ": " << reply.error().message();
        auto p = test::parse_packet(*reply);
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.protocol, 17);
        EXPECT_EQ(p.source, SERVER_IP);
        EXPECT_EQ(p.source_port, ECHO_PORT);
        EXPECT_EQ(p.destination, "10.77.0.2");
        EXPECT_EQ(p.destination_port, 40000);
        EXPECT_EQ(p.payload, i == burst - 1 ? std::string(1400 - 28, 'x') : "datagram " + std::to_string(i));
    }

    ASSERT_TRUE(alice.send_ping());
    EXPECT_TRUE(alice.recv_pong());

    TestClient bob = server_->session(bob_, GetParam());
    expect_ping(bob, "10.77.0.3", 2);

    auto status = server_->control("GET", "/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
    EXPECT_NE(status->body.find("\"connected_peers\":2"), std::string::npos) << status->body;
    EXPECT_NE(status->body.find("\"10.77.0.2\""), std::string::npos) << status->body;
    EXPECT_NE(status->body.find("\"10.77.0.3\""), std::string::npos) << status->body;

    bob.close();
    ASSERT_TRUE(server_->process().wait_for_line("Peer bob disconnected, route removed"));
    auto listed = server_->control("GET", "/peers");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->body,
              "[{\"connected\":true,\"enabled\":true,\"ip_address\":\"10.77.0.2\",\"peer_id\":\"alice\"},"
              "{\"connected\":false,\"enabled\":true,\"ip_address\":\"10.77.0.3\",\"peer_id\":\"bob\"}]");

    // Alice's session is untouched by Bob's end.
    expect_ping(alice, "10.77.0.2", 3);
}

INSTANTIATE_TEST_SUITE_P(Modes, SessionTraffic, ::testing::Values(Mode::Asymmetric, Mode::Stealth),
                         test::handshake_name);

// /sync with Alice disabled ends her live session (the server half-closes it)
// while Bob's goes on; her next handshake is refused with account_disabled.
TEST_F(Sessions, SyncDisablingALivePeerEndsOnlyItsSession) {
    start(test::e2e_config(VPN_PORT, peers()));
    TestClient alice = server_->session(alice_);
    TestClient bob = server_->session(bob_);
    expect_ping(alice, "10.77.0.2", 1);

    auto synced = server_->control("POST", "/sync", test::e2e_config(VPN_PORT, peers(false)));
    ASSERT_TRUE(synced);
    EXPECT_EQ(synced->status, 200);
    EXPECT_EQ(synced->body, "Synced");
    EXPECT_TRUE(server_->process().wait_for_line("Disconnecting peer at 10.77.0.2 (disabled or removed)"));

    auto rest = alice.recv_until_eof();
    ASSERT_TRUE(rest) << rest.error().message();
    EXPECT_TRUE(rest->empty());
    expect_ping(bob, "10.77.0.3", 2);

    auto listed = server_->control("GET", "/peers");
    ASSERT_TRUE(listed);
    EXPECT_NE(listed->body.find("{\"connected\":false,\"enabled\":false,\"ip_address\":\"10.77.0.2\""),
              std::string::npos)
        << listed->body;

    TestClient again = server_->connect();
    auto refused = again.handshake_asymmetric(alice_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Rejected: account_disabled");
}

// A peer unknown at start-up is refused; after the file gains it and
// /reload, the same peer authenticates and carries traffic.
TEST_F(Sessions, ReloadAddsAPeerThatCanThenConnect) {
    start(test::e2e_config(VPN_PORT, peers()));
    TestClient before = server_->connect();
    EXPECT_FALSE(before.handshake_asymmetric(carol_));

    auto with_carol = peers();
    with_carol.push_back({carol_.peer_id, carol_.public_key_hex(), "10.77.0.4", true});
    server_->dir().write("server.toml", test::e2e_config(VPN_PORT, with_carol));
    auto reloaded = server_->control("POST", "/reload");
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->status, 200);
    EXPECT_EQ(reloaded->body, "Reloaded");

    TestClient carol = server_->session(carol_);
    expect_ping(carol, "10.77.0.4", 1);
}

// Sessions on every worker loop carry their traffic, with the interface's
// steering program and without it: without the right to load it (no
// CAP_BPF, no CAP_SYS_ADMIN), or on a persistent single-queue tun0 made
// beforehand. The loops then share one queue, which the first reads, while
// the others write through descriptors of their own.
TEST_F(Sessions, SessionsOnEveryLoopWorkWithAndWithoutSteering) {
    struct Case {
        const char* name;
        std::vector<std::string> wrapper;
        const char* made_beforehand;  // a command run in the namespace first
        const char* queues;
    };
    const Case cases[] = {
        {"steering", {}, nullptr, "4\n"},
        {"no right to load the steering program",
         {"/usr/bin/setpriv", "--bounding-set=-sys_admin,-bpf"},
         nullptr,
         "1\n"},
        {"persistent single-queue tun0", {}, "ip tuntap add dev tun0 mode tun", "1\n"},
    };
    std::vector<TestIdentity> ids;
    std::vector<test::E2ePeer> many;
    for (int i = 0; i < 12; ++i) {
        ids.push_back(TestIdentity::generate("peer" + std::to_string(i)));
        many.push_back(
            {ids.back().peer_id, ids.back().public_key_hex(), "10.77.0." + std::to_string(10 + i)});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.made_beforehand) {
            ASSERT_EQ(server_->ns().exec(c.made_beforehand), 0);
        }
        start(test::e2e_config(VPN_PORT, many), false, {"VELMORA_WORKER_THREADS=4"}, c.wrapper);
        ASSERT_TRUE(server_->process().wait_for_line("Created TUN interface: tun0"));
        EXPECT_EQ(server_->ns().exec_output("ls /sys/class/net/tun0/queues | grep -c tx-"), c.queues);
        // Connections are handed to the loops in turn: a dozen land on all four.
        std::vector<TestClient> clients;
        clients.reserve(ids.size());
        for (const auto& id : ids) clients.push_back(server_->session(id));
        for (std::size_t i = 0; i < clients.size(); ++i)
            expect_ping(clients[i], many[i].ip_address, static_cast<std::uint16_t>(i));
        for (const auto& line : server_->process().stdout_lines())
            EXPECT_EQ(line.find("Error sending to TUN"), std::string::npos) << line;
        clients.clear();
        echo_.reset();
        server_->stop();
    }
}

// A peer that connects again and again and never closes its old connections
// keeps only its live session and one older one open on the server: the
// server's descriptors stay near their count before, while another peer's
// handshakes and /status answer throughout and the newest session carries
// traffic.
TEST_F(Sessions, APeerReconnectingWithoutClosingHoldsOnlyTwoConnections) {
    constexpr int RECONNECTS = 300;
    // The live session, the older one and a few on their way out.
    constexpr int SLACK = 8;
    start(test::e2e_config(VPN_PORT, peers()));
    const pid_t pid = server_->process().pid();
    const int before = test::open_descriptors(pid);
    ASSERT_GT(before, 0);

    std::vector<TestClient> held;
    held.reserve(RECONNECTS);
    int peak = before;
    for (int i = 0; i < RECONNECTS; ++i) {
        auto again = server_->try_session(alice_, Mode::Asymmetric, 5s);
        ASSERT_TRUE(again) << "reconnection " << i << ": " << again.error().message();
        held.push_back(std::move(*again));
        peak = std::max(peak, test::open_descriptors(pid));
        if (i % 50 != 25) continue;
        auto other = server_->try_session(bob_, Mode::Asymmetric, 5s);
        EXPECT_TRUE(other) << "after " << i << " reconnections: " << other.error().message();
        auto status = server_->control("GET", "/status");
        ASSERT_TRUE(status) << "after " << i << " reconnections";
        EXPECT_EQ(status->status, 200);
    }
    EXPECT_TRUE(test::wait_until([&] { return test::open_descriptors(pid) <= before + SLACK; }, 10s))
        << "descriptors: " << before << " before, peak " << peak << ", now " << test::open_descriptors(pid);
    expect_ping(held.back(), "10.77.0.2", 1);
}

// Ctrl-C with two sessions up: the shutdown lines, status 0, both peers see
// their connections close without a frame, and the TUN interface is gone.
TEST_F(Sessions, CtrlCWithSessionsUpClosesThemAndExitsCleanly) {
    start(test::e2e_config(VPN_PORT, peers()));
    TestClient alice = server_->session(alice_);
    TestClient bob = server_->session(bob_, Mode::Asymmetric);
    expect_ping(alice, "10.77.0.2", 1);

    server_->process().signal(SIGINT);
    auto status = server_->process().wait_exit(15s);
    ASSERT_TRUE(status) << "server still running after SIGINT";
    EXPECT_EQ(*status, 0) << server_->process().stderr_text();
    EXPECT_TRUE(server_->process().wait_for_line("Received shutdown signal", 1s));
    EXPECT_TRUE(server_->process().wait_for_line("Shutting down...", 1s));

    for (TestClient* client : {&alice, &bob}) {
        auto rest = client->recv_some();
        // End of stream or a reset, never bytes.
        EXPECT_FALSE(rest) << rest->size() << " bytes after shutdown";
    }
    EXPECT_NE(server_->ns().ip("link show tun0 >/dev/null 2>&1"), 0) << "tun0 outlived the server";
}

}  // namespace
}  // namespace velmora
