// secure_zero through libsodium, whose memzero the compiler may not drop.
#include "velmora/secret.hpp"

#include <sodium.h>

namespace velmora {

void secure_zero(void* data, std::size_t size) noexcept { sodium_memzero(data, size); }

}  // namespace velmora
