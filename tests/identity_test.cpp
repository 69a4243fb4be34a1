// Identification, firmware revision, serial number, MAC address and error
// log against the simulated gateway.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "config_fixture.h"

using namespace support;
using gatewaysim::Fault;

namespace {

using IdentityTest = ConfigTest;

// The call on the wire for a procedure, which must be the only one.
Wire onlyCall(std::vector<Wire> got) {
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? Wire{} : got[0];
}

Bytes bytesAt(const Wire &w, size_t offset, size_t n) {
    if (offset + n > w.size()) return {};
    return Bytes(w.bytes.begin() + long(offset), w.bytes.begin() + long(offset + n));
}

// ---- identification ----------------------------------------------------

TEST_F(IdentityTest, IdentificationOfDefaultGatewayNamesFirstFamilyModel) {
    char text[80];
    std::memset(text, ' ', sizeof text);
    EXPECT_EQ(lanrpc_idnReply(text), 0);
    std::string idn(text);
    EXPECT_EQ(idn, store([](gatewaysim::ConfigStore &s) { return s.identification; }));
    auto first = idn.find(','), second = idn.find(',', first + 1);
    EXPECT_EQ(idn.substr(first + 1, second - first - 1), "5721");
    Wire w = onlyCall(configCalls(25));
    EXPECT_EQ(w.mark(), 0x80000028u);
    EXPECT_EQ(w.size(), 44u);
}

// What an answered identification leaves in the caller's 80 characters (and
// a sentinel after them).
TEST_F(IdentityTest, IdentificationTextStaysWithinReplyAndBuffer) {
    struct Case {
        const char *what;
        Bytes results;
        int32_t result;
        std::string text;  // "*" for untouched
    } cases[] = {
        {"empty", words({0, 0}), 0, ""},
        {"cut at its length", words({0, 4}) + textBytes("Elvarn,5721,"), 0, "Elva"},
        {"status 12", words({12, 4}) + textBytes("Elvn"), 12, "*"},
        {"zero byte inside", words({0, 8}) + textBytes("Elv") + Bytes{0} + textBytes("arn,"), 0, "Elv"},
        {"length beyond what arrived", words({0, 40}) + textBytes("Elvarn,5721"), 0, "Elvarn,5721"},
        {"negative length", words({0, 0xFFFFFFF0}) + textBytes("Elvarn,5721,"), 0, ""},
        {"longer than the buffer", words({0, 100}) + textBytes(std::string(100, 'i')), 0,
         std::string(79, 'i')},
    };
    for (auto &c : cases) {
        char text[88];
        std::memset(text, '*', sizeof text);
        text[80] = '#';
        answerNext(c.results);
        EXPECT_EQ(lanrpc_idnReply(text), c.result) << c.what;
        if (c.text == "*")
            EXPECT_EQ(std::string(text, 80), std::string(80, '*')) << c.what;
        else
            EXPECT_EQ(std::string(text), c.text) << c.what;
        EXPECT_EQ(std::string(text + 80, 8), "#*******") << c.what;
    }
}

TEST_F(IdentityTest, GatewayWithoutIdentificationGivesFour) {
    store([](gatewaysim::ConfigStore &s) { s.offerIdentification = false; });
    char text[80] = "previous";
    EXPECT_EQ(lanrpc_idnReply(text), 4);
    EXPECT_STREQ(text, "");
}

// A failed exchange empties the text for the identification and zeroes the
// error log's count; the result is the word where the status would stand,
// when a reply brought one, else the transport status.
TEST_F(IdentityTest, TransportFailureOfIdentificationAndErrorLog) {
    struct Case {
        const char *what;
        Fault fault;
        int32_t result;
    } cases[] = {
        {"closed before replying", fault(Fault::CloseBefore), 3},
        {"PROC_UNAVAIL, nothing at byte 28", fault(Fault::AcceptStatus, 3), 4},
        {"PROG_MISMATCH, version 1 at byte 28", fault(Fault::AcceptStatus, 2), 1},
        {"XID mismatch on an answer with status 0", fault(Fault::XidPlusOne), 4},
    };
    for (auto &c : cases) {
        {
            SCOPED_TRACE(c.what);
            ASSERT_EQ(lanrpc_initConfig(kHost), 1);
            char text[80] = "previous";
            failNext(c.fault);
            EXPECT_EQ(lanrpc_idnReply(text), c.result);
            EXPECT_STREQ(text, "");
            lanrpc_disconnectEth488();
        }
        {
            SCOPED_TRACE(c.what);
            ASSERT_EQ(lanrpc_initConfig(kHost), 1);
            int32_t count = 9, codes[4] = {1, 2, 3, 4};
            failNext(c.fault);
            EXPECT_EQ(lanrpc_errorLogger(&count, codes), c.result);
            EXPECT_EQ(count, 0);
            EXPECT_EQ(codes[0], 1);
            lanrpc_disconnectEth488();
        }
    }
}

// An XID mismatch whose reply carries a status word: that word is the result.
TEST_F(IdentityTest, RejectedReplyWithStatusWordGivesThatWord) {
    gw.on(kConfig, 25, [](gatewaysim::Gateway &, const gatewaysim::Call &, std::unique_lock<std::mutex> &) {
        gatewaysim::Reply r;
        r.results = words({7, 0});
        return r;
    });
    failNext(fault(Fault::XidMinusOne));
    char text[80] = "previous";
    EXPECT_EQ(lanrpc_idnReply(text), 7);
    EXPECT_STREQ(text, "");
}

// ---- error log -----------------------------------------------------------

TEST_F(IdentityTest, ErrorLogWritesTheCodesThatArrived) {
    struct Case {
        const char *what;
        Bytes results;
        int32_t result;
        std::vector<int32_t> codes;
    } cases[] = {
        {"three codes", words({0, 3, 11, 0xFFFFFFFE, 0x01020304}), 0, {11, -2, 0x01020304}},
        {"count with all bits set", words({0, 0xFFFFFFFF, 5}), 0, {}},
        {"status 7, no codes", words({7, 0}), 7, {}},
        {"status 7 with codes", words({7, 2, 40, 41}), 7, {40, 41}},
        {"count beyond the codes that arrived", words({0, 5, 21, 22}), 0, {21, 22}},
        {"reply ends after the status word", words({0}), 0, {}},
    };
    for (auto &c : cases) {
        int32_t count = 99, codes[8];
        for (auto &x : codes) x = -7;
        answerNext(c.results);
        EXPECT_EQ(lanrpc_errorLogger(&count, codes), c.result) << c.what;
        ASSERT_EQ(count, int32_t(c.codes.size())) << c.what;
        for (size_t i = 0; i < c.codes.size(); ++i) EXPECT_EQ(codes[i], c.codes[i]) << c.what;
        EXPECT_EQ(codes[c.codes.size()], -7) << c.what;
    }
    gw.clearLog();
    store([](gatewaysim::ConfigStore &s) { s.errorLog = {3, 14}; });
    int32_t count = 0, codes[4];
    EXPECT_EQ(lanrpc_errorLogger(&count, codes), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(codes[1], 14);
    Wire w = onlyCall(configCalls(26));
    EXPECT_EQ(w.mark(), 0x80000028u);
}

TEST_F(IdentityTest, ErrorLogSendFailureIsSocketError) {
    int real = configSock;
    int notSocket = ::open("/dev/null", O_RDWR);
    ASSERT_GE(notSocket, 0);
    configSock = notSocket;
    int32_t count = 5, codes[2];
    EXPECT_EQ(lanrpc_errorLogger(&count, codes), 2);
    EXPECT_EQ(count, 0);
    configSock = real;
    ::close(notSocket);
}

// ---- firmware revision -------------------------------------------------

TEST_F(IdentityTest, RevisionWriteSendsAtMostSevenCharacters) {
    struct Case {
        const char *text;
        Bytes sent;
        std::string stored;
    } cases[] = {
        {"E.04.01.77", textBytes("E.04.01") + Bytes{0}, "E.04.01"},
        {"abc", textBytes("abc") + Bytes(5, 0), "abc"},
        {"", Bytes(8, 0), ""},
    };
    for (auto &c : cases) {
        gw.clearLog();
        char rev[16];
        std::snprintf(rev, sizeof rev, "%s", c.text);
        EXPECT_EQ(lanrpc_fw_revision(1, rev), 0) << c.text;
        Wire w = onlyCall(configCalls(24));
        EXPECT_EQ(w.length(), 56u);
        EXPECT_EQ(w.word(44), 1u);
        EXPECT_EQ(w.word(48), 8u);
        EXPECT_EQ(bytesAt(w, 52, 8), c.sent) << c.text;
        EXPECT_EQ(store([](gatewaysim::ConfigStore &s) { return s.firmwareRevision; }), c.stored);
        EXPECT_EQ(std::string(rev), c.stored) << "the gateway's answer comes back";
    }
}

TEST_F(IdentityTest, RevisionReadSendsZerosAndWritesBackWhateverTheStatus) {
    char rev[16];
    std::memset(rev, '*', sizeof rev);
    EXPECT_EQ(lanrpc_fw_revision(0, rev), 0);
    EXPECT_STREQ(rev, "E.03.02");
    Wire w = onlyCall(configCalls(24));
    EXPECT_EQ(w.word(48), 8u);
    EXPECT_EQ(bytesAt(w, 52, 8), Bytes(8, 0));

    answerNext(words({3, 8}) + textBytes("E.05.00") + Bytes{0});
    EXPECT_EQ(lanrpc_fw_revision(0, rev), 3);
    EXPECT_STREQ(rev, "E.05.00");
}

// At most 8 characters and a NUL, whatever the reply holds.
TEST_F(IdentityTest, RevisionReadBackBounds) {
    struct Case {
        const char *what;
        Bytes results;
        std::string text;
    } cases[] = {
        {"no NUL in 12 bytes", words({0, 12}) + textBytes("ABCDEFGHIJKL"), "ABCDEFGH"},
        {"reply ends after the status word", words({0}), ""},
        {"text cut by the end of the reply", words({0, 8}) + textBytes("R1"), "R1"},
    };
    for (auto &c : cases) {
        char rev[16];
        std::memset(rev, '*', sizeof rev);
        answerNext(c.results);
        EXPECT_EQ(lanrpc_fw_revision(0, rev), 0) << c.what;
        EXPECT_EQ(std::string(rev), c.text) << c.what;
        EXPECT_EQ(std::string(rev + 9, 7), std::string(7, '*')) << c.what;
    }
}

// ---- serial number -------------------------------------------------------

TEST_F(IdentityTest, SerialNumberSendsCallersBytesAndTakesBackTheCount) {
    uint8_t serial[9] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', '#'};
    answerNext(words({0, 5}) + textBytes("12345678"));
    EXPECT_EQ(lanrpc_serial_number(0, serial), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(serial), 9), "12345FGH#");
    Wire w = onlyCall(configCalls(10001));
    EXPECT_EQ(w.length(), 56u);
    EXPECT_EQ(w.word(44), 0u);
    EXPECT_EQ(w.word(48), 8u);
    EXPECT_EQ(bytesAt(w, 52, 8), textBytes("ABCDEFGH")) << "a read sends the buffer too";

    // The count is limited to 8, taken as unsigned, and a nonzero status
    // still writes back.
    for (uint32_t count : {9u, 0xFFFFFFFFu}) {
        answerNext(words({6, count}) + textBytes("876543210000"));
        EXPECT_EQ(lanrpc_serial_number(0, serial), 6);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(serial), 9), "87654321#") << count;
    }
}

