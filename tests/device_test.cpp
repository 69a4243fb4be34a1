// Device operations: the argument words of each call, the error and
// transport results, write's bounds, read's request and copy rules, the
// status byte, and locks between links.
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "fixture.h"
#include "gatewaysim/bus.h"
#include "gatewaysim/device.h"

using gatewaysim::BusState;
using gatewaysim::DeviceState;
using gatewaysim::Fault;
using namespace support;

namespace {

constexpr uint32_t kCore = gatewaysim::kCoreProgram;
constexpr uint32_t kAbort = gatewaysim::kAbortProgram;

class Device : public GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        connectGateway();
        ASSERT_EQ(lanrpc_create_link(kHost, 5, 0, 0, &link), 0);  // "gpib0,5"
        gw.clearLog();
    }
    void setOutput(const std::string &text, int primary = 5) {
        std::lock_guard l(gw.mutex());
        gw.state<BusState>().find(primary, std::nullopt)->output = text;
    }
    // The one record of a procedure since the log was cleared.
    Wire only(uint32_t program, int procedure) {
        auto w = calls(gw, program, procedure);
        EXPECT_EQ(w.size(), 1u);
        return w.empty() ? Wire{} : w[0];
    }
    int32_t link = -1;
};

// Every operation by itself, for the tables below.
struct Op {
    const char *name;
    uint32_t program;
    int procedure;
    std::function<int32_t(int32_t link)> call;
    std::vector<uint32_t> after;  // the argument words after the link id
    uint32_t length;              // record length after the mark
};

char readBuffer[80];
uint32_t readCount;
int16_t statusByte;

std::vector<Op> operations() {
    return {
        {"abort", kAbort, 1, [](int32_t l) { return lanrpc_device_abort(l); }, {}, 44},
        {"write", kCore, 11, [](int32_t l) { return lanrpc_device_write(l, 8, "*IDN?\n"); },
         {3000, 1000, 8, 6}, 72},
        {"read", kCore, 12,
         [](int32_t l) {
             readCount = 80;
             return lanrpc_device_read(l, 128, readBuffer, &readCount, 10);
         },
         {80, 3000, 0, 128, 10}, 64},
        {"readstb", kCore, 13, [](int32_t l) { return lanrpc_device_readstb(l, &statusByte); },
         {0, 10000, 3000}, 56},
        {"trigger", kCore, 14, [](int32_t l) { return lanrpc_device_trigger(l); }, {0, 10000, 3000}, 56},
        {"clear", kCore, 15, [](int32_t l) { return lanrpc_device_clear(l); }, {0, 10000, 3000}, 56},
        {"remote", kCore, 16, [](int32_t l) { return lanrpc_device_remote(l); }, {0, 3000, 3000}, 56},
        {"local", kCore, 17, [](int32_t l) { return lanrpc_device_local(l); }, {0, 3000, 3000}, 56},
        {"lock", kCore, 18, [](int32_t l) { return lanrpc_device_lock(l, 1, 100); }, {1, 100}, 52},
        {"unlock", kCore, 19, [](int32_t l) { return lanrpc_device_unlock(l); }, {}, 44},
    };
}

}  // namespace

using DeviceClosed = GatewayTest;

TEST_F(DeviceClosed, EveryOperationNeedsTheConnection) {
    // Never connected; then the core channel open but the connection not,
    // as a failed portmapper query for the configuration port leaves it, so
    // that only the connection test keeps a call off the wire.
    for (bool coreOpen : {false, true}) {
        SCOPED_TRACE(coreOpen ? "core channel open" : "never connected");
        if (coreOpen) openCoreChannelOnly();
        for (auto &op : operations()) {
            SCOPED_TRACE(op.name);
            EXPECT_EQ(op.call(7), -1);
        }
        // Read's count stays as the caller left it.
        uint32_t count = 80;
        EXPECT_EQ(lanrpc_device_read(7, 0, readBuffer, &count, 10), -1);
        EXPECT_EQ(count, 80u);
        EXPECT_TRUE(gw.log().empty());
    }
}

