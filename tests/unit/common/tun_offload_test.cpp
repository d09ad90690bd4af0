// TUN offload: cutting super-packets into segments, completing partial
// checksums, merging segments into super-packets. Checksums are checked with
// a plain reference implementation, not the module's own.
#include "velmora/tun_offload.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/checksum_reference.hpp"
#include "support/needs.hpp"
#include "support/netns.hpp"

using namespace velmora;
using namespace checksum_reference;

namespace {

// ---- packets ------------------------------------------------------------------

constexpr std::uint8_t FIN = 0x01, SYN = 0x02, PSH = 0x08, ACK = 0x10, URG = 0x20, CWR = 0x80;

// Each field is written into every header tcp_packet builds. Tests copy a Flow and change one
// field to get a packet that differs from another in exactly that field.
struct Flow {
    bool v6 = false;
    std::size_t ip_options = 0;  // IPv4 option bytes (NOPs), a multiple of 4
    Bytes tcp_options;           // a multiple of 4
    std::uint8_t ttl = 64;
    std::uint8_t tos = 0;
    bool df = true;
    std::uint32_t flow_label = 0;
    std::uint16_t sport = 40000, dport = 5201;
    std::uint32_t ack = 0x0A0B0C0D;
    std::uint16_t window = 502;
    std::uint8_t reserved = 0;  // the low bits of the TCP data offset byte
    bool reserved_ip_flag = false;
    std::uint16_t urgent = 0;
};

// A byte depends only on its absolute offset from + i, so a payload built in pieces equals one
// built whole. For example, payload_bytes(1000, 1000) continues payload_bytes(1000) exactly.
Bytes payload_bytes(std::size_t n, std::size_t from = 0) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((from + i) * 7 + 3);
    return out;
}

// This builds a complete IPv4 or IPv6 TCP packet with both checksums valid. The IPv4 header length
// is 20 plus the option bytes.
Bytes tcp_packet(const Flow& f, const Bytes& payload, std::uint8_t flags, std::uint32_t seq,
                 std::uint16_t id = 0x1234) {
    const std::size_t ip = f.v6 ? 40 : 20 + f.ip_options;
    const std::size_t tcp = 20 + f.tcp_options.size();
    Bytes p(ip + tcp + payload.size(), 0);
    if (f.v6) {
        // Version 6 goes in the top four bits, the traffic class from tos at bit 20, and the flow
        // label in the low 20 bits; the payload length excludes the 40-byte header.
        set32(&p[0], 6u << 28 | std::uint32_t{f.tos} << 20 | f.flow_label);
        set16(&p[4], static_cast<std::uint32_t>(tcp + payload.size()));
        p[6] = 6;
        p[7] = f.ttl;
        // Source and destination differ only in their last byte.
        for (int i = 0; i < 16; ++i) p[8 + i] = static_cast<std::uint8_t>(0xFD + (i == 15 ? 1 : 0));
        for (int i = 0; i < 16; ++i) p[24 + i] = static_cast<std::uint8_t>(0xFD + (i == 15 ? 2 : 0));
    } else {
        // Version 4 goes in the high nibble and the header length in 32-bit words in the low
        // nibble; for example, 24 bytes gives 0x46.
        p[0] = static_cast<std::uint8_t>(0x40 | ip / 4);
        p[1] = f.tos;
        set16(&p[2], static_cast<std::uint32_t>(p.size()));
        set16(&p[4], id);
        // 0x40 is DF and 0x80 the reserved flag; the fragment offset stays zero.
        p[6] = static_cast<std::uint8_t>((f.df ? 0x40 : 0) | (f.reserved_ip_flag ? 0x80 : 0));
        p[8] = f.ttl;
        p[9] = 6;
        const std::uint8_t addrs[8] = {10, 7, 0, 2, 10, 7, 0, 1};
        std::memcpy(&p[12], addrs, 8);
        std::memset(&p[20], 1, f.ip_options);  // NOP
        // The header checksum is computed last, over a header whose checksum field is still zero
        // from the buffer's initialisation.
        set16(&p[10], static_cast<std::uint16_t>(~ref_sum(p.data(), ip)));
    }
    std::uint8_t* t = &p[ip];
    set16(t, f.sport);
    set16(t + 2, f.dport);
    set32(t + 4, seq);
    set32(t + 8, f.ack);
    // The data offset, counted in 32-bit words, goes in the high nibble and f.reserved in the low
    // bits.
    t[12] = static_cast<std::uint8_t>(tcp / 4 << 4 | f.reserved);
    t[13] = flags;
    set16(t + 14, f.window);
    set16(t + 18, f.urgent);
    std::copy(f.tcp_options.begin(), f.tcp_options.end(), t + 20);
    std::copy(payload.begin(), payload.end(), t + tcp);
    // The TCP checksum covers the segment plus the pseudo-header sum, computed while the field is
    // still zero.
    set16(t + 16, static_cast<std::uint16_t>(~ref_sum(t, p.size() - ip, ref_pseudo(p, 6, p.size() - ip))));
    return p;
}

