// The per-packet work of both data paths, without the system calls:
//
//   towards a peer:      destination bytes --> SessionMap lookup (mutex) --> PacketQueue
//                        --> seal into the writer's batch buffer (next nonce, frame and record headers)
//   towards the interface: socket bytes in the receive buffer --> decode_frame --> open
//                        --> written from the opened buffer (the write itself left out)
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstring>
#include <memory>
#include <vector>

#include "runtime/queue.hpp"
#include "session/serve.hpp"
#include "session/writer.hpp"
#include "tun_device/tun_device.hpp"
#include "velmora/crypto.hpp"
#include "velmora/frame.hpp"

namespace velmora {
namespace {

Key32 bench_key() {
    Key32 key;
    std::memset(key.data(), 0x5a, key.size());
    return key;
}

// An IPv4-looking packet of `size` bytes bound for 10.0.x.y.
Bytes packet_to(std::size_t size, std::uint8_t x, std::uint8_t y) {
    Bytes p(size, 0x11);
    p[0] = 0x45;
    p[16] = 10, p[17] = 0, p[18] = x, p[19] = y;
    return p;
}

void BM_TowardsPeer(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    const bool stealth = state.range(1) != 0;
    boost::asio::io_context ioc;
    ConnectionWriter writer(std::make_shared<boost::asio::ip::tcp::socket>(ioc), bench_key(), stealth);

    // 256 sessions in the map; the packets go to one of them.
    SessionMap sessions;
    std::vector<PacketQueueReceiver> receivers;
    for (int i = 0; i < 256; ++i) {
        auto [tx, rx] = make_bounded_queue<SharedBytes>(PACKET_QUEUE_CAPACITY);
        sessions.insert_or_replace(IpAddress::v4({10, 0, 1, static_cast<std::uint8_t>(i)}),
                                   SessionEntry{static_cast<std::uint64_t>(i), std::move(tx)});
        receivers.push_back(std::move(rx));
    }
    // The TUN task hands each packet on in the buffer it was read into.
    const SharedBytes packet = SharedBytes::from_vector(packet_to(size, 1, 42));
    PacketQueueReceiver& rx = receivers[42];
    Bytes batch;
    batch.reserve(64 * (size + 64));
    std::size_t in_batch = 0;

    for (auto _ : state) {
        auto destination = tun_packet_destination(packet);
        auto sender = sessions.find_sender(*destination);
        SharedBytes queued = packet;
        sender->try_send(queued);
        auto taken = rx.try_receive();
        if (++in_batch == 64) {  // the writer's batch bound
            batch.clear();
            in_batch = 0;
        }
        Status st = writer.append_data_frame(*taken, batch);
        benchmark::DoNotOptimize(st);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_TowardsPeer)->ArgsProduct({{64, 1400, 8192}, {0, 1}})->ArgNames({"size", "stealth"});

void BM_TowardsInterface(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    // What the peer sends: one sealed Data frame, as it arrives on the socket.
    const Bytes packet = packet_to(size, 0, 1);
    const Nonce nonce = counter_nonce(7);
    auto sealed = aead_encrypt(bench_key(), nonce, packet);
    Bytes payload(NONCE_LEN + sealed->size());
    std::memcpy(payload.data(), nonce.data(), NONCE_LEN);
    std::memcpy(payload.data() + NONCE_LEN, sealed->data(), sealed->size());
    Bytes wire;
    (void)encode_frame(wire, Frame{SharedBytes::from_vector(std::move(payload)), PacketType::Data}, false);

    Opener opener(bench_key());
    RecvBuffer recv(8192);

    for (auto _ : state) {
        // Stands in for the socket read landing in the buffer's spare room.
        recv.reserve(wire.size());
        std::memcpy(recv.writable().data(), wire.data(), wire.size());
        recv.commit(wire.size());
        auto frame = decode_frame(recv);
        const SharedBytes& body = (*frame)->payload;
        auto plain = opener.open_shared(NonceView(body.data(), NONCE_LEN), body.span().subspan(NONCE_LEN));
        benchmark::DoNotOptimize(plain->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_TowardsInterface)->Arg(64)->Arg(1400)->Arg(8192)->ArgName("size");

// Registration and the conditional removal, once per session.
void BM_RegisterAndUnregister(benchmark::State& state) {
    SessionMap sessions;
    for (int i = 0; i < 256; ++i) {
        auto [tx, rx] = make_bounded_queue<SharedBytes>(4);
        sessions.insert_or_replace(IpAddress::v4({10, 0, 2, static_cast<std::uint8_t>(i)}),
                                   SessionEntry{static_cast<std::uint64_t>(i), std::move(tx)});
    }
    const IpAddress address = IpAddress::v4({10, 0, 3, 1});
    std::uint64_t id = 1000;
    for (auto _ : state) {
        auto [tx, rx] = make_bounded_queue<SharedBytes>(PACKET_QUEUE_CAPACITY);
        sessions.insert_or_replace(address, SessionEntry{id, std::move(tx)});
        benchmark::DoNotOptimize(sessions.remove_if_own(address, id));
        ++id;
    }
}
BENCHMARK(BM_RegisterAndUnregister);

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
