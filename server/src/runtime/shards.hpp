// The event loops that connections are spread over.
//
// Each worker thread runs an event loop of its own, and a connection lives on
// one of them for its whole life: its reader, writer and timers never hand
// work to another thread, and threads never wake each other to share one
// loop's work. New connections take the loops in turn. The Runtime makes the
// loops; start-up hands them to the TUN interface (one queue each) and to
// the accept loop through a LoopRing.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <vector>

namespace velmora {

class LoopRing {
public:
    // `loops` must not be empty.
    explicit LoopRing(std::vector<boost::asio::any_io_executor> loops) : loops_(std::move(loops)) {}

    // The loop of the next connection; safe from any thread.
    const boost::asio::any_io_executor& next() noexcept {
        return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
    }

private:
    const std::vector<boost::asio::any_io_executor> loops_;
    std::atomic<std::size_t> next_{0};
};

}  // namespace velmora
