// Configuration program procedure 10003: flash data and commit calls into a
// model of the gateway's flash memory.
#include "gatewaysim/flash.h"

#include <algorithm>
#include <cstring>

namespace gatewaysim {
namespace {

// Argument words of procedure 10003, then the data from byte 24.
struct FlashCall {
    uint32_t sequence, length, offset, blockAddress, blockTotal, byteSum;
};

FlashCall decode(const Call &call) {
    return FlashCall{call.arg(0), call.arg(1), call.arg(2), call.arg(3), call.arg(4), call.arg(5)};
}

constexpr size_t kDataAt = 24;

uint32_t dataCall(FlashState &st, const Call &call, const FlashCall &c) {
    if (c.length > kFlashChunkMax || call.args.size() < kDataAt + c.length || c.blockTotal != 0)
        return kFlashBadChunk;
    const uint8_t *data = call.args.data() + kDataAt;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < c.length; ++i) sum += data[i];
    if (sum != c.byteSum) return kFlashBadSum;
    if (c.sequence == 0) {
        st.blockOpen = true;
        st.blockAddress = c.blockAddress;
        st.nextSequence = 0;
        st.received = 0;
    }
    if (!st.blockOpen || c.sequence != st.nextSequence || c.blockAddress != st.blockAddress ||
        c.offset != st.received)
        return kFlashOutOfOrder;
    if (uint64_t(st.received) + c.length > kFlashBlockSize) return kFlashBadChunk;
    std::memcpy(st.pending.data() + st.received, data, c.length);
    st.received += c.length;
    ++st.nextSequence;
    return kFlashOk;
}

uint32_t commitCall(FlashState &st, const FlashCall &c) {
    if (!st.blockOpen || c.sequence != st.nextSequence || c.blockAddress != st.blockAddress ||
        c.blockTotal != st.received || c.blockTotal == 0)
        return kFlashBadCommit;
    if (uint64_t(c.blockAddress) + c.blockTotal > kFlashSize) return kFlashOutOfRange;
    std::copy_n(st.pending.begin(), c.blockTotal, st.memory.begin() + c.blockAddress);
    st.blockOpen = false;
    ++st.commits;
    if (st.onCommit) st.onCommit(st, c.blockAddress, c.blockTotal);
    return kFlashOk;
}

// A data call carries 1 to 1024 bytes; a commit call carries none.
Reply flash(Gateway &gw, const Call &call, std::unique_lock<std::mutex> &) {
    auto &st = gw.state<FlashState>();
    ++st.calls;
    FlashCall c = decode(call);
    uint32_t status;
    if (st.refuseAt != 0 && st.calls == st.refuseAt) {
        st.refuseAt = 0;
        status = st.refuseStatus;
    } else {
        status = c.length == 0 ? commitCall(st, c) : dataCall(st, call, c);
    }
    // A refused call ends the block under way: its data is never written.
    if (status != kFlashOk) st.blockOpen = false;
    Reply r;
    putWord(r.results, status);
    return r;
}

Installer install([](Gateway &g) { g.on(kConfigProgram, kFlashProcedure, flash); });

}  // namespace

Bytes readFlash(Gateway &gw, uint32_t address, size_t length) {
    std::lock_guard l(gw.mutex());
    const Bytes &memory = gw.state<FlashState>().memory;
    if (address >= memory.size()) return {};
    length = std::min(length, memory.size() - address);
    return Bytes(memory.begin() + address, memory.begin() + address + long(length));
}

void refuseFlashCall(Gateway &gw, int nth, uint32_t status) {
    std::lock_guard l(gw.mutex());
    auto &st = gw.state<FlashState>();
    st.refuseAt = st.calls + uint64_t(std::max(nth, 1));
    st.refuseStatus = status;
}

std::vector<WebEntry> webDirectory(const uint8_t *image) {
    constexpr int kEntries = 32, kEntrySize = 32, kNameField = 28;
    std::vector<WebEntry> out;
    for (int k = 0; k < kEntries; ++k) {
        const uint8_t *e = image + k * kEntrySize;
        if (std::all_of(e, e + kEntrySize, [](uint8_t b) { return b == 0; })) continue;
        const uint8_t *nameEnd = std::find(e, e + kNameField, uint8_t(0));
        WebEntry entry;
        entry.index = k;
        entry.name.assign(e, nameEnd);
        // The two fields are little-endian, unlike the RPC words.
        entry.offset = uint32_t(e[28]) | uint32_t(e[29]) << 8;
        entry.length = uint32_t(e[30]) | uint32_t(e[31]) << 8;
        out.push_back(entry);
    }
    return out;
}

bool saveWebImage(const FlashState &flash, const std::string &path, std::FILE *report) {
    const uint8_t *image = flash.memory.data() + kWebImageAddress;
    std::FILE *f = std::fopen(path.c_str(), "wb");
    bool written = f != nullptr && std::fwrite(image, 1, kWebImageSize, f) == kWebImageSize;
    if (f != nullptr && std::fclose(f) != 0) written = false;
    if (!written) {
        std::fprintf(report, "gatewaysim: could not write the web-page image to %s\n", path.c_str());
        return false;
    }
    auto entries = webDirectory(image);
    std::fprintf(report, "web-page image (flash 0x%05X) written to %s: %zu file%s\n",
                 unsigned(kWebImageAddress), path.c_str(), entries.size(),
                 entries.size() == 1 ? "" : "s");
    for (auto e : entries) {
        // Names come from the client: keep control bytes off the terminal.
        for (char &ch : e.name)
            if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = '?';
        const char *note = e.offset + e.length > kWebImageSize ? "  (runs past the image)" : "";
        std::fprintf(report, "  %2d  %-27s  offset %5u  length %5u%s\n", e.index, e.name.c_str(),
                     unsigned(e.offset), unsigned(e.length), note);
    }
    std::fflush(report);
    return true;
}

}  // namespace gatewaysim
