// run_handshake in both modes over an in-memory stream: one end of a
// socketpair serves as the connection's socket, the input goes into the other
// end, which is then shut down, so every read ends at once (data or EOF) and
// the 3-second read limit is never waited on.
//
// The input is written whole or in random pieces. The first bytes choose the
// mode and the shape of the input:
//   raw     the rest is the stream as it stands;
//   block   the rest is an identity block (PreAuthIdentity or
//           ClientHelloPayload) inside a valid first flight around it;
//   signed  the rest picks a configured peer, a timestamp, a few faults and
//           trailing bytes, and the harness signs a real identity.
// What must hold whatever the input: a handshake succeeds only for an
// identity the harness signed, fresh, with the configured key of an enabled
// peer; before that nothing is written except a disabled peer's Reject frame;
// a success answers with a ServerHello that parses and carries the keys both
// ends derive; the stealth transcript is the stream's first bytes; bytes
// after the first flight are neither lost nor consumed; a failure that met
// the end of the input has recorded it for the relay.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "connection/handshake.hpp"
#include "connection/response.hpp"
#include "test_client.hpp"
#include "velmora/crypto.hpp"
#include "velmora/frame.hpp"
#include "velmora/tls.hpp"

using namespace velmora;
namespace asio = boost::asio;

namespace {

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "handshake_fuzz: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) fault(what);
}

std::string to_upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// The configured peers, each a case of the identity checks.
struct World {
    test::TestIdentity alice = test::TestIdentity::generate("alice");
    test::TestIdentity bob = test::TestIdentity::generate("bob");
    test::TestIdentity carol = test::TestIdentity::generate("carol");
    test::TestIdentity dave = test::TestIdentity::generate("dave");
    test::TestIdentity erin = test::TestIdentity::generate("erin");
    test::TestIdentity accented = test::TestIdentity::generate("\xc3\xbcnï");
    std::vector<PeerConfig> peers;
    // The identity that signs for each peer entry, and whether it must succeed.
    struct Signer {
        const test::TestIdentity* id;
        bool accepted;
        IpAddress address;  // the tunnel address a success assigns
    };
    std::vector<Signer> signers;
    std::vector<IpAddress> dns{*IpAddress::parse("10.8.0.1"), *IpAddress::parse("2001:db8::53")};
    std::vector<IpAddress> fallbacks{*IpAddress::parse("203.0.113.5"), *IpAddress::parse("2001:db8::1"),
                                     *IpAddress::parse("198.51.100.7"), *IpAddress::parse("203.0.113.5")};

    World() {
        auto peer = [](const test::TestIdentity& id, std::string key, const char* ip, bool enabled,
                       std::vector<std::string> routes) {
            return PeerConfig{id.peer_id, std::nullopt,     std::move(key), *IpAddress::parse(ip),
                              enabled,    std::move(routes)};
        };
        peers.push_back(peer(alice, alice.public_key_hex(), "10.8.0.2", true,
                             {"10.8.0.0/24", "0.0.0.0/0", "bad", "fd00::/64", "10.1.0.0/8/9"}));
        peers.push_back(peer(bob, bob.public_key_hex(), "10.8.0.3", false, {}));
        peers.push_back(peer(carol, "zz" + carol.public_key_hex().substr(2), "10.8.0.4", true, {}));
        peers.push_back(peer(dave, dave.public_key_hex().substr(2), "10.8.0.5", true, {}));
        peers.push_back(peer(erin, to_upper(erin.public_key_hex()), "fd00::5", true, {"::/0"}));
        peers.push_back(peer(accented, accented.public_key_hex(), "10.8.0.6", true, {"10.0.0.0/+8"}));
        // A second "alice": the first entry in configuration order wins.
        peers.push_back(peer(alice, bob.public_key_hex(), "10.8.0.99", true, {}));
        signers = {{&alice, true, peers[0].ip_address},
                   {&bob, false, {}},
                   {&carol, false, {}},
                   {&dave, false, {}},
                   {&erin, true, peers[4].ip_address},
                   {&accented, true, peers[5].ip_address},
                   {&alice, true, peers[0].ip_address}};
    }
};

const World& world() {
    static const World w;
    return w;
}

struct Flight {
    bool stealth = false;
    Bytes stream;
    Bytes trailing;  // what follows the first flight in `stream`
    bool signed_by_harness = false;
    std::optional<bool> must_succeed;  // known outcome of a signed flight
    bool expect_reject = false;        // a well-formed flight naming the disabled peer
    std::optional<Key32> client_secret;
    PublicKey32 client_public{};
    IpAddress expected_address;
    std::string expected_peer_id;
    std::vector<std::string> routes;
};

