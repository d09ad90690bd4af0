// The IP address type shared by the configuration, the connection layer, the
// session map, the control API and the log lines.
//
// Text forms read: IPv4 dotted decimal (0 to 255, no leading zeros); IPv6 in
// the forms of RFC 4291 section 2.2 (no zone, brackets or prefix length).
// Text form written: IPv4 dotted decimal; IPv6 canonical (RFC 5952), an
// IPv4-mapped address as "::ffff:" and dotted decimal.
#pragma once

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace velmora {

class IpAddress {
public:
    enum class Family : std::uint8_t { V4 = 4, V6 = 6 };

    IpAddress() = default;  // 0.0.0.0
    static IpAddress v4(std::array<std::uint8_t, 4> octets) {
        IpAddress a;
        a.family_ = Family::V4;
        std::memcpy(a.bytes_.data(), octets.data(), 4);
        return a;
    }
    static IpAddress v6(std::array<std::uint8_t, 16> octets) {
        IpAddress a;
        a.family_ = Family::V6;
        a.bytes_ = octets;
        return a;
    }

    Family family() const noexcept { return family_; }
    bool is_v4() const noexcept { return family_ == Family::V4; }
    bool is_v6() const noexcept { return family_ == Family::V6; }
    // 4 bytes for IPv4, 16 for IPv6, in network order.
    std::span<const std::uint8_t> bytes() const noexcept { return {bytes_.data(), is_v4() ? 4u : 16u}; }

    friend auto operator<=>(const IpAddress&, const IpAddress&) = default;
    friend bool operator==(const IpAddress&, const IpAddress&) = default;

    // Reads the text forms above; nullopt for anything else.
    static std::optional<IpAddress> parse(std::string_view text);
    // The written text form above.
    std::string to_string() const;

private:
    Family family_ = Family::V4;
    std::array<std::uint8_t, 16> bytes_{};  // IPv4 uses the first 4, the rest stay zero
};

// "a.b.c.d:port" or "[v6]:port".
std::string format_socket_address(const IpAddress& address, std::uint16_t port);

// A port number: decimal digits only (leading zeros allowed), at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);
// The text form above read back, literal only: "a.b.c.d:port" or
// "[v6]:port". A name, a bare IPv6 address or any other text is nullopt.
std::optional<std::pair<IpAddress, std::uint16_t>> parse_socket_address(std::string_view text);

}  // namespace velmora

template <>
struct std::hash<velmora::IpAddress> {
    std::size_t operator()(const velmora::IpAddress& a) const noexcept {
        std::uint64_t lo = 0, hi = 0;
        auto b = a.bytes();
        std::memcpy(&lo, b.data(), b.size() < 8 ? b.size() : 8);
        if (b.size() > 8) std::memcpy(&hi, b.data() + 8, 8);
        return std::hash<std::uint64_t>{}(lo ^ (hi * 0x9e3779b97f4a7c15ull) ^
                                          static_cast<std::uint64_t>(a.family()));
    }
};

template <>
struct fmt::formatter<velmora::IpAddress> : fmt::formatter<std::string_view> {
    auto format(const velmora::IpAddress& a, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
    }
};
