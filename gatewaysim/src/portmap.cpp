// The portmapper (program 100000 version 2): NULL and GETPORT over TCP.
#include "gatewaysim/gateway.h"

namespace gatewaysim {
namespace {

constexpr uint32_t kNull = 0;
constexpr uint32_t kGetPort = 3;
constexpr uint32_t kTcp = 6;
constexpr uint32_t kGarbageArgs = 4;

Reply null(Gateway &, const Call &, std::unique_lock<std::mutex> &) { return {}; }

// Arguments: program, version, protocol, port.  Only TCP programs are
// registered; the version is not examined.
Reply getPort(Gateway &gw, const Call &call, std::unique_lock<std::mutex> &) {
    Reply r;
    if (call.args.size() < 16) {
        r.acceptStatus = kGarbageArgs;
        return r;
    }
    uint32_t port = call.arg(2) == kTcp ? gw.registeredPort(call.arg(0)) : 0;
    putWord(r.results, port);
    return r;
}

Installer install([](Gateway &g) {
    g.on(kPortmapProgram, kNull, null);
    g.on(kPortmapProgram, kGetPort, getPort);
});

}  // namespace
}  // namespace gatewaysim
