// Segmentation and checksum offload of a TUN interface opened with a virtio
// network header (IFF_VNET_HDR, TUNSETOFFLOAD with TUN_F_CSUM | TUN_F_TSO4 |
// TUN_F_TSO6).
//
// Such an interface prefixes every packet with a 10-byte header in native
// byte order. Reads may return a TCP super-packet of up to 64 KiB that stands
// for many segments of gso_size payload bytes, or a packet whose transport
// checksum is still partial. The tunnel carries one IP packet of at most the
// MTU per Data frame, with complete checksums, so:
//
//   interface -> peer   plan_split sizes the work, split_offloaded cuts a
//                       super-packet into whole segments (complete_checksum
//                       finishes a single packet in place)
//   peer -> interface   GroBatch merges consecutive segments of one TCP flow
//                       into super-packets, each written with one call
//
// The input of the split comes from the kernel and that of GroBatch from a
// peer: both are read with bounds checks only, whatever their bytes claim.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "velmora/bytes.hpp"

namespace velmora {

inline constexpr std::size_t VNET_HDR_LEN = 10;

// Values of VnetHeader::flags and gso_type (those of <linux/virtio_net.h>).
inline constexpr std::uint8_t VNET_F_NEEDS_CSUM = 1;
inline constexpr std::uint8_t VNET_F_DATA_VALID = 2;
inline constexpr std::uint8_t VNET_GSO_NONE = 0;
inline constexpr std::uint8_t VNET_GSO_TCPV4 = 1;
inline constexpr std::uint8_t VNET_GSO_UDP = 3;
inline constexpr std::uint8_t VNET_GSO_TCPV6 = 4;
inline constexpr std::uint8_t VNET_GSO_ECN = 0x80;

// Segments one super-packet may stand for: enough for a 64 KiB packet cut at
// the smallest MSS that Linux TCP sends (48 bytes).
inline constexpr std::size_t MAX_SPLIT_SEGMENTS = 1366;

struct VnetHeader {
    std::uint8_t flags = 0;
    std::uint8_t gso_type = VNET_GSO_NONE;
    std::uint16_t hdr_len = 0;
    std::uint16_t gso_size = 0;
    std::uint16_t csum_start = 0;
    std::uint16_t csum_offset = 0;

