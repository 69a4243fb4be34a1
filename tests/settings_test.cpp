// Gateway settings and actions against the simulated gateway.
#include <climits>
#include <cstdio>
#include <cstring>

#include "config_fixture.h"

using namespace support;
using gatewaysim::Fault;

namespace {

using WordExport = int32_t (*)(int32_t, int32_t *);
enum class Check { None, Switch, Byte };
enum class WriteBack { EveryAnswer, SuccessfulRead };

struct Row {
    const char *name;
    WordExport fn;
    uint32_t procedure;
    Check check;
    WriteBack writeBack;
};

// Every 32-bit setting: its procedure, what a write must pass, and when the
// reply's value comes back into the caller's variable.
const Row kRows[] = {
    {"comm_timeout", lanrpc_comm_timeout, 6, Check::None, WriteBack::EveryAnswer},
    {"static_ip_mode", lanrpc_static_ip_mode, 8, Check::Switch, WriteBack::EveryAnswer},
    {"ip_number", lanrpc_ip_number, 9, Check::None, WriteBack::SuccessfulRead},
    {"netmask", lanrpc_netmask, 10, Check::None, WriteBack::SuccessfulRead},
    {"gateway", lanrpc_gateway, 11, Check::None, WriteBack::SuccessfulRead},
    {"keepalive", lanrpc_keepalive, 12, Check::None, WriteBack::EveryAnswer},
    {"gpib_address", lanrpc_gpib_address, 13, Check::None, WriteBack::EveryAnswer},
    {"system_controller", lanrpc_system_controller, 14, Check::Switch, WriteBack::EveryAnswer},
    {"ren_mode", lanrpc_ren_mode, 15, Check::Switch, WriteBack::EveryAnswer},
    {"eos_8bit_mode", lanrpc_eos_8bit_mode, 16, Check::Switch, WriteBack::EveryAnswer},
    {"auto_eos_mode", lanrpc_auto_eos_mode, 17, Check::Switch, WriteBack::EveryAnswer},
    {"eos_active_mode", lanrpc_eos_active_mode, 18, Check::Switch, WriteBack::EveryAnswer},
    {"eos_char", lanrpc_eos_char, 19, Check::Byte, WriteBack::EveryAnswer},
    {"agilent_mode", lanrpc_agilent_mode, 27, Check::Switch, WriteBack::EveryAnswer},
};

void PrintTo(const Row &r, std::ostream *os) { *os << r.name; }

// Values a write must refuse, and values at the edges it must send as they
// stand.
std::vector<int32_t> refused(Check c) {
    switch (c) {
    case Check::Switch: return {2, -1, INT32_MIN};
    case Check::Byte: return {-1, 256, INT32_MAX};
    default: return {};
    }
}
std::vector<int32_t> accepted(Check c) {
    switch (c) {
    case Check::Switch: return {0, 1};
    case Check::Byte: return {0, 255};
    default: return {INT32_MIN, -5, 0, 31, INT32_MAX};
    }
}

class SettingTest : public ConfigTest, public ::testing::WithParamInterface<Row> {
protected:
    const Row &row() { return GetParam(); }
    bool everyAnswer() { return row().writeBack == WriteBack::EveryAnswer; }
    void storeValue(uint32_t v) {
        store([&](gatewaysim::ConfigStore &s) { s.current.words[row().procedure] = v; });
    }
    uint32_t storedValue() {
        return store([&](gatewaysim::ConfigStore &s) { return s.current.words[row().procedure]; });
    }
    // The one call on the wire: 48 bytes of record, the selector and value.
    void expectCall(uint32_t selector, int32_t value) {
        auto got = configCalls();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].size(), 52u);
        EXPECT_EQ(got[0].mark(), 0x80000030u);
        EXPECT_EQ(got[0].procedure(), row().procedure);
        EXPECT_EQ(got[0].word(44), selector);
        EXPECT_EQ(got[0].sword(48), value);
    }
};

