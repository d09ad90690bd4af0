// Byte buffers of the data path.
//
// `SharedBytes` is an immutable, reference-counted view of bytes: frame
// payloads cut from a receive buffer and IP packets travel in it, so passing a
// packet from one task to another copies nothing.
//
// `RecvBuffer` is a connection's growable receive buffer. Socket bytes (or TLS
// record fragments) are appended at its back; whole frames are cut from its
// front as `SharedBytes` that share the buffer's storage. Storage that a cut
// view still references is never written again: when the buffer needs room it
// either writes past its contents or moves the (partial) contents to fresh
// storage, leaving the old block to the views that hold it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace velmora {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

class SharedBytes {
public:
    SharedBytes() = default;
    // Takes the vector over (one allocation for the shared owner, none for the bytes).
    static SharedBytes from_vector(Bytes&& bytes);
    static SharedBytes copy_of(ByteSpan bytes);
    // A view of `size` bytes at `data` kept alive by `owner`.
    SharedBytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size)
        : owner_(std::move(owner)), data_(data), size_(size) {}

    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    ByteSpan span() const noexcept { return {data_, size_}; }
    operator ByteSpan() const noexcept { return span(); }
    std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }
    const std::uint8_t* begin() const noexcept { return data_; }
    const std::uint8_t* end() const noexcept { return data_ + size_; }

    // A sub-view sharing the same storage; `offset + length` must not exceed size().
    SharedBytes slice(std::size_t offset, std::size_t length) const {
        return SharedBytes(owner_, data_ + offset, length);
    }
    Bytes to_vector() const { return Bytes(data_, data_ + size_); }

    friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept {
        return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
    }

private:
    std::shared_ptr<const void> owner_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

class RecvBuffer {
public:
    explicit RecvBuffer(std::size_t initial_capacity = 8192);

    // Unconsumed bytes, from the front.
    std::size_t size() const noexcept { return tail_ - head_; }
    bool empty() const noexcept { return tail_ == head_; }
    ByteSpan data() const noexcept { return {block_.get() + head_, tail_ - head_}; }
    // Room for bytes after the current contents without growing.
    std::size_t spare() const noexcept { return capacity_ - tail_; }
    // Contents plus spare room.
    std::size_t capacity() const noexcept { return capacity_ - head_; }

    // Makes sure at least `additional` bytes fit after the contents; does
    // nothing when they already do.
    void reserve(std::size_t additional);
    // The spare room, for a read to land in; follow with commit().
    std::span<std::uint8_t> writable() noexcept { return {block_.get() + tail_, capacity_ - tail_}; }
    // Marks `n` bytes of writable() as filled.
    void commit(std::size_t n) noexcept { tail_ += n; }
    void append(ByteSpan bytes);

    // Drops `n` bytes from the front.
    void consume(std::size_t n) noexcept { head_ += n; }
    // Cuts `n` bytes from the front as a view sharing this buffer's storage.
    SharedBytes split_to(std::size_t n);
    void clear() noexcept { head_ = tail_ = 0; }
    // True when no view cut from the storage is alive (or there is none).
    bool unshared() const noexcept { return !block_ || block_.use_count() == 1; }

private:
    std::shared_ptr<std::uint8_t[]> block_;
    std::size_t capacity_ = 0;
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
};

inline ByteSpan as_bytes(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// ---- Big-endian integers -----------------------------------------------------------

// Every integer of the wire formats and of IP and TCP headers is big-endian.
// `p` must have room for the value's bytes; nothing is checked. The stores
// take the exact width, so a caller that narrows a length says so.

constexpr std::uint16_t load_be16(const std::uint8_t* p) noexcept {
    return static_cast<std::uint16_t>(std::uint16_t{p[0]} << 8 | p[1]);
}
constexpr std::uint32_t load_be32(const std::uint8_t* p) noexcept {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
constexpr std::uint64_t load_be64(const std::uint8_t* p) noexcept {
    return std::uint64_t{load_be32(p)} << 32 | load_be32(p + 4);
}

constexpr void store_be16(std::uint8_t* p, std::uint16_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
constexpr void store_be32(std::uint8_t* p, std::uint32_t v) noexcept {
    store_be16(p, static_cast<std::uint16_t>(v >> 16));
    store_be16(p + 2, static_cast<std::uint16_t>(v));
}
constexpr void store_be64(std::uint8_t* p, std::uint64_t v) noexcept {
    store_be32(p, static_cast<std::uint32_t>(v >> 32));
    store_be32(p + 4, static_cast<std::uint32_t>(v));
}

// Appends `v` to `out` as two big-endian bytes.
inline void append_be16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace velmora
