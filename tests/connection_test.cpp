// Opening and closing the gateway connection, and the interface name read
// through the configuration call frame.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "fixture.h"
#include "gatewaysim/config.h"
#include "gatewaysim/links.h"

using gatewaysim::Fault;
using gatewaysim::LogEntry;
using gatewaysim::Service;
using namespace support;

namespace {

constexpr uint32_t kPortmap = gatewaysim::kPortmapProgram;
constexpr uint32_t kCore = gatewaysim::kCoreProgram;
constexpr uint32_t kConfig = gatewaysim::kConfigProgram;

// Results of a procedure-1 answer: status, length word, then `text` bytes.
Fault nameReply(uint32_t status, uint32_t length, const std::string &text) {
    Fault f{Fault::Results};
    gatewaysim::putWord(f.results, status);
    gatewaysim::putWord(f.results, length);
    f.results.insert(f.results.end(), text.begin(), text.end());
    while (f.results.size() % 4) f.results.push_back(0);
    return f;
}

std::vector<uint32_t> portQueries(gatewaysim::Gateway &gw) {
    std::vector<uint32_t> out;
    for (auto &w : calls(gw, kPortmap, 3)) out.push_back(w.word(44));
    return out;
}

std::string devicesAsked(gatewaysim::Gateway &gw) {
    std::string out;
    for (auto &w : calls(gw, kCore, 10)) out += (out.empty() ? "" : " ") + w.text(56);
    return out;
}

class Connection : public GatewayTest {};

}  // namespace

TEST_F(Connection, OpensPortmapperCoreConfigurationAndProbe) {
    ASSERT_EQ(lanrpc_initEth488(kHost), 1);
    EXPECT_NE(rpcSock, -1);
    EXPECT_NE(coreSock, -1);
    EXPECT_NE(configSock, -1);
    EXPECT_NE(abortSock, -1) << "the probe link's reply opens the abort channel";

    auto pm = calls(gw, kPortmap, 3);
    ASSERT_EQ(pm.size(), 2u);
    for (size_t i = 0; i < pm.size(); ++i) {
        EXPECT_EQ(pm[i].size(), 60u);
        EXPECT_EQ(pm[i].mark(), 0x80000038u);
        EXPECT_EQ(pm[i].word(12), 2u);
        EXPECT_EQ(pm[i].word(20), 2u) << "portmapper version";
        EXPECT_EQ(pm[i].word(48), 1u);
        EXPECT_EQ(pm[i].word(52), 6u);
        EXPECT_EQ(pm[i].word(56), 0u);
    }
    EXPECT_EQ(pm[0].word(44), kCore);
    EXPECT_EQ(pm[1].word(44), kConfig);

    auto name = calls(gw, kConfig, 1);
    ASSERT_EQ(name.size(), 1u);
    EXPECT_EQ(name[0].size(), 56u);
    EXPECT_EQ(name[0].length(), 52u);
    EXPECT_EQ(name[0].word(44), 0u);
    EXPECT_EQ(name[0].word(48), 0u);
    EXPECT_EQ(name[0].word(52), 0u);

    auto probe = calls(gw, kCore, 10);
    ASSERT_EQ(probe.size(), 1u);
    EXPECT_EQ(probe[0].text(56), "gpib0");
    EXPECT_EQ(probe[0].length(), 64u);

    // XIDs run on across programs: 0, 1 (portmapper), 2 (name), 3 (probe).
    EXPECT_EQ(pm[0].xid(), 0u);
    EXPECT_EQ(pm[1].xid(), 1u);
    EXPECT_EQ(name[0].xid(), 2u);
    EXPECT_EQ(probe[0].xid(), 3u);
    EXPECT_EQ(gw.connects(Service::Portmap), 1);
    EXPECT_EQ(gw.connects(Service::Core), 1);
    EXPECT_EQ(gw.connects(Service::Config), 1);
    EXPECT_EQ(gw.connects(Service::Abort), 1);
}

