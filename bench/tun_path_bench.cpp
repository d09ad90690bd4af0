// The TUN tasks' per-packet work without system calls (routing, cutting
// super-packets, merging segments), and the queue's own costs.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/buffer_pool.hpp"
#include "session/session_map.hpp"
#include "tun_device/tun_device.hpp"
#include "velmora/tun_offload.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;

struct Sessions {
    SharedSessionMap map = std::make_shared<SessionMap>();
    std::vector<PacketQueueReceiver> receivers;
    // The map as the TUN task sees it, made the way start-up makes it.
    SessionLookup lookup = [map = map](const IpAddress& destination) {
        return map->find_sender(destination);
    };

    explicit Sessions(int count) {
        for (int i = 0; i < count; ++i) {
            auto [tx, rx] = make_bounded_queue<SharedBytes>(PACKET_QUEUE_CAPACITY);
            auto address =
                IpAddress::v4({10, 9, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)});
            map->insert_or_replace(address, SessionEntry{static_cast<std::uint64_t>(i), std::move(tx)});
            receivers.push_back(std::move(rx));
        }
    }
};

std::shared_ptr<std::uint8_t[]> packet_buffer(std::uint8_t last_octet) {
    auto buffer = std::make_shared_for_overwrite<std::uint8_t[]>(2048);
    std::fill_n(buffer.get(), 1400, std::uint8_t{0});
    buffer[0] = 0x45;
    buffer[16] = 10, buffer[17] = 9, buffer[18] = 0, buffer[19] = last_octet;
    return buffer;
}

// Interface to session: destination, one locked lookup with a sender copy
// through the TUN task's SessionLookup, hand-over to the PacketQueue, and the
// writer taking it.
void BM_RouteToSession(benchmark::State& state) {
    Sessions sessions(static_cast<int>(state.range(0)));
    auto buffer = packet_buffer(7);
    SharedBytes packet(buffer, buffer.get(), 1400);
    for (auto _ : state) {
        auto destination = tun_packet_destination(packet);
        auto sender = sessions.lookup(*destination);
        SharedBytes item = packet;
        sender->try_send(item);
        benchmark::DoNotOptimize(sessions.receivers[7].try_receive());
    }
}
BENCHMARK(BM_RouteToSession)->Arg(16)->Arg(1000);

// A TCP/IPv4 super-packet of `payload` bytes as an offloading interface hands
// it over, with its virtio-net header asking for segments of `mss` bytes.
Bytes super_packet(std::size_t payload, std::uint16_t mss, VnetHeader& header) {
    Bytes p(40 + payload, 0xab);
    const std::size_t total = p.size();
    std::fill_n(p.begin(), 40, std::uint8_t{0});
    p[0] = 0x45;
    store_be16(&p[2], static_cast<std::uint16_t>(total));
    p[6] = 0x40;  // DF
    p[8] = 64, p[9] = 6;
    p[12] = 10, p[13] = 9, p[14] = 0, p[15] = 1;
    p[16] = 10, p[17] = 9, p[18] = 0, p[19] = 7;
    p[20] = 0x14, p[21] = 0x51, p[22] = 0xc3, p[23] = 0x50;  // ports 5201 -> 50000
    p[27] = 1;                                               // sequence number
    p[32] = 0x50, p[33] = 0x10;                              // 20-byte header, ACK
    p[34] = 0xff, p[35] = 0xff;                              // window
    header = VnetHeader{VNET_F_NEEDS_CSUM, VNET_GSO_TCPV4, 40, mss, 20, 16};
    return p;
}

// The split plan of such a super-packet; the benchmark is skipped if it is
// refused.
std::optional<SplitPlan> planned(benchmark::State& state, const VnetHeader& header, ByteSpan packet) {
    auto plan = plan_split(header, packet);
    if (!plan) state.SkipWithError("the super-packet was refused");
    return plan;
}