// A read sends the variable's current contents unchecked, and the value the
// gateway holds comes back.
TEST_P(SettingTest, ReadSendsCurrentValueAndReturnsStored) {
    storeValue(0x01020304);
    int32_t v = 1000;  // out of range for every checked setting: a read does not look
    EXPECT_EQ(row().fn(0, &v), 0);
    EXPECT_EQ(v, 0x01020304);
    expectCall(0, 1000);
}

TEST_P(SettingTest, WriteSendsAcceptedValuesUnchanged) {
    for (int32_t value : accepted(row().check)) {
        gw.clearLog();
        int32_t v = value;
        ASSERT_EQ(row().fn(1, &v), 0) << value;
        expectCall(1, value);
        EXPECT_EQ(int32_t(storedValue()), value);
    }
}

TEST_P(SettingTest, WriteRefusesOutOfRangeAndSendsNothing) {
    for (int32_t value : refused(row().check)) {
        int32_t v = value;
        EXPECT_EQ(row().fn(1, &v), 5) << value;
        EXPECT_EQ(v, value);
    }
    expectNothingSent();
}

TEST_P(SettingTest, SelectorOtherThanReadOrWriteSendsNothing) {
    int32_t v = 0;
    EXPECT_EQ(row().fn(7, &v), 5);
    EXPECT_EQ(row().fn(-1, &v), 5);
    EXPECT_EQ(row().fn(INT32_MIN, &v), 5);
    expectNothingSent();
}

// The gateway reports another value than was written.
TEST_P(SettingTest, WriteAnsweredTakesReportedValueOnlyWithEveryAnswer) {
    int32_t v = 1;
    answerNext(words({0, 20}));
    EXPECT_EQ(row().fn(1, &v), 0);
    EXPECT_EQ(v, everyAnswer() ? 20 : 1);
}

TEST_P(SettingTest, NonzeroStatusIsTheResult) {
    for (int32_t access : {0, 1}) {
        int32_t v = 1;
        answerNext(words({3, 20}));
        EXPECT_EQ(row().fn(access, &v), 3);
        EXPECT_EQ(v, everyAnswer() ? 20 : 1) << "access " << access;
    }
}

// A reply that ends after its status word carries no value: 0 where every
// answer is written back.
TEST_P(SettingTest, ReplyEndingAfterStatusWord) {
    for (uint32_t status : {0u, 3u}) {
        int32_t v = 1;
        answerNext(words({status}));
        EXPECT_EQ(row().fn(1, &v), int32_t(status));
        EXPECT_EQ(v, everyAnswer() ? 0 : 1) << "write, status " << status;
    }
    for (uint32_t status : {0u, 3u}) {
        int32_t v = 1;
        answerNext(words({status}));
        EXPECT_EQ(row().fn(0, &v), int32_t(status));
        // Every rule that writes back takes the missing value word as 0.
        EXPECT_EQ(v, everyAnswer() || status == 0 ? 0 : 1) << "read, status " << status;
    }
}

TEST_P(SettingTest, TransportFailureIsMinusOneAndLeavesVariable) {
    int32_t v = 1;
    failNext(fault(Fault::CloseBefore));
    EXPECT_EQ(row().fn(0, &v), -1);
    EXPECT_EQ(v, 1);
}

INSTANTIATE_TEST_SUITE_P(Settings, SettingTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &i) { return std::string(i.param.name); });

// ---- IPv4 numbers: the first octet of the dotted form leads on the wire ----

using Ipv4Test = ConfigTest;

TEST_F(Ipv4Test, ReadTakesDottedOrderAsMostSignificantFirst) {
    answerNext(words({0}) + Bytes{0xC0, 0xA8, 0x01, 0x0A});
    int32_t v = 0;
    EXPECT_EQ(lanrpc_ip_number(0, &v), 0);
    EXPECT_EQ(uint32_t(v), 0xC0A8010Au);  // 192.168.1.10
}

TEST_F(Ipv4Test, MaskWrittenInDottedOrder) {
    int32_t mask = -256;  // 255.255.255.0
    EXPECT_EQ(lanrpc_netmask(1, &mask), 0);
    auto got = configCalls(10);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Bytes(got[0].bytes.begin() + 48, got[0].bytes.begin() + 52),
              (Bytes{0xFF, 0xFF, 0xFF, 0x00}));
    EXPECT_EQ(mask, -256);
}

