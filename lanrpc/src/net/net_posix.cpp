// The socket layer on POSIX systems, speaking Windows Sockets semantics:
// a start count, Windows Sockets error numbers, and no SIGPIPE.
#include "net/net.h"
#include "net/failed_connects.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace lanrpc::net {
namespace {

std::atomic<int> startCount{0};
thread_local int lastErr = 0;

FailedConnects failedConnects;

int fromErrno(int e) {
    switch (e) {
    case EWOULDBLOCK: return kWouldBlock;
#if EAGAIN != EWOULDBLOCK
    case EAGAIN: return kWouldBlock;
#endif
    case EINPROGRESS: return kInProgress;
    case EALREADY: return 10037;
    case EBADF:
    case ENOTSOCK: return kNotSocket;
    case EINVAL: return kInvalid;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return kAddrNotAvail;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return kNetUnreach;
    case ECONNABORTED: return kConnAborted;
    case ECONNRESET: return kConnReset;
    case ENOBUFS: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return kNotConnected;
    case EPIPE: return kShutdown;
    case ETIMEDOUT: return kTimedOut;
    case ECONNREFUSED: return kRefused;
    case EHOSTUNREACH: return kHostUnreach;
    case EINTR: return 10004;
    case EACCES: return 10013;
    case EFAULT: return 10014;
    case EMFILE: return 10024;
    case EMSGSIZE: return 10040;
    case EAFNOSUPPORT: return 10047;
    default: return e == 0 ? 0 : 10022;
    }
}

int fail() {
    lastErr = fromErrno(errno);
    return -1;
}

bool started() {
    if (startCount.load() > 0) return true;
    lastErr = kNotInitialised;
    return false;
}

sockaddr_in ipv4(uint32_t addressNetOrder, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = addressNetOrder;
    return sa;
}

}  // namespace

int startup() {
    ++startCount;
    return 0;
}

int cleanup() {
    int n = startCount.load();
    while (n > 0 && !startCount.compare_exchange_weak(n, n - 1)) {
    }
    if (n <= 0) {
        lastErr = kNotInitialised;
        return -1;
    }
    return 0;
}

int lastError() { return lastErr; }
void setLastError(int err) { lastErr = err; }

int32_t tcpSocket() {
    if (!started()) return -1;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    return s < 0 ? fail() : s;
}

int32_t udpSocket() {
    if (!started()) return -1;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    return s < 0 ? fail() : s;
}

int closeSocket(int32_t s) {
    int ignored;
    failedConnects.take(s, ignored);
    return close(s) == 0 ? 0 : fail();
}

int setNonBlocking(int32_t s, bool on) {
    int arg = on ? 1 : 0;
    return ioctl(s, FIONBIO, &arg) == 0 ? 0 : fail();
}

int setLinger(int32_t s, bool on, int seconds) {
    linger l{};
    l.l_onoff = on ? 1 : 0;
    l.l_linger = seconds;
    return setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0 ? 0 : fail();
}

int setBroadcast(int32_t s, bool on) {
    int v = on ? 1 : 0;
    return setsockopt(s, SOL_SOCKET, SO_BROADCAST, &v, sizeof v) == 0 ? 0 : fail();
}

int shutdownSocket(int32_t s, Shutdown how) {
    int h = how == Shutdown::Receive ? SHUT_RD : how == Shutdown::Send ? SHUT_WR : SHUT_RDWR;
    return shutdown(s, h) == 0 ? 0 : fail();
}

int connectStart(int32_t s, uint32_t addressNetOrder, uint16_t port) {
    if (addressNetOrder == 0) {
        // Windows refuses the "any" address as a destination; Linux would
        // quietly connect to the local host instead.
        lastErr = kAddrNotAvail;
        failedConnects.note(s, lastErr);
        return -1;
    }
    sockaddr_in sa = ipv4(addressNetOrder, port);
    if (connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) return 0;
    fail();
    if (lastErr != kInProgress && lastErr != kWouldBlock) failedConnects.note(s, lastErr);
    return -1;
}

int waitConnect(int32_t s, int seconds, bool &writable, bool &failed) {
    writable = failed = false;
    int early = 0;
    if (failedConnects.take(s, early)) {
        lastErr = early;
        failed = true;
        return 1;
    }
    if (s < 0 || s >= FD_SETSIZE) {
        lastErr = kNotSocket;
        return -1;
    }
    fd_set wr, ex;
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    FD_SET(s, &wr);
    FD_SET(s, &ex);
    timeval tv{seconds, 0};
    int n = select(s + 1, nullptr, &wr, &ex, &tv);
    if (n < 0) return fail();
    if (n == 0) {
        lastErr = kTimedOut;
        return 0;
    }
    writable = FD_ISSET(s, &wr);
    failed = FD_ISSET(s, &ex);
    // Linux marks a refused or unreachable connect writable; Windows puts
    // it in the exception set.  The pending error tells the two apart.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) {
        lastErr = fromErrno(err);
        writable = false;
        failed = true;
        return 1;
    }
    return int(writable) + int(failed);
}

