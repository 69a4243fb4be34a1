// Support for the tests of the configuration program's settings, identity
// and GPIB-side unit: a connection made straight to the configuration port,
// scripted replies, and the check that a refused call sent nothing.
#pragma once

#include <initializer_list>
#include <mutex>
#include <string>

#include "fixture.h"
#include "gatewaysim/config_store.h"

namespace support {

constexpr uint32_t kConfig = gatewaysim::kConfigProgram;

inline Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline Bytes textBytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

inline gatewaysim::Fault fault(gatewaysim::Fault::Kind kind, uint32_t value = 0) {
    gatewaysim::Fault f;
    f.kind = kind;
    f.value = value;
    return f;
}

class ConfigTest : public GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        ASSERT_EQ(lanrpc_initConfig(kHost), 1);
    }

    // The next configuration call is answered with these results bytes in
    // place of the gateway's own (the bytes after the accept status).
    void answerNext(Bytes results) {
        gatewaysim::Fault f = fault(gatewaysim::Fault::Results);
        f.results = std::move(results);
        gw.injectFault(kConfig, f);
    }
    void failNext(gatewaysim::Fault f) { gw.injectFault(kConfig, f); }

    template <class F>
    auto store(F f) {
        std::lock_guard<std::mutex> lock(gw.mutex());
        return f(gw.state<gatewaysim::ConfigStore>());
    }

    std::vector<Wire> configCalls(int procedure = -1) { return calls(gw, kConfig, procedure); }

    // Nothing went out before now: one identification call made here must
    // be the first and only configuration call the gateway received (calls
    // on one connection reach its log in order).
    void expectNothingSent() {
        char text[80];
        ASSERT_EQ(lanrpc_idnReply(text), 0);
        auto got = configCalls();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].procedure(), 25u);
    }
};

// No configuration connection at all.
class ClosedConfigTest : public GatewayTest {
protected:
    void expectNoTraffic() {
        EXPECT_TRUE(allCalls(gw).empty());
        EXPECT_EQ(gw.connects(gatewaysim::Service::ConfigDirect), 0);
        EXPECT_EQ(gw.connects(gatewaysim::Service::Config), 0);
    }
};

}  // namespace support
