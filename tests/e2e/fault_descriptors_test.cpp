// The server limited to 256 descriptors while connections pour in.
//
// Connections that have not authenticated may hold only part of the
// descriptors: idle ones that wait out their handshake time, or garbage that
// comes and goes as fast as it can, leave the rest to the sessions already up,
// to peers that authenticate meanwhile and to the control API; the server
// never runs out. Sessions can still take every descriptor: then the server
// waits for descriptors instead of spinning on accept, says so once a second,
// and accepts again once they close.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <thread>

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
constexpr int LIMIT = 256;
constexpr const char* OUT_OF_DESCRIPTORS = "Accept error: Too many open files (os error 24)";

class DescriptorLimit : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef VELMORA_UNDER_ASAN
        GTEST_SKIP() << "the sanitizer runtime itself needs descriptors";
#endif
#ifdef VELMORA_UNDER_TSAN
        GTEST_SKIP() << "the sanitizer runtime itself needs descriptors";
#endif
        VELMORA_NEEDS(test::NetNs::available(), "root and network namespaces");
        server_ = std::make_unique<test::E2eServer>(VPN_PORT);
        for (const char* name : {"alice", "bob", "carol", "dave"})
            ids_.push_back(TestIdentity::generate(name));
        std::vector<test::E2ePeer> peers;
        for (std::size_t i = 0; i < ids_.size(); ++i)
            peers.push_back({ids_[i].peer_id, ids_[i].public_key_hex(), address(i), true});
        // A crowd of peers with dave's key and addresses of their own: only
        // sessions of many addresses add up, as one address keeps just its
        // live session and one it replaced.
        for (int i = 0; i < LIMIT; ++i) {
            TestIdentity member = ids_.back();
            member.peer_id = "crowd" + std::to_string(i);
            peers.push_back({member.peer_id, member.public_key_hex(),
                             "10.78." + std::to_string(i / 200) + "." + std::to_string(2 + i % 200), true});
            crowd_.push_back(std::move(member));
        }
        const std::string nofile = "--nofile=" + std::to_string(LIMIT) + ":" + std::to_string(LIMIT);
        ASSERT_TRUE(
            server_->start(test::e2e_config(VPN_PORT, peers), {.wrapper = {"/usr/bin/prlimit", nofile}}));
    }

    void TearDown() override {
        stop_ = true;
        for (auto& thread : threads_) thread.join();
        for (int fd : idle_) ::close(fd);
    }

    pid_t pid() { return server_->process().pid(); }
    static std::string address(std::size_t index) { return "10.77.0." + std::to_string(2 + index); }

    Result<TestClient> try_session(std::size_t index, std::chrono::milliseconds timeout = 15s) {
        return server_->try_session(ids_[index], test::Handshake::Asymmetric, timeout);
    }

    TestClient session(std::size_t index) {
        return server_->session(ids_[index], test::Handshake::Asymmetric, 15s);
    }

    void expect_ping(TestClient& client, std::size_t index, std::uint16_t sequence) {
        std::string data = "under the limit #" + std::to_string(sequence);
        ASSERT_TRUE(client.send_data(test::icmp_echo_request(address(index), SERVER_IP, 3, sequence, data)));
        auto reply = client.recv_data();
        ASSERT_TRUE(reply) << reply.error().message() << "\n" << server_->process().stderr_text();
        EXPECT_EQ(test::parse_packet(*reply).payload, data);
    }

    // Connections that never send a byte: each holds a server descriptor for
    // the handshake's wait, or waits in the listen backlog. They come from
    // many addresses, as no one address may take more than its share.
    void open_idle(int count) {
        idle_ = server_->ns().run([count] {
            std::vector<int> fds;
            for (int i = 0; i < count; ++i) {
                const std::string source = "127.0.1." + std::to_string(1 + i % 32);
                int fd = test::connect_in(nullptr, VPN_PORT, AF_INET, source.c_str());
                if (fd >= 0) fds.push_back(fd);
            }
            return fds;
        });
    }

    // `threads` connectors sending 300 random bytes, then a reset, over
    // and over until the test ends or stop_garbage().
    void start_garbage(int threads) {
        for (int t = 0; t < threads; ++t)
            threads_.push_back(server_->ns().spawn([this, t] {
                std::mt19937 random(static_cast<unsigned>(t) + 1);
                std::vector<std::uint8_t> bytes(300);
                while (!stop_) {
                    int fd = test::connect_in(nullptr, VPN_PORT);
                    if (fd < 0) continue;
                    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
                    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                    test::reset_close(fd);
                    garbage_sent_.fetch_add(1);
                }
            }));
    }

    void stop_garbage() {
        stop_ = true;
        for (auto& thread : threads_) thread.join();
        threads_.clear();
    }

    int lines_with(const std::string& text) {
        int count = 0;
        for (const auto& line : server_->process().stdout_lines())
            count += line.find(text) != std::string::npos;
        return count;
    }

    // The most descriptors the server held while `fn` ran, sampled.
    template <class F>
    int peak_descriptors_during(F fn) {
        std::atomic<bool> done{false};
        std::atomic<int> peak{0};
        std::thread sampler([&] {
            while (!done) {
                peak = std::max(peak.load(), test::open_descriptors(pid()));
                std::this_thread::sleep_for(2ms);
            }
        });
        fn();
        done = true;
        sampler.join();
        return peak;
    }

    std::unique_ptr<test::E2eServer> server_;
    std::vector<TestIdentity> ids_;
    std::vector<TestIdentity> crowd_;
    std::vector<int> idle_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<long> garbage_sent_{0};
};

