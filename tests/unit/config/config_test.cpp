// Reading a Config from TOML text: defaults, value forms, positional records,
// and the exact positioned refusal texts.
#include "config/config.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Dereferences the parse result unchecked, so it only suits literals known to be valid addresses.
IpAddress ip(const char* text) { return *IpAddress::parse(text); }

// Fills the three fields every peer needs; tenant, enabled and allowed_routes keep their defaults
// for the caller to change.
PeerConfig peer(std::string id, std::string key, const char* address) {
    PeerConfig p;
    p.peer_id = std::move(id);
    p.public_key = std::move(key);
    p.ip_address = ip(address);
    return p;
}

// One accepted case: a name printed on failure, the TOML text, and the whole Config it must equal
// under operator==.
struct Accepted {
    const char* name;
    const char* document;
    Config expected;
};

// Starts from a default Config and applies the lambda, so each expected value lists only the
// fields that differ; this relies on Config{} matching the parser's defaults, which
// DefaultsMatchTheDocumentedValues pins.
Config with(auto change) {
    Config c;
    change(c);
    return c;
}

TEST(ParseConfig, AcceptedDocuments) {
    // The cases show that unknown keys, unchecked route strings such as "not a route", and an IPv6
    // netmask all pass through unchanged, and that mtu has no range limit.
    const Accepted cases[] = {
        {"empty tables give every default", "[server]\n[network]\n", Config{}},
        {"unknown tables and keys are skipped",
         "title = 'x'\n[other]\na = [1, 2]\n[server]\nunknown = { a = 1 }\n[network]\n"
         "[[peers]]\npeer_id = 'p'\npublic_key = 'k'\nip_address = '10.10.0.2'\ncolour = 'blue'\n",
         with([](Config& c) { c.peers = {peer("p", "k", "10.10.0.2")}; })},
        {"every field written",
         "[server]\nlisten_addr = \"::\"\nlisten_port = 8443\nkeepalive_interval = 9223372036854775807\n"
         "private_key = \"file://./k\"\nidentity_key = 'id'\npublic_addr = \"vpn.example\"\npublic_port = 0\n"
         "fallbacks = [\"1.2.3.4\", \"2001:db8::1\"]\n"
         "[network]\ntun_name = \"tun7\"\nserver_ip = \"fe80::1\"\nnetmask = \"ffff:ffff::\"\nmtu = 0\n"
         "dns = [\"8.8.8.8\"]\n"
         "[stealth]\nenabled = true\ncamouflage = \"example.org:443\"\n"
         "[[stealth.map]]\nlisten = 65535\ntarget = \"127.0.0.1:1\"\n"
         "[[peers]]\npeer_id = \"a\"\ntenant = \"t\"\npublic_key = \"00\"\nip_address = \"10.10.0.2\"\n"
         "enabled = false\nallowed_routes = [\"10.0.0.0/8\", \"not a route\"]\n",
         with([](Config& c) {
             // Aggregate order is listen_addr, listen_port, keepalive_interval, private_key,
             // identity_key, public_addr, public_port, fallbacks; 9223372036854775807 is the
             // largest TOML integer and still fits the unsigned keepalive field.
             c.server = {"::",
                         8443,
                         9223372036854775807u,
                         "file://./k",
                         "id",
                         "vpn.example",
                         0,
                         {ip("1.2.3.4"), ip("2001:db8::1")}};
             // Order is tun_name, server_ip, netmask, mtu, dns; mtu 0 is stored as written.
             c.network = {"tun7", ip("fe80::1"), ip("ffff:ffff::"), 0, {ip("8.8.8.8")}};
             // enabled, camouflage, then map entries of listen and target; 65535 is the largest
             // listen value that fits u16.
             c.stealth = {true, "example.org:443", {{65535, "127.0.0.1:1"}}};
             PeerConfig p = peer("a", "00", "10.10.0.2");
             p.tenant = "t";
             p.enabled = false;
             p.allowed_routes = {"10.0.0.0/8", "not a route"};
             c.peers = {p};
         })},
        {"integer and string forms",
         "[server]\nlisten_port = 0x1BB\nkeepalive_interval = 1_000\npublic_port = 0o17\n"
         "listen_addr = '''\nlit'''\npublic_addr = \"\"\"\\\n  multi\"\"\"\n[network]\nmtu = 0b1010\n",
         with([](Config& c) {
             // Worked forms: 0x1BB = 443, 1_000 = 1000, 0o17 = 15, and 0b1010 = 10 for mtu.
             c.server.listen_port = 443;
             c.server.keepalive_interval = 1000;
             c.server.public_port = 15;
             // A newline right after an opening triple quote is dropped, giving "lit"; in a basic
             // multi-line string a backslash at line end also swallows the newline and following
             // spaces, giving "multi".
             c.server.listen_addr = "lit";
             c.server.public_addr = "multi";
             c.network.mtu = 10;
         })},
        {"mtu has no range check", "[server]\n[network]\nmtu = 100000\n",
         with([](Config& c) { c.network.mtu = 100000; })},
        {"inline tables and dotted keys", "server = { listen_port = 1 }\nnetwork.mtu = 2\n",
         with([](Config& c) {
             // An inline table and a dotted key each create their table, which satisfies the
             // required server and network tables without headers.
             c.server.listen_port = 1;
             c.network.mtu = 2;
         })},
        {"camouflage without enabled leaves stealth off",
         "[server]\n[network]\n[stealth]\ncamouflage = 'x:1'\n",
         with([](Config& c) { c.stealth.camouflage = "x:1"; })},
        {"repeated peers are kept in document order",
         "[server]\n[network]\n"
         "[[peers]]\npeer_id = 'same'\npublic_key = 'k1'\nip_address = '10.10.0.2'\n"
         "[[peers]]\npeer_id = 'same'\npublic_key = 'k2'\nip_address = '10.10.0.2'\n"
         "[[peers]]\nip_address = '10.10.0.3'\npeer_id = 'other'\npublic_key = 'k3'\n",
         with([](Config& c) {
             // No uniqueness check on peer_id or ip_address: all three records survive in order,
             // and key order inside a record does not matter.
             c.peers = {peer("same", "k1", "10.10.0.2"), peer("same", "k2", "10.10.0.2"),
                        peer("other", "k3", "10.10.0.3")};
         })},
        {"positional records",
         "server = ['10.0.0.1', 1, 2]\nnetwork = []\nstealth = [true]\n"
         "peers = [['a', 't', 'k', '10.10.0.9'], ['b', 'u', 'l', '::1', false, ['r'], 'ignored']]\n",
         with([](Config& c) {
             // A positional server record fills fields in declaration order, so three elements set
             // the first three and the rest keep defaults; network = [] leaves every network field
             // at its default.
             c.server.listen_addr = "10.0.0.1";
             c.server.listen_port = 1;
             c.server.keepalive_interval = 2;
             c.stealth.enabled = true;
             // Peer elements run peer_id, tenant, public_key, ip_address, enabled, allowed_routes;
             // a seventh element is dropped without error, while a too-short record is refused
             // further down.
             PeerConfig a = peer("a", "k", "10.10.0.9");
             a.tenant = "t";
             PeerConfig b = peer("b", "l", "::1");
             b.tenant = "u";
             b.enabled = false;
             b.allowed_routes = {"r"};
             c.peers = {a, b};
         })},
        {"stealth map as inline and positional elements",
         "[server]\n[network]\n[stealth]\nmap = [{ target = 'a:1', listen = 1 }, [2, 'b:2']]\n",
         with([](Config& c) { c.stealth.map = {{1, "a:1"}, {2, "b:2"}}; })},
    };
    // A failed parse is reported with its case name and the loop goes on, so one broken case does
    // not hide the others.
    for (const auto& c : cases) {
        auto parsed = parse_config(c.document);
        if (!parsed) {
            ADD_FAILURE() << c.name << "\n" << parsed.error().message();
            continue;
        }
        EXPECT_EQ(*parsed, c.expected) << c.name;
    }
}

