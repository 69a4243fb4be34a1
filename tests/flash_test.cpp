// The image-file flash loader and the flash data protocol under it, against
// the simulated gateway's flash memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>

#include "fixture.h"
#include "gatewaysim/flash.h"
#include "scratch.h"

namespace {

using gatewaysim::Bytes;
using gatewaysim::Fault;
using support::kHost;
using support::ScratchFolder;
using support::Wire;

constexpr uint32_t kConfig = gatewaysim::kConfigProgram;
constexpr uint32_t kFlash = gatewaysim::kFlashProcedure;
constexpr uint32_t kCommitMark = 0x80000044;

bool isCommit(const Wire &w) { return w.mark() == kCommitMark && w.word(48) == 0; }

// The file followed by the byte that makes the whole sum to 0 modulo 256.
Bytes withChecksum(Bytes file) {
    uint8_t sum = 0;
    for (uint8_t b : file) sum = uint8_t(sum + b);
    file.push_back(uint8_t(0x100 - sum));
    return file;
}

class FlashFileTest : public support::GatewayTest {
protected:
    void connectConfig() {
        ASSERT_EQ(lanrpc_initConfig(kHost), 1);
        gw.clearLog();
    }
    std::vector<Wire> flashCalls() { return support::calls(gw, kConfig, kFlash); }
    bool nothingSent() { return support::allCalls(gw).empty(); }

