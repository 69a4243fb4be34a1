// The GPIB-side unit's activation state and address table against the
// simulated gateway.
#include <array>
#include <utility>

#include "config_fixture.h"

using namespace support;
using gatewaysim::Fault;

namespace {

using UnitTest = ConfigTest;
using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;

constexpr uint16_t kEnd = 0xFFFF;
constexpr uint16_t kSentinel = 0xABCD;

// The 16 address pairs of a logged table call, from byte 48.
Pairs sentPairs(const Wire &w) {
    Pairs p;
    for (int i = 0; i < 16; ++i) p.push_back({w.word(48 + 8 * i), w.word(52 + 8 * i)});
    return p;
}

// A pairs list padded with empty pairs to 16.
Pairs padded(Pairs p) {
    while (p.size() < 16) p.push_back({0xFF, 0xFF});
    return p;
}

// Results of a table reply: status word and 16 pairs.
Bytes tableReply(uint32_t status, const Pairs &pairs) {
    Bytes b = words({status});
    for (auto &[primary, secondary] : padded(pairs)) b = b + words({primary, secondary});
    return b;
}

// A caller's table with room for 16 words and a sentinel after them.
struct Table {
    std::array<uint16_t, 17> w;
    explicit Table(std::vector<uint16_t> v) {
        w.fill(kSentinel);
        std::copy(v.begin(), v.end(), w.begin());
    }
    std::vector<uint16_t> all() const { return {w.begin(), w.end()}; }
};

// ---- activation ------------------------------------------------------------

TEST_F(UnitTest, ActivationReadSendsCurrentValue) {
    int32_t v = 7;
    EXPECT_EQ(lanrpc_activate5734(0, &v), 0);
    EXPECT_EQ(v, 1);
    auto got = configCalls(28);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].mark(), 0x80000030u);
    EXPECT_EQ(got[0].word(44), 0u);
    EXPECT_EQ(got[0].word(48), 7u);
}

TEST_F(UnitTest, ActivationWrite) {
    int32_t v = 0;
    EXPECT_EQ(lanrpc_activate5734(1, &v), 0);
    EXPECT_EQ(store([](gatewaysim::ConfigStore &s) { return s.activation; }), 0u);
    // Another controller seen on the bus: 2 comes back, even with a status.
    v = 1;
    answerNext(words({3, 2}));
    EXPECT_EQ(lanrpc_activate5734(1, &v), 3);
    EXPECT_EQ(v, 2);
    answerNext(words({0}));
    EXPECT_EQ(lanrpc_activate5734(0, &v), 0);
    EXPECT_EQ(v, 0) << "a reply without a value word leaves 0";
}

TEST_F(UnitTest, ActivationRefusalsSendNothing) {
    int32_t v = 2;
    EXPECT_EQ(lanrpc_activate5734(1, &v), 5);
    v = -1;
    EXPECT_EQ(lanrpc_activate5734(1, &v), 5);
    v = 0;
    EXPECT_EQ(lanrpc_activate5734(2, &v), 5);
    expectNothingSent();
}

TEST_F(UnitTest, ActivationTransportFailureLeavesValue) {
    int32_t v = 1;
    failNext(fault(Fault::CloseBefore));
    EXPECT_EQ(lanrpc_activate5734(0, &v), -1);
    EXPECT_EQ(v, 1);
}

// ---- address table: the words a write turns into pairs -----------------

TEST_F(UnitTest, TableWriteSendsPairs) {
    struct Case {
        const char *what;
        std::vector<uint16_t> table;
        Pairs sent;
    } cases[] = {
        {"primary, with secondary, end", {0x0005, 0x6207, kEnd, 0x001F}, {{5, 0xFF}, {7, 2}}},
        {"secondary 30", {0x7E05, kEnd}, {{5, 30}}},
        {"secondary 0, primary 0", {0x6000, 0x0000, kEnd}, {{0, 0}, {0, 0xFF}}},
        {"end first: what follows is not read", {kEnd, 0x5F05}, {}},
        {"16 in use, no end value",
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0x7E1E},
         {{0, 0xFF}, {1, 0xFF}, {2, 0xFF}, {3, 0xFF}, {4, 0xFF}, {5, 0xFF}, {6, 0xFF}, {7, 0xFF},
          {8, 0xFF}, {9, 0xFF}, {10, 0xFF}, {11, 0xFF}, {12, 0xFF}, {13, 0xFF}, {14, 0xFF}, {30, 30}}},
    };
    for (auto &c : cases) {
        gw.clearLog();
        Table t(c.table);
        t.w[16] = 0x001F;  // out of range, and never read
        EXPECT_EQ(lanrpc_addresses5734(1, t.w.data()), 0) << c.what;
        auto got = configCalls(29);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].mark(), 0x800000ACu) << c.what;  // record length 172
        EXPECT_EQ(got[0].word(44), 1u);
        EXPECT_EQ(sentPairs(got[0]), padded(c.sent)) << c.what;
        auto held = store([](gatewaysim::ConfigStore &s) { return s.addressTable; });
        EXPECT_EQ(Pairs(held.begin(), held.end()), padded(c.sent)) << c.what;
    }
}

