// Private to the configuration module: the document text side of reading TOML.
//
// The TOML library gives line and column positions (columns in characters);
// refusals are shown against the document's own lines, with carets counted
// in bytes. The library also names only the leaf or dotted key when a key is
// defined twice, so the duplicate is located again here, from the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::config_detail {

// A 1-based line and a 1-based column counted in characters.
struct TextPosition {
    std::uint32_t line = 1;
    std::uint32_t column = 1;
    friend auto operator<=>(const TextPosition&, const TextPosition&) = default;
};

class SourceText {
public:
    explicit SourceText(std::string_view text);

    // The line's bytes without its line break ("" past the last line).
    std::string_view line(std::uint32_t number) const;
    // Byte offset within its line of a column of a line.
    std::size_t column_offset(std::uint32_t line, std::uint32_t column) const;
    // The line and column of a byte offset of the text.
    TextPosition position_of(std::size_t offset) const;
    // The byte at a position, or '\0' past the end.
    char char_at(TextPosition position) const;

    // The five-line refusal text: position line, gutter, source line,
    // carets from `begin` to `end` (at least one, not past the end of the
    // line unless the line is empty), message.
    std::string error_text(TextPosition begin, TextPosition end, std::string_view message) const;

private:
    std::string_view text_;
    std::vector<std::size_t> line_starts_;
};

// Where a key is defined a second time, as the TOML rules see it.
struct DuplicateKey {
    std::string key;         // the key as its value reads (quotes and escapes removed)
    std::string table;       // dotted path of its table; empty for the document root
    std::size_t offset = 0;  // the key as written in the text
    std::size_t length = 0;
};

// The first key, table or array of tables of the text that is defined twice,
// scanning from the start. nullopt when none is found before the text stops
// being readable.
std::optional<DuplicateKey> find_duplicate_key(std::string_view text);

// Where a text first nests deeper than `limit` levels, counting each
// segment of a table header or of a key and each array bracket. The TOML
// library recurses once per level and has no bound of its own on key
// segments, so the text is measured before the library sees it. The scan
// reads any text, valid or not: it only needs strings, comments and
// brackets to be told apart as the library tells them apart.
struct DeepNesting {
    std::size_t offset = 0;  // the segment or bracket past the limit
    std::size_t length = 0;
};
std::optional<DeepNesting> find_deep_nesting(std::string_view text, int limit);

// A text in double quotes with the escapes of a message: \" \\ \t \r \n \0
// and \u{..} for other control characters.
std::string quoted(std::string_view text);

// A key as a dotted-path segment: bare when it can be, quoted otherwise.
std::string path_segment(std::string_view key);

}  // namespace velmora::config_detail
