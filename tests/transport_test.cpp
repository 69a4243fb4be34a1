// Record transport: call headers, buffers, whole-record send and the reply
// check, exercised on a real connection to the simulated gateway.
#include <chrono>
#include <cstring>

#include "fixture.h"

using gatewaysim::Fault;
using namespace support;

namespace {

constexpr uint32_t kConfig = gatewaysim::kConfigProgram;

uint32_t be(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint32_t host(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

struct Buffers {
    uint8_t *call = nullptr, *reply = nullptr;
    Buffers() { EXPECT_EQ(lanrpc_getRpcBuffers(&call, &reply), 1); }
    ~Buffers() { lanrpc_freeRpcBuffers(&call, &reply); }
};

// A raw configuration call on the direct configuration connection:
// procedure 1, read, with the two argument words and padding.
class Exchange : public GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        ASSERT_EQ(lanrpc_initConfig(kHost), 1);
    }
    int32_t call(Buffers &b) {
        std::memset(b.call, 0, LANRPC_CALL_BUFFER_SIZE);
        lanrpc_setupRPC(b.call, int32_t(kConfig), 1, 1, 11);
        return lanrpc_rpcCommunicate(configSock, b.call, b.reply);
    }
};

}  // namespace

TEST(CallHeader, RecordLengthFollowsTheDeclaredArgumentLength) {
    struct Case {
        int32_t declared;
        uint32_t record;
    } cases[] = {{0, 40}, {1, 44}, {3, 44}, {4, 44}, {5, 48}, {11, 52}, {15, 56}, {16, 56}};
    for (auto c : cases) {
        uint8_t buf[LANRPC_CALL_BUFFER_SIZE] = {};
        EXPECT_EQ(lanrpc_setupRPC(buf, 1515151515, 1, 7, c.declared), 0);
        EXPECT_EQ(be(buf), 0x80000000u | c.record) << "declared " << c.declared;
    }
}

TEST(CallHeader, WritesTheHeaderWordsAndLeavesTheArgumentsAlone) {
    uint8_t buf[LANRPC_CALL_BUFFER_SIZE];
    std::memset(buf, 0xAA, sizeof buf);
    lanrpc_setupRPC(buf, 395183, 1, 10, 16);
    const uint32_t want[] = {0x80000038u, 0, 0, 2, 395183, 1, 10, 0, 0, 0, 0};
    for (int i = 0; i < 11; ++i) EXPECT_EQ(be(buf + 4 * i), want[i]) << "word at " << 4 * i;
    for (int i = 44; i < LANRPC_CALL_BUFFER_SIZE; ++i) ASSERT_EQ(buf[i], 0xAA) << "byte " << i;
}

TEST(CallBuffers, AllocatedZeroFilledAndReleasedOnce) {
    uint8_t *call = nullptr, *reply = nullptr;
    ASSERT_EQ(lanrpc_getRpcBuffers(&call, &reply), 1);
    ASSERT_NE(call, nullptr);
    ASSERT_NE(reply, nullptr);
    for (int i = 0; i < LANRPC_CALL_BUFFER_SIZE; ++i) ASSERT_EQ(call[i], 0);
    for (int i = 0; i < LANRPC_REPLY_BUFFER_SIZE; ++i) ASSERT_EQ(reply[i], 0);
    lanrpc_freeRpcBuffers(&call, &reply);
    EXPECT_EQ(call, nullptr);
    EXPECT_EQ(reply, nullptr);
    lanrpc_freeRpcBuffers(&call, &reply);  // a second release does nothing

    // A pair with one half missing still releases the other half.
    ASSERT_EQ(lanrpc_getRpcBuffers(&call, &reply), 1);
    uint8_t *keep = reply;
    reply = nullptr;
    lanrpc_freeRpcBuffers(&call, &reply);
    EXPECT_EQ(call, nullptr);
    reply = keep;
    lanrpc_freeRpcBuffers(&call, &reply);
    EXPECT_EQ(reply, nullptr);
}

TEST(Send, NoSocketIsConnectionClosed) {
    uint8_t buf[LANRPC_CALL_BUFFER_SIZE] = {};
    lanrpc_setupRPC(buf, 1, 1, 1, 0);
    EXPECT_EQ(lanrpc_putRpcMsg(-1, buf), 3);
    EXPECT_EQ(lanrpc_rpcCommunicate(-1, buf, buf), 3);
}

TEST_F(Exchange, SendsExactlyTheRecordAndRefusesMarksPastTheBuffer) {
    Buffers b;
    lanrpc_setupRPC(b.call, int32_t(kConfig), 1, 1, 11);
    // A mark that claims more than the call buffer holds sends nothing.
    b.call[0] = 0x80;
    b.call[1] = 0x00;
    b.call[2] = 0x04;
    b.call[3] = 0xA9;  // 1193
    EXPECT_EQ(lanrpc_putRpcMsg(configSock, b.call), 1);
    EXPECT_EQ(lanrpc_rpcCommunicate(configSock, b.call, b.reply), 1);

    ASSERT_EQ(call(b), 0);
    auto recs = calls(gw, kConfig);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].size(), 56u);
    EXPECT_EQ(recs[0].mark(), 0x80000034u);
    EXPECT_EQ(recs[0].xid(), 0u) << "the counter starts at 0";
}

