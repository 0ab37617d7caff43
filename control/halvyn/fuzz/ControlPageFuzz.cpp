// libFuzzer target for what a page hands the control as text: SessionDataX (server, port, user,
// access code, mode), Tags, OverwriteTags, ProxyHost and PreloadData, one per line of the input,
// read as the control's start-up and hand-off read them. Whatever the page says, each reading ends
// with a result: five session fields, the access code masked in what is logged, a tag list whose
// every key is described, a proxy judged, a preloaded path cut from the text.
#include "control/halvyn/CHalvynCtrl.h"
#include "control/halvyn/SessionText.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void Fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> fields;
    size_t start = 0;
    for (int field = 0; field < 4; ++field) {
        const size_t end = input.find('\n', start);
        fields.push_back(input.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? input.size() : end + 1;
    }
    fields.push_back(input.substr(start));
    const std::string& session = fields[0];
    const std::string& tags = fields[1];
    const std::string& overwrite = fields[2];
    const std::string& proxy = fields[3];
    const std::string& preload = fields[4];

    const std::vector<std::string> parts = CHalvynCtrl::SplitSessionData(session);
    if (parts.size() != 5)
        Fail("SessionDataX did not give five fields");
    const std::string masked = MaskSessionData(session);
    // The access code of a text of all five fields never shows in the masked one (unless it is
    // found elsewhere in the text too).
    const auto bars = std::count(session.begin(), session.end(), '|');
    if (bars >= 4 && parts[3].size() >= 8 && session.find(parts[3]) == session.rfind(parts[3]) &&
        masked.find(parts[3]) != std::string::npos)
        Fail("the access code shows in the masked session data");
    (void)IsPortNumber(parts[1]);
    (void)LeadingDigits(parts[1]);

    for (const std::string& list : {tags, overwrite})
        for (const std::string& key : SplitTagList(list)) {
            if (!key.empty() && (key.front() == ' ' || key.back() == ' '))
                Fail("a tag key keeps its blanks");
            (void)CHalvynCtrl::DescribeTagKey(key);
        }

    const std::string host = proxy.compare(0, 6, "PROXY ") == 0 ? proxy.substr(6) : proxy;
    (void)IsProxyHostPort(host);
    (void)IsPlainArgument(host);

    const std::string path = PreloadedPath(preload, "current");
    if (path.size() > preload.size() && path != "current")
        Fail("the preloaded path is longer than PreloadData");
    (void)CHalvynCtrl::PrettyPrintXml(preload);
    return 0;
}
