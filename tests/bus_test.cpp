// GPIB bus control: the device_docmd layout of every command, the
// command-byte length rule, the bus-status value, the result rules, and the
// simulator's bus model as the exports drive it.
#include <functional>
#include <string>

#include "fixture.h"
#include "gatewaysim/bus.h"

using gatewaysim::BusState;
using gatewaysim::Fault;
using namespace support;

namespace {

constexpr uint32_t kCore = gatewaysim::kCoreProgram;
constexpr int kDoCmd = 22;

class Bus : public GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        connectGateway();
        ASSERT_EQ(lanrpc_create_link(kHost, 32, 0, 0, &link), 0);  // the interface
        gw.clearLog();
    }
    Wire only() {
        auto w = calls(gw, kCore, kDoCmd);
        EXPECT_EQ(w.size(), 1u);
        return w.empty() ? Wire{} : w[0];
    }
    BusState &bus() { return gw.state<BusState>(); }
    int32_t link = -1;
};

int32_t value;

struct Export {
    const char *name;
    std::function<int32_t(int32_t link)> call;
};

std::vector<Export> exportsOfBus() {
    return {
        {"queryBusStatus", [](int32_t l) { return lanrpc_queryBusStatus(l, 1, &value); }},
        {"busAddress", [](int32_t l) { return lanrpc_busAddress(l, &value); }},
        {"sendIFC", [](int32_t l) { return lanrpc_sendIFC(l); }},
        {"sendCmd", [](int32_t l) { return lanrpc_sendCmd(l, "\x3F"); }},
        {"setATN", [](int32_t l) { return lanrpc_setATN(l, 1); }},
        {"setREN", [](int32_t l) { return lanrpc_setREN(l, 1); }},
        {"setBusAddress", [](int32_t l) { return lanrpc_setBusAddress(l, 3); }},
    };
}

}  // namespace

using BusClosed = GatewayTest;

TEST_F(BusClosed, EveryExportNeedsTheConnection) {
    // Never connected; then the core channel open but the connection not,
    // as a failed portmapper query for the configuration port leaves it, so
    // that only the connection test keeps a call off the wire.
    for (bool coreOpen : {false, true}) {
        SCOPED_TRACE(coreOpen ? "core channel open" : "never connected");
        if (coreOpen) openCoreChannelOnly();
        value = 77;
        for (auto &e : exportsOfBus()) {
            SCOPED_TRACE(e.name);
            EXPECT_EQ(e.call(1), -1);
        }
        EXPECT_EQ(value, 77);
        EXPECT_TRUE(gw.log().empty());
    }
}

TEST_F(Bus, DocmdLayouts) {
    struct Case {
        const char *name;
        std::function<int32_t()> call;
        uint32_t command, dataSize;
        Bytes data;
        int32_t result;
    };
    int32_t v = 0;
    const Case cases[] = {
        {"status 1", [&] { return lanrpc_queryBusStatus(link, 1, &v); }, 0x20001, 2, {0, 1}, 0},
        {"status, low 16 bits", [&] { return lanrpc_queryBusStatus(link, 0x12345, &v); }, 0x20001, 2,
         {0x23, 0x45}, 5},
        {"bus address", [&] { return lanrpc_busAddress(link, &v); }, 0x20001, 2, {0, 8}, 0},
        {"IFC", [&] { return lanrpc_sendIFC(link); }, 0x20010, 0, {}, 0},
        {"ATN 5", [&] { return lanrpc_setATN(link, 5); }, 0x20002, 1, {0, 1}, 0},
        {"ATN 0", [&] { return lanrpc_setATN(link, 0); }, 0x20002, 1, {0, 0}, 0},
        {"REN 1", [&] { return lanrpc_setREN(link, 1); }, 0x20003, 1, {0, 0, 0, 1}, 0},
        {"REN 0", [&] { return lanrpc_setREN(link, 0); }, 0x20003, 1, {0, 0, 0, 0}, 0},
        {"bus address 7", [&] { return lanrpc_setBusAddress(link, 7); }, 0x2000A, 1, {0, 7}, 0},
        // Out of the gateway's range: it refuses, but the bytes are as given.
        {"bus address 0x1234", [&] { return lanrpc_setBusAddress(link, 0x1234); }, 0x2000A, 1,
         {0x12, 0x34}, 5},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        gw.clearLog();
        EXPECT_EQ(c.call(), c.result);
        Wire w = only();
        EXPECT_EQ(w.length(), 80u);
        EXPECT_EQ(w.sword(44), link);
        EXPECT_EQ(w.word(48), 0u);     // flags
        EXPECT_EQ(w.word(52), 3000u);  // I/O time-out
        EXPECT_EQ(w.word(56), 0u);     // lock time-out
        EXPECT_EQ(w.word(60), c.command);
        EXPECT_EQ(w.word(64), 1u);  // network order
        EXPECT_EQ(w.word(68), c.dataSize);
        EXPECT_EQ(w.word(72), c.data.size());
        Bytes data(w.bytes.begin() + 76, w.bytes.end());
        Bytes expected = c.data;
        expected.resize(8, 0);
        EXPECT_EQ(data, expected);
    }
}

