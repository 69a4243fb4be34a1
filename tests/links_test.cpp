// Link creation and destruction: device names, the create_link record, the
// abort channel follow-up and the release of the probe link.
#include <string>

#include "fixture.h"
#include "gatewaysim/config.h"
#include "gatewaysim/links.h"

using gatewaysim::Fault;
using gatewaysim::LinkState;
using gatewaysim::Service;
using namespace support;

namespace {

constexpr uint32_t kCore = gatewaysim::kCoreProgram;
constexpr uint32_t kConfig = gatewaysim::kConfigProgram;

struct NameCase {
    int32_t device, secondary;
    const char *name;  // nullptr: refused with -1, nothing sent
};

class Links : public GatewayTest {
protected:
    LinkState &links() { return gw.state<LinkState>(); }
    int32_t probeId() {
        std::lock_guard l(gw.mutex());
        return links().links.empty() ? -1 : links().links.begin()->first;
    }
    void expectNames(const std::vector<NameCase> &cases) {
        for (auto &c : cases) {
            SCOPED_TRACE(std::to_string(c.device) + "," + std::to_string(c.secondary));
            gw.clearLog();
            int32_t id = -7;
            int32_t r = lanrpc_create_link(kHost, c.device, c.secondary, 0, &id);
            auto w = calls(gw, kCore, 10);
            if (!c.name) {
                EXPECT_EQ(r, -1);
                EXPECT_EQ(id, -7);
                EXPECT_TRUE(gw.log().empty());
                continue;
            }
            EXPECT_EQ(r, 0);
            ASSERT_EQ(w.size(), 1u);
            EXPECT_EQ(w[0].text(56), c.name);
        }
    }
};

}  // namespace

TEST_F(Links, DeviceNamesWithInterfaceNaming) {
    connectGateway();
    expectNames({{5, 0, "gpib0,5"},
                 {5, 96, "gpib0,5,96"},
                 {32, 7, "gpib0"},
                 {0, 3, "gpib0"},
                 {33, 0, "gpib0,33"},
                 {-1, 0, "gpib0,-1"},
                 {7, -2, "gpib0,7,-2"},
                 {2147483647, -2147483647 - 1, "gpib0,2147483647,-2147483648"}});
}

TEST_F(Links, DeviceNamesWithoutTheConfigurationProgram) {
    gw.setRegisteredPort(kConfig, 0);
    ASSERT_EQ(lanrpc_initEth488(kHost), 2);
    expectNames({{5, 0, "inst5"},
                 {37, 0, "inst5"},
                 {64, 0, "inst0"},
                 {0, 0, "inst0"},
                 {-1, 0, "inst-1"},
                 {-33, 0, "inst-1"},
                 {-32, 0, "inst0"},
                 {33, 0, "GPIB"},
                 {33, 9, "GPIB"},
                 {32, 0, nullptr},
                 {32, 5, nullptr}});
}

TEST_F(Links, DeviceNamesWithTheConfigurationButNoInterfaceNaming) {
    {
        std::lock_guard l(gw.mutex());
        gw.state<gatewaysim::ConfigState>().interfaceNameStatus = 1;
    }
    ASSERT_EQ(lanrpc_initEth488(kHost), 1);
    expectNames({{5, 0, "gpib05"}, {33, 0, "GPIB"}, {32, 0, nullptr}});
}

TEST_F(Links, CreateLinkRecord) {
    connectGateway();
    struct Case {
        int32_t device, lockTimeout;
        uint32_t lockFlag, record;
    } cases[] = {{32, 0, 0, 64}, {5, 100, 1, 64}, {12, 0, 0, 64}, {5, 7, 1, 64}};
    for (auto c : cases) {
        gw.clearLog();
        int32_t id;
        ASSERT_EQ(lanrpc_create_link(kHost, c.device, 0, c.lockTimeout, &id), 0);
        auto w = calls(gw, kCore, 10);
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].word(44), 1u) << "client id";
        EXPECT_EQ(w[0].word(48), c.lockFlag);
        EXPECT_EQ(w[0].sword(52), c.lockTimeout);
        EXPECT_EQ(w[0].length(), c.record);
    }
    // "gpib0" is 5 bytes: the record is exactly its XDR form, NUL in the padding.
    gw.clearLog();
    int32_t id;
    ASSERT_EQ(lanrpc_create_link(kHost, 32, 0, 0, &id), 0);
    auto w = calls(gw, kCore, 10)[0];
    EXPECT_EQ(w.length(), 64u);
    EXPECT_EQ(w.size(), 68u);
    EXPECT_EQ(w.word(56), 5u);
    EXPECT_EQ(std::string(w.bytes.begin() + 60, w.bytes.end()), std::string("gpib0\0\0\0", 8));
}

TEST_F(Links, GpibNameFillsTheRecordExactly) {
    gw.setRegisteredPort(kConfig, 0);
    ASSERT_EQ(lanrpc_initEth488(kHost), 2);
    int32_t id;
    ASSERT_EQ(lanrpc_create_link(kHost, 33, 0, 0, &id), 0);
    auto w = calls(gw, kCore, 10)[0];
    EXPECT_EQ(w.length(), 60u);
    EXPECT_EQ(w.size(), 64u);
    EXPECT_EQ(w.bytes.back(), 'B');
}

