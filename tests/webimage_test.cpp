// The web-page loader: the flash file list, the 64 KB web-page image and
// its transfer to flash address 0xF0000, decoded back from the simulated
// gateway's flash.
#include <algorithm>
#include <map>

#include "fixture.h"
#include "gatewaysim/flash.h"
#include "scratch.h"

namespace {

using gatewaysim::Bytes;
using gatewaysim::Fault;
using gatewaysim::kWebImageAddress;
using support::kHost;
using support::ScratchFolder;
using support::Wire;

constexpr uint32_t kConfig = gatewaysim::kConfigProgram;
constexpr uint32_t kFlash = gatewaysim::kFlashProcedure;

class WebImageTest : public support::GatewayTest {
protected:
    void connectConfig() {
        ASSERT_EQ(lanrpc_initConfig(kHost), 1);
        gw.clearLog();
    }
    Bytes webRegion() { return gatewaysim::readFlash(gw, kWebImageAddress, 65536); }
    bool nothingSent() { return support::allCalls(gw).empty(); }

    // Writes the files (name, size), each with contents of its own.
    std::map<std::string, Bytes> makeFiles(const std::vector<std::pair<std::string, size_t>> &files) {
        std::map<std::string, Bytes> out;
        uint32_t seed = 1;
        for (auto &[name, size] : files) {
            out[name] = ScratchFolder::pattern(size, seed++);
            ScratchFolder::write(name, out[name]);
        }
        return out;
    }

    // Decodes the flashed image and checks that it holds exactly `names` in
    // order, back to back from byte 1024, each with its file's bytes, and
    // zeros everywhere else.
    void expectImage(const std::vector<std::string> &names, const std::map<std::string, Bytes> &files) {
        Bytes image = webRegion();
        ASSERT_EQ(image.size(), 65536u);
        auto entries = gatewaysim::webDirectory(image.data());
        ASSERT_EQ(entries.size(), names.size());
        Bytes expected(65536, 0);
        uint32_t next = 1024;
        for (size_t k = 0; k < names.size(); ++k) {
            SCOPED_TRACE(names[k]);
            const Bytes &file = files.at(names[k]);
            EXPECT_EQ(entries[k].index, int(k));
            EXPECT_EQ(entries[k].name, names[k]);
            EXPECT_EQ(entries[k].offset, next);
            EXPECT_EQ(entries[k].length, file.size());
            uint8_t *entry = expected.data() + k * 32;
            std::copy(names[k].begin(), names[k].end(), entry);
            entry[28] = uint8_t(next);
            entry[29] = uint8_t(next >> 8);
            entry[30] = uint8_t(file.size());
            entry[31] = uint8_t(file.size() >> 8);
            std::copy(file.begin(), file.end(), expected.begin() + next);
            next += uint32_t(file.size());
        }
        EXPECT_TRUE(image == expected) << "the image differs from its directory and files";
    }

