// ONC RPC record transport: call headers, whole-record send, exact-count
// receive and the reply check.  Every remote call of the library passes
// through here.
#include <cstdlib>

#include "internal.h"
#include "net/net.h"

using namespace lanrpc;

namespace {

constexpr uint32_t kLastFragment = 0x80000000u;

// Reads and drops `count` bytes so the stream stays in step after a reply
// that was too long for the buffer.
int32_t drain(int32_t sock, int32_t count) {
    uint8_t scratch[512];
    while (count > 0) {
        int32_t chunk = count < int32_t(sizeof scratch) ? count : int32_t(sizeof scratch);
        int32_t st = getRpcBytes(sock, scratch, chunk);
        if (st != 0) return st;
        count -= chunk;
    }
    return 0;
}

}  // namespace

extern "C" {

LANRPC_API int32_t LANRPC_CALL lanrpc_setupRPC(uint8_t *call, int32_t program, int32_t version,
                                               int32_t procedure, int32_t argumentLength) {
    uint32_t rounded = (uint32_t(argumentLength) + 3u) & ~3u;
    put32(call, 0, kLastFragment | (40u + rounded));
    put32(call, 4, xidCounter);
    put32(call, 8, 0);  // CALL
    put32(call, 12, 2);  // RPC version
    put32(call, 16, uint32_t(program));
    put32(call, 20, uint32_t(version));
    put32(call, 24, uint32_t(procedure));
    put32(call, 28, 0);  // credential AUTH_NONE, empty
    put32(call, 32, 0);
    put32(call, 36, 0);  // verifier AUTH_NONE, empty
    put32(call, 40, 0);
    return 0;
}

LANRPC_API int32_t LANRPC_CALL lanrpc_getRpcBuffers(uint8_t **call, uint8_t **reply) {
    *call = static_cast<uint8_t *>(std::calloc(LANRPC_CALL_BUFFER_SIZE, 1));
    *reply = static_cast<uint8_t *>(std::calloc(LANRPC_REPLY_BUFFER_SIZE, 1));
    return *call && *reply ? 1 : 0;
}

LANRPC_API void LANRPC_CALL lanrpc_freeRpcBuffers(uint8_t **call, uint8_t **reply) {
    if (*call) {
        std::free(*call);
        *call = nullptr;
    }
    if (*reply) {
        std::free(*reply);
        *reply = nullptr;
    }
}

LANRPC_API int32_t LANRPC_CALL lanrpc_putRpcMsg(int32_t sock, uint8_t *call) {
    if (sock == -1) return 3;
    uint32_t length = get32(call, 0) & ~kLastFragment;
    // The mark is the caller's; a length beyond the call buffer would send
    // memory that is not part of the record.
    if (length > uint32_t(LANRPC_CALL_BUFFER_SIZE - 4)) return 1;
    int32_t total = int32_t(length) + 4;
    int32_t sent = 0;
    while (sent < total) {
        int n = net::sendBytes(sock, call + sent, total - sent);
        if (n == 0) return 3;
        if (n < 0) {
            if (net::lastError() == net::kWouldBlock) {
                net::yield();
                continue;
            }
            return 2;
        }
        sent += n;
    }
    return sent == total ? 0 : 1;
}

LANRPC_API int32_t LANRPC_CALL lanrpc_getRpcReply(int32_t sock, uint8_t *reply) {
    int32_t st = getRpcBytes(sock, reply, 4);
    if (st != 0) return st;
    uint32_t mark = get32(reply, 0);
    setHostWord(reply, 0, mark);
    int32_t length = int32_t(mark & ~kLastFragment);
    if (length > kReplyRecordMax) {
        // Too long for the buffer: keep what fits, drop the rest, and report
        // a count mismatch.  The counter does not move.
        st = getRpcBytes(sock, reply + 4, kReplyRecordMax);
        if (st == 0) st = drain(sock, length - kReplyRecordMax);
        return st != 0 ? st : 1;
    }
    st = getRpcBytes(sock, reply + 4, length);
    if (st != 0) return st;
    for (int offset : {4, 8, 12, 24}) setHostWord(reply, offset, get32(reply, offset));
    if (hostWord(reply, 4) != xidCounter) return 4;
    ++xidCounter;
    if (hostWord(reply, 8) != 1 || hostWord(reply, 12) != 0 || hostWord(reply, 24) != 0) return 4;
    return 0;
}

LANRPC_API int32_t LANRPC_CALL lanrpc_rpcCommunicate(int32_t sock, uint8_t *call,
                                                     uint8_t *reply) {
    int32_t st = lanrpc_putRpcMsg(sock, call);
    if (st != 0) return st;
    return lanrpc_getRpcReply(sock, reply);
}

}  // extern "C"

namespace lanrpc {

int32_t getRpcBytes(int32_t sock, uint8_t *buffer, int32_t count) {
    if (count == 0) return 0;
    if (count < 0) return 1;
    int32_t got = 0;
    while (got < count) {
        int n = net::recvBytes(sock, buffer + got, count - got);
        if (n == 0) return 3;
        if (n < 0) {
            if (net::lastError() == net::kWouldBlock) {
                net::yield();
                continue;
            }
            return 2;
        }
        got += n;
    }
    return got == count ? 0 : 1;
}

int replyEnd(const uint8_t *reply) {
    uint32_t length = hostWord(reply, 0) & ~kLastFragment;
    if (length > uint32_t(kReplyRecordMax)) length = kReplyRecordMax;
    return int(length) + 4;
}

int32_t boundedLength(const char *text, int32_t limit) {
    int32_t n = 0;
    while (n <= limit && text[n] != '\0') ++n;
    return n;
}

}  // namespace lanrpc
