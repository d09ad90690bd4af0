// Document text helpers and the duplicate-key locator (see toml_text.hpp).
#include "config/toml_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>

namespace velmora::config_detail {

namespace {

// Bytes of the form 10xxxxxx; skipping them makes columns count code points rather than bytes.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// line_starts_ holds the byte offset of each line's start: 0, then one past every LF. For example,
// "a\nb" gives {0,2}. Text ending in LF gets an empty last line.
SourceText::SourceText(std::string_view text) : text_(text) {
    line_starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') line_starts_.push_back(i + 1);
}

std::string_view SourceText::line(std::uint32_t number) const {
    // Line numbers are 1-based; 0 or a number past the last line yields an empty view.
    if (number == 0 || number > line_starts_.size()) return {};
    std::size_t start = line_starts_[number - 1];
    // A line other than the last ends just before its LF; the last runs to the end of the text.
    std::size_t end = number < line_starts_.size() ? line_starts_[number] - 1 : text_.size();
    std::string_view l = text_.substr(start, end - start);
    // A CR before the LF belongs to the line break, not to the line.
    if (number < line_starts_.size() && !l.empty() && l.back() == '\r') l.remove_suffix(1);
    return l;
}

// Walks 1-based code-point columns to a byte offset, stepping over one lead byte and its
// continuation bytes per column. For example, in "é=1" column 2 is byte offset 2.
std::size_t SourceText::column_offset(std::uint32_t line_number, std::uint32_t column) const {
    std::string_view l = line(line_number);
    std::size_t offset = 0;
    for (std::uint32_t c = 1; c < column; ++c) {
        // Columns past the end map to offsets past the line size, one per column. On "ab", column
        // 3 gives 2 and column 5 gives 4.
        if (offset >= l.size()) return l.size() + (column - c);
        ++offset;
        while (offset < l.size() && is_continuation(static_cast<unsigned char>(l[offset]))) ++offset;
    }
    return offset;
}

TextPosition SourceText::position_of(std::size_t offset) const {
    offset = std::min(offset, text_.size());
    auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
    std::size_t index = static_cast<std::size_t>(it - line_starts_.begin()) - 1;
    std::uint32_t column = 1;
    for (std::size_t i = line_starts_[index]; i < offset; ++i)
        if (!is_continuation(static_cast<unsigned char>(text_[i]))) ++column;
    return {static_cast<std::uint32_t>(index + 1), column};
}

char SourceText::char_at(TextPosition position) const {
    std::string_view l = line(position.line);
    std::size_t offset = column_offset(position.line, position.column);
    // A position past the line's end reads as '\0'.
    return offset < l.size() ? l[offset] : '\0';
}

std::string SourceText::error_text(TextPosition begin, TextPosition end, std::string_view message) const {
    std::string_view l = line(begin.line);
    std::size_t from = column_offset(begin.line, begin.column);
    // The carets span the begin line from begin to end. They run to the line's end when `end` lies
    // on a later line, and there is always at least one caret.
    std::size_t to = end.line == begin.line ? column_offset(begin.line, end.column) : l.size();
    to = std::min(to, l.size());
    std::size_t carets = to > from ? to - from : 1;

    std::string number = std::to_string(begin.line);
    std::string gutter(number.size() + 1, ' ');
    return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}|{}{}\n{}\n", begin.line,
                       begin.column, gutter, number, l, gutter, std::string(begin.column, ' '),
                       std::string(carets, '^'), message);
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out += ch;
        }
    }
    out += '"';
    return out;
}

