// The server limited to 256 descriptors while connections pour in: the
// sessions already up keep carrying traffic, the server waits for
// descriptors instead of spinning on accept, and once the flood's
// connections close it accepts again (the VPN port and the control API) and
// holds no more descriptors than before.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "support/control_support.hpp"
#include "support/e2e_support.hpp"
#include "support/fault_support.hpp"
#include "support/needs.hpp"
#include "support/test_client.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::TestClient;
using test::TestIdentity;
using testing::ServerProcess;

constexpr std::uint16_t VPN_PORT = 4433;
constexpr std::uint16_t CONTROL_PORT = 3001;
constexpr const char* SERVER_IP = "10.77.0.1";
// Well past the limit, so accepting keeps failing while the first accepted
// ones wait out their handshake time and make room for the next ones.
constexpr int FLOOD = 700;

class DescriptorLimit : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef __SANITIZE_ADDRESS__
        GTEST_SKIP() << "the sanitizer runtime itself needs descriptors";
#endif
#ifdef __SANITIZE_THREAD__
        GTEST_SKIP() << "the sanitizer runtime itself needs descriptors";
#endif
        VELMORA_NEEDS(test::NetNs::available(), "root and network namespaces");
        ns_ = std::make_unique<test::NetNs>();
        for (const char* name : {"alice", "bob", "carol"}) ids_.push_back(TestIdentity::generate(name));
        std::vector<test::E2ePeer> peers;
        for (std::size_t i = 0; i < ids_.size(); ++i)
            peers.push_back({ids_[i].peer_id, ids_[i].public_key_hex(), address(i), true});
        dir_.write("server.toml", test::e2e_config(VPN_PORT, peers));
        server_ =
            std::make_unique<ServerProcess>(std::vector<std::string>{"-c", dir_.file("server.toml")},
                                            ns_.get(), std::vector<std::string>{"NO_COLOR=1"},
                                            std::vector<std::string>{"/usr/bin/prlimit", "--nofile=256:256"});
        ASSERT_TRUE(server_->wait_for_line("VPN Traffic listening on")) << server_->stderr_text();
    }

    void TearDown() override {
        for (int fd : flood_) ::close(fd);
    }

    static std::string address(std::size_t index) { return "10.77.0." + std::to_string(2 + index); }

    TestClient session(std::size_t index) {
        auto client = ns_->run([] { return TestClient::connect("127.0.0.1", VPN_PORT, 15s); });
        if (!client) throw std::runtime_error("connect: " + client.error().message());
        auto response = client->handshake_asymmetric(ids_[index]);
        if (!response) throw std::runtime_error("handshake: " + response.error().message());
        return std::move(*client);
    }

    void expect_ping(TestClient& client, std::size_t index, std::uint16_t sequence) {
        std::string data = "under the limit #" + std::to_string(sequence);
        ASSERT_TRUE(client.send_data(test::icmp_echo_request(address(index), SERVER_IP, 3, sequence, data)));
        auto reply = client.recv_data();
        ASSERT_TRUE(reply) << reply.error().message() << "\n" << server_->stderr_text();
        EXPECT_EQ(test::parse_packet(*reply).payload, data);
    }

    std::unique_ptr<test::NetNs> ns_;
    test::TempDir dir_;
    std::unique_ptr<ServerProcess> server_;
    std::vector<TestIdentity> ids_;
    std::vector<int> flood_;
};

TEST_F(DescriptorLimit, SessionsGoOnAcceptPausesAndResumes) {
    TestClient alice = session(0);
    TestClient bob = session(1);
    expect_ping(alice, 0, 1);
    const int descriptors_before = test::open_descriptors(server_->pid());

    // Connections that never send a byte: each holds a server descriptor for
    // the handshake's wait; those beyond the limit wait in the backlog.
    flood_ = ns_->run([] {
        std::vector<int> fds;
        for (int i = 0; i < FLOOD; ++i) {
            int fd = testing::connect_in(nullptr, VPN_PORT);
            if (fd >= 0) fds.push_back(fd);
        }
        return fds;
    });
    ASSERT_GT(flood_.size(), 256u);
    ASSERT_TRUE(server_->wait_for_line("Accept error: Too many open files (os error 24)", 10s));

    // Out of descriptors for a whole second: a loop retrying accept at once
    // would burn a CPU (100 ticks); waiting costs next to nothing.
    const long ticks_before = test::cpu_ticks(server_->pid());
    std::this_thread::sleep_for(1s);
    const long ticks = test::cpu_ticks(server_->pid()) - ticks_before;
    std::printf("CPU ticks in one second out of descriptors: %ld of %ld per second\n", ticks,
                ::sysconf(_SC_CLK_TCK));
    EXPECT_LE(ticks, 30) << "CPU ticks spent in one second out of descriptors";
    ASSERT_GE(test::open_descriptors(server_->pid()), 250) << "the limit was not reached";

    expect_ping(alice, 0, 2);
    expect_ping(bob, 1, 3);

    for (int fd : flood_) ::close(fd);
    flood_.clear();

    // Accepting again: a new session and the control API both get through.
    TestClient carol = session(2);
    expect_ping(carol, 2, 4);
    auto status = testing::http_request(CONTROL_PORT, "GET", "/status", "", ns_.get());
    ASSERT_TRUE(status);
    EXPECT_NE(status->body.find("\"connected_peers\":3"), std::string::npos) << status->body;
    expect_ping(alice, 0, 5);

    carol.close();
    ASSERT_TRUE(server_->wait_for_line("Peer carol disconnected, route removed"));
    EXPECT_TRUE(
        test::wait_until([&] { return test::open_descriptors(server_->pid()) <= descriptors_before; }, 15s))
        << "descriptors before the flood " << descriptors_before << ", now "
        << test::open_descriptors(server_->pid());
}

}  // namespace
}  // namespace velmora
