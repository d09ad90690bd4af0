// The TUN task's per-packet work without system calls, and the queue's own costs.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <memory>
#include <vector>

#include "session/session_map.hpp"
#include "tun_device/tun_device.hpp"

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
    auto buffer = std::make_shared_for_overwrite<std::uint8_t[]>(TUN_READ_SIZE);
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

// The same with the fresh 8192-byte buffer that every read gets.
void BM_RouteToSessionWithReadBuffer(benchmark::State& state) {
    Sessions sessions(1000);
    for (auto _ : state) {
        auto buffer = std::make_shared_for_overwrite<std::uint8_t[]>(TUN_READ_SIZE);
        buffer[16] = 10, buffer[17] = 9, buffer[18] = 0, buffer[19] = 7;
        const std::uint8_t* data = buffer.get();
        SharedBytes packet(std::shared_ptr<const void>(std::move(buffer)), data, 1400);
        auto sender = sessions.lookup(*tun_packet_destination(packet));
        sender->try_send(packet);
        benchmark::DoNotOptimize(sessions.receivers[7].try_receive());
    }
}
BENCHMARK(BM_RouteToSessionWithReadBuffer);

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
    const std::int64_t batch = 100000;
    auto packet = SharedBytes::copy_of(std::vector<std::uint8_t>(1400));
    for (auto _ : state) {
        asio::io_context producer, consumer;
        auto [tx, rx] = make_bounded_queue<SharedBytes>(PACKET_QUEUE_CAPACITY);
        asio::co_spawn(
            producer,
            [tx = std::move(tx), packet, batch]() mutable -> asio::awaitable<void> {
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