namespace {

bool is_bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

// A segment stays bare when it is non-empty and every byte is a bare-key character; anything else
// is quoted. An empty key therefore prints as "".
std::string path_segment(std::string_view key) {
    if (!key.empty() && std::all_of(key.begin(), key.end(), is_bare_key_char)) return std::string(key);
    return quoted(key);
}

namespace {

// What a key of the document has been defined as, with the TOML rules on
// what may be added to it later.
struct Node {
    // HeaderTable covers the root and tables opened by [header]. ImplicitTable is an intermediate
    // level of a header path, DottedTable is a level created by a dotted key, and TableArray holds
    // the elements of [[header]]. The rest are values.
    enum class Kind : std::uint8_t {
        Value,
        StaticArray,
        InlineTable,
        HeaderTable,
        ImplicitTable,
        DottedTable,
        TableArray
    };
    Kind kind;
    // Keyed by the decoded key text, so a bare key and its quoted spelling are the same key.
    std::map<std::string, std::unique_ptr<Node>> children;  // tables
    std::vector<std::unique_ptr<Node>> elements;            // array of tables
    explicit Node(Kind k) : kind(k) {}
};
using Kind = Node::Kind;

struct KeySegment {
    std::string value;
    // Byte offset and length of the segment as spelled in the text, quotes included; the duplicate
    // is located with these.
    std::size_t offset;
    std::size_t length;
};

struct Found {};       // unwinds the scan once the duplicate is known
struct Unreadable {};  // unwinds the scan where the text stops making sense

// Standard UTF-8 encoding; hex_escape has already ruled out values above 0x10FFFF and surrogates.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// A scan of the document's structure only: keys, headers and the extent of
// values. It runs on text the TOML library has already accepted up to the
// duplicate, so it reads the common forms and gives up on anything else.
class Scanner {
public:
    // The root is a HeaderTable, so keys and headers may both add to it.
    explicit Scanner(std::string_view text) : text_(text), root_(Kind::HeaderTable) {}

    // A document scanned to its end with no duplicate and an unreadable one both give nullopt.
    std::optional<DuplicateKey> run() {
        try {
            document();
        } catch (const Found&) {
            return found_;
        } catch (const Unreadable&) {
            return std::nullopt;
        }
        return std::nullopt;
    }

private:
    // The limit bounds recursion through nested arrays and inline tables; a deeper document gives
    // up and yields nullopt.
    static constexpr int MAX_DEPTH = 1000;

    std::string_view text_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    Node root_;
    DuplicateKey found_;

    bool at_end() const { return pos_ >= text_.size(); }
    // Past the end peek yields '\0', which none of the checks below accept as content.
    char peek(std::size_t ahead = 0) const {
        return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
    }
    bool starts_with(std::string_view s) const { return text_.substr(pos_).starts_with(s); }
    [[noreturn]] static void give_up() { throw Unreadable{}; }

    void skip_ws() {
        while (peek() == ' ' || peek() == '\t') ++pos_;
    }
    // Only LF or CRLF count as line breaks; a lone CR does not.
    bool newline() {
        if (peek() == '\n') {
            ++pos_;
            return true;
        }
        if (peek() == '\r' && peek(1) == '\n') {
            pos_ += 2;
            return true;
        }
        return false;
    }
    // The comment runs up to its LF and leaves it for newline().
    void comment() {
        if (peek() != '#') return;
        while (!at_end() && peek() != '\n') ++pos_;
    }
    // Whitespace, comments and line breaks, as between array elements.
    void skip_blank() {
        while (true) {
            skip_ws();
            comment();
            if (!newline()) return;
        }
    }
    void end_of_line() {
        skip_ws();
        comment();
        // After a key/value pair or a header only blanks and a comment may follow on the line.
        if (!at_end() && !newline()) give_up();
    }

    // The table text joins the segments of `table` with dots, each bare or quoted by path_segment.
    // For example, {"server","a b"} becomes server."a b".
    [[noreturn]] void duplicate(const std::vector<std::string>& table, const KeySegment& key) {
        found_.key = key.value;
        found_.offset = key.offset;
        found_.length = key.length;
        found_.table.clear();
        for (const auto& segment : table) {
            if (!found_.table.empty()) found_.table += '.';
            found_.table += path_segment(segment);
        }
        throw Found{};
    }

