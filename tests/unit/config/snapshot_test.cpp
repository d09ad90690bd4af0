// The configuration as connections share it: the peer index and the keys
// decoded once, with the handshake's error kept for a key that is not one.
#include "config/snapshot.hpp"

#include <gtest/gtest.h>

#include <string>

#include "velmora/text.hpp"

namespace velmora {
namespace {

// Every peer gets the same ip_address. Parsing these tables succeeds regardless, so a lookup can
// be tested with duplicate and disabled peers.
std::string peer_table(const std::string& id, const std::string& key, bool enabled = true) {
    return "[[peers]]\npeer_id = \"" + id + "\"\npublic_key = \"" + key +
           "\"\nip_address = \"10.10.0.2\"\nenabled = " + (enabled ? "true" : "false") + "\n";
}

// The server and network tables are left empty, so the peer tables are the only content that
// varies.
SharedSnapshot snapshot_of(const std::string& peers) {
    auto config = parse_config("[server]\n[network]\n" + peers);
    EXPECT_TRUE(config) << config.error().message();
    return make_config_snapshot(std::move(*config));
}

// Sixty-four hex digits, enough for a well-formed 32-byte public key.
const std::string KEY(64, 'a');

TEST(ConfigSnapshot, FindsTheFirstPeerInConfigurationOrderWithExactlyThoseBytes) {
    auto s = snapshot_of(peer_table("a", KEY, false) + peer_table("", KEY) + peer_table("a", KEY) +
                         peer_table("ab", KEY) + peer_table("x\\u0000y", KEY));
    const auto& peers = s->config().peers;
    struct Case {
        std::string id;
        const PeerConfig* found;
    } cases[] = {
        {"a", &peers[0]},  // the first of two, although it is disabled
        {"", &peers[1]},  {"ab", &peers[3]}, {std::string("x\0y", 3), &peers[4]},
        {"x", nullptr},   {"A", nullptr},    {"a ", nullptr},
        {"b", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("peer_id '" + c.id + "'");
        const KnownPeer* known = s->find_peer(c.id);
        if (!c.found) {
            EXPECT_EQ(known, nullptr);
            continue;
        }
        ASSERT_NE(known, nullptr);
        EXPECT_EQ(&known->config, c.found);
    }
    // With no peers, even the empty id finds nothing.
    EXPECT_EQ(snapshot_of("")->find_peer(""), nullptr);
}

TEST(ConfigSnapshot, LongestPeerIdCountsEveryPeerInBytes) {
    struct Case {
        std::string peers;
        std::size_t longest;
    } cases[] = {
        {"", 0},
        {peer_table("", KEY), 0},
        {peer_table("ab", KEY) + peer_table("abcde", KEY, false) + peer_table("abc", KEY), 5},
        // A later peer with an earlier one's peer_id, and one whose key is bad.
        {peer_table("a", KEY) + peer_table("a", KEY) + peer_table("abcd", "zz"), 4},
        {peer_table("\u00e9t\u00e9", KEY), 5},  // UTF-8 bytes, not characters
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peers);
        EXPECT_EQ(snapshot_of(c.peers)->longest_peer_id(), c.longest);
    }
}

TEST(ConfigSnapshot, DecodesKeysOnceAndKeepsTheHandshakeErrorOfABadOne) {
    PublicKey32 expected{};
    // The expected key is 32 bytes of 0xab. mixed_case repeats "ab" and "AB" sixteen times each,
    // 64 digits in all, so decoding must accept both cases.
    expected.fill(0xab);
    std::string mixed_case;  // digits of either case
    for (int i = 0; i < 32; ++i) mixed_case += i % 2 ? "AB" : "ab";
    struct Case {
        std::string key;
        std::string error;  // empty: decodes to `expected`
        bool has_cause;
    } cases[] = {
        {mixed_case, "", false},
        {"zz", "Invalid public key hex in server config", true},
        {"file://./peer.key", "Invalid public key hex in server config", true},
        {std::string(63, 'a'), "Invalid public key hex in server config", true},
        {"abcd", "Config pubkey wrong length", false},
        {"00", "Config pubkey wrong length", false},
        {std::string(66, 'a'), "Config pubkey wrong length", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("public_key '" + c.key + "'");
        // A bad key does not stop the configuration from loading.
        auto s = snapshot_of(peer_table("p", c.key));
        const KnownPeer* known = s->find_peer("p");
        ASSERT_NE(known, nullptr);
        if (c.error.empty()) {
            ASSERT_TRUE(known->public_key) << known->public_key.error().message();
            EXPECT_EQ(*known->public_key, expected);
            continue;
        }
        ASSERT_FALSE(known->public_key);
        EXPECT_EQ(known->public_key.error().message(), c.error);
        ASSERT_EQ(known->public_key.error().cause() != nullptr, c.has_cause);
        if (c.has_cause) {
            // The cause is decode_hex's own error for the same key, so its message matches
            // exactly.
            EXPECT_EQ(known->public_key.error().cause()->message(), decode_hex(c.key).error().message());
        }
    }
}

}  // namespace
}  // namespace velmora
