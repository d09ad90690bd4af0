// The running configuration: one `Config` behind an asynchronous read/write
// lock, read by start-up, the connection tasks and the control API's read
// routes, and replaced whole by /reload and /sync.
#pragma once

#include <memory>

#include "config/config.hpp"
#include "runtime/rw_lock.hpp"

namespace velmora {

using ConfigLock = AsyncRwLock<Config>;
using SharedConfig = std::shared_ptr<ConfigLock>;

}  // namespace velmora
