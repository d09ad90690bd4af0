// Cheap randomness for scheduling decisions (which of two ready sources goes
// first), not for anything secret.
#pragma once

namespace velmora {

// A fair coin from a fast per-thread generator.
bool random_bool() noexcept;

}  // namespace velmora
