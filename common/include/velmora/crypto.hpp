// Keys, sealing and identity verification of the VPN protocol.
//
// - X25519 key agreement (RFC 7748) and BLAKE3 key derivation of the session
//   keys and the stealth pre-auth key.
// - ChaCha20-Poly1305 (RFC 8439, no associated data) with a counter nonce. A
//   sealed payload is [nonce: 12][ciphertext: n][tag: 16].
// - Ed25519 signature verification (RFC 8032), cofactorless, accepting
//   non-canonical and small-order public keys.
//
// Secrets (the X25519 secret, shared secret, pre-auth and session keys) are
// `Key32` values that wipe themselves. Public values are plain byte arrays.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "velmora/bytes.hpp"
#include "velmora/error.hpp"
#include "velmora/secret.hpp"

namespace velmora {

// ---- Random source -----------------------------------------------------------

// The operating system's random source failed. Thrown, not returned: it aborts
// the task that needed the randomness (the task's outermost frame catches it),
// and only that task.
class RandomSourceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Fills `out` from the operating system's random source (getrandom), or throws
// RandomSourceError.
void fill_random(std::span<std::uint8_t> out);

// ---- Key agreement and derivation -----------------------------------------------

using PublicKey32 = std::array<std::uint8_t, 32>;
using PublicKeyView = std::span<const std::uint8_t, 32>;

// The key-derivation contexts; a client must use the very same texts.
inline constexpr char PRE_AUTH_KEY_CONTEXT[] = "vpn-pre-auth-key";
inline constexpr char S2C_KEY_CONTEXT[] = "vpn-s2c-key";
inline constexpr char C2S_KEY_CONTEXT[] = "vpn-c2s-key";

// 32 random bytes, clamped at each use, not here. Throws RandomSourceError.
Key32 generate_x25519_secret();
// X25519(secret, 9).
PublicKey32 x25519_public_key(const Key32& secret);
// X25519(secret, peer_public). Never fails: a small-order peer key gives 32
// zero bytes, which is used like any other shared secret.
Key32 x25519_shared_secret(const Key32& secret, PublicKeyView peer_public);

struct SessionKeys {
    Key32 s2c;  // the server seals with it
    Key32 c2s;  // the server opens with it
};

// BLAKE3 derive_key over shared || client_public || server_public.
SessionKeys derive_session_keys(const Key32& shared, PublicKeyView client_public,
                                PublicKeyView server_public);
// BLAKE3 derive_key over the client's ephemeral public key alone.
Key32 derive_pre_auth_key(PublicKeyView client_ephemeral_public);

namespace detail {
// BLAKE3 derive_key with any context, 32 bytes out: the derivation both key
// functions use, open to the published vectors. Material parts are hashed as
// one concatenated input.
Key32 blake3_derive_key(std::string_view context, std::initializer_list<ByteSpan> material);
}  // namespace detail

// ---- Sealing -------------------------------------------------------------------

inline constexpr std::size_t NONCE_LEN = 12;
inline constexpr std::size_t TAG_LEN = 16;
// Nonce plus tag: a sealed payload is the plaintext plus this.
inline constexpr std::size_t SEAL_OVERHEAD = NONCE_LEN + TAG_LEN;

using Nonce = std::array<std::uint8_t, NONCE_LEN>;
using NonceView = std::span<const std::uint8_t, NONCE_LEN>;

// The counter as 8 bytes little-endian, then 4 zero bytes.
Nonce counter_nonce(std::uint64_t counter) noexcept;

// Seals under one key with cipher contexts of its own, set up once and
// re-initialised with each nonce. One per direction: the session's writer owns
// one; not for use by two threads at once. The key lives only inside its
// context, which OpenSSL wipes when it is freed, and in a wiping Key32.
class Sealer {
public:
    explicit Sealer(const Key32& key);
    ~Sealer();
    Sealer(Sealer&& other) noexcept;
    Sealer& operator=(Sealer&& other) noexcept;
    Sealer(const Sealer&) = delete;
    Sealer& operator=(const Sealer&) = delete;

    // Ciphertext then tag (plaintext + 16 bytes), one allocation; "Encryption error".
    Result<Bytes> seal(NonceView nonce, ByteSpan plaintext);
    // Writes ciphertext then tag into `out`, which must hold exactly
    // plaintext.size() + 16 bytes. `plaintext` may overlap `out` in any way:
    // be its front (sealing in place), lie apart, or partly over it. For
    // writers that build a whole frame in one buffer with the headers and the
    // nonce in front.
    Status seal_to(NonceView nonce, ByteSpan plaintext, std::span<std::uint8_t> out);

private:
    struct Ctx;
    Ctx* ctx_;
};

// Opens under one key; the counterpart of Sealer, owned by the session's reader.
class Opener {
public:
    explicit Opener(const Key32& key);
    ~Opener();
    Opener(Opener&& other) noexcept;
    Opener& operator=(Opener&& other) noexcept;
    Opener(const Opener&) = delete;
    Opener& operator=(const Opener&) = delete;

    // The plaintext of `data` (ciphertext then tag), one allocation; "Decryption error".
    Result<Bytes> open(NonceView nonce, ByteSpan data);
    // The same as a shared buffer, still one allocation.
    Result<SharedBytes> open_shared(NonceView nonce, ByteSpan data);
    // The same into `block`, which holds at least data.size() - 16 bytes
    // (a recycled buffer, say); the result keeps it alive.
    Result<SharedBytes> open_shared(NonceView nonce, ByteSpan data, std::shared_ptr<std::uint8_t[]> block);
    // Writes the plaintext (data.size() - 16 bytes) into `out`, which must be
    // at least that long, and returns its length. No other byte is written,
    // and `data` may overlap `out` in any way (opening in place, for one). On
    // failure `out` holds zeros where plaintext would have been: nothing
    // unauthenticated is left there.
    Result<std::size_t> open_to(NonceView nonce, ByteSpan data, std::span<std::uint8_t> out);

private:
    struct Ctx;
    Ctx* ctx_;
};

// Through a per-thread context; each call sets the key afresh.
Result<Bytes> aead_encrypt(const Key32& key, NonceView nonce, ByteSpan plaintext);
Result<Bytes> aead_decrypt(const Key32& key, NonceView nonce, ByteSpan data);

namespace detail {
// The same sealing with associated data and a nonce of any length (refused
// unless 12 bytes), through OpenSSL's own ChaCha20-Poly1305: published
// vectors that use them are checked here, and it is the reference that the
// packet path above is checked against. Not part of the protocol.
Result<Bytes> aead_encrypt_with_ad(const Key32& key, ByteSpan nonce, ByteSpan aad, ByteSpan plaintext);
Result<Bytes> aead_decrypt_with_ad(const Key32& key, ByteSpan nonce, ByteSpan aad, ByteSpan data);
}  // namespace detail

// ---- Identity verification ---------------------------------------------------------

inline constexpr std::size_t SIGNATURE_LEN = 64;

// Ed25519 verification of `signature` (R || S) over `message` under
// `public_key`. Errors: "Invalid Ed25519 public key" (no point has this
// encoding) or "Signature verification failed" (including a signature that is
// not 64 bytes long).
Status verify_signature(PublicKeyView public_key, ByteSpan message, ByteSpan signature);

}  // namespace velmora
