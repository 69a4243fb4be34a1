#include "fixture.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace support {

uint32_t Wire::word(size_t offset) const {
    if (offset + 4 > bytes.size()) return 0;
    return uint32_t(bytes[offset]) << 24 | uint32_t(bytes[offset + 1]) << 16 |
           uint32_t(bytes[offset + 2]) << 8 | uint32_t(bytes[offset + 3]);
}

std::string Wire::text(size_t offset) const {
    uint32_t n = word(offset);
    if (offset + 4 + n > bytes.size()) return "<short>";
    return std::string(bytes.begin() + long(offset + 4), bytes.begin() + long(offset + 4 + n));
}

std::vector<Wire> calls(gatewaysim::Gateway &gw, uint32_t program, int procedure) {
    std::vector<Wire> out;
    for (auto &b : gw.records(program)) {
        Wire w{b};
        if (procedure < 0 || w.procedure() == uint32_t(procedure)) out.push_back(w);
    }
    return out;
}

std::vector<Wire> allCalls(gatewaysim::Gateway &gw) {
    std::vector<Wire> out;
    for (auto &e : gw.log())
        if (e.kind == gatewaysim::LogEntry::Record) out.push_back(Wire{e.bytes});
    return out;
}

DescriptorsTaken::DescriptorsTaken() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    oldLimit_ = limit.rlim_cur;
    limit.rlim_cur = 256;
    setrlimit(RLIMIT_NOFILE, &limit);
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
}

DescriptorsTaken::~DescriptorsTaken() {
    for (int fd : taken_) close(fd);
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = rlim_t(oldLimit_);
    setrlimit(RLIMIT_NOFILE, &limit);
}

void GatewayTest::openCoreChannelOnly() {
    gw.injectFault(gatewaysim::kPortmapProgram, gatewaysim::Fault{gatewaysim::Fault::CloseBefore}, 2);
    ASSERT_EQ(lanrpc_initEth488(kHost), 0);
    ASSERT_NE(coreSock, -1);
    gw.clearLog();
}

void GatewayTest::connectGateway() {
    ASSERT_EQ(lanrpc_initEth488(kHost), 1);
    gw.clearLog();
}

}  // namespace support
