/*
 * Converts between TCP super-packets that carry a virtio-net header and ordinary IP packets.
 * Outbound, plan_split sizes the output and detail::split_into writes a GSO packet's segments back
 * to back. It patches lengths, the IPv4 identification and header checksum, sequence numbers,
 * flags and the TCP checksum. complete_checksum finishes a partial checksum on a packet that needs
 * no split. Inbound, GroBatch::add copies packets into one growing buffer, each behind a zeroed
 * header slot, and folds in-order segments of one flow into the previous frame while that frame
 * stays open. GroBatch::finish then fixes lengths and checksums and writes a GSO header for every
 * frame holding two or more segments, and clear empties the batch for reuse.
 */
#include "velmora/tun_offload.hpp"

#include <bit>
#include <cstring>

namespace velmora {

namespace {

constexpr std::uint8_t IPPROTO_TCP_NUMBER = 6;
constexpr std::size_t IPV4_HEADER = 20;
constexpr std::size_t IPV6_HEADER = 40;
constexpr std::size_t TCP_HEADER = 20;
// Offset of the checksum field inside the TCP header, used both as csum_offset and for direct
// stores.
constexpr std::size_t TCP_CHECKSUM_AT = 16;
// Largest IP packet a 16-bit total-length field can describe; merges stop before exceeding it.
constexpr std::size_t MAX_IP_PACKET = 65535;

// Bits of TCP header byte 13.
constexpr std::uint8_t TCP_FIN = 0x01;
constexpr std::uint8_t TCP_PSH = 0x08;
constexpr std::uint8_t TCP_ACK = 0x10;
constexpr std::uint8_t TCP_CWR = 0x80;

// The Internet checksum's one's complement sum, accumulated over machine
// words in native order: the sum is the same in either byte order up to a
// swap of its two bytes, which fold() undoes. Every run summed into one
// accumulator starts at an even offset of the checksummed bytes.
std::uint64_t add_bytes(std::uint64_t acc, const std::uint8_t* p, std::size_t n) noexcept {
    // Each 8-byte load is added as its two 32-bit halves: no carry to carry
    // around, so the compiler can keep several sums in vector registers. A
    // 64 KiB packet adds well under 2^48, far from overflowing.
    std::uint64_t halves = 0;
    while (n >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        halves += (word & 0xffffffffU) + (word >> 32);
        p += 8;
        n -= 8;
    }
    acc += halves;
    // After the add, acc < halves means the 64-bit sum wrapped; adding the lost carry back keeps
    // the one's complement sum correct.
    acc += acc < halves ? 1 : 0;
    std::uint64_t tail = 0;
    if (n >= 4) {
        std::uint32_t word;
        std::memcpy(&word, p, 4);
        tail += word;
        p += 4;
        n -= 4;
    }
    if (n >= 2) {
        std::uint16_t word;
        std::memcpy(&word, p, 2);
        tail += word;
        p += 2;
        n -= 2;
    }
    if (n == 1) {
        // The last odd byte is the high byte of a zero-padded big-endian word.
        std::uint8_t pad[2] = {p[0], 0};
        std::uint16_t word;
        std::memcpy(&word, pad, 2);
        tail += word;
    }
    acc += tail;
    acc += acc < tail ? 1 : 0;
    return acc;
}

// The folded 16-bit sum as a big-endian value.
std::uint16_t fold(std::uint64_t acc) noexcept {
    // Two folding rounds per width because the first can carry, for example 0xFFFFFFFF +
    // 0xFFFFFFFF gives 0x1FFFFFFFE, whose second fold is 0xFFFFFFFF.
    acc = (acc & 0xFFFFFFFF) + (acc >> 32);
    acc = (acc & 0xFFFFFFFF) + (acc >> 32);
    acc = (acc & 0xFFFF) + (acc >> 16);
    acc = (acc & 0xFFFF) + (acc >> 16);
    auto sum = static_cast<std::uint16_t>(acc);
    // Loads made on a little-endian host yield the byte-swapped sum, so it is swapped back to
    // big-endian.
    if constexpr (std::endian::native == std::endian::little)
        sum = static_cast<std::uint16_t>((sum >> 8) | (sum << 8));
    return sum;
}

// Stores the value big-endian and sums it as bytes, so it joins the accumulator like any two-byte
// run of the packet.
std::uint64_t add_be16(std::uint64_t acc, std::size_t value) noexcept {
    std::uint8_t be[2];
    store_be16(be, static_cast<std::uint16_t>(value));
    return add_bytes(acc, be, 2);
}

// The addresses and protocol of the TCP pseudo-header; the length is added
// per packet.
std::uint64_t pseudo_base(const std::uint8_t* ip, bool v6) noexcept {
    // IPv4 source and destination sit at offset 12 (8 bytes), IPv6 ones at offset 8 (32 bytes).
    std::uint64_t acc = v6 ? add_bytes(0, ip + 8, 32) : add_bytes(0, ip + 12, 8);
    return add_be16(acc, IPPROTO_TCP_NUMBER);
}

// Bytes 10 and 11, the checksum field, are skipped, so a stale value there does not matter; with
// length 20 it sums bytes 0-9 and 12-19.
std::uint16_t ipv4_header_checksum(const std::uint8_t* ip, std::size_t length) noexcept {
    std::uint64_t acc = add_bytes(0, ip, 10);
    acc = add_bytes(acc, ip + 12, length - 12);
    return static_cast<std::uint16_t>(~fold(acc));
}

// The headers of a TCP super-packet read from the interface.
struct GsoPacket {
    bool v6;
    std::size_t ip_header;
    std::size_t tcp_header;
    std::size_t payload;
    std::size_t segments;
};

// Returns nullopt for anything it cannot split: a non-TCP GSO type, malformed or fragmented IP, a
// bad TCP header, no payload, a mismatched checksum request, zero gso_size or too many segments.
std::optional<GsoPacket> parse_gso(const VnetHeader& h, ByteSpan p) noexcept {
    const std::uint8_t type = h.gso_type;
    if (type != VNET_GSO_TCPV4 && type != VNET_GSO_TCPV6) return std::nullopt;
    const bool v6 = type == VNET_GSO_TCPV6;
    const std::size_t size = p.size();
    std::size_t ip_header = 0;
    if (!v6) {
        if (size < IPV4_HEADER || p[0] >> 4 != 4) return std::nullopt;
        // IHL counts 32-bit words, so 5 gives 20 bytes.
        ip_header = std::size_t{p[0] & 0x0Fu} * 4;
        // Options are copied into every segment, as the kernel's own TSO does.
        if (ip_header < IPV4_HEADER || ip_header > size) return std::nullopt;
        if (load_be16(&p[2]) != size || p[9] != IPPROTO_TCP_NUMBER) return std::nullopt;
        if ((load_be16(&p[6]) & 0x3FFF) != 0) return std::nullopt;  // MF or a fragment offset
    } else {
        if (size < IPV6_HEADER || p[0] >> 4 != 6) return std::nullopt;
        ip_header = IPV6_HEADER;
        // Payload length plus the fixed header must equal the buffer, and the next header must be
        // TCP, so extension headers are refused.
        if (p[6] != IPPROTO_TCP_NUMBER || load_be16(&p[4]) + IPV6_HEADER != size) return std::nullopt;
    }
    if (size < ip_header + TCP_HEADER) return std::nullopt;
    const std::size_t tcp_header = static_cast<std::size_t>(p[ip_header + 12] >> 4) * 4;
    // The >= also rejects headers with no payload behind them.
    if (tcp_header < TCP_HEADER || ip_header + tcp_header >= size) return std::nullopt;
    // hdr_len is left alone: the kernel fills it with the length of the
    // packet's linear part, a hint that may take in payload bytes too.
    if ((h.flags & VNET_F_NEEDS_CSUM) != 0 && (h.csum_start != ip_header || h.csum_offset != TCP_CHECKSUM_AT))
        return std::nullopt;
    if (h.gso_size == 0) return std::nullopt;
    const std::size_t payload = size - ip_header - tcp_header;
    // Ceiling division: a payload of 3000 with gso_size 1448 gives 3 segments of 1448, 1448 and
    // 104 bytes.
    const std::size_t segments = (payload + h.gso_size - 1) / h.gso_size;
    if (segments > MAX_SPLIT_SEGMENTS) return std::nullopt;
    return GsoPacket{v6, ip_header, tcp_header, payload, segments};
}

// The two bytes of the checksum field at csum_start + csum_offset must lie inside the packet; the
// sum is widened to size_t first.
bool partial_checksum_in_bounds(const VnetHeader& h, std::size_t size) noexcept {
    return std::size_t{h.csum_start} + h.csum_offset + 2 <= size;
}

// The checksum over csum_start to the end, the field at csum_offset holding
// the partial sum; a result of 0 is sent as 0xFFFF, as the kernel does.
void finish_partial(const VnetHeader& h, std::span<std::uint8_t> p) noexcept {
    const std::uint16_t sum =
        static_cast<std::uint16_t>(~fold(add_bytes(0, p.data() + h.csum_start, p.size() - h.csum_start)));
    store_be16(p.data() + h.csum_start + h.csum_offset, sum == 0 ? std::uint16_t{0xFFFF} : sum);
}

}  // namespace

// Reads the first ten bytes of frame; the 16-bit fields are copied as stored, with no byte-order
// conversion, mirroring write_vnet_header.
VnetHeader read_vnet_header(ByteSpan frame) noexcept {
    VnetHeader h;
    h.flags = frame[0];
    h.gso_type = frame[1];
    std::memcpy(&h.hdr_len, &frame[2], 2);
    std::memcpy(&h.gso_size, &frame[4], 2);
    std::memcpy(&h.csum_start, &frame[6], 2);
    std::memcpy(&h.csum_offset, &frame[8], 2);
    return h;
}

void write_vnet_header(std::uint8_t* out, const VnetHeader& h) noexcept {
    out[0] = h.flags;
    out[1] = h.gso_type;
    std::memcpy(out + 2, &h.hdr_len, 2);
    std::memcpy(out + 4, &h.gso_size, 2);
    std::memcpy(out + 6, &h.csum_start, 2);
    std::memcpy(out + 8, &h.csum_offset, 2);
}

// Gives the segment count and the output size in bytes: with 20-byte IP and 32-byte TCP headers, a
// payload of 3000 and 3 segments, 3000 + 3 * 52 = 3156.
std::optional<SplitPlan> plan_split(const VnetHeader& h, ByteSpan packet) noexcept {
    if (h.gso_type == VNET_GSO_NONE) {
        if ((h.flags & VNET_F_NEEDS_CSUM) != 0 && !partial_checksum_in_bounds(h, packet.size()))
            return std::nullopt;
        return SplitPlan{1, packet.size()};
    }
    const auto gso = parse_gso(h, packet);
    if (!gso) return std::nullopt;
    return SplitPlan{gso->segments, gso->payload + gso->segments * (gso->ip_header + gso->tcp_header)};
}

// Returns false for GSO packets and for an out-of-range checksum request; without NEEDS_CSUM the
// packet is left as is.
bool complete_checksum(const VnetHeader& h, std::span<std::uint8_t> packet) noexcept {
    if (h.gso_type != VNET_GSO_NONE) return false;
    if ((h.flags & VNET_F_NEEDS_CSUM) == 0) return true;
    if (!partial_checksum_in_bounds(h, packet.size())) return false;
    finish_partial(h, packet);
    return true;
}

namespace detail {

std::optional<SplitLayout> split_into(const VnetHeader& h, ByteSpan packet,
                                      std::span<std::uint8_t> out) noexcept {
    if (h.gso_type == VNET_GSO_NONE) {
        if (out.size() < packet.size()) return std::nullopt;
        std::copy(packet.begin(), packet.end(), out.begin());
        // The checksum is completed on the copy, so the input packet stays unchanged.
        if (!complete_checksum(h, out.first(packet.size()))) return std::nullopt;
        return SplitLayout{packet.size(), 0, 0, 1};
    }
    const auto gso = parse_gso(h, packet);
    if (!gso) return std::nullopt;
    const std::size_t header = gso->ip_header + gso->tcp_header;
    if (out.size() < gso->payload + gso->segments * header) return std::nullopt;

    const std::uint8_t* in = packet.data();
    // Addresses are the same in every segment, so the pseudo-header base is summed once from the
    // input.
    const std::uint64_t pseudo = pseudo_base(in, gso->v6);
    const std::uint16_t id = load_be16(in + 4);
    const std::uint32_t seq = load_be32(in + gso->ip_header + 4);
    std::uint8_t* at = out.data();
    std::size_t done = 0;
    for (std::size_t i = 0; i < gso->segments; ++i) {
        // Every segment but the last takes gso_size bytes; the last takes what remains.
        const std::size_t chunk = std::min<std::size_t>(h.gso_size, gso->payload - done);
        const std::size_t length = header + chunk;
        // Headers, options included, come from the input and are then patched per segment.
        std::memcpy(at, in, header);
        std::memcpy(at + header, in + header + done, chunk);
        if (gso->v6) {
            store_be16(at + 4, static_cast<std::uint16_t>(length - IPV6_HEADER));
        } else {
            store_be16(at + 2, static_cast<std::uint16_t>(length));
            // Each IPv4 segment gets the first identification plus its index, truncated to 16
            // bits, so 0xFFFF is followed by 0x0000.
            store_be16(at + 4, static_cast<std::uint16_t>(id + i));
            store_be16(at + 10, ipv4_header_checksum(at, gso->ip_header));
        }
        std::uint8_t* tcp = at + gso->ip_header;
        // Sequence numbers advance by the bytes already emitted, wrapping modulo 2^32.
        store_be32(tcp + 4, static_cast<std::uint32_t>(seq + done));
        // FIN and PSH stay only on the last segment, CWR only on the first.
        if (i + 1 < gso->segments) tcp[13] &= static_cast<std::uint8_t>(~(TCP_FIN | TCP_PSH));
        if (i > 0) tcp[13] &= static_cast<std::uint8_t>(~TCP_CWR);
        // Cleared so the stale checksum does not enter the sum computed next.
        store_be16(tcp + TCP_CHECKSUM_AT, 0);
        const std::size_t tcp_length = length - gso->ip_header;
        store_be16(
            tcp + TCP_CHECKSUM_AT,
            static_cast<std::uint16_t>(~fold(add_bytes(add_be16(pseudo, tcp_length), tcp, tcp_length))));
        at += length;
        done += chunk;
    }
    return SplitLayout{header, h.gso_size, gso->payload, gso->segments};
}

}  // namespace detail

namespace {

// A packet from a peer that may take part in a merge.
struct Segment {
    bool v6;
    std::size_t ip_header;
    std::size_t tcp_header;
    std::size_t payload;
    std::uint32_t seq;
    std::uint8_t flags;
};

// Accepts only a TCP packet with payload whose flags are exactly ACK or ACK|PSH and whose IPv4
// header and TCP checksums verify; anything else is stored unmerged.
std::optional<Segment> mergeable(ByteSpan p) noexcept {
    const std::size_t size = p.size();
    if (size > MAX_IP_PACKET || size < IPV4_HEADER + TCP_HEADER) return std::nullopt;
    bool v6 = false;
    std::size_t ip_header = 0;
    // Only IPv4 with a 20-byte header is taken here, so packets with IP options never merge.
    if (p[0] == 0x45) {
        ip_header = IPV4_HEADER;
        if (load_be16(&p[2]) != size || p[9] != IPPROTO_TCP_NUMBER || (load_be16(&p[6]) & 0x3FFF) != 0)
            return std::nullopt;
        // A correct header, checksum field included, folds to 0xFFFF.
        if (fold(add_bytes(0, p.data(), IPV4_HEADER)) != 0xFFFF) return std::nullopt;
    } else if (p[0] >> 4 == 6) {
        v6 = true;
        ip_header = IPV6_HEADER;
        if (size < IPV6_HEADER + TCP_HEADER || p[6] != IPPROTO_TCP_NUMBER ||
            load_be16(&p[4]) + IPV6_HEADER != size)
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    const std::uint8_t* tcp = p.data() + ip_header;
    const std::size_t tcp_header = static_cast<std::size_t>(tcp[12] >> 4) * 4;
    // The >= rejects segments with no payload, such as pure acknowledgements.
    if (tcp_header < TCP_HEADER || ip_header + tcp_header >= size) return std::nullopt;
    const std::uint8_t flags = tcp[13];
    if (flags != TCP_ACK && flags != (TCP_ACK | TCP_PSH)) return std::nullopt;
    const std::size_t tcp_length = size - ip_header;
    if (fold(add_bytes(add_be16(pseudo_base(p.data(), v6), tcp_length), tcp, tcp_length)) != 0xFFFF)
        return std::nullopt;
    return Segment{v6, ip_header, tcp_header, tcp_length - tcp_header, load_be32(tcp + 4), flags};
}

// Whether `b` continues the flow of `a`, header fields apart from the
// lengths, identification, checksums, sequence number and flags.
bool same_flow(const std::uint8_t* a, const std::uint8_t* b, const Segment& s) noexcept {
    if (s.v6) {
        // Version, traffic class and flow label; hop limit; addresses.
        if (std::memcmp(a, b, 4) != 0 || a[7] != b[7] || std::memcmp(a + 8, b + 8, 32) != 0) return false;
    } else {
        // Byte 6 holds the DF and reserved flags once fragments are ruled out.
        if (a[1] != b[1] || a[6] != b[6] || a[8] != b[8] || std::memcmp(a + 12, b + 12, 8) != 0) return false;
    }
    const std::uint8_t* ta = a + s.ip_header;
    const std::uint8_t* tb = b + s.ip_header;
    // Ports; acknowledgement; header length; window; urgent pointer (unused
    // without URG, but a split gives every segment the first one's); options.
    return std::memcmp(ta, tb, 4) == 0 && std::memcmp(ta + 8, tb + 8, 5) == 0 &&
           std::memcmp(ta + 14, tb + 14, 2) == 0 && std::memcmp(ta + 18, tb + 18, 2) == 0 &&
           std::memcmp(ta + TCP_HEADER, tb + TCP_HEADER, s.tcp_header - TCP_HEADER) == 0;
}

}  // namespace

// The buffer may be reallocated, so frames record offsets rather than pointers, and a returned
// pointer is valid only until the next call.
std::uint8_t* GroBatch::grow(std::size_t n) {
    if (buffer_.size() - used_ < n) buffer_.resize(std::max(buffer_.size() * 2, used_ + n));
    std::uint8_t* at = buffer_.data() + used_;
    used_ += n;
    return at;
}

void GroBatch::add(ByteSpan packet) {
    if (packet.empty()) return;
    const auto segment = mergeable(packet);
    // Merging is attempted only while the last frame is still open.
    if (segment && open_ && !frames_.empty()) {
        Frame& last = frames_.back();
        const std::size_t header = last.ip_header + last.tcp_header;
        const std::uint8_t* first = buffer_.data() + last.offset + VNET_HDR_LEN;
        // The segment must be the expected next sequence number, no larger than the frame's first
        // payload, within the segment cap and within 65535 bytes of IP packet.
        if (segment->v6 == last.v6 && segment->ip_header == last.ip_header &&
            segment->tcp_header == last.tcp_header && segment->seq == next_seq_ &&
            segment->payload <= last.segment_payload && last.segments < MAX_GRO_SEGMENTS &&
            last.length - VNET_HDR_LEN + segment->payload <= MAX_IP_PACKET &&
            same_flow(first, packet.data(), *segment)) {
            std::uint8_t* at = grow(segment->payload);
            // Only the payload is appended; this segment's headers are dropped and the first
            // header is rewritten in finish.
            std::memcpy(at, packet.data() + header, segment->payload);
            last.length += segment->payload;
            ++last.segments;
            next_seq_ += static_cast<std::uint32_t>(segment->payload);
            if ((segment->flags & TCP_PSH) != 0)
                buffer_[last.offset + VNET_HDR_LEN + last.ip_header + 13] |= TCP_PSH;
            // A short or PSH segment closes the frame: with segment_payload 1448, a 1000-byte
            // segment merges and then nothing more may follow it.
            open_ = segment->payload == last.segment_payload && (segment->flags & TCP_PSH) == 0;
            return;
        }
    }
    const std::size_t offset = used_;
    std::uint8_t* at = grow(VNET_HDR_LEN + packet.size());
    // The header slot starts zeroed; finish fills it in only for frames that merged segments.
    std::memset(at, 0, VNET_HDR_LEN);
    std::memcpy(at + VNET_HDR_LEN, packet.data(), packet.size());
    if (segment) {
        frames_.push_back(Frame{offset, VNET_HDR_LEN + packet.size(), 1, segment->payload, segment->ip_header,
                                segment->tcp_header, segment->v6});
        // A PSH packet opens no frame; only a plain ACK can take followers.
        open_ = segment->flags == TCP_ACK;
        next_seq_ = segment->seq + static_cast<std::uint32_t>(segment->payload);
    } else {
        // An unmergeable packet becomes its own frame and stops merging into the frame before it.
        frames_.push_back(Frame{offset, VNET_HDR_LEN + packet.size(), 1, 0, 0, 0, false});
        open_ = false;
    }
}

void GroBatch::finish() noexcept {
    for (const Frame& frame : frames_) {
        // Single-segment frames keep their original headers and the zeroed header slot.
        if (frame.segments < 2) continue;
        std::uint8_t* ip = buffer_.data() + frame.offset + VNET_HDR_LEN;
        const std::size_t total = frame.length - VNET_HDR_LEN;
        if (frame.v6) {
            store_be16(ip + 4, static_cast<std::uint16_t>(total - IPV6_HEADER));
        } else {
            store_be16(ip + 2, static_cast<std::uint16_t>(total));
            // Merged IPv4 frames always have a 20-byte header, as mergeable admits no options.
            store_be16(ip + 10, ipv4_header_checksum(ip, IPV4_HEADER));
        }
        // The field gets the folded pseudo-header sum, uncomplemented, as the partial sum a
        // NEEDS_CSUM packet carries for the rest to be added to.
        store_be16(ip + frame.ip_header + TCP_CHECKSUM_AT,
                   fold(add_be16(pseudo_base(ip, frame.v6), total - frame.ip_header)));
        VnetHeader h;
        h.flags = VNET_F_NEEDS_CSUM;
        h.gso_type = frame.v6 ? VNET_GSO_TCPV6 : VNET_GSO_TCPV4;
        h.hdr_len = static_cast<std::uint16_t>(frame.ip_header + frame.tcp_header);
        // The first segment's payload size, which no later merged segment exceeds.
        h.gso_size = static_cast<std::uint16_t>(frame.segment_payload);
        h.csum_start = static_cast<std::uint16_t>(frame.ip_header);
        h.csum_offset = TCP_CHECKSUM_AT;
        write_vnet_header(ip - VNET_HDR_LEN, h);
    }
}

// The buffer keeps its allocated size for reuse; only the fill mark and the frame list are reset.
void GroBatch::clear() noexcept {
    frames_.clear();
    used_ = 0;
    open_ = false;
}

}  // namespace velmora