    void hex_escape(std::string& out, int digits) {
        std::uint32_t cp = 0;
        for (int i = 0; i < digits; ++i) {
            char c = peek();
            int v = (c >= '0' && c <= '9')   ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
            if (v < 0) give_up();
            cp = cp * 16 + static_cast<std::uint32_t>(v);
            ++pos_;
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) give_up();
        append_utf8(out, cp);
    }

    // A single-line basic string starting at its opening quote; its value.
    std::string basic_string() {
        // Returns the decoded value, so keys compare by content rather than spelling.
        std::string out;
        ++pos_;
        while (true) {
            // A single-line basic string may not run past its line or the text.
            if (at_end() || peek() == '\n') give_up();
            char c = peek();
            ++pos_;
            if (c == '"') return out;
            if (c != '\\') {
                out += c;
                continue;
            }
            // A backslash at the very end reads '\0' and gives up in the default branch.
            char e = peek();
            ++pos_;
            switch (e) {
                case 'b':
                    out += '\b';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case 'u':
                    hex_escape(out, 4);
                    break;
                case 'U':
                    hex_escape(out, 8);
                    break;
                default:
                    give_up();
            }
        }
    }

    // No escapes: the content runs verbatim to the next single quote on the same line.
    std::string literal_string() {
        ++pos_;
        std::size_t start = pos_;
        while (!at_end() && peek() != '\'' && peek() != '\n') ++pos_;
        if (peek() != '\'') give_up();
        std::string out(text_.substr(start, pos_ - start));
        ++pos_;
        return out;
    }

    // A multi-line string starting at its opening delimiter.
    void multiline_string(char quote) {
        // In the basic form a backslash also skips the next byte, so an escaped quote cannot close
        // the string.
        pos_ += 3;
        while (!at_end()) {
            if (quote == '"' && peek() == '\\') {
                pos_ += 2;
                continue;
            }
            if (peek() == quote && peek(1) == quote && peek(2) == quote) {
                pos_ += 3;
                // Up to two quotes right before the delimiter belong to the content.
                for (int extra = 0; extra < 2 && peek() == quote; ++extra) ++pos_;
                return;
            }
            ++pos_;
        }
        give_up();
    }

    // Segments may have blanks around their dots, so `a . "b c".d` yields a, b c and d. The scan
    // stops at the first non-blank after the last segment.
    std::vector<KeySegment> key() {
        std::vector<KeySegment> segments;
        while (true) {
            skip_ws();
            std::size_t start = pos_;
            std::string value;
            if (peek() == '"') {
                value = basic_string();
            } else if (peek() == '\'') {
                value = literal_string();
            } else {
                while (is_bare_key_char(peek())) ++pos_;
                // An empty bare segment, as in "a..b" or a line starting with "=", gives up.
                if (pos_ == start) give_up();
                value = std::string(text_.substr(start, pos_ - start));
            }
            segments.push_back({std::move(value), start, pos_ - start});
            skip_ws();
            if (peek() != '.') return segments;
            ++pos_;
        }
    }

    // Each enter is paired with a decrement on the normal path; an exception ends the whole scan,
    // so no pairing is needed there.
    void enter() {
        if (++depth_ > MAX_DEPTH) give_up();
    }

