// libFuzzer target for the server's set-up reply: every input is one reply. It goes through what
// the client reads out of it: the element and tag readers, the RUFT parameters, the transfer
// policy of both modules, and the lists of access URLs. Whatever it says, nothing may crash and:
// - escaped for XML (EscapeXml, and EscapeXmlFileName for file names), no text may carry raw
//   markup: no "<", ">" or quote, an "&" only as the start of an entity the escape writes, and
//   nothing but printable ASCII and tabs;
// - a reader's value is a part of the text it was read from, and a walk over the elements moves on;
// - the policy's method is one of the three the client knows;
// - an access URL list holds no empty URL, none with blanks around it and, when it is a list of
//   items, none with a comma; the chosen URL is one of the list's;
// - the reply read as a refusal's words (ServerReason) is well-formed UTF-8 without a control
//   character and never shows the secret it was given.
#include "DovrelBase/cpp/XmlTagReader.h"
#include "DovrelBase/cpp/XmlText.h"
#include "FuzzFolder.h"
#include "platform/core/Utf8Text.h"
#include "ruft/TarvoParameters.h"
#include "transfer/http/CZantroAccessManager.h"
#include "transfer/http/ServerReason.h"
#include "transfer/policy/CZantroTransferPolicy.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

[[noreturn]] void Fail(const std::string& what) {
    std::fwrite(what.data(), 1, what.size(), stderr);
    std::fputc('\n', stderr);
    std::abort();
}

// The settings the policy reads (the local TarvoEnabled value) come from a folder of the run's own.
void KeepSettingsAside() {
    static const bool done = [] {
        const std::string settings = fuzzsupport::NewFolder("setup-reply-fuzz");
        setenv("PEROVEX_REGISTRY_DIR", settings.c_str(), 1);
        return true;
    }();
    (void)done;
}

bool StartsWith(const std::string& text, size_t at, const char* prefix) {
    return text.compare(at, std::char_traits<char>::length(prefix), prefix) == 0;
}

// An "&#XX;" with two upper-case hexadecimal digits.
bool IsNumericEntity(const std::string& text, size_t at) {
    auto hex = [&](size_t i) {
        return i < text.size() && ((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'A' && text[i] <= 'F'));
    };
    return StartsWith(text, at, "&#") && hex(at + 2) && hex(at + 3) && at + 4 < text.size() &&
           text[at + 4] == ';';
}

void CheckEscaped(const std::string& source, const std::string& escaped, bool fileName) {
    for (size_t i = 0; i < escaped.size(); ++i) {
        const auto c = static_cast<unsigned char>(escaped[i]);
        const bool printable = (c >= 0x20 && c < 0x7F) || c == '\t';
        if (!printable || c == '<' || c == '>' || c == '"' || c == '\'')
            Fail("raw markup or an unprintable byte left in <" + escaped + "> escaping <" + source + ">");
        if (c != '&')
            continue;
        const bool entity =
            IsNumericEntity(escaped, i) ||
            (!fileName && (StartsWith(escaped, i, "&amp;") || StartsWith(escaped, i, "&lt;") ||
                           StartsWith(escaped, i, "&gt;") || StartsWith(escaped, i, "&quot;")));
        if (!entity)
            Fail("a raw \"&\" left in <" + escaped + "> escaping <" + source + ">");
    }
}

void CheckBothEscapes(const std::string& text) {
    CheckEscaped(text, EscapeXml(text), false);
    CheckEscaped(text, EscapeXmlFileName(text), true);
}

void CheckPart(const std::string& text, const std::string& value, const char* reader) {
    if (!value.empty() && text.find(value) == std::string::npos)
        Fail(std::string(reader) + " gave a value that is not in its text: <" + value + ">");
    CheckBothEscapes(value);
}

