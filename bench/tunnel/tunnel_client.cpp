// velmora-tunnel-client: the client end of the tunnel for the benchmarks,
// built on the wire protocol library. Not a product: blocking sockets, one
// thread per direction, just enough to push traffic through the server.
// Every frame it writes goes through encode_frame, every frame it reads
// through decode_frame and every record header through
// parse_tls_record_header, as on the server, so that the figures measured
// with it follow the wire format wherever that goes.
//
//   tun         handshake, then own a TUN interface with the assigned address and
//               move packets between it and the server (prints "ready <address>")
//   idle        open N sessions (peer ids <prefix>0 .. <prefix>N-1) and hold them
//   handshakes  complete N handshakes over P parallel connections, print the rate
//   crypto      the public-key work of one server-side handshake, per second on one core
//
// Data path (tun mode), the TUN opened with a virtio network header and TCP
// segmentation offload like the server's, so that the client is not what
// bounds a measurement:
//   TUN --read (batch until EAGAIN)--> cut super-packets into segments --> seal each
//       --> [TLS record] frame per segment, encoded in place in one batch --> one send
//   socket --recv 256 KiB--> [TLS record bodies gathered] --> frames --> open
//       --> merge segments --> write(TUN) per merged frame
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "velmora/bytes.hpp"
#include "velmora/crypto.hpp"
#include "velmora/frame.hpp"
#include "velmora/secret.hpp"
#include "velmora/tls.hpp"
#include "velmora/tun_offload.hpp"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "velmora-tunnel-client: %s\n", message.c_str());
    std::exit(1);
}

std::string sys_error(const std::string& what) { return what + ": " + std::strerror(errno); }

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// ---- identity ------------------------------------------------------------------

struct Identity {
    std::string peer_id;
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};
};

// An Ed25519 private key in PEM (openssl genpkey -algorithm ed25519).
Identity load_identity(const std::string& pem_path, std::string peer_id) {
    std::FILE* file = std::fopen(pem_path.c_str(), "r");
    if (!file) die(sys_error("cannot open " + pem_path));
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (!key) die(pem_path + " holds no private key");
    std::array<std::uint8_t, 32> seed{};
    std::size_t len = seed.size();
    if (EVP_PKEY_get_raw_private_key(key, seed.data(), &len) != 1 || len != 32)
        die(pem_path + " is not an Ed25519 private key");
    EVP_PKEY_free(key);
    Identity id;
    id.peer_id = std::move(peer_id);
    crypto_sign_seed_keypair(id.public_key.data(), id.secret_key.data(), seed.data());
    sodium_memzero(seed.data(), seed.size());
    return id;
}

// The signed identity message: peer_id, timestamp (as sent), static key, ephemeral key.
std::array<std::uint8_t, 64> sign_identity(const Identity& id, const std::uint8_t* timestamp,
                                           const PublicKey32& ephemeral) {
    std::vector<std::uint8_t> message(id.peer_id.begin(), id.peer_id.end());
    message.insert(message.end(), timestamp, timestamp + 8);
    message.insert(message.end(), id.public_key.begin(), id.public_key.end());
    message.insert(message.end(), ephemeral.begin(), ephemeral.end());
    std::array<std::uint8_t, 64> signature{};
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), id.secret_key.data());
    return signature;
}

// ---- socket helpers -------------------------------------------------------------

void write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error(sys_error("send"));
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

sockaddr_storage resolve(const std::string& text, socklen_t& length) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) die("--server wants HOST:PORT");
    std::string host = text.substr(0, colon), port = text.substr(colon + 1);
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &result); rc != 0)
        die("cannot resolve " + text + ": " + gai_strerror(rc));
    sockaddr_storage storage{};
    std::memcpy(&storage, result->ai_addr, result->ai_addrlen);
    length = result->ai_addrlen;
    ::freeaddrinfo(result);
    return storage;
}

int connect_to(const sockaddr_storage& addr, socklen_t length) {
    int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(sys_error("socket"));
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{10, 0};  // handshake reads are bounded; the data path clears this
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        throw std::runtime_error(sys_error("connect"));
    }
    return fd;
}

