// The socket layer on Windows: a thin wrapper over Windows Sockets 2.
#include "net/net.h"
#include "net/failed_connects.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <cstring>
#include <map>
#include <mutex>

namespace lanrpc::net {

namespace {
FailedConnects failedConnects;
}  // namespace

int startup() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 0), &data) == 0 ? 0 : -1;
}

int cleanup() { return WSACleanup() == 0 ? 0 : -1; }

int lastError() { return WSAGetLastError(); }
void setLastError(int err) { WSASetLastError(err); }

static int32_t asInt(SOCKET s) { return s == INVALID_SOCKET ? -1 : int32_t(s); }

int32_t tcpSocket() { return asInt(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)); }
int32_t udpSocket() { return asInt(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)); }
int closeSocket(int32_t s) {
    int ignored;
    failedConnects.take(s, ignored);
    return closesocket(SOCKET(s)) == 0 ? 0 : -1;
}

int setNonBlocking(int32_t s, bool on) {
    u_long arg = on ? 1 : 0;
    return ioctlsocket(SOCKET(s), FIONBIO, &arg) == 0 ? 0 : -1;
}

int setLinger(int32_t s, bool on, int seconds) {
    linger l{};
    l.l_onoff = u_short(on ? 1 : 0);
    l.l_linger = u_short(seconds);
    return setsockopt(SOCKET(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&l),
                      sizeof l) == 0
               ? 0
               : -1;
}

int setBroadcast(int32_t s, bool on) {
    BOOL v = on ? TRUE : FALSE;
    return setsockopt(SOCKET(s), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char *>(&v),
                      sizeof v) == 0
               ? 0
               : -1;
}

int shutdownSocket(int32_t s, Shutdown how) {
    int h = how == Shutdown::Receive ? SD_RECEIVE : how == Shutdown::Send ? SD_SEND : SD_BOTH;
    return shutdown(SOCKET(s), h) == 0 ? 0 : -1;
}

static sockaddr_in ipv4(uint32_t addressNetOrder, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = addressNetOrder;
    return sa;
}

int connectStart(int32_t s, uint32_t addressNetOrder, uint16_t port) {
    sockaddr_in sa = ipv4(addressNetOrder, port);
    if (connect(SOCKET(s), reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) return 0;
    int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK) failedConnects.note(s, err);
    WSASetLastError(err);
    return -1;
}

