// The one gateway connection: portmapper, core channel, configuration
// program and abort channel; the interface-name probe; and the call frame
// shared by every export of the configuration program.
#include <cstdio>

#include "internal.h"
#include "net/net.h"

using namespace lanrpc;

namespace {

constexpr int kConnectSeconds = 5;

void setInterfaceNameText(const char *text) {
    std::snprintf(conn.interfaceName, sizeof conn.interfaceName, "%s", text);
}

// Sets up the socket layer once for the gateway connection.
bool startSockets() {
    if (conn.winsockStarted) return true;
    if (net::startup() != 0) return false;
    conn.winsockStarted = 1;
    return true;
}

// Closes a channel socket the way disconnect does: stop sending, close.
void closeChannel(int32_t &sock) {
    if (sock == -1) return;
    net::shutdownSocket(sock, net::Shutdown::Send);
    net::closeSocket(sock);
    sock = -1;
}

// Asks the portmapper for a program's TCP port.  A failed exchange closes
// the portmapper connection at once.  Returns false on failure.
bool queryPort(uint8_t *call, uint8_t *reply, int32_t program, uint16_t &port) {
    lanrpc_setupRPC(call, kPortmapProgram, kPortmapVersion, kPortmapGetPort, 16);
    put32(call, 44, uint32_t(program));
    put32(call, 48, 1);  // version
    put32(call, 52, 6);  // TCP
    put32(call, 56, 0);
    int32_t st = lanrpc_putRpcMsg(rpcSock, call);
    if (st == 0) st = lanrpc_getRpcReply(rpcSock, reply);
    if (st != 0) {
        if (rpcSock != -1) net::closeSocket(rpcSock);
        rpcSock = -1;
        return false;
    }
    port = uint16_t(get32(reply, kResults) & 0xFFFF);
    return true;
}

void initCore(const char *host, uint8_t *call, uint8_t *reply) {
    if (coreSock != -1 || rpcSock == -1) return;
    uint16_t port = 0;
    if (queryPort(call, reply, kCoreProgram, port)) coreSock = connectHost(host, port);
}

void initConfigPort(const char *host, uint8_t *call, uint8_t *reply) {
    if (configSock != -1) return;
    conn.interfaceNaming = 0;
    setInterfaceNameText("gpib0");
    uint16_t port = 0;
    if (!queryPort(call, reply, kConfigProgram, port)) return;
    configSock = connectHost(host, port);
    if (lanrpc_interface_name(0, conn.interfaceName) != 0) {
        setInterfaceNameText("gpib0");
        return;
    }
    // The probe link on the bare interface name tells whether the gateway
    // takes device names built from its interface name.
    conn.interfaceNaming = 1;
    if (lanrpc_create_link(host, 32, 0, 0, &conn.interfaceLink) != 0) conn.interfaceNaming = 0;
}

}  // namespace

namespace lanrpc {

uint32_t resolveHost(const char *host) {
    uint32_t a = net::dottedAddress(host);
    if (a != 0xFFFFFFFFu) return a;
    return net::lookupHost(host);
}

int32_t connectHost(const char *host, int32_t port) {
    int32_t s = net::tcpSocket();
    if (s == -1) return -1;
    uint32_t address = resolveHost(host);
    net::setNonBlocking(s, true);
    net::connectStart(s, address, uint16_t(port & 0xFFFF));
    bool writable = false, failed = false;
    int n = net::waitConnect(s, kConnectSeconds, writable, failed);
    if (n == 1 && writable) {
        net::setNonBlocking(s, false);
        return s;
    }
    // Keep the reason of the failure for the caller across the close.
    int err = net::lastError();
    net::closeSocket(s);
    net::setLastError(err);
    return -1;
}

int32_t runConfigFrame(const ConfigFrame &frame) {
    if (configSock == -1) return 6;
    BufferPair bufs;
    if (!bufs.ok()) return 9;
    if (frame.selector && *frame.selector != 0 && *frame.selector != 1) return 5;
    int32_t declared = 0;
    if (frame.build) {
        int32_t refused = frame.build(bufs.call, declared);
        if (refused != 0) return refused;
    }
    lanrpc_setupRPC(bufs.call, kConfigProgram, 1, frame.procedure, declared);
    if (frame.selector) put32(bufs.call, kArgs, uint32_t(*frame.selector));
    int32_t st = lanrpc_rpcCommunicate(configSock, bufs.call, bufs.reply);
    if (st != 0) return frame.onTransportFailure ? frame.onTransportFailure(bufs.reply, st) : -1;
    int32_t status = get32s(bufs.reply, kResults);
    if (frame.writeBack) frame.writeBack(bufs.reply, status);
    return status;
}

void copyReplyText(const uint8_t *reply, int lengthOffset, char *out, int maxChars) {
    int32_t n = get32s(reply, lengthOffset);
    if (n < 0) n = 0;
    if (n > maxChars) n = maxChars;
    int first = lengthOffset + 4;
    int arrived = replyEnd(reply) - first;
    if (arrived < 0) arrived = 0;
    for (int32_t i = 0; i < n; ++i) out[i] = i < arrived ? char(reply[first + i]) : '\0';
    out[n] = '\0';
}

}  // namespace lanrpc

