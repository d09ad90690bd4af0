// The blocking test client: POSIX sockets with poll() for bounded waits.
#include "test_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace velmora::test {

namespace {

// Appends the low 16 bits of `v` big-endian; for example, 300 becomes the bytes 0x01 0x2c. Values
// above 65535 do not survive the cast unchanged.
void put_u16(Bytes& out, std::size_t v) { append_be16(out, static_cast<std::uint16_t>(v)); }

void put(Bytes& out, ByteSpan bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Returns `v` as eight big-endian bytes. The timestamp is stored this way so that the signed
// message and the wire field hold identical bytes.
std::array<std::uint8_t, 8> be64(std::uint64_t v) {
    std::array<std::uint8_t, 8> out{};
    store_be64(out.data(), v);
    return out;
}

// peer_id_len, peer_id, timestamp, static key, then `middle`, then the
// signature over peer_id || timestamp || static key || ephemeral.
Bytes signed_identity(const TestIdentity& id, const PublicKey32& ephemeral, std::uint64_t timestamp,
                      const std::optional<PublicKey32>& presented, bool with_ephemeral) {
    // A presented key replaces the identity's public key in both the signed message and the
    // output, but the signature is still made with `id`'s own secret key. This lets a test claim a
    // static key that does not match the signer.
    const PublicKey32& key = presented ? *presented : id.public_key;
    const auto ts = be64(timestamp);
    // The signed message always includes the ephemeral key, even when `with_ephemeral` is false.
    // Either way the signature ties the identity to this one ephemeral.
    Bytes message;
    put(message, as_bytes(id.peer_id));
    put(message, ts);
    put(message, key);
    put(message, ephemeral);
    const auto signature = id.sign(message);

    Bytes out;
    // Output layout: 2-byte peer_id length, peer_id, 8-byte timestamp, 32-byte key, optional
    // 32-byte ephemeral, signature. For peer_id "alice" the signature starts at 2+5+8+32+32 = 79
    // bytes, or at 47 without the ephemeral.
    put_u16(out, id.peer_id.size());
    put(out, as_bytes(id.peer_id));
    put(out, ts);
    put(out, key);
    // The pre-auth identity leaves the ephemeral out, because the stealth flight carries it in the
    // ClientHello's session id or extension 35.
    if (with_ephemeral) put(out, ephemeral);
    put(out, signature);
    return out;
}

// The header at the front of `bytes` (at least 5 of them), through the
// server's own parser.
Result<TlsRecordHeader> parse_record_header(ByteSpan bytes) {
    // The caller must already hold at least TLS_RECORD_HEADER_LEN bytes; `first<>` takes exactly
    // that many.
    return parse_tls_record_header(bytes.first<TLS_RECORD_HEADER_LEN>());
}

// The frame through the same encoder as the server's.
Result<Bytes> encode_wire(PacketType type, ByteSpan payload, bool stealth) {
    Bytes out;
    // encode_frame writes the frame header into `out` and returns room of payload size to fill. It
    // fails when the frame does not fit.
    auto room = encode_frame(out, type, payload.size(), stealth);
    if (!room) return fail(room.error().to_error());
    // The copy is skipped for an empty payload, such as a Ping, so memcpy is never handed an empty
    // span's pointer.
    if (!payload.empty()) std::memcpy(room->data(), payload.data(), payload.size());
    return out;
}

// An address is one family byte, 4 or 6, followed by 4 or 16 bytes. For example, at=32 with family
// 4 reads bytes 33..36 and leaves at=37. `at` moves only on success.
Result<IpAddress> read_address(ByteSpan s, std::size_t& at) {
    if (at >= s.size()) return fail("truncated address");
    const std::uint8_t family = s[at];
    const std::size_t len = family == 4 ? 4 : family == 6 ? 16 : 0;
    if (len == 0) return fail("bad address family {}", family);
    // Checks the whole address fits before copying, so a short buffer fails as "truncated address"
    // instead of reading past the end.
    if (at + 1 + len > s.size()) return fail("truncated address");
    IpAddress out;
    if (family == 4) {
        std::array<std::uint8_t, 4> b{};
        std::memcpy(b.data(), s.data() + at + 1, 4);
        out = IpAddress::v4(b);
    } else {
        std::array<std::uint8_t, 16> b{};
        std::memcpy(b.data(), s.data() + at + 1, 16);
        out = IpAddress::v6(b);
    }
    at += 1 + len;
    return out;
}

// Reads a big-endian 16-bit value and advances `at` by 2 only when both bytes are present.
Result<std::uint16_t> read_u16(ByteSpan s, std::size_t& at) {
    if (at + 2 > s.size()) return fail("truncated count");
    const std::uint16_t v = load_be16(s.data() + at);
    at += 2;
    return v;
}

// A 16-bit count followed by that many addresses. A count of 0 gives an empty list, and any bad
// entry fails the whole list.
Result<std::vector<IpAddress>> read_address_list(ByteSpan s, std::size_t& at) {
    auto count = read_u16(s, at);
    if (!count) return fail(count.error());
    std::vector<IpAddress> out;
    for (std::uint16_t i = 0; i < *count; ++i) {
        auto a = read_address(s, at);
        if (!a) return fail(a.error());
        out.push_back(*a);
    }
    return out;
}

}  // namespace

// ---- Identity and first-flight pieces ----------------------------------------------

TestIdentity TestIdentity::generate(std::string peer_id) {
    // sodium_init must succeed before key generation. A negative result means libsodium cannot be
    // used, so the process aborts instead of making keys.
    if (sodium_init() < 0) std::abort();
    TestIdentity id;
    id.peer_id = std::move(peer_id);
    crypto_sign_keypair(id.public_key.data(), id.secret_key.data());
    return id;
}

// Lowercase hex, two characters per byte, so a 32-byte key gives 64 characters.
std::string TestIdentity::public_key_hex() const {
    std::string out;
    for (std::uint8_t b : public_key) out += fmt::format("{:02x}", b);
    return out;
}

std::array<std::uint8_t, SIGNATURE_LEN> TestIdentity::sign(ByteSpan message) const {
    std::array<std::uint8_t, SIGNATURE_LEN> sig{};
    // A detached signature: only the signature bytes are produced, and the message is sent
    // separately.
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_key.data());
    return sig;
}