TEST_F(DescriptorLimit, IdleConnectionsLeaveTheRestToSessionsAndControl) {
    TestClient alice = session(0);
    TestClient bob = session(1);
    expect_ping(alice, 0, 1);
    const int descriptors_before = test::open_descriptors(pid());

    // Well past the limit: what the server does not take waits in the backlog.
    const int peak = peak_descriptors_during([&] {
        open_idle(700);
        ASSERT_GT(idle_.size(), static_cast<std::size_t>(LIMIT));
        std::this_thread::sleep_for(1s);
    });
    EXPECT_LT(peak, LIMIT - 32) << "the connections in their handshake took the descriptors";
    EXPECT_GT(peak, descriptors_before + 32) << "the idle connections were not accepted";
    EXPECT_EQ(lines_with("Accept error"), 0);

    // Waiting for places costs next to nothing (100 ticks is a whole CPU).
    const long ticks_before = test::cpu_ticks(pid());
    std::this_thread::sleep_for(1s);
    const long ticks = test::cpu_ticks(pid()) - ticks_before;
    std::printf("CPU ticks in one second with every place taken: %ld of %ld per second\n", ticks,
                ::sysconf(_SC_CLK_TCK));
    EXPECT_LE(ticks, 30) << "CPU ticks spent in one second with every place taken";

    expect_ping(alice, 0, 2);
    expect_ping(bob, 1, 3);
    auto status = server_->control("GET", "/status");
    ASSERT_TRUE(status) << "the control API got no descriptor";
    EXPECT_NE(status->body.find("\"connected_peers\":2"), std::string::npos) << status->body;

    for (int fd : idle_) ::close(fd);
    idle_.clear();

    // Accepting again: a new session and the control API both get through.
    TestClient carol = session(2);
    expect_ping(carol, 2, 4);
    status = server_->control("GET", "/status");
    ASSERT_TRUE(status);
    EXPECT_NE(status->body.find("\"connected_peers\":3"), std::string::npos) << status->body;
    expect_ping(alice, 0, 5);

    carol.close();
    ASSERT_TRUE(server_->process().wait_for_line("Peer carol disconnected, route removed"));
    EXPECT_TRUE(test::wait_until([&] { return test::open_descriptors(pid()) <= descriptors_before; }, 15s))
        << "descriptors before the flood " << descriptors_before << ", now " << test::open_descriptors(pid());
}

TEST_F(DescriptorLimit, GarbageFloodKeepsNoPeerOut) {
    TestClient alice = session(0);
    expect_ping(alice, 0, 1);

    int peak = peak_descriptors_during([&] {
        start_garbage(16);
        ASSERT_TRUE(test::wait_until([&] { return garbage_sent_.load() > 2000; }, 20s))
            << garbage_sent_.load() << " garbage connections";
        // A genuine peer gets through the flood, and the one already up
        // keeps its session.
        auto bob = try_session(1, 10s);
        ASSERT_TRUE(bob) << bob.error().message();
        expect_ping(*bob, 1, 2);
        for (std::uint16_t i = 3; i < 8; ++i) expect_ping(alice, 0, i);
        auto status = server_->control("GET", "/status");
        EXPECT_TRUE(status) << "the control API got no descriptor";
    });
    stop_garbage();
    std::printf("%ld garbage connections, %d descriptors at most of %d\n", garbage_sent_.load(), peak, LIMIT);
    EXPECT_LT(peak, LIMIT);
    EXPECT_EQ(lines_with(OUT_OF_DESCRIPTORS), 0);
    expect_ping(alice, 0, 9);
}

TEST_F(DescriptorLimit, SessionsThatTakeEveryDescriptorPauseAcceptUntilTheyEnd) {
    TestClient alice = session(0);
    const int descriptors_before = test::open_descriptors(pid());

    // Sessions are not limited: the crowd's connections, each a session of
    // its own, until one no longer gets through.
    std::vector<TestClient> daves;
    for (int i = 0; i < LIMIT; ++i) {
        auto dave =
            server_->try_session(crowd_[static_cast<std::size_t>(i)], test::Handshake::Asymmetric, 2s);
        if (!dave) break;
        daves.push_back(std::move(*dave));
    }
    ASSERT_LT(daves.size(), static_cast<std::size_t>(LIMIT)) << "the limit was not reached";
    ASSERT_TRUE(server_->process().wait_for_line(OUT_OF_DESCRIPTORS, 10s));

    // Out of descriptors for two seconds: a loop retrying accept at once
    // would burn a CPU (100 ticks a second), and one line a second is
    // enough to say so.
    const int lines_before = lines_with("Accept error");
    const long ticks_before = test::cpu_ticks(pid());
    std::this_thread::sleep_for(2s);
    const long ticks = test::cpu_ticks(pid()) - ticks_before;
    std::printf("%zu sessions; CPU ticks in two seconds out of descriptors: %ld of %ld per second\n",
                daves.size(), ticks, ::sysconf(_SC_CLK_TCK));
    EXPECT_LE(ticks, 60) << "CPU ticks spent in two seconds out of descriptors";
    EXPECT_LE(lines_with("Accept error") - lines_before, 3);
    expect_ping(alice, 0, 1);

    daves.clear();
    TestClient carol = session(2);
    expect_ping(carol, 2, 2);
    carol.close();
    alice.close();
    EXPECT_TRUE(test::wait_until([&] { return test::open_descriptors(pid()) < descriptors_before; }, 15s))
        << "descriptors with alice alone " << descriptors_before << ", now " << test::open_descriptors(pid());
}

}  // namespace
}  // namespace velmora
