// The flash data protocol shared by the two flash loaders.
#pragma once

#include <cstdint>

namespace lanrpc {

constexpr int32_t kFlashProcedure = 10003;
constexpr int32_t kFlashChunk = 1024;       // data bytes per flash data call
constexpr int32_t kFlashBlock = 65536;      // bytes per flash block

// Sends `image` as consecutive flash blocks from flash address `start` on
// configSock, which the caller has checked is open.  Returns 0, 9 when the
// call buffers cannot be allocated, or the first nonzero result of a call
// (a transport status or the gateway status word); nothing is sent after it.
int32_t sendFlashImage(const uint8_t *image, int32_t length, uint32_t start);

}  // namespace lanrpc
