// The GPIB bus model and lanrpc device_docmd (core procedure 22), through
// which a link to the interface drives the bus.
#include <cctype>

#include "gatewaysim/bus.h"
#include "gatewaysim/config.h"
#include "gatewaysim/device.h"
#include "gatewaysim/gateway.h"
#include "gatewaysim/links.h"

namespace gatewaysim {

// ---- the bus -------------------------------------------------------------------

Instrument *BusState::find(int primary, std::optional<int> secondary) {
    for (auto &i : instruments)
        if (i.primary == primary && i.secondary == secondary) return &i;
    return nullptr;
}

bool BusState::ndac() const {
    if (atn) return false;
    for (auto &i : instruments)
        if (i.listening) return true;
    return false;
}

void BusState::command(uint8_t byte) {
    uint8_t b = byte & 0x7F;  // the eighth bit carries no meaning on the bus
    if (b < 0x60) {
        // A primary command other than an instrument's own listen address
        // ends that instrument's wait for a secondary address.
        for (auto &i : instruments)
            if (b != 0x20 + i.primary) i.primaryAddressed = false;
    }
    if (b == 0x3F) {  // UNL
        for (auto &i : instruments) i.listening = false;
        gatewayListening = false;
    } else if (b == 0x5F) {  // UNT
        talker.reset();
    } else if (b >= 0x20 && b < 0x3F) {  // listen address
        int a = b - 0x20;
        if (uint32_t(a) == ownAddress) gatewayListening = true;
        for (auto &i : instruments) {
            if (i.primary != a) continue;
            if (i.secondary)
                i.primaryAddressed = true;
            else
                i.listening = true;
        }
    } else if (b >= 0x40 && b < 0x5F) {  // talk address
        talker = b - 0x40;
    } else if (b >= 0x60 && b < 0x7F) {  // secondary address
        int k = b - 0x60;
        for (auto &i : instruments)
            if (i.primaryAddressed && i.secondary == k) i.listening = true;
    }
}

void BusState::clearInterface() {
    for (auto &i : instruments) {
        i.listening = false;
        i.primaryAddressed = false;
    }
    talker.reset();
    gatewayListening = false;
    ++ifcPulses;
}

namespace {

bool allDigits(const std::string &s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

DeviceAddress parseDeviceName(const std::string &name, const std::string &interfaceName) {
    DeviceAddress a;
    size_t comma = name.find(',');
    if (comma != std::string::npos) {
        std::string rest = name.substr(comma + 1);
        size_t second = rest.find(',');
        std::string p = rest.substr(0, second);
        if (!allDigits(p) || p.size() > 4) return a;
        a.primary = std::stoi(p);
        // 33 and above name no bus address: the GPIB-side unit and the like.
        a.isInterface = a.primary > 30;
        if (second != std::string::npos) {
            std::string s = rest.substr(second + 1);
            if (allDigits(s) && s.size() <= 4) {
                int k = std::stoi(s);
                a.secondary = k >= 0x60 ? k - 0x60 : k;
            }
        }
        return a;
    }
    if (name == interfaceName || name == "GPIB") return a;
    std::string digits;
    if (name.compare(0, interfaceName.size(), interfaceName) == 0)
        digits = name.substr(interfaceName.size());
    if (!allDigits(digits)) {
        size_t end = name.size();
        while (end > 0 && std::isdigit(static_cast<unsigned char>(name[end - 1]))) --end;
        digits = name.substr(end);
    }
    if (allDigits(digits) && digits.size() <= 4) {
        a.primary = std::stoi(digits);
        a.isInterface = a.primary > 30;
    }
    return a;
}

// ---- device_docmd --------------------------------------------------------------

namespace {

constexpr uint32_t kDoCmd = 22;
constexpr uint32_t kGarbageArgs = 4;

enum Command : uint32_t {
    kSendCommand = 0x20000,
    kBusStatus = 0x20001,
    kAtnControl = 0x20002,
    kRenControl = 0x20003,
    kBusAddress = 0x2000A,
    kIfcControl = 0x20010,
};

bool anyNonzero(const std::string &data) {
    for (char c : data)
        if (c != 0) return true;
    return false;
}

uint32_t half(const std::string &data) {
    if (data.size() < 2) return data.empty() ? 0 : uint8_t(data[0]);
    return uint32_t(uint8_t(data[0])) << 8 | uint8_t(data[1]);
}

std::optional<uint32_t> busStatus(const BusState &bus, uint32_t selector) {
    switch (selector) {
    case 1: return bus.ren ? 1 : 0;
    case 2: {  // SRQ: some instrument requests service
        for (auto &i : bus.instruments)
            if (i.statusByte & 0x40) return 1;
        return 0;
    }
    case 3: return bus.ndac() ? 1 : 0;
    case 4: return 1;  // system controller
    case 5: return 1;  // controller in charge
    case 6: return bus.talker && uint32_t(*bus.talker) == bus.ownAddress ? 1 : 0;
    case 7: return bus.gatewayListening ? 1 : 0;
    case 8: return bus.ownAddress;
    default: return std::nullopt;
    }
}

// Arguments: link id, flags, I/O time-out, lock time-out, command,
// network-order flag, data size, data.  Results: error, data.
Reply docmd(Gateway &gw, const Call &call, std::unique_lock<std::mutex> &lock) {
    Reply r;
    auto data = opaqueAt(call.args, 28);
    if (!data) {
        r.acceptStatus = kGarbageArgs;
        return r;
    }
    int32_t link = int32_t(call.arg(0));
    uint32_t error = waitForLock(gw, lock, link, call.arg(1), call.arg(3));
    Bytes out;
    if (error == 0) {
        auto device = gw.state<LinkState>().deviceOf(link);
        if (!device) {
            error = kInvalidLinkId;
        } else if (!parseDeviceName(*device, gw.state<ConfigState>().interfaceName).isInterface) {
            error = kNotSupported;  // bus commands belong to the interface's links
        }
    }
    if (error == 0) {
        auto &bus = gw.state<BusState>();
        switch (call.arg(4)) {
        case kSendCommand:
            bus.atn = true;
            for (char c : *data) bus.command(uint8_t(c));
            out.assign(data->begin(), data->end());
            break;
        case kBusStatus: {
            auto value = busStatus(bus, half(*data));
            if (!value) {
                error = kParameterError;
                break;
            }
            out = {uint8_t(*value >> 8), uint8_t(*value)};
            break;
        }
        case kAtnControl:
            bus.atn = anyNonzero(*data);
            out.assign(data->begin(), data->end());
            break;
        case kRenControl:
            bus.ren = anyNonzero(*data);
            out.assign(data->begin(), data->end());
            break;
        case kBusAddress: {
            uint32_t a = half(*data);
            if (a > 30) {
                error = kParameterError;
                break;
            }
            bus.ownAddress = a;
            out.assign(data->begin(), data->end());
            break;
        }
        case kIfcControl:
            bus.clearInterface();
            break;
        default:
            error = kNotSupported;
        }
    }
    putWord(r.results, error);
    if (error != 0) out.clear();
    putOpaque(r.results, out);
    return r;
}

Installer install([](Gateway &g) { g.on(kCoreProgram, kDoCmd, docmd); });

}  // namespace
}  // namespace gatewaysim