    ScratchFolder folder;
};

// Checks every call of a transfer of `image` to `start`: the header, the
// record marks and sizes, sequence numbers restarting per block, offsets
// modulo 65,536, block addresses, byte sums, the data itself, one commit
// per block, and consecutive transaction ids.
void expectTransfer(const std::vector<Wire> &calls, const Bytes &image, uint32_t start) {
    size_t position = 0, i = 0;
    for (uint32_t block = 0; position < image.size(); ++block) {
        uint32_t blockAddress = start + block * 65536;
        uint32_t sequence = 0, blockBytes = 0;
        while (blockBytes < 65536 && position < image.size()) {
            ASSERT_LT(i, calls.size()) << "data call missing at image byte " << position;
            const Wire &w = calls[i];
            SCOPED_TRACE("data call " + std::to_string(i));
            uint32_t length = w.word(48);
            ASSERT_EQ(length, std::min<size_t>(1024, image.size() - position));
            EXPECT_EQ(w.mark(), 0x80000000u + 40 + ((length + 30) & ~3u));
            EXPECT_EQ(w.size(), w.length() + 4);
            EXPECT_EQ(w.word(8), 0u);   // CALL
            EXPECT_EQ(w.word(12), 2u);  // RPC version
            EXPECT_EQ(w.program(), kConfig);
            EXPECT_EQ(w.word(20), 1u);
            EXPECT_EQ(w.procedure(), kFlash);
            for (size_t at = 28; at < 44; at += 4) EXPECT_EQ(w.word(at), 0u);
            EXPECT_EQ(w.word(44), sequence);
            EXPECT_EQ(w.word(52), position % 65536);
            EXPECT_EQ(w.word(56), blockAddress);
            EXPECT_EQ(w.word(60), 0u);
            uint32_t sum = 0;
            for (uint32_t k = 0; k < length; ++k) {
                sum += image[position + k];
                ASSERT_EQ(w.bytes[68 + k], image[position + k]) << "data byte " << k;
            }
            EXPECT_EQ(w.word(64), sum);
            ++sequence;
            ++i;
            position += length;
            blockBytes += length;
        }
        ASSERT_LT(i, calls.size()) << "commit of block " << block << " missing";
        const Wire &c = calls[i++];
        SCOPED_TRACE("commit of block " + std::to_string(block));
        EXPECT_EQ(c.mark(), kCommitMark);
        EXPECT_EQ(c.size(), 72u);
        EXPECT_EQ(c.procedure(), kFlash);
        EXPECT_EQ(c.word(44), sequence);
        EXPECT_EQ(c.word(48), 0u);
        EXPECT_EQ(c.word(52), 0u);
        EXPECT_EQ(c.word(56), blockAddress);
        EXPECT_EQ(c.word(60), blockBytes);
        EXPECT_EQ(c.word(64), 0u);
    }
    EXPECT_EQ(i, calls.size()) << "calls after the last commit";
    for (size_t k = 1; k < calls.size(); ++k) EXPECT_EQ(calls[k].xid(), calls[0].xid() + k);
}

TEST_F(FlashFileTest, OneByteFileSendsItAndItsChecksum) {
    ScratchFolder::write("a.bin", {0x41});
    connectConfig();
    ASSERT_EQ(lanrpc_flash_file(0, "a.bin"), 0);
    auto calls = flashCalls();
    ASSERT_EQ(calls.size(), 2u);
    const Wire &data = calls[0];
    EXPECT_EQ(data.mark(), 0x80000048u);
    EXPECT_EQ(data.size(), 76u);
    EXPECT_EQ(data.word(48), 2u);
    EXPECT_EQ(data.word(64), 256u);
    EXPECT_EQ(Bytes(data.bytes.begin() + 68, data.bytes.end()), (Bytes{0x41, 0xBF, 0, 0, 0, 0, 0, 0}));
    const Wire &commit = calls[1];
    EXPECT_EQ(commit.word(44), 1u);
    EXPECT_EQ(commit.word(60), 2u);
    // The commit's four filler bytes are what the call buffer held there.
    EXPECT_EQ(Bytes(commit.bytes.begin() + 68, commit.bytes.end()), (Bytes{0x41, 0xBF, 0, 0}));
    EXPECT_EQ(gatewaysim::readFlash(gw, 0x10000, 3), (Bytes{0x41, 0xBF, 0xFF}));
}

TEST_F(FlashFileTest, SizesAndBlockBoundaries) {
    struct Case {
        size_t fileSize;
        size_t dataCalls;
        uint32_t lastDataMark;
        std::vector<std::pair<uint32_t, uint32_t>> commits;  // sequence, block total
    };
    const std::pair<uint32_t, uint32_t> full{64, 65536};
    const Case cases[] = {
        {1023, 1, 0x80000444, {{1, 1024}}},
        {1025, 2, 0x80000048, {{2, 1026}}},
        {1029, 2, 0x8000004C, {{2, 1030}}},
        {2047, 2, 0x80000444, {{2, 2048}}},
        {65535, 64, 0x80000444, {full}},
        {65536, 65, 0x80000044, {full, {1, 1}}},
        {327679, 320, 0x80000444, {full, full, full, full, full}},
    };
    connectConfig();
    for (const Case &c : cases) {
        SCOPED_TRACE("file of " + std::to_string(c.fileSize) + " bytes");
        Bytes file = ScratchFolder::pattern(c.fileSize, uint32_t(c.fileSize));
        ScratchFolder::write("image.bin", file);
        gw.clearLog();
        ASSERT_EQ(lanrpc_flash_file(1, "image.bin"), 0);
        auto calls = flashCalls();
        ASSERT_EQ(calls.size(), c.dataCalls + c.commits.size());
        std::vector<Wire> data;
        std::vector<std::pair<uint32_t, uint32_t>> commits;
        for (const Wire &w : calls) {
            if (isCommit(w))
                commits.emplace_back(w.word(44), w.word(60));
            else
                data.push_back(w);
        }
        EXPECT_EQ(commits, c.commits);
        ASSERT_EQ(data.size(), c.dataCalls);
        EXPECT_EQ(data.back().mark(), c.lastDataMark);
        Bytes image = withChecksum(file);
        expectTransfer(calls, image, 0x50000);
        EXPECT_EQ(gatewaysim::readFlash(gw, 0x50000, image.size()), image);
    }
}

TEST_F(FlashFileTest, FillerBytesKeepTheEarlierLongerChunk) {
    Bytes file = ScratchFolder::pattern(1025);
    ScratchFolder::write("f.bin", file);
    connectConfig();
    ASSERT_EQ(lanrpc_flash_file(0, "f.bin"), 0);
    auto calls = flashCalls();
    ASSERT_EQ(calls.size(), 3u);
    const Bytes &first = calls[0].bytes, &last = calls[1].bytes, &commit = calls[2].bytes;
    ASSERT_EQ(last.size(), 76u);
    // Two data bytes at 68, then six filler bytes left by the first chunk.
    EXPECT_EQ(Bytes(last.begin() + 70, last.end()), Bytes(first.begin() + 70, first.begin() + 76));
    EXPECT_EQ(Bytes(commit.begin() + 68, commit.end()), Bytes(last.begin() + 68, last.begin() + 72));
}

TEST_F(FlashFileTest, KindSelectsTheStartAddress) {
    const std::pair<int32_t, uint32_t> kinds[] = {
        {0, 0x10000}, {100, 0x10000}, {1, 0x50000}, {101, 0x60000}, {-1, 0}};
    ScratchFolder::write("k.bin", {0x10, 0x20, 0x30});
    connectConfig();
    for (auto [kind, start] : kinds) {
        SCOPED_TRACE("kind " + std::to_string(kind));
        gw.clearLog();
        ASSERT_EQ(lanrpc_flash_file(kind, "k.bin"), 0);
        auto calls = flashCalls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].word(56), start);
        EXPECT_EQ(calls[1].word(56), start);
        EXPECT_EQ(gatewaysim::readFlash(gw, start, 4), (Bytes{0x10, 0x20, 0x30, 0xA0}));
    }
}

