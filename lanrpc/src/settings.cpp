// Gateway settings and actions.  The fifteen settings differ only in their
// row of the table below: the procedure, the check of a written value and
// when the reply's value comes back to the caller.
// The caller's side is a 32-bit value by pointer, except for the host name,
// a text.  The four actions are bare calls answered by a status word.
#include "internal.h"

using namespace lanrpc;

namespace {

enum class Check {
    None,
    Switch,   // 0 or 1
    Byte,     // 0 to 255
    Text32,   // a text of at most 32 characters
};

enum class WriteBack {
    EveryAnswer,     // the reply's value, whatever the status and selector
    SuccessfulRead,  // only a read answered with status 0
};

struct Setting {
    int32_t procedure;
    Check check;
    WriteBack writeBack;
};

enum SettingId {
    CommTimeout,
    Hostname,
    StaticIpMode,
    IpNumber,
    Netmask,
    Gateway,
    Keepalive,
    GpibAddress,
    SystemController,
    RenMode,
    Eos8BitMode,
    AutoEosMode,
    EosActiveMode,
    EosChar,
    AgilentMode,
    kSettingCount,
};

constexpr Setting kSettings[] = {
    /* CommTimeout      */ {6, Check::None, WriteBack::EveryAnswer},
    /* Hostname         */ {7, Check::Text32, WriteBack::SuccessfulRead},
    /* StaticIpMode     */ {8, Check::Switch, WriteBack::EveryAnswer},
    /* IpNumber         */ {9, Check::None, WriteBack::SuccessfulRead},
    /* Netmask          */ {10, Check::None, WriteBack::SuccessfulRead},
    /* Gateway          */ {11, Check::None, WriteBack::SuccessfulRead},
    /* Keepalive        */ {12, Check::None, WriteBack::EveryAnswer},
    /* GpibAddress      */ {13, Check::None, WriteBack::EveryAnswer},
    /* SystemController */ {14, Check::Switch, WriteBack::EveryAnswer},
    /* RenMode          */ {15, Check::Switch, WriteBack::EveryAnswer},
    /* Eos8BitMode      */ {16, Check::Switch, WriteBack::EveryAnswer},
    /* AutoEosMode      */ {17, Check::Switch, WriteBack::EveryAnswer},
    /* EosActiveMode    */ {18, Check::Switch, WriteBack::EveryAnswer},
    /* EosChar          */ {19, Check::Byte, WriteBack::EveryAnswer},
    /* AgilentMode      */ {27, Check::Switch, WriteBack::EveryAnswer},
};

static_assert(sizeof kSettings / sizeof kSettings[0] == kSettingCount, "one row per setting");

constexpr int32_t kHostnameChars = 32;
constexpr int32_t kReloadConfig = 20;
constexpr int32_t kReloadFactory = 21;
constexpr int32_t kCommitConfig = 22;
constexpr int32_t kReboot = 23;

bool wordAccepted(Check check, int32_t value) {
    switch (check) {
    case Check::Switch:
        return value == 0 || value == 1;
    case Check::Byte:
        return value >= 0 && value <= 255;
    default:
        return true;
    }
}

bool writesBack(WriteBack rule, int32_t access, int32_t status) {
    return rule == WriteBack::EveryAnswer || successfulRead(access, status);
}

// A 32-bit setting: the selector and the caller's current value go out on a
// read as well as on a write; only a write is checked.
int32_t wordSetting(SettingId id, int32_t access, int32_t *value) {
    const Setting &row = kSettings[id];
    ConfigFrame f;
    f.procedure = row.procedure;
    f.selector = access;
    f.build = [&](uint8_t *call, int32_t &declared) -> int32_t {
        if (access == 1 && !wordAccepted(row.check, *value)) return 5;
        put32(call, 48, uint32_t(*value));
        declared = 8;
        return 0;
    };
    f.writeBack = [&](const uint8_t *reply, int32_t status) {
        if (writesBack(row.writeBack, access, status)) *value = get32s(reply, 32);
    };
    return runConfigFrame(f);
}

// A text setting: a read sends length 0 and does not look at the buffer; a
// write sends the text and never changes the caller's buffer.
int32_t textSetting(SettingId id, int32_t access, char *text) {
    const Setting &row = kSettings[id];
    ConfigFrame f;
    f.procedure = row.procedure;
    f.selector = access;
    f.build = [&](uint8_t *call, int32_t &declared) -> int32_t {
        int32_t n = 0;
        if (access == 1) {
            n = boundedLength(text, kHostnameChars);
            if (row.check == Check::Text32 && n > kHostnameChars) return 5;
            putText(call, 48, text, n);
        }
        declared = 8 + n + 3;
        return 0;
    };
    f.writeBack = [&](const uint8_t *reply, int32_t status) {
        if (writesBack(row.writeBack, access, status))
            copyReplyText(reply, 32, text, kHostnameChars);
    };
    return runConfigFrame(f);
}

int32_t action(int32_t procedure) {
    ConfigFrame f;
    f.procedure = procedure;
    return runConfigFrame(f);
}

}  // namespace

