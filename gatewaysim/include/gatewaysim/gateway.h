// gatewaysim: a simulated LAN-to-GPIB gateway.
//
// It serves the ONC RPC portmapper (TCP 111), the lanrpc core and abort
// channels, and the gateway configuration program (on a port it registers
// with the portmapper, and directly on 5556).  Every record it receives is
// logged byte for byte, and every connect and close, so tests can assert
// what went over the wire.  Each family of procedures installs its handlers
// from a file of its own (see Handler and Gateway::on()).
//
// This code is written apart from the client library on purpose: it decodes
// and encodes every record itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

namespace gatewaysim {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kPortmapProgram = 100000;
constexpr uint32_t kCoreProgram = 395183;
constexpr uint32_t kAbortProgram = 395184;
constexpr uint32_t kInterruptProgram = 395185;
constexpr uint32_t kConfigProgram = 1515151515u;

// The TCP services of one gateway.  ConfigDirect is the configuration
// program on its fixed port 5556; Config is the same program on the port the
// portmapper names.
enum class Service { Portmap, Core, Abort, Config, ConfigDirect };
const char *serviceName(Service s);

// Big-endian helpers for building and reading records.
void putWord(Bytes &out, uint32_t v);
uint32_t wordAt(const Bytes &b, size_t offset);  // 0 past the end
void putOpaque(Bytes &out, const std::string &text);  // length, bytes, padding
void putOpaque(Bytes &out, const Bytes &data);
// The XDR opaque or string at `offset`: its bytes, or nothing when the length
// word runs past the end.  `next` (if given) gets the offset after its padding.
std::optional<std::string> opaqueAt(const Bytes &b, size_t offset, size_t *next = nullptr);

// One decoded call.  `args` are the bytes after the 40-byte call header.
struct Call {
    Service service;
    uint32_t xid = 0;
    uint32_t program = 0, version = 0, procedure = 0;
    Bytes args;
    uint32_t arg(size_t index) const { return wordAt(args, index * 4); }
};

// What a handler answers.  `results` follow the 24-byte reply header.
struct Reply {
    uint32_t acceptStatus = 0;  // 0 SUCCESS, 1 PROG_UNAVAIL, 2 PROG_MISMATCH, 3 PROC_UNAVAIL
    Bytes results;
    bool send = true;  // false: no reply at all
};

class Gateway;
// Handlers run with the gateway's mutex held (the lock passed in), one call
// at a time; a handler that waits uses gateway.cv() with that lock.
using Handler = std::function<Reply(Gateway &, const Call &, std::unique_lock<std::mutex> &)>;

// A fault applied to one reply instead of (or on top of) the normal answer.
struct Fault {
    enum Kind {
        None,
        XidMinusOne,    // reply XID one less than the call's
        XidPlusOne,     // one more
        NotReply,       // message type 0 (CALL) instead of 1
        Denied,         // reply status 1 (MSG_DENIED)
        AcceptStatus,   // accept status `value` (1-3)
        HeaderOnly,     // a record of only the 24 header bytes
        Oversize,       // results padded so the record is `value` bytes after its mark (> 1112)
        Trickle,        // the normal reply, sent one byte per send
        CloseBefore,    // close the connection instead of replying
        CloseMidway,    // send the first `value` bytes of the reply, then close
        NoReply,        // send nothing; close after `value` ms (0: keep open until stop)
        Results,        // reply with `results` in place of the handler's results
        NotLastFragment,  // the normal reply with bit 31 of its record mark clear
    } kind = None;
    uint32_t value = 0;
    Bytes results;

    Fault() = default;
    Fault(Kind k, uint32_t v = 0) : kind(k), value(v) {}
    // A reply whose results are `r` (Results).
    static Fault withResults(Bytes r) {
        Fault f(Results);
        f.results = std::move(r);
        return f;
    }
};

// One line of the wire log.
struct LogEntry {
    enum Kind { Connect, Record, Close } kind;
    Service service;
    int connection;  // a number per accepted connection, from 1
    Bytes bytes;     // Record: the whole record as received, record mark included
};

struct Options {
    std::string address = "127.0.0.1";
    uint16_t portmapPort = 111;
    uint16_t configDirectPort = 5556;  // 0: do not serve the direct port
    bool serveConfig = true;           // false: no configuration listener at all
};

class Gateway {
public:
    explicit Gateway(Options options = {});
    ~Gateway();
    Gateway(const Gateway &) = delete;
    Gateway &operator=(const Gateway &) = delete;

    // Binds and starts every listener; false (with a message on stderr)
    // when a port cannot be bound.
    bool start();
    void stop();

    uint16_t port(Service s) const;  // bound port of a service, 0 if none

    // ---- scripting (thread-safe) ----
    // Port the portmapper answers for a program; 0 = not registered.  By
    // default core and configuration are registered at their bound ports.
    void setRegisteredPort(uint32_t program, uint16_t port);
    uint16_t registeredPort(uint32_t program) const;  // what the portmapper answers
    // Replaces or adds the handler of one procedure of one program.
    void on(uint32_t program, uint32_t procedure, Handler handler);
    // The `nth` call (1 = the next) of `program` from now gets `fault`.
    void injectFault(uint32_t program, Fault fault, int nth = 1);
    void clearFaults();

    // ---- the wire log (thread-safe) ----
    // A connect that has returned to the client is always in the log, and a
    // record is logged before its reply is sent.  A close by the client
    // reaches the log a moment later: use waitForLog for it.
    std::vector<LogEntry> log() const;
    std::vector<Bytes> records(Service s) const;  // records received on a service
    std::vector<Bytes> records(uint32_t program) const;  // by the call's program word
    int connects(Service s) const;
    int closes(Service s) const;  // connections that ended, by either side
    void clearLog();
    // Waits until the log holds at least `count` entries of `kind` on `s`;
    // false on time-out.
    bool waitForLog(LogEntry::Kind kind, Service s, int count, int timeoutMs = 2000) const;

    // ---- state shared by the handler families ----
    std::mutex &mutex() { return mutex_; }
    std::condition_variable &cv() { return cv_; }
    // True once stop() has begun.  A handler waiting on cv() must include it
    // in its wake-up condition (stop() notifies cv()), or stop() cannot join
    // its thread.  Do not hold mutex() while calling stop().
    bool stopping() const;
    // Per-family state, created on first use; lock mutex() around access
    // from outside a handler.
    template <class T>
    T &state() {
        auto &slot = states_[std::type_index(typeid(T))];
        if (!slot) slot = std::make_shared<T>();
        return *static_cast<T *>(slot.get());
    }

    const Options &options() const { return options_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    Options options_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::type_index, std::shared_ptr<void>> states_;
};

// Each handler family registers an installer; every Gateway runs all of
// them when it is constructed.  Use in a family's .cpp:
//   static gatewaysim::Installer reg([](gatewaysim::Gateway &g) { g.on(...); });
struct Installer {
    explicit Installer(std::function<void(Gateway &)> install);
};

}  // namespace gatewaysim