TEST_F(IdentityTest, SerialNumberWrite) {
    uint8_t serial[8] = {0, 1, 2, 3, 0, 0xFE, 0xFF, 7};
    EXPECT_EQ(lanrpc_serial_number(1, serial), 0);
    Wire w = onlyCall(configCalls(10001));
    EXPECT_EQ(w.word(44), 1u);
    EXPECT_EQ(bytesAt(w, 52, 8), Bytes(serial, serial + 8));
    auto held = store([](gatewaysim::ConfigStore &s) { return s.serialNumber; });
    EXPECT_EQ(Bytes(held.begin(), held.end()), Bytes(serial, serial + 8));
}

// ---- MAC address ---------------------------------------------------------

TEST_F(IdentityTest, MacTextParsedTwoCharactersPerByte) {
    struct Case {
        const char *text;
        Bytes sent;
    } cases[] = {
        {"00a0f1B2c3D4", {0x00, 0xA0, 0xF1, 0xB2, 0xC3, 0xD4, 0, 0}},
        {"G0 1a\xC1" "9f3E2z", {0x00, 0x01, 0xA0, 0x9F, 0x3E, 0x20, 0, 0}},
        {"00a0f1B2c3D", {0x00, 0xA0, 0xF1, 0xB2, 0xC3, 0xD0, 0, 0}},  // the NUL is a zero nibble
    };
    for (auto &c : cases) {
        gw.clearLog();
        char mac[13] = {};
        std::memcpy(mac, c.text, std::strlen(c.text));
        EXPECT_EQ(lanrpc_mac_address(1, mac), 0) << c.text;
        Wire w = onlyCall(configCalls(10002));
        EXPECT_EQ(w.length(), 56u);
        EXPECT_EQ(w.word(48), 8u);
        EXPECT_EQ(bytesAt(w, 52, 8), c.sent) << c.text;
        auto held = store([](gatewaysim::ConfigStore &s) { return s.macAddress; });
        EXPECT_EQ(Bytes(held.begin(), held.end()), Bytes(c.sent.begin(), c.sent.begin() + 6));
    }
}

