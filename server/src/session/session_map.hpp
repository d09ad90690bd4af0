// The map from a peer's tunnel address to its live session, shared by the
// connection tasks (insert, remove), the TUN task (one lookup per packet) and
// the control API (listing, `/sync` removals).
//
// The mutex is a plain blocking one: hold it for one operation and never
// across a co_await. Take a copy of `packet_tx` under it and send after
// unlocking, so a full PacketQueue stalls only the sender.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "runtime/queue.hpp"
#include "velmora/bytes.hpp"
#include "velmora/ip_address.hpp"

namespace velmora {

// Packets from every session's reader loop to the TUN task.
inline constexpr std::size_t tun_queue_capacity = 1024;
// Packets from the TUN task to one session's writer task.
inline constexpr std::size_t packet_queue_capacity = 1024;
// Ping signals from one session's reader loop to its writer task.
inline constexpr std::size_t pong_queue_capacity = 4;

struct SessionEntry {
    std::uint64_t session_id;
    // Dropping the entry drops this sender: when it was the last, the
    // session's writer sees its PacketQueue closed and ends.
    QueueSender<SharedBytes> packet_tx;
};

using SessionMap = std::unordered_map<IpAddress, SessionEntry>;

struct SessionMapLock {
    std::mutex mutex;
    SessionMap map;
};

using SharedSessionMap = std::shared_ptr<SessionMapLock>;

using TunQueueSender = QueueSender<SharedBytes>;
using TunQueueReceiver = QueueReceiver<SharedBytes>;
using PacketQueueSender = QueueSender<SharedBytes>;
using PacketQueueReceiver = QueueReceiver<SharedBytes>;
// A ping signal carries nothing.
struct PongSignal {};
using PongQueueSender = QueueSender<PongSignal>;
using PongQueueReceiver = QueueReceiver<PongSignal>;

}  // namespace velmora
