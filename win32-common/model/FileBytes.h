// The bytes of one file, read through a buffer of its own: a reader that takes a few bytes of each
// element's head and skips each value reads whole stretches at once (an element with a long value
// costs no read at all), and several readers over the same stretch read it once. The buffer may
// start as the head a caller read already, so one open and one read serve every reader of a small
// file.
#pragma once

#include "platform/core/FileDescriptor.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class FileBytes {
public:
    // Opens `path` for reading; IsOpen tells whether that worked.
    explicit FileBytes(const std::string& path);
    // The file the caller has open (`descriptor`, kept the caller's and open while this lives),
    // whose first bytes it has read (`head`, kept the caller's too).
    FileBytes(int descriptor, std::string_view head);
    // The same with the file's size as the caller found it open (not asked of the system again).
    FileBytes(int descriptor, std::string_view head, uint64_t size);

    bool IsOpen() const { return File >= 0; }
    // The file's size when it was opened.
    uint64_t FileSize() const { return Size; }

    // Copies `size` bytes at `offset`; false when the file ends (or cannot be read) first.
    bool Copy(uint64_t offset, unsigned char* out, uint64_t size);

private:
    void Open(int descriptor);
    bool Fill(uint64_t offset);

    platform::FileDescriptor Owned;
    int File = -1;
    std::string_view Head;
    uint64_t Size = 0;
    std::vector<unsigned char> Cached;
    uint64_t CachedAt = 0;
};