int waitConnect(int32_t s, int seconds, bool &writable, bool &failed) {
    int early = 0;
    if (failedConnects.take(s, early)) {
        writable = false;
        failed = true;
        WSASetLastError(early);
        return 1;
    }
    fd_set wr, ex;
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    FD_SET(SOCKET(s), &wr);
    FD_SET(SOCKET(s), &ex);
    timeval tv{seconds, 0};
    int n = select(0, nullptr, &wr, &ex, &tv);
    writable = n > 0 && FD_ISSET(SOCKET(s), &wr);
    failed = n > 0 && FD_ISSET(SOCKET(s), &ex);
    if (n == 0) WSASetLastError(WSAETIMEDOUT);
    if (failed) {
        int err = 0;
        int len = sizeof err;
        if (getsockopt(SOCKET(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &len) == 0 &&
            err != 0)
            WSASetLastError(err);
    }
    return n;
}

int sendBytes(int32_t s, const void *data, int length) {
    return send(SOCKET(s), static_cast<const char *>(data), length, 0);
}

int recvBytes(int32_t s, void *data, int length) {
    return recv(SOCKET(s), static_cast<char *>(data), length, 0);
}

int waitReadable(int32_t s, int milliseconds) {
    // Only the read set: a socket is in it when data, the peer's end or a
    // reset is waiting, which is what the next recv reports.  (The exception
    // set would flag out-of-band data, which a plain recv does not take.)
    if (milliseconds < 0) milliseconds = 0;
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(SOCKET(s), &rd);
    timeval tv{long(milliseconds / 1000), long((milliseconds % 1000) * 1000)};
    int n = select(0, &rd, nullptr, nullptr, &tv);
    if (n == SOCKET_ERROR) return -1;
    if (n == 0) {
        WSASetLastError(WSAETIMEDOUT);
        return 0;
    }
    return 1;
}

int sendTo(int32_t s, const void *data, int length, uint32_t addressNetOrder, uint16_t port) {
    sockaddr_in sa = ipv4(addressNetOrder, port);
    return sendto(SOCKET(s), static_cast<const char *>(data), length, 0,
                  reinterpret_cast<sockaddr *>(&sa), sizeof sa);
}

int recvFrom(int32_t s, void *data, int length, uint32_t &fromNetOrder, uint16_t &fromPort) {
    // The discovery socket is switched to non-blocking mode by its user.
    sockaddr_in sa{};
    int len = sizeof sa;
    int n = recvfrom(SOCKET(s), static_cast<char *>(data), length, 0,
                     reinterpret_cast<sockaddr *>(&sa), &len);
    // A datagram longer than the buffer fills it and fails with WSAEMSGSIZE;
    // its first bytes are what the caller asked for.
    if (n < 0 && WSAGetLastError() == WSAEMSGSIZE) n = length;
    if (n >= 0) {
        fromNetOrder = sa.sin_addr.s_addr;
        fromPort = ntohs(sa.sin_port);
    }
    return n;
}

int32_t listenTcp(uint16_t port, int backlog) {
    int32_t s = tcpSocket();
    if (s < 0) return -1;
    sockaddr_in sa = ipv4(htonl(INADDR_ANY), port);
    if (bind(SOCKET(s), reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        listen(SOCKET(s), backlog) != 0) {
        int err = WSAGetLastError();
        closesocket(SOCKET(s));
        WSASetLastError(err);
        return -1;
    }
    return s;
}

int localPort(int32_t s) {
    sockaddr_in sa{};
    int len = sizeof sa;
    if (getsockname(SOCKET(s), reinterpret_cast<sockaddr *>(&sa), &len) != 0) return -1;
    return ntohs(sa.sin_port);
}

int32_t acceptWait(int32_t listener, int milliseconds, uint32_t &peerNetOrder) {
    DWORD start = GetTickCount();
    for (;;) {
        DWORD spent = GetTickCount() - start;
        int left = spent >= DWORD(milliseconds) ? 0 : milliseconds - int(spent);
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(SOCKET(listener), &rd);
        timeval tv{long(left / 1000), long((left % 1000) * 1000)};
        int n = select(0, &rd, nullptr, nullptr, &tv);
        if (n == SOCKET_ERROR) return -1;
        if (n == 0) {
            WSASetLastError(WSAETIMEDOUT);
            return -1;
        }
        sockaddr_in sa{};
        int len = sizeof sa;
        SOCKET c = accept(SOCKET(listener), reinterpret_cast<sockaddr *>(&sa), &len);
        if (c == INVALID_SOCKET) {
            // A connection whose peer reset before it was accepted is gone;
            // the listener waits on.
            int err = WSAGetLastError();
            if (err == WSAECONNRESET || err == WSAECONNABORTED || err == WSAEWOULDBLOCK) continue;
            return -1;
        }
        peerNetOrder = sa.sin_addr.s_addr;
        return int32_t(c);
    }
}

uint32_t peerAddress(int32_t s) {
    sockaddr_in sa{};
    int len = sizeof sa;
    if (getpeername(SOCKET(s), reinterpret_cast<sockaddr *>(&sa), &len) != 0) return 0;
    return sa.sin_addr.s_addr;
}

uint32_t dottedAddress(const char *text) { return inet_addr(text); }

uint32_t lookupHost(const char *name) {
    hostent *h = gethostbyname(name);
    if (!h || h->h_addrtype != AF_INET || !h->h_addr_list[0]) return 0;
    uint32_t a;
    std::memcpy(&a, h->h_addr_list[0], 4);
    return a;
}

int localAddresses(std::vector<uint32_t> &out) {
    out.clear();
    char name[100];
    if (gethostname(name, sizeof name) != 0) return -1;
    hostent *h = gethostbyname(name);
    if (!h) return -1;
    if (h->h_addrtype != AF_INET || h->h_length != 4) {
        WSASetLastError(WSANO_DATA);
        return -1;
    }
    for (int i = 0; h->h_addr_list[i]; ++i) {
        uint32_t a;
        std::memcpy(&a, h->h_addr_list[i], 4);
        out.push_back(a);
    }
    return 0;
}

void yield() { Sleep(0); }
void sleepMs(int milliseconds) { Sleep(DWORD(milliseconds)); }

}  // namespace lanrpc::net
