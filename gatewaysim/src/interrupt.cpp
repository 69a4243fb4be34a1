// Interrupt channel of the simulated gateway: registration of the client's
// listener, service requests enabled per link, and device_intr_srq calls on
// the connection back.
#include "gatewaysim/interrupt.h"

#include "gatewaysim/links.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace gatewaysim {
namespace {

constexpr uint32_t kCreateIntrChan = 25;
constexpr uint32_t kEnableSrq = 20;
constexpr uint32_t kDestroyIntrChan = 26;
constexpr uint32_t kInvalidLink = 4;
constexpr uint32_t kParameterError = 5;
constexpr uint32_t kNotEstablished = 6;
constexpr uint32_t kNotSupported = 8;
constexpr uint32_t kAlreadyEstablished = 29;
constexpr size_t kMaxHandle = 40;

Reply error(uint32_t code) {
    Reply r;
    putWord(r.results, code);
    return r;
}

// True while the client's end of the connection is open.
bool peerOpen(int fd) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return true;
    uint8_t b;
    return recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// Connects from the gateway's own address to the client's listener.
int connectBack(const std::string &from, uint32_t address, uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    bind(s, reinterpret_cast<sockaddr *>(&local), sizeof local);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(address);
    fcntl(s, F_SETFL, O_NONBLOCK);
    if (connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
        close(s);
        return -1;
    }
    pollfd p{s, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (poll(&p, 1, 2000) != 1 || getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
        err != 0) {
        close(s);
        return -1;
    }
    fcntl(s, F_SETFL, 0);
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

bool sendAll(int fd, const uint8_t *data, size_t n) {
    while (n > 0) {
        ssize_t k = send(fd, data, n, MSG_NOSIGNAL);
        if (k <= 0) return false;
        data += k;
        n -= size_t(k);
    }
    return true;
}

// device_intr_srq as a record: mark, call header, the handle as XDR opaque.
Bytes srqRecord(uint32_t xid, const Bytes &handle, SrqFault fault) {
    Bytes body;
    putWord(body, xid);
    putWord(body, 0);  // CALL
    putWord(body, 2);
    putWord(body, kInterruptProgram);
    putWord(body, 1);
    putWord(body, kDeviceIntrSrq);
    for (int i = 0; i < 4; ++i) putWord(body, 0);  // empty credential and verifier
    if (fault == SrqFault::ShortRecord) {
        putWord(body, 0);
    } else {
        putOpaque(body, handle);
        if (fault == SrqFault::BadHandleLength) {
            uint32_t n = uint32_t(handle.size()) + 100;
            for (int i = 0; i < 4; ++i) body[40 + i] = uint8_t(n >> (24 - 8 * i));
        }
    }
    Bytes record;
    putWord(record, 0x80000000u | uint32_t(body.size()));
    record.insert(record.end(), body.begin(), body.end());
    return record;
}

Reply enableSrq(Gateway &gw, const Call &call, std::unique_lock<std::mutex> &) {
    if (call.args.size() < 12) return error(kParameterError);
    auto &st = gw.state<InterruptState>();
    uint32_t link = call.arg(0);
    if (!gw.state<LinkState>().find(int32_t(link))) return error(kInvalidLink);
    bool enable = call.arg(1) != 0;
    auto handle = opaqueAt(call.args, 8);
    if (!handle || handle->size() > kMaxHandle) return error(kParameterError);
    if (enable)
        st.handles[link] = Bytes(handle->begin(), handle->end());
    else
        st.handles.erase(link);
    return error(0);
}

Reply destroyIntrChan(Gateway &gw, const Call &, std::unique_lock<std::mutex> &) {
    auto &st = gw.state<InterruptState>();
    if (!st.registered) return error(kNotEstablished);
    // Unregistered; the connection is left for the client to close.
    st.registered = false;
    return error(0);
}

Installer install([](Gateway &gw) {
    gw.on(kCoreProgram, kCreateIntrChan, createIntrChan);
    gw.on(kCoreProgram, kEnableSrq, enableSrq);
    gw.on(kCoreProgram, kDestroyIntrChan, destroyIntrChan);
});

}  // namespace

InterruptState::~InterruptState() {
    if (connection != -1) close(connection);
}

Reply createIntrChan(Gateway &gw, const Call &call, std::unique_lock<std::mutex> &) {
    if (call.args.size() < 20) return error(kParameterError);
    auto &st = gw.state<InterruptState>();
    InterruptState::Registration reg;
    reg.address = call.arg(0);
    reg.port = uint16_t(call.arg(1));
    reg.program = call.arg(2);
    reg.version = call.arg(3);
    reg.family = call.arg(4);
    if (reg.family != 0) return error(kNotSupported);
    if (reg.program != kInterruptProgram || reg.version != 1) return error(kParameterError);
    if (peerOpen(st.connection)) return error(kAlreadyEstablished);
    if (st.connection != -1) {
        close(st.connection);
        st.connection = -1;
    }
    auto refusal = st.refused.find(reg.address);
    if (refusal != st.refused.end()) return error(refusal->second);
    st.registrations.push_back(reg);
    st.registered = true;
    if (st.connectBack != InterruptState::Never) {
        // The client's listener takes the connection into its backlog, so
        // connecting before the reply goes out is safe.
        st.connection = connectBack(gw.options().address, reg.address, reg.port);
        if (st.connection != -1 && st.connectBack == InterruptState::CloseEarly)
            shutdown(st.connection, SHUT_WR);
    }
    return error(0);
}

bool sendServiceRequest(Gateway &gw, const Bytes &handle, SrqFault fault) {
    std::lock_guard<std::mutex> lock(gw.mutex());
    auto &st = gw.state<InterruptState>();
    if (st.connection == -1) return false;
    Bytes record = srqRecord(st.nextXid++, handle, fault);
    switch (fault) {
    case SrqFault::Split: {
        size_t cuts[] = {2, 30, record.size()};
        size_t at = 0;
        for (size_t cut : cuts) {
            if (!sendAll(st.connection, record.data() + at, cut - at)) return false;
            at = cut;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    case SrqFault::Double: {
        Bytes two = record;
        Bytes second = srqRecord(st.nextXid++, handle, SrqFault::None);
        two.insert(two.end(), second.begin(), second.end());
        return sendAll(st.connection, two.data(), two.size());
    }
    default:
        return sendAll(st.connection, record.data(), record.size());
    }
}

bool assertSrq(Gateway &gw, uint32_t link, SrqFault fault) {
    Bytes handle;
    {
        std::lock_guard<std::mutex> lock(gw.mutex());
        auto &st = gw.state<InterruptState>();
        auto it = st.handles.find(link);
        if (it == st.handles.end()) return false;
        handle = it->second;
    }
    return sendServiceRequest(gw, handle, fault);
}

bool waitInterruptClosed(Gateway &gw, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(gw.mutex());
            int fd = gw.state<InterruptState>().connection;
            if (fd != -1 && !peerOpen(fd)) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace gatewaysim
