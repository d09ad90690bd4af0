// Parked coroutines of the runtime's own synchronisation objects (the bounded
// queue, the FIFO read/write lock, the blocking pool's hand-back).
//
// A coroutine that has to wait leaves its completion handler in a `Waiter`.
// The waiter sits in two lists: the `WaitList` of the object it waits on, and
// the `WaitService` of the execution context its handler belongs to. The
// second list is what makes shutdown clean: destroying an io_context with
// coroutines still parked on a queue destroys their handlers (and so their
// frames), exactly as it does for a pending socket read, instead of leaking
// them in a reference cycle through the queue.
//
// Locking: an object's own mutex (`WaitOwner::mutex`) comes first, the
// service's mutex second. Handlers are only ever invoked (posted to their
// executor) or destroyed after both are released.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmora::detail {

class WaitService;
class WaitOwner;

class Waiter {
public:
    virtual ~Waiter() = default;
    // Posts the handler with `ec` to the handler's own executor.
    virtual void complete(boost::system::error_code ec) = 0;

    std::uint64_t id = 0;
    int tag = 0;  // owner-specific (reader or writer for the lock)

    // Bookkeeping of WaitList and WaitService; set once by make_waiter.
    std::shared_ptr<WaitOwner> owner_;  // keeps the owner alive for the service's shutdown
    WaitService* service_ = nullptr;
    Waiter* prev_ = nullptr;  // owner's list, guarded by the owner's mutex
    Waiter* next_ = nullptr;
    Waiter* sprev_ = nullptr;  // service's list, guarded by both mutexes
    Waiter* snext_ = nullptr;
};

using WaiterPtr = std::unique_ptr<Waiter>;

// Hands each finished waiter its result once every lock is released.
class Wakeups {
public:
    void add(WaiterPtr w, boost::system::error_code ec = {}) { items_.emplace_back(std::move(w), ec); }
    bool empty() const noexcept { return items_.empty(); }
    void run() {
        for (auto& [w, ec] : items_) w->complete(ec);
        items_.clear();
    }
    ~Wakeups() { run(); }

private:
    std::vector<std::pair<WaiterPtr, boost::system::error_code>> items_;
};

// A synchronisation object's state; the derived state holds the WaitLists.
class WaitOwner {
public:
    virtual ~WaitOwner() = default;
    std::mutex mutex;

    // Called with `mutex` held: a cancelled wait leaves; the owner may hand
    // what the waiter held back to others (the lock's next waiters).
    virtual void cancel_waiter(std::uint64_t id, Wakeups& wake) = 0;
    // Called with `mutex` held: moves every waiter of `service` into `out`.
    virtual void detach_service(WaitService* service, std::vector<WaiterPtr>& out) = 0;
};

// FIFO of waiters, guarded by its owner's mutex.
class WaitList {
public:
    WaitList() = default;
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;
    ~WaitList();  // destroys what is left (the owner is going away)

    bool empty() const noexcept { return head_ == nullptr; }
    Waiter* front() const noexcept { return head_; }
    void push_back(WaiterPtr w);
    WaiterPtr pop_front();
    // nullptr when no waiter with that id is here (it was already woken).
    WaiterPtr remove(std::uint64_t id);
    void remove_service(WaitService* service, std::vector<WaiterPtr>& out);

private:
    WaiterPtr unlink(Waiter* w);
    Waiter* head_ = nullptr;
    Waiter* tail_ = nullptr;
};

class WaitService : public boost::asio::execution_context::service {
public:
    using key_type = WaitService;
    static inline boost::asio::execution_context::id id;

    explicit WaitService(boost::asio::execution_context& ctx) : service(ctx) {}
    ~WaitService() override;

    static std::uint64_t next_id() noexcept;

private:
    friend class WaitList;
    void shutdown() override;
    void link(Waiter* w);
    void unlink(Waiter* w);

    std::mutex mutex_;
    Waiter* head_ = nullptr;
};

template <class Handler>
class HandlerWaiter final : public Waiter {
public:
    HandlerWaiter(Handler&& h, boost::asio::any_io_executor work)
        : handler_(std::move(h)), work_(std::move(work)) {}

    void complete(boost::system::error_code ec) override {
        auto ex = std::move(work_);
        boost::asio::defer(ex, [h = std::move(handler_), ec]() mutable {
            // Cleared on the handler's own executor, where cancellations are emitted.
            boost::asio::get_associated_cancellation_slot(h).clear();
            std::move(h)(ec);
        });
    }

private:
    Handler handler_;
    boost::asio::any_io_executor work_;  // outstanding work while parked, like any pending operation
};

// Installed in a parked handler's cancellation slot.
struct CancelWaiter {
    std::weak_ptr<WaitOwner> owner;
    std::uint64_t id;
    void operator()(boost::asio::cancellation_type) const {
        auto o = owner.lock();
        if (!o) return;
        Wakeups wake;
        std::lock_guard lock(o->mutex);
        o->cancel_waiter(id, wake);
        // `wake` runs after the unlock: destructors run in reverse order.
    }
};

// Wraps `handler` into a waiter of `owner`, ready for WaitList::push_back
// (call that with the owner's mutex held).
template <class Handler>
WaiterPtr make_waiter(Handler&& handler, const std::shared_ptr<WaitOwner>& owner, int tag = 0) {
    auto ex = boost::asio::get_associated_executor(handler);
    boost::asio::any_io_executor work =
        boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked);
    auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto w = std::make_unique<HandlerWaiter<std::decay_t<Handler>>>(std::forward<Handler>(handler),
                                                                    std::move(work));
    w->id = WaitService::next_id();
    w->tag = tag;
    w->owner_ = owner;
    w->service_ = &boost::asio::use_service<WaitService>(ctx);
    if (slot.is_connected()) slot.template emplace<CancelWaiter>(CancelWaiter{owner, w->id});
    return w;
}

}  // namespace velmora::detail
