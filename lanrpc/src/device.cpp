// lanrpc device operations: write, read, status byte, trigger, clear,
// remote, local, lock and unlock on the core channel, and abort on the abort
// channel.  All ten run one call frame; a row of the table below gives each
// operation's procedure, socket and argument words, and the few places where
// an operation's results differ.
#include "internal.h"

using namespace lanrpc;

namespace {

constexpr int32_t kIoTimeout = 3000;
constexpr int32_t kWaitLock = 0x01;
constexpr int32_t kTermCharSet = 0x80;
// The longest text whose whole write call (argument length n + 23) fits the
// call buffer.
constexpr int32_t kMaxWriteBytes = 1129;
// The most data a read reply can carry: bytes 40 to 1115 of the reply buffer.
constexpr uint32_t kMaxReadBytes = LANRPC_REPLY_BUFFER_SIZE - 40;
constexpr int kReadData = 40;

// What goes into one argument word.
enum class Word {
    End,          // no more words
    Link,         // the caller's link id
    Flags,        // the operation flags of the request
    LockTimeout,  // the lock time-out of the request
    Size,         // read: the requested size
    TermChar,     // read: the termination character word
    Data,         // write: length word and the text's bytes
    Fixed,        // the row's constant
};

struct Arg {
    Word kind = Word::End;
    int32_t value = 0;
};

struct Row {
    int32_t program;
    int32_t procedure;
    int32_t *socket;        // the channel's socket word
    int32_t argumentLength;  // declared; write adds the text's length
    Arg args[6];
    int32_t noBuffers;   // the result when the buffer pair cannot be allocated
    bool separateSend;   // send and receive apart; a failed send gives -1
    bool refusedWord;    // a reply that arrived but was refused gives its error word
};

constexpr Arg link{Word::Link, 0};
constexpr Arg flags{Word::Flags, 0};
constexpr Arg lockTimeout{Word::LockTimeout, 0};
constexpr Arg fixed(int32_t v) { return {Word::Fixed, v}; }

enum Op { Abort, Write, Read, ReadStb, Trigger, Clear, Remote, Local, Lock, Unlock };

const Row kRows[] = {
    // program, procedure, socket, length, argument words, no buffers, separate send, refused word
    /* Abort   */ {kAbortProgram, 1, &abortSock, 4, {link}, -1, false, false},
    /* Write   */ {kCoreProgram, 11, &coreSock, 23,
                   {link, fixed(kIoTimeout), fixed(1000), flags, {Word::Data, 0}}, -1, false, false},
    /* Read    */ {kCoreProgram, 12, &coreSock, 24,
                   {link, {Word::Size, 0}, fixed(kIoTimeout), lockTimeout, flags, {Word::TermChar, 0}},
                   -1, false, true},
    /* ReadStb */ {kCoreProgram, 13, &coreSock, 16, {link, fixed(0), fixed(10000), fixed(kIoTimeout)},
                   -1, false, false},
    /* Trigger */ {kCoreProgram, 14, &coreSock, 16, {link, fixed(0), fixed(10000), fixed(kIoTimeout)},
                   -1, false, false},
    /* Clear   */ {kCoreProgram, 15, &coreSock, 16, {link, fixed(0), fixed(10000), fixed(kIoTimeout)},
                   -1, false, false},
    /* Remote  */ {kCoreProgram, 16, &coreSock, 16, {link, fixed(0), fixed(3000), fixed(kIoTimeout)},
                   9, true, false},
    /* Local   */ {kCoreProgram, 17, &coreSock, 16, {link, fixed(0), fixed(3000), fixed(kIoTimeout)},
                   9, true, false},
    /* Lock    */ {kCoreProgram, 18, &coreSock, 12, {link, flags, lockTimeout}, -1, false, false},
    /* Unlock  */ {kCoreProgram, 19, &coreSock, 4, {link}, -1, false, false},
};

// The per-call values that a row's words refer to, and the operation's own
// steps around the exchange.
struct Request {
    int32_t link = 0;
    int32_t flags = 0;
    int32_t lockTimeout = 0;
    uint32_t size = 0;
    int32_t termChar = 0;
    const char *text = nullptr;
    InlineFunction<void()> onAllocated;
    InlineFunction<void(const uint8_t *reply)> writeBack;
};

int32_t wordValue(const Arg &a, const Request &rq) {
    switch (a.kind) {
    case Word::Link: return rq.link;
    case Word::Flags: return rq.flags;
    case Word::LockTimeout: return rq.lockTimeout;
    case Word::Size: return int32_t(rq.size);
    case Word::TermChar: return rq.termChar;
    case Word::Fixed: return a.value;
    default: return 0;
    }
}

// One operation, one exchange:
//   1 no gateway connection -> -1, nothing allocated or sent
//     (write: a text longer than the call buffer takes -> 5)
//   2 no buffers -> the row's result
//   3 call header and argument words from byte 44
//   4 one exchange on the row's socket
//   5 a failed exchange gives its transport status
//   6 a nonzero error word is the result, nothing is written back
//   7 error 0: the operation's write-back, result 0
//   8 the buffers are released on every path from step 2 on
int32_t runDeviceFrame(const Row &row, const Request &rq) {
    if (!conn.gatewayOpen) return -1;
    int32_t n = 0;
    if (rq.text) {
        n = boundedLength(rq.text, kMaxWriteBytes);
        if (n > kMaxWriteBytes) return 5;
    }
    BufferPair bufs;
    if (!bufs.ok()) return row.noBuffers;
    if (rq.onAllocated) rq.onAllocated();

    lanrpc_setupRPC(bufs.call, row.program, 1, row.procedure, row.argumentLength + n);
    int at = kArgs;
    for (const Arg &a : row.args) {
        if (a.kind == Word::End) break;
        if (a.kind == Word::Data) {
            putText(bufs.call, at, rq.text, n);  // the last word: zero padding follows
            break;
        }
        put32(bufs.call, at, uint32_t(wordValue(a, rq)));
        at += 4;
    }

    int32_t sock = *row.socket;
    int32_t st;
    if (row.separateSend) {
        if (lanrpc_putRpcMsg(sock, bufs.call) != 0) return -1;
        st = lanrpc_getRpcReply(sock, bufs.reply);
    } else {
        st = lanrpc_rpcCommunicate(sock, bufs.call, bufs.reply);
    }
    if (st != 0) {
        int32_t refused = row.refusedWord ? get32s(bufs.reply, kResults) : 0;
        return refused != 0 ? refused : st;
    }
    int32_t error = get32s(bufs.reply, kResults);
    if (error != 0) return error;
    if (rq.writeBack) rq.writeBack(bufs.reply);
    return 0;
}

int32_t linkOnly(Op op, int32_t linkId) {
    Request rq;
    rq.link = linkId;
    return runDeviceFrame(kRows[op], rq);
}

}  // namespace

