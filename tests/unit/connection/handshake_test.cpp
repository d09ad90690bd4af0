// Both handshakes over loopback sockets against the test client: success with
// session traffic, every refusal with its error text and what the client
// received, and the per-read time limits.
#include "connection/handshake.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "loopback.hpp"
#include "support/test_client.hpp"

namespace velmora::test {
namespace {

struct Outcome {
    Result<HandshakeResult> result;
    Bytes transcript;
};

IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return IpAddress::v4({a, b, c, d});
}

struct Fixture {
    TestIdentity alice = TestIdentity::generate("alice");
    TestIdentity bob = TestIdentity::generate("bob");
    std::vector<PeerConfig> peers;
    std::vector<IpAddress> dns{v4(10, 8, 0, 1)};
    std::vector<IpAddress> fallbacks{v4(203, 0, 113, 5), v4(198, 51, 100, 7)};
    std::optional<std::string> public_addr = "203.0.113.5";
    // One for every connection of the fixture, as the server has one.
    SharedReplayGuard replays = std::make_shared<ReplayGuard>();
    Loopback server;

    Fixture() {
        peers.push_back(PeerConfig{"alice",
                                   std::nullopt,
                                   alice.public_key_hex(),
                                   v4(10, 8, 0, 2),
                                   true,
                                   {"10.8.0.0/24", "bad", "fd00::/64"}});
        peers.push_back(PeerConfig{"bob", std::nullopt, bob.public_key_hex(), v4(10, 8, 0, 3), false, {}});
    }

    // What the connection task would copy out of the configuration; only
    // whether a camouflage target is set matters to the handshake.
    ConnectionSettings settings(bool stealth) const {
        Config config;
        config.peers = peers;
        config.network.mtu = 1400;
        config.network.dns = dns;
        config.server.fallbacks = fallbacks;
        config.server.public_addr = public_addr;
        return ConnectionSettings{stealth ? std::optional<std::string>("127.0.0.1:9") : std::nullopt,
                                  make_config_snapshot(std::move(config)), replays};
    }

    // Accepts one connection and runs the handshake on it.
    std::future<Outcome> serve_handshake(bool stealth) {
        return server.serve([this, stealth](Connection& c) -> asio::awaitable<Outcome> {
            const ConnectionSettings s = settings(stealth);
            auto r = co_await run_handshake(c, s);
            co_return Outcome{std::move(r), c.transcript};
        });
    }

    // As serve_handshake, then on success splits the connection and echoes
    // one packet and answers one ping through the halves.
    std::future<Status> serve_session(bool stealth) {
        return server.serve([this, stealth](Connection& c) -> asio::awaitable<Status> {
            const ConnectionSettings s = settings(stealth);
            auto r = co_await run_handshake(c, s);
            if (!r) co_return fail(r.error());
            auto [reader, writer] = split_connection(std::move(c), std::move(r->keys));
            auto packet = co_await reader.read_packet();
            if (!packet || !std::holds_alternative<SharedBytes>(*packet)) co_return fail("expected a packet");
            const SharedBytes& plain = std::get<SharedBytes>(*packet);
            Bytes reply(plain.begin(), plain.end());
            reply.push_back('!');
            Bytes wire;
            if (auto st = writer.append_data_frame(reply, wire); !st) co_return st;
            if (auto st = co_await writer.write_encoded(ByteSpan(wire)); !st) co_return st;
            auto ping = co_await reader.read_packet();
            if (!ping || !std::holds_alternative<PingIndication>(*ping)) co_return fail("expected a ping");
            co_return co_await writer.send_frame(Frame{SharedBytes(), PacketType::Pong});
        });
    }

    TestClient client() {
        auto c = TestClient::connect("127.0.0.1", server.port());
        EXPECT_TRUE(c.has_value());
        return std::move(*c);
    }