TEST_F(IdentityTest, MacReadWritesTwelveUpperCaseDigits) {
    char mac[14];
    std::memset(mac, '*', sizeof mac);
    answerNext(words({0, 6}) + Bytes{0x00, 0x0A, 0xFF, 0x01, 0x02, 0x03, 0, 0});
    EXPECT_EQ(lanrpc_mac_address(0, mac), 0);
    EXPECT_EQ(std::string(mac, 14), std::string("000AFF010203\0*", 14));

    // Read from the gateway's own address, then a nonzero status still
    // writes back.
    EXPECT_EQ(lanrpc_mac_address(0, mac), 0);
    EXPECT_STREQ(mac, "000A5C104233");
    answerNext(words({5, 6}) + Bytes{0xAB, 0xCD, 0xEF, 0x12, 0x34, 0x56, 0, 0});
    EXPECT_EQ(lanrpc_mac_address(0, mac), 5);
    EXPECT_STREQ(mac, "ABCDEF123456");
}

// ---- refusals and transport failures -----------------------------------

TEST_F(IdentityTest, SelectorOtherThanReadOrWriteSendsNothing) {
    char rev[16] = "E.01", mac[13] = "000A5C104233";
    uint8_t serial[8] = {};
    for (int32_t sel : {2, -1}) {
        EXPECT_EQ(lanrpc_fw_revision(sel, rev), 5);
        EXPECT_EQ(lanrpc_serial_number(sel, serial), 5);
        EXPECT_EQ(lanrpc_mac_address(sel, mac), 5);
    }
    expectNothingSent();
}

