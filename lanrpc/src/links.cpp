// lanrpc links: device-name composition, create_link with its abort-channel
// follow-up and the release of the probe link, and destroy_link.
#include <cstdio>

#include "internal.h"

using namespace lanrpc;

namespace {

constexpr int32_t kCreateLink = 10;
constexpr int32_t kDestroyLink = 23;
constexpr int32_t kInterfaceSelector = 32;
constexpr int32_t kGpibSelector = 33;

// Composes the device name for a selector; false when the selector names
// the bare interface but the gateway does not take interface names.
bool deviceName(int32_t device, int32_t secondary, char (&name)[64]) {
    if (conn.interfaceNaming) {
        if (device == 0 || device == kInterfaceSelector)
            std::snprintf(name, sizeof name, "%.32s", conn.interfaceName);
        else if (secondary == 0)
            std::snprintf(name, sizeof name, "%.32s,%d", conn.interfaceName, int(device));
        else
            std::snprintf(name, sizeof name, "%.32s,%d,%d", conn.interfaceName, int(device),
                          int(secondary));
        return true;
    }
    if (device == kGpibSelector) {
        std::snprintf(name, sizeof name, "GPIB");
        return true;
    }
    if (device == kInterfaceSelector) return false;
    const char *prefix = configSock == -1 ? "inst" : conn.interfaceName;
    std::snprintf(name, sizeof name, "%.32s%d", prefix, int(device % 32));
    return true;
}

int32_t createLink(const char *host, int32_t device, int32_t secondary, int32_t lockTimeout,
                   int32_t *linkId) {
    if (lanrpc_initEth488(host) == 0) return -1;
    BufferPair bufs;
    if (!bufs.ok()) return -1;
    char name[64];
    if (!deviceName(device, secondary, name)) return -1;
    int32_t n = boundedLength(name, 56);
    put32(bufs.call, 44, 1);  // client id
    put32(bufs.call, 48, lockTimeout != 0 ? 1 : 0);
    put32(bufs.call, 52, uint32_t(lockTimeout));
    putText(bufs.call, 56, name, n);
    lanrpc_setupRPC(bufs.call, kCoreProgram, 1, kCreateLink, 16 + n);
    int32_t st = lanrpc_rpcCommunicate(coreSock, bufs.call, bufs.reply);
    if (st != 0) return st;
    int32_t error = get32s(bufs.reply, 28);
    if (error != 0) return error;
    *linkId = get32s(bufs.reply, 32);
    lanrpc_initAbort(host, int32_t(get32(bufs.reply, 36) & 0xFFFF));
    return 0;
}

}  // namespace

extern "C" {

LANRPC_API int32_t LANRPC_CALL lanrpc_create_link(const char *host, int32_t device,
                                                  int32_t secondary, int32_t lockTimeout,
                                                  int32_t *linkId) {
    bool probeExisted = conn.interfaceLink != -1;
    int32_t result = createLink(host, device, secondary, lockTimeout, linkId);
    // The probe link is only needed until the first real link stands.
    if (probeExisted && result == 0 && conn.interfaceLink != -1) {
        lanrpc_destroy_link(conn.interfaceLink);
        conn.interfaceLink = -1;
    }
    return result;
}

LANRPC_API int32_t LANRPC_CALL lanrpc_destroy_link(int32_t linkId) {
    if (!conn.gatewayOpen) return -1;
    BufferPair bufs;
    if (!bufs.ok()) return -1;
    put32(bufs.call, 44, uint32_t(linkId));
    lanrpc_setupRPC(bufs.call, kCoreProgram, 1, kDestroyLink, 4);
    int32_t st = lanrpc_rpcCommunicate(coreSock, bufs.call, bufs.reply);
    if (st != 0) return st;
    return get32s(bufs.reply, 28);
}

}  // extern "C"
