// Ed25519 identity verification (OpenSSL libcrypto).
//
// OpenSSL's verification is the lenient one the handshake needs: y of p or
// more is reduced, small-order keys are used, no cofactor is applied, R is
// compared as bytes and k hashes the key bytes as given. It does not say why
// it failed, though, so a failure is followed by our own decodability check
// of the key to pick the error text.
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "velmora/crypto.hpp"

namespace velmora {

namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const noexcept { Free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

struct CurveConstants {
    BnPtr p;           // 2^255 - 19
    BnPtr d;           // -121665 / 121666 mod p
    BnPtr half_order;  // (p - 1) / 2, the exponent of Euler's criterion
    bool ok = false;

    CurveConstants() : p(BN_new()), d(BN_new()), half_order(BN_new()) {
        BnCtxPtr ctx(BN_CTX_new());
        BnPtr num(BN_new()), den(BN_new());
        ok = ctx && p && d && half_order && num && den && BN_set_word(p.get(), 1) &&
             BN_lshift(p.get(), p.get(), 255) && BN_sub_word(p.get(), 19) && BN_set_word(num.get(), 121665) &&
             BN_sub(num.get(), p.get(), num.get()) && BN_set_word(den.get(), 121666) &&
             BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get()) &&
             BN_mod_mul(d.get(), num.get(), den.get(), p.get(), ctx.get()) &&
             BN_copy(half_order.get(), p.get()) && BN_sub_word(half_order.get(), 1) &&
             BN_rshift1(half_order.get(), half_order.get());
    }
};

// Whether some x satisfies x^2 = (y^2 - 1) / (d y^2 + 1) for the key's y (its
// low 255 bits, reduced mod p): that is when u/v, or equally u*v, is a square
// or zero. d y^2 + 1 is never 0, as -1/d is not a square. The sign bit plays
// no part, so x = 0 with the sign bit set decodes.
bool point_decodes(PublicKeyView key) {
    static const CurveConstants c;
    if (!c.ok) return true;  // can't tell; report the signature, the key may be fine
    std::uint8_t y_bytes[32];
    std::copy(key.begin(), key.end(), y_bytes);
    y_bytes[31] &= 0x7f;
    BnCtxPtr ctx(BN_CTX_new());
    BnPtr y(BN_lebin2bn(y_bytes, 32, nullptr)), y2(BN_new()), u(BN_new()), v(BN_new()), t(BN_new());
    if (!ctx || !y || !y2 || !u || !v || !t) return true;
    const bool ok = BN_nnmod(y.get(), y.get(), c.p.get(), ctx.get()) &&
                    BN_mod_sqr(y2.get(), y.get(), c.p.get(), ctx.get()) && BN_copy(u.get(), y2.get()) &&
                    BN_sub_word(u.get(), 1) &&  // y2 - 1 >= -1; the product below is reduced
                    BN_mod_mul(v.get(), c.d.get(), y2.get(), c.p.get(), ctx.get()) &&
                    BN_add_word(v.get(), 1) && BN_mod_mul(t.get(), u.get(), v.get(), c.p.get(), ctx.get()) &&
                    BN_mod_exp(t.get(), t.get(), c.half_order.get(), c.p.get(), ctx.get());
    if (!ok) return true;
    return BN_is_zero(t.get()) || BN_is_one(t.get());
}

Status failure_for(PublicKeyView key) {
    if (!point_decodes(key)) return fail("Invalid Ed25519 public key");
    return fail("Signature verification failed");
}

}  // namespace

Status verify_signature(PublicKeyView public_key, ByteSpan message, ByteSpan signature) {
    if (signature.size() != SIGNATURE_LEN) return failure_for(public_key);
    PkeyPtr pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    MdCtxPtr md(EVP_MD_CTX_new());
    if (!pkey || !md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
        return failure_for(public_key);
    }
    if (EVP_DigestVerify(md.get(), signature.data(), signature.size(), message.data(), message.size()) != 1) {
        return failure_for(public_key);
    }
    return {};
}

}  // namespace velmora
