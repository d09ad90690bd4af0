// ChaCha20-Poly1305 sealing and opening (OpenSSL libcrypto) and the counter nonce.
//
// Each Sealer/Opener owns one cipher context that holds its key; a packet only
// re-initialises the context with its nonce, which costs no allocation. OpenSSL
// deciphers before it checks the tag, so a failed open wipes what it wrote.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <utility>

#include "velmora/crypto.hpp"

namespace velmora {

namespace {

// The cipher's limit: 2^32 blocks of 64 bytes minus block 0, which keys Poly1305.
constexpr std::uint64_t MAX_TEXT_LEN = (std::uint64_t{1} << 38) - 64;
// EVP_*Update takes an int length.
constexpr std::size_t UPDATE_CHUNK = std::size_t{1} << 30;

const EVP_CIPHER* chacha20_poly1305() {
    // Fetched once: passing EVP_chacha20_poly1305() would look the
    // implementation up again on every initialisation.
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    return cipher;
}

EVP_CIPHER_CTX* new_context(bool encrypt, const std::uint8_t* key) {
    const EVP_CIPHER* cipher = chacha20_poly1305();
    if (cipher == nullptr) return nullptr;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return nullptr;
    const int ok = encrypt ? EVP_EncryptInit_ex2(ctx, cipher, key, nullptr, nullptr)
                           : EVP_DecryptInit_ex2(ctx, cipher, key, nullptr, nullptr);
    if (ok != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

bool update(EVP_CIPHER_CTX* ctx, bool encrypt, const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
    while (len > 0) {
        const std::size_t step = std::min(len, UPDATE_CHUNK);
        int written = 0;
        const int ok = encrypt ? EVP_EncryptUpdate(ctx, out, &written, in, static_cast<int>(step))
                               : EVP_DecryptUpdate(ctx, out, &written, in, static_cast<int>(step));
        if (ok != 1 || static_cast<std::size_t>(written) != step) return false;
        in += step;
        out += step;
        len -= step;
    }
    return true;
}

// Only the tests' vectors carry associated data; the protocol has none.
bool add_aad(EVP_CIPHER_CTX* ctx, bool encrypt, ByteSpan aad) {
    if (aad.empty()) return true;
    if (aad.size() > UPDATE_CHUNK) return false;
    int written = 0;
    const int n = static_cast<int>(aad.size());
    return (encrypt ? EVP_EncryptUpdate(ctx, nullptr, &written, aad.data(), n)
                    : EVP_DecryptUpdate(ctx, nullptr, &written, aad.data(), n)) == 1;
}

// Ciphertext then tag into out (plaintext.size() + TAG_LEN bytes). `key` null:
// the context already holds it.
bool seal_with(EVP_CIPHER_CTX* ctx, const std::uint8_t* key, NonceView nonce, ByteSpan plaintext,
               std::span<std::uint8_t> out, ByteSpan aad = {}) {
    if (ctx == nullptr || plaintext.size() >= MAX_TEXT_LEN || out.size() != plaintext.size() + TAG_LEN)
        return false;
    if (EVP_EncryptInit_ex2(ctx, nullptr, key, nonce.data(), nullptr) != 1) return false;
    if (!add_aad(ctx, true, aad)) return false;
    const std::size_t n = plaintext.size();
    if (!update(ctx, true, plaintext.data(), n, out.data())) return false;
    int tail = 0;
    if (EVP_EncryptFinal_ex(ctx, out.data() + n, &tail) != 1 || tail != 0) return false;
    // The tag through the parameter interface directly: the ctrl wrapper
    // would translate to the same call with a detour through its switch.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out.data() + n, TAG_LEN),
        OSSL_PARAM_construct_end()};
    return EVP_CIPHER_CTX_get_params(ctx, params) == 1;
}

bool set_tag(EVP_CIPHER_CTX* ctx, std::uint8_t (&tag)[TAG_LEN]) {
    OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, TAG_LEN),
                           OSSL_PARAM_construct_end()};
    return EVP_CIPHER_CTX_set_params(ctx, params) == 1;
}

// Plaintext of data (ciphertext then tag) into out; on failure out's first
// data.size() - TAG_LEN bytes are zero.
bool open_with(EVP_CIPHER_CTX* ctx, const std::uint8_t* key, NonceView nonce, ByteSpan data,
               std::span<std::uint8_t> out, ByteSpan aad = {}) {
    if (ctx == nullptr || data.size() < TAG_LEN) return false;
    const std::size_t n = data.size() - TAG_LEN;
    if (n >= MAX_TEXT_LEN || out.size() < n) return false;
    std::uint8_t tag[TAG_LEN];
    std::copy_n(data.data() + n, TAG_LEN, tag);
    bool ok = EVP_DecryptInit_ex2(ctx, nullptr, key, nonce.data(), nullptr) == 1 && set_tag(ctx, tag) &&
              add_aad(ctx, false, aad) && update(ctx, false, data.data(), n, out.data());
    int tail = 0;
    // The tag comparison inside Final is constant-time.
    ok = ok && EVP_DecryptFinal_ex(ctx, out.data() + n, &tail) == 1 && tail == 0;
    if (!ok && n > 0) OPENSSL_cleanse(out.data(), n);
    return ok;
}

// The free functions' per-thread contexts. Each call passes its key, and the
// context is then re-keyed with zeros, so no caller's key outlives its call
// in the context.
struct ThreadContext {
    explicit ThreadContext(bool encrypt) {
        static constexpr std::uint8_t zero_key[32] = {};
        ctx = new_context(encrypt, zero_key);
    }
    ~ThreadContext() { EVP_CIPHER_CTX_free(ctx); }
    void forget_key(bool encrypt) {
        static constexpr std::uint8_t zero_key[32] = {};
        if (encrypt) {
            EVP_EncryptInit_ex2(ctx, nullptr, zero_key, nullptr, nullptr);
        } else {
            EVP_DecryptInit_ex2(ctx, nullptr, zero_key, nullptr, nullptr);
        }
    }
    EVP_CIPHER_CTX* ctx;
};

}  // namespace