// Twelve option bytes, a multiple of 4 as Flow requires.
const Bytes TIMESTAMPS = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};

// A TCP super-packet as the kernel hands it over: whole lengths, the partial
// pseudo-header sum in the checksum field, and hdr_len covering more than the
// headers (the kernel puts the length of its linear part there).
struct SuperPacket {
    VnetHeader header;
    Bytes packet;
};
// By default the sequence starts at 0xFFFFF000 so it wraps inside large payloads, and the IPv4
// identification starts at 0xFFFE so it wraps after two segments.
SuperPacket super_packet(const Flow& f, std::size_t payload, std::uint16_t gso_size, std::uint8_t flags,
                         std::uint32_t seq = 0xFFFFF000, std::uint16_t id = 0xFFFE) {
    SuperPacket s;
    s.packet = tcp_packet(f, payload_bytes(payload), flags, seq, id);
    const std::size_t ip = ip_header_len(s.packet);
    // The full TCP checksum is replaced by the pseudo-header sum alone, so each segment's real
    // checksum has to be finished by the splitter.
    set16(&s.packet[ip + 16], ref_pseudo(s.packet, 6, s.packet.size() - ip));
    s.header.flags = VNET_F_NEEDS_CSUM;
    s.header.gso_type = f.v6 ? VNET_GSO_TCPV6 : VNET_GSO_TCPV4;
    // The min keeps hdr_len within the packet when the packet is shorter than 128 bytes.
    s.header.hdr_len = static_cast<std::uint16_t>(std::min<std::size_t>(s.packet.size(), 128));
    s.header.gso_size = gso_size;
    // csum_start points at the TCP header and csum_offset 16 at its checksum field.
    s.header.csum_start = static_cast<std::uint16_t>(ip);
    s.header.csum_offset = 16;
    return s;
}

// This runs plan_split, then split_offloaded into a buffer 7 bytes larger than the plan and filled
// with 0xEE. It checks that segments are reported back to back from offset 0, that their count and
// total match the plan, and that the first spare byte is untouched. It returns nothing when there
// is no plan.
std::vector<Bytes> split_all(const VnetHeader& h, const Bytes& packet) {
    std::vector<Bytes> out;
    const auto plan = plan_split(h, packet);
    if (!plan) return out;
    std::vector<std::uint8_t> buffer(plan->bytes + 7, 0xEE);
    std::size_t expected_at = 0;
    const bool ok = split_offloaded(h, packet, buffer, [&](std::size_t at, std::size_t length) {
        EXPECT_EQ(at, expected_at);
        expected_at = at + length;
        out.emplace_back(buffer.begin() + static_cast<std::ptrdiff_t>(at),
                         buffer.begin() + static_cast<std::ptrdiff_t>(at + length));
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(out.size(), plan->packets);
    EXPECT_EQ(expected_at, plan->bytes);
    EXPECT_EQ(buffer[plan->bytes], 0xEE);  // nothing written past the plan
    return out;
}

struct Written {
    VnetHeader header;
    Bytes packet;
};
// Each flushed frame is a vnet header followed by the packet, and the two are separated here.
std::vector<Written> flush_all(GroBatch& batch) {
    std::vector<Written> out;
    batch.flush([&](ByteSpan frame) {
        out.push_back({read_vnet_header(frame), Bytes(frame.begin() + VNET_HDR_LEN, frame.end())});
    });
    return out;
}

}  // namespace

TEST(VnetHeader, KernelLayoutInNativeOrder) {
    const VnetHeader h{VNET_F_NEEDS_CSUM, VNET_GSO_TCPV6, 74, 1428, 40, 16};
    std::uint8_t bytes[VNET_HDR_LEN];
    write_vnet_header(bytes, h);
    // struct virtio_net_hdr: flags, gso_type, then hdr_len, gso_size,
    // csum_start and csum_offset as 16-bit fields in host order.
    const std::uint16_t words[4] = {74, 1428, 40, 16};
    // These are the values of VNET_F_NEEDS_CSUM and VNET_GSO_TCPV6 as bytes.
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[1], 4);
    // Comparing against a native uint16_t array makes the check hold on either byte order.
    EXPECT_EQ(std::memcmp(bytes + 2, words, sizeof words), 0);
    EXPECT_EQ(read_vnet_header(bytes), h);
}

struct SplitCase {
    const char* name;
    Flow flow;
    std::size_t payload;
    std::uint16_t gso_size;
    std::uint8_t flags;
};

