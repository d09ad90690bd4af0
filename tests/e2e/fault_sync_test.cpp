// /sync while the configuration file cannot be written: its directory is a
// small tmpfs (private to this test program) that is read-only or full. The
// answer is 500, the file keeps its previous bytes, no stray file is left
// beside it, the running configuration and the live session are untouched,
// and once the file system is writable again the same /sync goes through.
//
// And a peer that a /sync disables but that keeps sending: nothing it sends
// afterwards comes out of the TUN interface, and its connection ends.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <set>

#include "support/e2e_server.hpp"
#include "support/fault_support.hpp"
#include "support/needs.hpp"
#include "support/test_client.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::SERVER_IP;
using test::TestClient;

constexpr std::uint16_t VPN_PORT = 4433;

enum class Fault { ReadOnly, Full };

struct Case {
    const char* name;
    Fault fault;
    const char* system_error;
};

const Case cases[] = {
    {"ReadOnly", Fault::ReadOnly, "Read-only file system (os error 30)"},
    {"Full", Fault::Full, "No space left on device (os error 28)"},
};

std::set<std::string> directory_entries(const std::string& path) {
    std::set<std::string> names;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (dirent* entry = ::readdir(dir))
            if (std::string name = entry->d_name; name != "." && name != "..") names.insert(name);
        ::closedir(dir);
    }
    return names;
}

class UnwritableSync : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        VELMORA_NEEDS(test::NetNs::available(), "root and network namespaces");
        server_ = std::make_unique<test::E2eServer>(VPN_PORT);
        alice_ = test::TestIdentity::generate("alice");
        carol_ = test::TestIdentity::generate("carol");
        tmpfs_ = std::make_unique<test::Tmpfs>(server_->dir().path(), 256 * 1024);
    }
    void TearDown() override {
        if (server_) server_->stop();  // before the tmpfs goes
        tmpfs_.reset();
    }

    void expect_ping(TestClient& client, std::uint16_t sequence) {
        std::string data = "ping #" + std::to_string(sequence);
        ASSERT_TRUE(client.send_data(test::icmp_echo_request("10.77.0.2", SERVER_IP, 9, sequence, data)));
        auto reply = client.recv_data();
        ASSERT_TRUE(reply) << reply.error().message() << "\n" << server_->process().stderr_text();
        EXPECT_EQ(test::parse_packet(*reply).payload, data);
    }

    std::unique_ptr<test::E2eServer> server_;
    std::unique_ptr<test::Tmpfs> tmpfs_;
    test::TestIdentity alice_, carol_;
};

TEST_P(UnwritableSync, Answers500AndKeepsFileConfigAndSessions) {
    const Case& c = GetParam();
    const test::TempDir& dir = server_->dir();
    const std::string path = server_->config_path();
    const std::string original =
        test::e2e_config(VPN_PORT, {{alice_.peer_id, alice_.public_key_hex(), "10.77.0.2", true}});
    ASSERT_TRUE(server_->start(original));
    // After start-up: the server's mount namespace is a copy of ours made at
    // its start, and only a change of the file system itself reaches it.
    if (c.fault == Fault::ReadOnly) {
        ASSERT_TRUE(tmpfs_->make_read_only());
    } else {
        ASSERT_GT(tmpfs_->fill("filler"), 0u);
    }
    const auto entries_before = directory_entries(dir.path());
    auto connected = server_->try_connect();
    ASSERT_TRUE(connected) << connected.error().message();
    TestClient alice = std::move(*connected);
    ASSERT_TRUE(alice.handshake_asymmetric(alice_));
    expect_ping(alice, 1);
    const auto peers_before = server_->control("GET", "/peers");
    ASSERT_TRUE(peers_before);

    // Alice disabled and Carol added: applied, this would end Alice's session.
    const std::string update =
        test::e2e_config(VPN_PORT, {{alice_.peer_id, alice_.public_key_hex(), "10.77.0.2", false},
                                    {carol_.peer_id, carol_.public_key_hex(), "10.77.0.3", true}});
    auto synced = server_->control("POST", "/sync", update);
    ASSERT_TRUE(synced);
    EXPECT_EQ(synced->status, 500);
    EXPECT_EQ(synced->body, std::string("Save failed: ") + c.system_error);
    EXPECT_TRUE(server_->process().wait_for_line(
        "Failed to save synced config to " + path + ": " + c.system_error, 5s));

    EXPECT_EQ(dir.read("server.toml"), original);
    EXPECT_EQ(directory_entries(dir.path()), entries_before) << "a temporary file was left behind";
    auto config = server_->control("GET", "/config");
    ASSERT_TRUE(config);
    EXPECT_EQ(config->body, original);
    auto peers_after = server_->control("GET", "/peers");
    ASSERT_TRUE(peers_after);
    EXPECT_EQ(peers_after->body, peers_before->body);
    EXPECT_EQ(server_->process().wait_for_line("Disconnecting peer at", 0ms), std::nullopt);
    expect_ping(alice, 2);

    // The fault mended, the same body is saved and applied.
    if (c.fault == Fault::ReadOnly) {
        ASSERT_TRUE(tmpfs_->make_writable());
    } else {
        ASSERT_EQ(::unlink(dir.file("filler").c_str()), 0);
    }
    synced = server_->control("POST", "/sync", update);
    ASSERT_TRUE(synced);
    EXPECT_EQ(synced->status, 200) << synced->body;
    EXPECT_EQ(dir.read("server.toml"), update);
    EXPECT_TRUE(
        server_->process().wait_for_line("Disconnecting peer at 10.77.0.2 (disabled or removed)", 5s));
}

