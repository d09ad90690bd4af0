// ChaCha20-Poly1305 sealing and opening, and the counter nonce.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "hex_util.hpp"
#include "velmora/crypto.hpp"

using namespace velmora;
using wire_test::hex;
using wire_test::key32;
using wire_test::to_hex;

namespace {

// kKey is the key shared by most tests, and the fixed ciphertext in Rfc8439Section282 holds only
// under it; kOtherKey exists so that opening under a different key can be shown to fail.
const Key32 kKey = key32("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
const Key32 kOtherKey = key32("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

}  // namespace

// The nonce is 12 bytes: the 64-bit counter in little-endian order, then four zero bytes. So
// 0x0102030405060708 becomes 08 07 06 05 04 03 02 01 00 00 00 00, and the all-ones counter fills
// only the first eight bytes.
TEST(CounterNonce, LittleEndianCounterThenZeros) {
    EXPECT_EQ(to_hex(counter_nonce(0)), std::string(24, '0'));
    EXPECT_EQ(to_hex(counter_nonce(1)), "01" + std::string(22, '0'));
    EXPECT_EQ(to_hex(counter_nonce(0x0102030405060708ull)), "080706050403020100000000");
    EXPECT_EQ(to_hex(counter_nonce(~0ull)), "ffffffffffffffff00000000");
}

// This is one fixed vector through the associated-data entry points. The expected string is the
// ciphertext with the 16-byte tag appended, the same layout the vector test below builds by hand
// from separate ct and tag fields.
TEST(Aead, Rfc8439Section282) {
    const Bytes plaintext = wire_test::bytes_of(
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
        "sunscreen would be it.");
    const Bytes nonce = hex("070000004041424344454647");
    const Bytes aad = hex("50515253c0c1c2c3c4c5c6c7");
    const std::string expected =
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
        "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
        "3ff4def08e4b7a9de576d26586cec64b6116"
        "1ae10b594f09e26a7e902ecbd0600691";
    // The detail functions take associated data; the public aead_encrypt and aead_decrypt take
    // none, so this vector can only be checked here.
    auto sealed = detail::aead_encrypt_with_ad(kKey, nonce, aad, plaintext);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(to_hex(*sealed), expected);
    auto opened = detail::aead_decrypt_with_ad(kKey, nonce, aad, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plaintext);
}

// Every vector through the associated-data entry; those without associated
// data and with a 12-byte nonce also through the protocol's own functions and
// a long-lived Sealer/Opener, which re-keys nothing between packets.
TEST(Aead, WycheproofVectors) {
    const auto doc = wire_test::load_vector_json("wycheproof_chacha20_poly1305_test.json");
    Sealer sealer(kKey);
    Opener opener(kKey);
    for (const auto& group : doc["testGroups"]) {
        for (const auto& t : group["tests"]) {
            const Key32 key = key32(t["key"].get<std::string>());
            const Bytes iv = hex(t["iv"].get<std::string>());
            const Bytes aad = hex(t["aad"].get<std::string>());
            const Bytes msg = hex(t["msg"].get<std::string>());
            // The vectors give ciphertext and tag apart, while every sealed form in this code is
            // ciphertext followed by tag, so the tag is appended before opening or comparing.
            Bytes sealed = hex(t["ct"].get<std::string>());
            const Bytes tag = hex(t["tag"].get<std::string>());
            sealed.insert(sealed.end(), tag.begin(), tag.end());
            // Every result other than "valid" is expected to fail opening. The id puts the
            // vector's number and comment on each failure message.
            const bool valid = t["result"] == "valid";
            const std::string id =
                "tcId " + std::to_string(t["tcId"].get<int>()) + " " + t["comment"].get<std::string>();

            // Opening must succeed exactly when the vector is valid, and the plaintext is compared
            // only when it does.
            auto opened = detail::aead_decrypt_with_ad(key, iv, aad, sealed);
            EXPECT_EQ(opened.has_value(), valid) << id;
            if (opened) {
                EXPECT_EQ(*opened, msg) << id;
            }
            // Sealing is deterministic for a given key, nonce and associated data, so re-sealing a
            // valid vector must reproduce the appended ciphertext and tag byte for byte.
            if (valid) {
                auto again = detail::aead_encrypt_with_ad(key, iv, aad, msg);
                ASSERT_TRUE(again) << id;
                EXPECT_EQ(*again, sealed) << id;
            }
            // The protocol functions take no associated data and a nonce of exactly NONCE_LEN
            // bytes, so vectors with either are covered only by the detail entry points above.
            if (!aad.empty() || iv.size() != NONCE_LEN) continue;

            const NonceView nonce(iv.data(), NONCE_LEN);
            auto free_open = aead_decrypt(key, nonce, sealed);
            EXPECT_EQ(free_open.has_value(), valid) << id;
            // An invalid vector stops here after its error text is checked, because a failed open
            // reports "Decryption error" whatever went wrong.
            if (!valid) {
                EXPECT_EQ(free_open.error().message(), "Decryption error") << id;
                continue;
            }
            EXPECT_EQ(*free_open, msg) << id;
            auto free_seal = aead_encrypt(key, nonce, msg);
            ASSERT_TRUE(free_seal) << id;
            EXPECT_EQ(*free_seal, sealed) << id;
            // Fresh contexts are made under each vector's own key. The two rounds show that a
            // second seal and open on the same context give the same bytes as the first, so no
            // per-packet state changes the result.
            Sealer s(key);
            Opener o(key);
            for (int round = 0; round < 2; ++round) {
                auto ctx_seal = s.seal(nonce, msg);
                ASSERT_TRUE(ctx_seal) << id;
                EXPECT_EQ(*ctx_seal, sealed) << id;
                auto ctx_open = o.open_shared(nonce, sealed);
                ASSERT_TRUE(ctx_open) << id;
                EXPECT_EQ(ctx_open->to_vector(), msg) << id;
            }
        }
    }
}

// An empty plaintext seals to exactly TAG_LEN bytes and opens back to an empty result, not to an
// error.
TEST(Aead, EmptyPlaintextIsTheTagAlone) {
    const Nonce nonce = counter_nonce(7);
    auto sealed = aead_encrypt(kKey, nonce, {});
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), TAG_LEN);
    auto opened = aead_decrypt(kKey, nonce, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->empty());
}

