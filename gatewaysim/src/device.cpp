// The lanrpc device procedures of the core channel (11 write to 19 unlock)
// and the abort channel's device_abort, acting on the instruments of the bus
// model.  Locks are kept per device name: while one link holds a device's
// lock no other link may use that device.
#include <algorithm>
#include <chrono>

#include "gatewaysim/bus.h"
#include "gatewaysim/config.h"
#include "gatewaysim/device.h"
#include "gatewaysim/gateway.h"
#include "gatewaysim/links.h"

namespace gatewaysim {

uint32_t waitForLock(Gateway &gw, std::unique_lock<std::mutex> &lock, int32_t link,
                     uint32_t flags, uint32_t lockTimeout) {
    auto &links = gw.state<LinkState>();
    auto device = links.deviceOf(link);
    if (!device) return kInvalidLinkId;
    auto &locks = gw.state<DeviceState>().locks;
    auto heldByAnother = [&] {
        auto it = locks.find(*device);
        if (it == locks.end() || it->second == link) return false;
        if (!links.find(it->second)) {  // its link was destroyed
            locks.erase(it);
            return false;
        }
        return true;
    };
    if (!heldByAnother()) return kNoError;
    if (!(flags & 0x01)) return kLockedByAnother;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(lockTimeout);
    while (heldByAnother()) {
        auto now = Clock::now();
        if (gw.stopping() || now >= deadline) return kLockedByAnother;
        // Wake now and then: a destroyed holder does not signal.
        gw.cv().wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(20)));
    }
    return kNoError;
}

namespace {

constexpr uint32_t kGarbageArgs = 4;
constexpr uint32_t kWaitLock = 0x01;
constexpr uint32_t kTermCharSet = 0x80;
// Reasons a read ended.
constexpr uint32_t kReasonCount = 1, kReasonChar = 2, kReasonEnd = 4;

enum Procedure : uint32_t {
    kWrite = 11,
    kRead = 12,
    kReadStb = 13,
    kTrigger = 14,
    kClear = 15,
    kRemote = 16,
    kLocal = 17,
    kLock = 18,
    kUnlock = 19,
};

Reply garbage() {
    Reply r;
    r.acceptStatus = kGarbageArgs;
    return r;
}

Reply errorOnly(uint32_t error) {
    Reply r;
    putWord(r.results, error);
    return r;
}

// The instrument a link points at, after the lock check.  `error` is set
// when there is none to act on.
struct Target {
    uint32_t error = kNoError;
    Instrument *instrument = nullptr;
};

Target target(Gateway &gw, std::unique_lock<std::mutex> &lock, int32_t link, uint32_t flags,
              uint32_t lockTimeout, uint32_t absent = kIoError) {
    Target t;
    t.error = waitForLock(gw, lock, link, flags, lockTimeout);
    if (t.error != kNoError) return t;
    auto device = gw.state<LinkState>().deviceOf(link);
    if (!device) {  // destroyed while the call waited for the lock
        t.error = kInvalidLinkId;
        return t;
    }
    DeviceAddress a = parseDeviceName(*device, gw.state<ConfigState>().interfaceName);
    if (a.isInterface) {
        t.error = kNotSupported;
        return t;
    }
    t.instrument = gw.state<BusState>().find(a.primary, a.secondary);
    if (!t.instrument) t.error = absent;
    return t;
}

// Arguments: link id, I/O time-out, lock time-out, flags, data.
// Results: error, count of bytes accepted.
Reply write(Gateway &gw, const Call &call, std::unique_lock<std::mutex> &lock) {
    auto data = opaqueAt(call.args, 16);
    if (!data) return garbage();
    Target t = target(gw, lock, int32_t(call.arg(0)), call.arg(3), call.arg(2));
    if (t.error) return errorOnly(t.error);
    Instrument &inst = *t.instrument;
    inst.received += *data;
    std::string text = *data;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text == "*IDN?") inst.output = inst.identification + "\n";
    auto accepts = gw.state<DeviceState>().writeAccepts;
    Reply r;
    putWord(r.results, kNoError);
    putWord(r.results, accepts ? *accepts : uint32_t(data->size()));
    return r;
}

