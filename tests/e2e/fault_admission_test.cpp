// Connections that never authenticate, from one address or from many, held
// open as long as the server lets them: relays to a camouflage target that
// keeps its connections, idle connections that send nothing. Genuine peers
// from another address (or from the same busy one) must still complete their
// handshakes while they are held, well within the client's own patience.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e_server.hpp"
#include "support/needs.hpp"
#include "support/test_client.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::Handshake;
using test::TestClient;
using test::TestIdentity;

constexpr std::uint16_t VPN_PORT = 443;
constexpr std::uint16_t TARGET_PORT = 8443;
// Not TLS: the stealth handshake fails at its first record and hands over.
constexpr std::string_view GARBAGE = "GET / HTTP/1.1\r\nHost: prober.example\r\n\r\n";
// Longer than any handshake takes here, shorter than a held place lasts.
constexpr auto GENUINE_PATIENCE = 5s;

// A camouflage target that accepts every connection, reads and drops what
// comes, and keeps each one open until it is destroyed.
class HoldingTarget {
public:
    HoldingTarget(const test::NetNs& ns, std::uint16_t port) {
        listener_ = test::listen_in(&ns, port);
        if (listener_ < 0) throw std::runtime_error("cannot listen for the camouflage target");
        thread_ = std::thread([this] { run(); });
    }
    ~HoldingTarget() {
        stop_ = true;
        thread_.join();
        for (const pollfd& p : fds_) ::close(p.fd);
    }
    HoldingTarget(const HoldingTarget&) = delete;
    HoldingTarget& operator=(const HoldingTarget&) = delete;

private:
    void run() {
        fds_.push_back({listener_, POLLIN, 0});
        char sink[4096];
        while (!stop_) {
            if (::poll(fds_.data(), fds_.size(), 50) <= 0) continue;
            for (std::size_t i = 1; i < fds_.size(); ++i)
                if (fds_[i].revents & POLLIN) (void)::recv(fds_[i].fd, sink, sizeof sink, MSG_DONTWAIT);
            if (fds_[0].revents & POLLIN) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) fds_.push_back({fd, POLLIN, 0});
            }
        }
    }

    int listener_ = -1;
    std::vector<pollfd> fds_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Case {
    const char* name;
    Handshake mode;
    int nofile;                // the server's descriptor limit; 0: what it raises itself to
    int sources;               // addresses the held connections come from: 127.0.1.1 on
    int held_per_source;       // connections each opens and keeps open
    bool send_garbage;         // else they send nothing at all
    const char* genuine_from;  // the genuine peers' address
    int genuine;               // handshakes, one after the other, while the others are held
};

const Case cases[] = {
    // Relays that last: one address alone must not take every place...
    {"StealthRelaysFromOneAddress", Handshake::Stealth, 512, 1, 300, true, "127.0.2.1", 4},
    // ...nor relays from many addresses together.
    {"StealthRelaysFromManyAddresses", Handshake::Stealth, 512, 12, 40, true, "127.0.2.1", 4},
    // Idle connections that wait out the handshake's limit, again and again.
    {"PlainIdleFromOneAddress", Handshake::Asymmetric, 512, 1, 600, false, "127.0.2.1", 4},
    // A busy address behind a NAT at the usual limit: its probes and its
    // genuine peers at once are all served.
    {"BusyAddressIsServedWhole", Handshake::Stealth, 0, 1, 200, true, "127.0.1.1", 50},
};

