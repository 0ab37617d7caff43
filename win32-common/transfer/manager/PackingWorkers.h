// The threads of each of the packing's two digest passes: the read-ahead (the files' MD5s) and the
// block digest (the blocks' MD5s) take a quarter of the processors each, one at least, four at
// most. Together they digest faster than the wire takes the blocks, and half the machine stays for
// what the upload waits on: the packing, the sender and the server. With half the processors each,
// the two passes took every processor while the first blocks were packed, and the sender's first
// blocks went at half the pace of its later ones.
#pragma once

#include <algorithm>

inline int PackingWorkersFor(unsigned cores) {
    return std::clamp(static_cast<int>(std::min(cores, 64u) / 4), 1, 4);
}