TEST(SplitOffloaded, CutsIntoValidContiguousSegments) {
    Flow v4;
    Flow v4_options;
    v4_options.tcp_options = TIMESTAMPS;
    v4_options.ip_options = 4;
    Flow v6;
    v6.v6 = true;
    v6.flow_label = 0xABCDE;
    v6.tos = 0x28;
    Flow v6_options = v6;
    v6_options.tcp_options = TIMESTAMPS;
    const SplitCase cases[] = {
        {"v4 whole segments", v4, 4 * 1460, 1460, ACK | PSH},
        {"v4 options, short last", v4_options, 3 * 1448 + 100, 1448, ACK | PSH | FIN | CWR},
        {"v4 largest", v4, 65535 - 40, 1460, ACK},
        {"v6 short last", v6, 5 * 1440 + 1, 1440, ACK | CWR},
        {"v6 options", v6_options, 2 * 1428, 1428, ACK | FIN},
        {"one segment", v4, 700, 1460, ACK | PSH | CWR | FIN},
        {"one-byte segments", v6, 5, 1, ACK | PSH},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sp = super_packet(c.flow, c.payload, c.gso_size, c.flags);
        const std::size_t headers = ip_header_len(sp.packet) + tcp_header_len(sp.packet);
        // This is a ceiling division. For example, 3 * 1448 + 100 bytes at 1448 gives 4 segments,
        // the last carrying 100 bytes; each segment repeats the headers in the plan's byte count.
        const std::size_t count = (c.payload + c.gso_size - 1) / c.gso_size;
        const auto plan = plan_split(sp.header, sp.packet);
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->packets, count);
        EXPECT_EQ(plan->bytes, c.payload + count * headers);

        const auto segments = split_all(sp.header, sp.packet);
        ASSERT_EQ(segments.size(), count);
        Bytes joined;
        // 4 * 1460 bytes from 0xFFFFF000 cross 2^32, and the unsigned addition below wraps the
        // same way TCP sequence numbers do.
        std::uint32_t seq = 0xFFFFF000;  // wraps
        for (std::size_t i = 0; i < count; ++i) {
            SCOPED_TRACE(i);
            const Bytes& s = segments[i];
            const std::size_t ip = ip_header_len(s);
            const bool last = i + 1 == count;
            EXPECT_EQ(s.size() - headers, last ? c.payload - i * c.gso_size : c.gso_size);
            if (c.flow.v6) {
                EXPECT_EQ(be16(&s[4]), s.size() - 40);
                EXPECT_EQ(std::memcmp(s.data(), sp.packet.data(), 4),
                          0);  // traffic class and flow label kept
            } else {
                EXPECT_EQ(be16(&s[2]), s.size());
                // The identification counts up from 0xFFFE and wraps to 0 on the third segment
                // through the uint16_t cast.
                EXPECT_EQ(be16(&s[4]), static_cast<std::uint16_t>(0xFFFE + i));
                EXPECT_TRUE(ipv4_header_ok(s));
                EXPECT_EQ(std::memcmp(&s[20], &sp.packet[20], ip - 20), 0);  // IP options copied
            }
            EXPECT_TRUE(transport_ok(s));
            EXPECT_EQ(be32(&s[ip + 4]), seq);
            std::uint8_t want = c.flags;
            // FIN and PSH are kept only on the last segment, and CWR only on the first.
            if (!last) want &= static_cast<std::uint8_t>(~(FIN | PSH));
            if (i > 0) want &= static_cast<std::uint8_t>(~CWR);
            EXPECT_EQ(s[ip + 13], want);
            EXPECT_EQ(Bytes(s.begin() + static_cast<std::ptrdiff_t>(ip + 20),
                            s.begin() + static_cast<std::ptrdiff_t>(headers)),
                      c.flow.tcp_options);
            seq += static_cast<std::uint32_t>(s.size() - headers);
            joined.insert(joined.end(), s.begin() + static_cast<std::ptrdiff_t>(headers), s.end());
        }
        // The payloads of all segments, joined in order, must equal the original.
        EXPECT_EQ(joined, payload_bytes(c.payload));
    }
}

// With GSO_NONE the packet is one segment, copied whole with its partial checksum completed.
TEST(SplitOffloaded, PlainPacketIsCopiedWithItsChecksumCompleted) {
    const auto sp = super_packet(Flow{}, 300, 1460, ACK);
    VnetHeader h = sp.header;
    h.gso_type = VNET_GSO_NONE;
    h.gso_size = 0;
    const auto out = split_all(h, sp.packet);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(transport_ok(out[0]));
    EXPECT_EQ(out[0].size(), sp.packet.size());
}

