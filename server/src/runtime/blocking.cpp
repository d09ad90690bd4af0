// The process-wide blocking pool behind spawn_blocking.
//
// Threads are started when a job finds no idle thread (up to 512) and are
// detached; the pool object is never destroyed, so a thread still inside a
// slow getaddrinfo when the process exits touches nothing that is gone.
#include "runtime/blocking.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace velmora {

namespace {

class BlockingPool {
public:
    void submit(std::move_only_function<void(bool)> job) {
        {
            std::unique_lock lock(mutex_);
            if (!stopped_) {
                jobs_.push_back(std::move(job));
                if (idle_ < jobs_.size() && threads_ < BLOCKING_POOL_MAX_THREADS) {
                    ++threads_;
                    ++idle_;  // counted as idle until it takes its first job
                    try {
                        std::thread([this] { run(); }).detach();
                    } catch (...) {
                        --threads_;
                        --idle_;
                        if (threads_ == 0) {
                            // Nothing would ever run it.
                            auto unserved = std::move(jobs_.back());
                            jobs_.pop_back();
                            lock.unlock();
                            unserved(false);
                            return;
                        }
                    }
                }
                lock.unlock();
                cv_.notify_one();
                return;
            }
        }
        job(false);
    }

    void shutdown() {
        std::deque<std::move_only_function<void(bool)>> dropped;
        {
            std::unique_lock lock(mutex_);
            stopped_ = true;
            dropped.swap(jobs_);
            // From here no job that finishes wakes anyone; one that began
            // waking its caller before is let finish handing it over.
            completed_.wait(lock, [this] { return completing_ == 0; });
        }
        cv_.notify_all();
        for (auto& job : dropped) job(false);
    }

    bool begin_completion() {
        std::lock_guard lock(mutex_);
        if (stopped_) return false;
        ++completing_;
        return true;
    }

    void end_completion() {
        std::lock_guard lock(mutex_);
        if (--completing_ == 0 && stopped_) completed_.notify_all();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [this] { return stopped_ || !jobs_.empty(); });
            if (jobs_.empty()) break;  // stopped
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            --idle_;
            lock.unlock();
            job(true);
            job = nullptr;  // destroyed outside the lock
            lock.lock();
            ++idle_;
        }
        --idle_;
        --threads_;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::move_only_function<void(bool)>> jobs_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    std::size_t completing_ = 0;  // jobs between Completion's start and end
    std::condition_variable completed_;
    bool stopped_ = false;
};

BlockingPool& pool() {
    static BlockingPool* instance = new BlockingPool;  // never destroyed, see above
    return *instance;
}

}  // namespace

namespace detail {

void submit_blocking(std::move_only_function<void(bool run)> job) { pool().submit(std::move(job)); }

Completion::Completion() : admitted_(pool().begin_completion()) {}

Completion::~Completion() {
    if (admitted_) pool().end_completion();
}

}  // namespace detail

void shutdown_blocking_pool() { pool().shutdown(); }

}  // namespace velmora