Nonce counter_nonce(std::uint64_t counter) noexcept {
    Nonce nonce{};
    for (std::size_t i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(counter >> (8 * i));
    return nonce;
}

// ---- Sealer ------------------------------------------------------------------

struct Sealer::Ctx {
    EVP_CIPHER_CTX* evp;
};

Sealer::Sealer(const Key32& key) : ctx_(new Ctx{new_context(true, key.data())}) {}
Sealer::~Sealer() {
    if (ctx_) EVP_CIPHER_CTX_free(ctx_->evp);
    delete ctx_;
}
Sealer::Sealer(Sealer&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}
Sealer& Sealer::operator=(Sealer&& other) noexcept {
    std::swap(ctx_, other.ctx_);
    return *this;
}

Status Sealer::seal_to(NonceView nonce, ByteSpan plaintext, std::span<std::uint8_t> out) {
    if (ctx_ == nullptr || !seal_with(ctx_->evp, nullptr, nonce, plaintext, out))
        return fail("Encryption error");
    return {};
}

Result<Bytes> Sealer::seal(NonceView nonce, ByteSpan plaintext) {
    if (plaintext.size() >= MAX_TEXT_LEN) return fail("Encryption error");
    Bytes out(plaintext.size() + TAG_LEN);
    if (auto st = seal_to(nonce, plaintext, out); !st) return std::unexpected(std::move(st.error()));
    return out;
}

// ---- Opener ------------------------------------------------------------------

struct Opener::Ctx {
    EVP_CIPHER_CTX* evp;
};

Opener::Opener(const Key32& key) : ctx_(new Ctx{new_context(false, key.data())}) {}
Opener::~Opener() {
    if (ctx_) EVP_CIPHER_CTX_free(ctx_->evp);
    delete ctx_;
}
Opener::Opener(Opener&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}
Opener& Opener::operator=(Opener&& other) noexcept {
    std::swap(ctx_, other.ctx_);
    return *this;
}

Result<std::size_t> Opener::open_to(NonceView nonce, ByteSpan data, std::span<std::uint8_t> out) {
    if (ctx_ == nullptr || !open_with(ctx_->evp, nullptr, nonce, data, out)) return fail("Decryption error");
    return data.size() - TAG_LEN;
}

Result<Bytes> Opener::open(NonceView nonce, ByteSpan data) {
    if (data.size() < TAG_LEN) return fail("Decryption error");
    Bytes out(data.size() - TAG_LEN);
    if (auto n = open_to(nonce, data, out); !n) return std::unexpected(std::move(n.error()));
    return out;
}

Result<SharedBytes> Opener::open_shared(NonceView nonce, ByteSpan data) {
    if (data.size() < TAG_LEN) return fail("Decryption error");
    // Bytes and owner in one allocation.
    return open_shared(nonce, data, std::make_shared_for_overwrite<std::uint8_t[]>(data.size() - TAG_LEN));
}

Result<SharedBytes> Opener::open_shared(NonceView nonce, ByteSpan data,
                                        std::shared_ptr<std::uint8_t[]> block) {
    if (data.size() < TAG_LEN) return fail("Decryption error");
    const std::size_t n = data.size() - TAG_LEN;
    if (auto r = open_to(nonce, data, {block.get(), n}); !r) return std::unexpected(std::move(r.error()));
    const std::uint8_t* p = block.get();
    return SharedBytes(std::move(block), p, n);
}

// ---- Free functions -------------------------------------------------------------

Result<Bytes> aead_encrypt(const Key32& key, NonceView nonce, ByteSpan plaintext) {
    if (plaintext.size() >= MAX_TEXT_LEN) return fail("Encryption error");
    thread_local ThreadContext context(true);
    Bytes out(plaintext.size() + TAG_LEN);
    const bool ok = seal_with(context.ctx, key.data(), nonce, plaintext, out);
    context.forget_key(true);
    if (!ok) return fail("Encryption error");
    return out;
}

Result<Bytes> aead_decrypt(const Key32& key, NonceView nonce, ByteSpan data) {
    if (data.size() < TAG_LEN) return fail("Decryption error");
    thread_local ThreadContext context(false);
    Bytes out(data.size() - TAG_LEN);
    const bool ok = open_with(context.ctx, key.data(), nonce, data, out);
    context.forget_key(false);
    if (!ok) return fail("Decryption error");
    return out;
}

namespace detail {

Result<Bytes> aead_encrypt_with_ad(const Key32& key, ByteSpan nonce, ByteSpan aad, ByteSpan plaintext) {
    if (nonce.size() != NONCE_LEN) return fail("Encryption error");
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(new_context(true, key.data()),
                                                                        &EVP_CIPHER_CTX_free);
    Bytes out(plaintext.size() + TAG_LEN);
    if (!seal_with(ctx.get(), nullptr, NonceView(nonce.data(), NONCE_LEN), plaintext, out, aad)) {
        return fail("Encryption error");
    }
    return out;
}

Result<Bytes> aead_decrypt_with_ad(const Key32& key, ByteSpan nonce, ByteSpan aad, ByteSpan data) {
    if (nonce.size() != NONCE_LEN || data.size() < TAG_LEN) return fail("Decryption error");
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(new_context(false, key.data()),
                                                                        &EVP_CIPHER_CTX_free);
    Bytes out(data.size() - TAG_LEN);
    if (!open_with(ctx.get(), nullptr, NonceView(nonce.data(), NONCE_LEN), data, out, aad)) {
        return fail("Decryption error");
    }
    return out;
}

}  // namespace detail

}  // namespace velmora
