// The peer handshake: reading the client's first flight, the identity checks,
// key agreement and the response, in the stealth and the asymmetric mode.
//
// Everything before the identity checks is parsing only, so a connection that
// is not a configured peer costs no public-key operation.
#include "connection/handshake.hpp"

#include <array>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <string_view>
#include <tuple>

#include "connection/response.hpp"
#include "log/log.hpp"
#include "runtime/deadline.hpp"
#include "velmora/crypto.hpp"
#include "velmora/frame.hpp"
#include "velmora/text.hpp"
#include "velmora/tls.hpp"

namespace velmora {

namespace asio = boost::asio;

namespace {

constexpr std::uint16_t SESSION_TICKET_EXTENSION = 35;
constexpr std::string_view REJECT_PAYLOAD = "account_disabled";

// The client's identity (integers big-endian, n = peer_id_len). Both
// layouts begin with the same head:
//
//   offset  size
//   0       2     peer_id_len
//   2       n     peer_id, UTF-8
//   2+n     8     timestamp, Unix seconds
//   10+n    32    static key, Ed25519
//
// PreAuthIdentity (stealth: the plaintext of the sealed identity frame)
// follows it with the signature (at 42+n, 64 bytes): at least n + 106 bytes.
// ClientHelloPayload (asymmetric, plain) follows it with the ephemeral key
// (at 42+n, 32 bytes, X25519), then the signature (at 74+n, 64 bytes): at
// least n + 138 bytes. Bytes after those are ignored. The signature covers
// peer_id || timestamp || static key || ephemeral key, n + 72 bytes; in
// stealth mode the ephemeral key is the one the ClientHello carried.
constexpr std::size_t PEER_ID_AT = 2;
constexpr std::size_t TIMESTAMP_LEN = 8;
constexpr std::size_t KEY_LEN = std::tuple_size_v<PublicKey32>;
// peer_id_len, timestamp and static key: the head's bytes besides peer_id.
constexpr std::size_t IDENTITY_HEAD_LEN = PEER_ID_AT + TIMESTAMP_LEN + KEY_LEN;
constexpr std::size_t PRE_AUTH_IDENTITY_MIN_LEN = IDENTITY_HEAD_LEN + SIGNATURE_LEN;
constexpr std::size_t CLIENT_HELLO_PAYLOAD_MIN_LEN = IDENTITY_HEAD_LEN + KEY_LEN + SIGNATURE_LEN;
// The identity message's bytes besides peer_id.
constexpr std::size_t SIGNED_FIELDS_LEN = TIMESTAMP_LEN + 2 * KEY_LEN;
static_assert(IDENTITY_HEAD_LEN == 42 && PRE_AUTH_IDENTITY_MIN_LEN == 106 &&
              CLIENT_HELLO_PAYLOAD_MIN_LEN == 138 && SIGNED_FIELDS_LEN == 72);

// How many bytes an identity may carry after its fields (accepted and
// ignored) and still be read: a client may pad, but nobody needs kilobytes.
constexpr std::size_t IDENTITY_TRAILING_ALLOWANCE = 1024;
// TLS itself never puts more than 2^14 bytes in a record's body (RFC 8446,
// 5.1), so no genuine ClientHello record is longer.
constexpr std::size_t MAX_CLIENT_HELLO_RECORD_LEN = 16384;

// The longest first flight that can still succeed is one naming the longest
// configured peer_id; anything longer is refused at its header, before the
// connection makes room for it. That keeps what a connection holds before it
// has proven anything small, whatever length its header claims.
std::size_t max_client_hello_frame_len(const ConfigSnapshot& config) {
    // The length field counts the type byte and the payload.
    return 1 + config.longest_peer_id() + CLIENT_HELLO_PAYLOAD_MIN_LEN + IDENTITY_TRAILING_ALLOWANCE;
}
std::size_t max_identity_record_len(const ConfigSnapshot& config) {
    return FRAME_HEADER_LEN + NONCE_LEN + TAG_LEN + config.longest_peer_id() + PRE_AUTH_IDENTITY_MIN_LEN +
           IDENTITY_TRAILING_ALLOWANCE;
}

// The timestamp window, in seconds: how far the client's clock may lag
// behind the server's and how far it may run ahead, both bounds inclusive.
// Inside it, the ReplayGuard refuses a flight it has accepted before.
constexpr std::uint64_t TIMESTAMP_MAX_AGE = 300;
constexpr std::uint64_t TIMESTAMP_MAX_AHEAD = 60;

// The time limit of the handshake's reads, one timer for them all: when it
// passes, the socket's pending operations are cancelled, so the read comes
// back with an error and `disarm` says why. It runs on the connection's
// strand, the handshake's own executor.
SocketDeadline read_deadline(const asio::any_io_executor& executor, const SharedSocket& socket) {
    return SocketDeadline(executor, [socket = std::weak_ptr(socket)] {
        auto alive = socket.lock();
        if (!alive) return false;
        boost::system::error_code ignored;
        alive->cancel(ignored);
        return true;
    });
}

// Runs the read `op` under the handshake's time limit counted from now;
// nullopt when the limit passed before it finished. `op` must not throw.
template <class T>
asio::awaitable<std::optional<T>> with_timeout(SocketDeadline& deadline, asio::awaitable<T> op) {
    deadline.arm_at(std::chrono::steady_clock::now() + HANDSHAKE_READ_TIMEOUT);
    T result = co_await std::move(op);
    if (deadline.disarm() && !result) co_return std::nullopt;
    co_return std::optional<T>(std::move(result));
}

// The fields of an identity that both modes check.
struct Identity {
    std::string peer_id;
    std::array<std::uint8_t, TIMESTAMP_LEN> timestamp_bytes{};
    PublicKey32 static_key{};
    PublicKey32 ephemeral_key{};
    std::array<std::uint8_t, SIGNATURE_LEN> signature{};

