// libFuzzer target for the upgrade check's reply: every input is the body of the server's answer
// with status 200. It is parsed as the client API parses it and answered as the check answers it
// (to no window). Whatever it says, neither may throw or crash, and a reply that does not parse
// must carry its error text.
#include "FuzzFolder.h"
#include "app/UpgradeThread.h"
#include "app/UpgradeThreadParameters.h"
#include "transfer/http/CHalvynAPI.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// The settings a "no upgrade" answer writes go to a folder of the run's own.
void KeepSettingsAside() {
    static const bool done = [] {
        const std::string settings = fuzzsupport::NewFolder("upgrade-reply-fuzz");
        setenv("PEROVEX_REGISTRY_DIR", settings.c_str(), 1);
        return true;
    }();
    (void)done;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    KeepSettingsAside();
    const std::string reply(reinterpret_cast<const char*>(data), size);
    static CHalvynAPI api(nullptr);
    CHalvynAPIResponse response;
    try {
        response = api.ParseResponse(reply);
    } catch (...) {
        std::fprintf(stderr, "the reply's parse threw\n");
        std::abort();
    }
    if (!response.IsValid && response.ErrorMessage.empty()) {
        std::fprintf(stderr, "a reply that does not parse has no error text\n");
        std::abort();
    }
    response.HttpStatus = 200;
    UpgradeThreadParameters parameters("https://upgrade.invalid", 0, nullptr);
    try {
        UpgradeThread::Answer(parameters, response, reply, nullptr);
    } catch (...) {
        std::fprintf(stderr, "answering the reply threw\n");
        std::abort();
    }
    return 0;
}