TEST(ParseConfig, DefaultsMatchTheDocumentedValues) {
    auto parsed = parse_config("[server]\n[network]\n");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->server.listen_addr, "0.0.0.0");
    EXPECT_EQ(parsed->server.listen_port, 443);
    EXPECT_EQ(parsed->server.keepalive_interval, 30u);
    // These fields are optional, which is why public_port = 0 in an earlier case counts as set and
    // not as absent.
    EXPECT_FALSE(parsed->server.private_key || parsed->server.identity_key || parsed->server.public_addr ||
                 parsed->server.public_port);
    EXPECT_EQ(parsed->network.tun_name, "tun0");
    EXPECT_EQ(parsed->network.server_ip.to_string(), "10.10.0.1");
    EXPECT_EQ(parsed->network.netmask.to_string(), "255.255.255.0");
    EXPECT_EQ(parsed->network.mtu, 1300u);
    EXPECT_FALSE(parsed->stealth.enabled);
    EXPECT_FALSE(parsed->stealth.camouflage);
    EXPECT_TRUE(parsed->peers.empty());

    auto with_peer =
        parse_config("[server]\n[network]\n[[peers]]\npeer_id='a'\npublic_key='k'\nip_address='1.1.1.1'\n");
    ASSERT_TRUE(with_peer.has_value());
    // A peer is enabled unless told otherwise and has no tenant by default.
    EXPECT_TRUE(with_peer->peers.at(0).enabled);
    EXPECT_FALSE(with_peer->peers.at(0).tenant);
}

