// Reading a Config from TOML text.
//
// The TOML library builds the document tree; the readers below walk it. Its
// tables keep their keys sorted, so every reader visits keys by their source
// position instead: the first error in document order is the one reported,
// and an error inside a value comes before any missing key. A refusal is one
// positioned text; no partial Config ever leaves this file.
#include "config/config.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <sstream>

#include "config/toml_text.hpp"

namespace velmora {

using config_detail::SourceText;
using config_detail::TextPosition;

namespace {

// A refusal before it is put into words against the document.
struct Refusal {
    // The refusal's wording. It stays apart from its place until parse_config hands both to the
    // source's error_text.
    std::string message;
    // Start and end of the offending text as line/column pairs. They are 1-based, as
    // root_refusal's {1, 1} for the document start shows.
    TextPosition begin;
    TextPosition end;
};

// Each reader yields its value or exactly one Refusal. The first refusal met is passed straight up
// and ends the whole read, so a message never reports two problems.
template <class T>
using Read = std::expected<T, Refusal>;

TextPosition position(const toml::source_position& p) { return {p.line, p.column}; }

// Where a node's text ends, nested values and sub-tables included.
TextPosition extent_end(const toml::node& node) {
    // Starts from the node's own recorded end and takes the later of it and every descendant's
    // extent, recursively. The result is never before the end of any nested value or sub-table.
    TextPosition end = position(node.source().end);
    if (const auto* table = node.as_table()) {
        for (const auto& [key, value] : *table) end = std::max(end, extent_end(value));
    } else if (const auto* array = node.as_array()) {
        for (const auto& element : *array) end = std::max(end, extent_end(element));
    }
    return end;
}

// A refusal whose offending part is the whole node.
std::unexpected<Refusal> refuse(const toml::node& node, std::string message) {
    // The begin is the node's own start and the end comes from extent_end. A refused table
    // therefore covers all of its text, sub-tables included.
    return std::unexpected(Refusal{std::move(message), position(node.source().begin), extent_end(node)});
}

// The table's keys in the order the document wrote them.
std::vector<std::pair<const toml::key*, const toml::node*>> in_document_order(const toml::table& table) {
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    // The pairs point into `table`, so they are valid only while it lives unchanged. Sorting by
    // start position is what lets read_record and read_config meet errors in document order.
    entries.reserve(table.size());
    for (const auto& [key, value] : table) entries.emplace_back(&key, &value);
    // Two keys never start at one place of the text; the name decides between
    // keys without a place of their own, as the table's own order did.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const auto at_a = position(a.first->source().begin);
        const auto at_b = position(b.first->source().begin);
        return at_a != at_b ? at_a < at_b : a.first->str() < b.first->str();
    });
    return entries;
}

// Floats are written so they read as floats. NaN and infinities are spelled out, and integral
// values gain ".0": 3.0 formats as "3" and becomes "3.0", while 1e+20 already holds an 'e' and
// stays as it is.
std::string float_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::string text = fmt::format("{}", value);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