// Each refusal comes before anything is sent, in the order kind, file,
// size, connection: a file fault gives 5 even without a connection.
TEST_F(FlashFileTest, RefusalsSendNothing) {
    struct Case {
        const char *what;
        int32_t kind;
        const char *name;
        bool connected;
        int32_t result;
    };
    const Case cases[] = {
        {"unknown kind 2", 2, "ok.bin", true, 5},
        {"unknown kind 102", 102, "ok.bin", true, 5},
        {"unknown kind -2", -2, "ok.bin", true, 5},
        {"missing file", 0, "missing.bin", true, 5},
        {"missing file, no connection", 0, "missing.bin", false, 5},
        {"empty file", 0, "empty.bin", true, 5},
        {"empty file, no connection", 0, "empty.bin", false, 5},
        {"file of 327,680 bytes", 0, "big.bin", true, 5},
        {"a folder", 0, "folder", true, 5},
        {"no connection", 0, "ok.bin", false, 6},
    };
    ScratchFolder::write("ok.bin", {1, 2, 3});
    ScratchFolder::write("empty.bin", {});
    ScratchFolder::write("big.bin", Bytes(327680, 0x5A));
    std::filesystem::create_directory("folder");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.connected && configSock == -1) {
            ASSERT_EQ(lanrpc_initConfig(kHost), 1);
        }
        if (!c.connected) lanrpc_disconnectEth488();
        gw.clearLog();
        EXPECT_EQ(lanrpc_flash_file(c.kind, c.name), c.result);
        EXPECT_TRUE(nothingSent());
    }
    EXPECT_EQ(gatewaysim::readFlash(gw, 0x10000, 4), Bytes(4, 0xFF));
}

// A refused kind is decided before the file is opened: opening a FIFO
// without a writer would block.
TEST_F(FlashFileTest, RefusedKindDoesNotOpenTheFile) {
    ASSERT_EQ(::mkfifo("pipe", 0600), 0);
    auto result = std::async(std::launch::async, [] { return lanrpc_flash_file(7, "pipe"); });
    if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        int fd = ::open("pipe", O_WRONLY | O_NONBLOCK);  // lets the blocked open return
        ADD_FAILURE() << "the loader opened the file of a refused kind";
        result.wait();
        if (fd != -1) ::close(fd);
        return;
    }
    EXPECT_EQ(result.get(), 5);
}

TEST_F(FlashFileTest, StatusWordEndsTheTransferWithoutCommit) {
    ScratchFolder::write("f.bin", ScratchFolder::pattern(4000));
    connectConfig();
    gatewaysim::refuseFlashCall(gw, 3, 12);
    EXPECT_EQ(lanrpc_flash_file(0, "f.bin"), 12);
    auto calls = flashCalls();
    ASSERT_EQ(calls.size(), 3u);
    for (const Wire &w : calls) EXPECT_FALSE(isCommit(w));
    EXPECT_EQ(calls[2].word(44), 2u);
    EXPECT_EQ(gatewaysim::readFlash(gw, 0x10000, 4000), Bytes(4000, 0xFF));
}

TEST_F(FlashFileTest, StatusWordOnTheCommitIsTheResult) {
    ScratchFolder::write("f.bin", ScratchFolder::pattern(1023));
    connectConfig();
    gatewaysim::refuseFlashCall(gw, 2, 7);
    EXPECT_EQ(lanrpc_flash_file(0, "f.bin"), 7);
    auto calls = flashCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(isCommit(calls[1]));
    EXPECT_EQ(gatewaysim::readFlash(gw, 0x10000, 1024), Bytes(1024, 0xFF));
}

// A transport failure is handed back as its status, not as -1, and nothing
// follows the failed call.
TEST_F(FlashFileTest, TransportFailureEndsTheTransfer) {
    struct Case {
        const char *what;
        Fault fault;
        int32_t result;
    };
    const Case cases[] = {
        {"reply xid one less", Fault{Fault::XidMinusOne, 0}, 4},
        {"message denied", Fault{Fault::Denied, 0}, 4},
        {"program unavailable", Fault{Fault::AcceptStatus, 1}, 4},
        {"connection closed", Fault{Fault::CloseBefore, 0}, 3},
    };
    ScratchFolder::write("f.bin", ScratchFolder::pattern(4000));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        lanrpc_disconnectEth488();
        connectConfig();
        gw.injectFault(kConfig, c.fault, 2);
        EXPECT_EQ(lanrpc_flash_file(0, "f.bin"), c.result);
        EXPECT_EQ(flashCalls().size(), 2u);
        gw.clearFaults();
    }
}

