// GPIB bus control through lanrpc device_docmd: the bus status query, the
// gateway's own bus address, interface clear, command bytes, ATN and REN.
// Every export is one docmd call; a row of the table gives its command, its
// data-size word and the places where its results differ.
#include "internal.h"

using namespace lanrpc;

namespace {

constexpr int32_t kDoCmd = 22;
constexpr int32_t kIoTimeout = 3000;
constexpr int32_t kMaxCommandBytes = 128;
constexpr int kData = 76;  // first data byte of the call

struct BusRow {
    int32_t command;
    int32_t dataSize;   // the word at byte 68
    int32_t noBuffers;  // the result when the buffers cannot be allocated
    bool sendFailureIsMinusOne;
};

enum BusOp { Status, Ifc, Command, Atn, Ren, Address };

const BusRow kBusRows[] = {
    /* Status  */ {0x20001, 2, -1, false},
    /* Ifc     */ {0x20010, 0, -1, false},
    /* Command */ {0x20000, 1, -1, false},
    /* Atn     */ {0x20002, 1, -1, false},
    /* Ren     */ {0x20003, 1, 9, true},
    /* Address */ {0x2000A, 1, -1, false},
};

// The command-byte send declares a length that gives the same record as the
// padded form; every other command declares 39 (40 argument bytes).
int32_t declaredLength(BusOp op, int32_t n) { return op == Command ? (n + 2) / 4 * 4 + 35 : 39; }

// One device_docmd exchange.  `value` (the status query) gets the first two
// data bytes of the reply as an unsigned 16-bit number.
int32_t docmd(BusOp op, int32_t linkId, const uint8_t *data, int32_t n, int32_t *value = nullptr) {
    const BusRow &row = kBusRows[op];
    BufferPair bufs;
    if (!bufs.ok()) return row.noBuffers;
    lanrpc_setupRPC(bufs.call, kCoreProgram, 1, kDoCmd, declaredLength(op, n));
    put32(bufs.call, 44, uint32_t(linkId));
    put32(bufs.call, 48, 0);  // flags
    put32(bufs.call, 52, kIoTimeout);
    put32(bufs.call, 56, 0);  // lock time-out
    put32(bufs.call, 60, uint32_t(row.command));
    put32(bufs.call, 64, 1);  // network order
    put32(bufs.call, 68, uint32_t(row.dataSize));
    put32(bufs.call, 72, uint32_t(n));
    if (n > 0) std::memcpy(bufs.call + kData, data, size_t(n));

    int32_t st = lanrpc_putRpcMsg(coreSock, bufs.call);
    if (st != 0) return row.sendFailureIsMinusOne ? -1 : st;
    st = lanrpc_getRpcReply(coreSock, bufs.reply);
    if (st != 0) return st;
    int32_t error = get32s(bufs.reply, kResults);
    if (error != 0) return error;
    // Bytes 36 and 37 whatever the data length says; the buffer was zero
    // when allocated, so a short record reads as 0.
    if (value) *value = int32_t(uint32_t(bufs.reply[36]) << 8 | bufs.reply[37]);
    return 0;
}

// A 16-bit value in big-endian bytes.
struct Half {
    uint8_t bytes[2];
    explicit Half(int32_t v) : bytes{uint8_t(v >> 8), uint8_t(v)} {}
};

}  // namespace

extern "C" {

LANRPC_API int32_t LANRPC_CALL lanrpc_queryBusStatus(int32_t linkId, int32_t selector,
                                                     int32_t *value) {
    if (!conn.gatewayOpen) return -1;
    Half data(selector);
    return docmd(Status, linkId, data.bytes, 2, value);
}

LANRPC_API int32_t LANRPC_CALL lanrpc_busAddress(int32_t linkId, int32_t *address) {
    return lanrpc_queryBusStatus(linkId, 8, address);
}

LANRPC_API int32_t LANRPC_CALL lanrpc_sendIFC(int32_t linkId) {
    if (!conn.gatewayOpen) return -1;
    return docmd(Ifc, linkId, nullptr, 0);
}

LANRPC_API int32_t LANRPC_CALL lanrpc_sendCmd(int32_t linkId, const char *commands) {
    if (!conn.gatewayOpen) return -1;
    int32_t n = boundedLength(commands, kMaxCommandBytes);
    if (n == 0 || n > kMaxCommandBytes) return -1;
    return docmd(Command, linkId, reinterpret_cast<const uint8_t *>(commands), n);
}

LANRPC_API int32_t LANRPC_CALL lanrpc_setATN(int32_t linkId, int32_t state) {
    if (!conn.gatewayOpen) return -1;
    const uint8_t data[2] = {0, uint8_t(state != 0)};
    return docmd(Atn, linkId, data, 2);
}

LANRPC_API int32_t LANRPC_CALL lanrpc_setREN(int32_t linkId, int32_t state) {
    if (!conn.gatewayOpen) return -1;
    const uint8_t data[4] = {0, 0, 0, uint8_t(state != 0)};
    return docmd(Ren, linkId, data, 4);
}

LANRPC_API int32_t LANRPC_CALL lanrpc_setBusAddress(int32_t linkId, int32_t address) {
    if (!conn.gatewayOpen) return -1;
    Half data(address);
    return docmd(Address, linkId, data.bytes, 2);
}

}  // extern "C"