// One refused case; error is compared whole, including every newline.
struct Refused {
    const char* name;
    const char* document;
    const char* error;  // the whole text
};

TEST(ParseConfig, RefusedDocuments) {
    const Refused cases[] = {
        {"empty document", "",
         "TOML parse error at line 1, column 1\n  |\n1 | \n  | ^\nmissing field `server`\n"},
        {"only a network table", "[network]\n",
         "TOML parse error at line 1, column 1\n  |\n1 | [network]\n  | ^\nmissing field `server`\n"},
        {"only a server table", "[server]\nlisten_port = 1\n",
         "TOML parse error at line 1, column 1\n  |\n1 | [server]\n  | ^\nmissing field `network`\n"},
        {"root key/value lines are part of the root table", "x = 1 # note\n[server]\n",
         "TOML parse error at line 1, column 1\n  |\n1 | x = 1 # note\n  | ^^^^^\nmissing field `network`\n"},
        {"port out of range", "[server]\nlisten_port = 70000\n[network]\n",
         "TOML parse error at line 2, column 15\n  |\n2 | listen_port = 70000\n  |               ^^^^^\n"
         "invalid value: integer `70000`, expected u16\n"},
        {"negative port", "[server]\npublic_port = -1\n[network]\n",
         "TOML parse error at line 2, column 15\n  |\n2 | public_port = -1\n  |               ^^\n"
         "invalid value: integer `-1`, expected u16\n"},
        {"port as a string", "[server]\nlisten_port = \"443\"\n[network]\n",
         "TOML parse error at line 2, column 15\n  |\n2 | listen_port = \"443\"\n  |               ^^^^^\n"
         "invalid type: string \"443\", expected u16\n"},
        {"negative mtu", "[server]\n[network]\nmtu = -1\n",
         "TOML parse error at line 3, column 7\n  |\n3 | mtu = -1\n  |       ^^\n"
         "invalid value: integer `-1`, expected usize\n"},
        {"negative keepalive", "[server]\nkeepalive_interval = -5\n[network]\n",
         "TOML parse error at line 2, column 22\n  |\n2 | keepalive_interval = -5\n  |                      "
         "^^\n"
         "invalid value: integer `-5`, expected u64\n"},
        {"float mtu", "[server]\n[network]\nmtu = 1.0\n",
         "TOML parse error at line 3, column 7\n  |\n3 | mtu = 1.0\n  |       ^^^\n"
         "invalid type: floating point `1.0`, expected usize\n"},
        {"leading zero in an address", "[server]\n[network]\nserver_ip = \"010.10.0.1\"\n",
         "TOML parse error at line 3, column 13\n  |\n3 | server_ip = \"010.10.0.1\"\n  |             "
         "^^^^^^^^^^^^\n"
         "invalid IP address syntax\n"},
        {"prefix length in an address", "[server]\n[network]\nnetmask = \"10.10.0.1/24\"\n",
         "TOML parse error at line 3, column 11\n  |\n3 | netmask = \"10.10.0.1/24\"\n  |           "
         "^^^^^^^^^^^^^^\n"
         "invalid IP address syntax\n"},
        {"address of the wrong type", "[server]\nfallbacks = [\"1.1.1.1\", true]\n[network]\n",
         "TOML parse error at line 2, column 25\n  |\n2 | fallbacks = [\"1.1.1.1\", true]\n  |               "
         "          ^^^^\n"
         "invalid type: boolean `true`, expected IP address\n"},
        {"list of the wrong type", "[server]\n[network]\ndns = \"1.1.1.1\"\n",
         "TOML parse error at line 3, column 7\n  |\n3 | dns = \"1.1.1.1\"\n  |       ^^^^^^^^^\n"
         "invalid type: string \"1.1.1.1\", expected a sequence\n"},
        {"boolean of the wrong type", "[server]\n[network]\n[stealth]\nenabled = \"yes\"\n",
         "TOML parse error at line 4, column 11\n  |\n4 | enabled = \"yes\"\n  |           ^^^^^\n"
         "invalid type: string \"yes\", expected a boolean\n"},
        {"text of the wrong type", "[server]\nlisten_addr = [1]\n[network]\n",
         "TOML parse error at line 2, column 15\n  |\n2 | listen_addr = [1]\n  |               ^^^\n"
         "invalid type: sequence, expected a string\n"},
        {"escapes in a described string", "[server]\nlisten_port = \"a\\\"\\\\\\n\\u0001\"\n[network]\n",
         "TOML parse error at line 2, column 15\n  |\n2 | listen_port = \"a\\\"\\\\\\n\\u0001\"\n"
         "  |               ^^^^^^^^^^^^^^^\n"
         "invalid type: string \"a\\\"\\\\\\n\\u{1}\", expected u16\n"},
        {"peer without public_key",
         "[server]\n[network]\n[[peers]]\npeer_id = \"a\"\nip_address = \"10.0.0.2\"\n",
         "TOML parse error at line 3, column 1\n  |\n3 | [[peers]]\n  | ^^^^^^^^^\nmissing field "
         "`public_key`\n"},
        {"peer without peer_id and public_key", "[server]\n[network]\n[[peers]]\nip_address = \"10.0.0.2\"\n",
         "TOML parse error at line 3, column 1\n  |\n3 | [[peers]]\n  | ^^^^^^^^^\nmissing field "
         "`peer_id`\n"},
        {"empty peer table", "[server]\n[network]\n[[peers]]\n",
         "TOML parse error at line 3, column 1\n  |\n3 | [[peers]]\n  | ^^^^^^^^^\nmissing field "
         "`peer_id`\n"},
        {"inline peer without ip_address",
         "peers = [{ peer_id = 'a', public_key = 'k' }]\n[server]\n[network]\n",
         "TOML parse error at line 1, column 10\n  |\n1 | peers = [{ peer_id = 'a', public_key = 'k' }]\n"
         "  |          ^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\nmissing field `ip_address`\n"},
        {"stealth map without target", "[server]\n[network]\n[[stealth.map]]\nlisten = 1\n",
         "TOML parse error at line 3, column 1\n  |\n3 | [[stealth.map]]\n  | ^^^^^^^^^^^^^^^\nmissing field "
         "`target`\n"},
        {"peers as a plain table", "[server]\n[network]\n[peers]\npeer_id = \"a\"\n",
         "TOML parse error at line 3, column 1\n  |\n3 | [peers]\n  | ^^^^^^^\ninvalid type: map, expected a "
         "sequence\n"},
        {"an error inside a value comes before the missing table", "[server]\nlisten_port = true\n",
         "TOML parse error at line 2, column 15\n  |\n2 | listen_port = true\n  |               ^^^^\n"
         "invalid type: boolean `true`, expected u16\n"},
        {"tables are read in document order", "[server]\nlisten_port = -1\n[network]\nmtu = -1\n",
         "TOML parse error at line 2, column 15\n  |\n2 | listen_port = -1\n  |               ^^\n"
         "invalid value: integer `-1`, expected u16\n"},
        {"keys are read in document order",
         "[server]\nlisten_port = -1\nkeepalive_interval = -1\n[network]\n",
         "TOML parse error at line 2, column 15\n  |\n2 | listen_port = -1\n  |               ^^\n"
         "invalid value: integer `-1`, expected u16\n"},
        {"peer as an array of one element", "peers = [[\"alice\"]]\n[server]\n[network]\n",
         "TOML parse error at line 1, column 10\n  |\n1 | peers = [[\"alice\"]]\n  |          ^^^^^^^^^\n"
         "invalid length 2, expected struct PeerConfig with 6 elements\n"},
        {"stealth map as an array of one element", "stealth = { map = [[1]] }\n[server]\n[network]\n",
         "TOML parse error at line 1, column 20\n  |\n1 | stealth = { map = [[1]] }\n  |                    "
         "^^^\n"
         "invalid length 1, expected struct StealthMap with 2 elements\n"},
        {"server as an integer", "server = 5\n[network]\n",
         "TOML parse error at line 1, column 10\n  |\n1 | server = 5\n  |          ^\n"
         "invalid type: integer `5`, expected struct ServerConfig\n"},
        {"network as a string", "network = \"x\"\n[server]\n",
         "TOML parse error at line 1, column 11\n  |\n1 | network = \"x\"\n  |           ^^^\n"
         "invalid type: string \"x\", expected struct NetworkConfig\n"},
        {"columns count characters, carets count bytes",
         "network = { tun_name = \"é\", server_ip = \"é\" }\n[server]\n",
         "TOML parse error at line 1, column 41\n  |\n1 | network = { tun_name = \"é\", server_ip = \"é\" }\n"
         "  |                                         ^^^^\ninvalid IP address syntax\n"},
        {"carets stop at the end of the line", "[server]\n[network]\ndns = [\n  \"x\",\n]\n",
         "TOML parse error at line 4, column 3\n  |\n4 |   \"x\",\n  |   ^^^\ninvalid IP address syntax\n"},
        {"a value over several lines is marked to the end of its first line",
         "[server]\nlisten_port = [ 1,\n  2 ]\n[network]\n",
         "TOML parse error at line 2, column 15\n  |\n2 | listen_port = [ 1,\n  |               ^^^^\n"
         "invalid type: sequence, expected u16\n"},
        {"a table made by dotted keys starts at its key",
         "[server]\n[network]\n[stealth]\nmap.x.listen = 1\n",
         "TOML parse error at line 4, column 1\n  |\n4 | map.x.listen = 1\n  | ^^^^^^^^^^^^^^^^\n"
         "invalid type: map, expected a sequence\n"},
    };
    // Any case that parses is a failure of its own, and the error text is not inspected.
    for (const auto& c : cases) {
        auto parsed = parse_config(c.document);
        if (parsed) {
            ADD_FAILURE() << c.name << ": accepted";
            continue;
        }
        EXPECT_EQ(parsed.error().message(), c.error) << c.name;
        // The whole explanation sits in the message; no nested cause is attached.
        EXPECT_EQ(parsed.error().cause(), nullptr) << c.name;
    }
}