TEST_F(FlashFileTest, TransactionIdsRunOnAcrossTransfers) {
    ScratchFolder::write("f.bin", ScratchFolder::pattern(3000));
    connectConfig();
    ASSERT_EQ(lanrpc_flash_file(0, "f.bin"), 0);
    ASSERT_EQ(lanrpc_flash_file(1, "f.bin"), 0);
    auto calls = flashCalls();
    ASSERT_EQ(calls.size(), 8u);
    for (size_t k = 1; k < calls.size(); ++k) EXPECT_EQ(calls[k].xid(), calls[0].xid() + k);
}

// ---- the simulated flash itself --------------------------------------

// Builds flash calls by hand, to show that the simulated gateway keeps a
// block out of its memory unless the block arrives whole and in order.
class SimulatedFlashTest : public support::GatewayTest {
protected:
    void SetUp() override {
        support::GatewayTest::SetUp();
        ASSERT_EQ(lanrpc_initConfig(kHost), 1);
        ASSERT_EQ(lanrpc_getRpcBuffers(&call, &reply), 1);
    }
    void TearDown() override {
        lanrpc_freeRpcBuffers(&call, &reply);
        support::GatewayTest::TearDown();
    }

    struct FlashCall {
        uint32_t sequence, length, offset, address, total;
        int32_t sumError = 0;  // added to the true byte sum
    };

    // The status word of one call (or -1 when the exchange failed).
    int32_t send(const FlashCall &c) {
        Bytes data = ScratchFolder::pattern(c.length, c.offset + 7);
        uint32_t sum = 0;
        for (uint8_t b : data) sum += b;
        lanrpc_setupRPC(call, int32_t(kConfig), 1, int32_t(kFlash), int32_t(28 + c.length));
        uint32_t words[] = {c.sequence, c.length, c.offset, c.address, c.total, sum + uint32_t(c.sumError)};
        for (int k = 0; k < 6; ++k) putWord(44 + 4 * k, words[k]);
        std::copy(data.begin(), data.end(), call + 68);
        if (lanrpc_rpcCommunicate(configSock, call, reply) != 0) return -1;
        return int32_t(uint32_t(reply[28]) << 24 | uint32_t(reply[29]) << 16 |
                       uint32_t(reply[30]) << 8 | reply[31]);
    }
    void putWord(int at, uint32_t v) {
        for (int k = 0; k < 4; ++k) call[at + k] = uint8_t(v >> (24 - 8 * k));
    }

    uint8_t *call = nullptr;
    uint8_t *reply = nullptr;
};

TEST_F(SimulatedFlashTest, WritesOnlyWholeBlocksInOrder) {
    constexpr uint32_t A = 0x20000;
    struct Case {
        const char *what;
        std::vector<FlashCall> calls;  // the last one is the commit
        bool written;
    };
    const Case cases[] = {
        {"two chunks in order", {{0, 1024, 0, A, 0}, {1, 100, 1024, A, 0}, {2, 0, 0, A, 1124}}, true},
        {"a gap", {{0, 1024, 0, A, 0}, {1, 100, 2048, A, 0}, {2, 0, 0, A, 1124}}, false},
        {"a sequence skipped", {{0, 1024, 0, A, 0}, {2, 100, 1024, A, 0}, {2, 0, 0, A, 1124}}, false},
        {"a wrong byte sum", {{0, 1024, 0, A, 0}, {1, 100, 1024, A, 0, 1}, {2, 0, 0, A, 1124}}, false},
        {"block address changes", {{0, 1024, 0, A, 0}, {1, 100, 1024, A + 1024, 0}, {2, 0, 0, A, 1124}}, false},
        {"commit total short", {{0, 1024, 0, A, 0}, {1, 100, 1024, A, 0}, {2, 0, 0, A, 1100}}, false},
        {"commit count wrong", {{0, 1024, 0, A, 0}, {1, 100, 1024, A, 0}, {3, 0, 0, A, 1124}}, false},
        {"commit without data", {{0, 0, 0, A, 1124}}, false},
        {"chunk above 1024 bytes", {{0, 1028, 0, A, 0}, {1, 0, 0, A, 1028}}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard l(gw.mutex());
            auto &memory = gw.state<gatewaysim::FlashState>().memory;
            std::fill(memory.begin(), memory.end(), 0xFF);
        }
        int32_t last = 0;
        bool refused = false;
        for (const FlashCall &f : c.calls) {
            last = send(f);
            ASSERT_NE(last, -1);
            refused = refused || last != 0;
        }
        EXPECT_EQ(last == 0, c.written);
        EXPECT_EQ(refused, !c.written);
        Bytes flash = gatewaysim::readFlash(gw, A, 1124);
        if (c.written) {
            Bytes want = ScratchFolder::pattern(1024, 7);
            Bytes second = ScratchFolder::pattern(100, 1024 + 7);
            want.insert(want.end(), second.begin(), second.end());
            EXPECT_EQ(flash, want);
        } else {
            EXPECT_EQ(flash, Bytes(1124, 0xFF));
        }
    }
}

}  // namespace
