// What the gateway tells about itself: its identification text, firmware
// revision, serial number, MAC address and error log.
#include <algorithm>

#include "internal.h"

using namespace lanrpc;

namespace {

constexpr int32_t kFwRevision = 24;
constexpr int32_t kIdentification = 25;
constexpr int32_t kErrorLog = 26;
constexpr int32_t kSerialNumber = 10001;
constexpr int32_t kMacAddress = 10002;

// The callers' buffers: the identification text goes into 80 characters,
// the revision text into 8 and a NUL; the serial number is 8 raw bytes and
// the MAC address 6 bytes, written as 12 hexadecimal characters.
constexpr int kIdnChars = 79;
constexpr int kRevisionChars = 8;
constexpr int kRevisionSent = 7;  // so at least one zero byte always goes out
constexpr int kFieldBytes = 8;
constexpr int kMacBytes = 6;

constexpr int kReplyText = 36;  // first byte after the status and length words

// Bytes of the reply that arrived from `offset` on (0 when none).
int arrivedFrom(const uint8_t *reply, int offset) { return std::max(0, replyEnd(reply) - offset); }

// The eight-byte field of the identity calls: its length word, always 8.
void putFieldLength(uint8_t *call) { put32(call, 48, kFieldBytes); }

// A call that failed in transport but may still have brought a reply that
// failed its header checks: the word where the status would stand, when it
// is nonzero, tells more than the transport status.
int32_t statusOrTransport(const uint8_t *reply, int32_t transportStatus) {
    int32_t word = get32s(reply, kResults);
    return word != 0 ? word : transportStatus;
}

int hex_to_nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

char nibble_to_hex(int value) { return "0123456789ABCDEF"[value & 0xF]; }

}  // namespace

extern "C" {

LANRPC_API int32_t LANRPC_CALL lanrpc_idnReply(char *text) {
    ConfigFrame f;
    f.procedure = kIdentification;
    f.writeBack = [&](const uint8_t *reply, int32_t status) {
        if (status != 0) return;
        // The text ends at its length, at a zero byte inside it, at the end
        // of what arrived, or where the caller's 80 characters run out.
        int32_t n = std::clamp<int32_t>(get32s(reply, 32), 0, kIdnChars);
        int limit = std::min(int(n), arrivedFrom(reply, kReplyText));
        int i = 0;
        for (; i < limit && reply[kReplyText + i] != 0; ++i) text[i] = char(reply[kReplyText + i]);
        text[i] = '\0';
    };
    f.onTransportFailure = [&](const uint8_t *reply, int32_t st) {
        text[0] = '\0';
        return statusOrTransport(reply, st);
    };
    return runConfigFrame(f);
}

LANRPC_API int32_t LANRPC_CALL lanrpc_fw_revision(int32_t access, char *revision) {
    ConfigFrame f;
    f.procedure = kFwRevision;
    f.selector = access;
    f.build = [&](uint8_t *call, int32_t &declared) -> int32_t {
        putFieldLength(call);
        if (access == 1) {
            int32_t n = std::min(boundedLength(revision, kRevisionSent), kRevisionSent);
            std::memcpy(call + 52, revision, size_t(n));
        }
        declared = 16;
        return 0;
    };
    f.writeBack = [&](const uint8_t *reply, int32_t) {
        int limit = std::min(kRevisionChars, arrivedFrom(reply, kReplyText));
        int i = 0;
        for (; i < limit && reply[kReplyText + i] != 0; ++i)
            revision[i] = char(reply[kReplyText + i]);
        revision[i] = '\0';
    };
    return runConfigFrame(f);
}

LANRPC_API int32_t LANRPC_CALL lanrpc_serial_number(int32_t access, uint8_t *serial) {
    ConfigFrame f;
    f.procedure = kSerialNumber;
    f.selector = access;
    f.build = [&](uint8_t *call, int32_t &declared) -> int32_t {
        putFieldLength(call);
        std::memcpy(call + 52, serial, kFieldBytes);  // a read sends them too
        declared = 16;
        return 0;
    };
    f.writeBack = [&](const uint8_t *reply, int32_t) {
        // Raw bytes without a NUL; the ones beyond the count stay as they were.
        uint32_t n = std::min<uint32_t>(get32(reply, 32), kFieldBytes);
        int arrived = arrivedFrom(reply, kReplyText);
        for (int i = 0; i < int(n); ++i) serial[i] = i < arrived ? reply[kReplyText + i] : 0;
    };
    return runConfigFrame(f);
}

LANRPC_API int32_t LANRPC_CALL lanrpc_mac_address(int32_t access, char *mac) {
    ConfigFrame f;
    f.procedure = kMacAddress;
    f.selector = access;
    f.build = [&](uint8_t *call, int32_t &declared) -> int32_t {
        putFieldLength(call);
        // Two characters per byte, high nibble first; any character that is
        // not a hexadecimal digit counts as 0.
        for (int i = 0; i < kMacBytes; ++i)
            call[52 + i] = uint8_t(hex_to_nibble(mac[2 * i]) << 4 | hex_to_nibble(mac[2 * i + 1]));
        declared = 16;
        return 0;
    };
    f.writeBack = [&](const uint8_t *reply, int32_t) {
        int arrived = arrivedFrom(reply, kReplyText);
        for (int i = 0; i < kMacBytes; ++i) {
            uint8_t b = i < arrived ? reply[kReplyText + i] : 0;
            mac[2 * i] = nibble_to_hex(b >> 4);
            mac[2 * i + 1] = nibble_to_hex(b);
        }
        mac[2 * kMacBytes] = '\0';
    };
    return runConfigFrame(f);
}

LANRPC_API int32_t LANRPC_CALL lanrpc_errorLogger(int32_t *count, int32_t *codes) {
    ConfigFrame f;
    f.procedure = kErrorLog;
    f.writeBack = [&](const uint8_t *reply, int32_t) {
        // Only codes that arrived are written, and the count says how many.
        int32_t n = get32s(reply, 32);
        int32_t arrived = arrivedFrom(reply, kReplyText) / 4;
        int32_t written = std::clamp(n, 0, arrived);
        for (int32_t i = 0; i < written; ++i) codes[i] = get32s(reply, kReplyText + 4 * i);
        *count = written;
    };
    f.onTransportFailure = [&](const uint8_t *reply, int32_t st) {
        *count = 0;
        return statusOrTransport(reply, st);
    };
    return runConfigFrame(f);
}

}  // extern "C"
