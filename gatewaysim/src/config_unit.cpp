// Configuration program procedures 28 and 29: the GPIB-side unit's
// activation state and address table.
#include "gatewaysim/config_store.h"
#include "gatewaysim/gateway.h"

namespace gatewaysim {
namespace {

constexpr uint32_t kWrite = 1;
constexpr uint32_t kGarbageArgs = 4;
constexpr size_t kPairs = 16;

// Arguments: access selector, value.  Results: status word, the state now.
Reply activation(Gateway &gw, const Call &call, std::unique_lock<std::mutex> &) {
    auto &st = gw.state<ConfigStore>();
    if (call.args.size() < 8) return Reply{kGarbageArgs, {}, true};
    if (call.arg(0) == kWrite) st.activation = call.arg(1);
    Reply r;
    putWord(r.results, 0);
    putWord(r.results, st.activation);
    return r;
}

// Arguments: access selector, 16 pairs (primary, secondary).  Results:
// status word, the 16 pairs the unit now holds.
Reply addressTable(Gateway &gw, const Call &call, std::unique_lock<std::mutex> &) {
    auto &st = gw.state<ConfigStore>();
    if (call.args.size() < 4 + 8 * kPairs) return Reply{kGarbageArgs, {}, true};
    if (call.arg(0) == kWrite)
        for (size_t i = 0; i < kPairs; ++i)
            st.addressTable[i] = {call.arg(1 + 2 * i), call.arg(2 + 2 * i)};
    Reply r;
    putWord(r.results, 0);
    for (auto &[primary, secondary] : st.addressTable) {
        putWord(r.results, primary);
        putWord(r.results, secondary);
    }
    return r;
}

Installer install([](Gateway &g) {
    g.on(kConfigProgram, config_proc::Activation, activation);
    g.on(kConfigProgram, config_proc::AddressTable, addressTable);
});

}  // namespace
}  // namespace gatewaysim
