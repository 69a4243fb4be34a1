// The core channel's create_link and destroy_link (program 395183 version 1).
#include "gatewaysim/gateway.h"
#include "gatewaysim/links.h"

namespace gatewaysim {
namespace {

constexpr uint32_t kCreateLink = 10;
constexpr uint32_t kDestroyLink = 23;
constexpr uint32_t kGarbageArgs = 4;
constexpr uint32_t kInvalidLinkId = 4;

// Arguments: client id, lock flag, lock time-out, device name.
// Results: error, link id, abort port, maximum receive size.
Reply createLink(Gateway &gw, const Call &call, std::unique_lock<std::mutex> &) {
    Reply r;
    auto device = opaqueAt(call.args, 12);
    if (!device) {
        r.acceptStatus = kGarbageArgs;
        return r;
    }
    auto &st = gw.state<LinkState>();
    st.requested.push_back(*device);
    const LinkAnswer answer = st.answerFor(*device);
    int32_t id = 0;
    if (answer.error == 0) {
        id = answer.linkId ? *answer.linkId : st.nextLinkId++;
        st.links[id] = Link{*device, call.arg(1) != 0, call.arg(2), call.arg(0)};
    } else if (answer.linkId) {
        id = *answer.linkId;
    }
    putWord(r.results, answer.error);
    putWord(r.results, uint32_t(id));
    putWord(r.results, answer.abortPort ? *answer.abortPort : gw.port(Service::Abort));
    putWord(r.results, st.maxRecvSize);
    return r;
}

// Argument: the link id.  Result: error.
Reply destroyLink(Gateway &gw, const Call &call, std::unique_lock<std::mutex> &) {
    Reply r;
    if (call.args.size() < 4) {
        r.acceptStatus = kGarbageArgs;
        return r;
    }
    auto &st = gw.state<LinkState>();
    int32_t id = int32_t(call.arg(0));
    uint32_t error = kInvalidLinkId;
    if (st.links.erase(id)) {
        st.destroyed.push_back(id);
        error = 0;
    }
    putWord(r.results, error);
    return r;
}

Installer install([](Gateway &g) {
    g.on(kCoreProgram, kCreateLink, createLink);
    g.on(kCoreProgram, kDestroyLink, destroyLink);
});

}  // namespace
}  // namespace gatewaysim
