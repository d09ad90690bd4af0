// Ed25519 identity verification.
#include <gtest/gtest.h>

#include "hex_util.hpp"
#include "velmora/crypto.hpp"

using namespace velmora;
using wire_test::fixed;
using wire_test::hex;

namespace {

// Each field is hex text; an empty message string stands for a zero-length message.
struct Vector {
    const char* public_key;
    const char* message;
    const char* signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
const Vector kRfc8032[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f"
     "0595bbe"
     "24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2ea"
     "eb4302a"
     "eeb00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e"
     "9716ed2"
     "8dc027beceea1ec40a"},
};

// Decodes the hex key into a 32-byte array with fixed<32> but takes message and signature as raw
// bytes, so the tests can flip, trim or extend single bytes before verifying.
Status verify(const std::string& key, const Bytes& message, const Bytes& signature) {
    return verify_signature(fixed<32>(key), message, signature);
}

// Folds success and failure into one string so a single EXPECT_EQ checks both the outcome and the
// exact error text.
std::string error_of(const Status& s) { return s ? "ok" : s.error().message(); }

}  // namespace

// Every vector must verify, and a change of one bit in the message or in either half of the
// signature must give the same failure text, not a different error.
TEST(VerifySignature, Rfc8032VectorsAndSingleBitChanges) {
    for (const auto& v : kRfc8032) {
        const Bytes msg = hex(v.message), sig = hex(v.signature);
        EXPECT_EQ(error_of(verify(v.public_key, msg, sig)), "ok") << v.public_key;
        // The first vector signs an empty message, which has no byte to flip, so a single zero
        // byte replaces it; any non-empty message differs from the signed one.
        Bytes bad_msg = msg.empty() ? Bytes{0} : msg;
        if (!msg.empty()) bad_msg[0] ^= 1;
        EXPECT_EQ(error_of(verify(v.public_key, bad_msg, sig)), "Signature verification failed");
        // A 64-byte signature is R in bytes 0 to 31 and S in bytes 32 to 63, so offsets 0 and 31
        // hit R and 32 and 40 hit S; XOR with 0x04 flips bit 2.
        for (std::size_t byte : {0u, 31u, 32u, 40u}) {  // in R and in S
            Bytes bad_sig = sig;
            bad_sig[byte] ^= 0x04;
            EXPECT_EQ(error_of(verify(v.public_key, msg, bad_sig)), "Signature verification failed") << byte;
        }
    }
}

TEST(VerifySignature, MalleatedScalarAndWrongLength) {
    const auto& v = kRfc8032[0];
    Bytes sig = hex(v.signature);
    // S + L, little-endian: still 32 bytes, same point, must not verify.
    const Bytes order = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    // Little-endian addition byte by byte: each sum keeps its low 8 bits and passes the rest on,
    // e.g. 0xF0 + 0x20 = 0x110 stores 0x10 and carries 1.
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        const unsigned sum = sig[32 + i] + order[i] + carry;
        sig[32 + i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
    }
    // A final carry would mean S + L does not fit in 32 bytes, and the truncated bytes would not
    // be S + L at all.
    ASSERT_EQ(carry, 0u);
    // [S + L]B is the same point as [S]B, so only a check that S is below L can reject this
    // signature.
    EXPECT_EQ(error_of(verify(v.public_key, {}, sig)), "Signature verification failed");

    // Signatures of 63 and 65 bytes must report the same verification failure as a bad signature,
    // not a separate length error.
    const Bytes good = hex(v.signature);
    EXPECT_EQ(error_of(verify(v.public_key, {}, Bytes(good.begin(), good.end() - 1))),
              "Signature verification failed");
    Bytes longer = good;
    longer.push_back(0);
    EXPECT_EQ(error_of(verify(v.public_key, {}, longer)), "Signature verification failed");
}

// The handshake accepts what the lenient verification accepts; these pin the
// library's behaviour, which an upgrade could tighten. The keys all decode to
// the identity point, so [S]B - [k]A = [S]B whatever k is: with S = 1 the
// cofactorless equation holds when R is the base point's encoding.
TEST(VerifySignature, LenientKeysAreAccepted) {
    const Bytes sig =
        hex("5866666666666666666666666666666666666666666666666666666666666666"
            "0100000000000000000000000000000000000000000000000000000000000000");
    const char* keys[] = {
        "0100000000000000000000000000000000000000000000000000000000000000",  // identity, small order
        "0100000000000000000000000000000000000000000000000000000000000080",  // x = 0 with the sign bit set
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p + 1, reduced to 1
    };
    // With S = 1 each key accepts any message; with S = 2 the left side becomes [2]B, which
    // differs from R, so acceptance depends on the equation and not on skipping it.
    for (const char* key : keys) {
        EXPECT_EQ(error_of(verify(key, wire_test::bytes_of("any message"), sig)), "ok") << key;
        EXPECT_EQ(error_of(verify(key, {},
                                  hex("5866666666666666666666666666666666666666666666666666666666666666"
                                      "0200000000000000000000000000000000000000000000000000000000000000"))),
                  "Signature verification failed")
            << key;
    }
}

// Keys that do not decode to a curve point get their own message instead of the verification
// failure.
TEST(VerifySignature, UndecodableKeyIsReportedAsSuch) {
    const Bytes sig = hex(kRfc8032[0].signature);
    const char* keys[] = {
        "0200000000000000000000000000000000000000000000000000000000000000",  // y = 2 has no x
        "0200000000000000000000000000000000000000000000000000000000000080",
        "efffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p + 2, reduced to 2
    };
    for (const char* key : keys) {
        EXPECT_EQ(error_of(verify(key, {}, sig)), "Invalid Ed25519 public key") << key;
        // A 10-byte signature still yields the key error, so the key is checked before the
        // signature length.
        EXPECT_EQ(error_of(verify(key, {}, Bytes(10))), "Invalid Ed25519 public key") << key;
    }
}

// Wycheproof results other than "valid" must all be rejected, and every rejection must carry the
// verification failure text, so no key in the file may be reported as undecodable.
TEST(VerifySignature, WycheproofVectors) {
    const auto doc = wire_test::load_vector_json("wycheproof_ed25519_test.json");
    for (const auto& group : doc["testGroups"]) {
        const std::string key = group["publicKey"]["pk"];
        for (const auto& t : group["tests"]) {
            const Status s = verify(key, hex(t["msg"].get<std::string>()), hex(t["sig"].get<std::string>()));
            EXPECT_EQ(s.has_value(), t["result"] == "valid") << "tcId " << t["tcId"] << " " << t["comment"];
            if (!s) {
                EXPECT_EQ(s.error().message(), "Signature verification failed") << "tcId " << t["tcId"];
            }
        }
    }
}
