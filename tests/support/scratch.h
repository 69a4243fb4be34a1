// A temporary folder that a test works in: made fresh, made the current
// folder (the flash loaders open names relative to it), and removed with
// everything in it afterwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace support {

class ScratchFolder {
public:
    ScratchFolder() {
        previous_ = std::filesystem::current_path();
        std::string pattern = (std::filesystem::temp_directory_path() / "lanrpc-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
            return;
        }
        path_ = pattern;
        std::filesystem::current_path(path_);
    }
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::current_path(previous_, ec);
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;

    // Writes `bytes` to `name` (relative to the folder), making its folders.
    static void write(const std::string &name, const std::vector<uint8_t> &bytes) {
        std::filesystem::path p(name);
        if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary);
        out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
        ASSERT_TRUE(out.good()) << "cannot write " << name;
    }

    // `size` bytes of a pattern that differs from file to file (by `seed`)
    // and never repeats on a 1024-byte period.
    static std::vector<uint8_t> pattern(size_t size, uint32_t seed = 1) {
        std::vector<uint8_t> out(size);
        uint32_t x = seed * 2654435761u + 12345u;
        for (auto &b : out) {
            x = x * 1103515245u + 12345u;
            b = uint8_t(x >> 16);
        }
        return out;
    }

private:
    std::filesystem::path previous_;
    std::filesystem::path path_;
};

}  // namespace support