// Uses the type's own stream operator. Only the library's date, time and date-time values are
// passed here.
template <class T>
std::string streamed(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// What the document holds, as the "invalid type" and "invalid value" messages name it.
std::string describe(const toml::node& node) {
    // Scalars are named by kind plus their value in backticks, for example an integer 70000
    // becomes "integer `70000`". Arrays and tables are named only by kind, as "sequence" and
    // "map".
    switch (node.type()) {
        case toml::node_type::string:
            return "string " + config_detail::quoted(node.as_string()->get());
        case toml::node_type::integer:
            return fmt::format("integer `{}`", node.as_integer()->get());
        case toml::node_type::floating_point:
            return fmt::format("floating point `{}`", float_text(node.as_floating_point()->get()));
        case toml::node_type::boolean:
            return fmt::format("boolean `{}`", node.as_boolean()->get());
        case toml::node_type::date:
            return fmt::format("datetime `{}`", streamed(node.as_date()->get()));
        case toml::node_type::time:
            return fmt::format("datetime `{}`", streamed(node.as_time()->get()));
        case toml::node_type::date_time:
            return fmt::format("datetime `{}`", streamed(node.as_date_time()->get()));
        case toml::node_type::array:
            return "sequence";
        case toml::node_type::table:
            return "map";
        case toml::node_type::none:
            break;
    }
    // Reached for node_type::none and any other type not handled above.
    return "unit";
}

// A value 5 where text is wanted gives "invalid type: integer `5`, expected a string".
std::unexpected<Refusal> invalid_type(const toml::node& node, std::string_view expected) {
    return refuse(node, fmt::format("invalid type: {}, expected {}", describe(node), expected));
}

// ---- value forms ----

Read<std::string> read_text(const toml::node& node) {
    // Only a TOML string is accepted. No other type is converted to text.
    if (const auto* s = node.as_string()) return s->get();
    return invalid_type(node, "a string");
}

Read<bool> read_bool(const toml::node& node) {
    if (const auto* b = node.as_boolean()) return b->get();
    return invalid_type(node, "a boolean");
}

// The type check comes first, so 80.0 is an invalid type. The range check comes next, so 70000
// passes the type check but is refused as "invalid value: integer `70000`, expected u16", covering
// the whole number.
Read<std::uint16_t> read_u16(const toml::node& node) {
    const auto* i = node.as_integer();
    if (!i) return invalid_type(node, "u16");
    std::int64_t v = i->get();
    if (v < 0 || v > 65535) return refuse(node, fmt::format("invalid value: integer `{}`, expected u16", v));
    return static_cast<std::uint16_t>(v);
}

// `name` is how the field's type is spelled in messages: "u64" or "usize".
Read<std::uint64_t> read_u64(const toml::node& node, std::string_view name) {
    // Only negative values are refused. Every non-negative int64 fits the result, so there is no
    // upper bound to check.
    const auto* i = node.as_integer();
    if (!i) return invalid_type(node, name);
    std::int64_t v = i->get();
    if (v < 0) return refuse(node, fmt::format("invalid value: integer `{}`, expected {}", v, name));
    return static_cast<std::uint64_t>(v);
}

// A non-string gives an invalid-type message. A string that IpAddress::parse rejects is refused as
// "invalid IP address syntax", covering that string.
Read<IpAddress> read_ip(const toml::node& node) {
    const auto* s = node.as_string();
    if (!s) return invalid_type(node, "IP address");
    auto address = IpAddress::parse(s->get());
    if (!address) return refuse(node, "invalid IP address syntax");
    return *address;
}

// The element type is the value_type of the Read that read_element returns. The first bad element
// ends the read, and its refusal is passed up unchanged, so it points at that element rather than
// at the whole array.
template <class ReadElement>
auto read_list(const toml::node& node, ReadElement read_element)
    -> Read<std::vector<typename decltype(read_element(node))::value_type>> {
    using T = typename decltype(read_element(node))::value_type;
    const auto* array = node.as_array();
    if (!array) return invalid_type(node, "a sequence");
    std::vector<T> out;
    out.reserve(array->size());
    for (const auto& element : *array) {
        auto value = read_element(element);
        if (!value) return std::unexpected(std::move(value.error()));
        out.push_back(std::move(*value));
    }
    return out;
}

// Each element must be an IP string; the first non-string or bad address refuses the list.
Read<std::vector<IpAddress>> read_ip_list(const toml::node& node) { return read_list(node, read_ip); }
Read<std::vector<std::string>> read_text_list(const toml::node& node) { return read_list(node, read_text); }

// ---- records ----

// One field of a record: its key, whether it must be present, and how it is
// read into the record.
template <class R>
struct Field {
    // Matched exactly against a table's key text. In positional form, only the field's place in
    // the array counts.
    std::string_view key;
    // A required field that is absent is refused. An absent optional field keeps the record's
    // default.
    bool required;
    // Parses the node and stores the result into its member. The lambdas capture nothing, so they
    // convert to this pointer and the field arrays can be constexpr.
    Read<void> (*read)(const toml::node&, R&);
};

// An optional member is set only when its key was read. On a refusal, neither overload touches the
// record.
template <class T>
Read<void> store(Read<T> value, std::optional<T>& into) {
    if (!value) return std::unexpected(std::move(value.error()));
    into = std::move(*value);
    return {};
}

template <class T>
Read<void> store(Read<T> value, T& into) {
    if (!value) return std::unexpected(std::move(value.error()));
    into = std::move(*value);
    return {};
}

// A record in its key form (a table of any kind) or its positional form (an
// array, elements in declaration order).
template <class R, std::size_t N>
Read<R> read_record(const toml::node& node, const std::array<Field<R>, N>& fields, std::string_view name) {
    // The record starts value-initialized, so every field whose key never appears keeps R's
    // default.
    R record{};
    if (const auto* table = node.as_table()) {
        std::array<bool, N> seen{};
        // A key that no field names is passed over without error.
        for (const auto& [key, value] : in_document_order(*table)) {
            for (std::size_t i = 0; i < N; ++i) {
                if (key->str() != fields[i].key) continue;
                if (seen[i]) return refuse(*value, fmt::format("duplicate field `{}`", fields[i].key));
                seen[i] = true;
                // A read error is returned at once. Missing fields are checked only after every
                // present key has been read, so an error inside a value wins over a missing key.
                if (auto read = fields[i].read(*value, record); !read) return std::unexpected(read.error());
            }
        }
        // Only the first missing field, in declaration order, is reported.
        for (std::size_t i = 0; i < N; ++i)
            if (fields[i].required && !seen[i])
                return refuse(*table, fmt::format("missing field `{}`", fields[i].key));
        return record;
    }
    // Element i fills field i, and elements beyond N are ignored. Trailing optional fields may be
    // left out, but a required one may not: StealthMap written as [8443] stops at i = 1 with
    // "invalid length 1, expected struct StealthMap with 2 elements".
    if (const auto* array = node.as_array()) {
        for (std::size_t i = 0; i < N; ++i) {
            if (i < array->size()) {
                if (auto read = fields[i].read(*array->get(i), record); !read)
                    return std::unexpected(read.error());
            } else if (fields[i].required) {
                return refuse(*array, fmt::format("invalid length {}, expected struct {} with {} elements", i,
                                                  name, N));
            }
        }
        return record;
    }
    // Any other type, such as a string or an integer, is refused against the struct's name.
    return invalid_type(node, fmt::format("struct {}", name));
}

Read<ServerConfig> read_server_config(const toml::node& node) {
    // All eight fields are optional, so an empty [server] table yields ServerConfig's defaults.
    static constexpr std::array<Field<ServerConfig>, 8> fields{{
        {"listen_addr", false,
         [](const toml::node& n, ServerConfig& r) { return store(read_text(n), r.listen_addr); }},
        {"listen_port", false,
         [](const toml::node& n, ServerConfig& r) { return store(read_u16(n), r.listen_port); }},
        {"keepalive_interval", false,
         [](const toml::node& n, ServerConfig& r) {
             return store(read_u64(n, "u64"), r.keepalive_interval);
         }},
        {"private_key", false,
         [](const toml::node& n, ServerConfig& r) { return store(read_text(n), r.private_key); }},
        {"identity_key", false,
         [](const toml::node& n, ServerConfig& r) { return store(read_text(n), r.identity_key); }},
        {"public_addr", false,
         [](const toml::node& n, ServerConfig& r) { return store(read_text(n), r.public_addr); }},
        {"public_port", false,
         [](const toml::node& n, ServerConfig& r) { return store(read_u16(n), r.public_port); }},
        {"fallbacks", false,
         [](const toml::node& n, ServerConfig& r) { return store(read_ip_list(n), r.fallbacks); }},
    }};
    return read_record(node, fields, "ServerConfig");
}

// mtu is read exactly like a u64. Only its messages spell the type as "usize".
Read<NetworkConfig> read_network_config(const toml::node& node) {
    static constexpr std::array<Field<NetworkConfig>, 5> fields{{
        {"tun_name", false,
         [](const toml::node& n, NetworkConfig& r) { return store(read_text(n), r.tun_name); }},
        {"server_ip", false,
         [](const toml::node& n, NetworkConfig& r) { return store(read_ip(n), r.server_ip); }},
        {"netmask", false,
         [](const toml::node& n, NetworkConfig& r) { return store(read_ip(n), r.netmask); }},
        {"mtu", false,
         [](const toml::node& n, NetworkConfig& r) { return store(read_u64(n, "usize"), r.mtu); }},
        {"dns", false, [](const toml::node& n, NetworkConfig& r) { return store(read_ip_list(n), r.dns); }},
    }};
    return read_record(node, fields, "NetworkConfig");
}

// Both fields are required. A missing key refuses the table, and a one-element array refuses on
// its length.
Read<StealthMap> read_stealth_map(const toml::node& node) {
    static constexpr std::array<Field<StealthMap>, 2> fields{{
        {"listen", true, [](const toml::node& n, StealthMap& r) { return store(read_u16(n), r.listen); }},
        {"target", true, [](const toml::node& n, StealthMap& r) { return store(read_text(n), r.target); }},
    }};
    return read_record(node, fields, "StealthMap");
}

// Each element of `map` is a StealthMap in either form. The first bad element refuses the whole
// section.
Read<StealthConfig> read_stealth_config(const toml::node& node) {
    static constexpr std::array<Field<StealthConfig>, 3> fields{{
        {"enabled", false,
         [](const toml::node& n, StealthConfig& r) { return store(read_bool(n), r.enabled); }},
        {"camouflage", false,
         [](const toml::node& n, StealthConfig& r) { return store(read_text(n), r.camouflage); }},
        {"map", false,
         [](const toml::node& n, StealthConfig& r) { return store(read_list(n, read_stealth_map), r.map); }},
    }};
    return read_record(node, fields, "StealthConfig");
}

// peer_id, public_key and ip_address are required. tenant, enabled and allowed_routes keep their
// defaults when absent.
Read<PeerConfig> read_peer_config(const toml::node& node) {
    static constexpr std::array<Field<PeerConfig>, 6> fields{{
        {"peer_id", true, [](const toml::node& n, PeerConfig& r) { return store(read_text(n), r.peer_id); }},
        {"tenant", false, [](const toml::node& n, PeerConfig& r) { return store(read_text(n), r.tenant); }},
        {"public_key", true,
         [](const toml::node& n, PeerConfig& r) { return store(read_text(n), r.public_key); }},
        {"ip_address", true,
         [](const toml::node& n, PeerConfig& r) { return store(read_ip(n), r.ip_address); }},
        {"enabled", false, [](const toml::node& n, PeerConfig& r) { return store(read_bool(n), r.enabled); }},
        {"allowed_routes", false,
         [](const toml::node& n, PeerConfig& r) { return store(read_text_list(n), r.allowed_routes); }},
    }};
    return read_record(node, fields, "PeerConfig");
}

// A root entry written as a [header] or [[header]] rather than as a
// key/value line of the root table itself.
bool written_as_header(const toml::node& node, const SourceText& source) {
    // For an array of tables, only the first element is tested. It must be a non-inline table
    // whose text begins with '['.
    if (const auto* array = node.as_array()) {
        return !array->empty() && array->get(0)->is_table() && !array->get(0)->as_table()->is_inline() &&
               source.char_at(position(array->get(0)->source().begin)) == '[';
    }
    const auto* table = node.as_table();
    return table && !table->is_inline() && source.char_at(position(table->source().begin)) == '[';
}

// The root table as the offending part: from the start of the document to
// the end of its own key/value lines, if any stand before the first header.
Refusal root_refusal(const toml::table& root, const SourceText& source, std::string message) {
    // If every root entry is a header, end stays at {1, 1}. A missing section is then refused as
    // an empty span at the document start.
    TextPosition begin{1, 1};
    TextPosition end = begin;
    for (const auto& [key, value] : root)
        if (!written_as_header(value, source)) end = std::max(end, extent_end(value));
    return Refusal{std::move(message), begin, end};
}

// Keys other than the four sections are ignored. A section that fails to read is refused before
// any missing-section check. Stealth and peers are optional; server and network are not.
Read<Config> read_config(const toml::table& root, const SourceText& source) {
    Config config;
    bool seen_server = false, seen_network = false, seen_stealth = false, seen_peers = false;
    for (const auto& [key, value] : in_document_order(root)) {
        const std::string_view name = key->str();
        // Points at the flag of the matching section, so one duplicate check serves all four. A
        // null pointer means the key is not a section.
        bool* seen = name == "server"    ? &seen_server
                     : name == "network" ? &seen_network
                     : name == "stealth" ? &seen_stealth
                     : name == "peers"   ? &seen_peers
                                         : nullptr;
        if (!seen) continue;
        if (*seen) return refuse(*value, fmt::format("duplicate field `{}`", name));
        *seen = true;
        // Every branch assigns `read`. The last branch is only reached for "peers", since other
        // names were skipped above.
        Read<void> read;
        if (name == "server")
            read = store(read_server_config(*value), config.server);
        else if (name == "network")
            read = store(read_network_config(*value), config.network);
        else if (name == "stealth")
            read = store(read_stealth_config(*value), config.stealth);
        else
            read = store(read_list(*value, read_peer_config), config.peers);
        if (!read) return std::unexpected(std::move(read.error()));
    }
    if (!seen_server) return std::unexpected(root_refusal(root, source, "missing field `server`"));
    if (!seen_network) return std::unexpected(root_refusal(root, source, "missing field `network`"));
    return config;
}

// Decided by substrings of the library's description. Both "cannot redefine existing" and an
// insert into an existing inline table count as a redefinition.
bool is_redefinition(std::string_view description) {
    return description.find("cannot redefine existing") != std::string_view::npos ||
           (description.find("cannot insert") != std::string_view::npos &&
            description.find("into existing inline table") != std::string_view::npos);
}

// For a redefinition, find_duplicate_key scans the raw text. The message then names the key and
// its table, or the root when the table name is empty, and covers the key's own span. Otherwise
// the library's description is placed at its reported start.
Error syntax_error(const toml::parse_error& error, std::string_view text, const SourceText& source) {
    if (is_redefinition(error.description())) {
        if (auto duplicate = config_detail::find_duplicate_key(text)) {
            std::string message =
                duplicate->table.empty()
                    ? fmt::format("duplicate key `{}` in document root", duplicate->key)
                    : fmt::format("duplicate key `{}` in table `{}`", duplicate->key, duplicate->table);
            TextPosition begin = source.position_of(duplicate->offset);
            TextPosition end = source.position_of(duplicate->offset + duplicate->length);
            return Error(source.error_text(begin, end, message));
        }
    }
    TextPosition at = position(error.source().begin);
    // A line or column of zero is raised to 1 to keep the position 1-based.
    if (at.line == 0) at.line = 1;
    if (at.column == 0) at.column = 1;
    return Error(source.error_text(at, at, error.description()));
}

// Far beyond any real configuration (which nests three or four levels), and
// far below the depth at which the TOML library runs out of stack.
constexpr int MAX_NESTING_DEPTH = 128;

}  // namespace