// A signal does not end a blocking send or receive, as it would not on
// Windows: the call is simply made again.
int sendBytes(int32_t s, const void *data, int length) {
    ssize_t n;
    do n = send(s, data, size_t(length), MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n < 0 ? fail() : int(n);
}

int recvBytes(int32_t s, void *data, int length) {
    ssize_t n;
    do n = recv(s, data, size_t(length), 0);
    while (n < 0 && errno == EINTR);
    return n < 0 ? fail() : int(n);
}

int waitReadable(int32_t s, int milliseconds) {
    pollfd p{s, POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                           deadline - std::chrono::steady_clock::now())
                           .count());
        int n = poll(&p, 1, left > 0 ? left : 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail();
        if (n == 0) {
            lastErr = kTimedOut;
            return 0;
        }
        if (p.revents & POLLNVAL) {
            lastErr = kNotSocket;
            return -1;
        }
        // POLLHUP and POLLERR too: the receive reports them.
        return 1;
    }
}

int sendTo(int32_t s, const void *data, int length, uint32_t addressNetOrder, uint16_t port) {
    sockaddr_in sa = ipv4(addressNetOrder, port);
    ssize_t n = sendto(s, data, size_t(length), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&sa),
                       sizeof sa);
    return n < 0 ? fail() : int(n);
}

int recvFrom(int32_t s, void *data, int length, uint32_t &fromNetOrder, uint16_t &fromPort) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t n = recvfrom(s, data, size_t(length), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&sa),
                         &len);
    if (n < 0) return fail();
    fromNetOrder = sa.sin_addr.s_addr;
    fromPort = ntohs(sa.sin_port);
    return int(n);
}

int32_t listenTcp(uint16_t port, int backlog) {
    int32_t s = tcpSocket();
    if (s < 0) return -1;
    sockaddr_in sa = ipv4(htonl(INADDR_ANY), port);
    if (bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(s, backlog) != 0) {
        int err = fail();
        close(s);
        return err;
    }
    return s;
}

int localPort(int32_t s) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(s, reinterpret_cast<sockaddr *>(&sa), &len) != 0) return fail();
    return ntohs(sa.sin_port);
}

namespace {
// Accept errors that concern only the connection the accept would have
// taken (its peer reset or became unreachable first), or that nothing was
// left to take: the listener is as good as before.
bool onlyThatConnectionFailed(int e) {
    switch (e) {
    case EWOULDBLOCK:
#if EAGAIN != EWOULDBLOCK
    case EAGAIN:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
#ifdef ENONET
    case ENONET:
#endif
        return true;
    default: return false;
    }
}
}  // namespace

int32_t acceptWait(int32_t listener, int milliseconds, uint32_t &peerNetOrder) {
    // Non-blocking, so a connection that goes away between the wait and the
    // accept cannot hold the accept past the bound.
    if (setNonBlocking(listener, true) != 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                           deadline - std::chrono::steady_clock::now())
                           .count());
        pollfd p{listener, POLLIN, 0};
        int n = poll(&p, 1, left > 0 ? left : 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail();
        if (n == 0) {
            lastErr = kTimedOut;
            return -1;
        }
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        int s = accept4(listener, reinterpret_cast<sockaddr *>(&sa), &len, SOCK_CLOEXEC);
        if (s < 0 && onlyThatConnectionFailed(errno)) continue;
        if (s < 0) return fail();
        // Some systems hand the listener's mode on to the new socket.
        setNonBlocking(s, false);
        peerNetOrder = sa.sin_addr.s_addr;
        return s;
    }
}

uint32_t peerAddress(int32_t s) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getpeername(s, reinterpret_cast<sockaddr *>(&sa), &len) != 0) return 0;
    return sa.sin_addr.s_addr;
}

uint32_t dottedAddress(const char *text) { return inet_addr(text); }

uint32_t lookupHost(const char *name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) {
        lastErr = kHostNotFound;
        return 0;
    }
    uint32_t a = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
    return a;
}

int localAddresses(std::vector<uint32_t> &out) {
    out.clear();
    if (!started()) return -1;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return fail();
    // Windows names the host's own network addresses for the local host
    // name, and a loopback address only when the host has no other.
    std::vector<uint32_t> loopback;
    for (ifaddrs *i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        // An interface that is down has no address in use.
        if (!(i->ifa_flags & IFF_UP)) continue;
        uint32_t a = reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr;
        (ntohl(a) >> 24 == 127 ? loopback : out).push_back(a);
    }
    freeifaddrs(list);
    if (out.empty()) out = loopback;
    return 0;
}

void yield() { std::this_thread::yield(); }
void sleepMs(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace lanrpc::net
