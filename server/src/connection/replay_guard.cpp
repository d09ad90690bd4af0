#include "connection/replay_guard.hpp"

#include <algorithm>
#include <iterator>

namespace velmora {

bool ReplayGuard::first_use(std::string_view peer_id, const PublicKey32& ephemeral, std::uint64_t timestamp,
                            std::uint64_t earliest) {
    const std::lock_guard lock(mutex_);
    // Accepted in about the order of their timestamps: what has left the
    // window is at the front, and the window alone refuses it now.
    while (!order_.empty() && order_.front()->second < earliest) {
        seen_.erase(order_.front());
        order_.pop_front();
    }
    if (floors_.size() >= sweep_floors_at_) {
        std::erase_if(floors_, [earliest](const auto& floor) { return floor.second <= earliest; });
        sweep_floors_at_ = std::max<std::size_t>(64, 2 * floors_.size());
    }
    if (auto floor = floors_.find(peer_id); floor != floors_.end() && timestamp < floor->second) return false;

    auto [at, fresh] = seen_.try_emplace({std::string(peer_id), ephemeral}, timestamp);
    if (!fresh) return false;
    order_.push_back(at);
    if (order_.size() > capacity_) forget_front();
    return true;
}

void ReplayGuard::forget_front() {
    const auto& [flight, timestamp] = *order_.front();
    // A replay of the flight forgotten is as old as this, or older.
    std::uint64_t& floor = floors_[flight.first];
    floor = std::max(floor, timestamp + 1);
    seen_.erase(order_.front());
    order_.pop_front();
}

}  // namespace velmora
