// The lanrpc interrupt channel: the gateway connects back to a listener of
// ours and sends a service-request call whenever a device asks for service;
// the library's one thread of its own reads those calls and hands each
// handle to the caller's callback.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "internal.h"
#include "net/net.h"

using namespace lanrpc;

namespace {

constexpr int32_t kEnableSrq = 20;
constexpr int32_t kCreateIntrChan = 25;
constexpr int32_t kDestroyIntrChan = 26;
constexpr int32_t kTcpFamily = 0;
constexpr int32_t kMaxHandle = 40;
constexpr int kAcceptMs = 10000;
// How long the interrupt thread waits on its socket before it looks again
// whether the channel is still its own.
constexpr int kWakeMs = 50;

// lanrpc error numbers the library reports itself.
constexpr int32_t kOutOfResources = 9;
constexpr int32_t kIoError = 17;
constexpr int32_t kChannelEstablished = 29;

// The message buffer of the interrupt thread, and where a service-request
// call keeps its handle: the length word after the 40-byte call header.
constexpr int kMessageBuffer = LANRPC_CALL_BUFFER_SIZE;
constexpr int kMaxRecord = kMessageBuffer - 4;
constexpr int kHandleLength = 44;
constexpr int kHandleBytes = 48;
constexpr uint32_t kShortestRecord = 45;  // a record this short holds no handle

// Read once per message by the interrupt thread, written by the caller.
std::atomic<SrqCallback> srqHandler{nullptr};

// Who ends a channel, and when the interrupt thread may be waited for, is
// settled under this lock.  Each channel has a number of its own, so a thread
// never takes a later channel (which may reuse the socket number) for its
// own.  The thread is kept so that the side that ends the channel can wait
// until the thread no longer uses the socket before closing it.
struct ChannelControl {
    std::mutex mutex;
    uint64_t current = 0;  // bumped when a channel opens and when it ends
    std::thread thread;
};
// Never destroyed: a thread may still be running when the process exits.
ChannelControl &control() {
    static ChannelControl *c = new ChannelControl;
    return *c;
}

bool channelIs(uint64_t id) {
    std::lock_guard<std::mutex> lock(control().mutex);
    return control().current == id;
}

// Waits for the interrupt thread to finish.  Called on the thread itself
// (from its callback), it lets the thread go instead: the thread sees the
// channel gone when the callback returns and touches nothing more.
void reapThread() {
    std::thread t;
    {
        std::lock_guard<std::mutex> lock(control().mutex);
        t = std::move(control().thread);
    }
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id())
        t.detach();
    else
        t.join();
}

// Receives exactly `count` bytes of channel `id`.  Not every system wakes a
// receive that is already waiting when the socket is shut down, and the
// side that ends the channel closes the socket only once this thread has let
// go of it; so the thread never blocks in a receive: it waits a short while
// for data and, between waits, looks whether the channel is still its own.
// False when the channel has ended or the socket failed or closed.
bool receiveFor(uint64_t id, int32_t sock, uint8_t *buffer, int32_t count) {
    int32_t got = 0;
    while (got < count) {
        if (!channelIs(id)) return false;
        int ready = net::waitReadable(sock, kWakeMs);
        if (ready < 0) return false;
        if (ready == 0) continue;
        int n = net::recvBytes(sock, buffer + got, count - got);
        if (n <= 0) return false;
        got += n;
    }
    return true;
}

void intrThread(int32_t sock, uint64_t id) {
    uint8_t message[kMessageBuffer];
    while (channelIs(id)) {
        // One record as its mark tells, however TCP cut or joined it.
        if (!receiveFor(id, sock, message, 4)) break;
        uint32_t length = get32(message, 0) & 0x7FFFFFFFu;
        if (length <= kShortestRecord || length > uint32_t(kMaxRecord)) break;
        if (!receiveFor(id, sock, message + 4, int32_t(length))) break;
        uint32_t declared = get32(message, kHandleLength);
        uint32_t received = length + 4 - kHandleBytes;
        int32_t count = int32_t(declared < received ? declared : received);
        SrqCallback callback = srqHandler.load();
        if (callback) {
            callback(message + kHandleBytes, count);
        } else {
            std::fputs("No callback function?!\n", stdout);
            std::fflush(stdout);
        }
    }
    // The channel is ours to close unless the caller's side has taken it.
    {
        std::lock_guard<std::mutex> lock(control().mutex);
        if (control().current != id) return;
        ++control().current;
        conn.intrSock.store(-1);
    }
    net::closeSocket(sock);
}

// Waits (bounded) for the gateway to connect back.  Any other peer is turned
// away and the wait goes on.  Returns the socket, or -1 with the error
// number in `error`.
int32_t acceptGateway(int32_t listener, int32_t &error) {
    uint32_t gateway = net::peerAddress(coreSock);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAcceptMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            error = net::kTimedOut;
            return -1;
        }
        uint32_t peer = 0;
        int32_t s = net::acceptWait(listener, int(left), peer);
        if (s == -1) {
            error = net::lastError();
            return -1;
        }
        if (peer == gateway) return s;
        net::closeSocket(s);
    }
}