// Each case breaks one thing in a 3000-byte super-packet cut into 1000-byte segments. plan_split
// and split_offloaded must both refuse it, and the callback must never run. Offset 32 is the TCP
// data offset byte behind the 20-byte IPv4 header, and 22 is two bytes past the TCP header's
// start.
TEST(SplitOffloaded, RefusesMalformedPackets) {
    using Mutate = void (*)(SuperPacket&);
    const std::pair<const char*, Mutate> cases[] = {
        {"UDP fragmentation offload", [](SuperPacket& s) { s.header.gso_type = VNET_GSO_UDP; }},
        {"ECN", [](SuperPacket& s) { s.header.gso_type |= VNET_GSO_ECN; }},
        {"unknown gso type", [](SuperPacket& s) { s.header.gso_type = 5; }},
        {"gso_size 0", [](SuperPacket& s) { s.header.gso_size = 0; }},
        {"too many segments", [](SuperPacket& s) { s.header.gso_size = 1; }},
        {"IPv6 header under TCPV4", [](SuperPacket& s) { s.packet[0] = 0x65; }},
        {"IHL below 5", [](SuperPacket& s) { s.packet[0] = 0x44; }},
        {"IHL past the end",
         [](SuperPacket& s) { s.packet.resize(40), s.packet[0] = 0x4F, set16(&s.packet[2], 40); }},
        {"total length short", [](SuperPacket& s) { set16(&s.packet[2], be16(&s.packet[2]) - 1); }},
        {"total length long", [](SuperPacket& s) { set16(&s.packet[2], be16(&s.packet[2]) + 1); }},
        {"trailing byte", [](SuperPacket& s) { s.packet.push_back(0); }},
        {"more fragments", [](SuperPacket& s) { s.packet[6] |= 0x20; }},
        {"fragment offset", [](SuperPacket& s) { s.packet[7] = 1; }},
        {"UDP under TCPV4", [](SuperPacket& s) { s.packet[9] = 17; }},
        {"TCP data offset below 5", [](SuperPacket& s) { s.packet[32] = 0x40; }},
        {"TCP header past the end",
         [](SuperPacket& s) { s.packet.resize(50), set16(&s.packet[2], 50), s.packet[32] = 0xF0; }},
        {"no payload", [](SuperPacket& s) { s.packet.resize(40), set16(&s.packet[2], 40); }},
        {"csum_start not at TCP", [](SuperPacket& s) { s.header.csum_start = 22; }},
        {"csum_offset not at the checksum", [](SuperPacket& s) { s.header.csum_offset = 6; }},
        {"shorter than an IP header", [](SuperPacket& s) { s.packet.resize(19); }},
    };
    for (const auto& [name, mutate] : cases) {
        SCOPED_TRACE(name);
        auto sp = super_packet(Flow{}, 3000, 1000, ACK);
        mutate(sp);
        EXPECT_FALSE(plan_split(sp.header, sp.packet));
        std::vector<std::uint8_t> out(200000);
        int emitted = 0;
        EXPECT_FALSE(
            split_offloaded(sp.header, sp.packet, out, [&](std::size_t, std::size_t) { ++emitted; }));
        EXPECT_EQ(emitted, 0);
    }

    Flow v6;
    v6.v6 = true;
    auto ext = super_packet(v6, 3000, 1000, ACK);
    // Next header 0 in place of TCP makes plan_split refuse the packet.
    ext.packet[6] = 0;  // a hop-by-hop options header
    EXPECT_FALSE(plan_split(ext.header, ext.packet));
    auto v6_len = super_packet(v6, 3000, 1000, ACK);
    set16(&v6_len.packet[4], be16(&v6_len.packet[4]) + 1);
    EXPECT_FALSE(plan_split(v6_len.header, v6_len.packet));

    // Every cut-off copy of a good packet disagrees with its lengths.
    const auto good = super_packet(Flow{}, 3000, 1000, ACK);
    // Every truncation, from empty up to one byte short, must be refused.
    for (std::size_t n = 0; n < good.packet.size(); ++n)
        ASSERT_FALSE(plan_split(good.header, ByteSpan(good.packet).first(n))) << n;

    // An output buffer one byte short of the plan.
    const auto plan = plan_split(good.header, good.packet);
    ASSERT_TRUE(plan);
    std::vector<std::uint8_t> small(plan->bytes - 1);
    // With the output one byte short of the plan, nothing may be emitted; FAIL fires if the
    // callback runs.
    EXPECT_FALSE(split_offloaded(good.header, good.packet, small, [](std::size_t, std::size_t) { FAIL(); }));
}

TEST(CompleteChecksum, FinishesPartialChecksumsInPlace) {
    // TCP over IPv4, as the kernel leaves it.
    auto tcp = super_packet(Flow{}, 333, 0, ACK | PSH);
    tcp.header.gso_type = VNET_GSO_NONE;
    ASSERT_FALSE(transport_ok(tcp.packet));
    ASSERT_TRUE(complete_checksum(tcp.header, tcp.packet));
    EXPECT_TRUE(transport_ok(tcp.packet));

    // UDP over IPv6, odd length: the module knows nothing of UDP, only the offsets.
    Bytes udp(40 + 8 + 13, 0);
    set32(&udp[0], 6u << 28);
    set16(&udp[4], 8 + 13);
    udp[6] = 17;
    udp[7] = 64;
    for (int i = 8; i < 40; ++i) udp[i] = static_cast<std::uint8_t>(i * 11);
    set16(&udp[40], 5353);
    set16(&udp[42], 53);
    set16(&udp[44], 8 + 13);
    for (int i = 48; i < 61; ++i) udp[i] = static_cast<std::uint8_t>(i * 5);
    set16(&udp[46], ref_pseudo(udp, 17, 21));
    const VnetHeader h{VNET_F_NEEDS_CSUM, VNET_GSO_NONE, 0, 0, 40, 6};
    ASSERT_TRUE(complete_checksum(h, udp));
    EXPECT_TRUE(transport_ok(udp, 17));

    // Without NEEDS_CSUM the packet is complete already.
    const Bytes before = udp;
    EXPECT_TRUE(complete_checksum(VnetHeader{VNET_F_DATA_VALID, VNET_GSO_NONE, 0, 0, 40, 6}, udp));
    EXPECT_EQ(udp, before);

    // Offsets that reach past the packet, and a GSO packet, are refused untouched.
    const VnetHeader outside[] = {{VNET_F_NEEDS_CSUM, VNET_GSO_NONE, 0, 0, 60, 0},
                                  {VNET_F_NEEDS_CSUM, VNET_GSO_NONE, 0, 0, 40, 20},
                                  {VNET_F_NEEDS_CSUM, VNET_GSO_NONE, 0, 0, 0xFFFF, 0xFFFF},
                                  {VNET_F_NEEDS_CSUM, VNET_GSO_TCPV6, 0, 1000, 40, 6}};
    for (const auto& bad : outside) {
        EXPECT_FALSE(complete_checksum(bad, udp));
        EXPECT_EQ(udp, before);
        if (bad.gso_type == VNET_GSO_NONE) {
            EXPECT_FALSE(plan_split(bad, udp));
        }
    }
}