PublicKey32 take_key(FuzzedDataProvider& fdp) {
    PublicKey32 key{};
    fdp.ConsumeData(key.data(), key.size());
    return key;
}

// The first flight around `block`: a ClientHello frame, or a ClientHello
// record carrying the ephemeral key and a record with the sealed block.
Bytes wrap_flight(bool stealth, const PublicKey32& ephemeral, ByteSpan block, bool key_in_session_id,
                  bool empty_ticket_first, bool short_ticket) {
    // No frame carries more (the stream is cut at 64 KiB below in any case).
    block = block.first(std::min(
        block.size(), stealth ? MAX_TLS_RECORD_LEN - FRAME_HEADER_LEN - SEAL_OVERHEAD : MAX_FRAME_PAYLOAD));
    if (!stealth) return test::wire_frame(PacketType::ClientHello, block, false);
    std::vector<TlsExtension> extensions;
    if (empty_ticket_first) extensions.push_back({35, {}});
    Bytes session_id;
    if (key_in_session_id) {
        session_id.assign(ephemeral.begin(), ephemeral.end());
    } else {
        Bytes ticket(ephemeral.begin(), ephemeral.end());
        if (short_ticket) ticket.pop_back();
        extensions.push_back({35, std::move(ticket)});
    }
    Bytes out = test::tls_client_hello_record(session_id, extensions);
    const Bytes sealed = test::sealed_identity_record(ephemeral, block);
    out.insert(out.end(), sealed.begin(), sealed.end());
    return out;
}

Flight make_flight(FuzzedDataProvider& fdp) {
    const World& w = world();
    Flight f;
    f.stealth = fdp.ConsumeBool();
    const int shape = fdp.ConsumeIntegralInRange(0, 2);
    if (shape == 0) {
        f.stream = fdp.ConsumeRemainingBytes<std::uint8_t>();
        return f;
    }
    if (shape == 1) {
        const PublicKey32 ephemeral = take_key(fdp);
        const bool in_session_id = fdp.ConsumeBool();
        const Bytes block = fdp.ConsumeRemainingBytes<std::uint8_t>();
        f.stream = wrap_flight(f.stealth, ephemeral, block, in_session_id, false, false);
        return f;
    }

    f.signed_by_harness = true;
    const std::size_t index = fdp.ConsumeIntegralInRange<std::size_t>(0, w.signers.size());
    const auto flags = fdp.ConsumeIntegral<std::uint16_t>();
    const auto offset = fdp.ConsumeIntegral<std::int16_t>();
    const auto raw_timestamp = fdp.ConsumeIntegral<std::uint64_t>();
    Key32 secret;
    fdp.ConsumeData(secret.data(), 32);
    const bool wrong_key = flags & 1, bad_signature = flags & 2, key_in_session_id = flags & 4,
               extra_in_block = flags & 8, extra_after = flags & 16, empty_ticket_first = flags & 32,
               short_ticket = flags & 64, raw_time = flags & 128;
    const Bytes extra = fdp.ConsumeBytes<std::uint8_t>(fdp.ConsumeIntegralInRange<std::size_t>(0, 300));
    const std::string unknown_id = fdp.ConsumeRemainingBytesAsString();

    test::TestIdentity stranger;
    const test::TestIdentity* id = nullptr;
    bool accepted = false;
    if (index < w.signers.size()) {
        id = w.signers[index].id;
        accepted = w.signers[index].accepted;
        f.expected_address = w.signers[index].address;
        f.expected_peer_id = id->peer_id;
        f.expect_reject = index == 1 && !(short_ticket && f.stealth && !key_in_session_id);
        if (accepted) f.routes = w.peers[index == 6 ? 0 : index].allowed_routes;
    } else {
        stranger = w.alice;
        stranger.peer_id = "~" + unknown_id;  // no configured peer_id starts with "~"
        id = &stranger;
    }

    const std::uint64_t now = test::unix_now();
    const std::uint64_t timestamp =
        raw_time ? raw_timestamp : now + static_cast<std::uint64_t>(std::int64_t{offset});
    const auto delta = static_cast<std::int64_t>(timestamp - now);
    const bool fresh = delta >= -298 && delta <= 58;
    const bool stale = delta < -302 || delta > 62;

    f.client_public = x25519_public_key(secret);
    f.client_secret.emplace(std::move(secret));
    std::optional<PublicKey32> presented;
    if (wrong_key) {
        presented = id->public_key;
        (*presented)[0] ^= 1;
    }
    Bytes block = f.stealth ? test::pre_auth_identity(*id, f.client_public, timestamp, presented)
                            : test::client_hello_payload(*id, f.client_public, timestamp, presented);
    if (bad_signature) block.back() ^= 0x80;
    if (extra_in_block) block.insert(block.end(), extra.begin(), extra.end());
    f.stream = wrap_flight(f.stealth, f.client_public, block, key_in_session_id, empty_ticket_first,
                           short_ticket && f.stealth && !key_in_session_id);
    if (extra_after) {
        f.trailing = extra;
        f.stream.insert(f.stream.end(), extra.begin(), extra.end());
    }

    const bool faulty = wrong_key || bad_signature || (short_ticket && f.stealth && !key_in_session_id);
    if (!accepted || faulty || stale)
        f.must_succeed = false;
    else if (fresh)
        f.must_succeed = true;
    return f;
}

