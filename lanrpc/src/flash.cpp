// Flash loading: the flash data protocol (data calls of up to 1024 bytes,
// one commit call per flash block) and the image-file loader.
#include <memory>
#include <new>

#include "files.h"
#include "flash.h"
#include "internal.h"

using namespace lanrpc;

namespace {

constexpr uint32_t kLastFragment = 0x80000000u;
constexpr uint32_t kCommitMark = kLastFragment | 68u;
// Declared argument length of the header written once per transfer; each
// call rewrites the record mark for its own chunk.
constexpr int32_t kFlashArgs = 28;
constexpr int kDataAt = kArgs + 24;  // the chunk follows six argument words

// Largest image file; the loader appends one checksum byte to it.
constexpr size_t kMaxImageFile = 0x4FFFF;

// One exchange of the transfer: its transport status when that is nonzero,
// otherwise the gateway status word of the reply.
int32_t flashExchange(uint8_t *call, uint8_t *reply) {
    put32(call, 4, xidCounter);
    int32_t st = lanrpc_rpcCommunicate(configSock, call, reply);
    if (st != 0) return st;
    return get32s(reply, kResults);
}

// The call buffer is filled in place: only the argument words, the chunk
// and the record mark change between calls, so the filler bytes after a
// shorter chunk still hold what an earlier chunk left there.
int32_t sendData(uint8_t *call, uint8_t *reply, uint32_t sequence, const uint8_t *chunk,
                 int32_t length, uint32_t offset, uint32_t blockAddress) {
    uint32_t sum = 0;
    for (int32_t i = 0; i < length; ++i) sum += chunk[i];
    put32(call, 44, sequence);
    put32(call, 48, uint32_t(length));
    put32(call, 52, offset);
    put32(call, 56, blockAddress);
    put32(call, 60, 0);
    put32(call, 64, sum);
    std::memcpy(call + kDataAt, chunk, size_t(length));
    put32(call, 0, kLastFragment | (40u + ((uint32_t(length) + 30u) & ~3u)));
    return flashExchange(call, reply);
}

int32_t sendCommit(uint8_t *call, uint8_t *reply, uint32_t calls, uint32_t blockAddress,
                   uint32_t blockBytes) {
    put32(call, 44, calls);
    put32(call, 48, 0);
    put32(call, 52, 0);
    put32(call, 56, blockAddress);
    put32(call, 60, blockBytes);
    put32(call, 64, 0);
    put32(call, 0, kCommitMark);
    return flashExchange(call, reply);
}

// Start address of each flash image kind; false for a kind not among them.
bool imageStart(int32_t kind, uint32_t &start) {
    switch (kind) {
    case 0:
    case 100: start = 0x10000; return true;
    case 1: start = 0x50000; return true;
    case 101: start = 0x60000; return true;
    case -1: start = 0; return true;
    default: return false;
    }
}

}  // namespace

namespace lanrpc {

int32_t sendFlashImage(const uint8_t *image, int32_t length, uint32_t start) {
    BufferPair bufs;
    if (!bufs.ok()) return 9;
    lanrpc_setupRPC(bufs.call, kConfigProgram, 1, kFlashProcedure, kFlashArgs);
    uint32_t blockAddress = start;
    uint32_t sequence = 0;
    int32_t blockBytes = 0;
    int32_t position = 0;
    while (position < length) {
        int32_t chunk = length - position < kFlashChunk ? length - position : kFlashChunk;
        int32_t st = sendData(bufs.call, bufs.reply, sequence, image + position, chunk,
                              uint32_t(position % kFlashBlock), blockAddress);
        if (st != 0) return st;
        ++sequence;
        position += chunk;
        blockBytes += chunk;
        if (blockBytes == kFlashBlock || position == length) {
            st = sendCommit(bufs.call, bufs.reply, sequence, blockAddress, uint32_t(blockBytes));
            if (st != 0) return st;
            blockAddress += uint32_t(blockBytes);
            sequence = 0;
            blockBytes = 0;
        }
    }
    return 0;
}

}  // namespace lanrpc

extern "C" {

LANRPC_API int32_t LANRPC_CALL lanrpc_flash_file(int32_t kind, const char *path) {
    uint32_t start = 0;
    if (!imageStart(kind, start)) return 5;
    std::unique_ptr<uint8_t[]> image(new (std::nothrow) uint8_t[kMaxImageFile + 1]);
    if (!image) return 9;
    if (path == nullptr) return 5;
    size_t length = 0;
    if (files::readWhole(path, image.get(), kMaxImageFile, length) != files::ReadResult::Ok)
        return 5;
    if (length == 0) return 5;
    // The checksum byte makes the image's bytes sum to 0 modulo 256.
    uint8_t sum = 0;
    for (size_t i = 0; i < length; ++i) sum = uint8_t(sum + image[i]);
    image[length] = uint8_t(-sum);
    if (configSock == -1) return 6;
    return sendFlashImage(image.get(), int32_t(length + 1), start);
}

}  // extern "C"
