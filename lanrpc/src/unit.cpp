// The GPIB-side unit: its activation state and its table of up to 16 GPIB
// addresses, and the conversion between GPIB address words and the address
// pairs the gateway speaks.
#include "internal.h"

using namespace lanrpc;

namespace {

constexpr int32_t kActivation = 28;
constexpr int32_t kAddressTable = 29;
constexpr int kTableEntries = 16;
constexpr uint32_t kEmptyPair = 0xFF;  // primary of an unused pair
constexpr uint32_t kMaxAddress = 30;
constexpr uint32_t kSecondaryBase = 0x60;

// A GPIB address word holds the primary address (0-30) in its low byte and,
// in its high byte, 0 for no secondary address or 0x60 plus the secondary
// address (0-30); 0xFFFF ends a list.  On the wire an address is a pair of
// words, the secondary 0xFF when there is none.
constexpr uint16_t kAddressListEnd = 0xFFFF;
constexpr uint32_t kNoSecondary = 0xFF;

// Call and reply offsets of pair i of the table.
constexpr int callPair(int i) { return 48 + 8 * i; }
constexpr int replyPair(int i) { return 32 + 8 * i; }

// Splits a word into its wire pair; false when either byte is out of range.
bool addressPairFromWord(uint16_t word, uint32_t &primary, uint32_t &secondary) {
    uint32_t high = word >> 8, low = word & 0xFF;
    if (low > kMaxAddress) return false;
    if (high != 0 && (high < kSecondaryBase || high > kSecondaryBase + kMaxAddress)) return false;
    primary = low;
    secondary = high == 0 ? kNoSecondary : high - kSecondaryBase;
    return true;
}

// The word for a wire pair, without range checks, kept to 16 bits.
uint16_t addressWordFromPair(uint32_t primary, uint32_t secondary) {
    if (secondary == kNoSecondary) return uint16_t(primary);
    return uint16_t((kSecondaryBase + secondary) * 256 + primary);
}

}  // namespace

extern "C" {

LANRPC_API int32_t LANRPC_CALL lanrpc_activate5734(int32_t access, int32_t *value) {
    ConfigFrame f;
    f.procedure = kActivation;
    f.selector = access;
    f.build = [&](uint8_t *call, int32_t &declared) -> int32_t {
        if (access == 1 && *value != 0 && *value != 1) return 5;
        put32(call, 48, uint32_t(*value));  // the current value, on a read too
        declared = 8;
        return 0;
    };
    f.writeBack = [&](const uint8_t *reply, int32_t) { *value = get32s(reply, 32); };
    return runConfigFrame(f);
}

LANRPC_API int32_t LANRPC_CALL lanrpc_addresses5734(int32_t access, uint16_t *table) {
    ConfigFrame f;
    f.procedure = kAddressTable;
    f.selector = access;
    f.build = [&](uint8_t *call, int32_t &declared) -> int32_t {
        declared = 4 + 8 * kTableEntries;
        if (access != 1) return 0;  // a read sends 16 zero pairs
        for (int i = 0; i < kTableEntries; ++i) {
            put32(call, callPair(i), kEmptyPair);
            put32(call, callPair(i) + 4, kNoSecondary);
        }
        for (int i = 0; i < kTableEntries && table[i] != kAddressListEnd; ++i) {
            uint32_t primary, secondary;
            if (!addressPairFromWord(table[i], primary, secondary)) return 5;
            put32(call, callPair(i), primary);
            put32(call, callPair(i) + 4, secondary);
        }
        return 0;
    };
    // Only a call answered with status 0 rewrites the table, after a write
    // as well: the caller then holds what the unit took.
    f.writeBack = [&](const uint8_t *reply, int32_t status) {
        if (status != 0) return;
        for (int i = 0; i < kTableEntries; ++i) {
            uint32_t primary = get32(reply, replyPair(i));
            if (primary == kEmptyPair) {
                table[i] = kAddressListEnd;
                return;
            }
            table[i] = addressWordFromPair(primary, get32(reply, replyPair(i) + 4));
        }
    };
    return runConfigFrame(f);
}

}  // extern "C"