// ---- frames from the server -----------------------------------------------------

// The server's bytes, cut into frames the way the server cuts the client's: in
// stealth mode each record's body moves from `raw` to `frames` (as much of it
// as has come), and frames are decoded there. The handshake leaves in it what
// followed the ServerHello, for the data path to carry on from.
struct Inbound {
    bool stealth = false;
    RecvBuffer raw{4096};         // socket bytes
    RecvBuffer frames{0};         // stealth: record bodies, not yet decoded
    std::size_t record_left = 0;  // stealth: body bytes of the current record still to come

    RecvBuffer& framed() noexcept { return stealth ? frames : raw; }
};

// Moves the record bodies buffered in `raw` to `frames`, leaving at most part
// of a record header behind. False on a record that is not application data.
bool unwrap_records(Inbound& in) {
    while (!in.raw.empty()) {
        if (in.record_left == 0) {
            if (in.raw.size() < TLS_RECORD_HEADER_LEN) break;
            auto header = parse_tls_record_header(in.raw.data().first<TLS_RECORD_HEADER_LEN>());
            if (!header || header->content_type != ContentType::ApplicationData) return false;
            in.raw.consume(TLS_RECORD_HEADER_LEN);
            in.record_left = header->length;
            continue;
        }
        const std::size_t take = std::min(in.record_left, in.raw.size());
        in.frames.append(in.raw.data().first(take));
        in.raw.consume(take);
        in.record_left -= take;
    }
    return true;
}

// One receive into `buffer` with at least `room` bytes of room; throws at the
// end of the stream and on errors (the handshake's time limit among them).
void receive_some(int fd, RecvBuffer& buffer, std::size_t room) {
    if (buffer.spare() < room) buffer.reserve(room);
    for (;;) {
        auto into = buffer.writable();
        ssize_t n = ::recv(fd, into.data(), into.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) throw std::runtime_error("server closed the connection");
        if (n < 0) throw std::runtime_error(sys_error("recv"));
        buffer.commit(static_cast<std::size_t>(n));
        return;
    }
}

// ---- handshake ------------------------------------------------------------------

struct Session {
    int fd = -1;
    bool stealth = false;
    std::optional<Sealer> sealer;  // client-to-server
    std::optional<Opener> opener;  // server-to-client
    std::string address;           // assigned tunnel address (IPv4 text)
    std::uint32_t address_be = 0;
    std::uint16_t mtu = 0;
    Inbound in;  // what the handshake read past the ServerHello
};

// The next frame of the handshake.
Frame read_handshake_frame(int fd, Inbound& in) {
    for (;;) {
        if (in.stealth && !unwrap_records(in))
            throw std::runtime_error("expected an application-data record");
        auto decoded = decode_frame(in.framed());
        if (!decoded) {
            if (decoded.error().kind() == FrameError::Kind::TooLarge)
                throw std::runtime_error("bad frame length");
            throw std::runtime_error("expected a ServerHello frame");
        }
        if (*decoded) return std::move(**decoded);
        receive_some(fd, in.raw, 1024);
    }
}

// A signed first flight and the ephemeral key pair inside it.
struct FirstFlight {
    Key32 secret;
    PublicKey32 ephemeral{};
    std::vector<std::uint8_t> flight;
};

// Appends a frame of `type` carrying `parts` one after another.
void append_frame(Bytes& out, PacketType type, std::initializer_list<ByteSpan> parts, bool stealth) {
    std::size_t length = 0;
    for (ByteSpan part : parts) length += part.size();
    auto room = encode_frame(out, type, length, stealth);
    if (!room) die(fmt::format("{} frame of {} bytes: {}", type, length, room.error()));
    std::uint8_t* at = room->data();
    for (ByteSpan part : parts) {
        if (!part.empty()) std::memcpy(at, part.data(), part.size());
        at += part.size();
    }
}