TEST_F(Bus, CommandBytesDeclareTheirOwnLength) {
    struct Case {
        size_t n;
        uint32_t arguments;  // argument bytes of the record
    };
    for (const Case &c : {Case{1, 36}, Case{2, 40}, Case{3, 40}, Case{4, 40}, Case{5, 40},
                          Case{6, 44}, Case{128, 164}}) {
        SCOPED_TRACE(c.n);
        gw.clearLog();
        std::string bytes;
        for (size_t i = 0; i < c.n; ++i) bytes += char(0x60 + i % 31);
        EXPECT_EQ(lanrpc_sendCmd(link, bytes.c_str()), 0);
        Wire w = only();
        EXPECT_EQ(w.length(), 40 + c.arguments);
        EXPECT_EQ(w.word(60), 0x20000u);
        EXPECT_EQ(w.word(68), 1u);
        EXPECT_EQ(w.text(72), bytes);
        for (size_t i = 76 + c.n; i < w.size(); ++i) EXPECT_EQ(w.bytes[i], 0) << i;
    }
}

TEST_F(Bus, CommandBytesOutOfRangeAreRefused) {
    for (size_t n : {size_t(0), size_t(129)}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(lanrpc_sendCmd(link, std::string(n, '\x3F').c_str()), -1);
    }
    EXPECT_TRUE(gw.log().empty());
}

TEST_F(Bus, StatusValueIsUnsigned16Bits) {
    struct Case {
        Bytes results;
        int32_t value;
    };
    // Error, data length, data: the value is bytes 36 and 37 whatever the length says.
    for (const Case &c : {Case{words({0, 2, 0x01020000}), 258}, Case{words({0, 2, 0x80000000}), 32768},
                          Case{words({0, 2, 0xFFFF0000}), 65535}, Case{words({0, 0, 0x12340000}), 0x1234},
                          Case{words({0, 0}), 0}}) {
        SCOPED_TRACE(c.value);
        gw.injectFault(kCore, Fault::withResults(c.results));
        int32_t v = -1;
        EXPECT_EQ(lanrpc_queryBusStatus(link, 3, &v), 0);
        EXPECT_EQ(v, c.value);
    }
}

TEST_F(Bus, ErrorWordIsReturnedAndTheValueLeftAlone) {
    for (auto &e : exportsOfBus()) {
        SCOPED_TRACE(e.name);
        gw.injectFault(kCore, Fault::withResults(words({0x10B, 2, 0x01020000})));
        value = 77;
        EXPECT_EQ(e.call(link), 0x10B);
        EXPECT_EQ(value, 77);
    }
}