// Whole seconds since the Unix epoch from the system clock. This is the default hello timestamp;
// tests pass their own to send stale or future ones.
std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// A fresh X25519 pair is made for each handshake; its secret feeds finish_handshake's shared
// secret.
Ephemeral Ephemeral::generate() {
    Ephemeral e;
    e.secret = generate_x25519_secret();
    e.public_key = x25519_public_key(e.secret);
    return e;
}

Bytes client_hello_payload(const TestIdentity& id, const PublicKey32& ephemeral, std::uint64_t timestamp,
                           const std::optional<PublicKey32>& presented) {
    return signed_identity(id, ephemeral, timestamp, presented, true);
}

Bytes pre_auth_identity(const TestIdentity& id, const PublicKey32& ephemeral, std::uint64_t timestamp,
                        const std::optional<PublicKey32>& presented) {
    return signed_identity(id, ephemeral, timestamp, presented, false);
}

// ClientHello body: legacy version 0x0303, 32 random bytes, a session id with a one-byte length,
// the cipher-suite list, compression methods, then extensions.
Bytes tls_client_hello_record(ByteSpan session_id, const std::vector<TlsExtension>& extensions) {
    Bytes body;
    body.push_back(0x03);
    body.push_back(0x03);
    std::array<std::uint8_t, 32> random{};
    fill_random(random);
    put(body, random);
    body.push_back(static_cast<std::uint8_t>(session_id.size()));
    put(body, session_id);
    // A cipher-suite list length of 2 means exactly one suite, 0x1301.
    put_u16(body, 2);
    body.push_back(0x13);
    body.push_back(0x01);
    body.push_back(1);  // one compression method: null
    body.push_back(0);
    Bytes ext;
    for (const TlsExtension& e : extensions) {
        put_u16(ext, e.ext_type);
        put_u16(ext, e.data.size());
        put(ext, e.data);
    }
    // The extensions block is one 16-bit length over entries that are each type, 16-bit length,
    // then data.
    put_u16(body, ext.size());
    put(body, ext);

    // Record header: content type 0x16 (handshake) and version 0x0301. The record length is body
    // plus 4 for the handshake header (type 1 and a 24-bit length). A 100-byte body gives record
    // length 104 and handshake length bytes 00 00 64.
    Bytes record{0x16, 0x03, 0x01};
    put_u16(record, body.size() + 4);
    record.push_back(0x01);
    record.push_back(static_cast<std::uint8_t>(body.size() >> 16));
    record.push_back(static_cast<std::uint8_t>(body.size() >> 8));
    record.push_back(static_cast<std::uint8_t>(body.size()));
    put(record, body);
    return record;
}

