// Small text helpers that several parts of the system share, so that each
// judges and describes text the same way: strict UTF-8, hexadecimal digits
// and the operating system's error texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "velmora/bytes.hpp"
#include "velmora/error.hpp"

namespace velmora {

// nullopt when `text` is valid UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF), else a description of the first bad sequence and
// its position: "invalid utf-8 sequence of 1 bytes from index 3", or
// "incomplete utf-8 byte sequence from index 3" when the text ends inside one.
std::optional<std::string> utf8_error(std::string_view text);
inline std::optional<std::string> utf8_error(ByteSpan bytes) {
    return utf8_error(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
// The same rule without the description.
bool is_valid_utf8(std::string_view text) noexcept;

// The value of one hexadecimal digit of either case, or -1.
int hex_digit_value(char c) noexcept;
// Hexadecimal text of either case and even length to its bytes. Errors:
// "Invalid character '{}' at position {}" for the first non-digit, else
// "Odd number of digits".
Result<Bytes> decode_hex(std::string_view text);

// An operating-system error as the system shows it: "No such file or directory (os error 2)".
std::string system_error_text(int error_number);

}  // namespace velmora
