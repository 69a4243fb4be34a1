// The web-page image: the gateway's built-in web pages, packed from the
// files of a flash file list into one 64 KB flash block at 0xF0000.
//
// Image layout: a directory of 32 entries of 32 bytes (a NUL-padded name of
// up to 27 characters, then the data offset and length as 16-bit
// little-endian numbers), then the files' contents back to back from byte
// 1024.  Every byte that no entry or file fills is zero.
#include <cstring>
#include <memory>
#include <new>

#include "files.h"
#include "flash.h"
#include "internal.h"

using namespace lanrpc;

namespace {

constexpr uint32_t kWebImageAddress = 0xF0000;
constexpr int32_t kImageSize = 65536;
constexpr int kMaxWebFiles = 32;
constexpr int kEntrySize = 32;
constexpr size_t kMaxNameLength = 27;
constexpr int32_t kDataStart = kMaxWebFiles * kEntrySize;  // 1024
// No file starts at or after this position, and no file is this long.
constexpr int32_t kDataLimit = 0xFC00;

struct Name {
    const char *text;
    size_t length;
};

// Splits the list at its ":" characters.  The list ends at its NUL or at
// its first empty name; one name more than the directory holds is kept so
// the caller can tell that the list is too long.
int splitList(const char *list, Name (&names)[kMaxWebFiles + 1]) {
    int count = 0;
    const char *p = list;
    while (*p != '\0' && count <= kMaxWebFiles) {
        const char *end = p;
        while (*end != '\0' && *end != ':') ++end;
        if (end == p) break;
        names[count++] = Name{p, size_t(end - p)};
        p = *end == ':' ? end + 1 : end;
    }
    return count;
}

// A name is opened relative to the current folder as it stands, so it must
// stay inside that folder: no leading "/" or "\", no "\" at all (the
// Windows separator) and no ".." component.  "pages/index.html" is fine.
bool acceptableName(const Name &name) {
    if (name.length > kMaxNameLength) return false;
    if (name.text[0] == '/') return false;
    if (std::memchr(name.text, '\\', name.length) != nullptr) return false;
    size_t start = 0;
    for (size_t i = 0; i <= name.length; ++i) {
        if (i == name.length || name.text[i] == '/') {
            if (i - start == 2 && name.text[start] == '.' && name.text[start + 1] == '.')
                return false;
            start = i + 1;
        }
    }
    return true;
}

void putLittle16(uint8_t *at, int32_t value) {
    at[0] = uint8_t(value);
    at[1] = uint8_t(value >> 8);
}

// Packs the listed files into `image` (zero-filled); 0, or 5 when a name or
// a file is refused.  Every file is read before anything is sent.
int32_t packWebImage(const char *list, uint8_t *image) {
    Name names[kMaxWebFiles + 1];
    int count = splitList(list, names);
    if (count > kMaxWebFiles) return 5;
    int32_t next = kDataStart;
    for (int k = 0; k < count; ++k) {
        // A name left out of the image would be reported as saved.
        if (next >= kDataLimit) return 5;
        if (!acceptableName(names[k])) return 5;
        uint8_t *entry = image + k * kEntrySize;
        char path[kMaxNameLength + 1] = {};
        std::memcpy(path, names[k].text, names[k].length);
        std::memcpy(entry, path, names[k].length);
        size_t room = size_t(kImageSize - next);
        if (room > size_t(kDataLimit - 1)) room = size_t(kDataLimit - 1);
        size_t length = 0;
        if (files::readWhole(path, image + next, room, length) != files::ReadResult::Ok) return 5;
        putLittle16(entry + 28, next);
        putLittle16(entry + 30, int32_t(length));
        next += int32_t(length);
    }
    return 0;
}

}  // namespace

extern "C" {

LANRPC_API int32_t LANRPC_CALL lanrpc_flash_webservice(const char *list) {
    std::unique_ptr<uint8_t[]> image(new (std::nothrow) uint8_t[kImageSize]());
    if (!image) return 9;
    if (list == nullptr) return 5;
    int32_t refused = packWebImage(list, image.get());
    if (refused != 0) return refused;
    if (configSock == -1) return 6;
    return sendFlashImage(image.get(), kImageSize, kWebImageAddress);
}

}  // extern "C"