TEST_F(Connection, SecondOpenKeepsTheFirstGateway) {
    connectGateway();
    EXPECT_EQ(lanrpc_initEth488("127.0.0.2"), 1);
    EXPECT_TRUE(gw.log().empty());
}

TEST(ConnectionNoGateway, FailsFastWhenRefusedAndLeavesEverySocketClosed) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lanrpc_initEth488(kHost), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(rpcSock, -1);
    EXPECT_EQ(coreSock, -1);
    EXPECT_EQ(configSock, -1);
    EXPECT_EQ(abortSock, -1);
    EXPECT_EQ(lanrpc_initRPC(kHost, nullptr, nullptr), 10061);
    EXPECT_EQ(lanrpc_initRPC("no-such-host.invalid", nullptr, nullptr), 10049)
        << "an unknown name resolves to address 0, which is never connected";
    EXPECT_EQ(lanrpc_disconnectEth488(), 0);
}

// A listener whose accept queue is full never completes a handshake, so a
// connect to it can only end by the 5-second limit.
TEST(ConnectionLimit, SLOW_ConnectGivesUpAfterFiveSeconds) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(111);
    sa.sin_addr.s_addr = inet_addr("127.0.0.9");
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(l, 0), 0);
    int fillers[2];
    for (int &f : fillers) {
        f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(f, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    }
    usleep(200 * 1000);

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lanrpc_initEth488("127.0.0.9"), 0);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    EXPECT_LT(took, std::chrono::milliseconds(6500));
    EXPECT_EQ(rpcSock, -1);
    EXPECT_EQ(lanrpc_initRPC("127.0.0.9", nullptr, nullptr), 10060);
    for (int f : fillers) close(f);
    close(l);
}

TEST_F(Connection, WithoutConfigurationProgramOpensWithResult2AndInstNames) {
    gw.setRegisteredPort(kConfig, 0);
    ASSERT_EQ(lanrpc_initEth488(kHost), 2);
    EXPECT_EQ(configSock, -1);
    EXPECT_TRUE(calls(gw, kCore, 10).empty()) << "no probe without the name read";
    int32_t id = -1;
    ASSERT_EQ(lanrpc_create_link(kHost, 5, 0, 0, &id), 0);
    EXPECT_EQ(devicesAsked(gw), "inst5");
    EXPECT_EQ(lanrpc_interface_name(0, nullptr), 6);
}

TEST_F(Connection, RefusedNameReadKeepsGpib0AndNoInterfaceNaming) {
    {
        std::lock_guard l(gw.mutex());
        gw.state<gatewaysim::ConfigState>().interfaceName = "lan7";
        gw.state<gatewaysim::ConfigState>().interfaceNameStatus = 7;
    }
    ASSERT_EQ(lanrpc_initEth488(kHost), 1);
    int32_t id = -1;
    ASSERT_EQ(lanrpc_create_link(kHost, 5, 0, 0, &id), 0);
    EXPECT_EQ(devicesAsked(gw), "gpib05") << "no probe; prefix gpib0 with the configuration open";
}

TEST_F(Connection, RefusedProbeKeepsTheNameAsRead) {
    {
        std::lock_guard l(gw.mutex());
        gw.state<gatewaysim::ConfigState>().interfaceName = "lan7";
        gw.state<gatewaysim::LinkState>().answers["lan7"].error = 3;
    }
    ASSERT_EQ(lanrpc_initEth488(kHost), 1);
    int32_t id = -1;
    ASSERT_EQ(lanrpc_create_link(kHost, 5, 0, 0, &id), 0);
    EXPECT_EQ(devicesAsked(gw), "lan7 lan75");
    EXPECT_EQ(lanrpc_disconnectEth488(), 0);
    EXPECT_TRUE(calls(gw, kCore, 23).empty()) << "there was no probe link to destroy";
}

