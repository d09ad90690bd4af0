// What the map does to the sessions of one address as its peer connects again
// and again without closing: the live entry and the most recent older
// session stay, every older one is revoked.
#include "session/session_map.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/queue.hpp"

namespace velmora {
namespace {

const IpAddress alice_ip = IpAddress::v4({10, 99, 0, 2});
const IpAddress bob_ip = IpAddress::v4({10, 99, 0, 3});

class ReplacedSessions : public ::testing::Test {
protected:
    struct Session {
        std::uint64_t id;
        std::shared_ptr<SessionRevocation> revocation;  // null: registered without one
        std::shared_ptr<int> wakes;
        QueueReceiver<SharedBytes> packets;
    };

    // Registers a new session of `peer_id` under `address`, as the reader
    // loop does once its handshake is over.
    Session& connect(const IpAddress& address, bool with_revocation = true,
                     const std::string& peer_id = "alice") {
        auto wakes = std::make_shared<int>(0);
        auto revocation =
            with_revocation ? std::make_shared<SessionRevocation>([wakes] { ++*wakes; }) : nullptr;
        auto [tx, rx] = make_bounded_queue<SharedBytes>(PACKET_QUEUE_CAPACITY);
        const std::uint64_t id = map.next_session_id();
        EXPECT_TRUE(map.register_session(address, SessionEntry{id, std::move(tx), revocation, peer_id},
                                         map.sync_epoch()));
        sessions.push_back(std::make_unique<Session>(Session{id, revocation, wakes, std::move(rx)}));
        return *sessions.back();
    }

    // Which of `of` have been revoked, in order.
    static std::vector<bool> revoked(const std::vector<Session*>& of) {
        std::vector<bool> out;
        for (const Session* s : of) out.push_back(s->revocation && s->revocation->revoked());
        return out;
    }

    SessionMap map;
    std::vector<std::unique_ptr<Session>> sessions;
};

TEST_F(ReplacedSessions, TheOldestIsRevokedOnceASecondReplacementComes) {
    Session& bob = connect(bob_ip, true, "bob");
    Session& first = connect(alice_ip);
    Session& second = connect(alice_ip);
    // The first replacement ends only the older writer: its reader runs on.
    EXPECT_TRUE(first.packets.is_closed_and_empty());
    EXPECT_EQ(revoked({&bob, &first, &second}), (std::vector<bool>{false, false, false}));

    Session& third = connect(alice_ip);
    EXPECT_EQ(revoked({&bob, &first, &second, &third}), (std::vector<bool>{false, true, false, false}));
    EXPECT_EQ(map.session_id(alice_ip), third.id);

    Session& fourth = connect(alice_ip);
    EXPECT_EQ(revoked({&bob, &first, &second, &third, &fourth}),
              (std::vector<bool>{false, true, true, false, false}));
    EXPECT_EQ(*first.wakes, 1);  // woken once, not again at the next replacement
    EXPECT_EQ(*second.wakes, 1);
    EXPECT_EQ(map.session_id(alice_ip), fourth.id);
    EXPECT_EQ(map.session_id(bob_ip), bob.id);
}

TEST_F(ReplacedSessions, OneThatEndedOrHasNoRevocationHoldsNoPlace) {
    // The first older session ends by itself: the next replacement leaves
    // the one older session that is still live alone.
    Session& first = connect(alice_ip);
    Session& second = connect(alice_ip);
    EXPECT_FALSE(map.remove_if_own(alice_ip, first.id));
    Session& third = connect(alice_ip);
    EXPECT_EQ(revoked({&second, &third}), (std::vector<bool>{false, false}));
    connect(alice_ip);
    EXPECT_EQ(revoked({&second, &third}), (std::vector<bool>{true, false}));

    // One that cannot be revoked is passed over, and the bound still holds
    // for those after it.
    connect(bob_ip, false, "bob");
    Session& bob_second = connect(bob_ip, true, "bob");
    Session& bob_third = connect(bob_ip, true, "bob");
    EXPECT_EQ(revoked({&bob_second, &bob_third}), (std::vector<bool>{false, false}));
    connect(bob_ip, true, "bob");
    EXPECT_EQ(revoked({&bob_second, &bob_third}), (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace velmora