// Everything readable on `fd` until the end of stream or until nothing is left.
Bytes drain(int fd) {
    Bytes out;
    std::uint8_t chunk[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0) return out;
        out.insert(out.end(), chunk, chunk + n);
    }
}

bool starts_with(ByteSpan whole, ByteSpan prefix) {
    return prefix.size() <= whole.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

// The ServerHello payload of a successful handshake's answer.
ByteSpan server_hello_payload(const Bytes& out, bool stealth, Bytes& storage) {
    RecvBuffer buf(out.size() + 1);
    if (stealth) {
        // The forged ServerHello record, then one application-data record.
        std::size_t at = 0;
        for (ContentType expected : {ContentType::Handshake, ContentType::ApplicationData}) {
            check(out.size() >= at + TLS_RECORD_HEADER_LEN, "answer: truncated record header");
            auto header = parse_tls_record_header(
                std::span<const std::uint8_t, TLS_RECORD_HEADER_LEN>(out.data() + at, TLS_RECORD_HEADER_LEN));
            check(header && header->content_type == expected, "answer: wrong record");
            at += TLS_RECORD_HEADER_LEN;
            check(out.size() >= at + header->length, "answer: truncated record");
            if (expected == ContentType::ApplicationData) {
                check(out.size() == at + header->length, "answer: bytes after the ServerHello record");
                buf.append(ByteSpan(out.data() + at, header->length));
            }
            at += header->length;
        }
    } else {
        buf.append(out);
    }
    auto frame = decode_frame(buf);
    check(frame && *frame, "answer: no whole frame");
    check((*frame)->packet_type == PacketType::ServerHello, "answer: not a ServerHello frame");
    check(buf.empty(), "answer: bytes after the ServerHello frame");
    storage.assign((*frame)->payload.begin(), (*frame)->payload.end());
    return storage;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const World& w = world();
    FuzzedDataProvider fdp(data, size);
    const auto split = fdp.ConsumeIntegral<std::uint8_t>();  // 0: the stream in one write
    const auto mtu = fdp.ConsumeIntegral<std::uint16_t>();
    const int public_choice = fdp.ConsumeIntegralInRange(0, 2);
    const std::optional<std::string> public_addr =
        public_choice == 0 ? std::nullopt
                           : std::optional<std::string>(public_choice == 1 ? "203.0.113.5" : "2001:db8::1");
    Flight f = make_flight(fdp);
    if (f.stream.size() > 65536) f.stream.resize(65536);  // stays within the socket buffers

    int fds[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
    const int buffer_size = 1 << 20;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof buffer_size);

    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.assign(asio::ip::tcp::v4(), fds[0]);
    Connection connection(std::move(socket),
                          asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 40000));
    asio::local::stream_protocol::socket peer(io);
    peer.assign(asio::local::stream_protocol(), fds[1]);

    // The input arrives whole or in pieces of 1 to 97 bytes, each given a few
    // turns of the loop to be read before the next, then the end of stream.
    auto feed = [&]() -> asio::awaitable<void> {
        std::uint32_t seed = split;
        std::size_t pos = 0;
        while (pos < f.stream.size()) {
            seed = seed * 1103515245u + 12345u;
            std::size_t n = split ? 1 + (seed >> 16) % 97 : f.stream.size();
            n = std::min(n, f.stream.size() - pos);
            auto [ec, written] = co_await asio::async_write(peer, asio::buffer(f.stream.data() + pos, n),
                                                            asio::as_tuple(asio::use_awaitable));
            check(!ec && written == n, "writing the input");
            pos += n;
            for (int i = 0; i < 4; ++i) co_await asio::post(io, asio::use_awaitable);
        }
        boost::system::error_code ignored;
        peer.shutdown(asio::socket_base::shutdown_send, ignored);
    };
    Config config;
    config.peers = w.peers;
    config.network.mtu = mtu;
    config.network.dns = w.dns;
    config.server.fallbacks = w.fallbacks;
    config.server.public_addr = public_addr;
    // Each input meets a server of its own: the signed flights the inputs
    // share are no replays of each other.
    const ConnectionSettings settings{f.stealth ? std::optional<std::string>("127.0.0.1:9") : std::nullopt,
                                      make_config_snapshot(std::move(config)),
                                      std::make_shared<ReplayGuard>()};
    std::optional<Result<HandshakeResult>> result;
    auto handshake = [&]() -> asio::awaitable<void> {
        result.emplace(co_await run_handshake(connection, settings));
    };
    asio::co_spawn(io, feed, asio::detached);
    asio::co_spawn(io, handshake, asio::detached);
    io.run_for(std::chrono::milliseconds(2500));
    check(result.has_value(), "the handshake waited although its input had ended");

    const Bytes out = drain(peer.native_handle());

    if (!*result) {
        // A read that met the end of the input says so in the connection,
        // for the relay: the socket will not report it again.
        bool ended = false;
        for (const std::string& text : result->error().chain())
            ended = ended || text == "early eof" || text == "IO error: EOF";
        check(!ended || connection.stream_end.has_value(), "failure: the end of stream was not recorded");
        if (connection.stream_end) {
            check(!*connection.stream_end, "failure: the end of stream recorded as an error");
            check(drain(connection.stream->native_handle()).empty(),
                  "failure: end recorded with bytes unread");
        }
        const Bytes reject = test::wire_frame(PacketType::Reject, as_bytes("account_disabled"), f.stealth);
        check(out.empty() || out == reject, "failure: wrote something other than a Reject frame");
        if (f.signed_by_harness)
            check((out == reject) == f.expect_reject, "Reject frame sent or missing wrongly");
        if (f.stealth)
            check(starts_with(f.stream, connection.transcript), "transcript is not the stream's start");
        check(f.must_succeed != true, "a valid signed identity was refused");
        return 0;
    }

    check(f.signed_by_harness, "accepted an identity the harness did not sign");
    check(f.must_succeed != false, "accepted a flight that must fail");
    check((*result)->address == f.expected_address, "wrong tunnel address");
    check((*result)->peer_id == f.expected_peer_id, "wrong peer_id");
    check(!connection.stream_end, "success after the end of stream");
    if (f.stealth) check(connection.transcript.empty(), "stealth success kept its transcript");

    Bytes storage;
    auto parsed = test::parse_server_hello_payload(server_hello_payload(out, f.stealth, storage));
    check(parsed.has_value(), "ServerHello payload does not parse");
    check(parsed->assigned_address == f.expected_address, "ServerHello: wrong address");
    check(parsed->mtu == mtu, "ServerHello: wrong mtu");
    check(parsed->dns == w.dns, "ServerHello: wrong dns");
    check(parsed->fallbacks == filter_fallbacks(w.fallbacks, public_addr), "ServerHello: wrong fallbacks");
    const Bytes expected_payload =
        encode_server_hello(parsed->server_public_key, f.expected_address, mtu, f.routes, w.dns,
                            filter_fallbacks(w.fallbacks, public_addr));
    check(storage == expected_payload, "ServerHello payload differs from its encoding");

    const Key32 shared = x25519_shared_secret(*f.client_secret, parsed->server_public_key);
    const SessionKeys keys = derive_session_keys(shared, f.client_public, parsed->server_public_key);
    check(std::memcmp(keys.s2c.data(), (*result)->keys.s2c.data(), 32) == 0, "server-to-client key differs");
    check(std::memcmp(keys.c2s.data(), (*result)->keys.c2s.data(), 32) == 0, "client-to-server key differs");

    // Bytes after the first flight stay for the session: buffered, read ahead
    // or still on the socket.
    Bytes rest(connection.read_buf.data().begin(), connection.read_buf.data().end());
    rest.insert(rest.end(), connection.raw.data().begin(), connection.raw.data().end());
    const Bytes unread = drain(connection.stream->native_handle());
    rest.insert(rest.end(), unread.begin(), unread.end());
    check(rest == f.trailing, "bytes after the first flight were lost or consumed");
    return 0;
}
