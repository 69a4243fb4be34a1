// The portmapper by UDP: a gateway answers a broadcast GETPORT query with the
// port of the program asked for, so clients on the local network can find
// it.  How it answers can be scripted, and every query is logged.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "gatewaysim/gateway.h"

namespace gatewaysim {

struct DiscoveryAnswer {
    enum Kind {
        Port,      // the registered port of the program asked for
        PortZero,  // port 0, as for a program that is not registered
        Short,     // only the first `shortLength` bytes of the normal answer:
                   // by default all but the port's last byte, so a port of
                   // 256 or more still shows in what arrives
        Silent,    // no answer at all
    } kind = Port;
    int delayMs = 0;     // wait this long before answering
    int skipFirst = 0;   // leave the first queries unanswered (answers late)
    int copies = 1;      // datagrams sent per answer
    size_t shortLength = 27;
    size_t padTo = 0;  // zero bytes after the port word up to this length
    // Further addresses of the gateway's own (host order) to answer from,
    // as if each were a gateway of its own.
    std::vector<uint32_t> alsoFrom;
};

struct DiscoveryQuery {
    Bytes bytes;              // the datagram as received
    uint32_t from = 0;        // sender address, host order
    uint16_t fromPort = 0;
};

struct DiscoveryState {
    DiscoveryAnswer answer;
    std::vector<DiscoveryQuery> queries;
    int answered = 0;  // queries that got (or will get) an answer

    // The responder itself.
    bool localSendersOnly = false;
    int sock = -1;
    std::thread thread;
    std::atomic<bool> running{false};
    ~DiscoveryState();
};

// Serves the UDP portmapper on `address` and `port`.  All addresses (the
// default) is what receives broadcasts.  With `localSendersOnly`, queries
// from hosts other than this machine go unanswered, so a simulator run on a
// real network is found only by clients on its own machine.  False, with a
// message on stderr, when the port cannot be bound.
bool serveDiscovery(Gateway &gw, const std::string &address = "0.0.0.0", uint16_t port = 111,
                    bool localSendersOnly = false);
void stopDiscovery(Gateway &gw);

void setDiscoveryAnswer(Gateway &gw, const DiscoveryAnswer &answer);
std::vector<DiscoveryQuery> discoveryQueries(Gateway &gw);

}  // namespace gatewaysim
