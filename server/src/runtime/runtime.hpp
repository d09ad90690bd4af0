// The asynchronous runtime: one io_context per worker thread, with the
// blocking pool beside them. The first runs the main body (start-up, the
// accept loop); the TUN tasks (one per loop) and the connections are spread
// over them (runtime/shards.hpp). The control API has a thread of its own. The main
// thread stays outside and waits for the main body (block_on).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "velmora/error.hpp"

namespace velmora {

inline constexpr const char* WORKER_THREADS_VARIABLE = "VELMORA_WORKER_THREADS";

// The value of VELMORA_WORKER_THREADS: a whole number above 0, as UTF-8 text.
Result<std::size_t> parse_worker_threads(std::string_view value);

// The CPUs this process may use: its affinity mask, reduced by a cgroup CPU
// quota where one applies; at least 1.
std::size_t available_cpus();

// The whole CPUs that a cgroup v2 "cpu.max" text allows ("max 100000" is no
// limit), at least 1; nullopt for no limit or unreadable text.
std::optional<std::size_t> cpu_limit_from_cpu_max(std::string_view text);

// Runs `context` until it has no more work. An exception that escapes a
// handler is a programming error in one task: that task is gone, the others
// and the process go on.
void run_worker(boost::asio::io_context& context);

class Runtime {
public:
    // Starts `workers` event loops with a thread each; fails when the system
    // refuses a loop's descriptors or a thread.
    static Result<std::unique_ptr<Runtime>> build(std::size_t workers);

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    // The main body's context.
    boost::asio::io_context& context() { return *contexts_.front(); }
    // Every worker's loop, in the order connections take them: the main
    // body's loop last, so that the first connection goes to a thread of its
    // own when there is more than one.
    const std::vector<boost::asio::any_io_executor>& loops() const noexcept { return loops_; }
    std::size_t worker_count() const { return workers_.size(); }

    // Runs `main_body` on the workers and waits for it on the calling thread.
    // An exception that escapes it is rethrown here.
    template <class T>
    T block_on(boost::asio::awaitable<T> main_body) {
        // On a strand: the accept loop waits on the listener and SIGINT at once.
        return boost::asio::co_spawn(boost::asio::make_strand(context()), std::move(main_body),
                                     boost::asio::use_future)
            .get();
    }

    // Stops the workers, then the blocking pool, then destroys every task
    // still pending (its coroutine frame and what it owns). Idempotent.
    void shutdown();

private:
    Runtime() = default;
    // Makes the event loops and starts their threads; throws what the
    // system's refusal gave (boost::system::system_error for an event loop,
    // std::system_error for a thread).
    void start(std::size_t workers);

    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<boost::asio::any_io_executor> loops_;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> workers_;
    // Hands memory that bursts of connections left free in the allocator's
    // heaps back to the system now and then (glibc keeps it otherwise). A
    // page that still holds a live allocation stays resident, and most such
    // pages after a burst hold the per-socket state that a loop's reactor
    // keeps for reuse until the loop ends: up to a page for each socket of
    // the highest count the loop has had open. That floor rises with a new
    // peak, not with time.
    std::thread trimmer_;
    std::mutex trimmer_mutex_;
    std::condition_variable trimmer_wake_;
    bool trimmer_stop_ = false;
    bool shut_down_ = false;
};

// How often the runtime returns free heap memory to the system.
inline constexpr std::chrono::seconds MEMORY_TRIM_INTERVAL{5};

}  // namespace velmora