extern "C" {

LANRPC_API int32_t LANRPC_CALL lanrpc_device_abort(int32_t linkId) { return linkOnly(Abort, linkId); }
LANRPC_API int32_t LANRPC_CALL lanrpc_device_trigger(int32_t linkId) { return linkOnly(Trigger, linkId); }
LANRPC_API int32_t LANRPC_CALL lanrpc_device_clear(int32_t linkId) { return linkOnly(Clear, linkId); }
LANRPC_API int32_t LANRPC_CALL lanrpc_device_remote(int32_t linkId) { return linkOnly(Remote, linkId); }
LANRPC_API int32_t LANRPC_CALL lanrpc_device_local(int32_t linkId) { return linkOnly(Local, linkId); }
LANRPC_API int32_t LANRPC_CALL lanrpc_device_unlock(int32_t linkId) { return linkOnly(Unlock, linkId); }

LANRPC_API int32_t LANRPC_CALL lanrpc_device_write(int32_t linkId, int32_t flags, const char *text) {
    Request rq;
    rq.link = linkId;
    rq.flags = flags;
    rq.text = text;
    // The gateway's count of accepted bytes is not reported: one call, and
    // error 0 is success.
    return runDeviceFrame(kRows[Write], rq);
}

LANRPC_API int32_t LANRPC_CALL lanrpc_device_read(int32_t linkId, int32_t flags, char *buffer,
                                                  uint32_t *count, int32_t termChar) {
    Request rq;
    rq.link = linkId;
    rq.flags = flags;
    uint32_t room = *count;
    // Never ask for more than a reply can carry, so no answer is lost for
    // being longer than the reply buffer.
    rq.size = room < kMaxReadBytes ? room : kMaxReadBytes;
    rq.lockTimeout = (flags & kWaitLock) ? 1000 : 0;
    // An XDR char: the low 8 bits, sign-extended.
    rq.termChar = (flags & kTermCharSet) ? int32_t(int8_t(uint8_t(termChar & 0xFF))) : 0;
    rq.onAllocated = [&] { *count = 0; };
    rq.writeBack = [&](const uint8_t *reply) {
        uint32_t length = get32(reply, 36);
        int arrived = replyEnd(reply) - kReadData;
        uint32_t n = rq.size < length ? rq.size : length;
        if (arrived < 0) arrived = 0;
        if (n > uint32_t(arrived)) n = uint32_t(arrived);
        std::memcpy(buffer, reply + kReadData, n);
        *count = n;
    };
    return runDeviceFrame(kRows[Read], rq);
}

LANRPC_API int32_t LANRPC_CALL lanrpc_device_readstb(int32_t linkId, int16_t *statusByte) {
    Request rq;
    rq.link = linkId;
    rq.writeBack = [&](const uint8_t *reply) { *statusByte = int16_t(get32(reply, 32) & 0xFF); };
    return runDeviceFrame(kRows[ReadStb], rq);
}

LANRPC_API int32_t LANRPC_CALL lanrpc_device_lock(int32_t linkId, int32_t flags, int32_t lockTimeout) {
    Request rq;
    rq.link = linkId;
    rq.flags = flags;
    rq.lockTimeout = lockTimeout;
    return runDeviceFrame(kRows[Lock], rq);
}

}  // extern "C"
