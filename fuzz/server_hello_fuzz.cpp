// encode_server_hello over fuzzed route texts, DNS and fallback lists, and
// filter_fallbacks over fuzzed public addresses.
//
// A model written here from the payload's layout says which route texts give
// an entry and with what prefix; the payload must be exactly the model's
// size, and whenever it fits a frame it must parse back to the model's
// fields. Near the limit the frame layer must take what fits and refuse the
// rest (a stealth record holds 5 bytes less). The address text that the
// fallback filter compares must agree with the C library's and read back to
// the same address.
#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connection/connection.hpp"
#include "connection/response.hpp"
#include "test_client.hpp"
#include "velmora/frame.hpp"

using namespace velmora;

namespace {

[[noreturn]] void fault(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "server_hello_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

std::size_t address_size(const IpAddress& a) { return a.is_v4() ? 5 : 17; }

// A route text's prefix: an optional "+" and decimal digits; an empty piece,
// any other character or a value above 255 reads as 0.
std::uint8_t model_prefix(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return 0;
    while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
    if (text.size() > 3) return 0;
    const int value = std::stoi(std::string(text));
    return value > 255 ? 0 : static_cast<std::uint8_t>(value);
}

std::optional<test::HandshakeResponse::Route> model_route(std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos)
        return std::nullopt;
    auto address = IpAddress::parse(text.substr(0, slash));
    if (!address) return std::nullopt;
    return test::HandshakeResponse::Route{*address, model_prefix(text.substr(slash + 1))};
}

IpAddress take_address(FuzzedDataProvider& fdp) {
    if (fdp.ConsumeBool()) {
        std::array<std::uint8_t, 16> b{};
        fdp.ConsumeData(b.data(), b.size());
        return IpAddress::v6(b);
    }
    std::array<std::uint8_t, 4> b{};
    fdp.ConsumeData(b.data(), b.size());
    return IpAddress::v4(b);
}

// The standard text must be the C library's (which also writes the old
// IPv4-compatible form ::a.b.c.d, not used here) and read back unchanged.
void check_text(const IpAddress& a) {
    const std::string text = a.to_string();
    auto back = IpAddress::parse(text);
    if (!back || *back != a) fault("address text does not read back", text);
    char buf[INET6_ADDRSTRLEN];
    const auto bytes = a.bytes();
    if (!inet_ntop(a.is_v4() ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf)) fault("inet_ntop");
    bool compatible_form = false;
    if (a.is_v6()) {
        compatible_form = true;
        for (int i = 0; i < 12; ++i) compatible_form = compatible_form && bytes[i] == 0;
        compatible_form = compatible_form && (bytes[12] || bytes[13]);
    }
    if (!compatible_form && text != buf) fault("address text differs from inet_ntop", text + " vs " + buf);
}

// IPv4 texts as inet_pton reads them (dotted decimal, no leading zeros) and
// IPv6 texts as RFC 4291 writes them must be read alike.
void check_parse(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return;  // the C functions would stop there
    const std::string s(text);
    std::uint8_t buf[16];
    const bool v4 = inet_pton(AF_INET, s.c_str(), buf) == 1;
    const bool v6 = !v4 && inet_pton(AF_INET6, s.c_str(), buf) == 1;
    auto parsed = IpAddress::parse(text);
    if (parsed.has_value() != (v4 || v6)) fault("address parse disagrees with inet_pton", s);
    if (parsed && (parsed->is_v4() != v4 || std::memcmp(parsed->bytes().data(), buf, v4 ? 4 : 16) != 0))
        fault("address parse gives other bytes than inet_pton", s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider fdp(data, size);
    PublicKey32 key{};
    fdp.ConsumeData(key.data(), key.size());
    const IpAddress assigned = take_address(fdp);
    const auto mtu = fdp.ConsumeIntegral<std::uint16_t>();
    // Now and then one list entry is repeated until the payload reaches a
    // size around the frame limit; such an input costs a thousand small ones.
    const bool fill = (fdp.ConsumeIntegral<std::uint8_t>() & 0x3f) == 0x3f;
    const std::size_t fill_to = fill ? 65000 + fdp.ConsumeIntegralInRange<std::size_t>(0, 1100) : 0;
    const int public_choice = fdp.ConsumeIntegralInRange(0, 2);

    std::vector<std::string> route_texts(fdp.ConsumeIntegralInRange<std::size_t>(0, 16));
    for (auto& t : route_texts) t = fdp.ConsumeRandomLengthString(48);
    std::vector<IpAddress> dns(fdp.ConsumeIntegralInRange<std::size_t>(0, 8));
    for (auto& a : dns) a = take_address(fdp);
    std::vector<IpAddress> fallback_set(fdp.ConsumeIntegralInRange<std::size_t>(0, 8));
    for (auto& a : fallback_set) a = take_address(fdp);
    std::optional<std::string> public_addr;
    if (public_choice == 1 && !fallback_set.empty()) public_addr = fallback_set.front().to_string();
    if (public_choice == 2) public_addr = fdp.ConsumeRemainingBytesAsString();

    for (const auto& t : route_texts) check_parse(t.substr(0, t.find('/')));
    if (public_addr) check_parse(*public_addr);
    check_text(assigned);
    for (const auto& a : dns) check_text(a);
    for (const auto& a : fallback_set) check_text(a);

    // The filler: copies of the last DNS address, else of the last fallback,
    // else of the last route text (the slowest to encode).
    std::vector<std::string> routes = route_texts;
    std::vector<IpAddress> dns_list = dns;
    std::vector<IpAddress> fallbacks = fallback_set;
    std::size_t filler = 0;
    if (fill) {
        const std::size_t unfilled = encode_server_hello(key, assigned, mtu, routes, dns_list,
                                                         filter_fallbacks(fallbacks, public_addr))
                                         .size();
        std::size_t entry = 0;
        if (!dns_list.empty()) {
            entry = address_size(dns_list.back());
        } else if (!fallbacks.empty()) {
            entry = filter_fallbacks({fallbacks.back()}, public_addr).empty()
                        ? 0
                        : address_size(fallbacks.back());
        } else if (!routes.empty()) {
            if (auto r = model_route(routes.back())) entry = address_size(r->address) + 1;
        }
        if (entry && fill_to > unfilled) filler = (fill_to - unfilled + entry - 1) / entry;
    }
    if (!dns_list.empty())
        dns_list.insert(dns_list.end(), filler, dns_list.back());
    else if (!fallbacks.empty())
        fallbacks.insert(fallbacks.end(), filler, fallbacks.back());
    else if (!routes.empty())
        routes.insert(routes.end(), filler, routes.back());

    const std::vector<IpAddress> kept = filter_fallbacks(fallbacks, public_addr);
    {
        std::size_t at = 0;
        for (const IpAddress& a : fallbacks) {
            const bool removed = public_addr && a.to_string() == *public_addr;
            if (removed) continue;
            if (at >= kept.size() || kept[at] != a) fault("filter_fallbacks kept the wrong addresses");
            ++at;
        }
        if (at != kept.size()) fault("filter_fallbacks kept extra addresses");
    }

    std::vector<test::HandshakeResponse::Route> model;
    for (const std::string& t : routes)
        if (auto r = model_route(t)) model.push_back(*r);
    std::size_t expected_size = 32 + address_size(assigned) + 2 + 2 + 2 + 2;
    for (const auto& r : model) expected_size += address_size(r.address) + 1;
    for (const auto& a : dns_list) expected_size += address_size(a);
    for (const auto& a : kept) expected_size += address_size(a);

    Bytes payload = encode_server_hello(key, assigned, mtu, routes, dns_list, kept);
    if (payload.size() != expected_size) fault("payload size differs from its layout");

    if (payload.size() <= MAX_FRAME_PAYLOAD) {
        auto parsed = test::parse_server_hello_payload(payload);
        if (!parsed) fault("payload does not parse", parsed.error().message());
        if (parsed->server_public_key != key || parsed->assigned_address != assigned || parsed->mtu != mtu)
            fault("payload head differs");
        if (parsed->routes != model) fault("payload routes differ from the route texts");
        if (parsed->dns != dns_list || parsed->fallbacks != kept) fault("payload address lists differ");
    }
    // The frame layer near its limit: 65535 payload bytes in a plain frame,
    // 65530 in a stealth record.
    if (payload.size() > 65000 && payload.size() < 70000) {
        const std::size_t n = payload.size();
        auto frame = new_frame(PacketType::ServerHello, std::move(payload));
        if (frame.has_value() != (n <= MAX_FRAME_PAYLOAD)) fault("new_frame at the limit");
        if (frame) {
            Bytes plain, record;
            if (!encode_frame(plain, *frame, false)) fault("plain frame refused");
            const bool fits_record = n <= MAX_TLS_RECORD_LEN - FRAME_HEADER_LEN;
            if (encode_frame(record, *frame, true).has_value() != fits_record)
                fault("stealth record at the limit");
        }
    }
    return 0;
}