    // A value; an inline table's keys are checked against each other.
    // `path` names the key the value belongs to.
    Kind value(const std::vector<std::string>& path) {
        // Triple quotes are tested before single ones, so """ is not read as an empty string. The
        // returned kind only tells arrays and inline tables from other values.
        enter();
        Kind kind = Kind::Value;
        if (starts_with("\"\"\"")) {
            multiline_string('"');
        } else if (starts_with("'''")) {
            multiline_string('\'');
        } else if (peek() == '"') {
            basic_string();
        } else if (peek() == '\'') {
            literal_string();
        } else if (peek() == '[') {
            // Array elements are scanned but not recorded as nodes; only inline tables within them
            // are checked, each against itself.
            kind = Kind::StaticArray;
            ++pos_;
            while (true) {
                skip_blank();
                if (peek() == ']') break;
                value(path);
                skip_blank();
                if (peek() == ',') {
                    ++pos_;
                    continue;
                }
                // After an element only ',' or ']' may follow; a trailing comma works because the
                // loop checks for ']' again after skipping blanks.
                if (peek() != ']') give_up();
                break;
            }
            ++pos_;
        } else if (peek() == '{') {
            kind = Kind::InlineTable;
            // A throwaway node: an inline table inside an array is only checked for keys repeated
            // within it.
            Node table(Kind::InlineTable);
            inline_table(table, path);
        } else {
            scalar();
        }
        --depth_;
        return kind;
    }

    // `pos_` is at '{'. Pairs are separated by commas with blanks but no line breaks. A comma
    // right before '}' gives up, because key() finds no segment.
    void inline_table(Node& table, const std::vector<std::string>& path) {
        ++pos_;
        skip_ws();
        if (peek() == '}') {
            ++pos_;
            return;
        }
        while (true) {
            key_value(table, path);
            skip_ws();
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() != '}') give_up();
            ++pos_;
            return;
        }
    }

    // Numbers, booleans and date-times; a date-time may hold one space.
    void scalar() {
        // A token runs to the next delimiter, and its content is not checked.
        auto stops = [](char c) {
            return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ']' ||
                   c == '}' || c == '#';
        };
        std::size_t start = pos_;
        while (!stops(peek())) ++pos_;
        if (pos_ == start) give_up();
        std::string_view token = text_.substr(start, pos_ - start);
        // A 10-byte token shaped like YYYY-MM-DD, followed by a space and a digit, also takes the
        // time part after the space.
        bool is_date = token.size() == 10 && token[4] == '-' && token[7] == '-';
        if (is_date && peek() == ' ' && peek(1) >= '0' && peek(1) <= '9') {
            ++pos_;
            while (!stops(peek())) ++pos_;
        }
    }

    // `path` is taken by value, so extending it here leaves the caller's path unchanged.
    void key_value(Node& table, std::vector<std::string> path) {
        std::vector<KeySegment> segments = key();
        if (peek() != '=') give_up();
        ++pos_;
        skip_ws();

        Node* current = &table;
        // Each intermediate segment creates a DottedTable or passes through an existing dotted or
        // implicit one; any other kind is a duplicate at that segment. For example, `a = 1` then
        // `a.b = 2` reports the second `a`.
        for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
            auto& slot = current->children[segments[i].value];
            if (!slot) {
                slot = std::make_unique<Node>(Kind::DottedTable);
            } else if (slot->kind != Kind::DottedTable && slot->kind != Kind::ImplicitTable) {
                duplicate(path, segments[i]);
            }
            path.push_back(segments[i].value);
            current = slot.get();
        }
        const KeySegment& last = segments.back();
        // The last segment must be new in any form.
        if (current->children.contains(last.value)) duplicate(path, last);

        // The inline table's node goes in before its content is read, so its keys are checked
        // against each other. Its kind also refuses later additions through dotted keys or
        // headers.
        if (peek() == '{') {
            auto node = std::make_unique<Node>(Kind::InlineTable);
            Node& inner = *node;
            current->children[last.value] = std::move(node);
            path.push_back(last.value);
            enter();
            inline_table(inner, path);
            --depth_;
        } else {
            path.push_back(last.value);
            // A value is scanned before its node is added, so the kind it returns can be recorded.
            Kind kind = value(path);
            current->children[last.value] = std::make_unique<Node>(kind);
        }
    }