// A UDP socket of the namespace on the TUN address; a wait for a datagram is
// bounded, and nothing here expects it to run out.
int bind_on_tun_address(const test::NetNs& ns, std::uint16_t port) {
    return ns.run([port] {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        at.sin_addr.s_addr = htonl(0x0a4d0001);  // 10.77.0.1
        if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
            ::close(fd);
            return -1;
        }
        timeval tv{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return fd;
    });
}

std::string next_datagram(int fd) {
    char got[512];
    const ssize_t n = ::recv(fd, got, sizeof got, 0);
    return n < 0 ? std::string("(nothing)") : std::string(got, static_cast<std::size_t>(n));
}

TEST(DisabledBySync, PeerThatKeepsSendingReachesTheInterfaceNoMoreAndIsDisconnected) {
    VELMORA_NEEDS(test::NetNs::available(), "root and network namespaces");
    test::E2eServer e2e(VPN_PORT);
    auto alice_id = test::TestIdentity::generate("alice");
    auto bob_id = test::TestIdentity::generate("bob");
    auto peers = [&](bool alice_enabled) {
        return std::vector<test::E2ePeer>{
            {alice_id.peer_id, alice_id.public_key_hex(), "10.77.0.2", alice_enabled},
            {bob_id.peer_id, bob_id.public_key_hex(), "10.77.0.3", true}};
    };
    ASSERT_TRUE(e2e.start(test::e2e_config(VPN_PORT, peers(true))));
    test::ServerProcess& server = e2e.process();
    const int sink = bind_on_tun_address(e2e.ns(), 7009);
    ASSERT_GE(sink, 0);
    TestClient alice = e2e.session(alice_id);
    TestClient bob = e2e.session(bob_id);
    ASSERT_TRUE(alice.send_data(test::udp_packet("10.77.0.2", 40000, SERVER_IP, 7009, "before")));
    ASSERT_EQ(next_datagram(sink), "before");

    auto synced = e2e.control("POST", "/sync", test::e2e_config(VPN_PORT, peers(false)));
    ASSERT_TRUE(synced);
    ASSERT_EQ(synced->status, 200) << synced->body;
    ASSERT_TRUE(alice.send_data(test::udp_packet("10.77.0.2", 40000, SERVER_IP, 7009, "after")));

    auto rest = alice.recv_until_eof();
    ASSERT_TRUE(rest) << rest.error().message();
    EXPECT_TRUE(rest->empty());
    ASSERT_TRUE(server.wait_for_line("Peer alice disconnected, route removed")) << server.stderr_text();
    // Had Alice's reader forwarded her datagram, it would be ahead of Bob's.
    ASSERT_TRUE(bob.send_data(test::udp_packet("10.77.0.3", 40000, SERVER_IP, 7009, "bob")));
    EXPECT_EQ(next_datagram(sink), "bob");
    ::close(sink);

    int disconnected = 0;
    for (const auto& line : server.stdout_lines()) {
        disconnected += line.find("Peer alice disconnected, route removed") != std::string::npos;
        EXPECT_EQ(line.find("Error reading from peer alice"), std::string::npos) << line;
    }
    EXPECT_EQ(disconnected, 1);
}

// Every connection of a peer that a /sync disables or removes stops
// forwarding, whichever entry the map holds for its address: an older
// connection whose entry a newer one replaced, and one whose handshake was
// still in flight when the /sync came.
enum class Revoked { Disabled, Removed, AddressGivenToAnother };
enum class Connection { ReplacedByNewer, HandshakeInFlight };

struct RevocationCase {
    const char* name;
    Revoked how;
    Connection which;
};

