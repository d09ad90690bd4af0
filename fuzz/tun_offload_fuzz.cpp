// The TUN offload fed what the kernel or a peer might send. The first byte
// picks the mode:
//
//   even: a vnet header (10 bytes) and a packet, as read from the interface.
//         When the split is planned it must succeed into exactly the planned
//         bytes, every segment a whole IP packet with valid checksums and
//         the payloads joined giving the original's; merging the segments
//         and splitting the frames again must give the same segments.
//   odd:  a sequence of packets, as a peer sends them, each [length: u16]
//         [fix: u8][bytes]; `fix` asks the harness to set lengths, checksums
//         and the sequence number so that segments can continue a flow.
//         Splitting the frames that the batch writes must give the packets
//         back, up to the IPv4 identification of merged segments.
//
// Checksums are checked with a plain implementation of the harness's own.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "checksum_reference.hpp"
#include "velmora/tun_offload.hpp"

using namespace velmora;
using namespace checksum_reference;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// A segment that the split produced: a whole IPv4 or IPv6 TCP packet whose
// checksums hold.
void check_segment(const Bytes& s) {
    check(s.size() >= 40);
    if (is_v6(s)) {
        check(be16(&s[4]) + 40u == s.size());
    } else {
        check(be16(&s[2]) == s.size());
        check(ipv4_header_ok(s));
    }
    check(transport_ok(s));
}

std::vector<Bytes> split(const VnetHeader& h, ByteSpan packet) {
    std::vector<Bytes> out;
    const auto plan = plan_split(h, packet);
    if (!plan) {
        std::vector<std::uint8_t> buffer(70000);
        check(!split_offloaded(h, packet, buffer, [](std::size_t, std::size_t) { std::abort(); }));
        return out;
    }
    // Exactly the planned size, so that a write past it is caught.
    std::vector<std::uint8_t> buffer(plan->bytes);
    std::size_t next = 0;
    check(split_offloaded(h, packet, buffer, [&](std::size_t at, std::size_t length) {
        check(at == next && length <= plan->bytes - at);
        next = at + length;
        out.emplace_back(buffer.begin() + static_cast<std::ptrdiff_t>(at),
                         buffer.begin() + static_cast<std::ptrdiff_t>(at + length));
    }));
    check(next == plan->bytes && out.size() == plan->packets);
    return out;
}

std::vector<Bytes> merge_and_split(const std::vector<Bytes>& packets, std::vector<bool>* merged = nullptr) {
    GroBatch batch;
    for (const Bytes& p : packets) batch.add(p);
    std::vector<Bytes> back;
    batch.flush([&](ByteSpan frame) {
        check(frame.size() > VNET_HDR_LEN && frame.size() <= VNET_HDR_LEN + 65535);
        const VnetHeader h = read_vnet_header(frame);
        auto part = split(h, frame.subspan(VNET_HDR_LEN));
        check(!part.empty());
        check(part.size() <= GroBatch::MAX_GRO_SEGMENTS);
        for (auto& s : part) {
            if (h.gso_type != VNET_GSO_NONE) check_segment(s);
            if (merged) merged->push_back(h.gso_type != VNET_GSO_NONE);
            back.push_back(std::move(s));
        }
    });
    check(batch.empty() && batch.bytes() == 0);
    return back;
}

void split_mode(ByteSpan input) {
    if (input.size() < VNET_HDR_LEN) return;
    const VnetHeader h = read_vnet_header(input);
    const Bytes packet(input.begin() + VNET_HDR_LEN, input.end());
    const auto segments = split(h, packet);
    if (segments.empty() || h.gso_type == VNET_GSO_NONE) return;
    const std::size_t headers = ip_header_len(packet) + tcp_header_len(packet);
    Bytes joined;
    for (const Bytes& s : segments) {
        check_segment(s);
        check(s.size() > headers && s.size() - headers <= h.gso_size);
        joined.insert(joined.end(), s.begin() + static_cast<std::ptrdiff_t>(headers), s.end());
    }
    check(joined.size() == packet.size() - headers);
    check(std::memcmp(joined.data(), packet.data() + headers, joined.size()) == 0);
    check(merge_and_split(segments) == segments);
}

void fix_up(Bytes& p, std::uint8_t fix, std::uint32_t& next_seq) {
    if (p.size() < 40) return;
    const bool six = is_v6(p);
    const std::size_t ip = six ? 40 : 20;
    if ((fix & 1) != 0) {
        if (six) {
            set16(&p[4], p.size() - 40);
            p[6] = 6;
        } else {
            p[0] = 0x45;
            set16(&p[2], p.size());
            p[6] &= 0xC0;
            p[7] = 0;
            p[9] = 6;
        }
    }
    if (p.size() < ip + 20) return;
    const std::size_t tcp = p.size() - ip;
    if ((fix & 2) != 0) {
        const std::uint32_t seq = next_seq;
        set32(&p[ip + 4], seq);
    }
    const std::size_t doff = static_cast<std::size_t>(p[ip + 12] >> 4) * 4;
    if (doff <= tcp) {
        next_seq = be32(&p[ip + 4]) + static_cast<std::uint32_t>(tcp - doff);
    }
    if ((fix & 4) != 0 && !six) {
        set16(&p[10], 0);
        set16(&p[10], static_cast<std::uint16_t>(~ref_sum(p.data(), 20)));
    }
    if ((fix & 8) != 0) {
        set16(&p[ip + 16], 0);
        set16(&p[ip + 16], static_cast<std::uint16_t>(~ref_sum(p.data() + ip, tcp, ref_pseudo(p, 6, tcp))));
    }
}

void batch_mode(ByteSpan input) {
    std::vector<Bytes> packets;
    std::uint32_t next_seq = 0;
    while (input.size() >= 3) {
        const std::size_t n = std::min<std::size_t>(be16(input.data()), input.size() - 3);
        const std::uint8_t fix = input[2];
        Bytes p(input.begin() + 3, input.begin() + 3 + static_cast<std::ptrdiff_t>(n));
        input = input.subspan(3 + n);
        fix_up(p, fix, next_seq);
        if (!p.empty()) packets.push_back(std::move(p));
    }
    std::vector<bool> merged;
    const auto back = merge_and_split(packets, &merged);
    check(back.size() == packets.size());
    for (std::size_t i = 0; i < back.size(); ++i) {
        const Bytes& a = packets[i];
        const Bytes& b = back[i];
        check(a.size() == b.size());
        if (!merged[i]) {
            check(a == b);
            continue;
        }
        // Merged: equal but for the identification and the checksums'
        // representation of zero, both of which the split recomputes.
        const std::size_t ip = ip_header_len(a);
        for (std::size_t k = 0; k < a.size(); ++k) {
            const bool recomputed =
                (!is_v6(a) && (k == 4 || k == 5 || k == 10 || k == 11)) || k == ip + 16 || k == ip + 17;
            if (!recomputed) check(a[k] == b[k]);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const ByteSpan input(data + 1, size - 1);
    if (data[0] % 2 == 0)
        split_mode(input);
    else
        batch_mode(input);
    return 0;
}
