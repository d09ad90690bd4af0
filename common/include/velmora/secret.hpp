// Secret key material that wipes itself.
//
// The X25519 secret, the pre-auth key and both session keys live in `Secret<32>`.
// The destructor (and every move, for the source) overwrites the bytes with
// zeros through a call the optimiser cannot remove.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace velmora {

// Zeroes `size` bytes at `data`; never elided by the optimiser.
void secure_zero(void* data, std::size_t size) noexcept;

template <std::size_t N>
class Secret {
public:
    Secret() noexcept { bytes_.fill(0); }
    explicit Secret(std::span<const std::uint8_t, N> bytes) noexcept {
        for (std::size_t i = 0; i < N; ++i) bytes_[i] = bytes[i];
    }
    Secret(const Secret& other) noexcept = default;
    Secret& operator=(const Secret& other) noexcept = default;
    Secret(Secret&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
    Secret& operator=(Secret&& other) noexcept {
        if (this != &other) {
            bytes_ = other.bytes_;
            other.wipe();
        }
        return *this;
    }
    ~Secret() { wipe(); }

    void wipe() noexcept { secure_zero(bytes_.data(), N); }

    std::uint8_t* data() noexcept { return bytes_.data(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    static constexpr std::size_t size() noexcept { return N; }
    std::span<const std::uint8_t, N> span() const noexcept {
        return std::span<const std::uint8_t, N>(bytes_);
    }
    std::span<std::uint8_t, N> mutable_span() noexcept { return std::span<std::uint8_t, N>(bytes_); }

private:
    std::array<std::uint8_t, N> bytes_;
};

using Key32 = Secret<32>;

}  // namespace velmora
