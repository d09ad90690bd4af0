// A camouflage target that misbehaves: it refuses connections, closes or
// resets in the middle of its answer, or answers one byte at a time (with
// the prober staying to the end or leaving early). Each time the prober's
// connection must end within a bound with what the target sent and nothing
// else, the server must give back every descriptor the relay took, and a
// stealth session afterwards must still carry traffic.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "support/e2e_server.hpp"
#include "support/fault_support.hpp"
#include "support/needs.hpp"
#include "support/test_client.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::FaultyTarget;
using test::SERVER_IP;
using test::TestClient;

constexpr std::uint16_t VPN_PORT = 443;
constexpr std::uint16_t TARGET_PORT = 8443;
constexpr const char* PROBE = "GET / HTTP/1.1\r\nHost: prober.example\r\n\r\n";

enum class Target { Refusing, ClosingMidStream, ResettingMidStream, Slow, SlowProberLeaves };

struct Case {
    const char* name;
    Target target;
    std::string expected_answer;  // what the prober receives before the end
};

std::string half_reply() {
    std::string_view reply(FaultyTarget::reply);
    return std::string(reply.substr(0, reply.size() / 2));
}

const Case cases[] = {
    {"Refusing", Target::Refusing, ""},
    {"ClosingMidStream", Target::ClosingMidStream, half_reply()},
    {"ResettingMidStream", Target::ResettingMidStream, half_reply()},
    {"Slow", Target::Slow, FaultyTarget::reply},
    {"SlowProberLeaves", Target::SlowProberLeaves, ""},
};

class FaultyCamouflage : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        VELMORA_NEEDS(test::NetNs::available(), "root and network namespaces");
        server_ = std::make_unique<test::E2eServer>(VPN_PORT);
        alice_ = test::TestIdentity::generate("alice");
        ASSERT_TRUE(server_->start(
            test::e2e_config(VPN_PORT, {{alice_.peer_id, alice_.public_key_hex(), "10.77.0.2", true}}),
            {.stealth = "127.0.0.1:" + std::to_string(TARGET_PORT)}));
    }

    std::unique_ptr<FaultyTarget> start_target(Target target) {
        const test::NetNs& ns = server_->ns();
        switch (target) {
            case Target::Refusing:
                return nullptr;
            case Target::ClosingMidStream:
                return std::make_unique<FaultyTarget>(ns, TARGET_PORT, FaultyTarget::Mode::CloseMidStream);
            case Target::ResettingMidStream:
                return std::make_unique<FaultyTarget>(ns, TARGET_PORT, FaultyTarget::Mode::ResetMidStream);
            case Target::Slow:
            case Target::SlowProberLeaves:
                return std::make_unique<FaultyTarget>(ns, TARGET_PORT, FaultyTarget::Mode::Slow, 50ms);
        }
        return nullptr;
    }

    std::unique_ptr<test::E2eServer> server_;
    test::TestIdentity alice_;
};

TEST_P(FaultyCamouflage, ProberConnectionEndsAndTheServerGoesOn) {
    const Case& c = GetParam();
    auto target = start_target(c.target);
    const pid_t pid = server_->process().pid();
    // The accept loop installs its Ctrl-C handler, and opens the descriptors
    // that go with it, only after the listening line: count from there.
    ASSERT_TRUE(test::wait_until([&] { return test::catches_signal(pid, SIGINT); }, 10s));
    const int descriptors_before = test::open_descriptors(pid);
    ASSERT_GT(descriptors_before, 0);

    {
        TestClient prober = server_->connect();
        ASSERT_TRUE(prober.send_raw(as_bytes(PROBE)));
        if (c.target == Target::SlowProberLeaves) {
            // Leave while the target is still answering: the relay's writes to
            // the prober fail and it must let go of both sockets.
            auto first = prober.recv_some();
            ASSERT_TRUE(first) << first.error().message();
            test::reset_on_close(prober.fd());
            prober.close();
        } else {
            prober.set_timeout(15s);
            auto answer = prober.recv_until_eof();
            if ((c.target == Target::ResettingMidStream || c.target == Target::Refusing) && !answer) {
                // The reset may overtake the half answer on its way through the
                // relay; a refused relay closes a socket holding the unread rest
                // of the request, which the kernel ends with a reset.
                EXPECT_NE(answer.error().message(), "timed out");
            } else {
                ASSERT_TRUE(answer) << answer.error().message() << "\n" << server_->process().stderr_text();
                EXPECT_EQ(std::string(answer->begin(), answer->end()), c.expected_answer);
            }
        }
    }

    if (target) {
        ASSERT_TRUE(test::wait_until([&] { return target->connections() == 1; }, 5s));
        // The header, then the request without the 5 bytes the record read consumed.
        ASSERT_TRUE(
            test::wait_until([&] { return target->received().find("\r\n\r\n") != std::string::npos; }, 5s));
        std::string received = target->received();
        EXPECT_TRUE(received.starts_with("PROXY TCP4 127.0.0.1 127.0.0.1 ")) << received;
        EXPECT_NE(received.find("\r\n HTTP/1.1\r\nHost: prober.example\r\n\r\n"), std::string::npos)
            << received;
    } else {
        EXPECT_TRUE(
            server_->process().wait_for_line("Failed to connect to camouflage target 127.0.0.1:8443: ", 5s));
    }

    // At most as many as before: the count before may include one that the
    // runtime (or a sanitizer's) held only for a moment.
    EXPECT_TRUE(test::wait_until([&] { return test::open_descriptors(pid) <= descriptors_before; }, 10s))
        << "descriptors before " << descriptors_before << ", now " << test::open_descriptors(pid);

    // Still serving: a stealth session carries an ICMP echo both ways.
    ASSERT_EQ(::kill(pid, 0), 0);
    TestClient alice = server_->connect();
    auto response = alice.handshake_stealth(alice_);
    ASSERT_TRUE(response) << response.error().message() << "\n" << server_->process().stderr_text();
    ASSERT_TRUE(alice.send_data(test::icmp_echo_request("10.77.0.2", SERVER_IP, 7, 1, "after the fault")));
    auto reply = alice.recv_data();
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(test::parse_packet(*reply).payload, "after the fault");
}

INSTANTIATE_TEST_SUITE_P(Targets, FaultyCamouflage, ::testing::ValuesIn(cases), test::CaseName());

}  // namespace
}  // namespace velmora
