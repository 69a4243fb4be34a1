// The gateway's flash memory and its loading procedure (configuration
// program procedure 10003).
//
// An image arrives as flash blocks: data calls of up to 1024 bytes with
// sequence numbers from 0, then one commit call that names the number of
// data calls and the block's total.  A block reaches the memory only when
// its data calls came in sequence, cover it from its first byte without a
// gap, carry the byte sums of their data, and the commit matches; any other
// call is answered with a nonzero status word, drops the block under way
// and leaves the memory as it was.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "gatewaysim/gateway.h"

namespace gatewaysim {

constexpr uint32_t kFlashProcedure = 10003;
constexpr uint32_t kFlashSize = 0x100000;  // the first megabyte of flash addresses
constexpr uint32_t kFlashBlockSize = 65536;
constexpr uint32_t kFlashChunkMax = 1024;
constexpr uint32_t kWebImageAddress = 0xF0000;
constexpr uint32_t kWebImageSize = 65536;

// Status words of procedure 10003.
enum FlashStatus : uint32_t {
    kFlashOk = 0,
    kFlashBadChunk = 31,    // data length 0 or above 1024, data cut short, total not 0, or past the block
    kFlashBadSum = 32,      // byte sum differs from the data
    kFlashOutOfOrder = 33,  // sequence, offset or block address not the next of the block under way
    kFlashBadCommit = 34,   // commit without a matching block under way
    kFlashOutOfRange = 35,  // block beyond the flash memory
};

struct FlashState {
    Bytes memory = Bytes(kFlashSize, 0xFF);  // erased flash reads 0xFF

    // The block under way.
    bool blockOpen = false;
    uint32_t blockAddress = 0;
    uint32_t nextSequence = 0;
    uint32_t received = 0;  // bytes from the block's start
    Bytes pending = Bytes(kFlashBlockSize, 0);

    uint64_t calls = 0;    // flash calls received
    uint64_t commits = 0;  // blocks written
    // Scripted refusal: the flash call numbered refuseAt (counted in
    // `calls`) is answered with refuseStatus and handled like a refused call.
    uint64_t refuseAt = 0;
    uint32_t refuseStatus = 0;

    // Called after a block was written, with the gateway's mutex held.
    std::function<void(const FlashState &, uint32_t address, uint32_t length)> onCommit;
};

// Thread-safe helpers for tests and the standalone simulator.
Bytes readFlash(Gateway &gw, uint32_t address, size_t length);
// The nth flash call from now (1 = the next) is refused with `status`.
void refuseFlashCall(Gateway &gw, int nth, uint32_t status);

// One used entry of a web-page image's directory.
struct WebEntry {
    int index;
    std::string name;
    uint32_t offset, length;
};
// Decodes the directory of a 65,536-byte web-page image; all-zero entries
// are skipped.
std::vector<WebEntry> webDirectory(const uint8_t *image);
// Writes the web-page region of `flash` to `path` and lists its directory
// on `report`; false when the file cannot be written.
bool saveWebImage(const FlashState &flash, const std::string &path, std::FILE *report);

}  // namespace gatewaysim