// ---- merging ------------------------------------------------------------------

namespace {

// A run of `count` segments of `size` payload bytes (the last `last` bytes),
// PSH on the last, IPv4 identifications counting up.
std::vector<Bytes> run(const Flow& f, std::size_t count, std::size_t size, std::size_t last,
                       std::uint32_t seq = 0xFFFFFF00) {
    // from advances by each payload, so sequence numbers and payload bytes run on without gaps.
    // The identifications start at 0xFFF0 and wrap after 16 segments of a 20-segment run.
    std::vector<Bytes> out;
    std::size_t from = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t n = i + 1 == count ? last : size;
        out.push_back(tcp_packet(f, payload_bytes(n, from), i + 1 == count ? ACK | PSH : ACK,
                                 seq + static_cast<std::uint32_t>(from),
                                 static_cast<std::uint16_t>(0xFFF0 + i)));
        from += n;
    }
    return out;
}

}  // namespace

TEST(GroBatch, MergesARunAndSplittingGivesItBack) {
    Flow v4;
    v4.tcp_options = TIMESTAMPS;
    Flow v6;
    v6.v6 = true;
    v6.flow_label = 0x12345;
    const std::pair<Flow, std::size_t> flows[] = {{v4, 1448}, {v6, 1440}};
    GroBatch batch;  // one batch for both: buffers are reused across flushes
    for (const auto& [flow, mss] : flows) {
        SCOPED_TRACE(flow.v6 ? "v6" : "v4");
        // Each run is 20 segments of mss bytes, except the last, which carries 77 bytes and PSH.
        const auto packets = run(flow, 20, mss, 77);
        for (const auto& p : packets) batch.add(p);
        std::size_t total = 0;
        for (const auto& p : packets) total += p.size();
        const std::size_t headers = ip_header_len(packets[0]) + tcp_header_len(packets[0]);
        // A merged frame keeps one copy of the headers: 19 of the 20 segments' headers are
        // dropped, and one vnet header is added.
        EXPECT_EQ(batch.bytes(), VNET_HDR_LEN + total - 19 * headers);
        const auto written = flush_all(batch);
        EXPECT_TRUE(batch.empty());
        EXPECT_EQ(batch.bytes(), 0u);
        ASSERT_EQ(written.size(), 1u);
        const auto& [h, packet] = written[0];
        const std::size_t ip = ip_header_len(packet);
        EXPECT_EQ(h.flags, VNET_F_NEEDS_CSUM);
        EXPECT_EQ(h.gso_type, flow.v6 ? VNET_GSO_TCPV6 : VNET_GSO_TCPV4);
        EXPECT_EQ(h.gso_size, mss);
        // Here hdr_len is exactly the headers, unlike the kernel's frames built by super_packet.
        EXPECT_EQ(h.hdr_len, headers);
        EXPECT_EQ(h.csum_start, ip);
        EXPECT_EQ(h.csum_offset, 16);
        EXPECT_EQ(packet[ip + 13], ACK | PSH);
        if (flow.v6) {
            EXPECT_EQ(be16(&packet[4]), packet.size() - 40);
        } else {
            EXPECT_EQ(be16(&packet[2]), packet.size());
            EXPECT_TRUE(ipv4_header_ok(packet));
        }
        // The partial checksum is the pseudo-header's over the whole segment.
        EXPECT_EQ(be16(&packet[ip + 16]), ref_pseudo(packet, 6, packet.size() - ip));
        // Splitting the merged frame must give back the original packets byte for byte, including
        // identifications and checksums.
        EXPECT_EQ(split_all(h, packet), packets);
    }
}

