// State of the gateway configuration program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace gatewaysim {

struct ConfigState {
    // Procedure 1: the interface name.
    std::string interfaceName = "gpib0";
    uint32_t interfaceNameStatus = 0;  // status word of every answer; nonzero refuses writes
    // Length word of the answer in place of the name's length; the answer
    // still carries the name's own bytes.
    std::optional<uint32_t> interfaceNameLength;
};

}  // namespace gatewaysim
