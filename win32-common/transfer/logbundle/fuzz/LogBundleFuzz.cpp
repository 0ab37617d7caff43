// libFuzzer target for the log bundle: every input becomes a log file (a byte 0x01 followed by a
// count and a byte stands for that byte repeated count x 512 times, so that short inputs make the
// long lines the bundle reads in parts). Its transfer codes are learned line by line and as a
// stream in pieces of any size, which must agree; the text is masked whole and cut where the
// masker says it is safe; and the bundle is made from it as the agent makes it. No learned code
// may be left in clear anywhere, no masked item's value may be left, and nothing may crash.
#include "DovrelBase/cpp/Log.h"
#include "FuzzFolder.h"
#include "transfer/blocks/ZlibEngine.h"
#include "transfer/http/SecretMask.h"
#include "transfer/logbundle/CLogTransfer.h"
#include "transfer/logbundle/SecretMasker.h"
#include "transfer/logbundle/TransferCodeScanner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr size_t kRepeatUnit = 512;
constexpr size_t kLongestText = 1024 * 1024;
constexpr const char* kApiKey = "MachineKey-4242";

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "log bundle fuzz: %s\n", what);
        std::abort();
    }
}

// The folder of the logs the bundle gathers; the run's settings and its own logs are beside it.
const std::string& Folder() {
    static const std::string folder = [] {
        const std::string root = fuzzsupport::NewFolder("log-bundle-fuzz");
        ::setenv("PEROVEX_REGISTRY_DIR", root.c_str(), 1);
        ::setenv("TMPDIR", root.c_str(), 1);
        std::ofstream(root + "/HKLM.reg")
            << "[Software\\Perovex\\Zantro]\n\"APIKey\"=\"" << kApiKey << "\"\n";
        const std::string logs = root + "/logs";
        Check(::mkdir(logs.c_str(), 0700) == 0, "mkdir failed");
        return logs;
    }();
    return folder;
}

std::string Expand(const uint8_t* data, size_t size) {
    std::string text;
    for (size_t i = 0; i < size && text.size() < kLongestText; ++i) {
        if (data[i] == 0x01 && i + 2 < size) {
            text.append((static_cast<size_t>(data[i + 1]) + 1) * kRepeatUnit, static_cast<char>(data[i + 2]));
            i += 2;
        } else {
            text.push_back(static_cast<char>(data[i]));
        }
    }
    return text;
}

void CheckNoSecret(const SecretMasker& masker, const std::string& text, const char* where) {
    for (const std::string& secret : masker.Secrets())
        Check(text.find(secret) == std::string::npos, where);
}

// The codes of the text's lines, read whole, and read as a stream in pieces of `piece` bytes.
SecretMasker LearnCodes(const std::string& text, size_t piece) {
    std::vector<std::string> byLine;
    for (size_t start = 0; start <= text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        for (const std::string& code : SecretMasker::FindTransferCodes(text.substr(start, end - start)))
            byLine.push_back(code);
        start = end + 1;
    }
    TransferCodeScanner scanner;
    for (size_t at = 0; at < text.size(); at += piece) {
        std::string_view rest = std::string_view(text).substr(at, piece);
        for (size_t end; (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1)) {
            scanner.Feed(rest.substr(0, end));
            scanner.EndLine();
        }
        scanner.Feed(rest);
    }
    scanner.EndLine();
    const std::vector<std::string> streamed = scanner.TakeCodes();
    Check(streamed == byLine, "the streamed codes differ from the codes of whole lines");
    SecretMasker masker;
    masker.Add(kApiKey);
    for (const std::string& code : streamed) {
        Check(TransferCodeScanner::IsTransferCode(code), "a code without the form of a transfer code");
        masker.Add(code);
    }
    return masker;
}

// What the bundle of the agent holds of the text as one of its logs (its entry without the
// bundle's own words around it).
std::string MakeBundle(const std::string& text) {
    const std::string log = Folder() + "/Finder.log.0.log";
    std::ofstream(log, std::ios::binary | std::ios::trunc) << text;
    // One job for the whole run: a job's logger takes its time to close.
    static CLogTransfer transfer;
    transfer.LogDirectory = Folder();
    transfer.TempDirectory = Folder();
    const bool made = transfer.CreateBundle();
    std::string bundle;
    if (made) {
        const std::string inflated = Folder() + "/bundle.txt";
        Check(ZlibEngine().Decompress(transfer.BundleFile, inflated) == 0, "the bundle does not inflate");
        std::ifstream in(inflated, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        bundle = content.str();
        std::filesystem::remove(inflated);
    }
    // The run's private folder (the job removes it after sending, which is not done here).
    for (const auto& entry : std::filesystem::directory_iterator(Folder()))
        if (entry.path().filename().string().rfind("logbundle.", 0) == 0)
            std::filesystem::remove_all(entry.path());
    std::filesystem::remove(log);
    Check(made, "no bundle was made");
    const std::string head = " Filename: " + log + "\r\n\r\n\r\n\r\n";
    const size_t start = bundle.find(head);
    const size_t end = bundle.rfind("\r\n\r\nCOMPLETED LOG OUTPUT\r\n");
    Check(start != std::string::npos && end != std::string::npos && end >= start + head.size(),
          "the bundle has no entry of the log");
    return bundle.substr(start + head.size(), end - start - head.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Folder();
    if (size < 2)
        return 0;
    const size_t piece = 1 + data[0] * 16;
    const std::string text = Expand(data + 2, size - 2);
    const SecretMasker masker = LearnCodes(text, piece);

    const std::string masked = masker.Mask(text);
    CheckNoSecret(masker, masked, "a secret left in the masked text");
    Check(MaskSecrets(masked, "") == masked, "a masked item's value left in the masked text");

    const size_t limit = text.empty() ? 0 : (static_cast<size_t>(data[1]) * 7919) % (text.size() + 1);
    const size_t cut = masker.SafeCut(text, limit);
    Check(cut <= limit, "a cut past the limit");
    CheckNoSecret(masker, masker.Mask(text.substr(0, cut)) + masker.Mask(text.substr(cut)),
                  "a secret left where the text was masked in two parts");

    // Each bundle reads and compresses the whole text: only the longer inputs are worth it.
    if (text.size() > 1000)
        CheckNoSecret(masker, MakeBundle(text), "a secret left in the bundle");
    return 0;
}