// Duplicate keys are refused even where required tables are missing, so this check comes first.
// The message names the enclosing table by its dotted path or as document root, an array of tables
// by its key alone, an inline table inside an array by the array's path, and keeps quoted segments
// quoted. Carets cover only the repeated key segment, hence column 2 inside a header.
TEST(ParseConfig, DuplicateKeysNameTheirTable) {
    const Refused cases[] = {
        {"table header twice", "[server]\n[server]\n[network]\n",
         "TOML parse error at line 2, column 2\n  |\n2 | [server]\n  |  ^^^^^^\n"
         "duplicate key `server` in document root\n"},
        {"key twice in a table", "[server]\nlisten_port = 1\nlisten_port = 2\n",
         "TOML parse error at line 3, column 1\n  |\n3 | listen_port = 2\n  | ^^^^^^^^^^^\n"
         "duplicate key `listen_port` in table `server`\n"},
        {"key twice at the top level", "a = 1\n\"a\" = 2\n",
         "TOML parse error at line 2, column 1\n  |\n2 | \"a\" = 2\n  | ^^^\nduplicate key `a` in document "
         "root\n"},
        {"header and inline table", "server = {}\n[server]\n",
         "TOML parse error at line 2, column 2\n  |\n2 | [server]\n  |  ^^^^^^\n"
         "duplicate key `server` in document root\n"},
        {"dotted keys", "server.listen_port = 1\nserver.listen_port = 2\n",
         "TOML parse error at line 2, column 8\n  |\n2 | server.listen_port = 2\n  |        ^^^^^^^^^^^\n"
         "duplicate key `listen_port` in table `server`\n"},
        {"nested header", "[stealth.map]\n[stealth.map]\n",
         "TOML parse error at line 2, column 10\n  |\n2 | [stealth.map]\n  |          ^^^\n"
         "duplicate key `map` in table `stealth`\n"},
        {"inside an inline table", "network = { mtu = 1, mtu = 2 }\n",
         "TOML parse error at line 1, column 22\n  |\n1 | network = { mtu = 1, mtu = 2 }\n  |                "
         "      ^^^\n"
         "duplicate key `mtu` in table `network`\n"},
        {"inside an array of tables", "[[peers]]\npeer_id = 'a'\npeer_id = 'b'\n",
         "TOML parse error at line 3, column 1\n  |\n3 | peer_id = 'b'\n  | ^^^^^^^\n"
         "duplicate key `peer_id` in table `peers`\n"},
        {"table over a value", "[server]\nx = 1\n[server.x]\n",
         "TOML parse error at line 3, column 9\n  |\n3 | [server.x]\n  |         ^\n"
         "duplicate key `x` in table `server`\n"},
        {"inline table inside an array", "[server]\nfallbacks = [\n  { a = 1, a = 2 },\n]\n",
         "TOML parse error at line 3, column 12\n  |\n3 |   { a = 1, a = 2 },\n  |            ^\n"
         "duplicate key `a` in table `server.fallbacks`\n"},
        {"quoted segments in the table path", "[\"a b\".c]\nd = 1\nd = 2\n",
         "TOML parse error at line 3, column 1\n  |\n3 | d = 2\n  | ^\nduplicate key `d` in table `\"a "
         "b\".c`\n"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_config(c.document);
        if (parsed) {
            ADD_FAILURE() << c.name << ": accepted";
            continue;
        }
        EXPECT_EQ(parsed.error().message(), c.error) << c.name;
    }
}

// Syntax errors come from the TOML library, so only the prefix, the count of five newlines and the
// trailing newline are pinned, not the wording.
TEST(ParseConfig, SyntaxErrorsKeepTheFiveLineLayout) {
    const char* documents[] = {"a = [1\n",
                               "[server\n",
                               "a = 1 b\n",
                               "a = 9223372036854775808\n",
                               "a = \"\xff\"\n",
                               "x = \"\\u0000\"\n= 1\n",
                               "[server]\nlisten_port = 1\x00\n"};
    for (const char* d : documents) {
        auto parsed = parse_config(d);
        ASSERT_FALSE(parsed.has_value()) << d;
        const std::string& text = parsed.error().message();
        EXPECT_TRUE(text.starts_with("TOML parse error at line ")) << text;
        // Exactly five newlines means one source line is shown even when the fault runs on.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << text;
        EXPECT_TRUE(text.ends_with("\n")) << text;
    }
}

// Joins copies with the separator only between them, e.g. repeated("a", 3, ".") gives "a.a.a";
// zero copies give an empty string.
std::string repeated(std::string_view part, std::size_t times, std::string_view separator = "") {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        if (i) out += separator;
        out += part;
    }
    return out;
}