TEST_F(Bus, TransportFailuresPassThroughButRenReportsAFailedSendAsMinusOne) {
    int32_t saved = coreSock;
    coreSock = -1;
    for (auto &e : exportsOfBus()) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.call(link), std::string(e.name) == "setREN" ? -1 : 3);
    }
    coreSock = saved;
    // A reply refused by the reply check gives 4 even when its error word is
    // not 0, and the value stays as it was.
    struct Case {
        const char *name;
        Fault::Kind fault;
        uint32_t acceptStatus, word;
    };
    for (const Case &c : {Case{"XID mismatch, word 0", Fault::XidMinusOne, 0, 0},
                          Case{"XID mismatch, word 17", Fault::XidMinusOne, 0, 17},
                          Case{"accept status 3, word 17", Fault::None, 3, 17}}) {
        SCOPED_TRACE(c.name);
        gw.on(kCore, kDoCmd, [c](auto &, auto &, auto &) {
            gatewaysim::Reply r;
            r.acceptStatus = c.acceptStatus;
            r.results = words({c.word, 2, 0x01020000});
            return r;
        });
        for (auto &e : exportsOfBus()) {
            SCOPED_TRACE(e.name);
            if (c.fault != Fault::None) gw.injectFault(kCore, Fault(c.fault));
            value = 77;
            EXPECT_EQ(e.call(link), 4);
            EXPECT_EQ(value, 77);
        }
    }
    gw.injectFault(kCore, Fault(Fault::CloseBefore));
    EXPECT_EQ(lanrpc_setREN(link, 1), 3);  // a failed receive keeps its status
}

TEST_F(Bus, NdacIsHeldByAnAddressedListenerWithAtnReleased) {
    int32_t ndac = -1;
    ASSERT_EQ(lanrpc_sendCmd(link, "\x3F\x5F\x40\x25"), 0);  // the instrument at 5 listens
    ASSERT_EQ(lanrpc_queryBusStatus(link, 3, &ndac), 0);
    EXPECT_EQ(ndac, 0);  // ATN still asserted
    ASSERT_EQ(lanrpc_setATN(link, 0), 0);
    ASSERT_EQ(lanrpc_queryBusStatus(link, 3, &ndac), 0);
    EXPECT_EQ(ndac, 1);
    {
        std::lock_guard l(gw.mutex());
        EXPECT_EQ(bus().talker.value_or(-1), 0);
    }
    ASSERT_EQ(lanrpc_sendIFC(link), 0);
    ASSERT_EQ(lanrpc_queryBusStatus(link, 3, &ndac), 0);
    EXPECT_EQ(ndac, 0);

    // The instrument at 9 listens only with its secondary address 2.
    ASSERT_EQ(lanrpc_sendCmd(link, "\x3F\x5F\x40\x29"), 0);
    ASSERT_EQ(lanrpc_setATN(link, 0), 0);
    ASSERT_EQ(lanrpc_queryBusStatus(link, 3, &ndac), 0);
    EXPECT_EQ(ndac, 0);
    ASSERT_EQ(lanrpc_sendCmd(link, "\x3F\x5F\x40\x29\x61\x62"), 0);
    ASSERT_EQ(lanrpc_setATN(link, 0), 0);
    ASSERT_EQ(lanrpc_queryBusStatus(link, 3, &ndac), 0);
    EXPECT_EQ(ndac, 1);
    ASSERT_EQ(lanrpc_sendCmd(link, "\x3F"), 0);
    ASSERT_EQ(lanrpc_setATN(link, 0), 0);
    ASSERT_EQ(lanrpc_queryBusStatus(link, 3, &ndac), 0);
    EXPECT_EQ(ndac, 0);
}

TEST_F(Bus, RenAndTheOwnAddress) {
    int32_t v = -1;
    ASSERT_EQ(lanrpc_setREN(link, 1), 0);
    ASSERT_EQ(lanrpc_queryBusStatus(link, 1, &v), 0);
    EXPECT_EQ(v, 1);
    ASSERT_EQ(lanrpc_setREN(link, 0), 0);
    ASSERT_EQ(lanrpc_queryBusStatus(link, 1, &v), 0);
    EXPECT_EQ(v, 0);
    ASSERT_EQ(lanrpc_setBusAddress(link, 21), 0);
    ASSERT_EQ(lanrpc_busAddress(link, &v), 0);
    EXPECT_EQ(v, 21);
}

TEST_F(Bus, BusCommandsBelongToTheInterface) {
    int32_t instrument = -1;
    ASSERT_EQ(lanrpc_create_link(kHost, 5, 0, 0, &instrument), 0);
    EXPECT_EQ(lanrpc_sendIFC(instrument), 8);
}
