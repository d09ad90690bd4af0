// velmora-tunnel-client: the client end of the tunnel for the benchmarks,
// built on the wire protocol library. Not a product: blocking sockets, one
// thread per direction, just enough to push traffic through the server.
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
//       --> [TLS record] frame per segment --> one send
//   socket --recv 256 KiB--> [TLS records] --> frames --> open --> merge segments
//       --> write(TUN) per merged frame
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

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "velmora/crypto.hpp"
#include "velmora/secret.hpp"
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
void put32(std::uint8_t* out, std::uint32_t v) {
    out[0] = static_cast<std::uint8_t>(v >> 24);
    out[1] = static_cast<std::uint8_t>(v >> 16);
    out[2] = static_cast<std::uint8_t>(v >> 8);
    out[3] = static_cast<std::uint8_t>(v);
}
std::uint32_t get32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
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

void read_exact(int fd, std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) throw std::runtime_error("server closed the connection");
        if (n < 0) throw std::runtime_error(sys_error("recv"));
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

// ---- handshake ------------------------------------------------------------------

struct Session {
    int fd = -1;
    bool stealth = false;
    std::optional<Sealer> sealer;  // client-to-server
    std::optional<Opener> opener;  // server-to-client
    std::string address;           // assigned tunnel address (IPv4 text)
    std::uint32_t address_be = 0;
    std::uint16_t mtu = 0;
};

// Reads one frame (inside one TLS record in stealth mode: the server never
// splits its handshake frames); returns type and payload.
std::pair<std::uint8_t, std::vector<std::uint8_t>> read_handshake_frame(int fd, bool stealth) {
    std::uint8_t header[5];
    if (stealth) {
        read_exact(fd, header, 5);
        if (header[0] != 23) throw std::runtime_error("expected an application-data record");
    }
    read_exact(fd, header, 5);
    std::uint32_t length = get32(header);
    if (length == 0 || length > 65536) throw std::runtime_error("bad frame length");
    std::vector<std::uint8_t> payload(length - 1);
    read_exact(fd, payload.data(), payload.size());
    return {header[4], std::move(payload)};
}

// A signed first flight and the ephemeral key pair inside it.
struct FirstFlight {
    Key32 secret;
    PublicKey32 ephemeral{};
    std::vector<std::uint8_t> flight;
};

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
        flight.resize(5);
        put32(flight.data(), static_cast<std::uint32_t>(identity.size() + 1));
        flight[4] = 1;  // ClientHello
        flight.insert(flight.end(), identity.begin(), identity.end());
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
        std::uint32_t payload = static_cast<std::uint32_t>(NONCE_LEN + sealed->size());
        flight.push_back(23);
        flight.push_back(3);
        flight.push_back(3);
        put16(flight, static_cast<std::uint16_t>(payload + 5));
        std::size_t at = flight.size();
        flight.resize(at + 5);
        put32(flight.data() + at, payload + 1);
        flight[at + 4] = 3;  // Data
        flight.insert(flight.end(), nonce.begin(), nonce.end());
        flight.insert(flight.end(), sealed->begin(), sealed->end());
    }
    return FirstFlight{std::move(secret), ephemeral, std::move(flight)};
}

