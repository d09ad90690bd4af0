// The operating system's random source.
//
// getrandom is called directly rather than through libsodium's randombytes,
// which aborts the whole process when the source fails: here a failure must
// end only the task that asked.
#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "velmora/crypto.hpp"

namespace velmora {

void fill_random(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw RandomSourceError(fmt::format("getrandom failed: {}", std::strerror(errno)));
        }
        done += static_cast<std::size_t>(got);
    }
}

}  // namespace velmora
