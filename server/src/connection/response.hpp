// The ServerHello payload that ends every successful handshake:
//
//   server_public_key[32] assigned_address mtu:u16
//   route_count:u16 (family addr prefix_len)* dns_count:u16 addr* fallback_count:u16 addr*
//
// Addresses are a family byte (4 or 6) and 4 or 16 bytes; integers big-endian.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velmora/bytes.hpp"
#include "velmora/crypto.hpp"
#include "velmora/ip_address.hpp"

namespace velmora {

// Route texts that are not "address/prefix" are skipped; an unreadable prefix is 0.
Bytes encode_server_hello(PublicKeyView server_public_key, const IpAddress& assigned_address,
                          std::uint16_t mtu, const std::vector<std::string>& routes,
                          const std::vector<IpAddress>& dns, const std::vector<IpAddress>& fallbacks);

// The fallbacks whose standard text differs from `public_addr`, in order.
std::vector<IpAddress> filter_fallbacks(const std::vector<IpAddress>& fallbacks,
                                        const std::optional<std::string>& public_addr);

}  // namespace velmora