Bytes sealed_identity_record(const PublicKey32& ephemeral, ByteSpan plaintext) {
    // The key comes from the ephemeral public key alone, so the server can derive it from the key
    // it found in the ClientHello.
    Key32 key = derive_pre_auth_key(ephemeral);
    std::array<std::uint8_t, NONCE_LEN> nonce{};
    // This nonce is random, unlike session Data frames, which use counter nonces. It travels in
    // front of the ciphertext.
    fill_random(nonce);
    auto sealed = aead_encrypt(key, nonce, plaintext);
    Bytes payload(nonce.begin(), nonce.end());
    put(payload, *sealed);
    return wire_frame(PacketType::Data, payload, true);
}

// Throws rather than returning a Result, so flight builders can simply chain their pieces.
Bytes wire_frame(PacketType type, ByteSpan payload, bool stealth) {
    auto wire = encode_wire(type, payload, stealth);
    if (!wire)
        throw std::length_error(fmt::format("{} frame of {} bytes: {}", type, payload.size(), wire.error()));
    return std::move(*wire);
}

Result<HandshakeResponse> parse_server_hello_payload(ByteSpan s) {
    HandshakeResponse r;
    // Layout: 32-byte server key, assigned address, 16-bit MTU, 16-bit route count with each route
    // an address plus a one-byte prefix length, DNS list, fallback list.
    if (s.size() < 32) return fail("ServerHello payload too short");
    std::memcpy(r.server_public_key.data(), s.data(), 32);
    std::size_t at = 32;
    auto assigned = read_address(s, at);
    if (!assigned) return fail(assigned.error());
    r.assigned_address = *assigned;
    auto mtu = read_u16(s, at);
    if (!mtu) return fail(mtu.error());
    r.mtu = *mtu;
    auto routes = read_u16(s, at);
    if (!routes) return fail(routes.error());
    for (std::uint16_t i = 0; i < *routes; ++i) {
        auto a = read_address(s, at);
        // A missing address and a missing prefix byte both report "truncated route"; the `at`
        // check guards the `s[at++]` read.
        if (!a || at >= s.size()) return fail("truncated route");
        r.routes.push_back({*a, s[at++]});
    }
    auto dns = read_address_list(s, at);
    if (!dns) return fail(dns.error());
    r.dns = std::move(*dns);
    auto fallbacks = read_address_list(s, at);
    if (!fallbacks) return fail(fallbacks.error());
    r.fallbacks = std::move(*fallbacks);
    // Bytes left over after the fallback list are an error, so any extra field the server sends
    // shows up in tests.
    if (at != s.size()) return fail("trailing bytes in ServerHello payload");
    return r;
}

// ---- Socket ----------------------------------------------------------------------------

TestClient::TestClient(int fd, std::chrono::milliseconds timeout) : fd_(fd), timeout_(timeout) {}

// The fd is taken and the source set to -1, so exactly one object closes the socket.
TestClient::TestClient(TestClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      timeout_(other.timeout_),
      stealth_(other.stealth_),
      buf_(std::move(other.buf_)),
      frames_(std::move(other.frames_)),
      c2s_(std::move(other.c2s_)),
      s2c_(std::move(other.s2c_)),
      send_counter_(other.send_counter_),
      recv_counter_(other.recv_counter_),
      server_hello_record_(std::move(other.server_hello_record_)) {}

TestClient& TestClient::operator=(TestClient&& other) noexcept {
    // The self-move guard matters: without it, close() would shut the socket and then take back
    // the same, now closed, descriptor.
    if (this != &other) {
        // Closes this object's current socket before taking over the other's, so it is not leaked.
        close();
        fd_ = std::exchange(other.fd_, -1);
        timeout_ = other.timeout_;
        stealth_ = other.stealth_;
        buf_ = std::move(other.buf_);
        frames_ = std::move(other.frames_);
        c2s_ = std::move(other.c2s_);
        s2c_ = std::move(other.s2c_);
        send_counter_ = other.send_counter_;
        recv_counter_ = other.recv_counter_;
        server_hello_record_ = std::move(other.server_hello_record_);
    }
    return *this;
}

TestClient::~TestClient() { close(); }

// Setting fd_ to -1 makes close idempotent; the destructor after an explicit close does nothing.
void TestClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace {

// A literal address with `port` as a socket address; its length, 0 when it is not one.
socklen_t socket_address(std::string_view address, std::uint16_t port, sockaddr_storage& ss) {
    // Zeroing clears fields such as sin6_flowinfo and the scope id. IPv4 is tried first; "::1"
    // fails it and returns sizeof(sockaddr_in6). Hostnames return 0.
    ss = {};
    const std::string text(address);
    // Both views alias the same storage; only the one whose parse succeeds is filled in.
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        return sizeof(sockaddr_in);
    }
    if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        return sizeof(sockaddr_in6);
    }
    return 0;
}

}  // namespace

