// The bounded queue: bound, close rules, waiting on two queues, cancellation,
// shutdown of parked coroutines, and many threads at once.
#include "runtime/queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/random.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Runs `io` until `done()` holds; fails the test after a bounded time.
template <class Pred>
::testing::AssertionResult run_until(asio::io_context& io, Pred done) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return ::testing::AssertionFailure() << "timed out";
        io.run_for(1ms);
        io.restart();
    }
    return ::testing::AssertionSuccess();
}

// Lets every ready handler run, so that whoever can make progress has.
void settle(asio::io_context& io) {
    io.run_for(20ms);
    io.restart();
}

awaitable<void> drain(QueueReceiver<int>& rx, std::vector<int>& got, bool& closed) {
    while (auto v = co_await rx.receive()) got.push_back(*v);
    closed = true;
}

TEST(QueueTest, LastSenderGoneDeliversBufferedItemsThenCloses) {
    asio::io_context io;
    auto [tx, rx] = make_bounded_queue<int>(4);
    auto tx2 = tx;
    for (int i = 0; i < 3; ++i) {
        int v = i;
        ASSERT_TRUE((i % 2 ? tx : tx2).try_send(v));
    }
    {
        auto gone = std::move(tx);
    }
    EXPECT_FALSE(rx.is_closed_and_empty());  // one copy is left
    {
        auto gone = std::move(tx2);
    }
    EXPECT_FALSE(rx.is_closed_and_empty());  // closed, but items are left

    std::vector<int> got;
    bool closed = false;
    asio::co_spawn(io, drain(rx, got, closed), asio::detached);
    ASSERT_TRUE(run_until(io, [&] { return closed; }));
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(rx.is_closed_and_empty());
}

TEST(QueueTest, SenderWaitsWhileFullAndLosesNothing) {
    asio::io_context io;
    auto [tx, rx] = make_bounded_queue<int>(2);
    int sent = 0;
    asio::co_spawn(
        io,
        [tx = std::move(tx), &sent]() mutable -> awaitable<void> {
            for (int i = 0; i < 5; ++i) {
                EXPECT_TRUE(co_await tx.send(i));
                ++sent;
            }
        },
        asio::detached);
    settle(io);
    EXPECT_EQ(sent, 2);  // the third send waits for room
    EXPECT_EQ(rx.size(), 2u);
    ASSERT_EQ(rx.try_receive(), 0);
    settle(io);
    EXPECT_EQ(sent, 3);  // one taken, one more sent

    std::vector<int> got;
    bool closed = false;
    asio::co_spawn(io, drain(rx, got, closed), asio::detached);
    ASSERT_TRUE(run_until(io, [&] { return closed; }));
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
}

TEST(QueueTest, ReceiverGoneWakesSendersBlockedOnAFullQueue) {
    asio::io_context io;
    auto [tx, rx] = make_bounded_queue<int>(1);
    int one = 1;
    ASSERT_TRUE(tx.try_send(one));
    std::vector<bool> results;
    for (int i = 0; i < 3; ++i)
        asio::co_spawn(
            io, [tx = tx, &results]() mutable -> awaitable<void> { results.push_back(co_await tx.send(2)); },
            asio::detached);
    settle(io);
    ASSERT_TRUE(results.empty());  // all three wait on the full queue

    {
        auto gone = std::move(rx);
    }
    ASSERT_TRUE(run_until(io, [&] { return results.size() == 3; }));
    EXPECT_EQ(results, (std::vector<bool>{false, false, false}));
    EXPECT_TRUE(tx.is_closed());
    int more = 3;
    EXPECT_FALSE(tx.try_send(more));
    EXPECT_EQ(more, 3);  // a refused item is left to the caller
}

// The pattern of a task serving two queues: wait for readiness on both,
// then take without blocking. Nothing may be lost to the losing wait.
TEST(QueueTest, WaitOnTwoQueuesLosesNoItem) {
    constexpr int per_queue = 2000;
    asio::io_context io;
    auto [atx, arx] = make_bounded_queue<int>(8);
    auto [btx, brx] = make_bounded_queue<int>(8);
    auto producer = [](QueueSender<int> tx, int base) -> awaitable<void> {
        for (int i = 0; i < per_queue; ++i) {
            co_await tx.send(base + i);
            if (i % 7 == 0) co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
        }
    };
    asio::co_spawn(io, producer(std::move(atx), 0), asio::detached);
    asio::co_spawn(io, producer(std::move(btx), 100000), asio::detached);

    std::vector<int> from_a, from_b;
    bool done = false;
    asio::co_spawn(
        io,
        [&, arx = std::move(arx), brx = std::move(brx)]() mutable -> awaitable<void> {
            while (!(arx.is_closed_and_empty() && brx.is_closed_and_empty())) {
                if (arx.is_closed_and_empty())
                    co_await brx.wait_ready();
                else if (brx.is_closed_and_empty())
                    co_await arx.wait_ready();
                else
                    co_await (arx.wait_ready() || brx.wait_ready());
                if (random_bool()) {
                    if (auto v = arx.try_receive())
                        from_a.push_back(*v);
                    else if (auto w = brx.try_receive())
                        from_b.push_back(*w);
                } else {
                    if (auto w = brx.try_receive())
                        from_b.push_back(*w);
                    else if (auto v = arx.try_receive())
                        from_a.push_back(*v);
                }
            }
            done = true;
        },
        asio::detached);
    ASSERT_TRUE(run_until(io, [&] { return done; }));
    ASSERT_EQ(from_a.size(), std::size_t{per_queue});
    ASSERT_EQ(from_b.size(), std::size_t{per_queue});
    for (int i = 0; i < per_queue; ++i) {
        ASSERT_EQ(from_a[i], i);
        ASSERT_EQ(from_b[i], 100000 + i);
    }
}