// The TOML library recurses once per level without a bound on key segments:
// such a text must be refused before it reaches the library.
TEST(ParseConfig, DeepNestingIsRefusedBeforeTheLibrary) {
    // Supplies the required tables so that depth is the only reason left to refuse.
    const std::string base = "[server]\n[network]\n";
    struct Deep {
        const char* name;
        std::string document;
        // Holds the text between "TOML parse error " and the first newline.
        std::string first_line;  // where the refusal points
    };
    // Each header segment "a." takes two columns after the bracket, so segment k starts at column
    // 2 + 2(k - 1); column 258 is segment 129, one past the limit of 128. Under base, a dotted key
    // sits inside [network], which is why it is stopped at its 128th segment, and a 100-segment
    // header leaves room for only 28 more.
    const Deep refused[] = {
        {"long table header", "[" + repeated("a", 40000, ".") + "]\n", "at line 1, column 258"},
        {"long array-of-tables header", "[[" + repeated("a", 40000, ".") + "]]\n", "at line 1, column 259"},
        {"long dotted key", base + repeated("a", 100000, ".") + " = 1\n", "at line 3, column 255"},
        {"dotted key under a header",
         "[" + repeated("a", 100, ".") + "]\n" + repeated("b", 29, ".") + " = 1\n", "at line 2, column 57"},
        {"nested inline tables", "x = " + repeated("{ a = ", 200) + "1" + repeated(" }", 200) + "\n",
         "at line 1, column 769"},
        {"nested arrays", "x = " + repeated("[", 1000) + repeated("]", 1000) + "\n", "at line 1, column 132"},
        {"arrays of inline tables with dotted keys",
         "x = " + repeated("[{ a.a.a = ", 40) + "1" + repeated("}]", 40) + "\n", "at line 1, column 353"},
        {"nested arrays over several lines", "x = [\n" + repeated("[\n", 200) + "]\n",
         "at line 128, column 1"},
    };
    // Every refusal must reach the same five-line layout with the depth reason, whatever construct
    // went too deep.
    for (const auto& c : refused) {
        auto parsed = parse_config(c.document);
        ASSERT_FALSE(parsed.has_value()) << c.name;
        const std::string& text = parsed.error().message();
        EXPECT_TRUE(text.starts_with("TOML parse error " + c.first_line + "\n")) << c.name << "\n"
                                                                                 << text.substr(0, 80);
        EXPECT_TRUE(text.ends_with("\nexceeded maximum nesting depth of 128\n")) << c.name;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << c.name;
    }

    // 127 arrays under x sit at the limit and are accepted, while 128 were refused above.
    auto deepest = parse_config("x = " + repeated("[", 127) + repeated("]", 127) + "\n" + base);
    EXPECT_TRUE(deepest.has_value()) << deepest.error().message();
    // Exactly 128 header segments pass the depth check and reach normal processing, so the refusal
    // is the missing server table.
    auto long_header = parse_config("[" + repeated("a", 128, ".") + "]\n");
    ASSERT_FALSE(long_header.has_value());
    EXPECT_TRUE(long_header.error().message().ends_with("missing field `server`\n"));
    // Depth from an earlier line does not carry over: the 129-segment key is refused at column
    // 257, the start of segment 129 (1 + 2 × 128), with carets covering only that segment.
    auto one_more = parse_config("x = [[1]]\n" + repeated("k", 129, ".") + " = 1\n");
    ASSERT_FALSE(one_more.has_value());
    EXPECT_EQ(one_more.error().message(), "TOML parse error at line 2, column 257\n  |\n2 | " +
                                              repeated("k", 129, ".") + " = 1\n  |" + std::string(257, ' ') +
                                              "^\nexceeded maximum nesting depth of 128\n");

    // Brackets and dots inside strings and comments are no levels.
    const std::string quiet = base + "x = \"" + repeated("[{", 300) + "\"\ny = '''\n" + repeated("[", 300) +
                              "'''\n# " + repeated("[a.", 300) + "\n\"" + repeated("a", 300, ".") +
                              "\" = 1\n" + "z = [\"]\", '}', \"\"\"]\"\"\"]\n";
    // Brackets and dots inside basic, literal and multi-line strings, a comment and a quoted key
    // add no depth; a scanner that counted them would refuse this document.
    auto accepted = parse_config(quiet);
    EXPECT_TRUE(accepted.has_value()) << accepted.error().message().substr(0, 200);
}

