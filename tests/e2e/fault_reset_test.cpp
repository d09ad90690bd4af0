// A peer that resets its connection (SO_LINGER 0) in the middle of a frame,
// in a session of either mode or halfway through its first flight: its
// session ends and leaves the session map, its descriptors are given back,
// the other session is untouched and the peer can come back.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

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

constexpr std::uint16_t VPN_PORT = 4433;

enum class When { InSessionFrame, InFirstFlight };

struct Case {
    const char* name;
    bool stealth;
    When when;
};

const Case cases[] = {
    {"AsymmetricSessionFrame", false, When::InSessionFrame},
    {"StealthSessionFrame", true, When::InSessionFrame},
    {"AsymmetricFirstFlight", false, When::InFirstFlight},
    {"StealthFirstFlight", true, When::InFirstFlight},
};

class PeerReset : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        VELMORA_NEEDS(test::NetNs::available(), "root and network namespaces");
        server_ = std::make_unique<test::E2eServer>(VPN_PORT);
        alice_ = TestIdentity::generate("alice");
        bob_ = TestIdentity::generate("bob");
        // A target nobody listens on: a first flight cut short is relayed nowhere.
        ASSERT_TRUE(server_->start(
            test::e2e_config(VPN_PORT, {{alice_.peer_id, alice_.public_key_hex(), "10.77.0.2", true},
                                        {bob_.peer_id, bob_.public_key_hex(), "10.77.0.3", true}}),
            {.stealth = GetParam().stealth ? "127.0.0.1:1" : ""}));
    }

    TestClient session(const TestIdentity& id) {
        return server_->session(id,
                                GetParam().stealth ? test::Handshake::Stealth : test::Handshake::Asymmetric);
    }

    void expect_ping(TestClient& client, const std::string& address, std::uint16_t sequence) {
        std::string data = "after a reset #" + std::to_string(sequence);
        ASSERT_TRUE(client.send_data(test::icmp_echo_request(address, SERVER_IP, 5, sequence, data)));
        auto reply = client.recv_data();
        ASSERT_TRUE(reply) << reply.error().message() << "\n" << server_->process().stderr_text();
        EXPECT_EQ(test::parse_packet(*reply).payload, data);
    }

    int connected_peers() {
        auto status = server_->control("GET", "/status");
        if (!status) return -1;
        auto at = status->body.find("\"connected_peers\":");
        return at == std::string::npos ? -1 : std::atoi(status->body.c_str() + at + 18);
    }

    std::unique_ptr<test::E2eServer> server_;
    TestIdentity alice_, bob_;
};

TEST_P(PeerReset, EndsOnlyThatConnection) {
    const Case& c = GetParam();
    const pid_t pid = server_->process().pid();
    TestClient bob = session(bob_);
    expect_ping(bob, "10.77.0.3", 1);
    const int descriptors_before = test::open_descriptors(pid);

    TestClient alice = server_->connect();
    Bytes cut;
    if (c.when == When::InSessionFrame) {
        auto response = c.stealth ? alice.handshake_stealth(alice_) : alice.handshake_asymmetric(alice_);
        ASSERT_TRUE(response) << response.error().message();
        expect_ping(alice, "10.77.0.2", 2);
        ASSERT_EQ(connected_peers(), 2);
        cut = test::wire_frame(PacketType::Data, Bytes(200, 0x42), c.stealth);
    } else {
        auto ephemeral = test::Ephemeral::generate();
        if (c.stealth) {
            cut = test::tls_client_hello_record(ByteSpan(ephemeral.public_key), {});
        } else {
            cut = test::wire_frame(PacketType::ClientHello,
                                   test::client_hello_payload(alice_, ephemeral.public_key, test::unix_now()),
                                   false);
        }
    }
    cut.resize(cut.size() / 2);
    ASSERT_TRUE(alice.send_raw(cut));
    test::reset_on_close(alice.fd());
    alice.close();

    if (c.when == When::InSessionFrame) {
        ASSERT_TRUE(server_->process().wait_for_line("Peer alice disconnected, route removed", 10s))
            << server_->process().stderr_text();
    }
    EXPECT_TRUE(test::wait_until([&] { return connected_peers() == 1; }, 5s));
    // At most as many as before: the count before may include one that the
    // runtime (or a sanitizer's) held only for a moment.
    EXPECT_TRUE(test::wait_until([&] { return test::open_descriptors(pid) <= descriptors_before; }, 10s))
        << "descriptors before " << descriptors_before << ", now " << test::open_descriptors(pid);

    expect_ping(bob, "10.77.0.3", 3);
    TestClient again = session(alice_);
    expect_ping(again, "10.77.0.2", 4);
}

INSTANTIATE_TEST_SUITE_P(Resets, PeerReset, ::testing::ValuesIn(cases), test::CaseName());

}  // namespace
}  // namespace velmora