TEST_F(Exchange, ReplyHeaderWordsAreLeftInHostOrder) {
    Buffers b;
    ASSERT_EQ(call(b), 0);
    uint32_t length = host(b.reply) & 0x7FFFFFFFu;
    EXPECT_EQ(length, 24u + 4 + 4 + 8);  // status, length, "gpib0" padded
    EXPECT_EQ(host(b.reply + 4), 0u);    // XID
    EXPECT_EQ(host(b.reply + 8), 1u);    // REPLY
    EXPECT_EQ(host(b.reply + 12), 0u);
    EXPECT_EQ(host(b.reply + 24), 0u);
    EXPECT_EQ(be(b.reply + 32), 5u) << "results stay as received";
}

// How each kind of bad reply is reported, and whether the transaction
// counter moved (seen as the XID of the next call on the wire).
TEST_F(Exchange, ReplyFaults) {
    struct Case {
        const char *name;
        Fault fault;
        int32_t status;
        bool advances;
    } cases[] = {
        {"XID one less", {Fault::XidMinusOne}, 4, false},
        {"XID one more", {Fault::XidPlusOne}, 4, false},
        {"message type CALL", {Fault::NotReply}, 4, true},
        {"MSG_DENIED", {Fault::Denied}, 4, true},
        {"PROG_UNAVAIL", {Fault::AcceptStatus, 1}, 4, true},
        {"PROG_MISMATCH", {Fault::AcceptStatus, 2}, 4, true},
        {"PROC_UNAVAIL", {Fault::AcceptStatus, 3}, 4, true},
        {"header only", {Fault::HeaderOnly}, 0, true},
        {"longer than the buffer", {Fault::Oversize, 1500}, 1, false},
        {"one byte per segment", {Fault::Trickle}, 0, true},
        {"mark without the last-fragment bit", {Fault::NotLastFragment}, 0, true},
    };
    Buffers b;
    uint32_t xid = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        gw.clearLog();
        gw.injectFault(kConfig, c.fault);
        EXPECT_EQ(call(b), c.status);
        ASSERT_EQ(call(b), 0) << "the stream stays in step";
        auto recs = calls(gw, kConfig);
        ASSERT_EQ(recs.size(), 2u);
        EXPECT_EQ(recs[0].xid(), xid);
        EXPECT_EQ(recs[1].xid(), c.advances ? xid + 1 : xid);
        xid = recs[1].xid() + 1;
    }
}

TEST_F(Exchange, HeaderOnlyReplyLeavesTheResultsAsTheBufferHeldThem) {
    Buffers b;
    gw.injectFault(kConfig, Fault{Fault::HeaderOnly});
    ASSERT_EQ(call(b), 0);
    EXPECT_EQ(host(b.reply) & 0x7FFFFFFFu, 24u);
    for (int i = 28; i < LANRPC_REPLY_BUFFER_SIZE; ++i) ASSERT_EQ(b.reply[i], 0) << i;
}

TEST_F(Exchange, OversizeReplyWritesNothingPastTheBuffer) {
    // The reply buffer sits in a larger block whose tail must stay intact.
    uint8_t *call = nullptr, *unused = nullptr;
    ASSERT_EQ(lanrpc_getRpcBuffers(&call, &unused), 1);
    std::vector<uint8_t> block(LANRPC_REPLY_BUFFER_SIZE + 64, 0x5A);
    lanrpc_setupRPC(call, int32_t(kConfig), 1, 1, 11);
    gw.injectFault(kConfig, Fault{Fault::Oversize, 2000});
    EXPECT_EQ(lanrpc_rpcCommunicate(configSock, call, block.data()), 1);
    for (size_t i = LANRPC_REPLY_BUFFER_SIZE; i < block.size(); ++i) ASSERT_EQ(block[i], 0x5A);
    lanrpc_freeRpcBuffers(&call, &unused);
}

TEST_F(Exchange, ClosedConnectionIsStatus3) {
    struct Case {
        const char *name;
        Fault fault;
    } cases[] = {
        {"closed before the reply", {Fault::CloseBefore}},
        {"closed in the record mark", {Fault::CloseMidway, 2}},
        {"closed in the header", {Fault::CloseMidway, 10}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Buffers b;
        gw.clearLog();
        gw.injectFault(kConfig, c.fault);
        EXPECT_EQ(call(b), 3);
        // A fresh connection for the next case, whose call reuses the XID.
        lanrpc_disconnectEth488();
        ASSERT_EQ(lanrpc_initConfig(kHost), 1);
        ASSERT_EQ(call(b), 0);
        auto recs = calls(gw, kConfig);
        ASSERT_EQ(recs.size(), 2u);
        EXPECT_EQ(recs[1].xid(), recs[0].xid());
    }
}

TEST_F(Exchange, NoReplyHoldsTheCallerUntilTheGatewayCloses) {
    Buffers b;
    gw.injectFault(kConfig, Fault{Fault::NoReply, 400});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(call(b), 3);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(350));
}

TEST_F(Exchange, ReceiveOnNoSocketIsSocketError) {
    Buffers b;
    EXPECT_EQ(lanrpc_getRpcReply(-1, b.reply), 2);
}
