// Wire protocol hot paths: sealing and opening packets, cutting frames off a
// receive buffer, and the per-handshake key work ("the crypto bound": one
// X25519 agreement and one Ed25519 verification).
//
// The "allocs" counter is heap allocations per operation, counted by the
// replaced operator new below.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "velmora/crypto.hpp"
#include "velmora/frame.hpp"

namespace {
std::atomic<std::uint64_t> g_allocs{0};
}

// The replaced pair below allocates with malloc and frees with free, which
// g++ cannot see through once the operators are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
    // Relaxed ordering is enough here because the counter is only read as a running total and
    // orders no other memory.
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    // A zero-byte request asks malloc for one byte, so the result is still a distinct non-null
    // block.
    if (void* p = std::malloc(n ? n : 1)) return p;
    // Throwing on failure, rather than returning null, keeps the contract of the throwing operator
    // new.
    throw std::bad_alloc();
}
// Both the plain and the sized delete go to free, to pair with the malloc in the replaced operator
// new.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace velmora;

namespace {

// The X25519 secret is generated once, on the first call, and reused by every benchmark. Key
// generation stays out of the timed loops, and sealer, opener and the free AEAD calls all share
// one key.
const Key32& bench_key() {
    static const Key32 key = generate_x25519_secret();
    return key;
}

// Averages the allocations made since `before` over the iterations: for example, 3000 allocations
// over 1000 iterations report 3. Bytes processed take range(0) as the payload size, so only
// benchmarks registered with a size Arg call this.
void report_allocs(benchmark::State& state, std::uint64_t before) {
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(g_allocs.load() - before), benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Sealer_seal(benchmark::State& state) {
    Sealer sealer(bench_key());
    const Bytes packet(static_cast<std::size_t>(state.range(0)), 0x45);
    // The nonce counter rises every iteration, so no nonce is used twice under the shared key.
    std::uint64_t counter = 0;
    const auto before = g_allocs.load();
    for (auto _ : state) {
        auto sealed = sealer.seal(counter_nonce(counter++), packet);
        benchmark::DoNotOptimize(sealed);
    }
    report_allocs(state, before);
}

// One ciphertext, sealed before the loop, is opened again on each iteration, so a single nonce
// serves both the sealing and every open.
void BM_Opener_open_shared(benchmark::State& state) {
    Opener opener(bench_key());
    const Nonce nonce = counter_nonce(5);
    // The dereference expects aead_encrypt to succeed; it runs once, outside the timing.
    const Bytes sealed =
        *aead_encrypt(bench_key(), nonce, Bytes(static_cast<std::size_t>(state.range(0)), 0x45));
    const auto before = g_allocs.load();
    for (auto _ : state) {
        auto opened = opener.open_shared(nonce, sealed);
        benchmark::DoNotOptimize(opened);
    }
    report_allocs(state, before);
}

void BM_aead_encrypt(benchmark::State& state) {
    const Bytes packet(static_cast<std::size_t>(state.range(0)), 0x45);
    std::uint64_t counter = 0;
    const auto before = g_allocs.load();
    for (auto _ : state) {
        auto sealed = aead_encrypt(bench_key(), counter_nonce(counter++), packet);
        benchmark::DoNotOptimize(sealed);
    }
    report_allocs(state, before);
}

// Mirrors BM_Opener_open_shared through the free function, with the same fixed nonce and one
// pre-sealed input.
void BM_aead_decrypt(benchmark::State& state) {
    const Nonce nonce = counter_nonce(5);
    const Bytes sealed =
        *aead_encrypt(bench_key(), nonce, Bytes(static_cast<std::size_t>(state.range(0)), 0x45));
    const auto before = g_allocs.load();
    for (auto _ : state) {
        auto opened = aead_decrypt(bench_key(), nonce, sealed);
        benchmark::DoNotOptimize(opened);
    }
    report_allocs(state, before);
}

// The writer's way: one buffer holding [len][type][nonce][ciphertext][tag].
void BM_Sealer_seal_to_frame(benchmark::State& state) {
    Sealer sealer(bench_key());
    const Bytes packet(static_cast<std::size_t>(state.range(0)), 0x45);
    std::uint64_t counter = 0;
    const auto before = g_allocs.load();
    for (auto _ : state) {
        const Nonce nonce = counter_nonce(counter++);
        Bytes frame;
        // The returned payload area is NONCE_LEN + packet + TAG_LEN bytes inside `frame`, after
        // the header that encode_frame has written.
        auto payload = encode_frame(frame, PacketType::Data, NONCE_LEN + packet.size() + TAG_LEN, false);
        std::copy(nonce.begin(), nonce.end(), payload->begin());
        // The nonce goes first in the payload. seal_to then fills the span after it with the
        // ciphertext and the tag, in place.
        auto st = sealer.seal_to(nonce, packet, payload->subspan(NONCE_LEN));
        benchmark::DoNotOptimize(st);
        benchmark::DoNotOptimize(frame);
    }
    report_allocs(state, before);
}

void BM_decode_frame(benchmark::State& state) {
    // The stream holds exactly this many copies of one encoded 1300-byte Data frame. A full batch
    // of decode_frame calls therefore finds a whole frame on each call and empties the buffer.
    constexpr std::size_t kFrames = 1024;
    auto frame = new_frame(PacketType::Data, Bytes(1300, 0x45));
    Bytes one;
    (void)encode_frame(one, *frame, false);
    Bytes stream;
    for (std::size_t i = 0; i < kFrames; ++i) stream.insert(stream.end(), one.begin(), one.end());
    std::uint64_t frames = 0;
    std::uint64_t allocs = 0;
    // KeepRunningBatch counts kFrames iterations per pass, so the reported time is per decoded
    // frame.
    while (state.KeepRunningBatch(kFrames)) {
        // Refilling a fresh buffer and taking the allocation snapshot happen with timing paused,
        // because they are setup rather than decoding.
        state.PauseTiming();
        RecvBuffer buffer(stream.size());
        buffer.append(stream);
        const auto before = g_allocs.load();
        state.ResumeTiming();
        for (std::size_t i = 0; i < kFrames; ++i) {
            auto r = decode_frame(buffer);
            benchmark::DoNotOptimize(r);
        }
        state.PauseTiming();
        // The allocations are summed by hand instead of through report_allocs, so that allocations
        // made by the paused refill stay out of the count.
        allocs += g_allocs.load() - before;
        frames += kFrames;
        state.ResumeTiming();
    }
    // Allocations per decoded frame: for example, 2048 allocations over two passes of 1024 frames
    // give 2.
    state.counters["allocs"] = static_cast<double>(allocs) / static_cast<double>(frames);
}

void BM_derive_session_keys(benchmark::State& state) {
    // A random 32-byte value is used as the shared input; only the cost of the derivation is
    // measured.
    const Key32 shared = generate_x25519_secret();
    const auto client = x25519_public_key(generate_x25519_secret());
    const auto server = x25519_public_key(generate_x25519_secret());
    for (auto _ : state) {
        SessionKeys keys = derive_session_keys(shared, client, server);
        benchmark::DoNotOptimize(keys);
    }
}

void BM_x25519_shared_secret(benchmark::State& state) {
    const Key32 secret = generate_x25519_secret();
    const auto peer = x25519_public_key(generate_x25519_secret());
    for (auto _ : state) {
        Key32 shared = x25519_shared_secret(secret, peer);
        benchmark::DoNotOptimize(shared);
    }
}

// RFC 8032 section 7.1, test 3.
const PublicKey32 kEdKey = {0xfc, 0x51, 0xcd, 0x8e, 0x62, 0x18, 0xa1, 0xa3, 0x8d, 0xa4, 0x7e,
                            0xd0, 0x02, 0x30, 0xf0, 0x58, 0x08, 0x16, 0xed, 0x13, 0xba, 0x33,
                            0x03, 0xac, 0x5d, 0xeb, 0x91, 0x15, 0x48, 0x90, 0x80, 0x25};
const Bytes kEdMsg = {0xaf, 0x82};
const Bytes kEdSig = {0x62, 0x91, 0xd6, 0x57, 0xde, 0xec, 0x24, 0x02, 0x48, 0x27, 0xe6, 0x9c, 0x3a,
                      0xbe, 0x01, 0xa3, 0x0c, 0xe5, 0x48, 0xa2, 0x84, 0x74, 0x3a, 0x44, 0x5e, 0x36,
                      0x80, 0xd7, 0xdb, 0x5a, 0xc3, 0xac, 0x18, 0xff, 0x9b, 0x53, 0x8d, 0x16, 0xf2,
                      0x90, 0xae, 0x67, 0xf7, 0x60, 0x98, 0x4d, 0xc6, 0x59, 0x4a, 0x7c, 0x15, 0xe9,
                      0x71, 0x6e, 0xd2, 0x8d, 0xc0, 0x27, 0xbe, 0xce, 0xea, 0x1e, 0xc4, 0x0a};

void BM_verify_signature(benchmark::State& state) {
    for (auto _ : state) {
        auto st = verify_signature(kEdKey, kEdMsg, kEdSig);
        // The test vector is expected to verify. On failure the run stops with an error, so that
        // no rejection path is timed by mistake.
        if (!st) state.SkipWithError("vector did not verify");
        benchmark::DoNotOptimize(st);
    }
}

// One X25519 agreement and one Ed25519 verification run in each iteration, so each iteration's
// time reads as one handshake's public-key cost.
void BM_crypto_bound(benchmark::State& state) {
    const Key32 secret = generate_x25519_secret();
    const auto peer = x25519_public_key(generate_x25519_secret());
    for (auto _ : state) {
        Key32 shared = x25519_shared_secret(secret, peer);
        auto st = verify_signature(kEdKey, kEdMsg, kEdSig);
        benchmark::DoNotOptimize(shared);
        benchmark::DoNotOptimize(st);
    }
}

}  // namespace

// Each Arg becomes state.range(0): the payload size, which is also the byte count credited per
// iteration.
BENCHMARK(BM_Sealer_seal)->Arg(64)->Arg(1300)->Arg(65507);
BENCHMARK(BM_Opener_open_shared)->Arg(64)->Arg(1300)->Arg(65507);
BENCHMARK(BM_Sealer_seal_to_frame)->Arg(1300);
BENCHMARK(BM_aead_encrypt)->Arg(64)->Arg(1300)->Arg(65507);
BENCHMARK(BM_aead_decrypt)->Arg(64)->Arg(1300)->Arg(65507);
// No Arg is given because BM_decode_frame never reads range(0) and sets its own allocation
// counter.
BENCHMARK(BM_decode_frame);
BENCHMARK(BM_derive_session_keys);
BENCHMARK(BM_x25519_shared_secret);
BENCHMARK(BM_verify_signature);
BENCHMARK(BM_crypto_bound);

BENCHMARK_MAIN();
