// Receive buffer, shared byte views and big-endian integers.
#include "velmora/bytes.hpp"

#include <gtest/gtest.h>

using namespace velmora;

TEST(RecvBuffer, CutViewsSurviveLaterGrowthAndWrites) {
    RecvBuffer buf(8);
    buf.append(as_bytes("abcdefgh"));
    SharedBytes first = buf.split_to(3);
    // Growing past the block with a view alive must not move or overwrite the view's bytes.
    buf.append(as_bytes("0123456789"));
    EXPECT_EQ(std::string(first.begin(), first.end()), "abc");
    EXPECT_EQ(std::string(buf.data().begin(), buf.data().end()), "defgh0123456789");
    SharedBytes second = buf.split_to(5);
    buf.reserve(100);
    buf.append(as_bytes("xyz"));
    EXPECT_EQ(std::string(second.begin(), second.end()), "defgh");
    EXPECT_EQ(std::string(first.begin(), first.end()), "abc");
    EXPECT_EQ(buf.size(), 13u);
}

TEST(RecvBuffer, ReserveGivesExactRoomAndLeavesEnoughAlone) {
    RecvBuffer buf(16);
    buf.append(as_bytes("123456789"));
    const auto cap = buf.capacity();
    buf.reserve(5);  // 7 spare already
    EXPECT_EQ(buf.capacity(), cap);
    buf.reserve(100);
    EXPECT_GE(buf.spare(), 100u);
    EXPECT_EQ(std::string(buf.data().begin(), buf.data().end()), "123456789");
}

TEST(RecvBuffer, CompactsInPlaceWhenNoViewIsAlive) {
    RecvBuffer buf(16);
    buf.append(as_bytes("0123456789abcdef"));
    buf.consume(12);
    buf.reserve(10);
    EXPECT_EQ(std::string(buf.data().begin(), buf.data().end()), "cdef");
    EXPECT_GE(buf.spare(), 10u);
}

TEST(SharedBytes, SliceAndEquality) {
    auto whole = SharedBytes::from_vector(Bytes{1, 2, 3, 4, 5});
    auto mid = whole.slice(1, 3);
    EXPECT_EQ(mid, SharedBytes::copy_of(Bytes{2, 3, 4}));
    EXPECT_EQ(mid.size(), 3u);
    EXPECT_TRUE(SharedBytes().empty());
}

// High bits set in every byte: a byte promoted to int and shifted into the
// sign, or a swapped pair, shows at once.
TEST(BigEndian, LoadsAndStoresEveryWidth) {
    const Bytes wire = {0xfe, 0xdc, 0xba, 0x98, 0x87, 0x96, 0xa5, 0xb4};
    EXPECT_EQ(load_be16(wire.data()), 0xfedc);
    EXPECT_EQ(load_be32(wire.data()), 0xfedcba98u);
    EXPECT_EQ(load_be64(wire.data()), 0xfedcba988796a5b4ull);

    Bytes out(8);
    store_be64(out.data(), 0xfedcba988796a5b4ull);
    EXPECT_EQ(out, wire);
    out.assign(8, 0);
    store_be32(out.data() + 1, 0xfedcba98u);
    EXPECT_EQ(out, (Bytes{0, 0xfe, 0xdc, 0xba, 0x98, 0, 0, 0}));
    store_be16(out.data() + 6, 0x8796);
    EXPECT_EQ(out, (Bytes{0, 0xfe, 0xdc, 0xba, 0x98, 0, 0x87, 0x96}));

    Bytes appended = {0x01};
    append_be16(appended, 0xfedc);
    EXPECT_EQ(appended, (Bytes{0x01, 0xfe, 0xdc}));
}