TEST(Aead, EveryShortOrAlteredInputFailsAlike) {
    // Every input shorter than a tag, including the empty one at n = 0, fails with the same
    // message a forged packet gets.
    for (std::size_t n = 0; n < TAG_LEN; ++n) {
        auto r = aead_decrypt(kKey, counter_nonce(0), Bytes(n, 0));
        ASSERT_FALSE(r) << n;
        EXPECT_EQ(r.error().message(), "Decryption error");
    }
    const Bytes plaintext = hex("00112233445566778899aabbccddeeff0123");
    const Nonce nonce = counter_nonce(42);
    const Bytes sealed = *aead_encrypt(kKey, nonce, plaintext);
    // Each bit of ciphertext and tag is flipped in turn. With 18 plaintext bytes that gives (18 +
    // TAG_LEN) * 8 altered copies, and every one must fail.
    for (std::size_t bit = 0; bit < sealed.size() * 8; ++bit) {
        Bytes altered = sealed;
        altered[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(aead_decrypt(kKey, nonce, altered)) << bit;
    }
    // A wrong key or the neighbouring counter nonce fails too. The last check shows the unaltered
    // packet still opens, so each failure above comes from the change alone.
    EXPECT_FALSE(aead_decrypt(kOtherKey, nonce, sealed));
    EXPECT_FALSE(aead_decrypt(kKey, counter_nonce(43), sealed));
    EXPECT_TRUE(aead_decrypt(kKey, nonce, sealed));
}

// OpenSSL deciphers before checking the tag: what it wrote must not survive.
TEST(Opener, FailedOpenLeavesNoPlaintextBehind) {
    // The output is pre-filled with 0xEE, so zeros after the failure prove the opener wiped it
    // rather than merely not writing to it.
    const Bytes plaintext(64, 0x41);
    const Nonce nonce = counter_nonce(1);
    Bytes sealed = *aead_encrypt(kKey, nonce, plaintext);
    // Only the last tag byte changes while the ciphertext stays intact, so a deciphered plaintext
    // would otherwise be sitting in out.
    sealed.back() ^= 1;
    Opener opener(kKey);
    Bytes out(plaintext.size(), 0xEE);
    auto r = opener.open_to(nonce, sealed, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Decryption error");
    EXPECT_EQ(out, Bytes(plaintext.size(), 0));
    // The same context opens the next good packet.
    sealed.back() ^= 1;
    auto ok = opener.open_to(nonce, sealed, out);
    ASSERT_TRUE(ok);
    EXPECT_EQ(out, plaintext);
}

TEST(Sealer, SealsInPlaceBehindHeaders) {
    // [5-byte frame header][nonce][plaintext -> ciphertext][tag] in one buffer.
    const Bytes plaintext = hex("4500001c0000000040110000c0a80001c0a80002");
    const Nonce nonce = counter_nonce(9);
    // The plaintext is copied to where its ciphertext will go, so seal_to runs in place behind the
    // header and nonce.
    Bytes frame(5 + NONCE_LEN + plaintext.size() + TAG_LEN);
    std::copy(nonce.begin(), nonce.end(), frame.begin() + 5);
    std::copy(plaintext.begin(), plaintext.end(), frame.begin() + 5 + NONCE_LEN);
    // body spans ciphertext and tag. Its first plaintext.size() bytes are the input, so input and
    // output start at the same address.
    std::span<std::uint8_t> body(frame.data() + 5 + NONCE_LEN, plaintext.size() + TAG_LEN);
    Sealer sealer(kKey);
    ASSERT_TRUE(sealer.seal_to(nonce, body.first(plaintext.size()), body));
    EXPECT_EQ(Bytes(body.begin(), body.end()), *aead_encrypt(kKey, nonce, plaintext));
    // A wrongly sized output is refused rather than overrun.
    Bytes small(plaintext.size() + TAG_LEN - 1);
    // The output here is one byte smaller than plaintext plus tag.
    auto r = sealer.seal_to(nonce, plaintext, small);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Encryption error");
}

// After a move the source Sealer no longer holds a usable context, and seal on it must return an
// error.
TEST(Sealer, MovedFromContextRefusesInsteadOfCrashing) {
    Sealer a(kKey);
    Sealer b(std::move(a));
    EXPECT_TRUE(b.seal(counter_nonce(0), hex("01")));
    EXPECT_FALSE(a.seal(counter_nonce(0), hex("01")));  // NOLINT(bugprone-use-after-move)
}

// Packets and long texts take different paths through libcrypto; both must
// give OpenSSL's own ChaCha20-Poly1305 output at every block and chunk
// boundary, open in place, and leave zeros behind a failed open.
TEST(Sealer, EveryLengthMatchesTheReferenceAead) {
    // The lengths sit just below, on and just above multiples of 16 and 64, near common packet
    // sizes and around 65536, so each boundary is crossed from both sides.
    const std::size_t lengths[] = {0,   1,   15,  16,   17,   63,   64,   65,   127,   447,   448,   449,
                                   511, 512, 513, 1300, 1447, 1448, 1500, 4096, 65535, 65536, 65537, 70000};
    Sealer sealer(kKey);
    Opener opener(kKey);
    for (const std::size_t n : lengths) {
        Bytes plaintext(n);
        // The data depends on n, and the nonce is counter n, so no two lengths share plaintext or
        // nonce.
        for (std::size_t i = 0; i < n; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 7 + n);
        const Nonce nonce = counter_nonce(n);
        // The reference is the associated-data path with empty associated data, and the Sealer
        // must give identical bytes.
        auto reference = detail::aead_encrypt_with_ad(kKey, nonce, {}, plaintext);
        ASSERT_TRUE(reference) << n;
        auto sealed = sealer.seal(nonce, plaintext);
        ASSERT_TRUE(sealed) << n;
        EXPECT_EQ(*sealed, *reference) << n;

        Bytes in_place = *sealed;
        // This opens in place: the output span is the first n bytes of the same buffer that holds
        // the sealed input.
        auto opened = opener.open_to(nonce, in_place, std::span<std::uint8_t>(in_place.data(), n));
        ASSERT_TRUE(opened) << n;
        EXPECT_EQ(Bytes(in_place.begin(), in_place.begin() + static_cast<std::ptrdiff_t>(n)), plaintext) << n;

        Bytes altered = *sealed;
        // Flipping the top bit of the last tag byte must make the open fail. out must then be all
        // zeros for every length; at n = 0 it is simply empty.
        altered.back() ^= 0x80;
        Bytes out(n, 0xEE);
        EXPECT_FALSE(opener.open_to(nonce, altered, out)) << n;
        EXPECT_EQ(out, Bytes(n, 0)) << n;
    }
}

// seal_to and open_to with the output in place, apart from the input, or
// partly over it from either side, for texts on both sides of the switch from
// the one-pass path to OpenSSL's AEAD: each result must be what sealing or
// opening between separate buffers gives, and a failed open must still leave
// zeros where the plaintext would have gone.
TEST(Sealer, InputAndOutputMayOverlapInAnyWay) {
    constexpr std::size_t kApart = ~std::size_t{0};  // output behind the whole input
    struct Placement {
        const char* name;
        std::size_t in_at;
        std::size_t out_at;
    };
    // in_at and out_at are offsets into one arena. When in_at > out_at the output starts before
    // the input and runs over its beginning, and when out_at > in_at it starts inside the input.
    // For example, with n = 1500 and "777 after", sealing writes 1500 + TAG_LEN bytes from 777
    // bytes into the plaintext it is still reading.
    const Placement placements[] = {
        {"in place", 0, 0},
        {"apart", 0, kApart},
        {"output 1 byte before the input", 1, 0},
        {"output 777 bytes before the input", 777, 0},
        {"output 1 byte after the input", 0, 1},
        {"output 777 bytes after the input", 0, 777},
    };
    const std::size_t lengths[] = {1, 1500, 65536, 65537, 200000};
    Sealer sealer(kKey);
    Opener opener(kKey);
    for (const std::size_t n : lengths) {
        Bytes plaintext(n);
        for (std::size_t i = 0; i < n; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 13 + i / 251);
        const Nonce nonce = counter_nonce(n);
        const Bytes sealed = *detail::aead_encrypt_with_ad(kKey, nonce, {}, plaintext);
        for (const Placement& p : placements) {
            SCOPED_TRACE(std::string(p.name) + ", " + std::to_string(n) + " bytes");
            // sealed.size() is used rather than n because opening reads sealed.size() bytes from
            // in_at, so the "apart" placement keeps the two regions disjoint in both directions.
            const std::size_t out_at = p.out_at == kApart ? sealed.size() : p.out_at;
            // The 1000 spare bytes and the 0xEE fill make any write outside the output span show
            // up in the whole-arena comparison.
            Bytes arena(out_at + sealed.size() + 1000, 0xEE);
            const auto at = [&](std::size_t offset, std::size_t len) {
                return std::span<std::uint8_t>(arena.data() + offset, len);
            };

            std::copy(plaintext.begin(), plaintext.end(),
                      arena.begin() + static_cast<std::ptrdiff_t>(p.in_at));
            // Sealing reads n plaintext bytes at in_at and writes sealed.size() bytes at out_at,
            // possibly over input it has not yet read.
            ASSERT_TRUE(sealer.seal_to(nonce, at(p.in_at, n), at(out_at, sealed.size())));
            auto out = at(out_at, sealed.size());
            EXPECT_TRUE(std::equal(out.begin(), out.end(), sealed.begin()));

            std::copy(sealed.begin(), sealed.end(), arena.begin() + static_cast<std::ptrdiff_t>(p.in_at));
            Bytes expected = arena;  // nothing but the plaintext's place changes
            std::copy(plaintext.begin(), plaintext.end(),
                      expected.begin() + static_cast<std::ptrdiff_t>(out_at));
            // open_to returns the number of plaintext bytes written, checked against n.
            auto opened = opener.open_to(nonce, at(p.in_at, sealed.size()), at(out_at, n));
            ASSERT_TRUE(opened);
            EXPECT_EQ(*opened, n);
            EXPECT_TRUE(arena == expected);

            // The forged copy differs only in its last tag byte. After the failed open, the output
            // region must be all zeros even where it overlaps the forged input.
            Bytes forged = sealed;
            forged.back() ^= 1;
            std::copy(forged.begin(), forged.end(), arena.begin() + static_cast<std::ptrdiff_t>(p.in_at));
            EXPECT_FALSE(opener.open_to(nonce, at(p.in_at, forged.size()), at(out_at, n)));
            auto left = at(out_at, n);
            EXPECT_TRUE(std::all_of(left.begin(), left.end(), [](std::uint8_t b) { return b == 0; }));
        }
    }
}