    // A [table] or [[array of tables]] header; returns the table it opens.
    Node* header(std::vector<std::string>& path) {
        bool is_array = starts_with("[[");
        pos_ += is_array ? 2 : 1;
        std::vector<KeySegment> segments = key();
        if (is_array ? !starts_with("]]") : peek() != ']') give_up();
        pos_ += is_array ? 2 : 1;
        end_of_line();

        // Header paths are absolute from the root.
        path.clear();
        Node* current = &root_;
        for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
            auto& slot = current->children[segments[i].value];
            if (!slot) slot = std::make_unique<Node>(Kind::ImplicitTable);
            Node* next = slot.get();
            // Going through an array of tables descends into its last element, so [[peers]]
            // followed by [peers.x] adds to the most recent peer.
            if (next->kind == Kind::TableArray) {
                if (next->elements.empty()) give_up();
                next = next->elements.back().get();
            } else if (next->kind != Kind::HeaderTable && next->kind != Kind::ImplicitTable &&
                       next->kind != Kind::DottedTable) {
                duplicate(path, segments[i]);
            }
            path.push_back(segments[i].value);
            current = next;
        }

        const KeySegment& last = segments.back();
        auto& slot = current->children[last.value];
        // Each [[x]] appends a fresh element; if x already names something other than an array of
        // tables, that is a duplicate.
        if (is_array) {
            if (!slot) slot = std::make_unique<Node>(Kind::TableArray);
            if (slot->kind != Kind::TableArray) duplicate(path, last);
            slot->elements.push_back(std::make_unique<Node>(Kind::HeaderTable));
            path.push_back(last.value);
            return slot->elements.back().get();
        }
        // [a.b] followed by [a] is accepted: the implicit table becomes a header table, unless
        // dotted keys or values already define content in it. A second [a] is a duplicate, since
        // its slot is already a HeaderTable.
        if (!slot) {
            slot = std::make_unique<Node>(Kind::HeaderTable);
        } else if (slot->kind == Kind::ImplicitTable &&
                   std::all_of(slot->children.begin(), slot->children.end(), [](const auto& child) {
                       Kind k = child.second->kind;
                       return k == Kind::HeaderTable || k == Kind::ImplicitTable || k == Kind::TableArray;
                   })) {
            slot->kind = Kind::HeaderTable;
        } else {
            duplicate(path, last);
        }
        path.push_back(last.value);
        return slot.get();
    }

    void document() {
        // `table` receives the following key/value lines; it starts at the root and each header
        // replaces it.
        Node* table = &root_;
        std::vector<std::string> path;
        while (true) {
            skip_blank();
            if (at_end()) return;
            if (peek() == '[') {
                table = header(path);
            } else {
                key_value(*table, path);
                end_of_line();
            }
        }
    }
};

}  // namespace

// Each call scans with a fresh key tree.
std::optional<DuplicateKey> find_duplicate_key(std::string_view text) { return Scanner(text).run(); }

namespace {

// One linear pass with no recursion. A level is counted for each key segment, each array's
// elements and each key inside an inline table. The first place deeper than `limit` is reported.
class DepthScanner {
public:
    DepthScanner(std::string_view text, int limit) : text_(text), limit_(limit) {}