// The unchanged second packet would continue the first, since 100 + 1000 = 1100. Each case changes
// one thing in it, and both packets must then come out unmerged and unchanged.
TEST(GroBatch, StartsANewFrameWhereTheFlowBreaks) {
    using Mutate = void (*)(Flow&, std::uint32_t& seq, std::uint8_t& flags, Bytes& payload);
    const std::pair<const char*, Mutate> cases[] = {
        {"sequence gap", [](Flow&, std::uint32_t& seq, std::uint8_t&, Bytes&) { seq += 1; }},
        {"sequence overlap", [](Flow&, std::uint32_t& seq, std::uint8_t&, Bytes&) { seq -= 1; }},
        {"other port", [](Flow& f, std::uint32_t&, std::uint8_t&, Bytes&) { f.sport += 1; }},
        {"other TTL", [](Flow& f, std::uint32_t&, std::uint8_t&, Bytes&) { f.ttl -= 1; }},
        {"other TOS", [](Flow& f, std::uint32_t&, std::uint8_t&, Bytes&) { f.tos = 4; }},
        {"DF cleared", [](Flow& f, std::uint32_t&, std::uint8_t&, Bytes&) { f.df = false; }},
        {"other ack", [](Flow& f, std::uint32_t&, std::uint8_t&, Bytes&) { f.ack += 1; }},
        {"other window", [](Flow& f, std::uint32_t&, std::uint8_t&, Bytes&) { f.window += 1; }},
        {"options changed", [](Flow& f, std::uint32_t&, std::uint8_t&, Bytes&) { f.tcp_options[11] = 3; }},
        {"options dropped", [](Flow& f, std::uint32_t&, std::uint8_t&, Bytes&) { f.tcp_options.clear(); }},
        {"reserved TCP bit", [](Flow& f, std::uint32_t&, std::uint8_t&, Bytes&) { f.reserved = 1; }},
        {"reserved IP flag",
         [](Flow& f, std::uint32_t&, std::uint8_t&, Bytes&) { f.reserved_ip_flag = true; }},
        {"urgent pointer", [](Flow& f, std::uint32_t&, std::uint8_t&, Bytes&) { f.urgent = 9; }},
        {"IP options", [](Flow& f, std::uint32_t&, std::uint8_t&, Bytes&) { f.ip_options = 4; }},
        {"FIN", [](Flow&, std::uint32_t&, std::uint8_t& flags, Bytes&) { flags |= FIN; }},
        {"SYN", [](Flow&, std::uint32_t&, std::uint8_t& flags, Bytes&) { flags |= SYN; }},
        {"URG", [](Flow&, std::uint32_t&, std::uint8_t& flags, Bytes&) { flags |= URG; }},
        {"CWR", [](Flow&, std::uint32_t&, std::uint8_t& flags, Bytes&) { flags |= CWR; }},
        {"no ACK", [](Flow&, std::uint32_t&, std::uint8_t& flags, Bytes&) { flags = PSH; }},
        {"larger payload",
         [](Flow&, std::uint32_t&, std::uint8_t&, Bytes& payload) { payload.push_back(1); }},
        {"no payload", [](Flow&, std::uint32_t&, std::uint8_t&, Bytes& payload) { payload.clear(); }},
    };
    Flow base;
    base.tcp_options = TIMESTAMPS;
    const Bytes first = tcp_packet(base, payload_bytes(1000), ACK, 100);
    for (const auto& [name, mutate] : cases) {
        SCOPED_TRACE(name);
        Flow f = base;
        std::uint32_t seq = 1100;
        std::uint8_t flags = ACK;
        Bytes payload = payload_bytes(1000, 1000);
        mutate(f, seq, flags, payload);
        const Bytes second = tcp_packet(f, payload, flags, seq);
        GroBatch batch;
        batch.add(first);
        batch.add(second);
        const auto written = flush_all(batch);
        ASSERT_EQ(written.size(), 2u);
        // An all-zero VnetHeader means no GSO and no NEEDS_CSUM.
        EXPECT_EQ(written[0].header, VnetHeader{});
        EXPECT_EQ(written[0].packet, first);
        EXPECT_EQ(written[1].header, VnetHeader{});
        EXPECT_EQ(written[1].packet, second);
    }

    // Packets whose checksums do not hold are passed on as they came, never
    // vouched for by a merged frame's NEEDS_CSUM.
    const Bytes good = tcp_packet(base, payload_bytes(1000, 1000), ACK, 1100);
    // Offset 10 is the IPv4 header checksum, 36 the TCP checksum behind a 20-byte IP header, and
    // the last byte lies in the payload. Each flip breaks a checksum, so bad stands alone, and the
    // third packet cannot join it either, giving three frames.
    for (std::size_t at : {std::size_t{10}, std::size_t{36}, good.size() - 1}) {
        Bytes bad = good;
        bad[at] ^= 0x40;
        GroBatch batch;
        batch.add(first);
        batch.add(bad);
        batch.add(tcp_packet(base, payload_bytes(1000, 2000), ACK, 2100));
        const auto written = flush_all(batch);
        ASSERT_EQ(written.size(), 3u) << at;
        EXPECT_EQ(written[1].packet, bad);
    }
}

