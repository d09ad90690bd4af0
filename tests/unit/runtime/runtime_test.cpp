// The runtime's worker loops: connections spread over them, and shutdown with
// tasks parked across loops.
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "runtime/queue.hpp"
#include "runtime/shards.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;

// The thread that runs work posted to `executor`.
std::thread::id thread_of(const asio::any_io_executor& executor) {
    std::promise<std::thread::id> id;
    asio::post(executor, [&] { id.set_value(std::this_thread::get_id()); });
    auto future = id.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    return future.get();
}

TEST(Runtime, ConnectionsTakeEveryWorkerInTurnMainLoopLast) {
    auto runtime = Runtime::build(3);
    ASSERT_TRUE(runtime.has_value());
    const std::thread::id main_thread = thread_of((*runtime)->context().get_executor());
    LoopRing ring((*runtime)->loops());
    std::vector<std::thread::id> threads;
    for (int i = 0; i < 6; ++i) threads.push_back(thread_of(ring.next()));
    EXPECT_EQ(std::set<std::thread::id>(threads.begin(), threads.end()).size(), 3u);
    EXPECT_NE(threads[0], main_thread);
    EXPECT_EQ(threads[2], main_thread);
    EXPECT_EQ(threads[0], threads[3]);
    (*runtime)->shutdown();
}

// Shutdown with a task parked on one loop on a queue whose sender belongs
// to a task parked on another loop: both frames are destroyed, none runs on.
TEST(Runtime, ShutdownReleasesTasksParkedAcrossLoops) {
    auto runtime = Runtime::build(2);
    ASSERT_TRUE(runtime.has_value());
    std::atomic<bool> receiver_resumed{false};
    std::promise<void> parked;
    const asio::any_io_executor main = (*runtime)->context().get_executor();
    asio::post(main, [&] {
        auto [tx, rx] = make_bounded_queue<int>(1);
        asio::co_spawn((*runtime)->loops().front(),
                       [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
                           (void)co_await rx.receive();
                           receiver_resumed = true;
                       },
                       asio::detached);
        asio::co_spawn(
            main,
            [&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
                // Holds the sender while parked on a queue of its own.
                auto [own_tx, own_rx] = make_bounded_queue<int>(1);
                parked.set_value();
                (void)co_await own_rx.receive();
                (void)tx;
            },
            asio::detached);
    });
    ASSERT_EQ(parked.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (*runtime)->shutdown();
    EXPECT_FALSE(receiver_resumed);
}

}  // namespace
}  // namespace velmora