    std::uint64_t timestamp() const { return load_be64(timestamp_bytes.data()); }
    // peer_id || timestamp || static_key || ephemeral_key: what the signature covers.
    Bytes message() const {
        Bytes m;
        m.reserve(peer_id.size() + SIGNED_FIELDS_LEN);
        m.insert(m.end(), peer_id.begin(), peer_id.end());
        m.insert(m.end(), timestamp_bytes.begin(), timestamp_bytes.end());
        m.insert(m.end(), static_key.begin(), static_key.end());
        m.insert(m.end(), ephemeral_key.begin(), ephemeral_key.end());
        return m;
    }
};

// n; the caller has checked that the block holds the 2 bytes.
std::size_t peer_id_len(ByteSpan s) { return load_be16(s.data()); }

// peer_id_len, peer_id, timestamp, static key: the common head of both
// layouts, whose length the caller has checked. Returns where the head ends.
Result<std::size_t> read_identity_head(ByteSpan s, Identity& id) {
    const std::size_t n = peer_id_len(s);
    auto peer_id = s.subspan(PEER_ID_AT, n);
    if (auto bad = utf8_error(peer_id)) return fail(Error("Invalid peer_id UTF-8", Error(std::move(*bad))));
    id.peer_id.assign(reinterpret_cast<const char*>(peer_id.data()), peer_id.size());
    const std::uint8_t* timestamp = s.data() + PEER_ID_AT + n;
    std::memcpy(id.timestamp_bytes.data(), timestamp, TIMESTAMP_LEN);
    std::memcpy(id.static_key.data(), timestamp + TIMESTAMP_LEN, KEY_LEN);
    return IDENTITY_HEAD_LEN + n;
}

// PreAuthIdentity: peer_id_len, peer_id, timestamp, static key, signature.
Result<Identity> parse_pre_auth_identity(ByteSpan s, PublicKeyView ephemeral) {
    if (s.size() < PEER_ID_AT) return fail("Identity frame too short");
    if (s.size() < peer_id_len(s) + PRE_AUTH_IDENTITY_MIN_LEN) return fail("Identity frame invalid length");
    Identity id;
    auto at = read_identity_head(s, id);
    if (!at) return fail(std::move(at.error()));
    std::memcpy(id.signature.data(), s.data() + *at, SIGNATURE_LEN);
    std::memcpy(id.ephemeral_key.data(), ephemeral.data(), KEY_LEN);
    return id;
}

// ClientHelloPayload: as PreAuthIdentity with the ephemeral key before the signature.
Result<Identity> parse_client_hello_payload(ByteSpan s) {
    if (s.size() < PEER_ID_AT) return fail("ClientHello too short");
    if (s.size() < peer_id_len(s) + CLIENT_HELLO_PAYLOAD_MIN_LEN)
        return fail("ClientHello invalid length for Asymmetric Handshake");
    Identity id;
    auto at = read_identity_head(s, id);
    if (!at) return fail(std::move(at.error()));
    std::memcpy(id.ephemeral_key.data(), s.data() + *at, KEY_LEN);
    std::memcpy(id.signature.data(), s.data() + *at + KEY_LEN, SIGNATURE_LEN);
    return id;
}

// Identity checks, in order: known peer, enabled (else Reject), fresh
// timestamp, configured key well-formed and equal to the presented one,
// signature, and a flight not accepted before.
asio::awaitable<Result<const PeerConfig*>> check_identity(Connection& connection, const Identity& id,
                                                          const ConnectionSettings& settings) {
    const ConfigSnapshot& config = *settings.config;
    const bool stealth = connection.stealth;
    const KnownPeer* known = config.find_peer(id.peer_id);
    if (!known) co_return fail("Unknown peer_id: {}", id.peer_id);
    const PeerConfig* peer = &known->config;

    if (!peer->enabled) {
        Frame reject{SharedBytes::copy_of(as_bytes(REJECT_PAYLOAD)), PacketType::Reject};
        if (auto sent = co_await send_frame(connection, reject); !sent)
            co_return fail(std::move(sent.error()));
        if (stealth) co_return fail("Peer account {} is disabled (stealth)", id.peer_id);
        co_return fail("Peer account {} is disabled", id.peer_id);
    }

    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0)
        co_return fail(Error("System time error", Error("second time provided was later than self")));
    const auto now =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
    const std::uint64_t t = id.timestamp();
    const std::uint64_t earliest = now >= TIMESTAMP_MAX_AGE ? now - TIMESTAMP_MAX_AGE : 0;
    if (t < earliest || t > now + TIMESTAMP_MAX_AHEAD) co_return fail("Timestamp replay detected");

