// ChaCha20-Poly1305 sealing and opening (OpenSSL libcrypto) and the counter nonce.
//
// A packet is sealed in one pass of the ChaCha20 stream cipher over
// [64 zero bytes][plaintext], padded to whole blocks: the first block's
// keystream is the Poly1305 key, the rest the ciphertext (RFC 8439, 2.8).
// OpenSSL's own ChaCha20-Poly1305 makes separate keystream calls for the
// Poly1305 key and for a partial last block, each on its slower short-input
// path; together they cost about a third of a 1,500-byte seal. Texts longer
// than a packet go through OpenSSL's AEAD in chunks.
//
// Each Sealer/Opener owns a ChaCha20 context, which holds its key; a packet
// only re-initialises it with its nonce, which costs no allocation. The
// Poly1305 context and the scratch buffer belong to the thread. A failed open
// writes no plaintext: the tag is checked before anything reaches the output.
// Since a packet is worked on in the scratch, its input and output may
// overlap in any way; OpenSSL's AEAD works only in place or between separate
// buffers, so a long text that partly overlaps its output is first moved to
// the output's place.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "velmora/crypto.hpp"

namespace velmora {

namespace {

// The cipher's limit: 2^32 blocks of 64 bytes minus block 0, which keys Poly1305.
constexpr std::uint64_t MAX_TEXT_LEN = (std::uint64_t{1} << 38) - 64;
// EVP_*Update takes an int length.
constexpr std::size_t UPDATE_CHUNK = std::size_t{1} << 30;
constexpr std::size_t BLOCK_LEN = 64;
constexpr std::size_t POLY_KEY_LEN = 32;
// Texts up to this size (any packet) take the one-pass path, through a
// per-thread scratch buffer of this size plus two blocks.
constexpr std::size_t ONE_PASS_MAX = std::size_t{64} * 1024;

// Fetched once: passing EVP_chacha20_poly1305() would look the
// implementation up again on every initialisation.
const EVP_CIPHER* aead_cipher() {
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    return cipher;
}

const EVP_CIPHER* stream_cipher() {
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
    return cipher;
}

EVP_MAC* poly1305_mac() {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    return mac;
}

constexpr std::uint8_t ZERO_KEY[32] = {};

// A ChaCha20 context under `key` (enciphering; deciphering is the same XOR).
EVP_CIPHER_CTX* new_stream_context(const std::uint8_t* key) {
    static constexpr std::uint8_t zero_iv[16] = {};
    if (stream_cipher() == nullptr) return nullptr;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx != nullptr && EVP_EncryptInit_ex2(ctx, stream_cipher(), key, zero_iv, nullptr) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

EVP_CIPHER_CTX* new_aead_context(bool encrypt, const std::uint8_t* key) {
    if (aead_cipher() == nullptr) return nullptr;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return nullptr;
    const int ok = encrypt ? EVP_EncryptInit_ex2(ctx, aead_cipher(), key, nullptr, nullptr)
                           : EVP_DecryptInit_ex2(ctx, aead_cipher(), key, nullptr, nullptr);
    if (ok != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// What every sealing thread shares between its directions: the Poly1305
// context, keyed afresh for each text; the AEAD contexts for long texts and
// the stream context of the free functions, keyed for one call and then
// re-keyed with zeros, so that no caller's key outlives its call in them;
// and the one-pass scratch buffer. A direction itself holds only its key and
// its keyed stream context.
struct ThreadState {
    EVP_MAC_CTX* mac = poly1305_mac() != nullptr ? EVP_MAC_CTX_new(poly1305_mac()) : nullptr;
    EVP_CIPHER_CTX* seal_aead = new_aead_context(true, ZERO_KEY);
    EVP_CIPHER_CTX* open_aead = new_aead_context(false, ZERO_KEY);
    EVP_CIPHER_CTX* stream = new_stream_context(ZERO_KEY);
    // [key block][text][padding to a whole block]
    std::unique_ptr<std::uint8_t[]> scratch{new std::uint8_t[ONE_PASS_MAX + 2 * BLOCK_LEN]};

    ThreadState() = default;
    ThreadState(const ThreadState&) = delete;
    ThreadState& operator=(const ThreadState&) = delete;
    ~ThreadState() {
        EVP_MAC_CTX_free(mac);
        EVP_CIPHER_CTX_free(seal_aead);
        EVP_CIPHER_CTX_free(open_aead);
        EVP_CIPHER_CTX_free(stream);
    }
};

ThreadState& thread_state() {
    thread_local ThreadState state;
    return state;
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

// ---- One pass (packets) --------------------------------------------------------

// Copies `text` behind a zero block in the scratch and runs the keystream
// for `nonce` over it in place: the Poly1305 key, then the text enciphered
// (or deciphered). Returns the scratch.
std::uint8_t* keystream_pass(EVP_CIPHER_CTX* stream, const std::uint8_t* key, NonceView nonce,
                             ByteSpan text) {
    std::uint8_t* buf = thread_state().scratch.get();
    const std::size_t used = BLOCK_LEN + text.size();
    const std::size_t padded = (used + BLOCK_LEN - 1) / BLOCK_LEN * BLOCK_LEN;
    std::memset(buf, 0, BLOCK_LEN);
    if (!text.empty()) std::memmove(buf + BLOCK_LEN, text.data(), text.size());
    std::memset(buf + used, 0, padded - used);
    // The IV is the 32-bit block counter (0: the key block), then the nonce.
    std::uint8_t iv[16] = {};
    std::memcpy(iv + 4, nonce.data(), NONCE_LEN);
    int written = 0;
    if (EVP_EncryptInit_ex2(stream, nullptr, key, iv, nullptr) != 1 ||
        EVP_EncryptUpdate(stream, buf, &written, buf, static_cast<int>(padded)) != 1 ||
        static_cast<std::size_t>(written) != padded)
        return nullptr;
    return buf;
}

// The Poly1305 tag of the ciphertext (no associated data) under the key at
// the front of `buf`, which is wiped afterwards.
bool poly1305_tag(std::uint8_t* buf, ByteSpan ciphertext, std::uint8_t (&tag)[TAG_LEN]) {
    EVP_MAC_CTX* mac = thread_state().mac;
    // The ciphertext padded to 16 bytes, then the two lengths (associated
    // data: 0) as 8 bytes little-endian each.
    std::uint8_t tail[16 + 16] = {};
    const std::size_t pad = (16 - ciphertext.size() % 16) % 16;
    for (std::size_t i = 0; i < 8; ++i)
        tail[pad + 8 + i] =
            static_cast<std::uint8_t>(static_cast<std::uint64_t>(ciphertext.size()) >> (8 * i));
    std::size_t tag_len = 0;
    const bool ok = mac != nullptr && EVP_MAC_init(mac, buf, POLY_KEY_LEN, nullptr) == 1 &&
                    (ciphertext.empty() || EVP_MAC_update(mac, ciphertext.data(), ciphertext.size()) == 1) &&
                    EVP_MAC_update(mac, tail, pad + 16) == 1 &&
                    EVP_MAC_final(mac, tag, &tag_len, TAG_LEN) == 1 && tag_len == TAG_LEN;
    OPENSSL_cleanse(buf, BLOCK_LEN);
    return ok;
}

bool seal_one_pass(EVP_CIPHER_CTX* stream, const std::uint8_t* key, NonceView nonce, ByteSpan plaintext,
                   std::span<std::uint8_t> out) {
    const std::size_t n = plaintext.size();
    std::uint8_t* buf = keystream_pass(stream, key, nonce, plaintext);
    if (buf == nullptr) return false;
    if (n > 0) std::memcpy(out.data(), buf + BLOCK_LEN, n);
    std::uint8_t tag[TAG_LEN];
    if (!poly1305_tag(buf, ByteSpan(out.data(), n), tag)) return false;
    std::memcpy(out.data() + n, tag, TAG_LEN);
    return true;
}

bool open_one_pass(EVP_CIPHER_CTX* stream, const std::uint8_t* key, NonceView nonce, ByteSpan data,
                   std::span<std::uint8_t> out) {
    const std::size_t n = data.size() - TAG_LEN;
    std::uint8_t* buf = keystream_pass(stream, key, nonce, data.first(n));
    if (buf == nullptr) return false;
    // `data` is still whole here, even when `out` overlaps it.
    std::uint8_t tag[TAG_LEN];
    const bool ok =
        poly1305_tag(buf, data.first(n), tag) && CRYPTO_memcmp(tag, data.data() + n, TAG_LEN) == 0;
    if (ok && n > 0) std::memcpy(out.data(), buf + BLOCK_LEN, n);
    return ok;
}

// ---- Long texts (OpenSSL's AEAD) -------------------------------------------------

// Two ranges of `len` bytes that share bytes without starting at the same
// address. Compared as integers: the ranges may lie in different objects.
bool partly_overlapping(const std::uint8_t* a, const std::uint8_t* b, std::size_t len) {
    const auto x = reinterpret_cast<std::uintptr_t>(a);
    const auto y = reinterpret_cast<std::uintptr_t>(b);
    return x != y && (x < y ? y - x : x - y) < len;
}

bool seal_aead(EVP_CIPHER_CTX* ctx, const std::uint8_t* key, NonceView nonce, ByteSpan plaintext,
               std::span<std::uint8_t> out, ByteSpan aad = {}) {
    if (ctx == nullptr || plaintext.size() >= MAX_TEXT_LEN || out.size() != plaintext.size() + TAG_LEN)
        return false;
    const std::size_t n = plaintext.size();
    // The cipher would overwrite text it has not read yet.
    if (partly_overlapping(plaintext.data(), out.data(), n)) {
        std::memmove(out.data(), plaintext.data(), n);
        plaintext = ByteSpan(out.data(), n);
    }
    if (EVP_EncryptInit_ex2(ctx, nullptr, key, nonce.data(), nullptr) != 1) return false;
    if (!add_aad(ctx, true, aad)) return false;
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

// On failure out's first data.size() - TAG_LEN bytes are zero: OpenSSL
// deciphers before it checks the tag.
bool open_aead(EVP_CIPHER_CTX* ctx, const std::uint8_t* key, NonceView nonce, ByteSpan data,
               std::span<std::uint8_t> out, ByteSpan aad = {}) {
    if (ctx == nullptr || data.size() < TAG_LEN) return false;
    const std::size_t n = data.size() - TAG_LEN;
    if (n >= MAX_TEXT_LEN || out.size() < n) return false;
    // The tag first: moving the ciphertext may overwrite it.
    std::uint8_t tag[TAG_LEN];
    std::copy_n(data.data() + n, TAG_LEN, tag);
    const std::uint8_t* in = data.data();
    if (partly_overlapping(in, out.data(), n)) {
        std::memmove(out.data(), in, n);
        in = out.data();
    }
    bool ok = EVP_DecryptInit_ex2(ctx, nullptr, key, nonce.data(), nullptr) == 1 && set_tag(ctx, tag) &&
              add_aad(ctx, false, aad) && update(ctx, false, in, n, out.data());
    int tail = 0;
    // The tag comparison inside Final is constant-time.
    ok = ok && EVP_DecryptFinal_ex(ctx, out.data() + n, &tail) == 1 && tail == 0;
    if (!ok && n > 0) OPENSSL_cleanse(out.data(), n);
    return ok;
}

// ---- Either path -------------------------------------------------------------------

// Ciphertext then tag into out (plaintext.size() + TAG_LEN bytes) under `key`.
// `stream` is a ChaCha20 context; `stream_keyed`: it holds `key` already.
bool seal_with(EVP_CIPHER_CTX* stream, bool stream_keyed, const std::uint8_t* key, NonceView nonce,
               ByteSpan plaintext, std::span<std::uint8_t> out) {
    if (stream == nullptr || out.size() != plaintext.size() + TAG_LEN) return false;
    if (plaintext.size() <= ONE_PASS_MAX)
        return seal_one_pass(stream, stream_keyed ? nullptr : key, nonce, plaintext, out);
    EVP_CIPHER_CTX* aead = thread_state().seal_aead;
    const bool ok = seal_aead(aead, key, nonce, plaintext, out);
    if (aead != nullptr) EVP_EncryptInit_ex2(aead, nullptr, ZERO_KEY, nullptr, nullptr);
    return ok;
}

// Plaintext of data (ciphertext then tag) into out; on failure out's first
// data.size() - TAG_LEN bytes are zero.
bool open_with(EVP_CIPHER_CTX* stream, bool stream_keyed, const std::uint8_t* key, NonceView nonce,
               ByteSpan data, std::span<std::uint8_t> out) {
    if (stream == nullptr || data.size() < TAG_LEN) return false;
    const std::size_t n = data.size() - TAG_LEN;
    if (n > ONE_PASS_MAX) {
        EVP_CIPHER_CTX* aead = thread_state().open_aead;
        const bool ok = open_aead(aead, key, nonce, data, out);
        if (aead != nullptr) EVP_DecryptInit_ex2(aead, nullptr, ZERO_KEY, nullptr, nullptr);
        return ok;
    }
    if (out.size() < n) return false;
    const bool ok = open_one_pass(stream, stream_keyed ? nullptr : key, nonce, data, out);
    if (!ok && n > 0) OPENSSL_cleanse(out.data(), n);
    return ok;
}

// What a Sealer or an Opener holds: its key, for texts longer than a packet,
// and its keyed stream context.
struct Direction {
    explicit Direction(const Key32& k) : key(k), stream(new_stream_context(k.data())) {}
    ~Direction() { EVP_CIPHER_CTX_free(stream); }
    Direction(const Direction&) = delete;
    Direction& operator=(const Direction&) = delete;
    Key32 key;
    EVP_CIPHER_CTX* stream;
};

// The free functions: the thread's stream context, keyed for the call.
bool seal_once(const Key32& key, NonceView nonce, ByteSpan plaintext, std::span<std::uint8_t> out) {
    EVP_CIPHER_CTX* stream = thread_state().stream;
    const bool ok = seal_with(stream, false, key.data(), nonce, plaintext, out);
    if (stream != nullptr) EVP_EncryptInit_ex2(stream, nullptr, ZERO_KEY, nullptr, nullptr);
    return ok;
}

bool open_once(const Key32& key, NonceView nonce, ByteSpan data, std::span<std::uint8_t> out) {
    EVP_CIPHER_CTX* stream = thread_state().stream;
    const bool ok = open_with(stream, false, key.data(), nonce, data, out);
    if (stream != nullptr) EVP_EncryptInit_ex2(stream, nullptr, ZERO_KEY, nullptr, nullptr);
    return ok;
}

}  // namespace

Nonce counter_nonce(std::uint64_t counter) noexcept {
    Nonce nonce{};
    for (std::size_t i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(counter >> (8 * i));
    return nonce;
}

// ---- Sealer ------------------------------------------------------------------

struct Sealer::Ctx : Direction {
    using Direction::Direction;
};

Sealer::Sealer(const Key32& key) : ctx_(new Ctx(key)) {}
Sealer::~Sealer() { delete ctx_; }
Sealer::Sealer(Sealer&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}
Sealer& Sealer::operator=(Sealer&& other) noexcept {
    std::swap(ctx_, other.ctx_);
    return *this;
}

Status Sealer::seal_to(NonceView nonce, ByteSpan plaintext, std::span<std::uint8_t> out) {
    if (ctx_ == nullptr || !seal_with(ctx_->stream, true, ctx_->key.data(), nonce, plaintext, out))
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

struct Opener::Ctx : Direction {
    using Direction::Direction;
};

Opener::Opener(const Key32& key) : ctx_(new Ctx(key)) {}
Opener::~Opener() { delete ctx_; }
Opener::Opener(Opener&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}
Opener& Opener::operator=(Opener&& other) noexcept {
    std::swap(ctx_, other.ctx_);
    return *this;
}

Result<std::size_t> Opener::open_to(NonceView nonce, ByteSpan data, std::span<std::uint8_t> out) {
    if (ctx_ == nullptr || !open_with(ctx_->stream, true, ctx_->key.data(), nonce, data, out))
        return fail("Decryption error");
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
    Bytes out(plaintext.size() + TAG_LEN);
    if (!seal_once(key, nonce, plaintext, out)) return fail("Encryption error");
    return out;
}

Result<Bytes> aead_decrypt(const Key32& key, NonceView nonce, ByteSpan data) {
    if (data.size() < TAG_LEN) return fail("Decryption error");
    Bytes out(data.size() - TAG_LEN);
    if (!open_once(key, nonce, data, out)) return fail("Decryption error");
    return out;
}

namespace detail {

Result<Bytes> aead_encrypt_with_ad(const Key32& key, ByteSpan nonce, ByteSpan aad, ByteSpan plaintext) {
    if (nonce.size() != NONCE_LEN) return fail("Encryption error");
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(new_aead_context(true, key.data()),
                                                                        &EVP_CIPHER_CTX_free);
    Bytes out(plaintext.size() + TAG_LEN);
    if (!seal_aead(ctx.get(), nullptr, NonceView(nonce.data(), NONCE_LEN), plaintext, out, aad)) {
        return fail("Encryption error");
    }
    return out;
}

Result<Bytes> aead_decrypt_with_ad(const Key32& key, ByteSpan nonce, ByteSpan aad, ByteSpan data) {
    if (nonce.size() != NONCE_LEN || data.size() < TAG_LEN) return fail("Decryption error");
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(new_aead_context(false, key.data()),
                                                                        &EVP_CIPHER_CTX_free);
    Bytes out(data.size() - TAG_LEN);
    if (!open_aead(ctx.get(), nullptr, NonceView(nonce.data(), NONCE_LEN), data, out, aad)) {
        return fail("Decryption error");
    }
    return out;
}

}  // namespace detail

}  // namespace velmora
