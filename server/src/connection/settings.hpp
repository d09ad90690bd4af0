// What one connection needs from the configuration, taken under the `Config`
// read lock when its connection task starts and never refreshed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "config/snapshot.hpp"
#include "connection/replay_guard.hpp"
#include "runtime/admission.hpp"

namespace velmora {

struct ConnectionSettings {
    // The `--stealth` value if given, else the `stealth` table's `camouflage`
    // when its `enabled` is true, else none. Set exactly for stealth connections.
    std::optional<std::string> camouflage;
    // The configuration the handshake runs against: peers, MTU, DNS,
    // fallbacks, public_addr. Never null while the handshake runs; a later
    // replacement of the running configuration leaves it as it was.
    SharedSnapshot config;
    // The process's memory of accepted identities, which outlives every
    // configuration. Never null while the handshake runs.
    SharedReplayGuard replays;
    // The SessionMap's count of applied /syncs, read together with `config`:
    // a session registers unchecked only if no /sync came in between.
    std::uint64_t sync_epoch = 0;
    // The connection's places among those of connections that have not
    // authenticated: given back once the handshake has succeeded (a session
    // no longer counts), else when the connection ends.
    AdmissionTicket admission{};
    // The budget of camouflage relays, within the places above: a failed
    // stealth handshake is relayed only with RELAY_PLACES of it in hand, so
    // relays, which may last for long, never take the places that
    // handshakes need. Null: relays are not counted.
    std::shared_ptr<AdmissionGate> relays{};
};

// Descriptors that a relayed connection holds: the client's and the
// camouflage target's.
inline constexpr std::size_t RELAY_PLACES = 2;

}  // namespace velmora
