// State of the lanrpc device procedures: locks between links, the abort
// channel's calls, and the scripted misbehaviour of write and read.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace gatewaysim {

class Gateway;

struct DeviceState {
    // Device name -> the link id holding its lock.  A lock whose link was
    // destroyed counts as free.
    std::map<std::string, int32_t> locks;
    // Write replies report this many accepted bytes instead of what arrived.
    std::optional<uint32_t> writeAccepts;
    // Reads answer the instrument's whole output, past the requested size.
    bool readIgnoresSize = false;
    std::map<int32_t, int> aborts;  // device_abort calls by link id
};

// lanrpc device error numbers the simulator answers with.
enum DeviceError : uint32_t {
    kNoError = 0,
    kInvalidLinkId = 4,
    kParameterError = 5,
    kNotSupported = 8,
    kLockedByAnother = 11,
    kNoLockHeld = 12,
    kIoTimeout = 15,
    kIoError = 17,
};

// Whether `link` may use its device now: 0, kInvalidLinkId, or
// kLockedByAnother when another link holds the lock and either the wait flag
// (0x01) is clear or the lock was not released within lockTimeout ms.  Call
// from a handler with its lock; the wait releases it.
uint32_t waitForLock(Gateway &gw, std::unique_lock<std::mutex> &lock, int32_t link,
                     uint32_t flags, uint32_t lockTimeout);

}  // namespace gatewaysim
