// The FIFO read/write lock: sharing, arrival order, cancellation.
#include "runtime/rw_lock.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velmora {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

void settle(asio::io_context& io) {
    io.run_for(20ms);
    io.restart();
}

using Lock = AsyncRwLock<std::string>;

// Each task takes its guard, notes its name, and holds the guard until `release` is set.
struct Script {
    asio::io_context io;
    Lock lock{"initial"};
    std::vector<std::string> granted;
    std::vector<std::optional<Lock::ReadGuard>> readers;
    std::vector<std::optional<Lock::WriteGuard>> writers;

    void read(std::string name) {
        readers.emplace_back();
        asio::co_spawn(
            io,
            [this, name, slot = readers.size() - 1]() -> awaitable<void> {
                auto guard = co_await lock.read();
                granted.push_back(name);
                readers[slot].emplace(std::move(guard));
            },
            asio::detached);
        settle(io);
    }
    void write(std::string name) {
        writers.emplace_back();
        asio::co_spawn(
            io,
            [this, name, slot = writers.size() - 1]() -> awaitable<void> {
                auto guard = co_await lock.write();
                granted.push_back(name);
                *guard = name;
                writers[slot].emplace(std::move(guard));
            },
            asio::detached);
        settle(io);
    }
};

TEST(RwLockTest, WaitingWriterHoldsBackLaterReaders) {
    Script s;
    s.read("r1");
    s.read("r2");  // readers share
    s.write("w1");
    s.read("r3");  // would fit beside r1 and r2, but arrived after w1
    s.write("w2");
    EXPECT_EQ(s.granted, (std::vector<std::string>{"r1", "r2"}));

    s.readers[0].reset();
    settle(s.io);
    EXPECT_EQ(s.granted.size(), 2u);  // w1 still waits for r2
    s.readers[1].reset();
    settle(s.io);
    EXPECT_EQ(s.granted, (std::vector<std::string>{"r1", "r2", "w1"}));
    s.writers[0].reset();
    settle(s.io);
    EXPECT_EQ(s.granted.back(), "r3");
    EXPECT_EQ(**s.readers[2], "w1");  // the reader sees the writer's value
    s.readers[2].reset();
    settle(s.io);
    EXPECT_EQ(s.granted, (std::vector<std::string>{"r1", "r2", "w1", "r3", "w2"}));
}

// A writer that gives up waiting must not keep the readers behind it waiting.
TEST(RwLockTest, CancelledWriterLetsLaterReadersIn) {
    Script s;
    s.read("r1");
    bool writer_gave_up = false;
    asio::co_spawn(
        s.io,
        [&]() -> awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
            auto r = co_await (s.lock.write() || timer.async_wait(use_awaitable));
            writer_gave_up = r.index() == 1;
        },
        asio::detached);
    settle(s.io);
    s.read("r2");
    settle(s.io);
    EXPECT_TRUE(writer_gave_up);
    EXPECT_EQ(s.granted, (std::vector<std::string>{"r1", "r2"}));
    s.readers.clear();
    s.write("w");
    EXPECT_EQ(s.granted.back(), "w");  // the abandoned wait left no grant behind
}

}  // namespace
}  // namespace velmora
