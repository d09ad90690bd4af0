// X25519 key agreement (libsodium) and BLAKE3 key derivation.
#include <blake3.h>
#include <sodium.h>

#include <cstring>

#include "velmora/crypto.hpp"

namespace velmora {

namespace {

// libsodium picks its fastest X25519 code in sodium_init; before that it runs
// the portable one. sodium_init is itself thread-safe and idempotent.
void ensure_sodium() noexcept { [[maybe_unused]] static const int ready = sodium_init(); }

}  // namespace

Key32 generate_x25519_secret() {
    Key32 secret;
    fill_random(secret.mutable_span());
    return secret;
}

PublicKey32 x25519_public_key(const Key32& secret) {
    ensure_sodium();
    PublicKey32 pub;
    // Cannot fail: the base point is not of small order.
    crypto_scalarmult_base(pub.data(), secret.data());
    return pub;
}

Key32 x25519_shared_secret(const Key32& secret, PublicKeyView peer_public) {
    ensure_sodium();
    Key32 shared;
    // -1 means the result is all zero (a small-order peer key). That value is
    // used like any other, but libsodium does not promise what it left in the
    // output then, so write the zeros ourselves.
    if (crypto_scalarmult(shared.data(), secret.data(), peer_public.data()) != 0) shared.wipe();
    return shared;
}

namespace detail {

Key32 blake3_derive_key(std::string_view context, std::initializer_list<ByteSpan> material) {
    blake3_hasher hasher;
    blake3_hasher_init_derive_key_raw(&hasher, context.data(), context.size());
    for (ByteSpan part : material) blake3_hasher_update(&hasher, part.data(), part.size());
    Key32 key;
    blake3_hasher_finalize(&hasher, key.data(), key.size());
    // The hasher's chaining values are derived from the key material.
    secure_zero(&hasher, sizeof hasher);
    return key;
}

}  // namespace detail

SessionKeys derive_session_keys(const Key32& shared, PublicKeyView client_public,
                                PublicKeyView server_public) {
    const ByteSpan s = shared.span(), c = client_public, sv = server_public;
    return SessionKeys{
        .s2c = detail::blake3_derive_key(S2C_KEY_CONTEXT, {s, c, sv}),
        .c2s = detail::blake3_derive_key(C2S_KEY_CONTEXT, {s, c, sv}),
    };
}

Key32 derive_pre_auth_key(PublicKeyView client_ephemeral_public) {
    return detail::blake3_derive_key(PRE_AUTH_KEY_CONTEXT, {ByteSpan(client_ephemeral_public)});
}

}  // namespace velmora
