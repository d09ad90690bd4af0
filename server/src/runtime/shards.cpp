/*
 * Keeps one process-wide list of executors behind a mutex and hands them out in turn to new
 * connections, falling back to a caller's executor while the list is empty.
 */
#include "runtime/shards.hpp"

#include <cstddef>
#include <mutex>
#include <utility>

namespace velmora {

namespace {

std::mutex shards_mutex;
std::vector<boost::asio::any_io_executor> shards;
std::size_t next_shard = 0;

}  // namespace

void set_connection_executors(std::vector<boost::asio::any_io_executor> executors) {
    std::lock_guard lock(shards_mutex);
    shards = std::move(executors);
    // Resetting the cursor keeps it below the size of the new list, so the next pick stays in
    // range.
    next_shard = 0;
}

std::vector<boost::asio::any_io_executor> connection_executors() {
    std::lock_guard lock(shards_mutex);
    return shards;
}

boost::asio::any_io_executor connection_executor(const boost::asio::any_io_executor& fallback) {
    std::lock_guard lock(shards_mutex);
    if (shards.empty()) return fallback;
    auto& chosen = shards[next_shard];
    // With three executors the picks go 0, 1, 2, 0, and so on.
    next_shard = (next_shard + 1) % shards.size();
    return chosen;
}

}  // namespace velmora
