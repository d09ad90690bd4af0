// The session's writer task (its place in the packet path: docs/architecture.md).
// Each Data frame goes into the batch as [record header][frame header][nonce]
// [ciphertext][tag]; a Pong is the five bytes 00 00 00 01 05, in a record of
// its own in stealth mode.
//
// Each wait covers both queues; when both hold something, a coin decides
// which is served first, so neither kind of traffic starves the other. A
// packet turn drains what the PacketQueue already holds (up to a bound) into
// one buffer and writes it with one call; every Data frame still takes the
// next nonce in order.
#include "session/writer.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "log/log.hpp"
#include "runtime/queue.hpp"
#include "runtime/random.hpp"
#include "runtime/thread_cache.hpp"
#include "velmora/crypto.hpp"
#include "velmora/frame.hpp"
#include "velmora/tls.hpp"

namespace velmora {

namespace asio = boost::asio;

namespace {

// One packet turn writes at most this much; the bound keeps a pong (or the
// queue's close) from waiting behind a long stream of packets.
constexpr std::size_t MAX_BATCH_FRAMES = 64;
constexpr std::size_t MAX_BATCH_BYTES = std::size_t{256} * 1024;

// A batch buffer is taken for one packet turn from those of the writer's
// loop and given back once the batch is written (runtime/thread_cache.hpp):
// growing a fresh one for every burst costs copies and page faults.
constexpr std::size_t BATCH_BUFFER_CAPACITY = MAX_BATCH_BYTES + std::size_t{70} * 1024;
using BatchBuffers = ThreadCache<Bytes, struct BatchBufferTag, 4>;

Bytes take_batch_buffer() {
    if (auto kept = BatchBuffers::take()) return std::move(*kept);
    Bytes buffer;
    buffer.reserve(BATCH_BUFFER_CAPACITY);
    return buffer;
}

void give_batch_buffer(Bytes&& buffer) {
    // One that grew past the usual size (a burst of large packets) goes.
    if (buffer.capacity() > BATCH_BUFFER_CAPACITY) return;
    buffer.clear();
    BatchBuffers::give(std::move(buffer));
}

asio::awaitable<Status> send_pong(ConnectionWriter& writer) {
    co_return co_await writer.send_frame(Frame{SharedBytes{}, PacketType::Pong});
}

// Seals `first` and whatever else the queue already holds into `buffer` and
// writes it. Frames sealed before a failing one are still written, as they
// would have been one by one; the failure is then returned.
asio::awaitable<Status> send_packet_batch(ConnectionWriter& writer, const SharedBytes& first,
                                          PacketQueueReceiver& packets) {
    struct Lease {
        Bytes buffer = take_batch_buffer();
        ~Lease() { give_batch_buffer(std::move(buffer)); }
    } lease;
    Bytes& buffer = lease.buffer;
    Status sealed = writer.append_data_frame(first, buffer);
    for (std::size_t frames = 1; sealed && frames < MAX_BATCH_FRAMES && buffer.size() < MAX_BATCH_BYTES;
         ++frames) {
        auto next = packets.try_receive();
        if (!next) break;
        sealed = writer.append_data_frame(*next, buffer);
    }
    if (!buffer.empty()) {
        Status written = co_await writer.write_encoded(ByteSpan(buffer));
        if (!written) co_return written;
    }
    co_return sealed;
}

}  // namespace

asio::awaitable<void> peer_writer_task(std::string name, ConnectionWriter writer, PacketQueueReceiver packets,
                                       PongQueueReceiver pings) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        std::optional<SharedBytes> packet = packets.try_receive();
        std::optional<PongSignal> ping = pings.try_receive();
        if (!packet && !ping) {
            // A queue that closed still delivers what it held; only a closed
            // and empty one ends the task.
            if (packets.is_closed_and_empty() || pings.is_closed_and_empty()) break;
            co_await (packets.wait_ready() || pings.wait_ready());
            continue;
        }
        const bool pong_first = ping && (!packet || random_bool());
        if (pong_first) {
            if (Status st = co_await send_pong(writer); !st) {
                VLOG_ERROR(log::SERVER, "Error writing pong to peer {}: {}", name, st.error().message());
                break;
            }
        }
        if (packet) {
            if (Status st = co_await send_packet_batch(writer, *packet, packets); !st) {
                VLOG_ERROR(log::SERVER, "Error writing to peer {}: {}", name, st.error().message());
                break;
            }
        }
        if (ping && !pong_first) {
            if (Status st = co_await send_pong(writer); !st) {
                VLOG_ERROR(log::SERVER, "Error writing pong to peer {}: {}", name, st.error().message());
                break;
            }
        }
    }
    VLOG_INFO(log::SERVER, "Terminating connection for peer {}", name);
    writer.shutdown_send();
}

}  // namespace velmora
