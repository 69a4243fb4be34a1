// Broadcast discovery of lanrpc servers: a portmapper GETPORT query for the
// core program, sent by UDP to every host on the local network, and the
// table of the hosts that answered with a port.
#include <cstdio>
#include <cstring>
#include <vector>

#include "internal.h"
#include "net/net.h"

using namespace lanrpc;

namespace {

constexpr int kMaxServers = 256;
constexpr int kEntrySize = 256;
constexpr int kPasses = 8;
constexpr int kReceivesPerSend = 100;
constexpr int kAnswerBytes = 28;  // reply header and the port word
constexpr int kPortWord = 24;
constexpr int kRequestBytes = 56;  // the call without its record mark
constexpr uint32_t kLoopback = 0x7F000001u;
constexpr uint32_t kBroadcast = 0xFFFFFFFFu;
constexpr uint16_t kPortmapPort = 111;

// The servers of the last search, in the order in which they first answered.
char serverTable[kMaxServers][kEntrySize];
int32_t serverCount = 0;

// The host's own addresses; starts the socket layer when it has not been
// started (the search never ends that use again).  False when they cannot
// be read.
bool hostAddresses(std::vector<uint32_t> &addresses) {
    if (net::localAddresses(addresses) == 0) return true;
    if (net::lastError() != net::kNotInitialised) return false;
    if (net::startup() != 0) return false;
    return net::localAddresses(addresses) == 0;
}

// An address as the socket layer holds it (network order) read as a number.
uint32_t hostOrder(uint32_t netOrder) {
    return get32(reinterpret_cast<const uint8_t *>(&netOrder), 0);
}

void writeRequest(uint8_t *call) {
    lanrpc_setupRPC(call, kPortmapProgram, kPortmapVersion, kPortmapGetPort, 16);
    put32(call, kArgs, uint32_t(kCoreProgram));
    put32(call, kArgs + 4, 1);  // version
    put32(call, kArgs + 8, 6);  // TCP
    put32(call, kArgs + 12, 0);
}

// Takes the answers waiting on the socket after one send.
void drainAnswers(int32_t sock, std::vector<uint32_t> &responders) {
    for (int i = 0; i < kReceivesPerSend; ++i) {
        uint8_t answer[kAnswerBytes] = {};
        uint32_t from = 0;
        uint16_t fromPort = 0;
        int n = net::recvFrom(sock, answer, kAnswerBytes, from, fromPort);
        if (n <= 0) return;
        // A datagram too short to hold the port word says nothing.
        if (n < kAnswerBytes) continue;
        bool known = false;
        for (uint32_t r : responders) known = known || r == from;
        if (known) continue;
        if (get32(answer, kPortWord) == 0) continue;
        if (serverCount >= kMaxServers) continue;
        const uint8_t *b = reinterpret_cast<const uint8_t *>(&from);
        std::snprintf(serverTable[serverCount], kEntrySize, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
        responders.push_back(from);
        ++serverCount;
    }
}

int32_t search(char *text) {
    std::memset(serverTable, 0, sizeof serverTable);
    std::vector<uint32_t> addresses;
    if (!hostAddresses(addresses)) return -1;
    if (addresses.empty()) return -1;
    BufferPair bufs;
    if (!bufs.ok()) return -1;
    writeRequest(bufs.call);
    int32_t sock = net::udpSocket();
    // A search that cannot send has not looked, which is not the same as
    // finding nobody.
    if (sock == -1) return -1;
    net::setBroadcast(sock, true);
    net::setNonBlocking(sock, true);

    serverCount = 0;
    std::vector<uint32_t> responders;
    for (int pass = 0; pass < kPasses && serverCount < kMaxServers; ++pass) {
        for (uint32_t address : addresses) {
            if (hostOrder(address) == kLoopback) continue;
            net::sendTo(sock, bufs.call + 4, kRequestBytes, kBroadcast, kPortmapPort);
            net::sleepMs(pass < kPasses - 1 ? 100 : 500);
            drainAnswers(sock, responders);
        }
    }
    net::closeSocket(sock);

    if (serverCount == 0) return 0;
    std::memcpy(text, serverTable[0], std::strlen(serverTable[0]) + 1);
    return serverCount;
}

}  // namespace

extern "C" {

LANRPC_API int32_t LANRPC_CALL lanrpc_findVXIserver(int32_t index, char *text) {
    if (index == 0) return search(text);
    if (index < 0 || index >= serverCount) return -1;
    std::memcpy(text, serverTable[index], std::strlen(serverTable[index]) + 1);
    return serverCount;
}

}  // extern "C"
