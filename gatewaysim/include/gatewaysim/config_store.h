// What the simulated gateway keeps of its own configuration, identity and
// GPIB-side unit: the settings a write changes and a read returns, the
// stored and factory copies the actions work with, and the values the
// identity and unit procedures report.  Lock Gateway::mutex() around access
// from outside a handler.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace gatewaysim {

// Procedure numbers of the configuration program served from this store.
namespace config_proc {
constexpr uint32_t CommTimeout = 6, Hostname = 7, StaticIpMode = 8, IpNumber = 9, Netmask = 10,
                   DefaultRouter = 11, Keepalive = 12, GpibAddress = 13, SystemController = 14,
                   RenMode = 15, Eos8BitMode = 16, AutoEosMode = 17, EosActiveMode = 18,
                   EosChar = 19, ReloadConfig = 20, ReloadFactory = 21, CommitConfig = 22,
                   Reboot = 23, FwRevision = 24, Identification = 25, ErrorLog = 26,
                   AgilentMode = 27, Activation = 28, AddressTable = 29, SerialNumber = 10001,
                   MacAddress = 10002;
}  // namespace config_proc

// One full set of settings: the 32-bit ones by procedure, and the host name.
struct GatewaySettings {
    std::map<uint32_t, uint32_t> words;
    std::string hostname;
};

// The settings a gateway leaves the factory with.
GatewaySettings factorySettings();

struct ConfigStore {
    GatewaySettings current = factorySettings();  // what reads return and writes change
    GatewaySettings stored = factorySettings();   // what a reload or a restart brings back
    GatewaySettings factory = factorySettings();  // what a factory reload brings back
    int reboots = 0;                              // restarts asked for

    // Identification text: the model in the second comma-separated field.
    std::string identification = "Elvarn,5721,EV104233,E.03.02";
    bool offerIdentification = true;  // false: procedure 25 is not served (PROC_UNAVAIL)

    std::string firmwareRevision = "E.03.02";
    std::array<uint8_t, 8> serialNumber{{'E', 'V', '1', '0', '4', '2', '3', '3'}};
    std::array<uint8_t, 6> macAddress{{0x00, 0x0A, 0x5C, 0x10, 0x42, 0x33}};
    std::vector<uint32_t> errorLog;

    // GPIB-side unit: 0 not active, 1 active, 2 another controller seen.
    uint32_t activation = 1;
    // Address pairs (primary, secondary), 0xFF for none; (0xFF, 0xFF) unused.
    std::array<std::pair<uint32_t, uint32_t>, 16> addressTable = emptyTable();

    static std::array<std::pair<uint32_t, uint32_t>, 16> emptyTable() {
        std::array<std::pair<uint32_t, uint32_t>, 16> t;
        t.fill({0xFF, 0xFF});
        return t;
    }
};

}  // namespace gatewaysim
