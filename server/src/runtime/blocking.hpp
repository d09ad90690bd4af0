// The blocking pool: work that would block a worker thread (name resolution)
// runs here instead.
//
// One process-wide pool, at most 512 threads, started on demand when no idle
// thread is free; idle threads stay for the next job. `co_await
// spawn_blocking(fn)` runs fn there and resumes the caller on its own
// executor with fn's result (or fn's exception). A cancelled wait resumes at
// once with operation_aborted; fn itself runs to its end and its result is
// dropped.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/wait_list.hpp"

namespace velmora {

inline constexpr std::size_t BLOCKING_POOL_MAX_THREADS = 512;

namespace detail {

// Queues `job` for a pool thread, which calls it with true. A job that the
// pool drops (shut down) is called with false on the submitting or the
// shutting-down thread.
void submit_blocking(std::move_only_function<void(bool run)> job);

// Held by a job that ran while it wakes its caller. Empty once the pool has
// stopped: the caller's context may be going away, so the result is dropped
// and nobody is woken (the context's destruction destroys the parked caller).
// Stopping the pool waits for every one still held.
class Completion {
public:
    Completion();
    ~Completion();
    Completion(const Completion&) = delete;
    Completion& operator=(const Completion&) = delete;
    explicit operator bool() const noexcept { return admitted_; }

private:
    bool admitted_;
};

template <class R>
class BlockingJob final : public WaitOwner {
public:
    // Guarded by `mutex`.
    WaitList waiter;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
    std::exception_ptr error;

    // Runs on a pool thread (or with `run` false when the job is dropped).
    template <class F>
    void finish(F& fn, bool run) {
        decltype(result) value;
        std::exception_ptr failure;
        if (run) {
            try {
                if constexpr (std::is_void_v<R>) {
                    fn();
                    value.emplace(true);
                } else {
                    value.emplace(fn());
                }
            } catch (...) {
                failure = std::current_exception();
            }
        }
        // Dropped jobs are told so by the pool itself while it stops, with
        // the callers' contexts still there.
        std::optional<Completion> completion;
        if (run) {
            completion.emplace();
            if (!*completion) return;
        }
        // Declared after `completion`: the wake-up is handed over before the
        // pool may finish stopping.
        Wakeups wake;
        std::lock_guard lock(mutex);
        auto w = waiter.pop_front();
        if (!w) return;  // the caller stopped waiting
        result = std::move(value);
        error = failure;
        if (run)
            wake.add(std::move(w));
        else
            wake.add(std::move(w), boost::asio::error::operation_aborted);
    }

    void cancel_waiter(std::uint64_t id, Wakeups& wake) override {
        if (auto w = waiter.remove(id)) wake.add(std::move(w), boost::asio::error::operation_aborted);
    }
    void detach_service(WaitService* service, std::vector<WaiterPtr>& out) override {
        waiter.remove_service(service, out);
    }
};

struct StartBlocking {
    template <class Handler, class R, class F>
    void operator()(Handler&& handler, const std::shared_ptr<BlockingJob<R>>& job, F fn) const {
        auto w = make_waiter(std::forward<Handler>(handler), job);
        {
            std::lock_guard lock(job->mutex);
            job->waiter.push_back(std::move(w));
        }
        submit_blocking([job, fn = std::move(fn)](bool run) mutable { job->finish(fn, run); });
    }
};

}  // namespace detail

// Stops the pool: queued jobs are dropped (their callers resume with
// operation_aborted), idle threads end, busy threads end after their job,
// whose result is then dropped without waking its caller; a wake-up already
// under way is waited for. Later calls to spawn_blocking fail like dropped
// jobs. Call it once at exit, before the io_contexts go away.
void shutdown_blocking_pool();

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F fn) {
    using R = std::invoke_result_t<F&>;
    auto job = std::make_shared<detail::BlockingJob<R>>();
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                         void(boost::system::error_code)>(
        detail::StartBlocking{}, boost::asio::use_awaitable, job, std::move(fn));
    std::lock_guard lock(job->mutex);
    // Taken out of the job, which its pool thread may drop at any time: the
    // exception then belongs to the caller alone.
    if (job->error) std::rethrow_exception(std::exchange(job->error, nullptr));
    if constexpr (!std::is_void_v<R>) co_return std::move(job->result).value();
}

}  // namespace velmora
