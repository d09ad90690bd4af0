#include "session/session_map.hpp"

namespace velmora {

void SessionMap::insert_or_replace(const IpAddress& address, SessionEntry entry) {
    std::optional<SessionEntry> replaced;  // dropped after unlocking: closing its queue wakes its writer
    std::lock_guard lock(mutex_);
    auto [it, inserted] = map_.try_emplace(address, std::move(entry));
    if (!inserted) {
        replaced.emplace(std::move(it->second));
        it->second = std::move(entry);
    }
}

bool SessionMap::remove_if_own(const IpAddress& address, std::uint64_t session_id) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(address);
    if (it == map_.end() || it->second.session_id != session_id) return false;
    map_.erase(it);
    return true;
}

std::optional<std::uint64_t> SessionMap::session_id(const IpAddress& address) const {
    std::lock_guard lock(mutex_);
    auto it = map_.find(address);
    if (it == map_.end()) return std::nullopt;
    return it->second.session_id;
}

std::vector<IpAddress> SessionMap::addresses() const {
    std::vector<IpAddress> keys;
    std::lock_guard lock(mutex_);
    keys.reserve(map_.size());
    for (const auto& [address, entry] : map_) keys.push_back(address);
    return keys;
}

}  // namespace velmora
