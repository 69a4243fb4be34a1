// Shared test support: a simulated gateway per test, and readers for the
// records it logged, addressed by the same byte offsets the library uses
// (record mark at byte 0, call arguments from byte 44).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "gatewaysim/gateway.h"
#include "lanrpc.h"

namespace support {

using gatewaysim::Bytes;
constexpr const char *kHost = "127.0.0.1";

// Reply results from big-endian words.
inline Bytes words(std::initializer_list<uint32_t> ws) {
    Bytes b;
    for (uint32_t w : ws) gatewaysim::putWord(b, w);
    return b;
}

// One record as it went over the wire.
struct Wire {
    Bytes bytes;
    uint32_t word(size_t offset) const;  // big-endian word, 0 past the end
    int32_t sword(size_t offset) const { return int32_t(word(offset)); }
    uint32_t mark() const { return word(0); }
    uint32_t length() const { return mark() & 0x7FFFFFFFu; }
    uint32_t xid() const { return word(4); }
    uint32_t program() const { return word(16); }
    uint32_t procedure() const { return word(24); }
    size_t size() const { return bytes.size(); }
    // An XDR string whose length word stands at `offset`.
    std::string text(size_t offset) const;
};

// Records of a program (optionally one procedure), in the order received.
std::vector<Wire> calls(gatewaysim::Gateway &gw, uint32_t program, int procedure = -1);
// Every record received, on every service.
std::vector<Wire> allCalls(gatewaysim::Gateway &gw);

// Takes every free file descriptor (under a lowered limit) while it lives,
// so that no socket can be opened.
class DescriptorsTaken {
public:
    DescriptorsTaken();
    ~DescriptorsTaken();
    DescriptorsTaken(const DescriptorsTaken &) = delete;
    DescriptorsTaken &operator=(const DescriptorsTaken &) = delete;

private:
    std::vector<int> taken_;
    uint64_t oldLimit_ = 0;
};

class GatewayTest : public ::testing::Test {
protected:
    explicit GatewayTest(gatewaysim::Options options = {}) : gw(options) {}
    void SetUp() override { ASSERT_TRUE(gw.start()); }
    void TearDown() override {
        lanrpc_disconnectEth488();
        gw.stop();
    }
    // Opens the whole gateway connection (result 1) and clears the log.
    void connectGateway();
    // Leaves the core channel connected but the gateway connection not open,
    // as a failed portmapper query for the configuration port does; clears
    // the log.
    void openCoreChannelOnly();

    gatewaysim::Gateway gw;
};

}  // namespace support
