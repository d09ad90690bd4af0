// The admission gate's places: one atomic count, and a waker that a return
// of places calls when someone asked for it.
#include "runtime/admission.hpp"

#include <atomic>
#include <mutex>
#include <utility>

namespace velmora {

namespace detail {

struct AdmissionState {
    AdmissionState(std::size_t capacity, std::function<void()> waker)
        : capacity(capacity), waker(std::move(waker)) {}

    // The count goes down before `waiting` is looked at, and a waiter sets
    // `waiting` before it tries again: either its try sees the places, or
    // this return sees it waiting.
    void give_back(std::size_t places) noexcept {
        used.fetch_sub(places);
        if (!waiting.exchange(false)) return;
        std::lock_guard lock(waker_mutex);
        if (waker) waker();
    }

    const std::size_t capacity;
    std::atomic<std::size_t> used{0};
    std::atomic<bool> waiting{false};
    std::mutex waker_mutex;  // the gate's destruction clears the waker under it
    std::function<void()> waker;
};

}  // namespace detail

AdmissionTicket::AdmissionTicket(AdmissionTicket&& other) noexcept
    : state_(std::move(other.state_)), places_(std::exchange(other.places_, 0)) {}

AdmissionTicket& AdmissionTicket::operator=(AdmissionTicket&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        places_ = std::exchange(other.places_, 0);
    }
    return *this;
}

AdmissionTicket::~AdmissionTicket() { reset(); }

void AdmissionTicket::shrink_to(std::size_t places) noexcept {
    if (places >= places_) return;
    const std::size_t returned = places_ - places;
    places_ = places;
    state_->give_back(returned);
    if (places_ == 0) state_.reset();
}

AdmissionGate::AdmissionGate(std::size_t capacity, std::function<void()> waker)
    : state_(std::make_shared<detail::AdmissionState>(capacity, std::move(waker))) {}

AdmissionGate::~AdmissionGate() {
    std::lock_guard lock(state_->waker_mutex);
    state_->waker = nullptr;
}

std::size_t AdmissionGate::capacity() const noexcept { return state_->capacity; }

std::size_t AdmissionGate::in_use() const noexcept { return state_->used.load(); }

AdmissionTicket AdmissionGate::try_admit(std::size_t places) noexcept {
    std::size_t used = state_->used.load();
    do {
        if (places == 0 || places > state_->capacity - used) return {};
    } while (!state_->used.compare_exchange_weak(used, used + places));
    return AdmissionTicket(state_, places);
}

void AdmissionGate::wake_on_release() noexcept { state_->waiting.store(true); }

}  // namespace velmora
