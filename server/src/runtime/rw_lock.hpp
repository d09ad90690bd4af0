// An asynchronous read/write lock around a value, served in arrival order.
//
// Readers share the value, a writer holds it alone. Waiters are served
// strictly first come, first served: a writer that waits holds back every
// reader that arrives after it, so a stream of readers cannot starve
// `/reload` or `/sync`. The lock is handed over directly to the next waiters
// on release. Hold a guard only while copying or replacing the value; never
// across network I/O.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <memory>
#include <utility>

#include "runtime/wait_list.hpp"

namespace velmora {

namespace detail {

class RwLockState : public WaitOwner {
public:
    static constexpr int READER = 0;
    static constexpr int WRITER = 1;

    // Guarded by `mutex`.
    std::size_t readers = 0;
    bool writing = false;
    WaitList waiters;

    bool try_read() {
        if (writing || !waiters.empty()) return false;
        ++readers;
        return true;
    }
    bool try_write() {
        if (writing || readers > 0 || !waiters.empty()) return false;
        writing = true;
        return true;
    }
    // Grants the lock to the waiters at the front that can have it now.
    void grant(Wakeups& wake) {
        while (Waiter* w = waiters.front()) {
            if (w->tag == WRITER) {
                if (writing || readers > 0) return;
                writing = true;
                wake.add(waiters.pop_front());
                return;
            }
            if (writing) return;
            ++readers;
            wake.add(waiters.pop_front());
        }
    }
    void release_read(Wakeups& wake) {
        if (--readers == 0) grant(wake);
    }
    void release_write(Wakeups& wake) {
        writing = false;
        grant(wake);
    }

    void cancel_waiter(std::uint64_t id, Wakeups& wake) override {
        if (auto w = waiters.remove(id)) {
            wake.add(std::move(w), boost::asio::error::operation_aborted);
            // A cancelled writer may have been all that held back the readers behind it.
            grant(wake);
        }
    }
    void detach_service(WaitService* service, std::vector<WaiterPtr>& out) override {
        waiters.remove_service(service, out);
    }
};

}  // namespace detail

template <class T>
class AsyncRwLock {
    template <class Value, bool Write>
    class Guard {
    public:
        Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        ~Guard() {
            if (!lock_) return;
            detail::Wakeups wake;
            std::lock_guard l(lock_->state_->mutex);
            if constexpr (Write)
                lock_->state_->release_write(wake);
            else
                lock_->state_->release_read(wake);
        }
        Value& operator*() const noexcept { return lock_->value_; }
        Value* operator->() const noexcept { return &lock_->value_; }

    private:
        friend class AsyncRwLock;
        explicit Guard(AsyncRwLock* lock) : lock_(lock) {}
        AsyncRwLock* lock_;
    };

public:
    using ReadGuard = Guard<const T, false>;
    using WriteGuard = Guard<T, true>;

    template <class... Args>
    explicit AsyncRwLock(Args&&... args)
        : state_(std::make_shared<detail::RwLockState>()), value_(std::forward<Args>(args)...) {}
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    // Shared access, after every earlier waiter has been served.
    boost::asio::awaitable<ReadGuard> read() {
        {
            std::lock_guard l(state_->mutex);
            if (state_->try_read()) co_return ReadGuard(this);
        }
        co_await wait(detail::RwLockState::READER);
        co_return ReadGuard(this);
    }

    // Exclusive access, after every earlier waiter has been served.
    boost::asio::awaitable<WriteGuard> write() {
        {
            std::lock_guard l(state_->mutex);
            if (state_->try_write()) co_return WriteGuard(this);
        }
        co_await wait(detail::RwLockState::WRITER);
        co_return WriteGuard(this);
    }

private:
    struct Enqueue {
        template <class Handler>
        void operator()(Handler&& handler, const std::shared_ptr<detail::RwLockState>& st, int tag) const {
            auto w = detail::make_waiter(std::forward<Handler>(handler), st, tag);
            detail::Wakeups wake;
            std::lock_guard l(st->mutex);
            bool granted = tag == detail::RwLockState::WRITER ? st->try_write() : st->try_read();
            if (granted)
                wake.add(std::move(w));
            else
                st->waiters.push_back(std::move(w));
        }
    };

    // Completes once the lock is granted (the grant is already counted).
    boost::asio::awaitable<void> wait(int tag) {
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                             void(boost::system::error_code)>(
            Enqueue{}, boost::asio::use_awaitable, state_, tag);
    }

    std::shared_ptr<detail::RwLockState> state_;
    T value_;
};

}  // namespace velmora
