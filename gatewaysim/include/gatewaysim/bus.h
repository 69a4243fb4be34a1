// The simulated GPIB bus behind the gateway: the gateway's own address, the
// instruments on the bus with their identification and status byte, and the
// lines and addressing that device_docmd drives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gatewaysim {

// One instrument on the bus.
struct Instrument {
    int primary = 0;
    // An instrument with a secondary address listens only when its listen
    // address is followed by the secondary-address byte 0x60 + secondary.
    std::optional<int> secondary;
    std::string identification;  // the answer to "*IDN?", without its line feed
    uint8_t statusByte = 0;

    // What the gateway did to it.
    bool listening = false;
    bool primaryAddressed = false;  // its listen address came; a secondary may follow
    bool remote = false;
    std::string received;  // every byte written to it
    std::string output;    // what the next reads take
    int triggers = 0;
    int clears = 0;
};

inline Instrument instrumentAt(int primary, std::optional<int> secondary,
                               std::string identification, uint8_t statusByte = 0) {
    Instrument i;
    i.primary = primary;
    i.secondary = secondary;
    i.identification = std::move(identification);
    i.statusByte = statusByte;
    return i;
}

struct BusState {
    uint32_t ownAddress = 0;  // the gateway's own primary address
    std::vector<Instrument> instruments = {
        instrumentAt(5, std::nullopt, "gatewaysim,instrument at 5,0,1.0"),
        instrumentAt(9, 2, "gatewaysim,instrument at 9 secondary 2,0,1.0"),
    };
    bool atn = false;
    bool ren = false;
    std::optional<int> talker;  // the primary address addressed to talk
    bool gatewayListening = false;
    int ifcPulses = 0;

    // The instrument at an address, or nullptr.
    Instrument *find(int primary, std::optional<int> secondary);
    // NDAC is held exactly when an addressed listener exists and ATN is released.
    bool ndac() const;
    // One multiline command byte, as sent with ATN asserted.
    void command(uint8_t byte);
    // Interface clear: nobody talks or listens.
    void clearInterface();
};

// Where a device name of create_link points: the interface itself (also
// "GPIB", the GPIB-side unit) or a bus address.  Names are "<if>,<p>" and
// "<if>,<p>,<s>" (s as 0-30 or as the command byte 96-126), or a prefix
// followed by the primary address ("gpib05", "inst5").
struct DeviceAddress {
    bool isInterface = true;
    int primary = 0;
    std::optional<int> secondary;
};
DeviceAddress parseDeviceName(const std::string &name, const std::string &interfaceName);

}  // namespace gatewaysim
