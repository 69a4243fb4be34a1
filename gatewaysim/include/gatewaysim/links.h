// State of the core channel's links: what create_link answers for each
// device name, and the links that are alive.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace gatewaysim {

// A scripted answer to create_link.
struct LinkAnswer {
    uint32_t error = 0;                 // lanrpc device error; 0 creates the link
    std::optional<int32_t> linkId;      // in place of the next id from the counter
    std::optional<uint32_t> abortPort;  // in place of the abort listener's port
};

struct Link {
    std::string device;
    bool lock = false;
    uint32_t lockTimeout = 0;
    uint32_t clientId = 0;
};

struct LinkState {
    // Answers by device name; names not listed get defaultAnswer.
    std::map<std::string, LinkAnswer> answers;
    LinkAnswer defaultAnswer;
    int32_t nextLinkId = 100;     // the id of the next link; counts up
    uint32_t maxRecvSize = 1024;  // the last word of every create_link reply
    std::map<int32_t, Link> links;    // alive, by id
    std::vector<std::string> requested;  // every create_link's device name, in order
    std::vector<int32_t> destroyed;      // every id that destroy_link removed, in order

    const LinkAnswer &answerFor(const std::string &device) const {
        auto it = answers.find(device);
        return it != answers.end() ? it->second : defaultAnswer;
    }
    const Link *find(int32_t id) const {
        auto it = links.find(id);
        return it != links.end() ? &it->second : nullptr;
    }
    // The device name of a live link, or nothing for an unknown id.
    std::optional<std::string> deviceOf(int32_t id) const {
        const Link *l = find(id);
        return l ? std::optional<std::string>(l->device) : std::nullopt;
    }
};

}  // namespace gatewaysim