Result<TestClient> TestClient::connect(std::string_view address, std::uint16_t port,
                                       std::chrono::milliseconds timeout, std::string_view source) {
    sockaddr_storage ss{};
    const socklen_t len = socket_address(address, port, ss);
    if (len == 0) return fail("not an address: {}", address);
    // A non-blocking socket lets connect and every later read or write be bounded by poll with
    // timeout_.
    const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("socket: {}", std::strerror(errno));
    // The client owns the fd from here on, so each early failure below closes it through the
    // destructor.
    TestClient client(fd, timeout);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (!source.empty()) {
        sockaddr_storage from{};
        // Port 0 leaves the source port to the kernel.
        const socklen_t from_len = socket_address(source, 0, from);
        if (from_len == 0) return fail("not an address: {}", source);
        // The port is left to connect(), which may reuse one that another
        // destination holds: a bind alone takes ports for good and runs out
        // under a load of short connections.
        ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), from_len) != 0)
            return fail("bind: {}", std::strerror(errno));
    }
    // A non-blocking connect normally returns EINPROGRESS. Writability only shows that it
    // finished, so SO_ERROR gives the actual outcome, such as a refused connection.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        if (errno != EINPROGRESS) return fail("connect: {}", std::strerror(errno));
        if (auto st = client.wait(POLLOUT); !st) return fail(st.error());
        int err = 0;
        socklen_t err_len = sizeof(err);
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len);
        if (err) return fail("connect: {}", std::strerror(err));
    }
    return client;
}

Status TestClient::wait(short events) {
    pollfd p{fd_, events, 0};
    // Each wait gets the full timeout_, so an operation made of several waits can take longer than
    // timeout_ in total. Error and hang-up events also end the wait, and the next call reports
    // them.
    const int rc = ::poll(&p, 1, static_cast<int>(timeout_.count()));
    if (rc == 0) return fail("timed out");
    if (rc < 0) return fail("poll: {}", std::strerror(errno));
    return {};
}

// Loops over partial sends. MSG_NOSIGNAL makes a closed peer an error return instead of SIGPIPE
// ending the test process.
Status TestClient::send_raw(ByteSpan bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (auto st = wait(POLLOUT); !st) return st;
            continue;
        }
        return fail("send: {}", std::strerror(errno));
    }
    return {};
}

// One read into the receive buffer; "EOF" when the server has closed.
Status TestClient::fill() {
    buf_.reserve(4096);
    for (;;) {
        auto room = buf_.writable();
        // Returns after the first read that yields data, even a short one; callers loop until they
        // have enough.
        const ssize_t n = ::recv(fd_, room.data(), room.size(), 0);
        if (n > 0) {
            buf_.commit(static_cast<std::size_t>(n));
            return {};
        }
        // An orderly close by the server reads 0 bytes and becomes the exact message "EOF", which
        // recv_until_eof matches on.
        if (n == 0) return fail("EOF");
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (auto st = wait(POLLIN); !st) return st;
            continue;
        }
        return fail("recv: {}", std::strerror(errno));
    }
}

Result<Bytes> TestClient::recv_exact(std::size_t n) {
    // Reads until n bytes are buffered; anything beyond n stays for the next call. On failure, the
    // bytes already buffered stay too.
    while (buf_.size() < n)
        if (auto st = fill(); !st) return fail(st.error());
    Bytes out(buf_.data().begin(), buf_.data().begin() + static_cast<std::ptrdiff_t>(n));
    buf_.consume(n);
    return out;
}

Result<Bytes> TestClient::recv_some() {
    // Reads from the socket only when nothing is buffered; otherwise it returns what earlier reads
    // left.
    if (buf_.empty())
        if (auto st = fill(); !st) return fail(st.error());
    Bytes out(buf_.data().begin(), buf_.data().end());
    buf_.consume(out.size());
    return out;
}