TEST_F(Links, LinkIdIsWrittenOnlyOnSuccess) {
    connectGateway();
    {
        std::lock_guard l(gw.mutex());
        links().nextLinkId = 0;
        links().answers["gpib0,9"].error = 11;
    }
    int32_t id = -5;
    ASSERT_EQ(lanrpc_create_link(kHost, 4, 0, 0, &id), 0);
    EXPECT_EQ(id, 0) << "0 is a valid link id";
    id = -5;
    EXPECT_EQ(lanrpc_create_link(kHost, 9, 0, 0, &id), 11);
    EXPECT_EQ(id, -5);
    gw.injectFault(kCore, Fault{Fault::CloseBefore});
    EXPECT_EQ(lanrpc_create_link(kHost, 4, 0, 0, &id), 3);
    EXPECT_EQ(id, -5);
}

TEST_F(Links, ProbeIsReleasedByTheFirstSuccessfulLinkOnly) {
    ASSERT_EQ(lanrpc_initEth488(kHost), 1);
    int32_t probe = probeId();
    ASSERT_NE(probe, -1);
    {
        std::lock_guard l(gw.mutex());
        links().answers["gpib0,9"].error = 3;
    }
    gw.clearLog();
    int32_t id = -1;
    EXPECT_EQ(lanrpc_create_link(kHost, 9, 0, 0, &id), 3);
    EXPECT_TRUE(calls(gw, kCore, 23).empty()) << "a failed link leaves the probe";

    ASSERT_EQ(lanrpc_create_link(kHost, 5, 0, 0, &id), 0);
    auto core = calls(gw, kCore);
    ASSERT_EQ(core.size(), 3u);
    EXPECT_EQ(core[1].procedure(), 10u);
    EXPECT_EQ(core[2].procedure(), 23u) << "released after the new link is made";
    EXPECT_EQ(core[2].sword(44), probe);

    gw.clearLog();
    int32_t second = -1;
    ASSERT_EQ(lanrpc_create_link(kHost, 6, 0, 0, &second), 0);
    EXPECT_TRUE(calls(gw, kCore, 23).empty());
    lanrpc_disconnectEth488();
    EXPECT_TRUE(calls(gw, kCore, 23).empty()) << "never destroyed twice";
}

TEST_F(Links, AbortChannelStaysOnTheFirstPort) {
    connectGateway();
    {
        std::lock_guard l(gw.mutex());
        links().defaultAnswer.abortPort = 1;  // nothing listens there
    }
    int32_t id;
    ASSERT_EQ(lanrpc_create_link(kHost, 5, 0, 0, &id), 0);
    EXPECT_EQ(gw.connects(Service::Abort), 0);
    EXPECT_NE(abortSock, -1);
}

TEST_F(Links, AbortConnectFailureDoesNotFailTheLink) {
    gw.setRegisteredPort(kConfig, 0);
    {
        std::lock_guard l(gw.mutex());
        links().defaultAnswer.abortPort = 1;
    }
    ASSERT_EQ(lanrpc_initEth488(kHost), 2);
    int32_t id = -1;
    EXPECT_EQ(lanrpc_create_link(kHost, 5, 0, 0, &id), 0);
    EXPECT_NE(id, -1);
    EXPECT_EQ(abortSock, -1);
}

TEST_F(Links, CreateOpensTheConnectionItself) {
    int32_t id = -1;
    ASSERT_EQ(lanrpc_create_link(kHost, 5, 0, 0, &id), 0);
    EXPECT_NE(coreSock, -1);
    // The probe made while this call opened the connection did not exist
    // when the call began, so it stays until disconnect releases it.
    auto core = calls(gw, kCore);
    ASSERT_EQ(core.size(), 2u);
    EXPECT_EQ(core[0].text(56), "gpib0");
    EXPECT_EQ(core[1].text(56), "gpib0,5");
    lanrpc_disconnectEth488();
    auto destroyed = calls(gw, kCore, 23);
    ASSERT_EQ(destroyed.size(), 1u);
    EXPECT_NE(destroyed[0].sword(44), id);
}

TEST(LinksNoGateway, CreateAndDestroyNeedAConnection) {
    int32_t id = -3;
    EXPECT_EQ(lanrpc_create_link(kHost, 5, 0, 0, &id), -1);
    EXPECT_EQ(id, -3);
    EXPECT_EQ(lanrpc_destroy_link(0), -1);
}

TEST_F(Links, DestroyLink) {
    connectGateway();
    int32_t id;
    ASSERT_EQ(lanrpc_create_link(kHost, 5, 0, 0, &id), 0);
    gw.clearLog();
    EXPECT_EQ(lanrpc_destroy_link(id), 0);
    auto w = calls(gw, kCore, 23);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].length(), 44u);
    EXPECT_EQ(w[0].sword(44), id);
    EXPECT_EQ(lanrpc_destroy_link(id), 4) << "an unknown link id";
    gw.injectFault(kCore, Fault{Fault::XidPlusOne});
    EXPECT_EQ(lanrpc_destroy_link(id), 4);
    gw.injectFault(kCore, Fault{Fault::CloseBefore});
    EXPECT_EQ(lanrpc_destroy_link(id), 3);
}