// The nesting check runs on the raw text before toml::parse, so too-deep input never reaches the
// library. Syntax errors arrive as a thrown parse_error. Every failure, syntax or content, leaves
// as one Error text placed against the source.
Result<Config> parse_config(std::string_view text) {
    SourceText source(text);
    if (auto deep = config_detail::find_deep_nesting(text, MAX_NESTING_DEPTH)) {
        TextPosition begin = source.position_of(deep->offset);
        TextPosition end = source.position_of(deep->offset + deep->length);
        return std::unexpected(Error(source.error_text(
            begin, end, fmt::format("exceeded maximum nesting depth of {}", MAX_NESTING_DEPTH))));
    }
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& error) {
        return std::unexpected(syntax_error(error, text, source));
    }
    auto config = read_config(root, source);
    if (!config) {
        const Refusal& r = config.error();
        return std::unexpected(Error(source.error_text(r.begin, r.end, r.message)));
    }
    return std::move(*config);
}

// Each PeerConfig is copied element by element through its copy constructor, in the same order.
std::vector<PeerConfig> clone_peers(const std::vector<PeerConfig>& peers) {
    // PeerConfig owns all of its texts and lists, so the copy shares nothing.
    return std::vector<PeerConfig>(peers.begin(), peers.end());
}

}  // namespace velmora
