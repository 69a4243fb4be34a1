// State shared by the library's export families, and the helpers they use to
// build calls and read replies.  Nothing here crosses the library boundary.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "lanrpc.h"

namespace lanrpc {

// ---- ONC RPC program numbers -----------------------------------------
constexpr int32_t kPortmapProgram = 100000;
constexpr int32_t kPortmapVersion = 2;
constexpr int32_t kPortmapGetPort = 3;
constexpr int32_t kCoreProgram = 395183;
constexpr int32_t kAbortProgram = 395184;
constexpr int32_t kInterruptProgram = 395185;
constexpr int32_t kConfigProgram = 1515151515;
constexpr int32_t kConfigPort = 5556;

// Byte offsets inside the call and reply buffers.
constexpr int kArgs = 44;     // first argument word of a call
constexpr int kResults = 28;  // first result word of a reply
constexpr int kCallRoom = LANRPC_CALL_BUFFER_SIZE - kArgs;  // 1152 argument bytes
constexpr int kReplyRecordMax = LANRPC_REPLY_BUFFER_SIZE - 4;  // 1112 bytes after the mark

// ---- Connection state --------------------------------------------------
// The four exported sockets (rpcSock, coreSock, abortSock, configSock) are
// the C data words of lanrpc.h; the rest of the connection lives here.
struct ConnectionState {
    // Accepted interrupt-channel connection.  The interrupt thread reads it
    // while the caller's thread may end the channel, hence atomic.
    std::atomic<int32_t> intrSock{-1};
    int32_t gatewayOpen = 0;     // portmapper and core both open after initEth488
    int32_t winsockStarted = 0;  // this library started the socket layer
    char interfaceName[128] = {};
    int32_t interfaceNaming = 0;  // device names are built from interfaceName
    int32_t interfaceLink = -1;   // the probe link, -1 while there is none
};

extern ConnectionState conn;
extern uint32_t xidCounter;

// Connection helpers shared by the families.
uint32_t resolveHost(const char *host);  // network order, 0 when unknown
int32_t connectHost(const char *host, int32_t port);  // blocking socket or -1
// Ends the interrupt channel, if one is open, without unregistering it.
void closeInterruptSocket();

// ---- XDR words ---------------------------------------------------------
inline void put32(uint8_t *buf, int offset, uint32_t value) {
    buf[offset] = uint8_t(value >> 24);
    buf[offset + 1] = uint8_t(value >> 16);
    buf[offset + 2] = uint8_t(value >> 8);
    buf[offset + 3] = uint8_t(value);
}
inline uint32_t get32(const uint8_t *buf, int offset) {
    return uint32_t(buf[offset]) << 24 | uint32_t(buf[offset + 1]) << 16 |
           uint32_t(buf[offset + 2]) << 8 | uint32_t(buf[offset + 3]);
}
inline int32_t get32s(const uint8_t *buf, int offset) { return int32_t(get32(buf, offset)); }
// Reply header words that the reply check already turned to host order.
inline uint32_t hostWord(const uint8_t *buf, int offset) {
    uint32_t v;
    std::memcpy(&v, buf + offset, 4);
    return v;
}
inline void setHostWord(uint8_t *buf, int offset, uint32_t v) { std::memcpy(buf + offset, &v, 4); }

// Receives exactly `count` bytes; a transport status.
int32_t getRpcBytes(int32_t sock, uint8_t *buffer, int32_t count);

// A call and reply buffer pair that releases itself.  ok() tells whether
// both halves were allocated; a half that was allocated is always released.
class BufferPair {
public:
    BufferPair() { ok_ = lanrpc_getRpcBuffers(&call, &reply) == 1; }
    ~BufferPair() { lanrpc_freeRpcBuffers(&call, &reply); }
    BufferPair(const BufferPair &) = delete;
    BufferPair &operator=(const BufferPair &) = delete;
    bool ok() const { return ok_; }
    uint8_t *call = nullptr;
    uint8_t *reply = nullptr;

private:
    bool ok_;
};

// A callable kept in place: the frames take their members' steps as
// lambdas, and holding them must not allocate, since no exception may leave
// an export.  Only small, trivially copyable callables (lambdas capturing by
// reference) fit; anything else fails to compile.
template <class Signature>
class InlineFunction;

template <class R, class... Args>
class InlineFunction<R(Args...)> {
public:
    InlineFunction() = default;
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, InlineFunction>>>
    InlineFunction(F f) {
        static_assert(sizeof(F) <= sizeof storage_ && alignof(F) <= alignof(std::max_align_t),
                      "callable too large to keep in place");
        static_assert(std::is_trivially_copyable_v<F> && std::is_trivially_destructible_v<F>,
                      "callable must capture by reference");
        ::new (static_cast<void *>(storage_)) F(f);
        invoke_ = [](const void *p, Args... args) -> R {
            return (*static_cast<const F *>(p))(std::forward<Args>(args)...);
        };
    }
    explicit operator bool() const { return invoke_ != nullptr; }
    R operator()(Args... args) const { return invoke_(storage_, std::forward<Args>(args)...); }

private:
    alignas(std::max_align_t) unsigned char storage_[64];
    R (*invoke_)(const void *, Args...) = nullptr;
};

// ---- Configuration call frame ------------------------------------------
// The steps every export of the gateway configuration program runs:
//   1 configSock closed -> 6, nothing allocated or sent
//   2 no buffers -> 9
//   3 an access selector other than 0 and 1 -> 5
//   4 the member's value checks -> 5, nothing sent
//   5 call header for the member's procedure and declared length
//   6 one exchange on configSock; a transport failure -> onTransportFailure
//   7 the gateway status word at byte 28 is the result
//   8 the member's write-back
//   9 the buffers are released on every path from step 2 on
struct ConfigFrame {
    int32_t procedure = 0;
    // Empty for members without an access selector; otherwise the selector
    // is written at byte 44 and the member's fields follow at 48.
    std::optional<int32_t> selector;
    // Steps 4 and 5: checks the value and writes the argument fields; sets
    // the declared argument length.  Returns 0, or the refusal (5).
    InlineFunction<int32_t(uint8_t *call, int32_t &declaredLength)> build;
    // Step 8: gets the reply and the gateway status word.
    InlineFunction<void(const uint8_t *reply, int32_t status)> writeBack;
    // Step 6: the result of a failed exchange; -1 unless the member says.
    InlineFunction<int32_t(const uint8_t *reply, int32_t transportStatus)> onTransportFailure;
};

int32_t runConfigFrame(const ConfigFrame &frame);

// Write-back rules of the frame.
inline bool successfulRead(int32_t selector, int32_t status) { return selector == 0 && status == 0; }

// Copies a text reply (length word at `lengthOffset`, bytes after it) into a
// caller's buffer of `maxChars` characters and a NUL.  A length above
// maxChars is cut to maxChars, a negative one gives an empty text, and only
// bytes that arrived in the reply record are copied: the rest reads as zero.
void copyReplyText(const uint8_t *reply, int lengthOffset, char *out, int maxChars);

// Number of bytes of the received reply record in the reply buffer
// (record mark plus its length, bounded by the buffer).
int replyEnd(const uint8_t *reply);

// Writes a string argument in XDR form at `offset`: length word and bytes.
// Zero padding comes from the zero-filled call buffer.
inline void putText(uint8_t *call, int offset, const char *text, int32_t length) {
    put32(call, offset, uint32_t(length));
    std::memcpy(call + offset + 4, text, size_t(length));
}

// Bounded strlen: the length of `text` up to its NUL, stopping at limit+1.
int32_t boundedLength(const char *text, int32_t limit);

}  // namespace lanrpc
