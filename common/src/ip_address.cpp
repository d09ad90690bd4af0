// Reading and writing the text forms of IpAddress.
//
// The reader is strict on purpose: configuration files and the control API
// hand us these texts, and a lenient parser (octal or hexadecimal IPv4 parts,
// shortened dotted forms, zones) would let one address hide behind several
// spellings.
#include "velmora/ip_address.hpp"

#include <charconv>
#include <cstddef>
#include <iterator>

#include "velmora/bytes.hpp"
#include "velmora/text.hpp"

namespace velmora {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Four decimal parts 0 to 255 separated by dots; "0" is a part, "00" and "01" are not.
std::optional<std::array<std::uint8_t, 4>> parse_v4(std::string_view text) {
    std::array<std::uint8_t, 4> out{};
    std::size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
        std::size_t start = pos;
        unsigned value = 0;
        while (pos < text.size() && is_digit(text[pos]) && pos - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
        }
        std::size_t len = pos - start;
        if (len == 0 || value > 255 || (len > 1 && text[start] == '0')) return std::nullopt;
        out[static_cast<std::size_t>(part)] = static_cast<std::uint8_t>(value);
    }
    if (pos != text.size()) return std::nullopt;
    return out;
}

// RFC 4291 section 2.2: eight groups of 1 to 4 hex digits, at most one "::"
// standing for one or more zero groups, and optionally the last two groups
// written as a dotted IPv4 address.
std::optional<std::array<std::uint8_t, 16>> parse_v6(std::string_view text) {
    std::array<std::uint16_t, 8> groups{};
    int count = 0;  // groups written so far
    int gap = -1;   // group index at which "::" stands
    std::size_t pos = 0;
    const std::size_t n = text.size();

    if (n >= 2 && text[0] == ':' && text[1] == ':') {
        gap = 0;
        pos = 2;
        if (pos == n) return std::array<std::uint8_t, 16>{};
    } else if (n >= 1 && text[0] == ':') {
        return std::nullopt;  // a lone leading colon
    }

    while (true) {
        // One group, or the trailing dotted IPv4 part.
        std::size_t start = pos;
        unsigned value = 0;
        while (pos < n && hex_digit_value(text[pos]) >= 0 && pos - start < 5) {
            value = value * 16 + static_cast<unsigned>(hex_digit_value(text[pos]));
            ++pos;
        }
        if (pos < n && text[pos] == '.') {
            if (count > 6) return std::nullopt;
            auto v4 = parse_v4(text.substr(start));
            if (!v4) return std::nullopt;
            groups[static_cast<std::size_t>(count++)] = load_be16(v4->data());
            groups[static_cast<std::size_t>(count++)] = load_be16(v4->data() + 2);
            pos = n;
            break;
        }
        std::size_t len = pos - start;
        if (len == 0 || len > 4 || count >= 8) return std::nullopt;
        groups[static_cast<std::size_t>(count++)] = static_cast<std::uint16_t>(value);
        if (pos == n) break;
        if (text[pos] != ':') return std::nullopt;
        ++pos;
        if (pos < n && text[pos] == ':') {
            if (gap >= 0) return std::nullopt;  // a second "::"
            gap = count;
            ++pos;
            if (pos == n) break;
        } else if (pos == n) {
            return std::nullopt;  // a lone trailing colon
        }
    }

    if (gap < 0) {
        if (count != 8) return std::nullopt;
    } else {
        if (count > 7) return std::nullopt;  // "::" must stand for at least one group
        int tail = count - gap;
        std::array<std::uint16_t, 8> full{};
        const auto head_groups = static_cast<std::size_t>(gap);
        const auto tail_groups = static_cast<std::size_t>(tail);
        for (std::size_t i = 0; i < head_groups; ++i) full[i] = groups[i];
        for (std::size_t i = 0; i < tail_groups; ++i) full[8 - tail_groups + i] = groups[head_groups + i];
        groups = full;
    }

    std::array<std::uint8_t, 16> out{};
    for (std::size_t i = 0; i < 8; ++i) store_be16(out.data() + 2 * i, groups[i]);
    return out;
}

void append_v4(std::string& out, const std::uint8_t* b) {
    fmt::format_to(std::back_inserter(out), "{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    // IPv6 texts always hold a colon and IPv4 texts never do.
    if (text.find(':') == std::string_view::npos) {
        auto v4 = parse_v4(text);
        if (!v4) return std::nullopt;
        return IpAddress::v4(*v4);
    }
    auto v6 = parse_v6(text);
    if (!v6) return std::nullopt;
    return IpAddress::v6(*v6);
}

std::string IpAddress::to_string() const {
    std::string out;
    if (is_v4()) {
        append_v4(out, bytes_.data());
        return out;
    }

    static constexpr std::uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(bytes_.data(), mapped_prefix, 12) == 0) {
        out = "::ffff:";
        append_v4(out, bytes_.data() + 12);
        return out;
    }

    std::array<unsigned, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i) groups[i] = load_be16(bytes_.data() + 2 * i);

    // The longest run of two or more zero groups becomes "::", the first one on a tie.
    int best_start = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (groups[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[static_cast<std::size_t>(j)] == 0) ++j;
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    if (best_len < 2) best_start = -1;

    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += "::";
            i += best_len - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        fmt::format_to(std::back_inserter(out), "{:x}", groups[static_cast<std::size_t>(i)]);
    }
    return out;
}

std::string format_socket_address(const IpAddress& address, std::uint16_t port) {
    if (address.is_v4()) return fmt::format("{}:{}", address.to_string(), port);
    return fmt::format("[{}]:{}", address.to_string(), port);
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    std::uint16_t port = 0;
    if (text.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return port;
}

std::optional<std::pair<IpAddress, std::uint16_t>> parse_socket_address(std::string_view text) {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto port = parse_port(text.substr(colon + 1));
    if (!port) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    if (host.starts_with('[')) {
        if (!host.ends_with(']')) return std::nullopt;
        auto ip = IpAddress::parse(host.substr(1, host.size() - 2));
        if (!ip || !ip->is_v6()) return std::nullopt;
        return std::pair{*ip, *port};
    }
    auto ip = IpAddress::parse(host);
    if (!ip || !ip->is_v4()) return std::nullopt;
    return std::pair{*ip, *port};
}

}  // namespace velmora
