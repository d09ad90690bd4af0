// Recycled packet buffers.
//
// A packet read on one thread is usually freed on another (the writer that
// sent it). glibc returns such memory to the reading thread's arena under its
// lock and trims the arena when its top grows, so a busy data path pays for
// fresh pages (page faults, TLB shootdowns) on every few reads. A pool keeps a
// bounded number of whole allocations (the shared owner's control block and
// the bytes in one piece) and hands them out again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace velmora {

class BufferPool {
public:
    // Keeps at most `max_cached` free allocations.
    explicit BufferPool(std::size_t max_cached) : state_(std::make_shared<State>(max_cached)) {}

    // A buffer of `size` bytes (contents undefined) whose memory comes back
    // here when its last owner lets go. Any thread may drop it.
    std::shared_ptr<std::uint8_t[]> take(std::size_t size) const {
        return std::allocate_shared_for_overwrite<std::uint8_t[]>(Allocator<std::uint8_t>(state_), size);
    }

    // At least `size` bytes: a recycled buffer of `pooled` bytes when `size`
    // fits in one, else a fresh buffer of `size` that is not kept when freed.
    std::shared_ptr<std::uint8_t[]> take_fitting(std::size_t size, std::size_t pooled) const {
        if (size <= pooled) return take(pooled);
        return std::make_shared_for_overwrite<std::uint8_t[]>(size);
    }

    // Free allocations held right now.
    std::size_t cached() const {
        std::lock_guard lock(state_->mutex);
        return state_->free.size();
    }

private:
    struct State {
        explicit State(std::size_t max) : max_cached(max) { free.reserve(max); }
        ~State() {
            for (void* p : free) ::operator delete(p);
        }
        std::mutex mutex;
        std::vector<void*> free;
        std::size_t bytes = 0;  // the size every cached allocation has
        std::size_t max_cached;

        void* allocate(std::size_t n) {
            {
                std::lock_guard lock(mutex);
                if (n == bytes && !free.empty()) {
                    void* p = free.back();
                    free.pop_back();
                    return p;
                }
                if (bytes == 0) bytes = n;
            }
            return ::operator new(n);
        }
        void deallocate(void* p, std::size_t n) noexcept {
            {
                std::lock_guard lock(mutex);
                if (n == bytes && free.size() < max_cached) {
                    free.push_back(p);
                    return;
                }
            }
            ::operator delete(p);
        }
    };

    // What std::allocate_shared rebinds and keeps in the control block; the
    // state outlives every buffer it served.
    template <class T>
    struct Allocator {
        using value_type = T;
        explicit Allocator(std::shared_ptr<State> s) noexcept : state(std::move(s)) {}
        template <class U>
        Allocator(const Allocator<U>& other) noexcept : state(other.state) {}
        T* allocate(std::size_t n) { return static_cast<T*>(state->allocate(n * sizeof(T))); }
        void deallocate(T* p, std::size_t n) noexcept { state->deallocate(p, n * sizeof(T)); }
        template <class U>
        bool operator==(const Allocator<U>& other) const noexcept {
            return state == other.state;
        }
        std::shared_ptr<State> state;
    };

    std::shared_ptr<State> state_;
};

}  // namespace velmora
