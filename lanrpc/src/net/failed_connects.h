// Connects that failed the moment they were started, by socket.  Neither
// platform's select reports such a socket the way a failed connect in
// progress is reported (Linux calls it writable, Windows never flags it), so
// the wait looks here first and reports the failure at once.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

namespace lanrpc::net {

class FailedConnects {
public:
    void note(int32_t s, int err) {
        std::lock_guard<std::mutex> l(lock_);
        errors_[s] = err;
    }
    // Takes the error of a failed connect on `s`, if there was one.
    bool take(int32_t s, int &err) {
        std::lock_guard<std::mutex> l(lock_);
        auto it = errors_.find(s);
        if (it == errors_.end()) return false;
        err = it->second;
        errors_.erase(it);
        return true;
    }

private:
    std::mutex lock_;
    std::map<int32_t, int> errors_;
};

}  // namespace lanrpc::net
