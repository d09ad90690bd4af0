// Per-thread xorshift generator behind random_bool.
#include "runtime/random.hpp"

#include <cstdint>
#include <random>

namespace velmora {

namespace {

std::uint64_t seed() {
    std::random_device rd;
    std::uint64_t s = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    return s ? s : 0x9e3779b97f4a7c15ull;  // xorshift must not start at 0
}

}  // namespace

bool random_bool() noexcept {
    thread_local std::uint64_t state = seed();
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return (state >> 63) != 0;
}

}  // namespace velmora
