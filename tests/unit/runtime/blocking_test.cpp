// The blocking pool: results and exceptions come back on the caller's executor.
#include "runtime/blocking.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "runtime/random.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

TEST(BlockingTest, RunsOnThePoolAndResumesOnTheCaller) {
    asio::io_context io;
    const auto caller = std::this_thread::get_id();
    bool done = false;
    asio::co_spawn(io, [&]() -> awaitable<void> {
        auto worker = co_await spawn_blocking([] { return std::this_thread::get_id(); });
        EXPECT_NE(worker, caller);
        EXPECT_EQ(std::this_thread::get_id(), caller);

        co_await spawn_blocking([] {});  // void result
        try {
            co_await spawn_blocking([]() -> int { throw std::runtime_error("resolver failed"); });
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "resolver failed");
        }
        done = true;
    }, asio::detached);
    io.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(done);
}

// Slow jobs run side by side: the pool grows instead of queueing them.
TEST(BlockingTest, GrowsForConcurrentJobs) {
    asio::io_context io;
    constexpr int jobs = 16;
    std::atomic<int> inside{0}, peak{0};
    int finished = 0;
    for (int i = 0; i < jobs; ++i)
        asio::co_spawn(io, [&]() -> awaitable<void> {
            co_await spawn_blocking([&] {
                int now = ++inside;
                for (int seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {}
                // Waits (bounded) until all jobs are inside at once.
                for (int spin = 0; spin < 1000 && peak < jobs; ++spin)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                --inside;
            });
            ++finished;
        }, asio::detached);
    io.run_for(std::chrono::seconds(20));
    EXPECT_EQ(finished, jobs);
    EXPECT_EQ(peak, jobs);
}

TEST(RandomTest, BothOutcomesOccur) {
    int heads = 0;
    for (int i = 0; i < 1000; ++i) heads += random_bool();
    EXPECT_GT(heads, 400);
    EXPECT_LT(heads, 600);
}

}  // namespace
}  // namespace velmora
