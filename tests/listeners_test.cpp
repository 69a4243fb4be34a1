// The listener search and the presence test against the simulator's bus
// model: what is found, what is sent, and what each failure leaves.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fixture.h"
#include "gatewaysim/bus.h"

using gatewaysim::BusState;
using gatewaysim::Fault;
using gatewaysim::Instrument;
using namespace support;

namespace {

constexpr uint32_t kCore = gatewaysim::kCoreProgram;
constexpr uint16_t kEnd = 0xFFFF;
constexpr uint16_t kUntouched = 0x7777;

using Address = std::pair<int, std::optional<int>>;

class Listeners : public GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        connectGateway();
        ASSERT_EQ(lanrpc_create_link(kHost, 32, 0, 0, &link), 0);
        gw.clearLog();
    }
    void setBus(uint32_t own, const std::vector<Address> &listeners) {
        std::lock_guard l(gw.mutex());
        auto &bus = gw.state<BusState>();
        bus.ownAddress = own;
        bus.instruments.clear();
        for (auto &a : listeners) bus.instruments.push_back(gatewaysim::instrumentAt(a.first, a.second, "x"));
    }
    // Runs the search; the found list holds what was written before the first untouched word.
    int32_t search(std::vector<int16_t> candidates, int32_t maxFound) {
        candidates.push_back(-1);
        found.assign(40, kUntouched);
        return lanrpc_findListeners(link, candidates.data(), found.data(), maxFound);
    }
    std::vector<uint16_t> written() const {
        std::vector<uint16_t> out;
        for (uint16_t f : found) {
            if (f == kUntouched) break;
            out.push_back(f);
        }
        return out;
    }
    // The command bytes of every sendCmd since the log was cleared.
    std::vector<std::string> commandsSent() {
        std::vector<std::string> out;
        for (auto &w : calls(gw, kCore, 22))
            if (w.word(60) == 0x20000) out.push_back(w.text(72));
        return out;
    }
    // Candidates that got a test of their own (a listen-address byte after the talk address).
    std::vector<int> tested() {
        std::vector<int> out;
        for (auto &c : commandsSent())
            if (c.size() >= 4 && (out.empty() || out.back() != c[3] - 0x20)) out.push_back(c[3] - 0x20);
        return out;
    }
    size_t count(int procedure) { return calls(gw, kCore, procedure).size(); }

    int32_t link = -1;
    std::vector<uint16_t> found;
};

}  // namespace