    // One handshake against `flight`, sent whole by a client that stays
    // connected for the caller to look at what it received.
    struct Exchange {
        Outcome out;
        TestClient client;
    };
    Exchange exchange(bool stealth, const Bytes& flight) {
        auto served = serve_handshake(stealth);
        TestClient c = client();
        EXPECT_TRUE(c.send_raw(flight).has_value());
        return Exchange{take(served), std::move(c)};
    }
};

TEST(Handshake, BothModesAuthenticateAndCarryTraffic) {
    struct Case {
        const char* name;
        bool stealth;
        bool key_in_session_id;
    };
    for (const Case& tc : {Case{"asymmetric", false, false}, Case{"stealth, session_ticket", true, false},
                           Case{"stealth, session id", true, true}}) {
        SCOPED_TRACE(tc.name);
        Fixture f;
        auto served = f.serve_session(tc.stealth);
        TestClient client = f.client();
        HelloOptions options;
        options.key_in_session_id = tc.key_in_session_id;
        auto response = tc.stealth ? client.handshake_stealth(f.alice, options)
                                   : client.handshake_asymmetric(f.alice, options);
        ASSERT_TRUE(response.has_value()) << response.error().message();
        EXPECT_EQ(response->assigned_address, v4(10, 8, 0, 2));
        EXPECT_EQ(response->mtu, 1400);
        // The unreadable route text is skipped; the public address leaves the fallbacks.
        ASSERT_EQ(response->routes.size(), 2u);
        EXPECT_EQ(response->routes[0], (HandshakeResponse::Route{v4(10, 8, 0, 0), 24}));
        EXPECT_EQ(response->routes[1].prefix_len, 64);
        EXPECT_EQ(response->dns, f.dns);
        EXPECT_EQ(response->fallbacks, std::vector<IpAddress>{v4(198, 51, 100, 7)});
        if (tc.stealth) {
            // The forged ServerHello carries the server's ephemeral key as its session id.
            const Bytes& record = client.server_hello_record();
            ASSERT_EQ(record.size(), 79u);
            EXPECT_EQ(Bytes(record.begin() + 44, record.begin() + 76),
                      Bytes(response->server_public_key.begin(), response->server_public_key.end()));
        }

        ASSERT_TRUE(client.send_data(as_bytes("ping me")).has_value());
        auto echoed = client.recv_data();
        ASSERT_TRUE(echoed.has_value()) << echoed.error().message();
        EXPECT_EQ(std::string(echoed->begin(), echoed->end()), "ping me!");
        ASSERT_TRUE(client.send_ping().has_value());
        auto pong = client.recv_pong();
        EXPECT_TRUE(pong.has_value()) << pong.error().message();
        auto status = take(served);
        EXPECT_TRUE(status.has_value()) << status.error().message();
    }
}

TEST(Handshake, SuccessReturnsPeerAddressAndKeysAndEmptiesTranscript) {
    Fixture f;
    auto served = f.serve_handshake(true);
    TestClient client = f.client();
    ASSERT_TRUE(client.handshake_stealth(f.alice).has_value());
    Outcome out = take(served);
    ASSERT_TRUE(out.result.has_value());
    EXPECT_EQ(out.result->peer_id, "alice");
    EXPECT_EQ(out.result->address, v4(10, 8, 0, 2));
    const Bytes s2c(out.result->keys.s2c.data(), out.result->keys.s2c.data() + 32);
    const Bytes c2s(out.result->keys.c2s.data(), out.result->keys.c2s.data() + 32);
    EXPECT_NE(s2c, Bytes(32, 0));
    EXPECT_NE(c2s, Bytes(32, 0));
    EXPECT_NE(s2c, c2s);
    EXPECT_TRUE(out.transcript.empty());
}

// What a misbehaving client sends, and what it must get back.
struct Refusal {
    const char* name;
    bool stealth;
    std::function<Bytes(Fixture&)> flight;
    const char* error;
    Bytes reply;  // exactly what reaches the client before the close
    std::function<void(Fixture&)> configure = [](Fixture&) {};
};

Bytes asym_hello(const TestIdentity& id, std::uint64_t ts, const std::optional<PublicKey32>& presented = {}) {
    const Ephemeral e = Ephemeral::generate();
    return wire_frame(PacketType::ClientHello, client_hello_payload(id, e.public_key, ts, presented), false);
}

Bytes ticket_hello(const PublicKey32& key) {
    return tls_client_hello_record(Bytes(32, 0xAB), {TlsExtension{35, Bytes(key.begin(), key.end())}});
}

Bytes stealth_flight(const TestIdentity& id, std::uint64_t ts,
                     const std::optional<PublicKey32>& presented = {}) {
    const Ephemeral e = Ephemeral::generate();
    Bytes flight = ticket_hello(e.public_key);
    Bytes identity = sealed_identity_record(e.public_key, pre_auth_identity(id, e.public_key, ts, presented));
    flight.insert(flight.end(), identity.begin(), identity.end());
    return flight;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A client may send more behind its first flight without waiting for the
// answer: whatever arrived with the flight is read by the session, not lost.
TEST(Handshake, BytesBehindTheFirstFlightReachTheSession) {
    for (bool stealth : {false, true}) {
        SCOPED_TRACE(stealth ? "stealth" : "asymmetric");
        Fixture f;
        auto served = f.server.serve([&f, stealth](Connection& c) -> asio::awaitable<Status> {
            const ConnectionSettings s = f.settings(stealth);
            auto r = co_await run_handshake(c, s);
            if (!r) co_return fail(r.error());
            auto [reader, writer] = split_connection(std::move(c), std::move(r->keys));
            auto packet = co_await reader.read_packet();
            if (!packet) co_return fail(packet.error());
            if (!std::holds_alternative<PingIndication>(*packet)) co_return fail("expected a ping");
            co_return Status{};
        });
        TestClient client = f.client();
        const Bytes flight = stealth ? stealth_flight(f.alice, unix_now()) : asym_hello(f.alice, unix_now());
        ASSERT_TRUE(
            client.send_raw(concat(flight, wire_frame(PacketType::Ping, Bytes{1, 2}, stealth))).has_value());
        auto status = take(served);
        EXPECT_TRUE(status.has_value()) << status.error().message();
    }
}

Bytes reject_bytes(bool stealth) {
    return wire_frame(PacketType::Reject, as_bytes("account_disabled"), stealth);
}

std::vector<Refusal> refusals() {
    const auto now = unix_now;
    return {
        // Asymmetric mode.
        {"unknown peer",
         false,
         [](Fixture&) { return asym_hello(TestIdentity::generate("ghost"), unix_now()); },
         "Unknown peer_id: ghost",
         {}},
        {"disabled peer, even with a stale timestamp", false, [](Fixture& f) { return asym_hello(f.bob, 5); },
         "Peer account bob is disabled", reject_bytes(false)},
        {"first of two same peer_ids wins", false, [](Fixture& f) { return asym_hello(f.bob, unix_now()); },
         "Peer account bob is disabled", reject_bytes(false),
         [](Fixture& f) {
             PeerConfig enabled = f.peers[1];
             enabled.enabled = true;
             f.peers.push_back(enabled);
         }},
        {"timestamp too old",
         false,
         [now](Fixture& f) { return asym_hello(f.alice, now() - 301); },
         "Timestamp replay detected",
         {}},
        {"timestamp too far ahead",
         false,
         [now](Fixture& f) { return asym_hello(f.alice, now() + 65); },
         "Timestamp replay detected",
         {}},
        {"valid signature by another key",
         false,
         [](Fixture& f) {
             // bob signs while presenting his own key under alice's name
             TestIdentity impostor = f.bob;
             impostor.peer_id = "alice";
             return asym_hello(impostor, unix_now());
         },
         "Client static key mismatch with server config",
         {}},
        {"bad signature",
         false,
         [](Fixture& f) {
             Bytes b = asym_hello(f.alice, unix_now());
             b.back() ^= 1;
             return b;
         },
         "Identity signature verification failed",
         {}},
        {"configured key not hex",
         false,
         [](Fixture& f) { return asym_hello(f.alice, unix_now()); },
         "Invalid public key hex in server config",
         {},
         [](Fixture& f) { f.peers[0].public_key = "zz"; }},
        {"configured key not hex, stale timestamp: judged first",
         false,
         [now](Fixture& f) { return asym_hello(f.alice, now() - 301); },
         "Timestamp replay detected",
         {},
         [](Fixture& f) { f.peers[0].public_key = "zz"; }},
        {"configured key too short",
         false,
         [](Fixture& f) { return asym_hello(f.alice, unix_now()); },
         "Config pubkey wrong length",
         {},
         [](Fixture& f) { f.peers[0].public_key = "abcd"; }},
        {"Ping first",
         false,
         [](Fixture&) { return wire_frame(PacketType::Ping, {}, false); },
         "Expected ClientHello, got Ping",
         {}},
        {"1-byte payload",
         false,
         [](Fixture&) { return wire_frame(PacketType::ClientHello, Bytes{0}, false); },
         "ClientHello too short",
         {}},
        {"payload one byte short",
         false,
         [](Fixture& f) {
             const Ephemeral e = Ephemeral::generate();
             Bytes p = client_hello_payload(f.alice, e.public_key, unix_now());
             p.pop_back();
             return wire_frame(PacketType::ClientHello, p, false);
         },
         "ClientHello invalid length for Asymmetric Handshake",
         {}},
        {"peer_id not UTF-8",
         false,
         [](Fixture&) {
             const Ephemeral e = Ephemeral::generate();
             return wire_frame(
                 PacketType::ClientHello,
                 client_hello_payload(TestIdentity::generate("a\xff"), e.public_key, unix_now()), false);
         },
         "Invalid peer_id UTF-8",
         {}},
        {"bad type byte",
         false,
         [](Fixture&) { return Bytes{0, 0, 0, 1, 7}; },
         "Failed to read ClientHello",
         {}},
        {"length above the limit",
         false,
         [](Fixture&) { return Bytes{0, 1, 0, 1, 1}; },
         "Failed to read ClientHello",
         {}},
        // Stealth mode.
        {"stealth unknown peer",
         true,
         [](Fixture&) { return stealth_flight(TestIdentity::generate("ghost"), unix_now()); },
         "Unknown peer_id: ghost",
         {}},
        {"stealth disabled peer", true, [](Fixture& f) { return stealth_flight(f.bob, unix_now()); },
         "Peer account bob is disabled (stealth)", reject_bytes(true)},
        {"stealth key mismatch",
         true,
         [](Fixture& f) {
             TestIdentity impostor = f.bob;
             impostor.peer_id = "alice";
             return stealth_flight(impostor, unix_now());
         },
         "Client static key mismatch",
         {}},
        {"not TLS at all",
         true,
         [](Fixture&) {
             return Bytes(as_bytes("GET / HTTP/1.1\r\n\r\n").begin(),
                          as_bytes("GET / HTTP/1.1\r\n\r\n").end());
         },
         "Failed to read TLS ClientHello",
         {}},
        {"ClientHello that does not parse",
         true,
         [](Fixture&) { return Bytes{0x16, 0x03, 0x01, 0x00, 0x04, 0x02, 0, 0, 0}; },
         "Failed to parse TLS ClientHello",
         {}},
        {"16-byte ticket beside a 32-byte session id",
         true,
         [](Fixture&) { return tls_client_hello_record(Bytes(32, 1), {TlsExtension{35, Bytes(16, 2)}}); },
         "Invalid SessionID length for Stealth Handshake",
         {}},
        {"ChangeCipherSpec before the identity",
         true,
         [](Fixture&) {
             const Ephemeral e = Ephemeral::generate();
             return concat(ticket_hello(e.public_key), Bytes{0x14, 0x03, 0x03, 0x00, 0x01, 0x01});
         },
         "Failed to read pre-auth identity frame",
         {}},
        {"identity frame split over two records",
         true,
         [](Fixture& f) {
             const Ephemeral e = Ephemeral::generate();
             Bytes rec =
                 sealed_identity_record(e.public_key, pre_auth_identity(f.alice, e.public_key, unix_now()));
             // The first 10 bytes of the identity frame in a record of their own.
             Bytes part{0x17, 0x03, 0x03, 0x00, 0x0A};
             part.insert(part.end(), rec.begin() + 5, rec.begin() + 15);
             return concat(ticket_hello(e.public_key), part);
         },
         "Pre-auth frame incomplete",
         {}},
        {"identity in a Ping frame",
         true,
         [](Fixture&) {
             const Ephemeral e = Ephemeral::generate();
             return concat(ticket_hello(e.public_key), wire_frame(PacketType::Ping, Bytes(40, 0), true));
         },
         "Expected Data frame for pre-auth identity",
         {}},
        {"identity sealed under another key",
         true,
         [](Fixture& f) {
             const Ephemeral e = Ephemeral::generate();
             const Ephemeral other = Ephemeral::generate();
             return concat(ticket_hello(e.public_key),
                           sealed_identity_record(other.public_key,
                                                  pre_auth_identity(f.alice, e.public_key, unix_now())));
         },
         "Pre-auth decryption failed: Decryption error",
         {}},
        {"identity block of one byte",
         true,
         [](Fixture&) {
             const Ephemeral e = Ephemeral::generate();
             return concat(ticket_hello(e.public_key), sealed_identity_record(e.public_key, Bytes{0}));
         },
         "Identity frame too short",
         {}},
    };
}

TEST(Handshake, RefusalsReturnTheirErrorAndSendNothingButReject) {
    for (const Refusal& tc : refusals()) {
        SCOPED_TRACE(tc.name);
        Fixture f;
        tc.configure(f);
        auto [out, client] = f.exchange(tc.stealth, tc.flight(f));
        ASSERT_FALSE(out.result.has_value());
        EXPECT_EQ(out.result.error().message(), tc.error);
        auto received = client.recv_until_eof();
        if (!received && tc.reply.empty()) {
            // Closing with unread bytes in the socket resets the connection.
            EXPECT_EQ(received.error().message(), "recv: Connection reset by peer");
            continue;
        }
        ASSERT_TRUE(received.has_value()) << received.error().message();
        EXPECT_EQ(*received, tc.reply);
    }
}

TEST(Handshake, ErrorsCarryTheirCauses) {
    struct Case {
        const char* name;
        bool stealth;
        Bytes flight;
        std::vector<std::string> chain;
    };
    // Bytes shown in hexadecimal take two lower-case digits.
    for (const Case& tc : {
             Case{"bad type byte",
                  false,
                  {0, 0, 0, 1, 7},
                  {"Failed to read ClientHello", "Invalid packet type: 7"}},
             Case{"plain text",
                  true,
                  Bytes(as_bytes("GET / HTTP/1.1").begin(), as_bytes("GET / HTTP/1.1").end()),
                  {"Failed to read TLS ClientHello", "Invalid TLS content type: 0x47"}},
             Case{"record type below the range",
                  true,
                  {0x0a, 0x03, 0x01, 0x00, 0x00},
                  {"Failed to read TLS ClientHello", "Invalid TLS content type: 0x0a"}},
             Case{"handshake message of another type",
                  true,
                  {0x16, 0x03, 0x01, 0x00, 0x04, 0xab, 0, 0, 0},
                  {"Failed to parse TLS ClientHello", "Not a ClientHello: 0xab"}},
         }) {
        SCOPED_TRACE(tc.name);
        Fixture f;
        auto served = f.serve_handshake(tc.stealth);
        TestClient client = f.client();
        ASSERT_TRUE(client.send_raw(tc.flight).has_value());
        Outcome out = take(served);
        ASSERT_FALSE(out.result.has_value());
        EXPECT_EQ(out.result.error().chain(), tc.chain);
    }
}

// A ClientHello record whose body is exactly `body_len` bytes, padded with
// an extension that the parser skips.
Bytes padded_ticket_hello(const PublicKey32& key, std::size_t body_len) {
    const std::vector<TlsExtension> ticket{TlsExtension{35, Bytes(key.begin(), key.end())}};
    const std::size_t bare = tls_client_hello_record(Bytes(32, 0xAB), ticket).size() - 5;
    std::vector<TlsExtension> padded = ticket;
    padded.push_back(TlsExtension{21, Bytes(body_len - bare - 4, 0)});
    return tls_client_hello_record(Bytes(32, 0xAB), padded);
}

Bytes with_trailing(Bytes identity, std::size_t extra) {
    identity.resize(identity.size() + extra, 0x5A);
    return identity;
}

// The longest first flight that can succeed names the longest configured
// peer_id (here "alice", 5 bytes, unless a case adds a longer one) and
// carries 1024 bytes after its fields; a header that announces more is
// refused as soon as it has arrived. The refused cases send nothing but the
// header and keep the connection open: only a refusal at the header ends
// them before the read's time limit.
TEST(Handshake, FirstFlightsAreBoundedByTheLongestConfiguredPeerId) {
    struct Case {
        const char* name;
        bool stealth;
        std::function<Bytes(Fixture&)> flight;
        std::vector<std::string> chain;  // empty: the handshake succeeds
        std::function<void(Fixture&)> configure = [](Fixture&) {};
    };
    auto asym = [](const TestIdentity& id, std::size_t extra) {
        const Ephemeral e = Ephemeral::generate();
        return wire_frame(PacketType::ClientHello,
                          with_trailing(client_hello_payload(id, e.public_key, unix_now()), extra), false);
    };
    auto stealth = [](const TestIdentity& id, std::size_t hello_len, std::size_t extra) {
        const Ephemeral e = Ephemeral::generate();
        return concat(
            padded_ticket_hello(e.public_key, hello_len),
            sealed_identity_record(e.public_key,
                                   with_trailing(pre_auth_identity(id, e.public_key, unix_now()), extra)));
    };
    auto longer_disabled_peer = [](Fixture& f) {
        PeerConfig ghost = f.peers[1];
        ghost.peer_id = std::string(45, 'g');
        f.peers.push_back(ghost);
    };
    const std::vector<std::string> plain_refusal{"Failed to read ClientHello", "Frame too large"};
    const std::vector<std::string> hello_refusal{"Failed to read TLS ClientHello", "TLS record too large"};
    const std::vector<std::string> identity_refusal{"Failed to read pre-auth identity frame",
                                                    "TLS record too large"};
    // Identity record of the longest flight: frame header, nonce, tag, n+106, 1024.
    constexpr std::uint16_t identity_limit = 5 + 12 + 16 + 5 + 106 + 1024;
    const std::vector<Case> cases{
        {"plain, 1024 trailing bytes", false, [&](Fixture& f) { return asym(f.alice, 1024); }, {}},
        {"plain, one above the limit", false, [](Fixture&) { return Bytes{0, 0, 0x04, 0x91, 1}; },
         plain_refusal},
        {"plain, 64 KiB", false, [](Fixture&) { return Bytes{0, 1, 0, 0, 1}; }, plain_refusal},
        {"plain, a longer disabled peer raises the limit",
         false,
         [&](Fixture& f) { return asym(f.alice, 1024 + 40); },
         {},
         longer_disabled_peer},
        {"plain, one above the raised limit", false, [](Fixture&) { return Bytes{0, 0, 0x04, 0xB9, 1}; },
         plain_refusal, longer_disabled_peer},
        {"stealth, 2^14-byte ClientHello, 1024 trailing bytes",
         true,
         [&](Fixture& f) { return stealth(f.alice, 16384, 1024); },
         {}},
        {"stealth, ClientHello one above 2^14", true,
         [](Fixture&) { return Bytes{0x16, 0x03, 0x01, 0x40, 0x01}; }, hello_refusal},
        {"stealth, ClientHello of 64 KiB", true, [](Fixture&) { return Bytes{0x16, 0x03, 0x01, 0xFF, 0xFF}; },
         hello_refusal},
        {"stealth, identity one above the limit", true,
         [](Fixture&) {
             const Ephemeral e = Ephemeral::generate();
             const std::uint16_t len = identity_limit + 1;
             return concat(ticket_hello(e.public_key),
                           Bytes{0x17, 0x03, 0x03, static_cast<std::uint8_t>(len >> 8),
                                 static_cast<std::uint8_t>(len)});
         },
         identity_refusal},
        {"stealth, identity of 64 KiB", true,
         [](Fixture&) {
             const Ephemeral e = Ephemeral::generate();
             return concat(ticket_hello(e.public_key), Bytes{0x17, 0x03, 0x03, 0xFF, 0xFF});
         },
         identity_refusal},
        {"stealth, a longer disabled peer raises the identity limit",
         true,
         [&](Fixture& f) { return stealth(f.alice, 512, 1024 + 40); },
         {},
         longer_disabled_peer},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Fixture f;
        tc.configure(f);
        const Outcome out = f.exchange(tc.stealth, tc.flight(f)).out;
        if (tc.chain.empty()) {
            EXPECT_TRUE(out.result.has_value()) << out.result.error().message();
            continue;
        }
        ASSERT_FALSE(out.result.has_value());
        EXPECT_EQ(out.result.error().chain(), tc.chain);
    }
}

// The response's size: 45 bytes with an IPv4 tunnel address and empty lists,
// 6 per IPv4 route and 5 per IPv4 DNS address. In stealth mode the frame
// must also fit one record, which leaves 65530 bytes for the payload.
TEST(Handshake, ResponseSizeLimits) {
    struct Case {
        bool stealth;
        std::size_t routes;
        std::size_t dns;
        bool sent;
    };
    auto size = [](const Case& tc) { return 45 + 6 * tc.routes + 5 * tc.dns; };
    for (const Case& tc :
         {Case{true, 0, 13097, true}, Case{false, 0, 13097, true}, Case{true, 1, 13096, false},
          Case{true, 0, 13098, false}, Case{false, 0, 13098, true}, Case{false, 1, 13097, false}}) {
        SCOPED_TRACE(fmt::format("{}, {} bytes", tc.stealth ? "stealth" : "asymmetric", size(tc)));
        Fixture f;
        f.peers[0].allowed_routes.assign(tc.routes, "10.0.0.0/8");
        f.dns.assign(tc.dns, v4(10, 8, 0, 1));
        f.fallbacks.clear();
        auto served = f.serve_handshake(tc.stealth);
        TestClient client = f.client();
        if (tc.sent) {
            auto response =
                tc.stealth ? client.handshake_stealth(f.alice) : client.handshake_asymmetric(f.alice);
            ASSERT_TRUE(response.has_value()) << response.error().message();
            EXPECT_EQ(response->routes.size(), tc.routes);
            EXPECT_EQ(response->dns.size(), tc.dns);
            Outcome out = take(served);
            EXPECT_TRUE(out.result.has_value()) << out.result.error().message();
            continue;
        }
        ASSERT_TRUE(
            client
                .send_raw(tc.stealth ? stealth_flight(f.alice, unix_now()) : asym_hello(f.alice, unix_now()))
                .has_value());
        Outcome out = take(served);
        ASSERT_FALSE(out.result.has_value());
        EXPECT_EQ(out.result.error().message(), "Frame too large");
        // Stealth mode has written its forged ServerHello record before the
        // frame is refused; nothing of the frame follows it.
        auto received = client.recv_until_eof();
        ASSERT_TRUE(received.has_value()) << received.error().message();
        if (tc.stealth) {
            ASSERT_EQ(received->size(), 79u);
            EXPECT_EQ(Bytes(received->begin(), received->begin() + 3), (Bytes{0x16, 0x03, 0x03}));
        } else {
            EXPECT_TRUE(received->empty());
        }
    }
}

TEST(Handshake, TranscriptKeepsTheClientHelloAfterAFailure) {
    Fixture f;
    auto served = f.serve_handshake(true);
    TestClient client = f.client();
    const Ephemeral e = Ephemeral::generate();
    const Bytes hello = ticket_hello(e.public_key);
    ASSERT_TRUE(client.send_raw(concat(hello, wire_frame(PacketType::Ping, {}, true))).has_value());
    Outcome out = take(served);
    ASSERT_FALSE(out.result.has_value());
    EXPECT_EQ(out.transcript, hello);
}

// A first flight seen on the wire and sent again while its timestamp is
// still fresh passes every other check: it is refused, so that it cannot
// take the peer's address from its genuine session. The peer's next flight,
// with an ephemeral key of its own, is accepted.
TEST(Handshake, AFirstFlightIsAcceptedOnlyOnce) {
    for (bool stealth : {false, true}) {
        SCOPED_TRACE(stealth ? "stealth" : "asymmetric");
        Fixture f;
        const Bytes flight = stealth ? stealth_flight(f.alice, unix_now()) : asym_hello(f.alice, unix_now());
        for (const bool again : {false, true}) {
            auto served = f.serve_handshake(stealth);
            TestClient client = f.client();
            ASSERT_TRUE(client.send_raw(flight).has_value());
            Outcome out = take(served);
            if (!again) {
                EXPECT_TRUE(out.result.has_value()) << out.result.error().message();
                continue;
            }
            ASSERT_FALSE(out.result.has_value());
            EXPECT_EQ(out.result.error().message(), "Timestamp replay detected");
        }
        auto served = f.serve_handshake(stealth);
        TestClient client = f.client();
        auto next = stealth ? client.handshake_stealth(f.alice) : client.handshake_asymmetric(f.alice);
        EXPECT_TRUE(next.has_value()) << next.error().message();
        EXPECT_TRUE(take(served).result.has_value());
    }
}

TEST(Handshake, TimestampWindowAcceptsItsInside) {
    for (std::int64_t offset : {-290, 0, 55}) {
        SCOPED_TRACE(offset);
        Fixture f;
        auto served = f.serve_handshake(false);
        TestClient client = f.client();
        HelloOptions options;
        options.timestamp = static_cast<std::uint64_t>(static_cast<std::int64_t>(unix_now()) + offset);
        EXPECT_TRUE(client.handshake_asymmetric(f.alice, options).has_value());
        EXPECT_TRUE(take(served).result.has_value());
    }
}

// Each read has its own 3-second limit. The three cases run at once.
TEST(Handshake, SilentClientsTimeOut) {
    struct Case {
        const char* name;
        bool stealth;
        Bytes flight;
        const char* error;
    };
    const Ephemeral e = Ephemeral::generate();
    const std::vector<Case> cases{
        {"nothing at all", true, {}, "TLS handshake timed out"},
        {"ClientHello record and nothing more", true, ticket_hello(e.public_key), "Pre-auth read timed out"},
        {"half a frame", false, Bytes{0, 0, 0, 10, 1, 0}, "Handshake timed out"},
    };
    Fixture f;
    std::vector<std::future<Outcome>> served;
    std::vector<TestClient> clients;
    const auto start = std::chrono::steady_clock::now();
    for (const Case& tc : cases) {
        served.push_back(f.serve_handshake(tc.stealth));
        clients.push_back(f.client());
        ASSERT_TRUE(clients.back().send_raw(tc.flight).has_value());
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        Outcome out = take(served[i]);
        ASSERT_FALSE(out.result.has_value());
        EXPECT_EQ(out.result.error().message(), cases[i].error);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
}

// The limit counts from the read's start: bytes trickling in do not extend it,
// and the read ends while it is waiting for the next one.
TEST(Handshake, TricklingClientTimesOutAtTheLimit) {
    const Ephemeral e = Ephemeral::generate();
    const Bytes hello = ticket_hello(e.public_key);
    Fixture f;
    auto served = f.serve_handshake(true);
    TestClient client = f.client();
    const auto start = std::chrono::steady_clock::now();
    std::thread trickle([&] {
        for (std::size_t i = 0; i < 20 && i < hello.size(); ++i) {
            if (!client.send_raw(Bytes{hello[i]})) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    Outcome out = take(served);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    trickle.join();
    ASSERT_FALSE(out.result.has_value());
    EXPECT_EQ(out.result.error().message(), "TLS handshake timed out");
    EXPECT_GE(elapsed, std::chrono::milliseconds(2900));
    EXPECT_LT(elapsed, std::chrono::milliseconds(3800));
}

}  // namespace
}  // namespace velmora::test
