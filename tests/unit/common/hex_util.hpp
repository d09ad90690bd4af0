// Hex and test-vector helpers for the wire protocol tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/bytes.hpp"
#include "velmora/secret.hpp"

namespace wire_test {

// Spaces, colons and newlines are dropped so vectors can be written in readable groups, e.g. "17
// 0303" gives 17 03 03; an odd digit count throws.
inline velmora::Bytes hex(std::string_view text) {
    velmora::Bytes out;
    std::string digits;
    for (char c : text)
        if (c != ' ' && c != ':' && c != '\n') digits.push_back(c);
    if (digits.size() % 2) throw std::invalid_argument("odd hex length");
    for (std::size_t i = 0; i < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Lowercase, high nibble first, two digits per byte, e.g. 0xA5 gives "a5", which is the form the
// tests' expected strings use.
inline std::string to_hex(velmora::ByteSpan bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

inline velmora::Bytes bytes_of(std::string_view text) { return velmora::Bytes(text.begin(), text.end()); }

// Throws when the decoded length is not N, so a short or long vector fails loudly instead of
// leaving part of the array unset.
template <std::size_t N>
std::array<std::uint8_t, N> fixed(std::string_view text) {
    auto bytes = hex(text);
    if (bytes.size() != N) throw std::invalid_argument("wrong length");
    std::array<std::uint8_t, N> out;
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

inline velmora::Key32 key32(std::string_view text) {
    auto a = fixed<32>(text);
    return velmora::Key32(std::span<const std::uint8_t, 32>(a));
}

// Files are looked up under VELMORA_TEST_DATA_DIR; a missing file throws with its name, and
// malformed JSON throws from the parser.
inline nlohmann::json load_vector_json(const std::string& name) {
    std::ifstream in(std::string(VELMORA_TEST_DATA_DIR) + "/" + name);
    if (!in) throw std::runtime_error("missing test data " + name);
    return nlohmann::json::parse(in);
}

}  // namespace wire_test
