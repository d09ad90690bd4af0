// A plain reference for the Internet checksums of IPv4 and TCP/UDP packets,
// written for clarity rather than speed, so that the offload code's own
// checksum is checked against something other than itself. Shared by the
// offload tests and the offload fuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "velmora/bytes.hpp"

namespace checksum_reference {

using Packet = std::span<const std::uint8_t>;

// The 16-bit one's complement sum of big-endian byte pairs, not complemented.
inline std::uint16_t ref_sum(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += velmora::load_be16(p + i);
    if (n % 2 == 1) sum += static_cast<std::uint32_t>(p[n - 1] << 8);  // padded with a zero byte
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

// Header fields; set16 keeps the low 16 bits of a length it is given.
inline std::uint16_t be16(const std::uint8_t* p) { return velmora::load_be16(p); }
inline std::uint32_t be32(const std::uint8_t* p) { return velmora::load_be32(p); }
inline void set16(std::uint8_t* p, std::size_t v) { velmora::store_be16(p, static_cast<std::uint16_t>(v)); }
inline void set32(std::uint8_t* p, std::uint32_t v) { velmora::store_be32(p, v); }

inline bool is_v6(Packet p) { return p[0] >> 4 == 6; }
inline std::size_t ip_header_len(Packet p) { return is_v6(p) ? 40 : std::size_t{p[0] & 0x0Fu} * 4; }
inline std::size_t tcp_header_len(Packet p) {
    return static_cast<std::size_t>(p[ip_header_len(p) + 12] >> 4) * 4;
}

// Sum of the pseudo-header of a transport segment of `length` bytes.
inline std::uint32_t ref_pseudo(Packet p, std::uint8_t protocol, std::size_t length) {
    std::uint8_t tail[4] = {0, protocol};
    set16(tail + 2, length);
    const std::uint16_t addresses = is_v6(p) ? ref_sum(p.data() + 8, 32) : ref_sum(p.data() + 12, 8);
    return ref_sum(tail, sizeof tail, addresses);
}

inline bool ipv4_header_ok(Packet p) { return ref_sum(p.data(), ip_header_len(p)) == 0xFFFF; }
inline bool transport_ok(Packet p, std::uint8_t protocol = 6) {
    const std::size_t at = ip_header_len(p);
    return ref_sum(p.data() + at, p.size() - at, ref_pseudo(p, protocol, p.size() - at)) == 0xFFFF;
}

}  // namespace checksum_reference