TEST_F(Connection, CoreConnectFailureIsTriedAgainByTheProbe) {
    gw.setRegisteredPort(kCore, 0);
    EXPECT_EQ(lanrpc_initEth488(kHost), 0);
    EXPECT_EQ((portQueries(gw)), (std::vector<uint32_t>{kCore, kConfig, kCore}));
    EXPECT_NE(rpcSock, -1);
    EXPECT_EQ(coreSock, -1);
    EXPECT_NE(configSock, -1);
    EXPECT_EQ(lanrpc_destroy_link(1), -1) << "the connection is not open";
    {
        // The probe failed, so names are not built from the interface name.
        gw.clearLog();
        int32_t id;
        EXPECT_EQ(lanrpc_create_link(kHost, 5, 0, 0, &id), -1);
        EXPECT_EQ(devicesAsked(gw), "") << "no core channel to send on";
    }

    // Once the core program is there, a second open picks up where it stood.
    gw.setRegisteredPort(kCore, gw.port(Service::Core));
    gw.clearLog();
    EXPECT_EQ(lanrpc_initEth488(kHost), 1);
    EXPECT_EQ((portQueries(gw)), (std::vector<uint32_t>{kCore}));
    EXPECT_EQ(gw.connects(Service::Portmap), 0);
    EXPECT_EQ(gw.connects(Service::Config), 0);
}

TEST_F(Connection, ProbeConnectsTheCoreChannelAfterAll) {
    // The first core query answers port 0, the probe's inner one the real port.
    uint16_t corePort = gw.port(Service::Core);
    uint16_t configPort = gw.port(Service::Config);
    int coreQueries = 0;
    gw.on(kPortmap, 3, [&](gatewaysim::Gateway &, const gatewaysim::Call &c,
                           std::unique_lock<std::mutex> &) {
        gatewaysim::Reply r;
        uint16_t port = 0;
        if (c.arg(0) == kCore) port = ++coreQueries == 1 ? 0 : corePort;
        if (c.arg(0) == kConfig) port = configPort;
        gatewaysim::putWord(r.results, port);
        return r;
    });
    EXPECT_EQ(lanrpc_initEth488(kHost), 1);
    EXPECT_EQ((portQueries(gw)), (std::vector<uint32_t>{kCore, kConfig, kCore}));
    EXPECT_NE(coreSock, -1);
    EXPECT_EQ(devicesAsked(gw), "gpib0") << "the probe itself went out";
    // The probe stands, so interface naming is on.
    int32_t id;
    ASSERT_EQ(lanrpc_create_link(kHost, 5, 0, 0, &id), 0);
    EXPECT_EQ(devicesAsked(gw), "gpib0 gpib0,5");
}

TEST_F(Connection, PortQueryFailuresCloseThePortmapper) {
    struct Case {
        const char *name;
        int nth;
        bool coreOpen;
    } cases[] = {{"core query", 1, false}, {"configuration query", 2, true}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        gw.injectFault(kPortmap, Fault{Fault::CloseBefore}, c.nth);
        EXPECT_EQ(lanrpc_initEth488(kHost), 0);
        EXPECT_EQ(rpcSock, -1);
        EXPECT_EQ(coreSock != -1, c.coreOpen);
        EXPECT_EQ(configSock, -1);
        if (c.coreOpen) {
            // The gateway connection never opened: link creation opens it
            // again, with the core channel kept and no configuration program.
            int32_t id;
            gw.clearLog();
            gw.setRegisteredPort(kConfig, 0);
            EXPECT_EQ(lanrpc_create_link(kHost, 5, 0, 0, &id), 0);
            EXPECT_EQ(devicesAsked(gw), "inst5") << "naming clear, no configuration";
            gw.setRegisteredPort(kConfig, gw.port(Service::Config));
        }
        lanrpc_disconnectEth488();
        gw.clearFaults();
    }
}

TEST_F(Connection, ReopenAfterAFailedConfigurationQuery) {
    gw.injectFault(kPortmap, Fault{Fault::CloseBefore}, 2);
    ASSERT_EQ(lanrpc_initEth488(kHost), 0);
    EXPECT_EQ(lanrpc_initEth488(kHost), 1);
    EXPECT_EQ(gw.connects(Service::Portmap), 2);
    EXPECT_EQ(gw.connects(Service::Core), 1) << "the open core channel is kept";
    EXPECT_EQ(calls(gw, kCore, 10).size(), 1u);
}