// Interface to session for one read of a 64 KiB super-packet: the cut into
// MTU-sized segments with their checksums (the TUN task's one copy), then
// the lookup and the hand-over of each segment.
void BM_SplitSuperPacketToSession(benchmark::State& state) {
    Sessions sessions(1000);
    VnetHeader header;
    const Bytes packet = super_packet(65000, 1448, header);
    const auto plan = planned(state, header, packet);
    if (!plan) return;
    BufferPool pool(4);
    std::vector<SharedBytes> segments;
    for (auto _ : state) {
        auto buffer = pool.take(plan->bytes);
        std::shared_ptr<const void> owner(buffer);
        segments.clear();
        split_offloaded(header, packet, {buffer.get(), plan->bytes}, [&](std::size_t at, std::size_t length) {
            segments.emplace_back(owner, buffer.get() + at, length);
        });
        auto sender = sessions.lookup(*tun_packet_destination(segments.front()));
        for (auto& segment : segments) sender->try_send(segment);
        while (sessions.receivers[7].try_receive()) {
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(packet.size()));
    state.counters["segments"] = static_cast<double>(plan->packets);
}
BENCHMARK(BM_SplitSuperPacketToSession);

// Session to interface: the segments of one such run, as a peer's frames
// bring them, merged into one super-packet (checksums verified, headers
// fixed) and handed to the write.
void BM_MergeSegments(benchmark::State& state) {
    VnetHeader header;
    const Bytes packet = super_packet(65000, 1448, header);
    const auto plan = planned(state, header, packet);
    if (!plan) return;
    Bytes cut(plan->bytes);
    std::vector<ByteSpan> segments;
    split_offloaded(header, packet, cut, [&](std::size_t at, std::size_t length) {
        segments.emplace_back(cut.data() + at, length);
    });
    GroBatch batch;
    std::size_t frames = 0;
    for (auto _ : state) {
        for (auto segment : segments) batch.add(segment);
        batch.flush([&](ByteSpan frame) {
            benchmark::DoNotOptimize(frame.data());
            ++frames;
        });
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(packet.size()));
    state.counters["frames_per_run"] =
        benchmark::Counter(static_cast<double>(frames) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_MergeSegments);

void BM_QueueTrySendTryReceive(benchmark::State& state) {
    auto [tx, rx] = make_bounded_queue<SharedBytes>(PACKET_QUEUE_CAPACITY);
    auto packet = SharedBytes::copy_of(std::vector<std::uint8_t>(1400));
    for (auto _ : state) {
        SharedBytes item = packet;
        tx.try_send(item);
        benchmark::DoNotOptimize(rx.try_receive());
    }
}
BENCHMARK(BM_QueueTrySendTryReceive);

// Coroutine send and receive across two tasks on one thread, the receiver
// parking whenever the queue runs dry: per item.
void BM_QueueAwaitSendReceive(benchmark::State& state) {
    const auto batch = state.range(0);
    auto packet = SharedBytes::copy_of(std::vector<std::uint8_t>(1400));
    for (auto _ : state) {
        asio::io_context io;
        auto [tx, rx] = make_bounded_queue<SharedBytes>(PACKET_QUEUE_CAPACITY);
        asio::co_spawn(
            io,
            [tx = std::move(tx), packet, batch]() mutable -> asio::awaitable<void> {
                for (std::int64_t i = 0; i < batch; ++i) co_await tx.send(packet);
            },
            asio::detached);
        asio::co_spawn(
            io,
            [rx = std::move(rx)]() mutable -> asio::awaitable<void> {
                while (auto item = co_await rx.receive()) benchmark::DoNotOptimize(*item);
            },
            asio::detached);
        io.run();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_QueueAwaitSendReceive)->Arg(10000);

// Two threads: producer and consumer on separate io_contexts, handing over
// through a full-sized queue.
void BM_QueueAcrossThreads(benchmark::State& state) {
    constexpr std::int64_t batch = 100000;
    auto packet = SharedBytes::copy_of(std::vector<std::uint8_t>(1400));
    for (auto _ : state) {
        asio::io_context producer, consumer;
        auto [tx, rx] = make_bounded_queue<SharedBytes>(PACKET_QUEUE_CAPACITY);
        asio::co_spawn(
            producer,
            [tx = std::move(tx), packet]() mutable -> asio::awaitable<void> {
                for (std::int64_t i = 0; i < batch; ++i) co_await tx.send(packet);
            },
            asio::detached);
        asio::co_spawn(
            consumer,
            [rx = std::move(rx)]() mutable -> asio::awaitable<void> {
                while (auto item = co_await rx.receive()) benchmark::DoNotOptimize(*item);
            },
            asio::detached);
        std::thread t([&] { producer.run(); });
        consumer.run();
        t.join();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_QueueAcrossThreads)->UseRealTime();

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
