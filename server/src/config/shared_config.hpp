// The running configuration: one snapshot of it behind an asynchronous
// read/write lock, read by start-up, the connection tasks and the control
// API's read routes, and replaced whole by /reload and /sync. Readers hold
// the lock only to look at the snapshot or take a reference to it.
#pragma once

#include <memory>

#include "config/snapshot.hpp"
#include "runtime/rw_lock.hpp"

namespace velmora {

using ConfigLock = AsyncRwLock<SharedSnapshot>;
using SharedConfig = std::shared_ptr<ConfigLock>;

}  // namespace velmora