    std::optional<DeepNesting> run() {
        // True at the start and after an LF outside any bracket, so lines of a multi-line array
        // never start keys.
        bool line_start = true;  // a header or a key may begin here
        int depth = 0;           // levels above the next value
        // Keys under a header count from the header's depth.
        int table_depth = 0;     // levels of the last table header
        while (!found_ && pos_ < text_.size()) {
            char c = text_[pos_];
            // Blanks change nothing, not even whether a key may begin here.
            if (c == ' ' || c == '\t' || c == '\r') {
                ++pos_;
                continue;
            }
            if (c == '\n') {
                ++pos_;
                if (open_.empty()) line_start = true;
            } else if (c == '#') {
                while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
            } else if (line_start) {
                line_start = false;
                if (c == '[') {
                    pos_ += peek(1) == '[' ? 2 : 1;
                    // A header path counts from 0 and becomes the depth for what follows.
                    table_depth = key(0);
                    depth = table_depth;
                } else {
                    // The depth after the key is the level of the value on this line.
                    depth = key(table_depth);
                }
            } else if (c == '"' || c == '\'') {
                string();
            } else if (c == '[') {
                // Each '[' raises the level by one for its elements; past the limit it is reported
                // at that bracket. With limit 2, `a = [[1]]` reaches 3 at the second '['.
                if (++depth > limit_) level(pos_, 1);
                open_.push_back({'[', depth});
                ++pos_;
            } else if (c == '{') {
                // An inline table records its key's depth, and the keys inside count from there.
                open_.push_back({'{', depth});
                ++pos_;
                depth = key(depth);
            } else if (c == ',' && !open_.empty()) {
                ++pos_;
                // After a comma, an inline table starts a new key from the table's depth, while an
                // array returns to its element depth.
                depth = open_.back().bracket == '{' ? key(open_.back().depth) : open_.back().depth;
            } else if ((c == ']' || c == '}') && !open_.empty() &&
                       open_.back().bracket == (c == ']' ? '[' : '{')) {
                ++pos_;
                open_.pop_back();
                // Closing returns the depth to the enclosing bracket's level, or to 0 at top
                // level.
                depth = open_.empty() ? 0 : open_.back().depth;
            } else {
                // Values, '=' and anything else not handled above are passed over one byte at a
                // time.
                ++pos_;
            }
        }
        return found_;
    }

private:
    struct Open {
        char bracket;
        int depth;  // of the array's elements, or of the inline table itself
    };

    std::string_view text_;
    int limit_;
    std::size_t pos_ = 0;
    std::vector<Open> open_;
    std::optional<DeepNesting> found_;

    char peek(std::size_t ahead = 0) const {
        return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
    }

    void level(std::size_t offset, std::size_t length) {
        // Only the first place is kept, with a length of at least one byte.
        if (!found_) found_ = DeepNesting{offset, std::max<std::size_t>(length, 1)};
    }

    // A dotted key or header path from `depth`; the depth after its last
    // segment. Stops at the first character that cannot continue it.
    int key(int depth) {
        // The scan stops at an empty segment, such as at '=' or ']', and each segment over the
        // limit is a candidate with its own span.
        while (!found_) {
            while (peek() == ' ' || peek() == '\t') ++pos_;
            std::size_t start = pos_;
            if (peek() == '"' || peek() == '\'') {
                string();
            } else {
                while (is_bare_key_char(peek())) ++pos_;
            }
            if (pos_ == start) break;
            if (++depth > limit_) level(start, pos_ - start);
            while (peek() == ' ' || peek() == '\t') ++pos_;
            if (peek() != '.') break;
            ++pos_;
        }
        return depth;
    }

    // Any of the four string forms, from its opening quote past its close
    // (or to where the library would stop reading it).
    void string() {
        // The quote character picks basic or literal, and a tripled quote picks multi-line. An
        // unterminated single-line string stops before its LF, leaving it for run() to see.
        char quote = peek();
        bool multiline = peek(1) == quote && peek(2) == quote;
        pos_ += multiline ? 3 : 1;
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            if (c == '\\' && quote == '"') {
                pos_ += 2;
            } else if (multiline && c == quote && peek(1) == quote && peek(2) == quote) {
                pos_ += 3;
                for (int extra = 0; extra < 2 && peek() == quote; ++extra) ++pos_;
                return;
            } else if (!multiline && c == quote) {
                ++pos_;
                return;
            } else if (!multiline && c == '\n') {
                return;
            } else {
                ++pos_;
            }
        }
    }
};

}  // namespace

// The scan reads the text once and keeps no structure beyond the stack of open brackets.
std::optional<DeepNesting> find_deep_nesting(std::string_view text, int limit) {
    return DepthScanner(text, limit).run();
}

}  // namespace velmora::config_detail
