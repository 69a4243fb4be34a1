// The UDP portmapper of a simulated gateway: answers GETPORT queries with the
// port that the TCP portmapper would name, or as the test scripts it.
#include "gatewaysim/discovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>

namespace gatewaysim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kGetPort = 3;
constexpr size_t kCallHeader = 40;

// True when `address` (network order) is one of this machine's own.
bool isOwnAddress(uint32_t address) {
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool own = false;
    for (ifaddrs *i = list; i && !own; i = i->ifa_next)
        own = i->ifa_addr && i->ifa_addr->sa_family == AF_INET &&
              reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr == address;
    freeifaddrs(list);
    return own;
}

struct Pending {
    Clock::time_point due;
    Bytes datagram;
    sockaddr_in to;
    in_addr source;  // any: the gateway's own address
};

// The answer to one query, or nothing when the query is not a GETPORT call.
std::optional<Bytes> answerFor(Gateway &gw, const Bytes &query) {
    if (query.size() < kCallHeader + 16) return std::nullopt;
    if (wordAt(query, 4) != 0 || wordAt(query, 12) != kPortmapProgram ||
        wordAt(query, 20) != kGetPort)
        return std::nullopt;
    uint32_t program = wordAt(query, kCallHeader);
    Bytes reply;
    putWord(reply, wordAt(query, 0));  // XID
    putWord(reply, 1);                 // REPLY
    putWord(reply, 0);                 // MSG_ACCEPTED
    putWord(reply, 0);                 // verifier AUTH_NONE, empty
    putWord(reply, 0);
    putWord(reply, 0);  // SUCCESS
    putWord(reply, gw.registeredPort(program));
    return reply;
}

// Sends an answer from the gateway's own address, so a client that finds
// the gateway by it reaches the gateway's TCP services there too.
void sendAnswer(int sock, const Pending &p, in_addr own) {
    in_addr source = p.source.s_addr != htonl(INADDR_ANY) ? p.source : own;
    iovec iov{const_cast<uint8_t *>(p.datagram.data()), p.datagram.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr_in *>(&p.to);
    msg.msg_namelen = sizeof p.to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (source.s_addr != htonl(INADDR_ANY)) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_spec_dst = source;
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
    sendmsg(sock, &msg, 0);
}

void respond(Gateway &gw, DiscoveryState &st) {
    in_addr source{};
    inet_pton(AF_INET, gw.options().address.c_str(), &source);
    std::deque<Pending> pending;
    while (st.running.load()) {
        int waitMs = 20;
        auto now = Clock::now();
        while (!pending.empty() && pending.front().due <= now) {
            sendAnswer(st.sock, pending.front(), source);
            pending.pop_front();
        }
        if (!pending.empty()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            pending.front().due - now)
                            .count();
            if (left < waitMs) waitMs = int(left) + 1;
        }
        pollfd p{st.sock, POLLIN, 0};
        if (poll(&p, 1, waitMs) <= 0) continue;
        uint8_t buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(st.sock, buf, sizeof buf, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr *>(&from), &len);
        if (n < 0) continue;
        if (st.localSendersOnly && !isOwnAddress(from.sin_addr.s_addr)) continue;
        Bytes query(buf, buf + n);
        // The port is looked up before the gateway's lock is taken: the
        // scripting calls take it themselves.
        std::optional<Bytes> reply = answerFor(gw, query);
        DiscoveryAnswer answer;
        {
            std::lock_guard<std::mutex> lock(gw.mutex());
            st.queries.push_back({query, ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)});
            answer = st.answer;
            if (!reply || answer.kind == DiscoveryAnswer::Silent) continue;
            if (int(st.queries.size()) <= answer.skipFirst) continue;
            ++st.answered;
        }
        if (answer.kind == DiscoveryAnswer::PortZero) {
            reply->resize(24);
            putWord(*reply, 0);
        }
        if (answer.kind == DiscoveryAnswer::Short && answer.shortLength < reply->size())
            reply->resize(answer.shortLength);
        if (answer.padTo > reply->size()) reply->resize(answer.padTo);
        auto due = Clock::now() + std::chrono::milliseconds(answer.delayMs);
        for (int i = 0; i < answer.copies; ++i) pending.push_back({due, *reply, from, in_addr{}});
        for (uint32_t extra : answer.alsoFrom)
            pending.push_back({due, *reply, from, in_addr{htonl(extra)}});
    }
}

}  // namespace

DiscoveryState::~DiscoveryState() {
    running.store(false);
    if (thread.joinable()) thread.join();
    if (sock != -1) close(sock);
}

bool serveDiscovery(Gateway &gw, const std::string &address, uint16_t port,
                    bool localSendersOnly) {
    std::lock_guard<std::mutex> lock(gw.mutex());
    DiscoveryState &st = gw.state<DiscoveryState>();
    if (st.running.load()) return true;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
        bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        std::fprintf(stderr, "gatewaysim: cannot bind UDP %s:%u: %s\n", address.c_str(),
                     unsigned(port), std::strerror(errno));
        close(s);
        return false;
    }
    st.sock = s;
    st.localSendersOnly = localSendersOnly;
    st.running.store(true);
    st.thread = std::thread(respond, std::ref(gw), std::ref(st));
    return true;
}

void stopDiscovery(Gateway &gw) {
    std::thread t;
    int s = -1;
    {
        std::lock_guard<std::mutex> lock(gw.mutex());
        DiscoveryState &st = gw.state<DiscoveryState>();
        st.running.store(false);
        t = std::move(st.thread);
    }
    if (t.joinable()) t.join();
    {
        std::lock_guard<std::mutex> lock(gw.mutex());
        DiscoveryState &st = gw.state<DiscoveryState>();
        s = st.sock;
        st.sock = -1;
    }
    if (s != -1) close(s);
}

void setDiscoveryAnswer(Gateway &gw, const DiscoveryAnswer &answer) {
    std::lock_guard<std::mutex> lock(gw.mutex());
    gw.state<DiscoveryState>().answer = answer;
}

std::vector<DiscoveryQuery> discoveryQueries(Gateway &gw) {
    std::lock_guard<std::mutex> lock(gw.mutex());
    return gw.state<DiscoveryState>().queries;
}

}  // namespace gatewaysim