FirstFlight first_flight(const Identity& id, bool stealth) {
    Key32 secret = generate_x25519_secret();
    PublicKey32 ephemeral = x25519_public_key(secret);
    std::uint8_t timestamp[8];
    std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
    for (int i = 0; i < 8; ++i) timestamp[i] = static_cast<std::uint8_t>(now >> (56 - 8 * i));
    auto signature = sign_identity(id, timestamp, ephemeral);

    std::vector<std::uint8_t> identity;
    put16(identity, static_cast<std::uint16_t>(id.peer_id.size()));
    identity.insert(identity.end(), id.peer_id.begin(), id.peer_id.end());
    identity.insert(identity.end(), timestamp, timestamp + 8);
    identity.insert(identity.end(), id.public_key.begin(), id.public_key.end());

    std::vector<std::uint8_t> flight;
    if (!stealth) {
        identity.insert(identity.end(), ephemeral.begin(), ephemeral.end());
        identity.insert(identity.end(), signature.begin(), signature.end());
        append_frame(flight, PacketType::ClientHello, {identity}, false);
    } else {
        identity.insert(identity.end(), signature.begin(), signature.end());
        // A TLS 1.3-shaped ClientHello whose legacy session id is the ephemeral key.
        std::vector<std::uint8_t> hello = {1, 0, 0, 0, 3, 3};
        std::array<std::uint8_t, 32> random{};
        fill_random(random);
        hello.insert(hello.end(), random.begin(), random.end());
        hello.push_back(32);
        hello.insert(hello.end(), ephemeral.begin(), ephemeral.end());
        put16(hello, 2);
        put16(hello, 0x1301);
        hello.push_back(1);
        hello.push_back(0);
        put16(hello, 0);  // no extensions
        std::size_t body = hello.size() - 4;
        hello[1] = static_cast<std::uint8_t>(body >> 16);
        hello[2] = static_cast<std::uint8_t>(body >> 8);
        hello[3] = static_cast<std::uint8_t>(body);
        flight = {22, 3, 1};
        put16(flight, static_cast<std::uint16_t>(hello.size()));
        flight.insert(flight.end(), hello.begin(), hello.end());

        Key32 pre_auth = derive_pre_auth_key(ephemeral);
        Nonce nonce{};
        fill_random(nonce);
        auto sealed = aead_encrypt(pre_auth, nonce, identity);
        if (!sealed) throw std::runtime_error("sealing the identity failed");
        append_frame(flight, PacketType::Data, {nonce, *sealed}, true);
    }
    return FirstFlight{std::move(secret), ephemeral, std::move(flight)};
}

// Sends `first` and reads the server's answer; with `keys`, also agrees the
// session keys (the handshake benchmark leaves that to a real client).
Session complete_handshake(int fd, const FirstFlight& first, bool stealth, bool keys = true) {
    write_all(fd, first.flight.data(), first.flight.size());

    Session session;
    Inbound& in = session.in;
    in.stealth = stealth;
    if (stealth) {
        while (in.raw.size() < TLS_RECORD_HEADER_LEN) receive_some(fd, in.raw, 1024);
        auto header = parse_tls_record_header(in.raw.data().first<TLS_RECORD_HEADER_LEN>());
        if (!header || header->content_type != ContentType::Handshake)
            throw std::runtime_error("expected the forged ServerHello record");
        const std::size_t record = TLS_RECORD_HEADER_LEN + header->length;
        while (in.raw.size() < record) receive_some(fd, in.raw, record - in.raw.size());
        in.raw.consume(record);
        in.frames = RecvBuffer(4096);
    }
    const Frame frame = read_handshake_frame(fd, in);
    const ByteSpan payload = frame.payload;
    if (frame.packet_type == PacketType::Reject)
        throw std::runtime_error("rejected: " + std::string(payload.begin(), payload.end()));
    if (frame.packet_type != PacketType::ServerHello || payload.size() < 45)
        throw std::runtime_error("expected a ServerHello frame");
    PublicKey32 server_public{};
    std::memcpy(server_public.data(), payload.data(), 32);
    if (payload[32] != 4) throw std::runtime_error("only IPv4 tunnel addresses are supported");
    std::memcpy(&session.address_be, payload.data() + 33, 4);
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, payload.data() + 33, text, sizeof text);
    session.address = text;
    session.mtu = get16(payload.data() + 37);

    session.fd = fd;
    session.stealth = stealth;
    if (!keys) return session;
    Key32 shared = x25519_shared_secret(first.secret, server_public);
    SessionKeys agreed = derive_session_keys(shared, first.ephemeral, server_public);
    session.sealer.emplace(agreed.c2s);
    session.opener.emplace(agreed.s2c);
    return session;
}