extern "C" {

LANRPC_API int32_t LANRPC_CALL lanrpc_comm_timeout(int32_t access, int32_t *value) {
    return wordSetting(CommTimeout, access, value);
}
LANRPC_API int32_t LANRPC_CALL lanrpc_hostname(int32_t access, char *name) {
    return textSetting(Hostname, access, name);
}
LANRPC_API int32_t LANRPC_CALL lanrpc_static_ip_mode(int32_t access, int32_t *value) {
    return wordSetting(StaticIpMode, access, value);
}
LANRPC_API int32_t LANRPC_CALL lanrpc_ip_number(int32_t access, int32_t *value) {
    return wordSetting(IpNumber, access, value);
}
LANRPC_API int32_t LANRPC_CALL lanrpc_netmask(int32_t access, int32_t *value) {
    return wordSetting(Netmask, access, value);
}
LANRPC_API int32_t LANRPC_CALL lanrpc_gateway(int32_t access, int32_t *value) {
    return wordSetting(Gateway, access, value);
}
LANRPC_API int32_t LANRPC_CALL lanrpc_keepalive(int32_t access, int32_t *value) {
    return wordSetting(Keepalive, access, value);
}
LANRPC_API int32_t LANRPC_CALL lanrpc_gpib_address(int32_t access, int32_t *value) {
    return wordSetting(GpibAddress, access, value);
}
LANRPC_API int32_t LANRPC_CALL lanrpc_system_controller(int32_t access, int32_t *value) {
    return wordSetting(SystemController, access, value);
}
LANRPC_API int32_t LANRPC_CALL lanrpc_ren_mode(int32_t access, int32_t *value) {
    return wordSetting(RenMode, access, value);
}
LANRPC_API int32_t LANRPC_CALL lanrpc_eos_8bit_mode(int32_t access, int32_t *value) {
    return wordSetting(Eos8BitMode, access, value);
}
LANRPC_API int32_t LANRPC_CALL lanrpc_auto_eos_mode(int32_t access, int32_t *value) {
    return wordSetting(AutoEosMode, access, value);
}
LANRPC_API int32_t LANRPC_CALL lanrpc_eos_active_mode(int32_t access, int32_t *value) {
    return wordSetting(EosActiveMode, access, value);
}
LANRPC_API int32_t LANRPC_CALL lanrpc_eos_char(int32_t access, int32_t *value) {
    return wordSetting(EosChar, access, value);
}
LANRPC_API int32_t LANRPC_CALL lanrpc_agilent_mode(int32_t access, int32_t *value) {
    return wordSetting(AgilentMode, access, value);
}

LANRPC_API int32_t LANRPC_CALL lanrpc_reload_config(void) { return action(kReloadConfig); }
LANRPC_API int32_t LANRPC_CALL lanrpc_reload_factory(void) { return action(kReloadFactory); }
LANRPC_API int32_t LANRPC_CALL lanrpc_commit_config(void) { return action(kCommitConfig); }
LANRPC_API int32_t LANRPC_CALL lanrpc_reboot(void) { return action(kReboot); }

}  // extern "C"
