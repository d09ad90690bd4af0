// A blocking VPN client for tests and benchmarks, built on the wire protocol
// library only (nothing from server/).
//
// It speaks both handshakes (holding an Ed25519 signing key), then the session
// traffic: sealed Data packets with its own nonce counter, Data frames from
// the server opened with the nonce counter checked, Ping and Pong. Every wait
// is bounded by `timeout()`; a wait that runs out fails with "timed out".
//
// Pieces of the first flight are exposed on their own so that tests can send
// a flight that is wrong in exactly one place.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/bytes.hpp"
#include "velmora/crypto.hpp"
#include "velmora/error.hpp"
#include "velmora/frame.hpp"
#include "velmora/ip_address.hpp"
#include "velmora/secret.hpp"
#include "velmora/tls.hpp"

namespace velmora::test {

// A peer's identity: its peer_id and Ed25519 key pair.
struct TestIdentity {
    std::string peer_id;
    std::array<std::uint8_t, 64> secret_key{};  // seed followed by the public key
    PublicKey32 public_key{};

    static TestIdentity generate(std::string peer_id);
    std::string public_key_hex() const;
    std::array<std::uint8_t, SIGNATURE_LEN> sign(ByteSpan message) const;
};

// The fields of the server's ServerHello payload.
struct HandshakeResponse {
    struct Route {
        IpAddress address;
        std::uint8_t prefix_len = 0;
        friend bool operator==(const Route&, const Route&) = default;
    };
    PublicKey32 server_public_key{};
    IpAddress assigned_address;
    std::uint16_t mtu = 0;
    std::vector<Route> routes;
    std::vector<IpAddress> dns;
    std::vector<IpAddress> fallbacks;
};
Result<HandshakeResponse> parse_server_hello_payload(ByteSpan payload);

std::uint64_t unix_now();

// What the client puts in its first flight; defaults make a valid one.
struct HelloOptions {
    std::optional<std::uint64_t> timestamp;           // default: now
    std::optional<PublicKey32> presented_static_key;  // default: the identity's own key
    // Stealth: carry the ephemeral key in the session_ticket extension (type
    // 35) or in the legacy session id.
    bool key_in_session_id = false;
};

// One ephemeral X25519 key pair of the client.
struct Ephemeral {
    Key32 secret;
    PublicKey32 public_key{};
    static Ephemeral generate();
};

// ClientHelloPayload (asymmetric) and PreAuthIdentity (stealth), signed.
Bytes client_hello_payload(const TestIdentity& id, const PublicKey32& ephemeral, std::uint64_t timestamp,
                           const std::optional<PublicKey32>& presented = std::nullopt);
Bytes pre_auth_identity(const TestIdentity& id, const PublicKey32& ephemeral, std::uint64_t timestamp,
                        const std::optional<PublicKey32>& presented = std::nullopt);
// A TLS handshake record holding a ClientHello with this session id and these
// extensions (and one cipher suite, one compression method).
Bytes tls_client_hello_record(ByteSpan session_id, const std::vector<TlsExtension>& extensions);
// An application-data record holding one Data frame: `plaintext` sealed under
// the pre-auth key of `ephemeral`.
Bytes sealed_identity_record(const PublicKey32& ephemeral, ByteSpan plaintext);
// An encoded frame, wrapped in one application-data record when `stealth`;
// throws std::length_error for a frame that does not fit.
Bytes wire_frame(PacketType type, ByteSpan payload, bool stealth);

class TestClient {
public:
    // Connects to a literal IPv4 or IPv6 address, from the literal `source`
    // address of the same family when given.
    static Result<TestClient> connect(std::string_view address, std::uint16_t port,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                      std::string_view source = {});
    TestClient(TestClient&& other) noexcept;
    TestClient& operator=(TestClient&& other) noexcept;
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;
    ~TestClient();

    int fd() const noexcept { return fd_; }
    std::chrono::milliseconds timeout() const noexcept { return timeout_; }
    void set_timeout(std::chrono::milliseconds t) noexcept { timeout_ = t; }
    // Frames travel inside TLS application-data records.
    bool stealth() const noexcept { return stealth_; }
    void set_stealth(bool on) noexcept { stealth_ = on; }

    // ---- Raw bytes ----
    Status send_raw(ByteSpan bytes);
    Result<Bytes> recv_exact(std::size_t n);
    // Whatever one read returns (at least one byte), or "EOF".
    Result<Bytes> recv_some();
    // Everything until the server closes its sending direction.
    Result<Bytes> recv_until_eof();
    void shutdown_send();
    void close();

    // ---- Handshakes ----
    // On success the session keys are set. A Reject frame gives
    // "Rejected: {payload}"; the server closing gives "EOF".
    Result<HandshakeResponse> handshake_asymmetric(const TestIdentity& id, const HelloOptions& options = {});
    Result<HandshakeResponse> handshake_stealth(const TestIdentity& id, const HelloOptions& options = {});
    // The forged TLS ServerHello record of the last stealth handshake.
    const Bytes& server_hello_record() const noexcept { return server_hello_record_; }
    // Reads the server's answer to a first flight already sent with send_raw
    // and completes the handshake with `ephemeral`.
    Result<HandshakeResponse> finish_handshake(const Ephemeral& ephemeral);

    // ---- Session ----
    Status send_frame(PacketType type, ByteSpan payload);
    // Seals under the client-to-server key with the client's next counter nonce.
    Status send_data(ByteSpan packet);
    // The payload of the Data frame send_data would send (it takes the nonce),
    // for a test that lays out the wire bytes itself.
    Result<Bytes> data_payload(ByteSpan packet);
    Status send_ping();
    Result<Frame> recv_frame();
    // The next frame must be a Data frame carrying the expected counter nonce;
    // returns the opened packet.
    Result<Bytes> recv_data();
    // The next frame must be a Pong.
    Status recv_pong();

private:
    TestClient(int fd, std::chrono::milliseconds timeout);
    Status wait(short events);
    Status fill();

    int fd_ = -1;
    std::chrono::milliseconds timeout_;
    bool stealth_ = false;
    RecvBuffer buf_{16384};     // socket bytes
    RecvBuffer frames_{16384};  // stealth: record bodies, not yet decoded
    std::optional<Key32> c2s_;
    std::optional<Key32> s2c_;
    std::uint64_t send_counter_ = 0;
    std::uint64_t recv_counter_ = 0;
    Bytes server_hello_record_;
};

}  // namespace velmora::test
