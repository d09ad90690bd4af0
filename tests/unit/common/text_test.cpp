// The shared text helpers: strict UTF-8 with the position of the first bad
// sequence, hexadecimal decoding and the system's error texts.
#include "velmora/text.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

namespace velmora {
namespace {

// Each case pairs a text with its expected error, or nullopt when the text is valid. Overlong
// forms, surrogates and values above U+10FFFF are reported as one bad byte at their lead byte. A
// well-formed prefix broken by a wrong continuation byte reports the prefix's length, 2 or 3. Only
// a sequence cut off by the end of the text is "incomplete".
TEST(Utf8, DescribesTheFirstBadSequence) {
    struct Case {
        std::string text;
        std::optional<std::string> error;
    } cases[] = {
        {"", std::nullopt},
        {"plain [server]\n", std::nullopt},
        {"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x9A\x80", std::nullopt},  // é € 🚀
        {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},          // overlong
        {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // surrogate
        {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
        {"x\xE2\x82z", "invalid utf-8 sequence of 2 bytes from index 1"},
        {"\xF0\x9F\x9Az", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"ok\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
        {"\xF0", "incomplete utf-8 byte sequence from index 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(utf8_error(c.text), c.error);
        // is_valid_utf8 must be true exactly when utf8_error finds nothing.
        EXPECT_EQ(is_valid_utf8(c.text), !c.error);
    }
}

// Digits of either case decode. As "0g1" shows, a bad character is reported ahead of an odd
// length, and positions count from 0.
TEST(Hex, DecodesEitherCaseAndNamesTheFirstBadCharacter) {
    struct Case {
        std::string text;
        std::optional<Bytes> bytes;
        std::string error;
    } cases[] = {
        {"", Bytes{}, ""},
        {"00ff7f", Bytes{0x00, 0xff, 0x7f}, ""},
        {"AbCdEF", Bytes{0xab, 0xcd, 0xef}, ""},
        {"abc", std::nullopt, "Odd number of digits"},
        {"zz", std::nullopt, "Invalid character 'z' at position 0"},
        // A bad character is named even when the length is odd too.
        {"0g1", std::nullopt, "Invalid character 'g' at position 1"},
        {"00 11", std::nullopt, "Invalid character ' ' at position 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto decoded = decode_hex(c.text);
        // The presence of a value must match before either side is dereferenced or its error is
        // read.
        ASSERT_EQ(decoded.has_value(), c.bytes.has_value());
        if (decoded)
            EXPECT_EQ(*decoded, *c.bytes);
        else
            EXPECT_EQ(decoded.error().message(), c.error);
    }
}

// The text is the system's message for the errno value followed by "(os error N)". 4242 shows the
// form used when the system has no message of its own.
TEST(SystemErrorText, IsTheSystemsTextAndTheCode) {
    EXPECT_EQ(system_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(system_error_text(EACCES), "Permission denied (os error 13)");
    EXPECT_EQ(system_error_text(4242), "Unknown error 4242 (os error 4242)");
}

}  // namespace
}  // namespace velmora