Result<Bytes> TestClient::recv_until_eof() {
    for (;;) {
        auto st = fill();
        // "EOF" is the normal end here and is recognised by its message text; any other failure is
        // returned as an error.
        if (!st && st.error().message() == "EOF") break;
        if (!st) return fail(st.error());
    }
    Bytes out(buf_.data().begin(), buf_.data().end());
    buf_.consume(out.size());
    return out;
}

// A half-close: the server sees EOF while the client can still read its answer.
void TestClient::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

// ---- Frames ------------------------------------------------------------------------------

Status TestClient::send_frame(PacketType type, ByteSpan payload) {
    auto wire = encode_wire(type, payload, stealth_);
    if (!wire) return fail(wire.error());
    return send_raw(*wire);
}

Result<Frame> TestClient::recv_frame() {
    // In stealth mode the buffer holds raw records; frames are decoded from
    // their bodies, gathered in frames_.
    if (!stealth_) {
        for (;;) {
            // decode_frame fails on a malformed frame and gives an empty result when more bytes
            // are needed, which triggers another read.
            auto decoded = decode_frame(buf_);
            if (!decoded) return fail(decoded.error().to_string());
            if (*decoded) return std::move(**decoded);
            if (auto st = fill(); !st) return fail(st.error());
        }
    }
    for (;;) {
        // frames_ may hold several frames from one record, or part of a frame that continues in
        // the next record, so it is decoded first.
        auto decoded = decode_frame(frames_);
        if (!decoded) return fail(decoded.error().to_string());
        if (*decoded) return std::move(**decoded);
        while (buf_.size() < TLS_RECORD_HEADER_LEN)
            if (auto st = fill(); !st) return fail(st.error());
        auto header = parse_record_header(buf_.data());
        if (!header) return fail(header.error());
        // Only application-data records may carry frames after the handshake; any other content
        // type is an error.
        if (header->content_type != ContentType::ApplicationData)
            return fail("unexpected TLS record type {}", header->content_type);
        const std::size_t len = header->length;
        // Waits for the whole record body before moving it to frames_, so a record is never split
        // between the two buffers.
        while (buf_.size() < TLS_RECORD_HEADER_LEN + len)
            if (auto st = fill(); !st) return fail(st.error());
        frames_.append(buf_.data().subspan(TLS_RECORD_HEADER_LEN, len));
        buf_.consume(TLS_RECORD_HEADER_LEN + len);
    }
}

Result<Bytes> TestClient::data_payload(ByteSpan packet) {
    if (!c2s_) return fail("no session keys");
    // The counter is post-incremented, so the first Data after a handshake uses counter 0. The
    // counter advances even if the payload is never sent.
    const Nonce nonce = counter_nonce(send_counter_++);
    auto sealed = aead_encrypt(*c2s_, nonce, packet);
    if (!sealed) return fail(sealed.error());
    // The payload is the nonce followed by the sealed packet.
    Bytes payload(nonce.begin(), nonce.end());
    put(payload, *sealed);
    return payload;
}

Status TestClient::send_data(ByteSpan packet) {
    auto payload = data_payload(packet);
    if (!payload) return fail(std::move(payload.error()));
    return send_frame(PacketType::Data, *payload);
}

Status TestClient::send_ping() { return send_frame(PacketType::Ping, {}); }

Result<Bytes> TestClient::recv_data() {
    if (!s2c_) return fail("no session keys");
    auto frame = recv_frame();
    if (!frame) return fail(frame.error());
    if (frame->packet_type != PacketType::Data) return fail("expected Data, got {}", frame->packet_type);
    // Payloads too short to hold the seal are rejected before the nonce bytes are compared.
    if (frame->payload.size() < SEAL_OVERHEAD) return fail("short Data payload");
    // The nonce must match the next receive counter exactly. For example, the first Data frame
    // after a handshake must start with counter_nonce(0).
    const Nonce expected = counter_nonce(recv_counter_);
    if (std::memcmp(frame->payload.data(), expected.data(), NONCE_LEN) != 0)
        return fail("unexpected nonce (wanted counter {})", recv_counter_);
    // The counter advances once the nonce matches, before decryption, so a frame that fails to
    // open still uses up its counter.
    ++recv_counter_;
    return aead_decrypt(*s2c_, expected, frame->payload.span().subspan(NONCE_LEN));
}

