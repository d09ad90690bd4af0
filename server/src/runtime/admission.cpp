// The admission gate's places: one atomic count, and a waker that a return
// of places calls when someone asked for it; and what each source holds.
#include "runtime/admission.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <utility>

namespace velmora {

namespace detail {

struct AdmissionState {
    AdmissionState(std::size_t capacity, std::function<void()> waker, std::size_t source_share)
        : capacity(capacity), source_share(source_share), waker(std::move(waker)) {}

    // The count goes down before `waiting` is looked at, and a waiter sets
    // `waiting` before it tries again: either its try sees the places, or
    // this return sees it waiting.
    void give_back(std::size_t places) noexcept {
        used.fetch_sub(places);
        if (!waiting.exchange(false)) return;
        std::lock_guard lock(waker_mutex);
        if (waker) waker();
    }

    // Takes `places` off what `source` holds; a source that holds nothing
    // is forgotten, so the map never outgrows the tickets out.
    void uncharge(const AdmissionSource& source, std::size_t places) noexcept {
        std::lock_guard lock(sources_mutex);
        auto it = held.find(source);
        if (it == held.end()) return;
        it->second -= std::min(places, it->second);
        if (it->second == 0) held.erase(it);
    }

    const std::size_t capacity;
    const std::size_t source_share;
    std::atomic<std::size_t> used{0};
    // Ordered, not hashed: the sources are the peers' to choose, and a hash
    // of their addresses could be made to collide.
    std::mutex sources_mutex;
    std::map<AdmissionSource, std::size_t> held;
    std::atomic<bool> waiting{false};
    std::mutex waker_mutex;  // the gate's destruction clears the waker under it
    std::function<void()> waker;
};

}  // namespace detail

AdmissionTicket::AdmissionTicket(AdmissionTicket&& other) noexcept
    : state_(std::move(other.state_)),
      places_(std::exchange(other.places_, 0)),
      charged_(std::exchange(other.charged_, false)),
      source_(other.source_) {}

AdmissionTicket& AdmissionTicket::operator=(AdmissionTicket&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        places_ = std::exchange(other.places_, 0);
        charged_ = std::exchange(other.charged_, false);
        source_ = other.source_;
    }
    return *this;
}

AdmissionTicket::~AdmissionTicket() { reset(); }

void AdmissionTicket::shrink_to(std::size_t places) noexcept {
    if (places >= places_) return;
    const std::size_t returned = places_ - places;
    places_ = places;
    // The source's share first: a waiter woken by the return below finds
    // the source's places back too.
    if (charged_) state_->uncharge(source_, returned);
    state_->give_back(returned);
    if (places_ == 0) {
        state_.reset();
        charged_ = false;
    }
}

AdmissionGate::AdmissionGate(std::size_t capacity, std::function<void()> waker, std::size_t source_share)
    : state_(std::make_shared<detail::AdmissionState>(capacity, std::move(waker), source_share)) {}

AdmissionGate::~AdmissionGate() {
    std::lock_guard lock(state_->waker_mutex);
    state_->waker = nullptr;
}

std::size_t AdmissionGate::capacity() const noexcept { return state_->capacity; }

std::size_t AdmissionGate::in_use() const noexcept { return state_->used.load(); }

std::size_t AdmissionGate::source_share() const noexcept { return state_->source_share; }

std::size_t AdmissionGate::held_by(const AdmissionSource& source) const {
    std::lock_guard lock(state_->sources_mutex);
    auto it = state_->held.find(source);
    return it == state_->held.end() ? 0 : it->second;
}

bool AdmissionGate::charge(AdmissionTicket& ticket, const AdmissionSource& source) {
    if (!ticket || ticket.charged_ || ticket.state_ != state_) return false;
    std::lock_guard lock(state_->sources_mutex);
    auto [it, fresh] = state_->held.try_emplace(source, 0);
    if (ticket.places_ > state_->source_share - it->second) {
        if (fresh) state_->held.erase(it);
        return false;
    }
    it->second += ticket.places_;
    ticket.charged_ = true;
    ticket.source_ = source;
    return true;
}

AdmissionTicket AdmissionGate::try_admit(std::size_t places) noexcept {
    std::size_t used = state_->used.load();
    do {
        if (places == 0 || places > state_->capacity - used) return {};
    } while (!state_->used.compare_exchange_weak(used, used + places));
    return AdmissionTicket(state_, places);
}

void AdmissionGate::wake_on_release() noexcept { state_->waiting.store(true); }

}  // namespace velmora