TEST_F(UnitTest, TableWriteOutOfRangeSendsNothing) {
    for (uint16_t bad : {0x001F, 0x00FE, 0x5F05, 0x7F05, 0x0105, 0xFF05}) {
        Table t({0x0003, bad, kEnd});
        EXPECT_EQ(lanrpc_addresses5734(1, t.w.data()), 5) << std::hex << bad;
        EXPECT_EQ(t.all(), Table({0x0003, bad, kEnd}).all());
    }
    Table t({kEnd});
    EXPECT_EQ(lanrpc_addresses5734(3, t.w.data()), 5);
    expectNothingSent();
}

// ---- address table: the pairs a reply turns into words -----------------

TEST_F(UnitTest, TableReadSendsZeroPairsAndConvertsReply) {
    struct Case {
        const char *what;
        Pairs reply;
        std::vector<uint16_t> table;  // the caller's 17 words afterwards
    } cases[] = {
        {"ended by an empty pair", {{5, 0xFF}, {7, 2}, {0xFF, 0xFF}, {9, 0xFF}},
         {0x0005, 0x6207, kEnd, 0x1111, 0x1111, 0x1111, 0x1111, 0x1111, 0x1111, 0x1111, 0x1111,
          0x1111, 0x1111, 0x1111, 0x1111, 0x1111, kSentinel}},
        {"empty pair first", {{0xFF, 3}},
         {kEnd, 0x1111, 0x1111, 0x1111, 0x1111, 0x1111, 0x1111, 0x1111, 0x1111, 0x1111, 0x1111,
          0x1111, 0x1111, 0x1111, 0x1111, 0x1111, kSentinel}},
        {"values not range-tested", {{200, 40}, {0x12345, 0xFF}, {0xFF, 0xFF}},
         {0x88C8, 0x2345, kEnd, 0x1111, 0x1111, 0x1111, 0x1111, 0x1111, 0x1111, 0x1111, 0x1111,
          0x1111, 0x1111, 0x1111, 0x1111, 0x1111, kSentinel}},
        {"16 in use, no end value",
         {{0, 0xFF}, {1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {6, 5}, {7, 6}, {8, 7}, {9, 8},
          {10, 9}, {11, 10}, {12, 11}, {13, 12}, {14, 13}, {30, 30}},
         {0x0000, 0x6001, 0x6102, 0x6203, 0x6304, 0x6405, 0x6506, 0x6607, 0x6708, 0x6809, 0x690A,
          0x6A0B, 0x6B0C, 0x6C0D, 0x6D0E, 0x7E1E, kSentinel}},
    };
    for (auto &c : cases) {
        gw.clearLog();
        Table t(std::vector<uint16_t>(16, 0x1111));
        answerNext(tableReply(0, c.reply));
        EXPECT_EQ(lanrpc_addresses5734(0, t.w.data()), 0) << c.what;
        EXPECT_EQ(t.all(), c.table) << c.what;
        auto got = configCalls(29);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].word(44), 0u);
        EXPECT_EQ(sentPairs(got[0]), Pairs(16, {0, 0})) << "a read sends zero pairs";
    }
}

TEST_F(UnitTest, TableWriteTakesBackGatewaysAnswerOnlyOnStatusZero) {
    Table t({0x0005, kEnd});
    answerNext(tableReply(0, {{9, 1}, {0xFF, 0xFF}}));
    EXPECT_EQ(lanrpc_addresses5734(1, t.w.data()), 0);
    EXPECT_EQ(t.w[0], 0x6109);
    EXPECT_EQ(t.w[1], kEnd);

    Table u({0x0005, kEnd});
    answerNext(tableReply(4, {{9, 1}, {0xFF, 0xFF}}));
    EXPECT_EQ(lanrpc_addresses5734(1, u.w.data()), 4);
    EXPECT_EQ(u.all(), Table({0x0005, kEnd}).all());

    // The unit keeps what was written: a read gives it back.
    Table v({0x6207, 0x0011, kEnd});
    ASSERT_EQ(lanrpc_addresses5734(1, v.w.data()), 0);
    Table r(std::vector<uint16_t>(16, 0));
    EXPECT_EQ(lanrpc_addresses5734(0, r.w.data()), 0);
    EXPECT_EQ(r.w[0], 0x6207);
    EXPECT_EQ(r.w[1], 0x0011);
    EXPECT_EQ(r.w[2], kEnd);
}

TEST_F(UnitTest, TableTransportFailureLeavesArray) {
    Table t({0x0005, kEnd});
    failNext(fault(Fault::AcceptStatus, 3));
    EXPECT_EQ(lanrpc_addresses5734(0, t.w.data()), -1);
    EXPECT_EQ(t.all(), Table({0x0005, kEnd}).all());
}

using ClosedUnitTest = ClosedConfigTest;

TEST_F(ClosedUnitTest, BothExportsAreSixAndSendNothing) {
    int32_t v = 2;
    Table t({0x001F});
    EXPECT_EQ(lanrpc_activate5734(1, &v), 6);
    EXPECT_EQ(lanrpc_addresses5734(1, t.w.data()), 6);
    EXPECT_EQ(lanrpc_addresses5734(9, t.w.data()), 6);
    expectNoTraffic();
}

}  // namespace