// Sends `first` and reads the server's answer; with `keys`, also agrees the
// session keys (the handshake benchmark leaves that to a real client).
Session complete_handshake(int fd, const FirstFlight& first, bool stealth, bool keys = true) {
    write_all(fd, first.flight.data(), first.flight.size());

    if (stealth) {
        std::uint8_t header[5];
        read_exact(fd, header, 5);
        if (header[0] != 22) throw std::runtime_error("expected the forged ServerHello record");
        std::vector<std::uint8_t> skip(get16(header + 3));
        read_exact(fd, skip.data(), skip.size());
    }
    auto [type, payload] = read_handshake_frame(fd, stealth);
    if (type == 6) throw std::runtime_error("rejected: " + std::string(payload.begin(), payload.end()));
    if (type != 2 || payload.size() < 45) throw std::runtime_error("expected a ServerHello frame");
    PublicKey32 server_public{};
    std::memcpy(server_public.data(), payload.data(), 32);
    if (payload[32] != 4) throw std::runtime_error("only IPv4 tunnel addresses are supported");
    Session session;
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

// TUN -> server: read every packet that is ready, cut super-packets into
// segments, seal each segment into one batch buffer as its own Data frame,
// send the batch with one call.
void uplink(Session& session, int tun) {
    constexpr std::size_t batch_limit = 256 * 1024;
    const std::size_t prefix = (session.stealth ? 5 : 0) + 5 + NONCE_LEN;
    const std::size_t overhead = prefix + TAG_LEN;
    // Room for the batch and for one super-packet's frames beyond its limit.
    std::vector<std::uint8_t> batch(batch_limit + 65535 + MAX_SPLIT_SEGMENTS * (overhead + 120));
    std::vector<std::uint8_t> packet(VNET_HDR_LEN + 70000);
    std::vector<std::uint8_t> segments(65535 + MAX_SPLIT_SEGMENTS * 120);
    std::uint64_t counter = 0;
    pollfd pfd{tun, POLLIN, 0};
    std::size_t used = 0;
    auto seal = [&](const std::uint8_t* text, std::size_t len) {
        std::size_t payload = NONCE_LEN + len + TAG_LEN;
        std::uint8_t* frame = batch.data() + used;
        if (session.stealth) {
            frame[0] = 23;
            frame[1] = 3;
            frame[2] = 3;
            frame[3] = static_cast<std::uint8_t>((payload + 5) >> 8);
            frame[4] = static_cast<std::uint8_t>(payload + 5);
            frame += 5;
        }
        put32(frame, static_cast<std::uint32_t>(payload + 1));
        frame[4] = 3;
        Nonce nonce = counter_nonce(counter++);
        std::memcpy(frame + 5, nonce.data(), NONCE_LEN);
        std::uint8_t* sealed = frame + 5 + NONCE_LEN;
        if (!session.sealer->seal_to(nonce, {text, len}, {sealed, len + TAG_LEN})) die("sealing failed");
        used += overhead + len;
    };
    while (!stopping) {
        used = 0;
        while (used < batch_limit) {
            ssize_t n = ::read(tun, packet.data(), packet.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) {
                if (used > 0) break;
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
            if (used + plan->bytes + plan->packets * overhead > batch.size()) {
                write_all(session.fd, batch.data(), used);
                used = 0;
            }
            split_offloaded(header, ip, segments,
                            [&](std::size_t at, std::size_t len) { seal(segments.data() + at, len); });
        }
        write_all(session.fd, batch.data(), used);
    }
}

// Server -> TUN.
void downlink(Session& session, int tun) {
    std::vector<std::uint8_t> in(256 * 1024);
    std::vector<std::uint8_t> frames;  // stealth: record bodies joined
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
    std::size_t have = 0;
    std::size_t record_left = 0;  // stealth: body bytes of the current record still to come
    std::size_t skip_header = 0;
    std::uint8_t record_header[5];
    auto handle_frames = [&](std::vector<std::uint8_t>& buf, std::size_t& len) {
        std::size_t at = 0;
        while (len - at >= 5) {
            std::uint32_t l = get32(buf.data() + at);
            if (l == 0 || l > 65536) die("bad frame from server");
            if (len - at < 4 + l) break;
            std::uint8_t type = buf[at + 4];
            const std::uint8_t* p = buf.data() + at + 5;
            std::size_t n = l - 1;
            if (type == 3) {
                if (n < NONCE_LEN + TAG_LEN) die("short Data frame");
                auto opened =
                    session.opener->open_to(NonceView(p, NONCE_LEN), {p + NONCE_LEN, n - NONCE_LEN}, plain);
                if (!opened) die("decryption failed");
                merged.add(ByteSpan(plain.data(), *opened));
                if (merged.bytes() >= merge_limit) write_merged();
            }
            at += 4 + l;
        }
        std::memmove(buf.data(), buf.data() + at, len - at);
        len -= at;
        write_merged();
    };
    std::size_t frames_len = 0;
    if (session.stealth) frames.resize(in.size() + 140000);
    for (;;) {
        ssize_t n = ::recv(session.fd, in.data() + have, in.size() - have, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            stopping = true;
            return;
        }
        have += static_cast<std::size_t>(n);
        if (!session.stealth) {
            handle_frames(in, have);
            continue;
        }
        // Peel TLS records off `in`, gather their bodies in `frames`.
        std::size_t at = 0;
        while (at < have) {
            if (record_left == 0) {
                std::size_t take = std::min<std::size_t>(5 - skip_header, have - at);
                std::memcpy(record_header + skip_header, in.data() + at, take);
                skip_header += take;
                at += take;
                if (skip_header < 5) break;
                skip_header = 0;
                if (record_header[0] != 23) die("unexpected TLS record from server");
                record_left = get16(record_header + 3);
                continue;
            }
            std::size_t take = std::min(record_left, have - at);
            if (frames_len + take > frames.size()) frames.resize(frames_len + take);
            std::memcpy(frames.data() + frames_len, in.data() + at, take);
            frames_len += take;
            record_left -= take;
            at += take;
        }
        have = 0;
        handle_frames(frames, frames_len);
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

int run_handshakes(const Options& o) {
    Identity id = load_identity(o.key, o.peer_id);
    socklen_t length;
    auto addr = resolve(o.server, length);
    std::atomic<long> next{0}, failed{0};
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (long t = 0; t < o.parallel; ++t)
        threads.emplace_back([&] {
            // One signed flight per thread, sent again and again (well inside
            // the server's timestamp window): the clients' own public-key work
            // would otherwise need as many CPUs as the server's.
            const FirstFlight first = first_flight(id, o.stealth);
            while (next.fetch_add(1) < o.count) {
                try {
                    Session s = complete_handshake(connect_to(addr, length), first, o.stealth, false);
                    // Reset instead of a clean close: no TIME_WAIT, so the
                    // client's ports last however many handshakes are asked for.
                    linger reset{1, 0};
                    ::setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                    ::close(s.fd);
                } catch (const std::exception&) {
                    ++failed;
                }
            }
        });
    for (auto& t : threads) t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("handshakes %ld parallel %ld failed %ld seconds %.3f rate %.0f/s\n", o.count, o.parallel,
                failed.load(), seconds, static_cast<double>(o.count - failed) / seconds);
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
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    if (mode == "tun") return run_tun(o);
    if (mode == "idle") return run_idle(o);
    if (mode == "handshakes") return run_handshakes(o);
    if (mode == "crypto") return run_crypto(o);
    usage();
}
