// Configuration program procedures 6 to 23 and 27: the gateway's settings
// and the actions on them.
#include "gatewaysim/config_store.h"
#include "gatewaysim/gateway.h"

namespace gatewaysim {

GatewaySettings factorySettings() {
    using namespace config_proc;
    GatewaySettings s;
    s.words = {
        {CommTimeout, 120},       {StaticIpMode, 0},     {IpNumber, 0xC0A800FEu},
        {Netmask, 0xFFFFFF00u},   {DefaultRouter, 0xC0A80001u}, {Keepalive, 60},
        {GpibAddress, 21},        {SystemController, 1}, {RenMode, 1},
        {Eos8BitMode, 0},         {AutoEosMode, 0},      {EosActiveMode, 0},
        {EosChar, '\n'},          {AgilentMode, 0},
    };
    s.hostname = "elvarn-gw";
    return s;
}

namespace {

constexpr uint32_t kWrite = 1;
constexpr uint32_t kGarbageArgs = 4;

// A 32-bit setting.  Arguments: access selector, value (sent on a read as
// well, and ignored then).  Results: status word, the value now held.
Reply wordSetting(Gateway &gw, const Call &call, std::unique_lock<std::mutex> &) {
    auto &st = gw.state<ConfigStore>();
    uint32_t &held = st.current.words[call.procedure];
    if (call.args.size() < 8) return Reply{kGarbageArgs, {}, true};
    if (call.arg(0) == kWrite) held = call.arg(1);
    Reply r;
    putWord(r.results, 0);
    putWord(r.results, held);
    return r;
}

// The host name.  Arguments: access selector, then a string (length 0 on a
// read).  Results: status word, the name as a string.
Reply hostname(Gateway &gw, const Call &call, std::unique_lock<std::mutex> &) {
    auto &st = gw.state<ConfigStore>();
    uint32_t n = wordAt(call.args, 4);
    if (call.args.size() < 8 || call.args.size() - 8 < n) return Reply{kGarbageArgs, {}, true};
    if (call.arg(0) == kWrite)
        st.current.hostname.assign(call.args.begin() + 8, call.args.begin() + 8 + long(n));
    Reply r;
    putWord(r.results, 0);
    putOpaque(r.results, st.current.hostname);
    return r;
}

// An action: no arguments; the answer is a status word.
Reply action(Gateway &gw, const Call &call, std::unique_lock<std::mutex> &) {
    using namespace config_proc;
    auto &st = gw.state<ConfigStore>();
    switch (call.procedure) {
    case ReloadConfig:
        st.current = st.stored;
        break;
    case ReloadFactory:
        st.current = st.factory;
        break;
    case CommitConfig:
        st.stored = st.current;
        break;
    case Reboot:
        // What was not committed does not survive a restart.
        st.current = st.stored;
        ++st.reboots;
        break;
    }
    Reply r;
    putWord(r.results, 0);
    return r;
}

Installer install([](Gateway &g) {
    using namespace config_proc;
    for (uint32_t p : {CommTimeout, StaticIpMode, IpNumber, Netmask, DefaultRouter, Keepalive,
                       GpibAddress, SystemController, RenMode, Eos8BitMode, AutoEosMode,
                       EosActiveMode, EosChar, AgilentMode})
        g.on(kConfigProgram, p, wordSetting);
    g.on(kConfigProgram, Hostname, hostname);
    for (uint32_t p : {ReloadConfig, ReloadFactory, CommitConfig, Reboot})
        g.on(kConfigProgram, p, action);
});

}  // namespace
}  // namespace gatewaysim