    if (!known->public_key) co_return fail(known->public_key.error());
    const PublicKey32& configured = *known->public_key;
    if (configured != id.static_key) {
        if (stealth) co_return fail("Client static key mismatch");
        co_return fail("Client static key mismatch with server config");
    }
    if (auto verified = verify_signature(configured, id.message(), id.signature); !verified)
        co_return fail(std::move(verified.error()).context("Identity signature verification failed"));
    // Only now, with the signature checked, may the flight be remembered.
    if (!settings.replays->first_use(id.peer_id, id.ephemeral_key, t, earliest))
        co_return fail("Timestamp replay detected");
    co_return peer;
}

// Makes the server's ephemeral key, stores the session keys in `keys` and
// returns the server's public key. The secret and the shared secret are
// wiped when this returns.
PublicKey32 agree_keys(PublicKeyView client_ephemeral, SessionKeys& keys) {
    Key32 secret = generate_x25519_secret();
    PublicKey32 server_public = x25519_public_key(secret);
    Key32 shared = x25519_shared_secret(secret, client_ephemeral);
    keys = derive_session_keys(shared, client_ephemeral, server_public);
    return server_public;
}

asio::awaitable<Result<HandshakeResult>> stealth_handshake(Connection& connection,
                                                           const ConnectionSettings& settings) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    SocketDeadline deadline = read_deadline(executor, connection.stream);
    auto record = co_await with_timeout(
        deadline, read_tls_record(connection, ContentType::Handshake, MAX_CLIENT_HELLO_RECORD_LEN));
    if (!record) co_return fail("TLS handshake timed out");
    if (!*record) co_return fail(std::move(record->error()).context("Failed to read TLS ClientHello"));

