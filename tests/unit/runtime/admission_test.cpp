// The admission gate: its places and tickets, the wake-up of a waiter, and
// many threads at once.
#include "runtime/admission.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace velmora {
namespace {

TEST(AdmissionGate, TicketsHoldPlacesUntilShrunkResetOrDropped) {
    int wakes = 0;
    std::optional<AdmissionGate> gate(std::in_place, 5, [&] { ++wakes; });
    AdmissionTicket stealth = gate->try_admit(2);
    AdmissionTicket other = gate->try_admit(2);
    ASSERT_TRUE(stealth && other);
    EXPECT_FALSE(gate->try_admit(2)) << "only one place is left";
    EXPECT_FALSE(gate->try_admit(0));

    // A plain connection keeps one of its two places.
    stealth.shrink_to(1);
    EXPECT_EQ(stealth.places(), 1u);
    EXPECT_EQ(gate->in_use(), 3u);
    stealth.shrink_to(2);  // a ticket never grows
    EXPECT_EQ(gate->in_use(), 3u);

    // Moving hands the places over; only the last holder gives them back.
    AdmissionTicket moved = std::move(other);
    EXPECT_FALSE(other);
    other = AdmissionTicket();
    EXPECT_EQ(gate->in_use(), 3u);
    stealth = std::move(moved);  // stealth's own place goes back here
    EXPECT_EQ(gate->in_use(), 2u);

    // Returns wake only after a request, and only once per request.
    EXPECT_EQ(wakes, 0);
    gate->wake_on_release();
    AdmissionTicket third = gate->try_admit(3);
    third.reset();
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(gate->in_use(), 2u);
    AdmissionTicket fourth = gate->try_admit(1);
    fourth.reset();
    EXPECT_EQ(wakes, 1);

    // A ticket may outlive its gate, which then wakes nobody.
    gate->wake_on_release();
    gate.reset();
    stealth.reset();
    EXPECT_EQ(wakes, 1);
}

// What one source may hold: its share, counted in places, whatever its
// tickets shrink to, given back with them, and never charged twice.
TEST(AdmissionGate, TicketsChargedToASourceStayWithinItsShare) {
    const AdmissionSource a{4, 0x7f000001}, b{4, 0x7f000002}, a_v6{6, 0x7f000001};
    AdmissionGate gate(20, [] {}, 4);
    AdmissionTicket first = gate.try_admit(2), second = gate.try_admit(2), third = gate.try_admit(2);
    ASSERT_TRUE(gate.charge(first, a));
    ASSERT_TRUE(gate.charge(second, a));
    EXPECT_FALSE(gate.charge(third, a)) << "a holds its whole share";
    EXPECT_TRUE(third) << "a refused charge leaves the ticket as it was";
    EXPECT_EQ(gate.held_by(a), 4u);
    EXPECT_TRUE(gate.charge(third, a_v6)) << "another family is another source";
    EXPECT_FALSE(gate.charge(third, b)) << "a ticket is charged once";
    EXPECT_EQ(gate.held_by(b), 0u);

    first.shrink_to(1);  // a plain connection's second place comes back to a too
    EXPECT_EQ(gate.held_by(a), 3u);
    AdmissionTicket plain = gate.try_admit(1);
    EXPECT_TRUE(gate.charge(plain, a));
    AdmissionTicket moved = std::move(second);
    moved.reset();
    EXPECT_EQ(gate.held_by(a), 2u);
    first.reset();
    plain = AdmissionTicket();
    EXPECT_EQ(gate.held_by(a), 0u);
    EXPECT_EQ(gate.in_use(), 2u) << "only a_v6's ticket is left";

    AdmissionTicket empty;
    EXPECT_FALSE(gate.charge(empty, b));
    AdmissionGate other(20, [] {}, 4);
    AdmissionTicket foreign = other.try_admit(2);
    EXPECT_FALSE(gate.charge(foreign, b)) << "a ticket counts only against its own gate's shares";
}

// Many threads admitting and giving back at once: the places held never add
// up to more than the gate has, and every one comes back.
TEST(AdmissionGate, ConcurrentAdmissionsNeverExceedTheCapacity) {
    constexpr std::size_t capacity = 5;
    AdmissionGate gate(capacity, [] {});
    std::atomic<std::size_t> held{0};
    std::atomic<bool> exceeded{false};
    std::atomic<long> admitted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            const std::size_t places = 1 + static_cast<std::size_t>(t % 2);
            for (int i = 0; i < 20000; ++i) {
                AdmissionTicket ticket = gate.try_admit(places);
                if (!ticket) continue;
                admitted.fetch_add(1);
                if (held.fetch_add(places) + places > capacity || gate.in_use() > capacity) exceeded = true;
                held.fetch_sub(places);
                if (i % 3 == 0) gate.wake_on_release();
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(exceeded);
    EXPECT_GT(admitted.load(), 0);
    EXPECT_EQ(gate.in_use(), 0u);
}

}  // namespace
}  // namespace velmora
