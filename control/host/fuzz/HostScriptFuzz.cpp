// libFuzzer target for what the host reads before and beside the control: every input is read as
// the PARAM file of a page ("name=value" lines) and, line by line, as the host's script before a
// control is open (answers queued for message boxes, folders for the picker, echoes, and every
// other command refused as needing a control). Whatever the files say, the reading ends with a
// result and no crash; a PARAM file that loads answers for each of its names.
#include "FuzzFolder.h"
#include "control/host/HostSession.h"
#include "control/host/ParamBag.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

const std::string& ParamPath() {
    static const std::string path = fuzzsupport::NewFolder("host-script-fuzz") + "/page.params";
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream file(ParamPath(), std::ios::binary | std::ios::trunc);
        file << input;
    }
    ParamBag params;
    const Outcome loaded = params.LoadFile(ParamPath());
    if (loaded) {
        for (const char* name :
             {"SessionDataX", "Tags", "OverwriteTags", "ProxyHost", "PreloadData", "ProcessID"}) {
            platform::com::Variant value;
            (void)params.Read(name, value);
        }
    } else if (loaded.Words().empty()) {
        std::fprintf(stderr, "a PARAM file refused without a cause\n");
        std::abort();
    }

    std::ostringstream out;
    std::ostringstream errors;
    HostSession session(out, errors);
    std::istringstream lines(input);
    for (std::string line; std::getline(lines, line);)
        (void)session.Run(line);
    return 0;
}
