// The interrupt side of a simulated gateway: core procedures 25
// (create_intr_chan), 20 (device_enable_srq) and 26 (destroy_intr_chan), and
// the connection back to the client that carries service requests.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "gatewaysim/gateway.h"

namespace gatewaysim {

constexpr uint32_t kDeviceIntrSrq = 30;  // procedure of the interrupt program

struct InterruptState {
    // ---- scripting ----
    // Client addresses (host order) whose registration is refused, each
    // with the error word of its refusal (21 is invalid address).
    std::map<uint32_t, uint32_t> refused;
    enum ConnectBack {
        Connect,     // connect back at once, before the reply goes out
        Never,       // accept the registration and never connect
        CloseEarly,  // connect, then end sending before any service request
    } connectBack = Connect;

    // ---- what the client asked for ----
    struct Registration {
        uint32_t address = 0;  // host order
        uint16_t port = 0;
        uint32_t program = 0, version = 0, family = 0;
    };
    std::vector<Registration> registrations;  // every create_intr_chan call accepted
    bool registered = false;                  // cleared by destroy_intr_chan
    std::map<uint32_t, Bytes> handles;        // link id -> handle of enabled service requests

    // ---- the connection back ----
    int connection = -1;
    uint32_t nextXid = 1;
    ~InterruptState();
};

// How a service request goes over the connection.
enum class SrqFault {
    None,
    Split,            // the record in three sends (TCP_NODELAY), cutting through its mark
    Double,           // two copies of the record in one send
    BadHandleLength,  // the handle's length word says 100 bytes more than it carries
    ShortRecord,      // a record of only the call header and a length word (44 bytes)
};

// A simulated instrument asserts SRQ on a link: sends device_intr_srq with
// the handle the client enabled for it.  False when the link has no handle
// or there is no connection back.  Thread-safe.
bool assertSrq(Gateway &gw, uint32_t link, SrqFault fault = SrqFault::None);
// Sends a service request with any handle.  Thread-safe.
bool sendServiceRequest(Gateway &gw, const Bytes &handle, SrqFault fault = SrqFault::None);
// Waits until the client has closed its end of the connection back.
bool waitInterruptClosed(Gateway &gw, int timeoutMs = 2000);

// The create_intr_chan handler, for a test that wraps it.
Reply createIntrChan(Gateway &gw, const Call &call, std::unique_lock<std::mutex> &lock);

}  // namespace gatewaysim