TEST_F(Device, ArgumentWordsOnTheWire) {
    for (auto &op : operations()) {
        SCOPED_TRACE(op.name);
        gw.clearLog();
        EXPECT_EQ(op.call(link), 0);
        Wire w = only(op.program, op.procedure);
        EXPECT_EQ(w.length(), op.length);
        EXPECT_EQ(w.size(), op.length + 4);
        EXPECT_EQ(w.sword(44), link);
        for (size_t i = 0; i < op.after.size(); ++i) EXPECT_EQ(w.word(48 + 4 * i), op.after[i]) << i;
    }
    // The time-outs as bytes: lock 10000, then I/O 3000.
    gw.clearLog();
    ASSERT_EQ(lanrpc_device_trigger(link), 0);
    Wire w = only(kCore, 14);
    EXPECT_EQ(Bytes(w.bytes.begin() + 52, w.bytes.begin() + 60),
              (Bytes{0x00, 0x00, 0x27, 0x10, 0x00, 0x00, 0x0B, 0xB8}));
}

TEST_F(Device, ErrorWordIsReturnedInHostOrderAndNothingWrittenBack) {
    for (auto &op : operations()) {
        SCOPED_TRACE(op.name);
        gw.injectFault(op.program, Fault::withResults(words({0x104, 0x55, 0x10, 0x41424344})));
        std::memset(readBuffer, '.', sizeof readBuffer);
        statusByte = 0x5A5A;
        EXPECT_EQ(op.call(link), 0x104);
        EXPECT_EQ(statusByte, 0x5A5A);
        EXPECT_EQ(readBuffer[0], '.');
    }
    EXPECT_EQ(readCount, 0u);  // set to 0 once the buffers existed
}

// A reply that arrives but fails the reply check gives the transport status,
// whatever its word at byte 28 says; only read returns that word when it is
// not 0.
TEST_F(Device, RefusedReplyGivesTheTransportStatus) {
    struct Case {
        const char *name;
        Fault::Kind fault;
        uint32_t acceptStatus, word;
    };
    for (const Case &c : {Case{"XID mismatch, word 0", Fault::XidPlusOne, 0, 0},
                          Case{"XID mismatch, word 17", Fault::XidPlusOne, 0, 17},
                          Case{"accept status 3, word 17", Fault::None, 3, 17}}) {
        SCOPED_TRACE(c.name);
        for (auto &op : operations()) {
            SCOPED_TRACE(op.name);
            gw.on(op.program, uint32_t(op.procedure), [c](auto &, auto &, auto &) {
                gatewaysim::Reply r;
                r.acceptStatus = c.acceptStatus;
                r.results = words({c.word, 2, 2, 0x41420000});
                return r;
            });
            if (c.fault != Fault::None) gw.injectFault(op.program, Fault{c.fault});
            statusByte = 0x5A5A;
            bool read = std::string(op.name) == "read";
            EXPECT_EQ(op.call(link), read && c.word != 0 ? int32_t(c.word) : 4);
            EXPECT_EQ(statusByte, 0x5A5A);
        }
    }
}

TEST_F(Device, FailedSendOfRemoteAndLocalIsMinusOne) {
    int32_t savedCore = coreSock, savedAbort = abortSock;
    coreSock = -1;
    abortSock = -1;
    for (auto &op : operations()) {
        SCOPED_TRACE(op.name);
        bool minusOne = std::string(op.name) == "remote" || std::string(op.name) == "local";
        EXPECT_EQ(op.call(link), minusOne ? -1 : 3);
    }
    coreSock = savedCore;
    abortSock = savedAbort;
    EXPECT_TRUE(gw.log().empty());
    // A failed receive gives its transport status.
    gw.injectFault(kCore, Fault{Fault::CloseBefore});
    EXPECT_EQ(lanrpc_device_local(link), 3);
}

TEST_F(Device, WriteSendsTheTextUpToItsNul) {
    struct Case {
        std::string text;
        uint32_t length;  // record length
    };
    for (const Case &c : {Case{"", 64}, Case{std::string("AB\0CD", 5), 68}, Case{std::string(1129, 'w'), 1192}}) {
        SCOPED_TRACE(c.text.size());
        gw.clearLog();
        EXPECT_EQ(lanrpc_device_write(link, 0, c.text.c_str()), 0);
        Wire w = only(kCore, 11);
        EXPECT_EQ(w.length(), c.length);
        std::string sent = c.text.c_str();
        EXPECT_EQ(w.text(60), sent);
        for (size_t i = 64 + sent.size(); i < w.size(); ++i) EXPECT_EQ(w.bytes[i], 0) << i;
    }
}