TEST_F(Listeners, FoundOnTheBus) {
    struct Case {
        const char *name;
        uint32_t own;
        std::vector<Address> bus;
        std::vector<int16_t> candidates;
        int32_t maxFound;
        int32_t result;
        std::vector<uint16_t> written;  // found list, end value included
        std::vector<int> tested;
        size_t sends;  // sendCmd calls
    };
    const std::optional<int> none;
    const Case cases[] = {
        {"empty list", 0, {{5, none}}, {}, 8, 0, {kEnd}, {}, 0},
        {"maxFound 0", 0, {{5, none}}, {5}, 0, 0, {kEnd}, {}, 0},
        {"own address skipped", 3, {{3, none}, {5, none}}, {3, 5}, 8, 0, {5, kEnd}, {5}, 2},
        {"out of range", 0, {{3, none}, {5, none}}, {3, 31, 5}, 8, -2, {3, kEnd}, {3}, 2},
        {"negative candidate", 0, {{3, none}}, {3, -5}, 8, -2, {3, kEnd}, {3}, 2},
        {"secondaries only", 0, {{5, 2}, {5, 7}}, {5}, 8, 0, {0x6205, 0x6705, kEnd}, {5}, 33},
        {"primary", 0, {{5, none}, {5, 2}}, {5}, 8, 0, {5, kEnd}, {5}, 2},
        {"nobody", 0, {{5, none}}, {4, 6}, 8, 0, {kEnd}, {4, 6}, 2},
        {"maxFound reached", 0, {{4, none}, {6, none}}, {4, 6}, 1, 0, {4, kEnd}, {4}, 2},
        // The find at secondary 2 is the last taken, but the tests run on to 30.
        {"maxFound reached at secondaries", 0, {{5, 2}, {5, 7}, {6, none}}, {5, 6}, 1, 0,
         {0x6205, kEnd}, {5}, 33},
        {"only at the own address as secondary", 2, {{5, 2}}, {5}, 8, 0, {kEnd}, {5}, 1},
        {"negative maxFound", 0, {{5, none}}, {5}, -1, 0, {}, {}, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        setBus(c.own, c.bus);
        gw.clearLog();
        EXPECT_EQ(search(c.candidates, c.maxFound), c.result);
        EXPECT_EQ(written(), c.written);
        EXPECT_EQ(tested(), c.tested);
        EXPECT_EQ(commandsSent().size(), c.sends);
        // The lock (wait flag, 2000 ms) and the unlock frame every search.
        auto locks = calls(gw, kCore, 18);
        ASSERT_EQ(locks.size(), 1u);
        EXPECT_EQ(locks[0].word(48), 1u);
        EXPECT_EQ(locks[0].word(52), 2000u);
        EXPECT_EQ(count(19), 1u);
    }
}

TEST_F(Listeners, TestSequences) {
    // The gateway talks at its own address, and the group test leaves out
    // the secondary address equal to it; the secondary tests do not.
    for (uint32_t own : {0u, 3u}) {
        SCOPED_TRACE(own);
        setBus(own, {{5, 2}});
        gw.clearLog();
        EXPECT_EQ(search({5}, 8), 0);
        auto sent = commandsSent();
        ASSERT_EQ(sent.size(), 33u);  // group, primary, 31 secondaries
        const std::string addressing = {'\x3F', '\x5F', char(0x40 + own), '\x25'};
        std::string group = addressing;
        for (uint32_t k = 0; k <= 30; ++k)
            if (k != own) group += char(0x60 + k);
        EXPECT_EQ(sent[0], group);
        EXPECT_EQ(sent[0].size(), 34u);
        EXPECT_EQ(sent[1], addressing);
        for (int k = 0; k <= 30; ++k) EXPECT_EQ(sent[2 + k], addressing + char(0x60 + k));
        // Each test releases ATN and reads NDAC.
        auto docmds = calls(gw, kCore, 22);
        ASSERT_EQ(docmds.size(), 1 + 33 * 3u);  // the own-address read first
        EXPECT_EQ(docmds[2].word(60), 0x20002u);
        EXPECT_EQ(docmds[3].word(60), 0x20001u);
        EXPECT_EQ(docmds[3].word(76) >> 16, 3u);
    }
}

// Call numbers on the core channel: 1 lock, 2 own address, then three per test.
TEST_F(Listeners, Failures) {
    struct Case {
        const char *name;
        int call;  // the core call that fails with error 17
        int32_t result;
        std::vector<uint16_t> written;
        size_t unlocks;
    };
    // Listeners at 4 (primary) and at 5 (secondaries 2 and 7); candidates 4, 5, 6.
    const Case cases[] = {
        {"lock refused", 1, 17, {}, 0},
        {"own address unreadable", 2, 17, {}, 1},
        {"group send of 4", 3, 17, {kEnd}, 1},
        {"group ATN release of 4 is ignored", 4, 0, {4, 0x6205, 0x6705, kEnd}, 1},
        {"group NDAC read of 4", 5, 17, {kEnd}, 1},
        {"primary send of 4", 6, 17, {kEnd}, 1},
        {"primary ATN release of 4", 7, 17, {kEnd}, 1},
        {"primary NDAC read of 4", 8, 17, {kEnd}, 1},
        {"group send of 5", 9, 17, {4, kEnd}, 1},
        // 5: group 9-11, primary 12-14, secondary k at 15 + 3k.
        {"secondary 2 send skipped", 15 + 6, 0, {4, 0x6705, kEnd}, 1},
        {"secondary 7 NDAC read skipped", 17 + 21, 0, {4, 0x6205, kEnd}, 1},
        {"secondary 30 ends the search", 17 + 90, 17, {4, 0x6205, 0x6705, kEnd}, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        setBus(0, {{4, std::nullopt}, {5, 2}, {5, 7}});
        gw.clearLog();
        gw.injectFault(kCore, Fault::withResults(words({17, 0})), c.call);
        EXPECT_EQ(search({4, 5, 6}, 8), c.result);
        EXPECT_EQ(written(), c.written);
        EXPECT_EQ(count(19), c.unlocks);
        gw.clearFaults();
    }
}

TEST_F(Listeners, PresenceTest) {
    struct Case {
        const char *name;
        int32_t primary, secondary;
        int32_t present;
        std::string bytes;
    };
    const Case cases[] = {
        {"primary", 4, 0, 1, "\x5F\x3F\x43\x24"},
        {"nobody", 6, 0, 0, "\x5F\x3F\x43\x26"},
        {"secondary", 5, 2, 1, "\x5F\x3F\x43\x25\x62"},
        {"primary of a secondary-only device", 5, 0, 0, "\x5F\x3F\x43\x25"},
    };
    setBus(3, {{4, std::nullopt}, {5, 2}});
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        gw.clearLog();
        int32_t present = -1;
        EXPECT_EQ(lanrpc_devPresent(link, &present, c.primary, c.secondary), 0);
        EXPECT_EQ(present, c.present);
        EXPECT_EQ(commandsSent(), std::vector<std::string>{c.bytes});
        EXPECT_EQ(calls(gw, kCore).size(), 4u);  // own address, send, release, read; no lock
    }
}

TEST_F(Listeners, PresenceTestFailures) {
    setBus(3, {{4, std::nullopt}});
    // Own address, send, ATN release, NDAC read: each failing step ends it.
    for (int call = 1; call <= 4; ++call) {
        SCOPED_TRACE(call);
        gw.clearLog();
        gw.injectFault(kCore, Fault::withResults(words({17, 0})), call);
        int32_t present = -1;
        EXPECT_EQ(lanrpc_devPresent(link, &present, 4, 0), 17);
        EXPECT_EQ(present, -1);
        EXPECT_EQ(calls(gw, kCore).size(), size_t(call));
    }
}