const RevocationCase revocation_cases[] = {
    {"DisabledReplacedConnection", Revoked::Disabled, Connection::ReplacedByNewer},
    {"RemovedReplacedConnection", Revoked::Removed, Connection::ReplacedByNewer},
    {"AddressReassignedReplacedConnection", Revoked::AddressGivenToAnother, Connection::ReplacedByNewer},
    {"DisabledDuringHandshake", Revoked::Disabled, Connection::HandshakeInFlight},
    {"RemovedDuringHandshake", Revoked::Removed, Connection::HandshakeInFlight},
};

class RevokedBySync : public ::testing::TestWithParam<RevocationCase> {};

TEST_P(RevokedBySync, NoConnectionOfThePeerForwardsAnythingAfterwards) {
    const RevocationCase& c = GetParam();
    VELMORA_NEEDS(test::NetNs::available(), "root and network namespaces");
    test::E2eServer e2e(VPN_PORT);
    auto alice_id = test::TestIdentity::generate("alice");
    auto bob_id = test::TestIdentity::generate("bob");
    auto mallory_id = test::TestIdentity::generate("mallory");
    const test::E2ePeer bob{bob_id.peer_id, bob_id.public_key_hex(), "10.77.0.3", true};
    test::E2ePeer alice{alice_id.peer_id, alice_id.public_key_hex(), "10.77.0.2", true};
    ASSERT_TRUE(e2e.start(test::e2e_config(VPN_PORT, {alice, bob})));
    test::ServerProcess& server = e2e.process();
    const int sink = bind_on_tun_address(e2e.ns(), 7010);
    ASSERT_GE(sink, 0);
    auto send = [&](TestClient& client, const char* from, const std::string& text) {
        return client.send_data(test::udp_packet(from, 40000, SERVER_IP, 7010, text));
    };

    TestClient bob_client = e2e.session(bob_id);
    std::vector<TestClient> alice_clients;
    if (c.which == Connection::ReplacedByNewer) {
        alice_clients.push_back(e2e.session(alice_id));
        ASSERT_TRUE(send(alice_clients.back(), "10.77.0.2", "older"));
        ASSERT_EQ(next_datagram(sink), "older");
        alice_clients.push_back(e2e.session(alice_id));
        ASSERT_TRUE(send(alice_clients.back(), "10.77.0.2", "newer"));
        ASSERT_EQ(next_datagram(sink), "newer");
    } else {
        alice_clients.push_back(e2e.connect());  // accepted; its handshake comes after the /sync
        ASSERT_TRUE(server.wait_for_line("New connection from", 5s));
    }

    std::vector<test::E2ePeer> after = {bob};
    if (c.how == Revoked::Disabled) {
        alice.enabled = false;
        after.push_back(alice);
    } else if (c.how == Revoked::AddressGivenToAnother) {
        after.push_back({mallory_id.peer_id, mallory_id.public_key_hex(), "10.77.0.2", true});
    }
    auto synced = e2e.control("POST", "/sync", test::e2e_config(VPN_PORT, after));
    ASSERT_TRUE(synced);
    ASSERT_EQ(synced->status, 200) << synced->body;
    // Within the handshake's 3 seconds: it runs against the configuration
    // the connection took when it was accepted.
    if (c.which == Connection::HandshakeInFlight) {
        auto response = alice_clients.back().handshake_asymmetric(alice_id);
        ASSERT_TRUE(response) << response.error().message();
    }

    for (auto& client : alice_clients) {
        ASSERT_TRUE(send(client, "10.77.0.2", "after"));
        // Its end: an orderly one, or a reset when the server closed with
        // what the peer sent still unread.
        auto rest = client.recv_until_eof();
        EXPECT_TRUE(rest || rest.error().message() == "recv: Connection reset by peer")
            << rest.error().message();
    }
    // Had any of Alice's connections forwarded its datagram, it would be ahead of Bob's.
    ASSERT_TRUE(send(bob_client, "10.77.0.3", "bob"));
    EXPECT_EQ(next_datagram(sink), "bob");
    ::close(sink);
    EXPECT_TRUE(server.wait_for_line("Disconnecting peer at 10.77.0.2 (disabled or removed)", 5s));

    auto peers = e2e.control("GET", "/peers");
    ASSERT_TRUE(peers);
    EXPECT_EQ(peers->body.find("\"connected\":true,\"enabled\":false"), std::string::npos) << peers->body;
    auto status = e2e.control("GET", "/status");
    ASSERT_TRUE(status);
    EXPECT_NE(status->body.find("\"connected_ips\":[\"10.77.0.3\"]"), std::string::npos) << status->body;
}

INSTANTIATE_TEST_SUITE_P(Cases, RevokedBySync, ::testing::ValuesIn(revocation_cases), test::CaseName());

INSTANTIATE_TEST_SUITE_P(Faults, UnwritableSync, ::testing::ValuesIn(cases), test::CaseName());

}  // namespace
}  // namespace velmora
