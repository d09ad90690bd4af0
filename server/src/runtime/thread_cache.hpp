// A few objects kept by each thread for reuse: the large buffers that the
// data path leases for as long as bytes flow (a reader's receive buffer, a
// writer's batch), so that an idle session holds none while a busy loop
// reuses the same few, already grown, instead of growing fresh ones.
//
// Sessions live on their loop's thread for life, so what a task gives back
// is what its loop's other tasks take next; no lock is needed.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace velmora {

// `Tag` keeps apart caches of the same type for different uses.
template <class T, class Tag, std::size_t KEPT>
class ThreadCache {
public:
    // A kept object, if this thread has one.
    static std::optional<T> take() {
        auto& kept = free_list();
        if (kept.empty()) return std::nullopt;
        std::optional<T> object(std::move(kept.back()));
        kept.pop_back();
        return object;
    }
    // Keeps `object` unless this thread already keeps KEPT.
    static void give(T&& object) {
        auto& kept = free_list();
        if (kept.size() < KEPT) kept.push_back(std::move(object));
    }

private:
    static std::vector<T>& free_list() {
        thread_local std::vector<T> kept;
        return kept;
    }
};

}  // namespace velmora
