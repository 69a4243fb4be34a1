// The file layer of the flash loaders: a named file read whole as raw bytes.
// Names are opened as the platform opens them, so a relative name is taken
// against the current folder.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lanrpc::files {

enum class ReadResult {
    Ok,          // the whole file is in the buffer
    CannotOpen,  // missing, unreadable, or a folder rather than a file
    TooLong,     // the file holds more than `capacity` bytes
};

// Reads the file `name` into `buffer`, which has room for `capacity` bytes;
// `length` gets the number of bytes read.  Nothing is written past
// `capacity`, whatever the file's size.
ReadResult readWhole(const char *name, uint8_t *buffer, size_t capacity, size_t &length);

}  // namespace lanrpc::files