TEST_F(Device, WriteRefusesATextTooLongForTheCallBuffer) {
    std::string text(1130, 'w');
    EXPECT_EQ(lanrpc_device_write(link, 0, text.c_str()), 5);
    EXPECT_TRUE(gw.log().empty());
}

TEST_F(Device, WriteIgnoresTheAcceptedCount) {
    {
        std::lock_guard l(gw.mutex());
        gw.state<DeviceState>().writeAccepts = 2;
    }
    EXPECT_EQ(lanrpc_device_write(link, 8, "*IDN?\n"), 0);
    EXPECT_EQ(calls(gw, kCore).size(), 1u);  // nothing is sent again
}

TEST_F(Device, ReadCopiesNoMoreThanRequestedOrArrived) {
    struct Case {
        const char *name;
        size_t available;  // bytes of the instrument's output
        bool pastSize;     // the gateway answers past the requested size
        uint32_t copied;
    };
    for (const Case &c : {Case{"short reply", 25, false, 25}, Case{"long output", 100, false, 80},
                          Case{"reply longer than requested", 100, true, 80}}) {
        SCOPED_TRACE(c.name);
        std::string output;
        for (size_t i = 0; i < c.available; ++i) output += char('a' + i % 26);
        setOutput(output);
        {
            std::lock_guard l(gw.mutex());
            gw.state<DeviceState>().readIgnoresSize = c.pastSize;
        }
        char buffer[120];
        std::memset(buffer, '.', sizeof buffer);
        uint32_t count = 80;
        EXPECT_EQ(lanrpc_device_read(link, 0, buffer, &count, 0), 0);
        EXPECT_EQ(count, c.copied);
        EXPECT_EQ(std::string(buffer, c.copied), output.substr(0, c.copied));
        EXPECT_EQ(std::string(buffer + c.copied, sizeof buffer - c.copied),
                  std::string(sizeof buffer - c.copied, '.'));
    }
}

TEST_F(Device, ReadNeverCopiesPastTheRecord) {
    // The data length says 50, the record holds 8 bytes of data.
    gw.injectFault(kCore, Fault::withResults(words({0, 4, 50, 0x41424344, 0x45464748})));
    char buffer[80];
    std::memset(buffer, '.', sizeof buffer);
    uint32_t count = 80;
    EXPECT_EQ(lanrpc_device_read(link, 0, buffer, &count, 0), 0);
    EXPECT_EQ(count, 8u);
    EXPECT_EQ(std::string(buffer, 9), "ABCDEFGH.");
}

TEST_F(Device, ReadRequestWords) {
    struct Case {
        int32_t flags, termChar;
        uint32_t count;
        uint32_t size, lockTimeout, termWord;
    };
    for (const Case &c : {Case{0, 10, 80, 80, 0, 0}, Case{0x81, 0x8A, 80, 80, 1000, 0xFFFFFF8A},
                          Case{0x80, 0x10A, 80, 80, 0, 10}, Case{1, 10, 5000, 1076, 1000, 0},
                          Case{0, 0, 0xFFFFFFFF, 1076, 0, 0}}) {
        SCOPED_TRACE(c.flags);
        gw.clearLog();
        setOutput("x");
        std::vector<char> buffer(c.count == 80 ? 80 : 1076);
        uint32_t count = c.count;
        EXPECT_EQ(lanrpc_device_read(link, c.flags, buffer.data(), &count, c.termChar), 0);
        Wire w = only(kCore, 12);
        EXPECT_EQ(w.word(48), c.size);
        EXPECT_EQ(w.word(56), c.lockTimeout);
        EXPECT_EQ(w.word(60), uint32_t(c.flags));
        EXPECT_EQ(w.word(64), c.termWord);
    }
}

TEST_F(Device, ReadFailureSetsTheCountToZero) {
    char buffer[80];
    std::memset(buffer, '.', sizeof buffer);
    uint32_t count = 80;
    // Nothing to read: the gateway times out.
    EXPECT_EQ(lanrpc_device_read(link, 0, buffer, &count, 0), 15);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(buffer[0], '.');
}

