// Configuration program procedure 1: the gateway's interface name.
#include "gatewaysim/config.h"
#include "gatewaysim/gateway.h"

namespace gatewaysim {
namespace {

constexpr uint32_t kInterfaceName = 1;
constexpr uint32_t kWrite = 1;
constexpr uint32_t kGarbageArgs = 4;

// Arguments: access selector, text length n, n text bytes.  Results: status
// word, length, text.  A selector other than write reads.
Reply interfaceName(Gateway &gw, const Call &call, std::unique_lock<std::mutex> &) {
    Reply r;
    auto &st = gw.state<ConfigState>();
    if (call.arg(0) == kWrite) {
        auto text = opaqueAt(call.args, 4);
        if (!text) {
            r.acceptStatus = kGarbageArgs;
            return r;
        }
        if (st.interfaceNameStatus == 0) st.interfaceName = *text;
    }
    const std::string &name = st.interfaceName;
    putWord(r.results, st.interfaceNameStatus);
    putWord(r.results, st.interfaceNameLength ? *st.interfaceNameLength : uint32_t(name.size()));
    r.results.insert(r.results.end(), name.begin(), name.end());
    r.results.insert(r.results.end(), (4 - name.size() % 4) % 4, 0);
    return r;
}

Installer install([](Gateway &g) { g.on(kConfigProgram, kInterfaceName, interfaceName); });

}  // namespace
}  // namespace gatewaysim