Status TestClient::recv_pong() {
    auto frame = recv_frame();
    if (!frame) return fail(frame.error());
    if (frame->packet_type != PacketType::Pong) return fail("expected Pong, got {}", frame->packet_type);
    return {};
}

// ---- Handshakes ----------------------------------------------------------------------------

Result<HandshakeResponse> TestClient::finish_handshake(const Ephemeral& ephemeral) {
    // The first stealth record is either the forged ServerHello (handshake type) or an
    // application-data record carrying a Reject frame.
    if (stealth_) {
        auto header_bytes = recv_exact(TLS_RECORD_HEADER_LEN);
        if (!header_bytes) return fail(header_bytes.error());
        auto header = parse_record_header(*header_bytes);
        if (!header) return fail(header.error());
        if (header->content_type != ContentType::Handshake) {
            // Not a ServerHello: the server rejected us inside an application-data record.
            if (header->content_type != ContentType::ApplicationData)
                return fail("unexpected TLS record type {}", header->content_type);
            auto rest = recv_exact(header->length);
            if (!rest) return fail(rest.error());
            // The rejecting record's body goes into frames_, so the recv_frame below decodes the
            // Reject from it.
            frames_.append(*rest);
        } else {
            auto body = recv_exact(header->length);
            if (!body) return fail(body.error());
            // Keeps the whole ServerHello record, header and body, for server_hello_record().
            server_hello_record_ = *header_bytes;
            put(server_hello_record_, *body);
        }
    }
    auto frame = recv_frame();
    if (!frame) return fail(frame.error());
    if (frame->packet_type == PacketType::Reject)
        return fail("Rejected: {}", std::string_view(reinterpret_cast<const char*>(frame->payload.data()),
                                                     frame->payload.size()));
    if (frame->packet_type != PacketType::ServerHello)
        return fail("expected ServerHello, got {}", frame->packet_type);
    auto response = parse_server_hello_payload(frame->payload);
    if (!response) return fail(response.error());
    // Session keys come from the X25519 shared secret and both public keys. Counters reset, so a
    // second handshake on the same client starts at 0 again.
    Key32 shared = x25519_shared_secret(ephemeral.secret, response->server_public_key);
    SessionKeys keys = derive_session_keys(shared, ephemeral.public_key, response->server_public_key);
    s2c_.emplace(std::move(keys.s2c));
    c2s_.emplace(std::move(keys.c2s));
    send_counter_ = 0;
    recv_counter_ = 0;
    return response;
}

Result<HandshakeResponse> TestClient::handshake_asymmetric(const TestIdentity& id,
                                                           const HelloOptions& options) {
    // Clears stealth even if set earlier, so the ClientHello and the answer are plain frames.
    stealth_ = false;
    const Ephemeral ephemeral = Ephemeral::generate();
    const Bytes payload = client_hello_payload(
        id, ephemeral.public_key, options.timestamp.value_or(unix_now()), options.presented_static_key);
    if (auto st = send_frame(PacketType::ClientHello, payload); !st) return fail(st.error());
    return finish_handshake(ephemeral);
}

Result<HandshakeResponse> TestClient::handshake_stealth(const TestIdentity& id, const HelloOptions& options) {
    // Set before sending so finish_handshake and recv_frame expect TLS records.
    stealth_ = true;
    const Ephemeral ephemeral = Ephemeral::generate();
    Bytes flight;
    if (options.key_in_session_id) {
        // The 32-byte ephemeral public key itself serves as the session id, and no extensions are
        // sent.
        flight = tls_client_hello_record(ephemeral.public_key, {});
    } else {
        std::array<std::uint8_t, 32> session_id{};
        fill_random(session_id);
        // A random session id, with the ephemeral key carried in extension 35.
        flight = tls_client_hello_record(
            session_id, {TlsExtension{35, Bytes(ephemeral.public_key.begin(), ephemeral.public_key.end())}});
    }
    const Bytes identity = pre_auth_identity(id, ephemeral.public_key, options.timestamp.value_or(unix_now()),
                                             options.presented_static_key);
    // The first flight is the ClientHello record followed by the sealed identity record, written
    // by one send_raw.
    put(flight, sealed_identity_record(ephemeral.public_key, identity));
    if (auto st = send_raw(flight); !st) return fail(st.error());
    return finish_handshake(ephemeral);
}

}  // namespace velmora::test