TEST_F(Ipv4Test, ReadAnsweredWithStatusLeavesVariable) {
    int32_t v = 7;
    answerNext(words({2, 0xC0A8010A}));
    EXPECT_EQ(lanrpc_gateway(0, &v), 2);
    EXPECT_EQ(v, 7);
}

// ---- the host name --------------------------------------------------------

using HostnameTest = ConfigTest;

TEST_F(HostnameTest, ReadSendsLengthZeroAndNoText) {
    store([](gatewaysim::ConfigStore &s) { s.current.hostname = "lab-gw7"; });
    char name[40];
    std::memset(name, 'x', sizeof name);
    EXPECT_EQ(lanrpc_hostname(0, name), 0);
    EXPECT_STREQ(name, "lab-gw7");
    auto got = configCalls(7);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].length(), 52u);
    EXPECT_EQ(got[0].word(44), 0u);
    EXPECT_EQ(got[0].word(48), 0u);
    EXPECT_EQ(got[0].word(52), 0u);
}

// Record lengths of the padded form: 8 + n + 3 declared, rounded up.
TEST_F(HostnameTest, WriteSendsTextInPaddedForm) {
    struct Case {
        std::string text;
        uint32_t recordLength;
    } cases[] = {
        {"", 52},
        {"labX", 56},
        {"lab-5", 56},
        {std::string(32, 'h'), 84},
    };
    for (auto &c : cases) {
        gw.clearLog();
        char name[40];
        std::snprintf(name, sizeof name, "%s", c.text.c_str());
        ASSERT_EQ(lanrpc_hostname(1, name), 0) << c.text;
        EXPECT_EQ(std::string(name), c.text) << "a write leaves the caller's text";
        auto got = configCalls(7);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].length(), c.recordLength) << c.text;
        EXPECT_EQ(got[0].word(44), 1u);
        EXPECT_EQ(got[0].text(48), c.text);
        for (size_t i = 52 + c.text.size(); i < got[0].size(); ++i)
            EXPECT_EQ(got[0].bytes[i], 0) << "byte " << i << " of " << c.text;
        EXPECT_EQ(store([](gatewaysim::ConfigStore &s) { return s.current.hostname; }), c.text);
    }
}

TEST_F(HostnameTest, WriteOfMoreThan32CharactersSendsNothing) {
    std::string longer(33, 'h');
    char name[40];
    std::snprintf(name, sizeof name, "%s", longer.c_str());
    EXPECT_EQ(lanrpc_hostname(1, name), 5);
    EXPECT_EQ(lanrpc_hostname(2, name), 5);
    expectNothingSent();
}

// What a read-back writes into a 33-byte buffer (a sentinel beyond it).
TEST_F(HostnameTest, ReadBackStaysWithinBufferAndReply) {
    struct Case {
        const char *what;
        int32_t access;
        Bytes results;
        int32_t result;
        std::string expected;  // the buffer's 33 bytes after the call
    } cases[] = {
        {"7 characters", 0, words({0, 7}) + textBytes("abcdefg") + Bytes{0}, 0,
         "abcdefg" + std::string(1, '\0') + std::string(25, '.')},
        {"empty", 0, words({0, 0}), 0, std::string(1, '\0') + std::string(32, '.')},
        {"33 characters cut to 32", 0, words({0, 33}) + textBytes(std::string(33, 'n')) + Bytes{0, 0, 0}, 0,
         std::string(32, 'n') + std::string(1, '\0')},
        {"negative length", 0, words({0, 0xFFFFFFFF}) + textBytes("abcd"), 0,
         std::string(1, '\0') + std::string(32, '.')},
        {"length 10, 4 bytes arrived", 0, words({0, 10}) + textBytes("abcd"), 0,
         "abcd" + std::string(7, '\0') + std::string(22, '.')},
        {"status 2", 0, words({2, 4}) + textBytes("abcd"), 2, std::string(33, '.')},
        {"write of an empty text answered", 1, words({0, 4}) + textBytes("abcd"), 0,
         std::string(1, '\0') + std::string(32, '.')},
    };
    for (auto &c : cases) {
        char name[40];
        std::memset(name, '.', sizeof name);
        if (c.access == 1) name[0] = '\0';
        answerNext(c.results);
        EXPECT_EQ(lanrpc_hostname(c.access, name), c.result) << c.what;
        EXPECT_EQ(std::string(name, 33), c.expected) << c.what;
        EXPECT_EQ(std::string(name + 33, 7), std::string(7, '.')) << c.what;
    }
}