Session handshake(int fd, const Identity& id, bool stealth) {
    return complete_handshake(fd, first_flight(id, stealth), stealth);
}

// ---- tun mode -------------------------------------------------------------------

int open_tun(const std::string& name, const Session& session, std::uint16_t mtu, const std::string& netmask) {
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) die(sys_error("open /dev/net/tun"));
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) die(sys_error("TUNSETIFF " + name));
    if (::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) != 0)
        die(sys_error("TUNSETOFFLOAD " + name));
    int ctl = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto set_addr = [&](unsigned long request, std::uint32_t be) {
        ifreq r{};
        std::strncpy(r.ifr_name, name.c_str(), IFNAMSIZ - 1);
        auto* sin = reinterpret_cast<sockaddr_in*>(&r.ifr_addr);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = be;
        if (::ioctl(ctl, request, &r) != 0) die(sys_error("address of " + name));
    };
    in_addr mask{};
    if (::inet_pton(AF_INET, netmask.c_str(), &mask) != 1) die("bad --netmask");
    set_addr(SIOCSIFADDR, session.address_be);
    set_addr(SIOCSIFNETMASK, mask.s_addr);
    ifreq r{};
    std::strncpy(r.ifr_name, name.c_str(), IFNAMSIZ - 1);
    r.ifr_mtu = mtu;
    if (::ioctl(ctl, SIOCSIFMTU, &r) != 0) die(sys_error("MTU of " + name));
    if (::ioctl(ctl, SIOCGIFFLAGS, &r) != 0) die(sys_error("flags of " + name));
    r.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (::ioctl(ctl, SIOCSIFFLAGS, &r) != 0) die(sys_error("bringing up " + name));
    ::close(ctl);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

std::atomic<bool> stopping{false};

// Bytes a sealed packet's frame adds to the packet on the wire.
std::size_t frame_overhead(bool stealth) {
    return (stealth ? TLS_RECORD_HEADER_LEN : 0) + FRAME_HEADER_LEN + SEAL_OVERHEAD;
}

// TUN -> server: read every packet that is ready, cut super-packets into
// segments, seal each segment into one batch buffer as its own Data frame,
// send the batch with one call.
void uplink(Session& session, int tun) {
    constexpr std::size_t batch_limit = 256 * 1024;
    const std::size_t overhead = frame_overhead(session.stealth);
    // Room for the batch and for one super-packet's frames beyond its limit,
    // reserved once: the frames are encoded in place, never moved.
    Bytes batch;
    batch.reserve(batch_limit + 65535 + MAX_SPLIT_SEGMENTS * (overhead + 120));
    std::vector<std::uint8_t> packet(VNET_HDR_LEN + 70000);
    std::vector<std::uint8_t> segments(65535 + MAX_SPLIT_SEGMENTS * 120);
    std::uint64_t counter = 0;
    pollfd pfd{tun, POLLIN, 0};
    // A packet too large for one frame is dropped, as a link drops what
    // exceeds its MTU.
    auto seal = [&](const std::uint8_t* text, std::size_t len) {
        auto payload = encode_frame(batch, PacketType::Data, SEAL_OVERHEAD + len, session.stealth);
        if (!payload) return;
        Nonce nonce = counter_nonce(counter++);
        std::memcpy(payload->data(), nonce.data(), NONCE_LEN);
        if (!session.sealer->seal_to(nonce, {text, len}, payload->subspan(NONCE_LEN))) die("sealing failed");
    };
    while (!stopping) {
        batch.clear();
        while (batch.size() < batch_limit) {
            ssize_t n = ::read(tun, packet.data(), packet.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) {
                if (!batch.empty()) break;
                ::poll(&pfd, 1, 500);
                if (stopping) return;
                continue;
            }
            if (n <= 0) die(sys_error("TUN read"));
            if (static_cast<std::size_t>(n) < VNET_HDR_LEN) continue;
            const VnetHeader header = read_vnet_header(packet);
            std::span<std::uint8_t> ip(packet.data() + VNET_HDR_LEN,
                                       static_cast<std::size_t>(n) - VNET_HDR_LEN);
            if (header.gso_type == VNET_GSO_NONE) {
                if (ip.empty() || !complete_checksum(header, ip)) continue;
                seal(ip.data(), ip.size());
                continue;
            }
            const auto plan = plan_split(header, ip);
            if (!plan || plan->bytes > segments.size()) continue;
            if (batch.size() + plan->bytes + plan->packets * overhead > batch.capacity()) {
                write_all(session.fd, batch.data(), batch.size());
                batch.clear();
            }
            split_offloaded(header, ip, segments,
                            [&](std::size_t at, std::size_t len) { seal(segments.data() + at, len); });
        }
        write_all(session.fd, batch.data(), batch.size());
    }
}

