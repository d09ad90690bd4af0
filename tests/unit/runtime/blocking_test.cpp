// The blocking pool: results and exceptions come back on the caller's executor.
#include "runtime/blocking.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "runtime/random.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

TEST(BlockingTest, RunsOnThePoolAndResumesOnTheCaller) {
    asio::io_context io;
    const auto caller = std::this_thread::get_id();
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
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
        },
        asio::detached);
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
        asio::co_spawn(
            io,
            [&]() -> awaitable<void> {
                co_await spawn_blocking([&] {
                    int now = ++inside;
                    for (int seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {
                    }
                    // Waits (bounded) until all jobs are inside at once.
                    for (int spin = 0; spin < 1000 && peak < jobs; ++spin)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    --inside;
                });
                ++finished;
            },
            asio::detached);
    io.run_for(std::chrono::seconds(20));
    EXPECT_EQ(finished, jobs);
    EXPECT_EQ(peak, jobs);
}

// A job still running when the pool stops may finish while the runtime is
// destroying its contexts: it drops its result and wakes nobody. (The pool
// is process-wide; each test runs in a process of its own.)
TEST(BlockingTest, JobFinishingAfterShutdownWakesNobody) {
    asio::io_context io;
    std::promise<void> started, release, job_gone;
    // Set when the pool has let go of the job, i.e. after it finished.
    struct Gone {
        std::promise<void>& signal;
        ~Gone() { signal.set_value(); }
    };
    bool resumed = false;
    auto caller = [&]() -> awaitable<void> {
        auto job = [&, gone = std::make_shared<Gone>(job_gone)] {
            started.set_value();
            release.get_future().wait();
            return 1;
        };
        co_await spawn_blocking(std::move(job));
        resumed = true;
    };
    asio::co_spawn(io, std::move(caller), asio::detached);
    auto running = started.get_future();
    for (int i = 0; i < 500 && running.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i)
        io.run_for(std::chrono::milliseconds(10));
    ASSERT_EQ(running.wait_for(std::chrono::seconds(0)), std::future_status::ready);

    shutdown_blocking_pool();
    release.set_value();
    ASSERT_EQ(job_gone.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    io.restart();
    io.poll();
    EXPECT_FALSE(resumed);
}

TEST(RandomTest, BothOutcomesOccur) {
    int heads = 0;
    for (int i = 0; i < 1000; ++i) heads += random_bool();
    EXPECT_GT(heads, 400);
    EXPECT_LT(heads, 600);
}

}  // namespace
}  // namespace velmora
