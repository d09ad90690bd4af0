// The memory of accepted first flights: a flight is accepted once, per peer,
// and what is forgotten to stay within capacity cannot come back.
#include "connection/replay_guard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

// Sets every byte to n, so each distinct n gives a distinct key and a Flight's ephemeral byte
// picks which key it presents.
PublicKey32 key(std::uint8_t n) {
    PublicKey32 k{};
    k.fill(n);
    return k;
}

// One call to first_use and the answer it must get; the same peer and ephemeral key are the same
// flight whatever the timestamp.
struct Flight {
    const char* peer;
    std::uint8_t ephemeral;
    std::uint64_t timestamp;
    bool accepted;
};

TEST(ReplayGuard, AcceptsEachFlightOnceAndNothingAsOldAsWhatItForgot) {
    constexpr std::uint64_t EARLIEST = 1000;
    struct Case {
        const char* name;
        std::size_t capacity;
        std::vector<Flight> flights;
    };
    // In the capacity 2 case, carol's flight pushes out alice's, which is stamped 1000, so any
    // alice flight at 1000 is refused, even with the new key 9, while 1001 passes; carol's new
    // flight at 1000 still passes because none of carol's flights were forgotten.
    const Case cases[] = {
        {"the same flight twice",
         8,
         {{"alice", 1, 1000, true}, {"alice", 1, 1000, false}, {"alice", 2, 1000, true}}},
        {"the same key with another timestamp is the same flight",
         8,
         {{"alice", 1, 1000, true}, {"alice", 1, 1001, false}}},
        {"another peer's key is another flight", 8, {{"alice", 1, 1000, true}, {"bob", 1, 1000, true}}},
        {"forgotten at capacity: the peer's flights as old are refused, newer ones and others' are not",
         2,
         {{"alice", 1, 1000, true},
          {"bob", 1, 1000, true},
          {"carol", 1, 1001, true},  // alice's flight is forgotten
          {"alice", 1, 1000, false},
          {"alice", 9, 1000, false},
          {"alice", 2, 1001, true},  // bob's is forgotten
          {"carol", 2, 1000, true},
          {"bob", 1, 1000, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh guard for each case, so no case sees flights remembered by another.
        ReplayGuard guard(c.capacity);
        for (const Flight& f : c.flights) {
            SCOPED_TRACE(std::string(f.peer) + " " + std::to_string(f.ephemeral) + " at " +
                         std::to_string(f.timestamp));
            // EARLIEST is 1000 and no flight is older, so no answer here depends on that bound.
            EXPECT_EQ(guard.first_use(f.peer, key(f.ephemeral), f.timestamp, EARLIEST), f.accepted);
        }
    }
}

}  // namespace
}  // namespace velmora
