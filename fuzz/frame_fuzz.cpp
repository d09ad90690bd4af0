// decode_frame fed in random splits: the first input byte seeds the chunk
// sizes, the rest is the stream. Whatever the split, the frames decoded and
// the error met must be the same as for the whole stream at once, and every
// decoded frame must re-encode to the bytes it came from.
#include <cstdlib>
#include <vector>

#include "velmora/frame.hpp"

using namespace velmora;

namespace {

struct Outcome {
    std::vector<Bytes> frames;  // re-encoded
    bool failed = false;
};

Outcome run(ByteSpan stream, std::uint32_t seed, bool split) {
    Outcome out;
    RecvBuffer buf(split ? 16 : 8192);
    std::size_t pos = 0;
    while (true) {
        auto r = decode_frame(buf);
        if (!r) {
            out.failed = true;
            return out;
        }
        if (*r) {
            Bytes encoded;
            if (!encode_frame(encoded, **r, false)) std::abort();
            if (encoded.size() != (*r)->payload.size() + 5) std::abort();
            out.frames.push_back(std::move(encoded));
            continue;
        }
        if (pos == stream.size()) return out;
        seed = seed * 1103515245u + 12345u;
        std::size_t n = split ? 1 + (seed >> 16) % 97 : stream.size();
        if (n > stream.size() - pos) n = stream.size() - pos;
        buf.append(stream.subspan(pos, n));
        pos += n;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    ByteSpan stream(data + 1, size - 1);
    Outcome whole = run(stream, 0, false);
    Outcome pieces = run(stream, data[0], true);
    if (whole.failed != pieces.failed || whole.frames != pieces.frames) std::abort();
    // The frames decoded are a prefix of the stream, byte for byte.
    std::size_t off = 0;
    for (const Bytes& f : whole.frames) {
        if (off + f.size() > stream.size()) std::abort();
        for (std::size_t i = 0; i < f.size(); ++i)
            if (stream[off + i] != f[i]) std::abort();
        off += f.size();
    }
    return 0;
}
