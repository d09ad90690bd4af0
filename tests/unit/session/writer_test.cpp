// The writer task against a real loopback connection: Data frames sealed in
// nonce order, Pong answers, the frame limits of both modes and the
// half-close at the end.
#include "session/writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "log/log.hpp"
#include "runtime/queue.hpp"
#include "support/log_capture.hpp"
#include "support/needs.hpp"
#include "velmora/crypto.hpp"
#include "velmora/frame.hpp"
#include "velmora/tls.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Every byte of the key is `fill`, so the writer and the test's own decryption agree on a key
// given only one byte; the writer always gets fill 0x42 from start_writer.
Key32 test_key(std::uint8_t fill) {
    Key32 key;
    std::memset(key.data(), fill, key.size());
    return key;
}

// Size and fill tell packets apart after decryption: the ordering test sends packet i as 100 + i
// bytes of value i.
SharedBytes packet_of(std::size_t size, std::uint8_t fill) {
    return SharedBytes::from_vector(Bytes(size, fill));
}

using test::LogCapture;

// A writer on the server end of a loopback connection; the test reads the
// other end with blocking, bounded reads.
class WriterFixture : public ::testing::Test {
protected:
    // Port 0 lets the kernel pick a free loopback port. The client connects before accept() runs
    // because the kernel completes the handshake into the acceptor's backlog; the accepted socket
    // becomes the writer's end and the acceptor closes when SetUp returns.
    void SetUp() override {
        tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        client = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(acceptor.local_endpoint().port());
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // Bounds each blocking recv at 10 s, so a writer that never half-closes makes
        // read_until_eof fail instead of hanging the test.
        timeval tv{10, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        server = std::make_shared<tcp::socket>(acceptor.accept());
    }
    // The runner is joined before the client closes, so the writer task has finished with the
    // connection first; the ordering test also calls this by hand between its two passes.
    void TearDown() override {
        if (runner.joinable()) runner.join();
        if (client >= 0) ::close(client);
    }

    // Starts the writer task over both queues and runs it to its end on a thread.
    void start_writer(bool stealth, PacketQueueReceiver packets, PongQueueReceiver pings) {
        ConnectionWriter writer(server, test_key(0x42), stealth);
        // From here the fixture keeps no reference of its own to the server socket.
        server.reset();
        asio::co_spawn(ioc,
                       peer_writer_task("alice", std::move(writer), std::move(packets), std::move(pings)),
                       asio::detached);
        // The task is spawned before run(), and run() returns once the task ends and nothing else
        // is queued, so joining `runner` waits for the writer's end.
        runner = std::thread([this] { ioc.run(); });
    }

    // Everything the server sends until it half-closes.
    Bytes read_until_eof() {
        Bytes out;
        std::uint8_t chunk[65536];
        for (;;) {
            ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
            // recv returns 0 only on the server's orderly shutdown; a negative result includes the
            // 10 s timeout.
            if (n == 0) return out;
            if (n < 0) {
                ADD_FAILURE() << "read failed before the server's half-close";
                return out;
            }
            out.insert(out.end(), chunk, chunk + n);
        }
    }

    // The frames in `wire`, unwrapping one application-data record per frame in stealth mode.
    static std::vector<Frame> frames_of(const Bytes& wire, bool stealth) {
        // In plain mode the whole stream is appended at once; in stealth mode only each record's
        // body, so the buffer holds the frames with the record headers stripped.
        RecvBuffer buf(wire.size() + 1);
        std::size_t pos = 0;
        while (pos < wire.size()) {
            if (!stealth) {
                buf.append(ByteSpan(wire).subspan(pos));
                break;
            }
            // A record header is TLS_RECORD_HEADER_LEN bytes, its length field giving the size of
            // the body that follows.
            if (wire.size() - pos < TLS_RECORD_HEADER_LEN) {
                ADD_FAILURE() << "truncated record header";
                break;
            }
            auto header = parse_tls_record_header(ByteSpan(wire).subspan(pos).first<TLS_RECORD_HEADER_LEN>());
            EXPECT_TRUE(header && header->content_type == ContentType::ApplicationData);
            if (!header) break;
            const std::size_t len = header->length;
            buf.append(ByteSpan(wire).subspan(pos + TLS_RECORD_HEADER_LEN, len));
            pos += TLS_RECORD_HEADER_LEN + len;
        }
        std::vector<Frame> frames;
        // An error from decode_frame fails the test; an empty success means no complete frame is
        // left, which ends the loop.
        for (;;) {
            auto decoded = decode_frame(buf);
            EXPECT_TRUE(decoded);
            if (!decoded || !*decoded) break;
            frames.push_back(std::move(**decoded));
        }
        EXPECT_TRUE(buf.empty()) << "trailing partial frame";
        return frames;
    }

    asio::io_context ioc;
    std::shared_ptr<tcp::socket> server;
    int client = -1;
    std::thread runner;
};

TEST_F(WriterFixture, PacketsAndPingsWaitingAtOnceAreAllServedWithNoncesInOrder) {
    for (bool stealth : {false, true}) {
        SCOPED_TRACE(stealth ? "stealth" : "plain");
        // The first pass ended with ioc stopped and the runner joined; restart() lets the same
        // context run again, and SetUp gives the second pass a fresh connection.
        if (stealth) {
            TearDown();
            ioc.restart();
            SetUp();
        }
        LogCapture logs;
        auto [packet_tx, packet_rx] = make_bounded_queue<SharedBytes>(PACKET_QUEUE_CAPACITY);
        auto [pong_tx, pong_rx] = make_bounded_queue<PongSignal>(PONG_QUEUE_CAPACITY);
        // All three packets and the ping are queued before the writer starts, so it finds both
        // queues holding work at once.
        for (std::uint8_t i = 0; i < 3; ++i) {
            auto p = packet_of(100 + i, i);
            ASSERT_TRUE(packet_tx.try_send(p));
        }
        PongSignal ping;
        ASSERT_TRUE(pong_tx.try_send(ping));
        start_writer(stealth, std::move(packet_rx), std::move(pong_rx));
        // Pings stay open; the PacketQueue closing ends the task after its items.
        {
            auto gone = std::move(packet_tx);
        }

        // Three Data frames and one Pong; the Pong may come at any place among them, so it is only
        // counted.
        auto frames = frames_of(read_until_eof(), stealth);
        ASSERT_EQ(frames.size(), 4u);
        std::uint64_t next_counter = 0;
        int pongs = 0;
        for (const Frame& f : frames) {
            if (f.packet_type == PacketType::Pong) {
                EXPECT_TRUE(f.payload.empty());
                ++pongs;
                continue;
            }
            ASSERT_EQ(f.packet_type, PacketType::Data);
            const Nonce nonce = counter_nonce(next_counter);
            // Each Data payload is the nonce followed by the sealed packet; the i-th Data frame
            // must carry counter_nonce(i) and open to 100 + i bytes of value i.
            ASSERT_TRUE(std::equal(nonce.begin(), nonce.end(), f.payload.begin()));
            auto plain = aead_decrypt(test_key(0x42), nonce, f.payload.span().subspan(NONCE_LEN));
            ASSERT_TRUE(plain);
            EXPECT_EQ(*plain, Bytes(100 + next_counter, static_cast<std::uint8_t>(next_counter)));
            ++next_counter;
        }
        EXPECT_EQ(pongs, 1);
        // Joined first so the log line written as the task ends is present when the log is
        // searched.
        runner.join();
        EXPECT_NE(logs.text().find("Terminating connection for peer alice"), std::string::npos);
    }
}

// Here the pong queue closes while the packet queue stays open, and the task still ends: the EOF
// below shows it.
TEST_F(WriterFixture, PongWireFormIsTheFiveByteFrame) {
    auto [packet_tx, packet_rx] = make_bounded_queue<SharedBytes>(PACKET_QUEUE_CAPACITY);
    auto [pong_tx, pong_rx] = make_bounded_queue<PongSignal>(PONG_QUEUE_CAPACITY);
    PongSignal ping;
    ASSERT_TRUE(pong_tx.try_send(ping));
    start_writer(false, std::move(packet_rx), std::move(pong_rx));
    {
        auto gone = std::move(pong_tx);
    }
    // A four-byte length of 1 covering only the type byte, then the type, with no payload.
    EXPECT_EQ(read_until_eof(), (Bytes{0, 0, 0, 1, 5}));
    (void)packet_tx;
}

// `fits` says whether the middle packet must go out; when it does not, the task must stop at it.
struct LimitCase {
    bool stealth;
    std::size_t packet_size;
    bool fits;
};

// The plain limit is the frame payload (65535 = packet + 28); in stealth
// mode the frame must also fit one record (65535 = packet + 28 + 5).
class FrameLimit : public WriterFixture, public ::testing::WithParamInterface<LimitCase> {};

// Queued 60-byte, then the case's size, then 60-byte. When the middle one fits, its payload is its
// size plus SEAL_OVERHEAD; when it does not, the third packet is never sent either.
TEST_P(FrameLimit, OversizedPacketEndsTheTaskAfterWhatWasSealedBeforeIt) {
    const LimitCase c = GetParam();
    LogCapture logs;
    auto [packet_tx, packet_rx] = make_bounded_queue<SharedBytes>(PACKET_QUEUE_CAPACITY);
    auto [pong_tx, pong_rx] = make_bounded_queue<PongSignal>(PONG_QUEUE_CAPACITY);
    auto small = packet_of(60, 1);
    auto big = packet_of(c.packet_size, 2);
    auto after = packet_of(60, 3);
    ASSERT_TRUE(packet_tx.try_send(small));
    ASSERT_TRUE(packet_tx.try_send(big));
    ASSERT_TRUE(packet_tx.try_send(after));
    start_writer(c.stealth, std::move(packet_rx), std::move(pong_rx));
    {
        auto gone = std::move(packet_tx);
    }

    auto frames = frames_of(read_until_eof(), c.stealth);
    runner.join();
    const std::string text = logs.text();
    if (c.fits) {
        ASSERT_EQ(frames.size(), 3u);
        EXPECT_EQ(frames[1].payload.size(), c.packet_size + SEAL_OVERHEAD);
        EXPECT_EQ(text.find("Error writing"), std::string::npos);
    } else {
        ASSERT_EQ(frames.size(), 1u);  // the packet before it still goes out
        EXPECT_NE(text.find("ERROR velmora_server: Error writing to peer alice: Frame too large"),
                  std::string::npos)
            << text;
    }
    EXPECT_NE(text.find("Terminating connection for peer alice"), std::string::npos);
    (void)pong_tx;
}

// The last case shows the stealth bound is the tighter one: 65507 + 28 + 5 = 65540 exceeds 65535,
// so a packet plain mode accepts is refused in stealth mode.
INSTANTIATE_TEST_SUITE_P(Limits, FrameLimit,
                         ::testing::Values(LimitCase{false, MAX_DATA_PLAINTEXT, true},              // 65507
                                           LimitCase{false, MAX_DATA_PLAINTEXT + 1, false},         // 65508
                                           LimitCase{true, MAX_STEALTH_DATA_PLAINTEXT, true},       // 65502
                                           LimitCase{true, MAX_STEALTH_DATA_PLAINTEXT + 1, false},  // 65503
                                           LimitCase{true, MAX_DATA_PLAINTEXT, false}));            // 65507

// Heap bytes in use, small and mapped chunks alike.
long long heap_in_use() {
    // uordblks counts bytes in heap chunks in use and hblkhd bytes in mmapped chunks, so a large
    // batch buffer served by mmap is counted too.
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<long long>(info.uordblks + info.hblkhd);
}

struct BurstCase {
    std::size_t packet_size;
    int packets;
};

class IdleWriter : public WriterFixture, public ::testing::WithParamInterface<BurstCase> {};

// A session that goes quiet after a burst keeps nothing of the batch buffer
// the burst needed: idle sessions may be many and stay for hours.
TEST_P(IdleWriter, GivesTheBatchBufferBackAfterABurst) {
#if defined(VELMORA_UNDER_ASAN) || defined(VELMORA_UNDER_TSAN)
    // GTEST_SKIP returns from the test body, so nothing below runs under a sanitizer.
    GTEST_SKIP() << "the sanitizers' allocators keep their own books";
#endif
    const BurstCase c = GetParam();
    auto [packet_tx, packet_rx] = make_bounded_queue<SharedBytes>(PACKET_QUEUE_CAPACITY);
    auto [pong_tx, pong_rx] = make_bounded_queue<PongSignal>(PONG_QUEUE_CAPACITY);
    start_writer(false, std::move(packet_rx), std::move(pong_rx));
    std::uint8_t chunk[65536];
    // Reads exactly `expected` bytes, never past them; a failed ASSERT here leaves only the
    // lambda.
    auto receive = [&](std::size_t expected) {
        for (std::size_t received = 0; received < expected;) {
            ssize_t n = ::recv(client, chunk, std::min(sizeof chunk, expected - received), 0);
            ASSERT_GT(n, 0);
            received += static_cast<std::size_t>(n);
        }
    };
    // A first packet has the writer running and back at its wait.
    auto first = packet_of(100, 0);
    ASSERT_TRUE(packet_tx.try_send(first));
    // One frame is 5 + 28 + 100 = 133 bytes; once all have arrived the writer has run, and
    // dropping `first` releases the test's hold on that packet.
    receive(FRAME_HEADER_LEN + SEAL_OVERHEAD + 100);
    first = {};

    std::vector<SharedBytes> burst;
    for (int i = 0; i < c.packets; ++i)
        burst.push_back(packet_of(c.packet_size, static_cast<std::uint8_t>(i)));
    // The burst's own bytes are subtracted because they are freed once sent and the test drops
    // them: 64 × 1400 = 89600 in the first case.
    const long long before = heap_in_use() - static_cast<long long>(c.packets * c.packet_size);
    for (auto& p : burst) ASSERT_TRUE(packet_tx.try_send(p));
    burst.clear();
    receive(c.packets * (FRAME_HEADER_LEN + SEAL_OVERHEAD + c.packet_size));
    // The writer is idle (or about to be): both queues empty, both open.
    long long kept = heap_in_use() - before;
    // Polls for up to 500 × 10 ms = 5 s, since the writer may still be giving memory back when the
    // last byte arrives.
    for (int i = 0; i < 500 && kept > 16 * 1024; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        kept = heap_in_use() - before;
    }
    EXPECT_LE(kept, 16 * 1024) << "bytes kept by the idle writer";
    {
        auto gone = std::move(packet_tx);
    }
    (void)pong_tx;
}

INSTANTIATE_TEST_SUITE_P(Bursts, IdleWriter,
                         ::testing::Values(BurstCase{1400, 64},     // one full batch of MTU-sized packets
                                           BurstCase{65000, 16}));  // batches cut by their byte bound

TEST_F(WriterFixture, WriteErrorIsLoggedAndEndsTheTask) {
    LogCapture logs;
    auto [packet_tx, packet_rx] = make_bounded_queue<SharedBytes>(PACKET_QUEUE_CAPACITY);
    auto [pong_tx, pong_rx] = make_bounded_queue<PongSignal>(PONG_QUEUE_CAPACITY);
    // The peer is gone: a reset makes the next write fail.
    linger hard{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(client);
    // Marked closed so TearDown does not close the descriptor a second time.
    client = -1;
    start_writer(false, std::move(packet_rx), std::move(pong_rx));
    // Keep sending until the writer has met the reset and stopped taking.
    for (int i = 0; i < 200 && logs.text().find("Terminating") == std::string::npos; ++i) {
        auto p = packet_of(1000, 7);
        packet_tx.try_send(p);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        auto gone = std::move(packet_tx);
    }
    runner.join();
    const std::string text = logs.text();
    EXPECT_NE(text.find("Error writing to peer alice: "), std::string::npos) << text;
    EXPECT_NE(text.find("Terminating connection for peer alice"), std::string::npos);
    (void)pong_tx;
}

TEST(AppendDataFrame, AdvancesTheCounterPerFrameAndSealsUnderTheWritersKey) {
    asio::io_context ioc;
    // The socket is never opened: append_data_frame only builds bytes into `wire`, so no
    // connection is needed.
    ConnectionWriter writer(std::make_shared<tcp::socket>(ioc), test_key(9), false);
    Bytes wire;
    const Bytes packet{0x45, 1, 2, 3};
    ASSERT_TRUE(writer.append_data_frame(packet, wire));
    ASSERT_TRUE(writer.append_data_frame(packet, wire));
    EXPECT_EQ(writer.send_nonce(), 2u);
    // Each frame is 5 + 28 + 4 = 37 bytes, 74 in all, and the second starts at byte 37.
    ASSERT_EQ(wire.size(), 2 * (FRAME_HEADER_LEN + SEAL_OVERHEAD + packet.size()));
    const std::size_t one = wire.size() / 2;
    // Second frame: length 1 + 32, type Data, nonce 01 00 .. 00.
    const Bytes second(wire.begin() + one, wire.end());
    EXPECT_EQ(Bytes(second.begin(), second.begin() + 5 + 12),
              (Bytes{0, 0, 0, 33, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // The ciphertext starts after the 5-byte header and 12-byte nonce, and opens only under
    // counter 1 with the writer's key.
    auto plain = aead_decrypt(test_key(9), counter_nonce(1), ByteSpan(second).subspan(17));
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, packet);
}

}  // namespace
}  // namespace velmora