TEST_F(HostnameTest, TransportFailureLeavesBuffer) {
    char name[40] = "keep";
    failNext(fault(Fault::CloseMidway, 20));
    EXPECT_EQ(lanrpc_hostname(0, name), -1);
    EXPECT_STREQ(name, "keep");
}

// ---- the actions -------------------------------------------------------

struct Action {
    const char *name;
    int32_t (*fn)();
    uint32_t procedure;
};
const Action kActions[] = {
    {"reload_config", lanrpc_reload_config, 20},
    {"reload_factory", lanrpc_reload_factory, 21},
    {"commit_config", lanrpc_commit_config, 22},
    {"reboot", lanrpc_reboot, 23},
};

using ActionTest = ConfigTest;

TEST_F(ActionTest, EachSendsBareCallAndReturnsStatusWord) {
    for (auto &a : kActions) {
        gw.clearLog();
        answerNext(words({9, 0x55}));
        EXPECT_EQ(a.fn(), 9) << a.name;
        auto got = configCalls();
        ASSERT_EQ(got.size(), 1u) << a.name;
        EXPECT_EQ(got[0].procedure(), a.procedure) << a.name;
        EXPECT_EQ(got[0].mark(), 0x80000028u) << a.name;
        EXPECT_EQ(got[0].size(), 44u) << a.name;
    }
}

// The simulated gateway acts on them: a reload brings back what was
// committed, a factory reload the factory values.
TEST_F(ActionTest, GatewayKeepsCommittedSettings) {
    int32_t t = 45;
    ASSERT_EQ(lanrpc_comm_timeout(1, &t), 0);
    ASSERT_EQ(lanrpc_commit_config(), 0);
    t = 90;
    ASSERT_EQ(lanrpc_comm_timeout(1, &t), 0);
    ASSERT_EQ(lanrpc_reload_config(), 0);
    ASSERT_EQ(lanrpc_comm_timeout(0, &t), 0);
    EXPECT_EQ(t, 45);
    ASSERT_EQ(lanrpc_reload_factory(), 0);
    ASSERT_EQ(lanrpc_comm_timeout(0, &t), 0);
    EXPECT_EQ(t, 120);
    ASSERT_EQ(lanrpc_reboot(), 0);
    EXPECT_EQ(store([](gatewaysim::ConfigStore &s) { return s.reboots; }), 1);
}

TEST_F(ActionTest, RebootWhoseConnectionClosesIsMinusOne) {
    failNext(fault(Fault::CloseBefore));
    EXPECT_EQ(lanrpc_reboot(), -1);
    EXPECT_NE(configSock, -1) << "the library keeps its socket until disconnect";
}

// ---- without a configuration connection --------------------------------

using ClosedSettingsTest = ClosedConfigTest;

TEST_F(ClosedSettingsTest, EveryExportIsSixAndSendsNothing) {
    ASSERT_EQ(configSock, -1);
    for (auto &r : kRows) {
        int32_t v = 0;
        EXPECT_EQ(r.fn(0, &v), 6) << r.name;
        EXPECT_EQ(r.fn(7, &v), 6) << r.name;
    }
    char name[40] = "";
    EXPECT_EQ(lanrpc_hostname(0, name), 6);
    EXPECT_EQ(lanrpc_hostname(7, name), 6);
    for (auto &a : kActions) EXPECT_EQ(a.fn(), 6) << a.name;
    expectNoTraffic();
}

}  // namespace