class HeldConnections : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        VELMORA_NEEDS(test::NetNs::available(), "root and network namespaces");
        server_ = std::make_unique<test::E2eServer>(VPN_PORT);
        alice_ = TestIdentity::generate("alice");
        const Case& c = GetParam();
        test::E2eOptions options;
        if (c.mode == Handshake::Stealth) {
            target_ = std::make_unique<HoldingTarget>(server_->ns(), TARGET_PORT);
            options.stealth = fmt::format("127.0.0.1:{}", TARGET_PORT);
        }
        if (c.nofile > 0) options.wrapper = {"/usr/bin/prlimit", fmt::format("--nofile={0}:{0}", c.nofile)};
        ASSERT_TRUE(server_->start(
            test::e2e_config(VPN_PORT, {{alice_.peer_id, alice_.public_key_hex(), "10.77.0.2", true}}),
            options));
    }

    Result<TestClient> connect_from(const std::string& source) {
        return server_->ns().run(
            [&] { return TestClient::connect("127.0.0.1", VPN_PORT, GENUINE_PATIENCE, source); });
    }

    std::unique_ptr<test::E2eServer> server_;
    std::unique_ptr<HoldingTarget> target_;
    TestIdentity alice_;
};

TEST_P(HeldConnections, GenuineHandshakesGetThrough) {
    const Case& c = GetParam();
    std::vector<TestClient> held;
    for (int s = 0; s < c.sources; ++s) {
        const std::string source = fmt::format("127.0.1.{}", s + 1);
        for (int i = 0; i < c.held_per_source; ++i) {
            auto client = connect_from(source);
            ASSERT_TRUE(client) << client.error().message();
            if (c.send_garbage) {
                ASSERT_TRUE(client->send_raw(
                    ByteSpan(reinterpret_cast<const std::uint8_t*>(GARBAGE.data()), GARBAGE.size())));
            }
            held.push_back(std::move(*client));
        }
    }
    // The server has taken in what it will: every held connection is now a
    // relay, waits in its handshake, sits in the backlog or was closed.
    std::this_thread::sleep_for(500ms);

    for (int i = 0; i < c.genuine; ++i) {
        auto client = connect_from(c.genuine_from);
        ASSERT_TRUE(client) << "genuine peer #" << i << ": " << client.error().message();
        auto answer = c.mode == Handshake::Stealth ? client->handshake_stealth(alice_)
                                                   : client->handshake_asymmetric(alice_);
        ASSERT_TRUE(answer) << "genuine peer #" << i << ": " << answer.error().message() << "\n"
                            << server_->process().stderr_text();
    }
}

INSTANTIATE_TEST_SUITE_P(Admission, HeldConnections, ::testing::ValuesIn(cases), test::CaseName{});

// A camouflage target that takes no connection at all: its listen backlog
// is full, so the kernel drops the relay's SYNs and its connect would wait
// for minutes.
TEST(CamouflageTarget, ThatNeverAnswersCountsAsAFailedConnection) {
    VELMORA_NEEDS(test::NetNs::available(), "root and network namespaces");
    test::E2eServer server(VPN_PORT);
    const int listener = server.ns().run([] {
        const int fd = test::tcp_socket_in(nullptr);
        sockaddr_storage address{};
        const socklen_t length = test::loopback(address, AF_INET, TARGET_PORT);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 0) != 0) return -1;
        return fd;
    });
    ASSERT_GE(listener, 0);
    // One connection fills a backlog of 0 (the kernel keeps one more than asked).
    const int filler = test::connect_in(&server.ns(), TARGET_PORT);
    ASSERT_GE(filler, 0);
    auto alice = TestIdentity::generate("alice");
    ASSERT_TRUE(
        server.start(test::e2e_config(VPN_PORT, {{alice.peer_id, alice.public_key_hex(), "10.77.0.2", true}}),
                     {.stealth = fmt::format("127.0.0.1:{}", TARGET_PORT)}));

    TestClient prober = server.connect(15s);
    ASSERT_TRUE(
        prober.send_raw(ByteSpan(reinterpret_cast<const std::uint8_t*>(GARBAGE.data()), GARBAGE.size())));
    EXPECT_TRUE(server.process().wait_for_line(
        fmt::format("Failed to connect to camouflage target 127.0.0.1:{}: Connection timed out", TARGET_PORT),
        15s))
        << server.process().stderr_text();
    auto rest = prober.recv_until_eof();
    EXPECT_TRUE(rest && rest->empty()) << "the prober's connection ends without a byte";
    ::close(filler);
    ::close(listener);
}

}  // namespace
}  // namespace velmora