    auto hello = parse_client_hello(**record);
    if (!hello) co_return fail(std::move(hello.error()).context("Failed to parse TLS ClientHello"));

    const Bytes* key_bytes = &hello->session_id;
    for (const TlsExtension& ext : hello->extensions) {
        if (ext.ext_type == SESSION_TICKET_EXTENSION && !ext.data.empty()) {
            key_bytes = &ext.data;
            break;
        }
    }
    if (key_bytes->size() != KEY_LEN) {
        VLOG_DEBUG(log::CONNECTION, "Invalid SessionID length: {}", key_bytes->size());
        co_return fail("Invalid SessionID length for Stealth Handshake");
    }
    PublicKey32 client_ephemeral{};
    std::memcpy(client_ephemeral.data(), key_bytes->data(), KEY_LEN);
    Key32 pre_auth_key = derive_pre_auth_key(client_ephemeral);

    auto identity_record = co_await with_timeout(
        deadline,
        read_tls_record(connection, ContentType::ApplicationData, max_identity_record_len(*settings.config)));
    if (!identity_record) co_return fail("Pre-auth read timed out");
    if (!*identity_record)
        co_return fail(std::move(identity_record->error()).context("Failed to read pre-auth identity frame"));

    // The identity frame must sit whole in this one record; the connection's
    // receive buffer is not involved.
    const Bytes& body = **identity_record;
    RecvBuffer record_buf(body.size());
    record_buf.append(body);
    auto decoded = decode_frame(record_buf);
    if (!decoded) co_return fail("Pre-auth frame decode failed: {}", decoded.error().to_string());
    if (!*decoded) co_return fail("Pre-auth frame incomplete");
    const Frame& frame = **decoded;
    if (frame.packet_type != PacketType::Data) co_return fail("Expected Data frame for pre-auth identity");
    if (frame.payload.size() < NONCE_LEN) co_return fail("Pre-auth payload too short");
    auto plain = aead_decrypt(pre_auth_key, NonceView(frame.payload.data(), NONCE_LEN),
                              ByteSpan(frame.payload.data() + NONCE_LEN, frame.payload.size() - NONCE_LEN));
    pre_auth_key.wipe();
    if (!plain) co_return fail("Pre-auth decryption failed: {}", plain.error().message());

    auto identity = parse_pre_auth_identity(*plain, client_ephemeral);
    if (!identity) co_return fail(std::move(identity.error()));
    VLOG_DEBUG(log::CONNECTION, "Stealth Identity from peer_id: {}", identity->peer_id);

    auto peer = co_await check_identity(connection, *identity, settings);
    if (!peer) co_return fail(std::move(peer.error()));
    VLOG_INFO(log::CONNECTION, "✅ Authenticated peer (Stealth): {} ({})", identity->peer_id,
              (*peer)->ip_address);

    const Config& config = settings.config->config();
    const std::vector<IpAddress> filtered =
        filter_fallbacks(config.server.fallbacks, config.server.public_addr);
    SessionKeys keys;
    const PublicKey32 server_public = agree_keys(client_ephemeral, keys);

    TlsServerHello server_hello = build_tls_server_hello(*hello);
    set_session_id(server_hello, server_public);
    const SharedBytes server_hello_record = serialize_tls_server_hello(server_hello);

