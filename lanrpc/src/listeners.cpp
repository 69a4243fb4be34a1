// Which devices listen on the GPIB bus: address the gateway as talker and a
// device address as listener, release ATN, and read NDAC.  With ATN released
// only addressed listeners take part in the handshake, so NDAC is held
// exactly when some device accepted the listen address.
#include "internal.h"

using namespace lanrpc;

namespace {

constexpr uint8_t kUnlisten = 0x3F;
constexpr uint8_t kUntalk = 0x5F;
constexpr uint8_t talkAddress(int32_t a) { return uint8_t(0x40 + a); }
constexpr uint8_t listenAddress(int32_t a) { return uint8_t(0x20 + a); }
constexpr uint8_t secondaryAddress(int32_t k) { return uint8_t(0x60 + k); }

constexpr int32_t kSelectorNdac = 3;
constexpr int32_t kHighestAddress = 30;
constexpr uint16_t kEndOfList = 0xFFFF;
constexpr int32_t kOutOfRange = -2;

// Command bytes for one test, as the text sendCmd takes: at most the four
// addressing bytes and 31 secondary addresses.
class Command {
public:
    Command &add(uint8_t byte) {
        if (n_ < kRoom) text_[n_++] = char(byte);
        text_[n_] = '\0';
        return *this;
    }
    const char *c_str() const { return text_; }

private:
    static constexpr int kRoom = 40;
    char text_[kRoom + 1] = {};
    int n_ = 0;
};

// Sends the command bytes, releases ATN and reads NDAC.  The statuses of the
// three steps are kept apart because the search treats them differently.
struct Probe {
    int32_t sent = 0, released = 0, read = 0;
    int32_t ndac = 0;
    // The first failing step's status, 0 when all three succeeded.
    int32_t status() const { return sent != 0 ? sent : released != 0 ? released : read; }
};

// The group test reads NDAC even when the release failed; every other test
// stops at the first failing step.
Probe probe(int32_t linkId, const Command &bytes, bool readAfterFailedRelease = false) {
    Probe p;
    p.sent = lanrpc_sendCmd(linkId, bytes.c_str());
    if (p.sent != 0) return p;
    p.released = lanrpc_setATN(linkId, 0);
    if (p.released != 0 && !readAfterFailedRelease) return p;
    p.read = lanrpc_queryBusStatus(linkId, kSelectorNdac, &p.ndac);
    return p;
}

// The first four bytes of the search's tests: nobody listens, nobody talks,
// the gateway talks, d listens.
Command addressing(int32_t own, int32_t d) {
    return Command().add(kUnlisten).add(kUntalk).add(talkAddress(own)).add(listenAddress(d));
}

// Runs the tests for the candidates; returns the search's status and leaves
// the entries in `found`, counted by `count`.
int32_t search(int32_t linkId, int32_t own, const int16_t *candidates, uint16_t *found,
               int32_t maxFound, int32_t &count) {

    for (const int16_t *c = candidates; uint16_t(*c) != kEndOfList && count < maxFound; ++c) {
        int32_t d = *c;
        if (d == own) continue;
        if (d < 0 || d > kHighestAddress) return kOutOfRange;

        // Every secondary address but the gateway's own, in one group.
        Command groupBytes = addressing(own, d);
        for (int32_t k = 0; k <= kHighestAddress; ++k)
            if (k != own) groupBytes.add(secondaryAddress(k));
        Probe group = probe(linkId, groupBytes, true);
        if (group.sent != 0) return group.sent;
        if (group.read != 0) return group.read;
        if (group.ndac == 0) continue;

        Probe primary = probe(linkId, addressing(own, d));
        if (primary.status() != 0) return primary.status();
        if (primary.ndac != 0) {
            found[count++] = uint16_t(d);
            continue;
        }

        int32_t last = 0;
        for (int32_t k = 0; k <= kHighestAddress; ++k) {
            Probe s = probe(linkId, addressing(own, d).add(secondaryAddress(k)));
            last = s.status();
            if (last == 0 && s.ndac != 0 && count < maxFound)
                found[count++] = uint16_t(secondaryAddress(k) << 8 | d);
        }
        if (last != 0) return last;
    }
    return 0;
}

}  // namespace

extern "C" {

LANRPC_API int32_t LANRPC_CALL lanrpc_findListeners(int32_t linkId, const int16_t *candidates,
                                                    uint16_t *found, int32_t maxFound) {
    int32_t st = lanrpc_device_lock(linkId, 1, 2000);
    if (st != 0) return st;
    int32_t own = 0;
    st = lanrpc_busAddress(linkId, &own);
    if (st != 0) {
        lanrpc_device_unlock(linkId);
        return st;
    }
    int32_t count = 0;
    st = search(linkId, own, candidates, found, maxFound, count);
    // The list has room for maxFound entries and the end value; with a
    // negative maxFound it has none.
    if (count <= maxFound) found[count] = kEndOfList;
    lanrpc_device_unlock(linkId);
    return st;
}

LANRPC_API int32_t LANRPC_CALL lanrpc_devPresent(int32_t linkId, int32_t *present, int32_t primary,
                                                 int32_t secondary) {
    int32_t own = 0;
    int32_t st = lanrpc_busAddress(linkId, &own);
    if (st != 0) return st;
    // Untalk before unlisten here, unlike the search's tests.
    Command bytes;
    bytes.add(kUntalk).add(kUnlisten).add(talkAddress(own)).add(listenAddress(primary));
    if (secondary != 0) bytes.add(secondaryAddress(secondary));
    st = lanrpc_sendCmd(linkId, bytes.c_str());
    if (st != 0) return st;
    st = lanrpc_setATN(linkId, 0);
    if (st != 0) return st;
    return lanrpc_queryBusStatus(linkId, kSelectorNdac, present);
}

}  // extern "C"