TEST_F(Connection, DisconnectDestroysTheProbeThenClosesEveryChannel) {
    ASSERT_EQ(lanrpc_initEth488(kHost), 1);
    int32_t probe;
    {
        std::lock_guard l(gw.mutex());
        probe = gw.state<gatewaysim::LinkState>().links.begin()->first;
    }
    gw.clearLog();
    EXPECT_EQ(lanrpc_disconnectEth488(), 0);
    auto destroy = calls(gw, kCore, 23);
    ASSERT_EQ(destroy.size(), 1u);
    EXPECT_EQ(destroy[0].sword(44), probe);
    for (Service s : {Service::Portmap, Service::Core, Service::Abort, Service::Config})
        EXPECT_TRUE(gw.waitForLog(LogEntry::Close, s, 1)) << gatewaysim::serviceName(s);
    EXPECT_EQ(rpcSock, -1);
    EXPECT_EQ(coreSock, -1);
    EXPECT_EQ(abortSock, -1);
    EXPECT_EQ(configSock, -1);
    EXPECT_EQ(lanrpc_disconnectEth488(), -1) << "the socket layer is no longer started";
    EXPECT_EQ(calls(gw, kCore, 23).size(), 1u) << "the probe is destroyed once";
}

TEST(ConnectionFresh, DisconnectWithoutAStartFails) {
    EXPECT_EQ(lanrpc_disconnectEth488(), -1);
    EXPECT_EQ(rpcSock, -1);
}

TEST_F(Connection, TransactionCounterRunsOnAcrossDisconnects) {
    ASSERT_EQ(lanrpc_initEth488(kHost), 1);
    uint32_t last = allCalls(gw).back().xid();
    lanrpc_disconnectEth488();  // destroys the probe: one more call
    gw.clearLog();
    ASSERT_EQ(lanrpc_initEth488(kHost), 1);
    EXPECT_EQ(allCalls(gw).front().xid(), last + 2);
}

TEST_F(Connection, PortmapperConnectionResults) {
    ASSERT_EQ(lanrpc_initConfig(kHost), 1);  // starts the socket layer
    EXPECT_EQ(lanrpc_initRPC(kHost, nullptr, nullptr), 0);
    EXPECT_NE(rpcSock, -1);
    EXPECT_EQ(lanrpc_initRPC(kHost, nullptr, nullptr), 1);
    EXPECT_EQ(gw.connects(Service::Portmap), 1);
}

TEST_F(Connection, AbortChannelOpensOnce) {
    connectGateway();
    EXPECT_EQ(lanrpc_initAbort(kHost, 1), 1);
    EXPECT_EQ(gw.connects(Service::Abort), 0);
}

TEST_F(Connection, DirectConfigurationConnection) {
    ASSERT_EQ(lanrpc_initConfig(kHost), 1);
    EXPECT_EQ(gw.connects(Service::ConfigDirect), 1);
    EXPECT_EQ(lanrpc_initConfig(kHost), 1);
    EXPECT_EQ(gw.connects(Service::ConfigDirect), 1) << "an open connection is kept";
    char name[33];
    std::memset(name, ' ', sizeof name);
    EXPECT_EQ(lanrpc_interface_name(0, name), 0);
    EXPECT_STREQ(name, "gpib0");
    EXPECT_EQ(rpcSock, -1);
    EXPECT_EQ(lanrpc_destroy_link(1), -1) << "the gateway connection itself is not open";
    EXPECT_EQ(gw.connects(Service::Portmap), 0);
}

TEST(ConnectionNoGateway, DirectConfigurationConnectFails) {
    EXPECT_EQ(lanrpc_initConfig(kHost), 0);
    EXPECT_EQ(configSock, -1);
}

// ---- the interface name -----------------------------------------------