extern "C" {

LANRPC_API int32_t LANRPC_CALL lanrpc_initRPC(const char *host, uint8_t *, uint8_t *) {
    if (rpcSock != -1) return 1;
    rpcSock = connectHost(host, 111);
    if (rpcSock == -1) return net::lastError();
    return net::setLinger(rpcSock, true, 1) == 0 ? 0 : -1;
}

LANRPC_API int32_t LANRPC_CALL lanrpc_initAbort(const char *host, int32_t port) {
    if (abortSock == -1) abortSock = connectHost(host, port & 0xFFFF);
    return abortSock != -1 ? 1 : 0;
}

LANRPC_API int32_t LANRPC_CALL lanrpc_initConfig(const char *host) {
    if (configSock != -1) return 1;
    if (!startSockets()) return 0;
    configSock = connectHost(host, kConfigPort);
    return configSock != -1 ? 1 : 0;
}

LANRPC_API int32_t LANRPC_CALL lanrpc_initEth488(const char *host) {
    if (conn.gatewayOpen) return 1;
    if (!startSockets()) return 0;
    BufferPair bufs;
    if (!bufs.ok()) return 0;
    lanrpc_initRPC(host, bufs.call, bufs.reply);
    int32_t result = 1;
    if (rpcSock == -1) result = 0;
    initCore(host, bufs.call, bufs.reply);
    if (rpcSock == -1) result = 0;
    initConfigPort(host, bufs.call, bufs.reply);
    if (rpcSock == -1 || coreSock == -1) {
        result = 0;
    } else {
        conn.gatewayOpen = 1;
        result = configSock == -1 ? 2 : 1;
    }
    return result;
}

LANRPC_API int32_t LANRPC_CALL lanrpc_disconnectEth488(void) {
    if (conn.interfaceLink != -1) {
        lanrpc_destroy_link(conn.interfaceLink);
        conn.interfaceLink = -1;
    }
    if (rpcSock != -1) {
        net::setNonBlocking(rpcSock, false);
        net::setLinger(rpcSock, false, 0);
        net::shutdownSocket(rpcSock, net::Shutdown::Both);
        net::closeSocket(rpcSock);
        rpcSock = -1;
    }
    closeChannel(coreSock);
    closeChannel(abortSock);
    closeChannel(configSock);
    closeInterruptSocket();
    int32_t result = net::cleanup();
    conn.winsockStarted = 0;
    conn.gatewayOpen = 0;
    return result;
}

LANRPC_API int32_t LANRPC_CALL lanrpc_interface_name(int32_t access, char *name) {
    ConfigFrame f;
    f.procedure = 1;
    f.selector = access;
    f.build = [&](uint8_t *call, int32_t &declared) -> int32_t {
        int32_t n = 0;
        if (access == 1) {
            n = boundedLength(name, 32);
            if (n > 32) return 5;
            putText(call, 48, name, n);
        }
        declared = 8 + n + 3;
        return 0;
    };
    f.writeBack = [&](const uint8_t *reply, int32_t status) {
        if (successfulRead(access, status)) copyReplyText(reply, 32, name, 32);
    };
    return runConfigFrame(f);
}

}  // extern "C"