    ScratchFolder folder;
};

// The image goes over whole, as one block: 64 full data calls and a commit.
void expectWholeImageSent(const std::vector<Wire> &calls) {
    ASSERT_EQ(calls.size(), 65u);
    for (uint32_t k = 0; k < 64; ++k) {
        SCOPED_TRACE("data call " + std::to_string(k));
        EXPECT_EQ(calls[k].mark(), 0x80000444u);
        EXPECT_EQ(calls[k].word(44), k);
        EXPECT_EQ(calls[k].word(48), 1024u);
        EXPECT_EQ(calls[k].word(52), k * 1024);
        EXPECT_EQ(calls[k].word(56), 0xF0000u);
        EXPECT_EQ(calls[k].word(60), 0u);
    }
    const Wire &commit = calls[64];
    EXPECT_EQ(commit.mark(), 0x80000044u);
    EXPECT_EQ(commit.word(44), 64u);
    EXPECT_EQ(commit.word(56), 0xF0000u);
    EXPECT_EQ(commit.word(60), 65536u);
    for (size_t k = 1; k < calls.size(); ++k) EXPECT_EQ(calls[k].xid(), calls[0].xid() + k);
}

TEST_F(WebImageTest, EmptyListSendsAnAllZeroImage) {
    connectConfig();
    for (const char *list : {"", ":", ":index.html", "::"}) {
        SCOPED_TRACE(std::string("list \"") + list + "\"");
        {
            std::lock_guard l(gw.mutex());
            auto &memory = gw.state<gatewaysim::FlashState>().memory;
            std::fill(memory.begin() + kWebImageAddress, memory.end(), 0xFF);
        }
        gw.clearLog();
        ASSERT_EQ(lanrpc_flash_webservice(list), 0);
        expectWholeImageSent(support::calls(gw, kConfig, kFlash));
        EXPECT_EQ(webRegion(), Bytes(65536, 0));
    }
}

TEST_F(WebImageTest, DirectoryEntryBytes) {
    Bytes file = ScratchFolder::pattern(5000);
    ScratchFolder::write("index.html", file);
    connectConfig();
    ASSERT_EQ(lanrpc_flash_webservice("index.html"), 0);
    auto calls = support::calls(gw, kConfig, kFlash);
    expectWholeImageSent(calls);
    // Entry 0 as it went over the wire, in the first data call.
    Bytes entry(calls[0].bytes.begin() + 68, calls[0].bytes.begin() + 100);
    Bytes want(32, 0);
    std::string name = "index.html";
    std::copy(name.begin(), name.end(), want.begin());
    want[28] = 0x00;
    want[29] = 0x04;  // offset 1024, little-endian
    want[30] = 0x88;
    want[31] = 0x13;  // length 5000
    EXPECT_EQ(entry, want);
    Bytes image = webRegion();
    EXPECT_EQ(Bytes(image.begin(), image.begin() + 32), want);
    EXPECT_EQ(Bytes(image.begin() + 1024, image.begin() + 6024), file);
    EXPECT_EQ(std::count(image.begin() + 32, image.begin() + 1024, 0), 992);
    EXPECT_EQ(std::count(image.begin() + 6024, image.end(), 0), 65536 - 6024);
}

TEST_F(WebImageTest, FilesDecodeBackInListOrder) {
    struct Case {
        const char *list;
        std::vector<std::string> packed;
    };
    auto files = makeFiles({{"404.html", 100},
                            {"501.html", 200},
                            {"empty.txt", 0},
                            {"index.html", 3000},
                            {"pages/index.html", 700},
                            {"a..b", 10},
                            {"abcdefghijklmnopqrstuvwxyz0", 27}});
    const Case cases[] = {
        {"404.html:501.html", {"404.html", "501.html"}},
        {"index.html:empty.txt:404.html", {"index.html", "empty.txt", "404.html"}},
        {"pages/index.html:a..b:", {"pages/index.html", "a..b"}},
        {"abcdefghijklmnopqrstuvwxyz0", {"abcdefghijklmnopqrstuvwxyz0"}},
        {"404.html::501.html", {"404.html"}},
        {"404.html::missing.html", {"404.html"}},
    };
    connectConfig();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list);
        ASSERT_EQ(lanrpc_flash_webservice(c.list), 0);
        expectImage(c.packed, files);
    }
    // Offsets follow the file lengths: 1024, then 1124.
    ASSERT_EQ(lanrpc_flash_webservice("404.html:501.html"), 0);
    auto entries = gatewaysim::webDirectory(webRegion().data());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].offset, 1124u);
    EXPECT_EQ(entries[1].length, 200u);
}