TEST(GroBatch, FrameEndsAtPshShortSegmentOrLimits) {
    const Flow f;
    // PSH on the first segment: it stands alone; a short segment ends a frame.
    GroBatch batch;
    // The 1000-byte segment at 1000 and the 500-byte one at 2000 merge into one frame, which the
    // shorter segment ends; the last 500 bytes come out alone.
    batch.add(tcp_packet(f, payload_bytes(1000), ACK | PSH, 0));
    batch.add(tcp_packet(f, payload_bytes(1000), ACK, 1000));
    batch.add(tcp_packet(f, payload_bytes(500), ACK, 2000));
    batch.add(tcp_packet(f, payload_bytes(500), ACK, 2500));
    auto written = flush_all(batch);
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[0].header.gso_type, VNET_GSO_NONE);
    EXPECT_EQ(written[1].header.gso_type, VNET_GSO_TCPV4);
    EXPECT_EQ(split_all(written[1].header, written[1].packet).size(), 2u);
    EXPECT_EQ(written[2].header, VnetHeader{});

    // A frame holds at most 65535 bytes and MAX_GRO_SEGMENTS segments.
    for (const std::size_t size : {std::size_t{9000}, std::size_t{100}}) {
        // The batch is reused after its flush. 9000-byte segments reach the 65535-byte cap after a
        // few segments. 80 segments of 100 bytes total only 8000 bytes, so getting two or more
        // frames there shows that the segment limit is under 80 and is enforced.
        const auto packets = run(f, 80, size, size);
        for (const auto& p : packets) batch.add(p);
        written = flush_all(batch);
        ASSERT_GE(written.size(), 2u);
        std::vector<Bytes> back;
        for (const auto& w : written) {
            EXPECT_LE(w.packet.size(), 65535u);
            const auto part = split_all(w.header, w.packet);
            EXPECT_LE(part.size(), GroBatch::MAX_GRO_SEGMENTS);
            back.insert(back.end(), part.begin(), part.end());
        }
        EXPECT_EQ(back, packets);
    }
}

// Only packets that arrive one after another can merge. Any other packet between them ends the
// frame, and all come out in arrival order.
TEST(GroBatch, OtherPacketsPassUntouchedInOrder) {
    const Flow f;
    const Bytes a = tcp_packet(f, payload_bytes(1000), ACK, 0);
    const Bytes b = tcp_packet(f, payload_bytes(1000), ACK, 1000);
    const Bytes junk = {0x45, 0, 0, 3};
    Bytes udp = a;
    udp[9] = 17;
    GroBatch batch;
    batch.add(a);
    batch.add(Bytes{});  // an empty packet is not written
    batch.add(junk);
    batch.add(b);  // would continue a, but another packet came between
    batch.add(udp);
    const auto written = flush_all(batch);
    ASSERT_EQ(written.size(), 4u);
    const Bytes expected[] = {a, junk, b, udp};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(written[i].header, VnetHeader{});
        EXPECT_EQ(written[i].packet, expected[i]);
    }
}

// ---- a real interface ---------------------------------------------------------

namespace {

using velmora::test::NetNs;

// One frame read from `fd` within `limit`, or an empty vector.
Bytes read_frame(int fd, std::chrono::milliseconds limit) {
    // An empty result stands for a timeout or a read error. The buffer fits a vnet header plus the
    // largest IPv4 packet.
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(limit.count())) != 1) return {};
    Bytes frame(VNET_HDR_LEN + 65535);
    const ssize_t n = ::read(fd, frame.data(), frame.size());
    if (n < 0) return {};
    frame.resize(static_cast<std::size_t>(n));
    return frame;
}

// The frame goes out in one write, which must take all of it.
void write_frame(int fd, const VnetHeader& h, const Bytes& packet) {
    Bytes frame(VNET_HDR_LEN);
    write_vnet_header(frame.data(), h);
    frame.insert(frame.end(), packet.begin(), packet.end());
    ASSERT_EQ(::write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()))
        << std::strerror(errno);
}

// The next IPv4 TCP packet from port 5201 in a frame read from `fd`, its
// header beside it; other traffic (IPv6 neighbour discovery) is skipped.
std::optional<std::pair<VnetHeader, Bytes>> next_tcp(int fd) {
    // This reads at most 50 frames and gives up at the first empty read. Frames too short for a
    // vnet header plus 40 bytes are skipped, and the port is read from the first two bytes of the
    // TCP header.
    for (int i = 0; i < 50; ++i) {
        Bytes frame = read_frame(fd, std::chrono::seconds(5));
        if (frame.size() < VNET_HDR_LEN + 40) {
            if (frame.empty()) return std::nullopt;
            continue;
        }
        Bytes packet(frame.begin() + VNET_HDR_LEN, frame.end());
        if (packet[0] >> 4 != 4 || packet[9] != 6 || be16(&packet[ip_header_len(packet)]) != 5201) continue;
        return std::pair{read_vnet_header(frame), std::move(packet)};
    }
    return std::nullopt;
}

}  // namespace