// Arguments: link id, requested size, I/O time-out, lock time-out, flags,
// termination character.  Results: error, reason, data.
Reply read(Gateway &gw, const Call &call, std::unique_lock<std::mutex> &lock) {
    if (call.args.size() < 24) return garbage();
    uint32_t flags = call.arg(4);
    Target t = target(gw, lock, int32_t(call.arg(0)), flags, call.arg(3), kIoTimeout);
    if (t.error == kNoError && t.instrument->output.empty()) t.error = kIoTimeout;
    Reply r;
    if (t.error) {
        putWord(r.results, t.error);
        putWord(r.results, 0);
        putOpaque(r.results, std::string());
        return r;
    }
    std::string &out = t.instrument->output;
    size_t size = gw.state<DeviceState>().readIgnoresSize ? out.size() : call.arg(1);
    size_t n = std::min(size, out.size());
    uint32_t reason = 0;
    if (flags & kTermCharSet) {
        size_t at = out.find(char(call.arg(5) & 0xFF));
        if (at != std::string::npos && at < n) {
            n = at + 1;
            reason |= kReasonChar;
        }
    }
    if (n == out.size()) reason |= kReasonEnd;
    if (n == size) reason |= kReasonCount;
    std::string data = out.substr(0, n);
    out.erase(0, n);
    putWord(r.results, kNoError);
    putWord(r.results, reason);
    putOpaque(r.results, data);
    return r;
}

// The generic operations: arguments link id, flags, lock time-out, I/O
// time-out.  Results: error (and the status byte for readstb).
Reply generic(Gateway &gw, const Call &call, std::unique_lock<std::mutex> &lock) {
    if (call.args.size() < 16) return garbage();
    Target t = target(gw, lock, int32_t(call.arg(0)), call.arg(1), call.arg(2));
    if (t.error) {
        Reply r = errorOnly(t.error);
        if (call.procedure == kReadStb) putWord(r.results, 0);
        return r;
    }
    Instrument &inst = *t.instrument;
    Reply r = errorOnly(kNoError);
    switch (call.procedure) {
    case kReadStb: putWord(r.results, inst.statusByte); break;
    case kTrigger: ++inst.triggers; break;
    case kClear:
        inst.output.clear();
        ++inst.clears;
        break;
    case kRemote:
        gw.state<BusState>().ren = true;
        inst.remote = true;
        break;
    case kLocal: inst.remote = false; break;
    }
    return r;
}

// Arguments: link id, flags, lock time-out.  Result: error.
Reply lockDevice(Gateway &gw, const Call &call, std::unique_lock<std::mutex> &lock) {
    if (call.args.size() < 12) return garbage();
    int32_t link = int32_t(call.arg(0));
    uint32_t error = waitForLock(gw, lock, link, call.arg(1), call.arg(2));
    if (error == kNoError) {
        auto device = gw.state<LinkState>().deviceOf(link);
        if (device)
            gw.state<DeviceState>().locks[*device] = link;
        else
            error = kInvalidLinkId;
    }
    return errorOnly(error);
}

// Argument: link id.  Result: error.
Reply unlockDevice(Gateway &gw, const Call &call, std::unique_lock<std::mutex> &) {
    if (call.args.size() < 4) return garbage();
    int32_t link = int32_t(call.arg(0));
    auto device = gw.state<LinkState>().deviceOf(link);
    if (!device) return errorOnly(kInvalidLinkId);
    auto &locks = gw.state<DeviceState>().locks;
    auto it = locks.find(*device);
    if (it == locks.end() || it->second != link) return errorOnly(kNoLockHeld);
    locks.erase(it);
    gw.cv().notify_all();
    return errorOnly(kNoError);
}

// The abort channel.  Argument: link id.  Result: error.
Reply abortCall(Gateway &gw, const Call &call, std::unique_lock<std::mutex> &) {
    if (call.args.size() < 4) return garbage();
    int32_t link = int32_t(call.arg(0));
    if (!gw.state<LinkState>().find(link)) return errorOnly(kInvalidLinkId);
    ++gw.state<DeviceState>().aborts[link];
    return errorOnly(kNoError);
}

Installer install([](Gateway &g) {
    g.on(kCoreProgram, kWrite, write);
    g.on(kCoreProgram, kRead, read);
    for (uint32_t p : {kReadStb, kTrigger, kClear, kRemote, kLocal}) g.on(kCoreProgram, p, generic);
    g.on(kCoreProgram, kLock, lockDevice);
    g.on(kCoreProgram, kUnlock, unlockDevice);
    g.on(kAbortProgram, 1, abortCall);
});

}  // namespace
}  // namespace gatewaysim
