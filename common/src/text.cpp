// UTF-8 validation, hexadecimal decoding and the system's error texts.
#include "velmora/text.hpp"

#include <fmt/format.h>

#include <cstring>

namespace velmora {
namespace {

// Where the first bad sequence of `text` starts, its kind and how many of
// its bytes were taken before it went wrong.
struct Utf8Fault {
    std::size_t index = 0;
    std::size_t length = 0;  // 0: the text ends inside the sequence
};

std::optional<Utf8Fault> first_utf8_fault(std::string_view text) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    auto continuation = [](unsigned char b) { return (b & 0xC0) == 0x80; };
    std::size_t i = 0;
    while (i < size) {
        const unsigned char first = bytes[i];
        if (first < 0x80) {
            ++i;
            continue;
        }
        const std::size_t width = first >= 0xC2 && first <= 0xDF   ? 2
                                  : first >= 0xE0 && first <= 0xEF ? 3
                                  : first >= 0xF0 && first <= 0xF4 ? 4
                                                                   : 0;
        if (width == 0) return Utf8Fault{i, 1};
        if (i + 1 >= size) return Utf8Fault{i, 0};
        // The second byte's range also rules out overlong forms, surrogates
        // and values above U+10FFFF.
        unsigned char low = 0x80, high = 0xBF;
        if (first == 0xE0)
            low = 0xA0;
        else if (first == 0xED)
            high = 0x9F;
        else if (first == 0xF0)
            low = 0x90;
        else if (first == 0xF4)
            high = 0x8F;
        if (bytes[i + 1] < low || bytes[i + 1] > high) return Utf8Fault{i, 1};
        for (std::size_t k = 2; k < width; ++k) {
            if (i + k >= size) return Utf8Fault{i, 0};
            if (!continuation(bytes[i + k])) return Utf8Fault{i, k};
        }
        i += width;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view text) {
    auto fault = first_utf8_fault(text);
    if (!fault) return std::nullopt;
    if (fault->length == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", fault->index);
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault->length, fault->index);
}

bool is_valid_utf8(std::string_view text) noexcept { return !first_utf8_fault(text); }

int hex_digit_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

Result<Bytes> decode_hex(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i)
        if (hex_digit_value(text[i]) < 0)
            return fail(fmt::format("Invalid character '{}' at position {}", text[i], i));
    if (text.size() % 2) return fail("Odd number of digits");
    Bytes out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] =
            static_cast<std::uint8_t>(hex_digit_value(text[2 * i]) << 4 | hex_digit_value(text[2 * i + 1]));
    return out;
}

std::string system_error_text(int error_number) {
    // strerror_r: these texts are made on every thread at once.
    char buffer[256];
    const char* message = ::strerror_r(error_number, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", message, error_number);
}

}  // namespace velmora