// A TCP connection between a socket in a namespace and this test, which plays
// the far end through an offloading TUN interface: the kernel's super-packets
// split into valid segments, and a merged frame written back is taken.
TEST(OffloadTun, KernelSuperPacketsSplitAndMergedFramesAccepted) {
    // The test is skipped unless root and network namespaces are available.
    VELMORA_NEEDS(NetNs::available(), "root and network namespaces");
    NetNs ns;
    // The TUN is opened in the namespace with vnet headers, checksum offload and TSO, so the
    // kernel may hand over super-packets that carry partial checksums.
    const int tun = ns.run([] {
        const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("open /dev/net/tun");
        ifreq ifr{};
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
        std::strncpy(ifr.ifr_name, "offl0", IFNAMSIZ - 1);
        if (::ioctl(fd, TUNSETIFF, &ifr) != 0) throw std::runtime_error("TUNSETIFF");
        if (::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) != 0)
            throw std::runtime_error("TUNSETOFFLOAD");
        return fd;
    });
    ASSERT_EQ(ns.ip("addr add 10.7.0.1/24 dev offl0"), 0);
    ASSERT_EQ(ns.ip("link set offl0 mtu 1500 up"), 0);
    const int listener = ns.run([] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(5201);
        addr.sin_addr.s_addr = htonl(0x0A070001);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0)
            throw std::runtime_error("listen");
        return fd;
    });

    // The handshake, by hand: SYN with an MSS of 1460, SYN-ACK, ACK.
    Flow far;
    far.window = 65535;
    far.ack = 0;
    far.tcp_options = {2, 4, 0x05, 0xB4};
    write_frame(tun, VnetHeader{}, tcp_packet(far, {}, SYN, 1000));
    const auto syn_ack = next_tcp(tun);
    ASSERT_TRUE(syn_ack);
    // Offsets 33 and 24 assume a 20-byte IPv4 header: the flags are at 20 + 13 and the sequence
    // number at 20 + 4.
    ASSERT_EQ(syn_ack->second[33], SYN | ACK);
    // The SYN uses one sequence number, so data from the kernel starts at their_seq.
    std::uint32_t their_seq = be32(&syn_ack->second[24]) + 1;
    far.tcp_options.clear();
    far.ack = their_seq;
    // This side's SYN used sequence 1000, so its next byte is 1001.
    write_frame(tun, VnetHeader{}, tcp_packet(far, {}, ACK, 1001));
    pollfd pfd{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 5000), 1);
    const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(conn, 0);

    // Within the first congestion window: the kernel sends it without
    // waiting for an acknowledgement, as super-packets.
    const Bytes sent = payload_bytes(12000);
    // With MSG_DONTWAIT the send must be taken whole at once, not in parts.
    ASSERT_EQ(::send(conn, sent.data(), sent.size(), MSG_DONTWAIT), static_cast<ssize_t>(sent.size()));
    Bytes received;
    std::size_t super_packets = 0;
    while (received.size() < sent.size()) {
        auto next = next_tcp(tun);
        ASSERT_TRUE(next) << "got " << received.size() << " bytes";
        auto& [h, packet] = *next;
        if (h.gso_type != VNET_GSO_NONE) ++super_packets;
        for (const Bytes& s : split_all(h, packet)) {
            EXPECT_LE(s.size(), 1500u);
            EXPECT_TRUE(ipv4_header_ok(s));
            EXPECT_TRUE(transport_ok(s));
            // Segments must arrive in order, each starting at their_seq plus the bytes received so
            // far; a retransmission would fail here.
            ASSERT_EQ(be32(&s[24]), their_seq + received.size());
            received.insert(received.end(), s.begin() + static_cast<std::ptrdiff_t>(20 + tcp_header_len(s)),
                            s.end());
        }
    }
    EXPECT_EQ(received, sent);
    EXPECT_GE(super_packets, 1u);

    // Eight segments merged into one frame, which the kernel takes whole.
    const auto segments = run(far, 8, 1000, 1000, 1001);
    GroBatch batch;
    far.ack = their_seq + static_cast<std::uint32_t>(received.size());
    for (std::size_t i = 0; i < 8; ++i) {
        Bytes s = segments[i];
        // Acknowledge what came, with valid checksums again.
        set32(&s[28], far.ack);
        // The checksum field is zeroed before the checksum is recomputed over the TCP part behind
        // the 20-byte IP header, because the sum includes the field itself.
        set16(&s[36], 0);
        set16(&s[36],
              static_cast<std::uint16_t>(~ref_sum(&s[20], s.size() - 20, ref_pseudo(s, 6, s.size() - 20))));
        batch.add(s);
    }
    // All 8 segments must have merged into a single frame.
    ASSERT_EQ(batch.frames(), 1u);
    batch.flush([&](ByteSpan frame) {
        ASSERT_EQ(::write(tun, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()))
            << std::strerror(errno);
    });
    Bytes got;
    // Reading stops once all 8 * 1000 bytes have arrived.
    while (got.size() < 8000) {
        pfd = {conn, POLLIN, 0};
        ASSERT_EQ(::poll(&pfd, 1, 5000), 1) << "got " << got.size() << " bytes";
        std::uint8_t buffer[16384];
        const ssize_t n = ::recv(conn, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        got.insert(got.end(), buffer, buffer + n);
    }
    EXPECT_EQ(got, payload_bytes(8000));
    ::close(conn);
    ::close(listener);
    ::close(tun);
}