TEST_F(WebImageTest, ThirtyTwoNamesAreTheLimit) {
    std::vector<std::pair<std::string, size_t>> specs;
    std::vector<std::string> names;
    std::string list;
    for (int k = 0; k < 33; ++k) {
        names.push_back("f" + std::to_string(k) + ".html");
        specs.emplace_back(names.back(), size_t(10 + k));
        if (k > 0) list += ":";
        list += names.back();
    }
    auto files = makeFiles(specs);
    std::string first32 = list.substr(0, list.rfind(':'));
    connectConfig();
    ASSERT_EQ(lanrpc_flash_webservice(first32.c_str()), 0);
    expectImage(std::vector<std::string>(names.begin(), names.begin() + 32), files);
    // A 33rd name would be left out of the directory: refused.
    gw.clearLog();
    EXPECT_EQ(lanrpc_flash_webservice(list.c_str()), 5);
    EXPECT_TRUE(nothingSent());
    // Names after an empty one are not taken, so they do not count.
    EXPECT_EQ(lanrpc_flash_webservice((first32 + "::" + names[32]).c_str()), 0);
}

// Every refusal comes before anything is sent, and the list's later names
// are not looked at.
TEST_F(WebImageTest, RefusedNamesAndFilesSendNothing) {
    auto files = makeFiles({{"ok.html", 10},
               {"abcdefghijklmnopqrstuvwxyz01", 10},
               {"pages/x.html", 10},
               {"big.bin", 64512},
               {"max.bin", 64511},
               {"f40000", 40000},
               {"f30000", 30000},
               {"f64000", 64000},
               {"f63487", 63487},
               {"f63488", 63488},
               {"f1025", 1025}});
    std::filesystem::create_directory("folder");
    struct Case {
        const char *list;
        int32_t result;
        std::vector<std::string> packed = {};  // when accepted
    };
    const Case cases[] = {
        {"abcdefghijklmnopqrstuvwxyz01", 5},  // 28 characters
        {"ok.html:abcdefghijklmnopqrstuvwxyz01", 5},
        {"pages\\x.html", 5},
        {"\\ok.html", 5},
        {"/etc/hostname", 5},
        {"../ok.html", 5},
        {"pages/../ok.html", 5},
        {"pages/..", 5},
        {"..", 5},
        {"missing.html", 5},
        {"ok.html:missing.html", 5},
        {"folder", 5},
        {"big.bin", 5},
        {"f40000:f30000", 5},       // 41,024 + 30,000 passes the image's end
        {"f64000:ok.html", 5},      // the data area is used up before ok.html
        {"f64000:missing.html", 5},
        {"f63488:ok.html", 5},      // the next file would start at 0xFC00
        {"max.bin", 0, {"max.bin"}},  // 64,511 bytes fit as the only file
        // The second file starts at 0xFBFF and ends at the image's end.
        {"f63487:f1025", 0, {"f63487", "f1025"}},
        {"f64000", 0, {"f64000"}},
        {"f64000:", 0, {"f64000"}},
    };
    connectConfig();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list);
        gw.clearLog();
        EXPECT_EQ(lanrpc_flash_webservice(c.list), c.result);
        if (c.result == 0) {
            expectWholeImageSent(support::calls(gw, kConfig, kFlash));
            expectImage(c.packed, files);
        } else {
            EXPECT_TRUE(nothingSent());
        }
    }
}

TEST_F(WebImageTest, FilesAreReadBeforeTheConnectionTest) {
    makeFiles({{"index.html", 100}});
    EXPECT_EQ(lanrpc_flash_webservice("index.html:missing.html"), 5);
    EXPECT_EQ(lanrpc_flash_webservice("abcdefghijklmnopqrstuvwxyz01"), 5);
    EXPECT_EQ(lanrpc_flash_webservice("index.html"), 6);
    EXPECT_EQ(lanrpc_flash_webservice(""), 6);
    EXPECT_TRUE(nothingSent());
    EXPECT_EQ(gw.connects(gatewaysim::Service::ConfigDirect), 0);
}