TEST(ParseConfig, KeyFileReferencesPassThrough) {
    auto parsed = parse_config(
        "[server]\nprivate_key = 'file:///no/such/file'\nidentity_key = 'file://./k'\n[network]\n");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->server.private_key, "file:///no/such/file");
    EXPECT_EQ(parsed->server.identity_key, "file://./k");
}

// The copy must be deep: changing the original's peer_id or an element of its allowed_routes
// afterwards leaves the copy unchanged, and an empty list clones to an empty list.
TEST(ClonePeers, CopiesEveryFieldInOrder) {
    EXPECT_TRUE(clone_peers({}).empty());
    PeerConfig a = peer("a", "k1", "10.0.0.1");
    a.tenant = "t";
    a.enabled = false;
    a.allowed_routes = {"10.0.0.0/8", "::/0"};
    std::vector<PeerConfig> original = {a, peer("b", "k2", "::1")};
    std::vector<PeerConfig> copy = clone_peers(original);
    EXPECT_EQ(copy, original);
    original[0].allowed_routes[0] = "changed";
    original[0].peer_id = "changed";
    EXPECT_EQ(copy[0].allowed_routes[0], "10.0.0.0/8");
    EXPECT_EQ(copy[0].peer_id, "a");
}

}  // namespace
}  // namespace velmora
