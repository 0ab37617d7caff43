// libFuzzer target for the settings files: every input is the text of one hive file. Whatever it
// says, the parse ends without a crash, and a text that does not parse says why. A text that does
// parse is written out and parsed again: the written text must parse, and writing that hive must
// give the same text, so that nothing a hive held is changed or lost by saving it.
#include "platform/registry/RegistryHive.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string fault;
    const auto hive = platform::RegistryHive::Parse(text, fault);
    if (!hive) {
        if (fault.empty()) {
            std::fprintf(stderr, "a text that does not parse has no fault\n");
            std::abort();
        }
        return 0;
    }
    const std::string written = hive->Format("fuzz");
    std::string again;
    const auto reread = platform::RegistryHive::Parse(written, again);
    if (!reread) {
        std::fprintf(stderr, "the written hive does not parse (%s):\n%s\n", again.c_str(), written.c_str());
        std::abort();
    }
    const std::string rewritten = reread->Format("fuzz");
    if (rewritten != written) {
        std::fprintf(stderr, "the hive changed on the way through its file:\n%s\n--- became ---\n%s\n",
                     written.c_str(), rewritten.c_str());
        std::abort();
    }
    return 0;
}