// Every element of one name, as the download and the modifications walk them.
void WalkElements(const std::string& text, const std::string& tag) {
    int position = 0;
    for (int steps = 0; position >= 0; ++steps) {
        const int before = position;
        const std::string value = GetXmlValueAt(text, tag, position);
        if (position < 0)
            break;
        CheckPart(text, value, "GetXmlValueAt");
        if (position <= before && steps > 0)
            Fail("GetXmlValueAt did not move on from " + std::to_string(before));
        if (static_cast<size_t>(position) > text.size())
            Fail("GetXmlValueAt left its position past the text");
    }
    position = 0;
    for (int steps = 0; position >= 0; ++steps) {
        const int before = position;
        const std::string element = GetXmlElement(text, tag, position);
        if (element.empty())
            break;
        if (element.compare(0, tag.size() + 1, "<" + tag) != 0)
            Fail("GetXmlElement gave <" + element + ">, which is no element " + tag);
        CheckPart(text, element, "GetXmlElement");
        CheckPart(element, GetXmlAttribute(element, "id"), "GetXmlAttribute");
        if (position <= before && steps > 0)
            Fail("GetXmlElement did not move on from " + std::to_string(before));
    }
}

void CheckAccessUrls(const std::string& list) {
    CZantroAccessManager manager;
    manager.ParseAccessUrl(nullptr, list);
    std::vector<std::string> urls;
    for (size_t i = 0; i < manager.PrimaryCount(); ++i)
        urls.push_back(manager.Primary(i).GetUrl());
    for (size_t i = 0; i < manager.BackupCount(); ++i)
        urls.push_back(manager.Backup(i).GetUrl());
    // A text with no "pri=" or "bu=" is one plain URL, commas and all.
    const bool itemised = list.find("pri=") != std::string::npos || list.find("bu=") != std::string::npos;
    if (!itemised && urls.size() > 1)
        Fail("the plain access URL <" + list + "> gave " + std::to_string(urls.size()) + " URLs");
    for (const std::string& url : urls) {
        const bool blankAround = !url.empty() && (url.front() == ' ' || url.back() == ' ');
        if (url.empty() || (itemised && url.find(',') != std::string::npos) || blankAround)
            Fail("access URL list <" + list + "> gave the URL <" + url + ">");
    }
    const std::string chosen = manager.SetSelectedZantroAccessUrl(nullptr, 0);
    bool listed = chosen.empty();
    for (const std::string& url : urls)
        listed = listed || url == chosen;
    if (!listed)
        Fail("access URL list <" + list + "> chose <" + chosen + ">, which it does not hold");
}

void CheckServerReason(const std::string& reply) {
    static const std::string secret = "S3cret-Key";
    const std::string words = ServerReason(reply, secret);
    if (!platform::IsValidUtf8(words))
        Fail("ServerReason gave text that is not UTF-8");
    for (const char c : words) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            Fail("ServerReason left the control character " + std::to_string(byte));
    }
    if (words.find(secret) != std::string::npos)
        Fail("ServerReason showed the secret");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    KeepSettingsAside();
    const std::string reply(reinterpret_cast<const char*>(data), size);
    CheckBothEscapes(reply);
    CheckServerReason(reply);

    const std::string block = GetXmlTagValue(reply, "tarvoparameters");
    CheckPart(reply, block, "GetXmlTagValue");
    for (const char* tag : {"tarvo.accessurl", "tarvo.server.address", "tarvo.modules", "accessurl"})
        CheckPart(block, GetXmlTagValue(block, tag), "GetXmlTagValue");
    for (const char* tag : {"Modification", "block", "Tag", "Value"})
        WalkElements(reply, tag);

    const std::unique_ptr<TarvoParameters> parameters(TarvoParameters::ParseXml(reply));
    if (parameters) {
        CheckBothEscapes(parameters->Dump("  "));
        CheckAccessUrls(parameters->GetAccessUrl());
    }
    for (const char* module : {"UploadThread", "DownloadThread"}) {
        const std::unique_ptr<CZantroTransferPolicy> policy(
            CZantroTransferPolicy::CreateFromXML(nullptr, module, reply));
        const std::string& method = policy->TransferMethod;
        if (method != kTransferMethodStream && method != kTransferMethodTarvoEverything &&
            method != kTransferMethodTarvoData)
            Fail("policy of " + std::string(module) + " is <" + method + ">");
        (void)policy->DumpText();
    }
    CheckAccessUrls(GetXmlValue(reply, "accessurl"));
    return 0;
}
