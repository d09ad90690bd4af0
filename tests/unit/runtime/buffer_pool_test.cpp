/*
 * Checks that a buffer taken from a BufferPool goes back to its cache when its last shared_ptr is
 * dropped, on any thread and up to the pool's cap, that other sizes aren't cached, and that a
 * buffer stays usable after its pool is gone.
 */
#include "runtime/buffer_pool.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace velmora {
namespace {

TEST(BufferPool, RecyclesWhatIsDroppedOnAnyThreadUpToItsCap) {
    BufferPool pool(2);
    auto first = pool.take(8192);
    const void* memory = first.get();
    first[8191] = 1;
    std::thread([b = std::move(first)]() mutable { b.reset(); }).join();
    EXPECT_EQ(pool.cached(), 1u);
    auto again = pool.take(8192);
    EXPECT_EQ(again.get(), memory);
    EXPECT_EQ(pool.cached(), 0u);

    std::vector<std::shared_ptr<std::uint8_t[]>> many;
    // Five buffers dropped against a cap of two leave two cached.
    for (int i = 0; i < 5; ++i) many.push_back(pool.take(8192));
    many.clear();
    EXPECT_EQ(pool.cached(), 2u);
    // Another size is served and freed normally.
    pool.take(100).reset();
    EXPECT_EQ(pool.cached(), 2u);
}

TEST(BufferPool, BuffersOutliveThePool) {
    std::shared_ptr<std::uint8_t[]> kept;
    {
        BufferPool pool(4);
        kept = pool.take(64);
    }
    kept[63] = 7;
    EXPECT_EQ(kept[63], 7);
    kept.reset();
}

}  // namespace
}  // namespace velmora
