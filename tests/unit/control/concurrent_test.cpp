// /sync, /reload, /status and /peers at once on several worker threads, while
// sessions register and end beside them as connection tasks do. Its value is
// mostly under ThreadSanitizer (scripts/sanitize.sh); without it the checks
// still catch lost answers, a torn configuration and stale sessions left over.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "control/control.hpp"
#include "runtime/queue.hpp"
#include "session/serve.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view KEY = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Body `i`: a distinct listen port and peers 10.10.0.2..5, every other one disabled.
std::string body(int i) {
    std::string text = fmt::format("[server]\nlisten_port = {}\n[network]\n", 2000 + i);
    for (int p = 2; p <= 5; ++p)
        text += fmt::format(
            "[[peers]]\npeer_id = \"p{}\"\npublic_key = \"{}\"\nip_address = \"10.10.0.{}\"\n"
            "enabled = {}\n",
            p, KEY, p, (p + i) % 2 == 0 ? "true" : "false");
    return text;
}

asio::awaitable<Config> running(SharedAppState state) {
    co_return (*co_await state->shared_config->read())->config();
}

// A connection task's share of the configuration, taken under the read lock.
asio::awaitable<HttpResponse> snapshot(SharedAppState state) {
    SharedSnapshot taken = *co_await state->shared_config->read();
    co_return HttpResponse::text(taken->config().peers.size() == 4 ? 200 : 500, "");
}

class ControlConcurrency : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("velmora-concurrent-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = (dir_ / "server.toml").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
    std::string path_;
};

TEST_F(ControlConcurrency, SyncReloadAndReadsWhileSessionsComeAndGo) {
    constexpr int bodies = 24;
    std::ofstream(path_, std::ios::binary) << body(0);
    auto state =
        std::make_shared<AppState>(path_, std::chrono::steady_clock::now(),
                                   std::make_shared<ConfigLock>(make_config_snapshot(*parse_config(body(0)))),
                                   std::make_shared<SessionMap>());

    // Connection tasks: register a session, take a settings snapshot, end.
    std::atomic<bool> stop{false};
    std::vector<std::thread> connections;
    for (int t = 0; t < 2; ++t)
        connections.emplace_back([&, t] {
            std::uint64_t id = static_cast<std::uint64_t>(t) << 32;
            while (!stop.load()) {
                IpAddress address = *IpAddress::parse(fmt::format("10.10.0.{}", 2 + (id % 4)));
                auto [tx, rx] = make_bounded_queue<SharedBytes>(PACKET_QUEUE_CAPACITY);
                state->sessions->insert_or_replace(address, SessionEntry{id, std::move(tx)});
                state->sessions->remove_if_own(address, id);
                ++id;
            }
        });

    asio::thread_pool pool(4);
    std::vector<std::future<HttpResponse>> syncs, reloads, reads;
    for (int i = 0; i < bodies; ++i) {
        syncs.push_back(asio::co_spawn(pool, sync_handler(state, body(i)), asio::use_future));
        reloads.push_back(asio::co_spawn(pool, reload_handler(state), asio::use_future));
        reads.push_back(asio::co_spawn(pool, status_handler(state), asio::use_future));
        reads.push_back(asio::co_spawn(pool, peers_handler(state), asio::use_future));
        reads.push_back(asio::co_spawn(pool, snapshot(state), asio::use_future));
    }
    for (auto& f : syncs) EXPECT_EQ(f.get().body, "Synced");
    for (auto& f : reloads) EXPECT_EQ(f.get().body, "Reloaded");
    for (auto& f : reads) EXPECT_EQ(f.get().status, 200u);
    stop = true;
    for (auto& t : connections) t.join();

    // The last replacement wins: whichever it was, it is one whole body.
    Config last = asio::co_spawn(pool, running(state), asio::use_future).get();
    bool whole = false;
    for (int i = 0; i < bodies; ++i) whole = whole || last == *parse_config(body(i));
    EXPECT_TRUE(whole);

    // A session that outlived the storm ends at the next sync that disables its peer.
    auto [tx, rx] = make_bounded_queue<SharedBytes>(PACKET_QUEUE_CAPACITY);
    state->sessions->insert_or_replace(*IpAddress::parse("10.10.0.3"), SessionEntry{~0ull, std::move(tx)});
    EXPECT_EQ(asio::co_spawn(pool, sync_handler(state, body(0)), asio::use_future).get().body, "Synced");
    EXPECT_TRUE(rx.is_closed_and_empty());
    pool.join();
}

}  // namespace
}  // namespace velmora
