// The gateway's listeners, connections, record framing, dispatch, faults and
// wire log.  The handler families live in files of their own.
#include "gatewaysim/gateway.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>

namespace gatewaysim {

// ---- encoding helpers --------------------------------------------------------

const char *serviceName(Service s) {
    switch (s) {
    case Service::Portmap: return "portmap";
    case Service::Core: return "core";
    case Service::Abort: return "abort";
    case Service::Config: return "config";
    case Service::ConfigDirect: return "config-direct";
    }
    return "?";
}

void putWord(Bytes &out, uint32_t v) {
    out.push_back(uint8_t(v >> 24));
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

uint32_t wordAt(const Bytes &b, size_t offset) {
    if (offset > b.size() || b.size() - offset < 4) return 0;
    return uint32_t(b[offset]) << 24 | uint32_t(b[offset + 1]) << 16 |
           uint32_t(b[offset + 2]) << 8 | uint32_t(b[offset + 3]);
}

static void putPadded(Bytes &out, const uint8_t *data, size_t n) {
    putWord(out, uint32_t(n));
    out.insert(out.end(), data, data + n);
    out.insert(out.end(), (4 - n % 4) % 4, 0);
}

void putOpaque(Bytes &out, const std::string &text) {
    putPadded(out, reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

void putOpaque(Bytes &out, const Bytes &data) { putPadded(out, data.data(), data.size()); }

std::optional<std::string> opaqueAt(const Bytes &b, size_t offset, size_t *next) {
    if (offset > b.size() || b.size() - offset < 4) return std::nullopt;
    size_t n = wordAt(b, offset);
    size_t start = offset + 4;
    if (n > b.size() - start) return std::nullopt;
    if (next) *next = start + n + (4 - n % 4) % 4;
    return std::string(b.begin() + start, b.begin() + start + n);
}

// ---- installers ---------------------------------------------------------------

namespace {
// Function-local, so that installers of other files may register during
// static initialisation in any order.
std::vector<std::function<void(Gateway &)>> &installers() {
    static std::vector<std::function<void(Gateway &)>> list;
    return list;
}
}  // namespace

Installer::Installer(std::function<void(Gateway &)> install) {
    installers().push_back(std::move(install));
}

// ---- the gateway --------------------------------------------------------------

namespace {

constexpr size_t kServices = 5;
constexpr uint32_t kLastFragment = 0x80000000u;
// A record bigger than this is taken as a broken stream and ends the
// connection; the client's own buffers are far smaller.
constexpr size_t kMaxRecord = 1 << 20;

size_t indexOf(Service s) { return size_t(s); }

uint32_t programOf(Service s) {
    switch (s) {
    case Service::Portmap: return kPortmapProgram;
    case Service::Core: return kCoreProgram;
    case Service::Abort: return kAbortProgram;
    case Service::Config:
    case Service::ConfigDirect: return kConfigProgram;
    }
    return 0;
}

bool isServiceProgram(uint32_t program) {
    return program == kPortmapProgram || program == kCoreProgram || program == kAbortProgram ||
           program == kConfigProgram;
}

bool sendAll(int fd, const uint8_t *data, size_t n) {
    while (n > 0) {
        ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data += sent;
        n -= size_t(sent);
    }
    return true;
}

// Reads exactly n bytes, appending them to `raw` as they arrive so that a
// record cut short still shows in the log.
bool readExact(int fd, size_t n, Bytes &raw) {
    uint8_t buf[4096];
    while (n > 0) {
        ssize_t got = ::recv(fd, buf, std::min(n, sizeof buf), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        raw.insert(raw.end(), buf, buf + got);
        n -= size_t(got);
    }
    return true;
}

// One whole record: `raw` is every byte received, marks included; `payload`
// the fragments' bodies joined.
bool readRecord(int fd, Bytes &raw, Bytes &payload) {
    for (;;) {
        size_t at = raw.size();
        if (!readExact(fd, 4, raw)) return false;
        uint32_t mark = wordAt(raw, at);
        size_t length = mark & ~kLastFragment;
        if (payload.size() + length > kMaxRecord) return false;
        at = raw.size();
        if (!readExact(fd, length, raw)) return false;
        payload.insert(payload.end(), raw.begin() + at, raw.end());
        if (mark & kLastFragment) return true;
    }
}

struct Header {
    uint32_t xid = 0, type = 0, rpcVersion = 0, program = 0, version = 0, procedure = 0;
    size_t argsAt = 0;
};

// Decodes the call header, credential and verifier included; false when the
// record is too short for them.
bool decodeHeader(const Bytes &p, Header &h) {
    if (p.size() < 8) return false;
    h.xid = wordAt(p, 0);
    h.type = wordAt(p, 4);
    if (h.type != 0) return true;
    if (p.size() < 32) return false;
    h.rpcVersion = wordAt(p, 8);
    h.program = wordAt(p, 12);
    h.version = wordAt(p, 16);
    h.procedure = wordAt(p, 20);
    size_t at = 24;
    for (int auth = 0; auth < 2; ++auth) {  // credential, then verifier
        if (p.size() - at < 8) return false;
        size_t length = wordAt(p, at + 4);
        if (length > 400) return false;
        length += (4 - length % 4) % 4;
        at += 8;
        if (p.size() - at < length) return false;
        at += length;
    }
    h.argsAt = at;
    return true;
}

struct Connection {
    Service service;
    int number = 0;
    int fd = -1;
    std::mutex fdMutex;  // guards fd against stop()'s shutdown racing the close
    std::thread thread;
    std::atomic<bool> done{false};
};

struct Listener {
    Service service;
    int fd = -1;  // non-blocking
    // Held while taking a connection off the queue and logging it, so a log
    // reader that finds the queue empty knows every connect is logged.
    std::mutex acceptMutex;
    std::thread thread;
};

struct PendingFault {
    uint32_t program;
    uint64_t at;  // the program's call count that triggers it
    Fault fault;
};

struct Entry {
    LogEntry entry;
    bool isCall = false;
    uint32_t program = 0;
};

}  // namespace

struct Gateway::Impl {
    explicit Impl(Gateway &g) : gw(g) {}

    Gateway &gw;

    // Lifecycle.  Lock order: listenMutex, a listener's acceptMutex,
    // lifeMutex, logMutex.  Listeners change under listenMutex (start and
    // stop only); connections under lifeMutex.
    mutable std::mutex listenMutex;
    std::vector<std::unique_ptr<Listener>> listeners;
    int wake[2] = {-1, -1};  // a pipe that stop() closes to end the accept loops
    std::mutex lifeMutex;
    std::condition_variable lifeCv;
    bool running = false;
    std::atomic<bool> stopping{false};
    std::list<std::unique_ptr<Connection>> connections;
    std::atomic<uint16_t> ports[kServices] = {};

    // Scripting.
    mutable std::mutex scriptMutex;
    std::map<std::pair<uint32_t, uint32_t>, Handler> handlers;
    std::map<uint32_t, uint16_t> registered;
    std::map<uint32_t, uint64_t> callCounts;
    std::vector<PendingFault> faults;

    // The wire log.
    mutable std::mutex logMutex;
    mutable std::condition_variable logCv;
    std::vector<Entry> entries;
    int nextConnection = 1;

    bool listen(Service s, uint16_t port);
    void acceptLoop(Listener &l);
    void acceptQueued(Listener &l);
    void addConnection(Listener &l, int fd);
    void syncAccepts();
    void serve(Connection &c);
    bool answer(Connection &c, const Bytes &payload);
    bool deliver(Connection &c, Bytes body, const Fault &fault);
    void closeConnection(Connection &c);
    Fault takeFault(uint32_t program);
    void append(Entry e);
    bool waitStopping(std::chrono::milliseconds ms);
};

void Gateway::Impl::append(Entry e) {
    {
        std::lock_guard l(logMutex);
        entries.push_back(std::move(e));
    }
    logCv.notify_all();
}

bool Gateway::Impl::listen(Service s, uint16_t port) {
    const char *name = serviceName(s);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::fprintf(stderr, "gatewaysim: %s: socket: %s\n", name, std::strerror(errno));
        return false;
    }
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, gw.options_.address.c_str(), &a.sin_addr) != 1) {
        std::fprintf(stderr, "gatewaysim: not an IPv4 address: %s\n", gw.options_.address.c_str());
        ::close(fd);
        return false;
    }
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
        std::fprintf(stderr, "gatewaysim: %s: cannot bind %s port %u: %s\n", name,
                     gw.options_.address.c_str(), unsigned(port), std::strerror(errno));
        ::close(fd);
        return false;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    auto l = std::make_unique<Listener>();
    l->service = s;
    l->fd = fd;
    ports[indexOf(s)] = ntohs(a.sin_port);
    listeners.push_back(std::move(l));
    return true;
}

void Gateway::Impl::acceptLoop(Listener &l) {
    for (;;) {
        pollfd p[2] = {{l.fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (stopping || p[1].revents) return;
        if (p[0].revents) acceptQueued(l);
    }
}

void Gateway::Impl::acceptQueued(Listener &l) {
    std::lock_guard a(l.acceptMutex);
    for (;;) {
        int fd = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);  // blocking, unlike l.fd
        if (fd >= 0) {
            addConnection(l, fd);
        } else if (errno != EINTR && errno != ECONNABORTED) {
            return;  // the queue is empty (or out of descriptors: the next poll retries)
        }
    }
}

void Gateway::Impl::addConnection(Listener &l, int fd) {
    std::lock_guard life(lifeMutex);
    if (stopping) {
        ::close(fd);
        return;
    }
    // Reap connections that have ended, so a long run does not pile up threads.
    for (auto it = connections.begin(); it != connections.end();) {
        if ((*it)->done) {
            (*it)->thread.join();
            it = connections.erase(it);
        } else {
            ++it;
        }
    }
    auto c = std::make_unique<Connection>();
    c->service = l.service;
    c->fd = fd;
    {
        std::lock_guard lg(logMutex);
        c->number = nextConnection++;
    }
    append({LogEntry{LogEntry::Connect, l.service, c->number, {}}});
    Connection &ref = *c;
    connections.push_back(std::move(c));
    ref.thread = std::thread([this, &ref] { serve(ref); });
}

// A client's connect() returns once the handshake is done, before the accept
// thread may have run: readers of the log take such connections first, so a
// connect that has returned is always in the log.
void Gateway::Impl::syncAccepts() {
    std::lock_guard l(listenMutex);
    for (auto &listener : listeners) acceptQueued(*listener);
}

void Gateway::Impl::serve(Connection &c) {
    for (;;) {
        Bytes raw, payload;
        bool whole = readRecord(c.fd, raw, payload);
        if (!raw.empty()) {
            Entry e{LogEntry{LogEntry::Record, c.service, c.number, raw}};
            Header h;
            if (decodeHeader(payload, h) && h.type == 0) {
                e.isCall = true;
                e.program = h.program;
            }
            append(std::move(e));
        }
        if (!whole || !answer(c, payload)) break;
    }
    closeConnection(c);
    c.done = true;
}

void Gateway::Impl::closeConnection(Connection &c) {
    // Logged first, so a test that sees the connection end finds the entry.
    append({LogEntry{LogEntry::Close, c.service, c.number, {}}});
    std::lock_guard l(c.fdMutex);
    if (c.fd >= 0) {
        ::shutdown(c.fd, SHUT_RDWR);
        ::close(c.fd);
        c.fd = -1;
    }
}

Fault Gateway::Impl::takeFault(uint32_t program) {
    std::lock_guard l(scriptMutex);
    uint64_t count = ++callCounts[program];
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (it->program == program && it->at == count) {
            Fault f = std::move(it->fault);
            faults.erase(it);
            return f;
        }
    }
    return {};
}

bool Gateway::Impl::waitStopping(std::chrono::milliseconds ms) {
    std::unique_lock l(lifeMutex);
    return lifeCv.wait_for(l, ms, [this] { return stopping.load(); });
}

// Handles one received record; false ends the connection.
bool Gateway::Impl::answer(Connection &c, const Bytes &payload) {
    Header h;
    if (!decodeHeader(payload, h) || h.type != 0) return true;  // nothing to answer
    Fault fault = takeFault(h.program);

    Reply reply;
    Bytes body;
    if (h.rpcVersion != 2) {
        // MSG_DENIED, RPC_MISMATCH, versions 2 to 2.
        for (uint32_t w : {h.xid, 1u, 1u, 0u, 2u, 2u}) putWord(body, w);
    } else {
        Call call;
        call.service = c.service;
        call.xid = h.xid;
        call.program = h.program;
        call.version = h.version;
        call.procedure = h.procedure;
        call.args.assign(payload.begin() + h.argsAt, payload.end());

        Handler handler;
        bool served;
        {
            std::lock_guard l(scriptMutex);
            auto it = handlers.find({h.program, h.procedure});
            if (it != handlers.end()) handler = it->second;
            // Each channel serves its own program; a program that is none of
            // the gateway's own is served wherever a handler for it exists.
            served = h.program == programOf(c.service);
            if (!served && !isServiceProgram(h.program)) {
                auto p = handlers.lower_bound({h.program, 0});
                served = p != handlers.end() && p->first.first == h.program;
            }
        }
        if (!served) {
            reply.acceptStatus = 1;
        } else if (!handler) {
            reply.acceptStatus = 3;
        } else {
            std::unique_lock l(gw.mutex_);
            reply = handler(gw, call, l);
        }
        if (!reply.send && fault.kind != Fault::CloseBefore && fault.kind != Fault::CloseMidway &&
            fault.kind != Fault::NoReply)
            return true;
        if (fault.kind == Fault::Results) reply.results = fault.results;
        if (fault.kind == Fault::AcceptStatus) {
            reply.acceptStatus = fault.value;
            if (fault.value != 0) reply.results.clear();
            if (fault.value == 2) {  // PROG_MISMATCH carries the supported versions
                uint32_t v = h.program == kPortmapProgram ? 2 : 1;
                putWord(reply.results, v);
                putWord(reply.results, v);
            }
        }
        if (fault.kind == Fault::HeaderOnly) reply.results.clear();
        uint32_t xid = h.xid;
        if (fault.kind == Fault::XidMinusOne) xid -= 1;
        if (fault.kind == Fault::XidPlusOne) xid += 1;
        putWord(body, xid);
        putWord(body, fault.kind == Fault::NotReply ? 0 : 1);
        putWord(body, 0);  // MSG_ACCEPTED
        putWord(body, 0);  // verifier AUTH_NONE
        putWord(body, 0);  // of length 0
        putWord(body, reply.acceptStatus);
        body.insert(body.end(), reply.results.begin(), reply.results.end());
        if (!reply.send) body.clear();
    }
    if (fault.kind == Fault::Denied) {
        body.clear();
        for (uint32_t w : {h.xid, 1u, 1u, 0u, 2u, 2u}) putWord(body, w);
    }
    if (fault.kind == Fault::Oversize) body.resize(fault.value, 0);
    return deliver(c, std::move(body), fault);
}

// Sends one reply body under its record mark, shaped by the fault.
bool Gateway::Impl::deliver(Connection &c, Bytes body, const Fault &fault) {
    switch (fault.kind) {
    case Fault::CloseBefore:
        return false;
    case Fault::NoReply:
        if (fault.value == 0) return true;  // silent; the connection stays open
        waitStopping(std::chrono::milliseconds(fault.value));
        return false;
    default:
        break;
    }
    Bytes wire;
    if (!body.empty() || fault.kind == Fault::Oversize) {
        uint32_t last = fault.kind == Fault::NotLastFragment ? 0 : kLastFragment;
        putWord(wire, last | uint32_t(body.size()));
        wire.insert(wire.end(), body.begin(), body.end());
    }
    switch (fault.kind) {
    case Fault::CloseMidway:
        sendAll(c.fd, wire.data(), std::min<size_t>(fault.value, wire.size()));
        return false;
    case Fault::Trickle: {
        int on = 1;
        ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        for (size_t i = 0; i < wire.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (!sendAll(c.fd, &wire[i], 1)) return false;
        }
        return true;
    }
    default:
        return sendAll(c.fd, wire.data(), wire.size());
    }
}

Gateway::Gateway(Options options) : impl_(std::make_unique<Impl>(*this)), options_(std::move(options)) {
    for (auto &install : installers()) install(*this);
}

Gateway::~Gateway() { stop(); }

bool Gateway::start() {
    Impl &m = *impl_;
    std::lock_guard listen(m.listenMutex);
    {
        std::lock_guard life(m.lifeMutex);
        if (m.running) return true;
        m.stopping = false;
    }
    if (::pipe2(m.wake, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "gatewaysim: pipe: %s\n", std::strerror(errno));
        return false;
    }
    bool ok = m.listen(Service::Portmap, options_.portmapPort) && m.listen(Service::Core, 0) &&
              m.listen(Service::Abort, 0);
    if (ok && options_.serveConfig) {
        ok = m.listen(Service::Config, 0);
        if (ok && options_.configDirectPort != 0)
            ok = m.listen(Service::ConfigDirect, options_.configDirectPort);
    }
    if (!ok) {
        for (auto &l : m.listeners) ::close(l->fd);
        m.listeners.clear();
        for (auto &p : m.ports) p = 0;
        ::close(m.wake[0]);
        ::close(m.wake[1]);
        m.wake[0] = m.wake[1] = -1;
        return false;
    }
    for (auto &l : m.listeners) {
        Listener &ref = *l;
        l->thread = std::thread([&m, &ref] { m.acceptLoop(ref); });
    }
    std::lock_guard life(m.lifeMutex);
    m.running = true;
    return true;
}

void Gateway::stop() {
    Impl &m = *impl_;
    {
        std::lock_guard life(m.lifeMutex);
        if (!m.running) return;
        m.stopping = true;
    }
    m.lifeCv.notify_all();
    { std::lock_guard l(mutex_); }  // a handler between its check and its wait sees the flag
    cv_.notify_all();

    {
        std::lock_guard listen(m.listenMutex);
        ::close(m.wake[1]);  // every accept loop's poll wakes on the closed pipe
        for (auto &l : m.listeners) {
            l->thread.join();
            ::close(l->fd);
        }
        m.listeners.clear();
        ::close(m.wake[0]);
        m.wake[0] = m.wake[1] = -1;
    }
    // Nothing adds connections any more.  On Linux a blocked recv() wakes on
    // shutdown(), not on close().
    for (auto &c : m.connections) {
        std::lock_guard l(c->fdMutex);
        if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
    for (auto &c : m.connections) c->thread.join();
    m.connections.clear();

    std::lock_guard life(m.lifeMutex);
    for (auto &p : m.ports) p = 0;
    m.running = false;
}

bool Gateway::stopping() const { return impl_->stopping; }

uint16_t Gateway::port(Service s) const { return impl_->ports[indexOf(s)]; }

void Gateway::setRegisteredPort(uint32_t program, uint16_t port) {
    std::lock_guard l(impl_->scriptMutex);
    impl_->registered[program] = port;
}

uint16_t Gateway::registeredPort(uint32_t program) const {
    {
        std::lock_guard l(impl_->scriptMutex);
        auto it = impl_->registered.find(program);
        if (it != impl_->registered.end()) return it->second;
    }
    if (program == kCoreProgram) return port(Service::Core);
    if (program == kConfigProgram) return port(Service::Config);
    return 0;
}

void Gateway::on(uint32_t program, uint32_t procedure, Handler handler) {
    std::lock_guard l(impl_->scriptMutex);
    impl_->handlers[{program, procedure}] = std::move(handler);
}

void Gateway::injectFault(uint32_t program, Fault fault, int nth) {
    std::lock_guard l(impl_->scriptMutex);
    uint64_t at = impl_->callCounts[program] + uint64_t(std::max(nth, 1));
    auto &faults = impl_->faults;
    faults.erase(std::remove_if(faults.begin(), faults.end(),
                                [&](const PendingFault &p) { return p.program == program && p.at == at; }),
                 faults.end());
    faults.push_back({program, at, std::move(fault)});
}

void Gateway::clearFaults() {
    std::lock_guard l(impl_->scriptMutex);
    impl_->faults.clear();
}

std::vector<LogEntry> Gateway::log() const {
    impl_->syncAccepts();
    std::lock_guard l(impl_->logMutex);
    std::vector<LogEntry> out;
    for (auto &e : impl_->entries) out.push_back(e.entry);
    return out;
}

std::vector<Bytes> Gateway::records(Service s) const {
    impl_->syncAccepts();
    std::lock_guard l(impl_->logMutex);
    std::vector<Bytes> out;
    for (auto &e : impl_->entries)
        if (e.entry.kind == LogEntry::Record && e.entry.service == s) out.push_back(e.entry.bytes);
    return out;
}

std::vector<Bytes> Gateway::records(uint32_t program) const {
    impl_->syncAccepts();
    std::lock_guard l(impl_->logMutex);
    std::vector<Bytes> out;
    for (auto &e : impl_->entries)
        if (e.entry.kind == LogEntry::Record && e.isCall && e.program == program)
            out.push_back(e.entry.bytes);
    return out;
}

static int countEntries(const std::vector<Entry> &entries, LogEntry::Kind kind, Service s) {
    return int(std::count_if(entries.begin(), entries.end(), [&](const Entry &e) {
        return e.entry.kind == kind && e.entry.service == s;
    }));
}

int Gateway::connects(Service s) const {
    impl_->syncAccepts();
    std::lock_guard l(impl_->logMutex);
    return countEntries(impl_->entries, LogEntry::Connect, s);
}

int Gateway::closes(Service s) const {
    impl_->syncAccepts();
    std::lock_guard l(impl_->logMutex);
    return countEntries(impl_->entries, LogEntry::Close, s);
}

void Gateway::clearLog() {
    impl_->syncAccepts();
    std::lock_guard l(impl_->logMutex);
    impl_->entries.clear();
}

bool Gateway::waitForLog(LogEntry::Kind kind, Service s, int count, int timeoutMs) const {
    impl_->syncAccepts();
    std::unique_lock l(impl_->logMutex);
    return impl_->logCv.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] {
        return countEntries(impl_->entries, kind, s) >= count;
    });
}

}  // namespace gatewaysim