// Asks the gateway to connect back to one of our addresses; the transport
// status of a failed exchange, else the gateway's error word.
int32_t registerChannel(BufferPair &bufs, uint32_t address, int port) {
    lanrpc_setupRPC(bufs.call, kCoreProgram, 1, kCreateIntrChan, 20);
    put32(bufs.call, kArgs, get32(reinterpret_cast<const uint8_t *>(&address), 0));
    put32(bufs.call, kArgs + 4, uint32_t(port));
    put32(bufs.call, kArgs + 8, uint32_t(kInterruptProgram));
    put32(bufs.call, kArgs + 12, 1);
    put32(bufs.call, kArgs + 16, uint32_t(kTcpFamily));
    int32_t st = lanrpc_rpcCommunicate(coreSock, bufs.call, bufs.reply);
    return st != 0 ? st : get32s(bufs.reply, kResults);
}

// The listener lives only for the one connection its create call accepts.
struct Listener {
    int32_t sock = -1;
    ~Listener() {
        if (sock != -1) net::closeSocket(sock);
    }
};

int32_t createChannel() {
    if (conn.intrSock.load() != -1) return kChannelEstablished;
    reapThread();
    Listener listener;
    listener.sock = net::listenTcp(0, 1);
    if (listener.sock == -1) return kIoError;
    int port = net::localPort(listener.sock);
    if (port <= 0) return kIoError;
    BufferPair bufs;
    if (!bufs.ok()) return -1;
    std::vector<uint32_t> addresses;
    if (net::localAddresses(addresses) != 0 || addresses.empty()) return -1;

    int32_t status = -1;
    for (uint32_t address : addresses) {
        status = registerChannel(bufs, address, port);
        if (status == 0) break;
    }
    if (status != 0) return status;

    int32_t error = 0;
    int32_t sock = acceptGateway(listener.sock, error);
    if (sock == -1) return error;
    std::lock_guard<std::mutex> lock(control().mutex);
    try {
        control().thread = std::thread(intrThread, sock, control().current + 1);
    } catch (const std::system_error &) {
        net::closeSocket(sock);
        return kOutOfResources;
    }
    ++control().current;
    conn.intrSock.store(sock);
    return 0;
}

}  // namespace

namespace lanrpc {

void closeInterruptSocket() {
    int32_t sock;
    {
        std::lock_guard<std::mutex> lock(control().mutex);
        sock = conn.intrSock.exchange(-1);
        if (sock != -1) ++control().current;
    }
    if (sock == -1) {
        // The thread may have ended the channel itself; let it finish.
        reapThread();
        return;
    }
    // The thread sees the channel gone within its short wait; where the
    // system wakes a waiting socket on shutdown it sees it at once.  It lets
    // go of the socket before the close, so the number is never reused under
    // it.
    net::shutdownSocket(sock, net::Shutdown::Both);
    reapThread();
    net::closeSocket(sock);
}

}  // namespace lanrpc

extern "C" {

LANRPC_API int32_t LANRPC_CALL lanrpc_create_intr_chan(void) { return createChannel(); }

LANRPC_API int32_t LANRPC_CALL lanrpc_destroy_intr_chan(void) {
    if (conn.intrSock.load() == -1) return 0;
    BufferPair bufs;
    if (!bufs.ok()) return -1;
    // The procedure takes no arguments; the call carries 20 zero bytes.
    lanrpc_setupRPC(bufs.call, kCoreProgram, 1, kDestroyIntrChan, 20);
    int32_t st = lanrpc_rpcCommunicate(coreSock, bufs.call, bufs.reply);
    int32_t result = st != 0 ? st : get32s(bufs.reply, kResults);
    closeInterruptSocket();
    return result;
}

LANRPC_API int32_t LANRPC_CALL lanrpc_device_enable_srq(int32_t linkId, const uint8_t *handle,
                                                        int32_t length, SrqCallback callback) {
    if (length < 0 || length > kMaxHandle) return 5;
    BufferPair bufs;
    if (!bufs.ok()) return -1;
    put32(bufs.call, kArgs, uint32_t(linkId));
    int32_t declared;
    if (length != 0) {
        srqHandler.store(callback);
        put32(bufs.call, kArgs + 4, 1);
        put32(bufs.call, kArgs + 8, uint32_t(length));
        std::memcpy(bufs.call + kArgs + 12, handle, size_t(length));
        declared = length + 15;
    } else {
        // Disabling still sends a one-byte handle, a zero.
        srqHandler.store(nullptr);
        put32(bufs.call, kArgs + 4, 0);
        put32(bufs.call, kArgs + 8, 1);
        declared = 16;
    }
    lanrpc_setupRPC(bufs.call, kCoreProgram, 1, kEnableSrq, declared);
    int32_t st = lanrpc_rpcCommunicate(coreSock, bufs.call, bufs.reply);
    return st != 0 ? st : get32s(bufs.reply, kResults);
}

}  // extern "C"
