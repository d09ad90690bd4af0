// Bounded polling, for a condition that gives the test nothing to wait on
// (a file filling up, a process's state in /proc, a log line).
#pragma once

#include <chrono>
#include <thread>

namespace velmora::test {

// Polls `condition` every `interval` until it holds or `limit` passes; its last
// answer, so a condition that comes true at the bound still counts.
template <class Condition>
bool wait_until(Condition&& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds interval = std::chrono::milliseconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(interval);
    }
}

}  // namespace velmora::test