    auto response = new_frame(PacketType::ServerHello,
                              encode_server_hello(server_public, (*peer)->ip_address, settings.config->mtu(),
                                                  (*peer)->allowed_routes, config.network.dns, filtered));
    // Both records in one write: the client needs both before it can go on.
    Bytes flight;
    std::expected<void, FrameError> framed = std::unexpected(FrameError::too_large());
    if (response) {
        flight.reserve(server_hello_record.size() + TLS_RECORD_HEADER_LEN + FRAME_HEADER_LEN +
                       response->payload.size());
        flight.assign(server_hello_record.begin(), server_hello_record.end());
        framed = encode_frame(flight, *response, true);
    }
    if (!framed) {
        // The forged ServerHello goes out before the frame is refused.
        if (auto st = co_await write_all(*connection.stream, server_hello_record); !st)
            co_return fail(std::move(st.error()));
        co_return fail(framed.error().to_error());
    }
    if (auto st = co_await write_all(*connection.stream, flight); !st) co_return fail(std::move(st.error()));

    connection.transcript.clear();
    VLOG_INFO(log::CONNECTION, "✅ Stealth handshake complete with {} (MTU: {})", (*peer)->peer_id,
              settings.config->mtu());
    co_return HandshakeResult{(*peer)->peer_id, (*peer)->ip_address, std::move(keys)};
}

asio::awaitable<Result<HandshakeResult>> asymmetric_handshake(Connection& connection,
                                                              const ConnectionSettings& settings) {
    const Config& config = settings.config->config();
    const std::vector<IpAddress> filtered =
        filter_fallbacks(config.server.fallbacks, config.server.public_addr);

    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    SocketDeadline deadline = read_deadline(executor, connection.stream);
    auto frame = co_await with_timeout(
        deadline, read_handshake_frame(connection, max_client_hello_frame_len(*settings.config)));
    if (!frame) co_return fail("Handshake timed out");
    if (!*frame) co_return fail(Error("Failed to read ClientHello", (*frame).error().to_error()));
    if ((*frame)->packet_type != PacketType::ClientHello)
        co_return fail("Expected ClientHello, got {}", (*frame)->packet_type);

    auto identity = parse_client_hello_payload((*frame)->payload);
    if (!identity) co_return fail(std::move(identity.error()));
    VLOG_DEBUG(log::CONNECTION, "ClientHello from peer_id: {}", identity->peer_id);

    auto peer = co_await check_identity(connection, *identity, settings);
    if (!peer) co_return fail(std::move(peer.error()));
    VLOG_INFO(log::CONNECTION, "✅ Authenticated peer: {} ({}) via Ed25519", identity->peer_id,
              (*peer)->ip_address);

    SessionKeys keys;
    const PublicKey32 server_public = agree_keys(identity->ephemeral_key, keys);
    VLOG_DEBUG(log::CONNECTION, "Session keys derived (Asymmetric)");

    auto response = new_frame(PacketType::ServerHello,
                              encode_server_hello(server_public, (*peer)->ip_address, settings.config->mtu(),
                                                  (*peer)->allowed_routes, config.network.dns, filtered));
    if (!response) co_return fail(response.error().to_error());
    if (auto st = co_await send_frame(connection, *response); !st) co_return fail(std::move(st.error()));

    VLOG_INFO(log::CONNECTION, "✅ Handshake complete with {} (MTU: {}, Routes: {})", (*peer)->peer_id,
              settings.config->mtu(), (*peer)->allowed_routes.size());
    co_return HandshakeResult{(*peer)->peer_id, (*peer)->ip_address, std::move(keys)};
}

}  // namespace

asio::awaitable<Result<HandshakeResult>> run_handshake(Connection& connection,
                                                       const ConnectionSettings& settings) {
    const bool stealth = settings.camouflage.has_value();
    connection.stealth = stealth;
    VLOG_INFO(log::CONNECTION, "Starting handshake with {} (stealth: {})",
              format_endpoint(connection.peer_addr), stealth);
    if (stealth) co_return co_await stealth_handshake(connection, settings);
    co_return co_await asymmetric_handshake(connection, settings);
}

}  // namespace velmora
