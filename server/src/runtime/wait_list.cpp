// Waiter lists and the per-context service that destroys parked handlers at shutdown.
#include "runtime/wait_list.hpp"

#include <atomic>

namespace velmora::detail {

WaitList::~WaitList() {
    while (!empty()) pop_front();
}

void WaitList::push_back(WaiterPtr w) {
    Waiter* raw = w.release();
    raw->prev_ = tail_;
    raw->next_ = nullptr;
    if (tail_)
        tail_->next_ = raw;
    else
        head_ = raw;
    tail_ = raw;
    raw->service_->link(raw);
}

WaiterPtr WaitList::unlink(Waiter* w) {
    if (w->prev_)
        w->prev_->next_ = w->next_;
    else
        head_ = w->next_;
    if (w->next_)
        w->next_->prev_ = w->prev_;
    else
        tail_ = w->prev_;
    w->prev_ = w->next_ = nullptr;
    w->service_->unlink(w);
    return WaiterPtr(w);
}

WaiterPtr WaitList::pop_front() {
    if (!head_) return nullptr;
    return unlink(head_);
}

WaiterPtr WaitList::remove(std::uint64_t id) {
    for (Waiter* w = head_; w; w = w->next_)
        if (w->id == id) return unlink(w);
    return nullptr;
}

void WaitList::remove_service(WaitService* service, std::vector<WaiterPtr>& out) {
    for (Waiter* w = head_; w;) {
        Waiter* next = w->next_;
        if (w->service_ == service) out.push_back(unlink(w));
        w = next;
    }
}

WaitService::~WaitService() = default;

std::uint64_t WaitService::next_id() noexcept {
    static std::atomic<std::uint64_t> counter{1};
    return counter.fetch_add(1, std::memory_order_relaxed);
}

void WaitService::link(Waiter* w) {
    std::lock_guard lock(mutex_);
    w->sprev_ = nullptr;
    w->snext_ = head_;
    if (head_) head_->sprev_ = w;
    head_ = w;
}

void WaitService::unlink(Waiter* w) {
    std::lock_guard lock(mutex_);
    if (w->sprev_)
        w->sprev_->snext_ = w->snext_;
    else
        head_ = w->snext_;
    if (w->snext_) w->snext_->sprev_ = w->sprev_;
    w->sprev_ = w->snext_ = nullptr;
}

void WaitService::shutdown() {
    // The context is going away: every handler parked on one of our objects
    // is destroyed unrun, as the context's own services do with pending
    // operations. Destroying a handler destroys a coroutine frame, which may
    // drop senders or guards and so touch other objects: hence no lock is held then.
    for (;;) {
        std::shared_ptr<WaitOwner> owner;
        {
            std::lock_guard lock(mutex_);
            if (!head_) return;
            owner = head_->owner_;
        }
        std::vector<WaiterPtr> doomed;
        {
            std::lock_guard lock(owner->mutex);
            owner->detach_service(this, doomed);
        }
        doomed.clear();
    }
}

}  // namespace velmora::detail
