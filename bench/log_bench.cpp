// The cost of a log statement: one that the filter suppresses, and one that is
// formatted and written (into /dev/null). "allocs/op" counts operator new calls.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "log/log.hpp"

namespace {
std::atomic<std::uint64_t> allocations{0};
}

// g++ 12 takes the malloc/free pair of these replacements for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace velmora;

void install(const char* filter) {
    static int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    log::replace_for_testing(log::LoggerSettings{log::Filter::from_environment_value(filter), true, null_fd});
}

void report_allocations(benchmark::State& state, std::uint64_t before) {
    state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(allocations.load() - before),
                                                     benchmark::Counter::kAvgIterations);
}

// Below the process-wide maximum level: one comparison.
void BM_SuppressedBelowMaxLevel(benchmark::State& state) {
    install("info");
    std::string peer = "203.0.113.7:50000";
    auto before = allocations.load();
    for (auto _ : state) {
        VLOG_DEBUG(log::CONNECTION, "Connection from {} closed: {}", peer, "early eof");
        benchmark::ClobberMemory();
    }
    report_allocations(state, before);
}
BENCHMARK(BM_SuppressedBelowMaxLevel);

// Within the maximum level but refused for this target: the cached verdict.
void BM_SuppressedByTarget(benchmark::State& state) {
    install("warn,velmora_server::tun_device=debug");
    std::string peer = "203.0.113.7:50000";
    auto before = allocations.load();
    for (auto _ : state) {
        VLOG_DEBUG(log::CONNECTION, "Connection from {} closed: {}", peer, "early eof");
        benchmark::ClobberMemory();
    }
    report_allocations(state, before);
}
BENCHMARK(BM_SuppressedByTarget);

void BM_WrittenLine(benchmark::State& state) {
    install("info");
    std::string peer = "203.0.113.7:50000";
    VLOG_INFO(log::SERVER, "New connection from {}", peer);  // warm the thread's buffers
    auto before = allocations.load();
    for (auto _ : state) VLOG_INFO(log::SERVER, "New connection from {}", peer);
    report_allocations(state, before);
}
BENCHMARK(BM_WrittenLine);

void BM_WrittenLineWithEscapes(benchmark::State& state) {
    install("info");
    std::string text(200, 'a');
    text[100] = '\x1b';
    VLOG_WARN(log::CONNECTION, "Handshake failed: {}", text);
    auto before = allocations.load();
    for (auto _ : state) VLOG_WARN(log::CONNECTION, "Handshake failed: {}", text);
    report_allocations(state, before);
}
BENCHMARK(BM_WrittenLineWithEscapes);

// The layout alone, without the clock and the write.
void BM_LineLayout(benchmark::State& state) {
    std::string line;
    const auto now = std::chrono::system_clock::now();
    for (auto _ : state) {
        line.clear();
        log::append_line(line, now, log::Level::Info, log::SERVER, "New connection from 203.0.113.7:50000",
                         true);
        benchmark::DoNotOptimize(line.data());
    }
}
BENCHMARK(BM_LineLayout);

}  // namespace

BENCHMARK_MAIN();
