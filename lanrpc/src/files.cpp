// Whole-file reads through the standard library.
#include "files.h"

#include <cstdio>
#include <memory>

namespace lanrpc::files {

namespace {

struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};

}  // namespace

ReadResult readWhole(const char *name, uint8_t *buffer, size_t capacity, size_t &length) {
    length = 0;
    // A folder does not open on Windows; on Linux it opens and its first
    // read fails, which the error check below turns into the same refusal.
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(name, "rb"));
    if (!f) return ReadResult::CannotOpen;
    size_t got = std::fread(buffer, 1, capacity, f.get());
    if (std::ferror(f.get())) return ReadResult::CannotOpen;
    length = got;
    if (got < capacity) return ReadResult::Ok;
    // The buffer is full: one byte more means the file does not fit.
    unsigned char extra;
    if (std::fread(&extra, 1, 1, f.get()) == 1) return ReadResult::TooLong;
    if (std::ferror(f.get())) return ReadResult::CannotOpen;
    return ReadResult::Ok;
}

}  // namespace lanrpc::files