class InterfaceName : public GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        ASSERT_EQ(lanrpc_initConfig(kHost), 1);
        gw.clearLog();
        std::memset(buf, 'x', sizeof buf);
        buf[sizeof buf - 1] = '\0';
    }
    char buf[64];
};

TEST(InterfaceNameClosed, RefusedWithoutTheConfigurationConnection) {
    char name[33] = "abc";
    EXPECT_EQ(lanrpc_interface_name(0, name), 6);
    EXPECT_EQ(lanrpc_interface_name(9, name), 6);
    EXPECT_STREQ(name, "abc");
}

TEST_F(InterfaceName, RefusalsSendNothing) {
    std::string long33(33, 'n');
    EXPECT_EQ(lanrpc_interface_name(2, buf), 5);
    EXPECT_EQ(lanrpc_interface_name(-1, buf), 5);
    EXPECT_EQ(lanrpc_interface_name(INT32_MIN, buf), 5);
    EXPECT_EQ(lanrpc_interface_name(1, long33.data()), 5);
    EXPECT_TRUE(gw.log().empty());
}

TEST_F(InterfaceName, WritesUseThePaddedArgumentForm) {
    struct Case {
        std::string text;
        uint32_t record;
    } cases[] = {{"", 52}, {"abcd", 56}, {"abcde", 56}, {"abcdef", 60}, {std::string(32, 'q'), 84}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        gw.clearLog();
        std::string text = c.text;
        EXPECT_EQ(lanrpc_interface_name(1, text.data()), 0);
        EXPECT_EQ(text, c.text) << "a write leaves the caller's text";
        auto w = calls(gw, kConfig, 1);
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].length(), c.record);
        EXPECT_EQ(w[0].size(), c.record + 4);
        EXPECT_EQ(w[0].word(44), 1u);
        EXPECT_EQ(w[0].text(48), c.text);
        for (size_t i = 52 + c.text.size(); i < w[0].size(); ++i) EXPECT_EQ(w[0].bytes[i], 0) << i;
    }
    std::lock_guard l(gw.mutex());
    EXPECT_EQ(gw.state<gatewaysim::ConfigState>().interfaceName, std::string(32, 'q'));
}

TEST_F(InterfaceName, ReadBack) {
    struct Case {
        const char *name;
        Fault reply;
        int32_t result;
        std::string expect;  // the caller's text after the call
    } cases[] = {
        {"name", nameReply(0, 5, "gpib0"), 0, "gpib0"},
        {"empty", nameReply(0, 0, ""), 0, ""},
        {"refused", nameReply(7, 5, "gpib9"), 7, std::string(63, 'x')},
        {"cut to 32", nameReply(0, 40, std::string(40, 'L')), 0, std::string(32, 'L')},
        {"negative length", nameReply(0, uint32_t(-1), "abc"), 0, ""},
        {"length past the record", nameReply(0, 10, "abcd"), 0, "abcd"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(buf, 'x', sizeof buf);
        buf[sizeof buf - 1] = '\0';
        gw.injectFault(kConfig, c.reply);
        EXPECT_EQ(lanrpc_interface_name(0, buf), c.result);
        EXPECT_EQ(std::string(buf), c.expect);
        for (size_t i = 33; i < sizeof buf - 1; ++i) ASSERT_EQ(buf[i], 'x') << "byte " << i;
    }
    // The text the reply did not carry reads as zeros up to the NUL.
    std::memset(buf, 'x', sizeof buf);
    gw.injectFault(kConfig, nameReply(0, 10, "abcd"));
    ASSERT_EQ(lanrpc_interface_name(0, buf), 0);
    for (int i = 4; i <= 10; ++i) EXPECT_EQ(buf[i], '\0') << i;
    EXPECT_EQ(buf[11], 'x');
}

TEST_F(InterfaceName, TransportFailureIsMinusOneAndLeavesTheBuffer) {
    gw.injectFault(kConfig, Fault{Fault::CloseBefore});
    EXPECT_EQ(lanrpc_interface_name(0, buf), -1);
    EXPECT_EQ(buf[0], 'x');
}