// `buffer`'s contents moved to fresh storage of `capacity` bytes.
void regrow(RecvBuffer& buffer, std::size_t capacity) {
    RecvBuffer bigger(capacity);
    bigger.append(buffer.data());
    buffer = std::move(bigger);
}

// Server -> TUN.
void downlink(Session& session, int tun) {
    constexpr std::size_t read_size = 256 * 1024;
    Inbound& in = session.in;
    // The handshake's small buffers, with whatever followed the ServerHello,
    // grown once: every receive then has the whole block as room, and the
    // record bodies of one receive fit behind a partial frame.
    regrow(in.raw, read_size);
    if (session.stealth) regrow(in.frames, read_size + 140000);
    std::vector<std::uint8_t> plain(70000);
    // The packets of one receive merged into frames for the TUN, written after
    // the receive's frames are handled (or when the batch grows past a bound).
    constexpr std::size_t merge_limit = 512 * 1024;
    GroBatch merged;
    auto write_merged = [&] {
        merged.flush([&](ByteSpan frame) {
            if (::write(tun, frame.data(), frame.size()) < 0 && errno != EAGAIN) die(sys_error("TUN write"));
        });
    };
    for (;;) {
        if (session.stealth && !unwrap_records(in)) die("unexpected TLS record from server");
        for (;;) {
            // Each frame is let go before the next decode: a payload view
            // still alive would make the buffer move to fresh storage.
            auto decoded = decode_frame(in.framed());
            if (!decoded) die("bad frame from server");
            if (!*decoded) break;
            if ((*decoded)->packet_type != PacketType::Data) continue;
            const ByteSpan p = (*decoded)->payload;
            if (p.size() < SEAL_OVERHEAD) die("short Data frame");
            auto opened =
                session.opener->open_to(NonceView(p.data(), NONCE_LEN), p.subspan(NONCE_LEN), plain);
            if (!opened) die("decryption failed");
            merged.add(ByteSpan(plain.data(), *opened));
            if (merged.bytes() >= merge_limit) write_merged();
        }
        write_merged();
        // A partial frame (or record header) moves to the front of the block.
        in.raw.reserve(read_size - in.raw.size());
        auto room = in.raw.writable();
        ssize_t n;
        do {
            n = ::recv(session.fd, room.data(), room.size(), 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            stopping = true;
            return;
        }
        in.raw.commit(static_cast<std::size_t>(n));
    }
}

// ---- modes ----------------------------------------------------------------------

struct Options {
    std::string server = "127.0.0.1:443";
    std::string key;
    std::string peer_id = "demo-peer";
    bool stealth = false;
    std::string tun = "vtc0";
    std::string netmask = "255.255.255.0";
    int mtu = 0;
    long count = 1;
    long parallel = 1;
    double seconds = 2;
};

void on_signal(int) { stopping = true; }

int run_tun(const Options& o) {
    Identity id = load_identity(o.key, o.peer_id);
    socklen_t length;
    auto addr = resolve(o.server, length);
    Session session;
    try {
        session = handshake(connect_to(addr, length), id, o.stealth);
    } catch (const std::exception& e) {
        die(std::string("handshake failed: ") + e.what());
    }
    timeval none{0, 0};
    ::setsockopt(session.fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    std::uint16_t mtu = o.mtu > 0 ? static_cast<std::uint16_t>(o.mtu) : session.mtu;
    int tun = open_tun(o.tun, session, mtu, o.netmask);
    std::printf("ready %s mtu %u\n", session.address.c_str(), mtu);
    std::fflush(stdout);
    std::thread down([&] { downlink(session, tun); });
    try {
        uplink(session, tun);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmora-tunnel-client: %s\n", e.what());
    }
    ::shutdown(session.fd, SHUT_RDWR);
    down.join();
    return 0;
}

int run_idle(const Options& o) {
    Identity base = load_identity(o.key, "");
    socklen_t length;
    auto addr = resolve(o.server, length);
    std::vector<int> fds;
    for (long i = 0; i < o.count; ++i) {
        Identity id = base;
        id.peer_id = o.peer_id + std::to_string(i);
        try {
            fds.push_back(handshake(connect_to(addr, length), id, o.stealth).fd);
        } catch (const std::exception& e) {
            die("session " + std::to_string(i) + ": " + e.what());
        }
        if ((i + 1) % 250 == 0) {
            std::printf("opened %ld\n", i + 1);
            std::fflush(stdout);
        }
        if (stopping) break;
    }
    std::printf("ready %zu sessions\n", fds.size());
    std::fflush(stdout);
    while (!stopping) ::pause();
    for (int fd : fds) ::close(fd);
    return 0;
}

// Flights signed ahead of each timed round of the handshake benchmark. Each
// handshake needs a flight of its own (the server refuses one it has
// accepted before), but signing it is client work that the figure must not
// include. Rounds keep the flights' timestamps fresh however long a run
// lasts, and their number bounded.
constexpr long FLIGHTS_PER_ROUND = 16384;

int run_handshakes(const Options& o) {
    Identity id = load_identity(o.key, o.peer_id);
    socklen_t length;
    auto addr = resolve(o.server, length);
    const long threads_wanted = std::max(o.parallel, 1L);
    std::vector<std::optional<FirstFlight>> flights(
        static_cast<std::size_t>(std::min(o.count, FLIGHTS_PER_ROUND)));
    // The round's flights are [0, round) of `flights`; the barriers' completions
    // run alone, between the phases, and publish what they set to every thread.
    long done = 0, round = std::min(o.count, FLIGHTS_PER_ROUND);
    std::atomic<long> to_sign{0}, to_send{0}, failed{0};
    Clock::time_point started;
    Clock::duration timed{};
    std::barrier all_signed(threads_wanted, [&]() noexcept { started = Clock::now(); });
    std::barrier all_sent(threads_wanted, [&]() noexcept {
        timed += Clock::now() - started;
        done += round;
        round = std::min(o.count - done, FLIGHTS_PER_ROUND);
        to_sign = 0;
        to_send = 0;
    });
    std::vector<std::thread> threads;
    for (long t = 0; t < threads_wanted; ++t)
        threads.emplace_back([&] {
            while (round > 0) {
                for (long i; (i = to_sign.fetch_add(1)) < round;) {
                    try {
                        flights[static_cast<std::size_t>(i)].emplace(first_flight(id, o.stealth));
                    } catch (const std::exception& e) {
                        die(e.what());
                    }
                }
                all_signed.arrive_and_wait();
                for (long i; (i = to_send.fetch_add(1)) < round;) {
                    try {
                        Session s =
                            complete_handshake(connect_to(addr, length),
                                               *flights[static_cast<std::size_t>(i)], o.stealth, false);
                        // Reset instead of a clean close: no TIME_WAIT, so the
                        // client's ports last however many handshakes are asked for.
                        linger reset{1, 0};
                        ::setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                        ::close(s.fd);
                    } catch (const std::exception&) {
                        ++failed;
                    }
                }
                all_sent.arrive_and_wait();
            }
        });
    for (auto& t : threads) t.join();
    double seconds = std::chrono::duration<double>(timed).count();
    std::printf("handshakes %ld parallel %ld failed %ld seconds %.3f rate %.0f/s\n", o.count, threads_wanted,
                failed.load(), seconds, seconds > 0 ? static_cast<double>(o.count - failed) / seconds : 0.0);
    return failed ? 1 : 0;
}

// The server's public-key work per handshake: two X25519 operations (its key
// pair and the shared secret) and one Ed25519 verification.
int run_crypto(const Options& o) {
    Identity id = load_identity(o.key, o.peer_id);
    std::uint8_t ts[8] = {};
    PublicKey32 eph = x25519_public_key(generate_x25519_secret());
    auto signature = sign_identity(id, ts, eph);
    std::vector<std::uint8_t> message(id.peer_id.begin(), id.peer_id.end());
    message.insert(message.end(), ts, ts + 8);
    message.insert(message.end(), id.public_key.begin(), id.public_key.end());
    message.insert(message.end(), eph.begin(), eph.end());
    long n = 0;
    auto start = Clock::now();
    double elapsed = 0;
    while (elapsed < o.seconds) {
        for (int i = 0; i < 100; ++i) {
            Key32 secret = generate_x25519_secret();
            PublicKey32 pub = x25519_public_key(secret);
            Key32 shared = x25519_shared_secret(secret, eph);
            if (!verify_signature(id.public_key, message, signature)) die("verification failed");
            (void)pub;
            (void)shared;
        }
        n += 100;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    }
    std::printf("crypto bound %.0f handshakes/s on one core\n", static_cast<double>(n) / elapsed);
    return 0;
}

void usage() {
    std::fprintf(stderr,
                 "usage: velmora-tunnel-client tun|idle|handshakes|crypto [options]\n"
                 "  --server HOST:PORT   server address (default 127.0.0.1:443)\n"
                 "  --key FILE           Ed25519 private key in PEM\n"
                 "  --peer-id ID         peer id (idle: prefix, numbered from 0)\n"
                 "  --stealth            stealth handshake and TLS records\n"
                 "  --tun NAME           TUN interface (tun; default vtc0)\n"
                 "  --mtu N              TUN MTU (tun; default: the server's)\n"
                 "  --netmask MASK       TUN netmask (tun; default 255.255.255.0)\n"
                 "  --count N            sessions (idle) or handshakes (handshakes)\n"
                 "  --parallel P         parallel connections (handshakes)\n"
                 "  --seconds S          duration (crypto)\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) usage();
    std::string mode = argv[1];
    Options o;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--server")
            o.server = value();
        else if (a == "--key")
            o.key = value();
        else if (a == "--peer-id")
            o.peer_id = value();
        else if (a == "--stealth")
            o.stealth = true;
        else if (a == "--tun")
            o.tun = value();
        else if (a == "--mtu")
            o.mtu = std::atoi(value().c_str());
        else if (a == "--netmask")
            o.netmask = value();
        else if (a == "--count")
            o.count = std::atol(value().c_str());
        else if (a == "--parallel")
            o.parallel = std::atol(value().c_str());
        else if (a == "--seconds")
            o.seconds = std::atof(value().c_str());
        else
            usage();
    }
    if (o.key.empty()) usage();
    if (sodium_init() < 0) die("libsodium failed to initialise");
    ::signal(SIGPIPE, SIG_IGN);
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    if (mode == "tun") return run_tun(o);
    if (mode == "idle") return run_idle(o);
    if (mode == "handshakes") return run_handshakes(o);
    if (mode == "crypto") return run_crypto(o);
    usage();
}