TEST_F(IdentityTest, TransportFailureLeavesBuffers) {
    char rev[16] = "keep", mac[13] = "000A5C104233";
    uint8_t serial[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    failNext(fault(Fault::CloseMidway, 30));
    EXPECT_EQ(lanrpc_fw_revision(0, rev), -1);
    EXPECT_STREQ(rev, "keep");
    lanrpc_disconnectEth488();
    ASSERT_EQ(lanrpc_initConfig(kHost), 1);
    failNext(fault(Fault::XidPlusOne));
    EXPECT_EQ(lanrpc_serial_number(0, serial), -1);
    EXPECT_EQ(serial[0], 1);
    failNext(fault(Fault::AcceptStatus, 2));
    EXPECT_EQ(lanrpc_mac_address(0, mac), -1);
    EXPECT_STREQ(mac, "000A5C104233");
}

using ClosedIdentityTest = ClosedConfigTest;

TEST_F(ClosedIdentityTest, EveryExportIsSixAndSendsNothing) {
    char text[80] = "keep", mac[13] = "000A5C104233";
    uint8_t serial[8] = {};
    int32_t count = 3, codes[2] = {};
    EXPECT_EQ(lanrpc_idnReply(text), 6);
    EXPECT_STREQ(text, "keep");
    EXPECT_EQ(lanrpc_fw_revision(0, text), 6);
    EXPECT_EQ(lanrpc_serial_number(0, serial), 6);
    EXPECT_EQ(lanrpc_mac_address(2, mac), 6);
    EXPECT_EQ(lanrpc_errorLogger(&count, codes), 6);
    EXPECT_EQ(count, 3);
    expectNoTraffic();
}

}  // namespace
