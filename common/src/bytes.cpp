// SharedBytes construction and the receive buffer's storage management.
#include "velmora/bytes.hpp"

#include <algorithm>

namespace velmora {

SharedBytes SharedBytes::from_vector(Bytes&& bytes) {
    auto owner = std::make_shared<const Bytes>(std::move(bytes));
    const std::uint8_t* data = owner->data();
    std::size_t size = owner->size();
    return SharedBytes(std::move(owner), data, size);
}

SharedBytes SharedBytes::copy_of(ByteSpan bytes) { return from_vector(Bytes(bytes.begin(), bytes.end())); }

RecvBuffer::RecvBuffer(std::size_t initial_capacity)
    : block_(initial_capacity ? std::make_shared_for_overwrite<std::uint8_t[]>(initial_capacity) : nullptr),
      capacity_(initial_capacity) {}

void RecvBuffer::reserve(std::size_t additional) {
    if (spare() >= additional) return;
    const std::size_t len = size();
    const std::size_t needed = len + additional;
    // Alone with the block (no cut view alive) and it is big enough: move the
    // contents to its front instead of allocating.
    if (block_ && block_.use_count() == 1 && capacity_ >= needed) {
        if (len) std::memmove(block_.get(), block_.get() + head_, len);
        head_ = 0;
        tail_ = len;
        return;
    }
    // Fresh storage: views cut earlier keep the old block alive and unchanged.
    std::size_t new_capacity = std::max(needed, std::min<std::size_t>(capacity_ * 2, needed + 65536));
    auto fresh = std::make_shared_for_overwrite<std::uint8_t[]>(new_capacity);
    if (len) std::memcpy(fresh.get(), block_.get() + head_, len);
    block_ = std::move(fresh);
    capacity_ = new_capacity;
    head_ = 0;
    tail_ = len;
}

void RecvBuffer::append(ByteSpan bytes) {
    reserve(bytes.size());
    if (!bytes.empty()) std::memcpy(block_.get() + tail_, bytes.data(), bytes.size());
    tail_ += bytes.size();
}

SharedBytes RecvBuffer::split_to(std::size_t n) {
    SharedBytes out(block_, block_.get() + head_, n);
    head_ += n;
    return out;
}

}  // namespace velmora
