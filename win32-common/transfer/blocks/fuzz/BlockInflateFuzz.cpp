// libFuzzer target for zlib blocks made and read whole: every input is one downloaded block file.
// Whatever its bytes, inflating it whole gives zlib's own verdict, the one the engine's steps give
// (and so the same words for a damaged block), and the same bytes when it inflates; a bound of
// 64 KiB on what is held whole sends larger blocks through the steps too. The same bytes as a block
// to upload, compressed whole, read back through zlib's inflate as they were.
#include "FuzzFolder.h"
#include "transfer/blocks/ZlibBlockCodec.h"
#include "transfer/blocks/ZlibEngine.h"

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

const std::string& Sandbox() {
    static const std::string sandbox = fuzzsupport::NewFolder("block-inflate-fuzz");
    return sandbox;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "block-inflate-fuzz: %s\n", what);
        std::abort();
    }
}

constexpr uint64_t kWholeLimit = 64 * 1024;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string block = Sandbox() + "/block";
    const std::string inSteps = Sandbox() + "/in-steps";
    const std::string whole = Sandbox() + "/whole";
    {
        std::ofstream out(block, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    ZlibEngine engine;
    const int expected = engine.Decompress(block, inSteps);
    ZlibBlockCodec codec({}, kWholeLimit);
    const int result = codec.Decompress(block, whole);
    Check(result == expected, "the whole-block verdict differs from zlib's");
    if (result == 0)
        Check(ReadFile(whole) == ReadFile(inSteps), "the whole-block bytes differ from zlib's");
    std::remove(inSteps.c_str());
    std::remove(whole.c_str());

    const std::string packed = Sandbox() + "/packed";
    Check(codec.Compress(block, packed) == 0, "the block does not compress");
    const std::string stream = ReadFile(packed);
    std::string restored(size + 1, '\0');
    uLongf restoredSize = static_cast<uLongf>(restored.size());
    Check(uncompress(reinterpret_cast<Bytef*>(restored.data()), &restoredSize,
                     reinterpret_cast<const Bytef*>(stream.data()),
                     static_cast<uLong>(stream.size())) == Z_OK,
          "zlib does not read the compressed block");
    Check(restoredSize == size && restored.compare(0, size, reinterpret_cast<const char*>(data), size) == 0,
          "zlib reads the compressed block as other bytes");
    std::remove(packed.c_str());
    return 0;
}