// A transfer that ends early hands back the failed call's result: a status
// word, or the transport status of an exchange that failed.  Nothing
// follows the failed call (no commit for the block), what went before it
// is the start of the whole transfer, and the gateway keeps its old pages.
TEST_F(WebImageTest, FailedTransferKeepsTheOldPages) {
    struct Case {
        const char *what;
        int nth;  // the failing flash call of the transfer; 65 is the commit
        uint32_t status;  // a status word, or 0 with `fault`
        Fault fault;
        int32_t result;
        const char *pages;  // what the gateway serves afterwards
    };
    const Case cases[] = {
        {"status word on the commit", 65, 21, {}, 21, "index.html"},
        {"status word on a data call", 10, 14, {}, 14, "index.html"},
        {"connection closed at the first data call", 1, 0, Fault{Fault::CloseBefore}, 3, "index.html"},
        {"connection closed at the last data call", 64, 0, Fault{Fault::CloseBefore}, 3, "index.html"},
        {"reply xid one less", 30, 0, Fault{Fault::XidMinusOne}, 4, "index.html"},
        {"message denied", 2, 0, Fault{Fault::Denied}, 4, "index.html"},
        {"program unavailable", 40, 0, Fault{Fault::AcceptStatus, 1}, 4, "index.html"},
        // The gateway wrote the block and only its answer was lost: still
        // not reported as saved.
        {"connection closed at the commit", 65, 0, Fault{Fault::CloseBefore}, 3, "new.html"},
    };
    auto files = makeFiles({{"index.html", 2000}, {"new.html", 50}});
    connectConfig();
    ASSERT_EQ(lanrpc_flash_webservice("new.html"), 0);
    const auto whole = support::calls(gw, kConfig, kFlash);
    expectWholeImageSent(whole);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        lanrpc_disconnectEth488();
        connectConfig();
        ASSERT_EQ(lanrpc_flash_webservice("index.html"), 0);
        gw.clearLog();
        if (c.status != 0)
            gatewaysim::refuseFlashCall(gw, c.nth, c.status);
        else
            gw.injectFault(kConfig, c.fault, c.nth);
        EXPECT_EQ(lanrpc_flash_webservice("new.html"), c.result);
        gw.clearFaults();
        auto calls = support::calls(gw, kConfig, kFlash);
        ASSERT_EQ(calls.size(), size_t(c.nth));
        // Byte for byte the first calls of the whole transfer, but for the
        // transaction id.
        for (size_t k = 0; k < calls.size(); ++k) {
            SCOPED_TRACE("call " + std::to_string(k));
            Bytes sent = calls[k].bytes, want = whole[k].bytes;
            std::fill_n(sent.begin() + 4, 4, 0);
            std::fill_n(want.begin() + 4, 4, 0);
            EXPECT_TRUE(sent == want);
        }
        expectImage({c.pages}, files);
    }
}

// What the standalone simulator writes for a person: the image as flashed
// and its directory.
TEST_F(WebImageTest, SimulatorSavesTheFlashedImage) {
    makeFiles({{"index.html", 5000}, {"404.html", 300}});
    connectConfig();
    ASSERT_EQ(lanrpc_flash_webservice("index.html:404.html"), 0);
    std::FILE *report = std::tmpfile();
    ASSERT_NE(report, nullptr);
    {
        std::lock_guard l(gw.mutex());
        ASSERT_TRUE(gatewaysim::saveWebImage(gw.state<gatewaysim::FlashState>(), "saved.bin", report));
    }
    std::rewind(report);
    std::string text;
    for (int ch; (ch = std::fgetc(report)) != EOF;) text += char(ch);
    std::fclose(report);
    EXPECT_NE(text.find("2 files"), std::string::npos) << text;
    EXPECT_NE(text.find("index.html                   offset  1024  length  5000"), std::string::npos) << text;
    EXPECT_NE(text.find("404.html                     offset  6024  length   300"), std::string::npos) << text;
    std::ifstream saved("saved.bin", std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(bytes == webRegion());
}

}  // namespace