TEST_F(Device, ReadReturnsTheErrorWordOfARefusedReply) {
    struct Case {
        const char *output;
        int32_t result;
    };
    // A reply too long for the buffer is refused with 1; its error word wins
    // when it is not 0.
    for (const Case &c : {Case{"", 15}, Case{"data", 1}}) {
        SCOPED_TRACE(c.output);
        setOutput(c.output);
        gw.injectFault(kCore, Fault{Fault::Oversize, 1200});
        char buffer[80];
        uint32_t count = 80;
        EXPECT_EQ(lanrpc_device_read(link, 0, buffer, &count, 0), c.result);
        EXPECT_EQ(count, 0u);
    }
}

TEST_F(Device, StatusByteIsItsLowEightBits) {
    {
        std::lock_guard l(gw.mutex());
        gw.state<BusState>().find(5, std::nullopt)->statusByte = 0xC1;
    }
    int16_t value = -1;
    EXPECT_EQ(lanrpc_device_readstb(link, &value), 0);
    EXPECT_EQ(value, 0xC1);
    gw.injectFault(kCore, Fault::withResults(words({0, 0x1234})));
    EXPECT_EQ(lanrpc_device_readstb(link, &value), 0);
    EXPECT_EQ(value, 0x34);
}

TEST_F(Device, EachInstrumentAnswersWithItsOwnIdentification) {
    int32_t secondaryLink = -1;
    ASSERT_EQ(lanrpc_create_link(kHost, 9, 98, 0, &secondaryLink), 0);  // "gpib0,9,98"
    struct Case {
        int32_t *link;
        const char *identification;
    };
    for (const Case &c : {Case{&link, "gatewaysim,instrument at 5,0,1.0\n"},
                          Case{&secondaryLink, "gatewaysim,instrument at 9 secondary 2,0,1.0\n"}}) {
        SCOPED_TRACE(c.identification);
        char buffer[80];
        std::memset(buffer, ' ', sizeof buffer);
        uint32_t count = 80;
        ASSERT_EQ(lanrpc_device_write(*c.link, 8, "*IDN?\n"), 0);
        ASSERT_EQ(lanrpc_device_read(*c.link, 128, buffer, &count, 10), 0);
        EXPECT_EQ(std::string(buffer, count), c.identification);
    }
}

TEST_F(Device, ALockKeepsOtherLinksOut) {
    int32_t other = -1;
    ASSERT_EQ(lanrpc_create_link(kHost, 5, 0, 0, &other), 0);
    ASSERT_EQ(lanrpc_device_lock(link, 0, 0), 0);
    EXPECT_EQ(lanrpc_device_lock(other, 0, 0), 11);
    EXPECT_EQ(lanrpc_device_write(other, 0, "x"), 11);
    EXPECT_EQ(lanrpc_device_unlock(other), 12);
    EXPECT_EQ(lanrpc_device_write(link, 0, "x"), 0);  // the holder works on

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lanrpc_device_lock(other, 1, 300), 11);  // waits out its time-out
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_LT(waited, std::chrono::milliseconds(3000));

    EXPECT_EQ(lanrpc_device_unlock(link), 0);
    EXPECT_EQ(lanrpc_device_lock(other, 0, 0), 0);
}

TEST_F(Device, AWaitingLockIsTakenWhenReleased) {
    int32_t other = -1;
    ASSERT_EQ(lanrpc_create_link(kHost, 5, 0, 0, &other), 0);
    ASSERT_EQ(lanrpc_device_lock(link, 0, 0), 0);
    // The holder's lock goes away while the other link waits.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::lock_guard l(gw.mutex());
        gw.state<DeviceState>().locks.clear();
        gw.cv().notify_all();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lanrpc_device_lock(other, 1, 10000), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5000));
    release.join();
    EXPECT_EQ(lanrpc_device_write(link, 0, "x"), 11);
}

TEST_F(Device, DestroyingTheHolderFreesTheLock) {
    int32_t other = -1;
    ASSERT_EQ(lanrpc_create_link(kHost, 5, 0, 0, &other), 0);
    ASSERT_EQ(lanrpc_device_lock(link, 0, 0), 0);
    ASSERT_EQ(lanrpc_destroy_link(link), 0);
    EXPECT_EQ(lanrpc_device_lock(other, 0, 0), 0);
}