    friend bool operator==(const VnetHeader&, const VnetHeader&) = default;
};

// `frame` holds at least VNET_HDR_LEN bytes.
VnetHeader read_vnet_header(ByteSpan frame) noexcept;
// Writes VNET_HDR_LEN bytes at `out`.
void write_vnet_header(std::uint8_t* out, const VnetHeader& header) noexcept;

// What one packet read from the interface stands for: `packets` IP packets
// taking `bytes` bytes back to back.
struct SplitPlan {
    std::size_t packets;
    std::size_t bytes;
};

// The plan for `packet` (vnet header already taken off), or nullopt for one
// that cannot be cut and is to be dropped: an unknown or unsupported gso_type
// (UDP, ECN), a GSO packet that is not IPv4 or IPv6 TCP without extension
// headers or whose lengths disagree with its size, a fragment, no payload, a
// gso_size of 0, more than MAX_SPLIT_SEGMENTS segments, or checksum offsets
// outside the packet or (for TCP) not at the TCP checksum.
std::optional<SplitPlan> plan_split(const VnetHeader& header, ByteSpan packet) noexcept;

// For a packet of gso_type NONE: with NEEDS_CSUM, completes its partial
// checksum in place; without, leaves it alone. False when malformed (another
// gso_type, checksum offsets outside the packet).
bool complete_checksum(const VnetHeader& header, std::span<std::uint8_t> packet) noexcept;

namespace detail {

// Segment i of a split is `header` bytes plus min(segment, payload - i *
// segment) payload bytes.
struct SplitLayout {
    std::size_t header;
    std::size_t segment;
    std::size_t payload;
    std::size_t count;
};

// Writes the segments of `packet` into `out`; nullopt when plan_split refuses
// the packet or `out` is smaller than its plan.
std::optional<SplitLayout> split_into(const VnetHeader& header, ByteSpan packet,
                                      std::span<std::uint8_t> out) noexcept;

}  // namespace detail

// Writes the IP packets that `packet` stands for back to back into `out` (at
// least plan_split's bytes) and calls emit(offset, length) for each, in
// order. A TCP super-packet becomes segments of gso_size payload bytes (the
// last one possibly shorter), each with its own IP header (IPv4: total length,
// the identification advanced by one per segment, header checksum; IPv6:
// payload length), its sequence number, FIN and PSH only on the last segment,
// CWR only on the first, and a complete TCP checksum. A packet of gso_type
// NONE is copied as it is, its checksum completed. Returns false, emitting
// nothing, for a packet that plan_split refuses.
template <class Emit>
bool split_offloaded(const VnetHeader& header, ByteSpan packet, std::span<std::uint8_t> out, Emit&& emit) {
    const auto layout = detail::split_into(header, packet, out);
    if (!layout) return false;
    std::size_t at = 0;
    std::size_t left = layout->payload;
    for (std::size_t i = 0; i < layout->count; ++i) {
        const std::size_t chunk = std::min(left, layout->segment);
        const std::size_t length = layout->header + chunk;
        emit(at, length);
        at += length;
        left -= chunk;
    }
    return true;
}

// Coalesces the packets bound for the interface between two flushes.
//
// add() copies a packet into the batch. A TCP segment that continues the
// flow of the packet added just before it is merged into that packet's frame:
// IPv4 without options or fragments or IPv6 without extension headers, valid
// IP header and TCP checksums, the same addresses, ports, TTL or hop limit,
// TOS or traffic class and flow label, DF and reserved flag, TCP header
// length and options, acknowledgement, window and urgent pointer, the
// sequence number where the previous segment
// ended, flags ACK (PSH allowed on the segment that ends the frame), a
// payload of the first segment's size (a smaller one ends the frame), and
// the frame staying within 65535 bytes and MAX_GRO_SEGMENTS segments.
// Anything else starts a frame of its own, so packets leave in the order they
// came.
//
// flush() hands every frame (vnet header and packet) to write(ByteSpan), in
// order, and empties the batch. A merged frame is a super-packet: gso_type
// TCPV4 or TCPV6, gso_size of the first segment's payload, NEEDS_CSUM with the
// partial pseudo-header checksum in its TCP checksum field, PSH when its last
// segment had it. Any other frame carries an all-zero header and the packet
// as it came. The buffers are kept across batches.
class GroBatch {
public:
    // Segments merged into one frame at most.
    static constexpr std::size_t MAX_GRO_SEGMENTS = 64;

    // An empty packet is not added.
    void add(ByteSpan packet);

    template <class Write>
    void flush(Write&& write) {
        struct Clear {
            GroBatch& batch;
            ~Clear() { batch.clear(); }
        } clear_after{*this};
        finish();
        for (const Frame& frame : frames_) write(ByteSpan(buffer_.data() + frame.offset, frame.length));
    }

    bool empty() const noexcept { return frames_.empty(); }
    // Bytes the frames take, vnet headers included.
    std::size_t bytes() const noexcept { return used_; }
    // Frames that flush() would write.
    std::size_t frames() const noexcept { return frames_.size(); }
    void clear() noexcept;

private:
    struct Frame {
        std::size_t offset;  // of the vnet header in buffer_
        std::size_t length;  // vnet header and packet
        std::size_t segments;
        std::size_t segment_payload;  // of the first segment
        std::size_t ip_header;
        std::size_t tcp_header;
        bool v6;
    };

    // Fixes the headers of the merged frames.
    void finish() noexcept;
    std::uint8_t* grow(std::size_t n);

    std::vector<std::uint8_t> buffer_;
    std::size_t used_ = 0;
    std::vector<Frame> frames_;
    // Whether the last frame can take the next segment, and the sequence
    // number that segment must carry.
    bool open_ = false;
    std::uint32_t next_seq_ = 0;
};

}  // namespace velmora
