// Configuration program procedures 24, 25, 26, 10001 and 10002: what the
// gateway tells about itself.
#include <algorithm>

#include "gatewaysim/config_store.h"
#include "gatewaysim/gateway.h"

namespace gatewaysim {
namespace {

constexpr uint32_t kWrite = 1;
constexpr uint32_t kProcUnavail = 3;
constexpr uint32_t kGarbageArgs = 4;
constexpr size_t kFieldBytes = 8;

// The identity writes carry an access selector, a length word and eight
// bytes; the bytes, or nothing when the call is too short for them.
bool fieldBytes(const Call &call, Bytes &out) {
    if (call.args.size() < 8 + kFieldBytes) return false;
    out.assign(call.args.begin() + 8, call.args.begin() + 8 + kFieldBytes);
    return true;
}

// Results: status word, length, the text with its NUL (padded).
Reply fwRevision(Gateway &gw, const Call &call, std::unique_lock<std::mutex> &) {
    auto &st = gw.state<ConfigStore>();
    Bytes field;
    if (!fieldBytes(call, field)) return Reply{kGarbageArgs, {}, true};
    if (call.arg(0) == kWrite) {
        auto end = std::find(field.begin(), field.end(), 0);
        st.firmwareRevision.assign(field.begin(), end);
    }
    Reply r;
    putWord(r.results, 0);
    Bytes text(st.firmwareRevision.begin(), st.firmwareRevision.end());
    text.push_back(0);
    putWord(r.results, uint32_t(text.size()));
    r.results.insert(r.results.end(), text.begin(), text.end());
    r.results.resize((r.results.size() + 3) / 4 * 4, 0);
    return r;
}

// No arguments.  Results: status word, the identification text as a string.
Reply identification(Gateway &gw, const Call &, std::unique_lock<std::mutex> &) {
    auto &st = gw.state<ConfigStore>();
    if (!st.offerIdentification) return Reply{kProcUnavail, {}, true};
    Reply r;
    putWord(r.results, 0);
    putOpaque(r.results, st.identification);
    return r;
}

// No arguments.  Results: status word, count, one word per code.
Reply errorLog(Gateway &gw, const Call &, std::unique_lock<std::mutex> &) {
    auto &st = gw.state<ConfigStore>();
    Reply r;
    putWord(r.results, 0);
    putWord(r.results, uint32_t(st.errorLog.size()));
    for (uint32_t code : st.errorLog) putWord(r.results, code);
    return r;
}

// Results: status word, byte count 8, the eight bytes.
Reply serialNumber(Gateway &gw, const Call &call, std::unique_lock<std::mutex> &) {
    auto &st = gw.state<ConfigStore>();
    Bytes field;
    if (!fieldBytes(call, field)) return Reply{kGarbageArgs, {}, true};
    if (call.arg(0) == kWrite) std::copy(field.begin(), field.end(), st.serialNumber.begin());
    Reply r;
    putWord(r.results, 0);
    putWord(r.results, uint32_t(st.serialNumber.size()));
    r.results.insert(r.results.end(), st.serialNumber.begin(), st.serialNumber.end());
    return r;
}

// Results: status word, length 6, the six address bytes and two of padding.
Reply macAddress(Gateway &gw, const Call &call, std::unique_lock<std::mutex> &) {
    auto &st = gw.state<ConfigStore>();
    Bytes field;
    if (!fieldBytes(call, field)) return Reply{kGarbageArgs, {}, true};
    if (call.arg(0) == kWrite)
        std::copy(field.begin(), field.begin() + 6, st.macAddress.begin());
    Reply r;
    putWord(r.results, 0);
    putWord(r.results, uint32_t(st.macAddress.size()));
    r.results.insert(r.results.end(), st.macAddress.begin(), st.macAddress.end());
    r.results.insert(r.results.end(), 2, 0);
    return r;
}

Installer install([](Gateway &g) {
    using namespace config_proc;
    g.on(kConfigProgram, FwRevision, fwRevision);
    g.on(kConfigProgram, Identification, identification);
    g.on(kConfigProgram, ErrorLog, errorLog);
    g.on(kConfigProgram, SerialNumber, serialNumber);
    g.on(kConfigProgram, MacAddress, macAddress);
});

}  // namespace
}  // namespace gatewaysim