// A wait abandoned through cancellation (a timeout, shutdown) must leave the
// queue exactly as it was: the cancelled send put nothing in, the cancelled
// receive took nothing, and the queue stays buffered.
TEST(QueueTest, CancelledWaitsLeaveTheQueueIntact) {
    asio::io_context io;
    auto [tx, rx] = make_bounded_queue<int>(1);
    bool done = false;
    asio::co_spawn(
        io,
        [&, tx = std::move(tx)]() mutable -> awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            asio::steady_timer timer(ex);

            // A receive that times out on an empty queue.
            timer.expires_after(5ms);
            auto r = co_await (rx.receive() || timer.async_wait(use_awaitable));
            EXPECT_EQ(r.index(), 1u);

            EXPECT_TRUE(co_await tx.send(1));
            // A send that times out on the full queue.
            timer.expires_after(5ms);
            auto s = co_await (tx.send(2) || timer.async_wait(use_awaitable));
            EXPECT_EQ(s.index(), 1u);
            EXPECT_EQ(rx.size(), 1u);

            // Still buffered after the cancellations: send does not wait for a receive.
            EXPECT_EQ(co_await rx.receive(), 1);
            EXPECT_TRUE(co_await tx.send(3));
            int four = 4;
            EXPECT_FALSE(tx.try_send(four));  // full again at capacity 1
            EXPECT_EQ(co_await rx.receive(), 3);
            done = true;
        },
        asio::detached);
    ASSERT_TRUE(run_until(io, [&] { return done; }));
}

// Destroying an io_context with coroutines parked on queues destroys them,
// and what their frames held is released: a sender parked in one context
// going away closes the queue for a receiver waiting in another.
TEST(QueueTest, DestroyedContextReleasesParkedCoroutines) {
    asio::io_context other;
    auto [tx, rx] = make_bounded_queue<int>(1);
    auto [tx2, rx2] = make_bounded_queue<int>(1);
    bool closed = false;
    std::vector<int> got;
    asio::co_spawn(other, drain(rx, got, closed), asio::detached);
    {
        asio::io_context doomed;
        asio::co_spawn(
            doomed,
            [tx = std::move(tx)]() mutable -> awaitable<void> {
                co_await tx.send(1);
                co_await tx.send(2);  // parks: full
            },
            asio::detached);
        asio::co_spawn(
            doomed,
            [rx2 = std::move(rx2)]() mutable -> awaitable<void> {
                co_await rx2.receive();  // parks: empty, and tx2 stays alive
            },
            asio::detached);
        doomed.run_for(20ms);
    }
    ASSERT_TRUE(run_until(other, [&] { return closed; }));
    EXPECT_EQ(got, (std::vector<int>{1}));
    EXPECT_TRUE(tx2.is_closed());  // the parked receiver's frame is gone
}

// Many producers on several threads, a consumer on another context: every
// item arrives once, in each producer's order, and the close comes last.
TEST(QueueTest, StressManyThreads) {
    constexpr int producers = 8;
    constexpr int per_producer = 20000;
    asio::io_context producers_io, consumer_io;
    auto [tx, rx] = make_bounded_queue<std::pair<int, int>>(16);
    for (int p = 0; p < producers; ++p)
        asio::co_spawn(
            asio::make_strand(producers_io),
            [tx = tx, p]() mutable -> awaitable<void> {
                for (int i = 0; i < per_producer; ++i) {
                    if (i % 3 == 0) {
                        auto item = std::pair{p, i};
                        if (tx.try_send(item)) continue;
                    }
                    EXPECT_TRUE(co_await tx.send({p, i}));
                }
            },
            asio::detached);
    {
        auto gone = std::move(tx);
    }

    std::vector<int> next(producers, 0);
    const auto consumer_thread = std::this_thread::get_id();
    std::atomic<bool> ok{true}, closed{false};
    asio::co_spawn(
        consumer_io,
        [&, rx = std::move(rx)]() mutable -> awaitable<void> {
            while (auto item = co_await rx.receive()) {
                if (std::this_thread::get_id() != consumer_thread) ok = false;  // resumed on its own context
                auto [p, i] = *item;
                if (next[p]++ != i) ok = false;
            }
            closed = true;
        },
        asio::detached);

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { producers_io.run_for(60s); });
    consumer_io.run_for(60s);
    producers_io.stop();
    for (auto& t : threads) t.join();
    EXPECT_TRUE(closed);
    EXPECT_TRUE(ok);
    for (int p = 0; p < producers; ++p) EXPECT_EQ(next[p], per_producer);
}

}  // namespace
}  // namespace velmora
