/*
 * Gives a transfer a stable key, so that runs of the same transfer can recognise each other's
 * tracking files. OfCode hashes the transfer code and OfTrackingFile the file's device and inode;
 * RecordIn notes the key in a process record, and RemoveTrackingFiles later deletes the files in
 * which IsRecordedIn finds it.
 */
#include "app/TransferIdentity.h"

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysUtil.h"
#include "model/CUADatabase.h"
#include "model/CUAProcess.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <exception>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <vector>

namespace {

constexpr const char* kWhere = "TransferIdentity::RemoveTrackingFiles";

std::string Sha256Hex(const std::string& text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // EVP_Digest sets length, 32 bytes for SHA-256; the array is larger, so only that part is
    // converted. Each byte gives two digits, high half first: 0xA7 becomes "a7".
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
    static const char* const kDigits = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kDigits[digest[i] >> 4];
        hex += kDigits[digest[i] & 0xF];
    }
    return hex;
}

// A tracking file as the finder and the control name them, the user's own and a plain file.
bool IsOwnTrackingFile(const std::filesystem::path& path) {
    if (!TransferIdentity::IsTrackingFileName(path.filename().string()))
        return false;
    struct stat info {};
    // lstat looks at a link itself, not its target, so a symbolic link fails the regular-file test
    // and is never a candidate for deletion.
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
}

} // namespace

bool TransferIdentity::IsTrackingFileName(const std::string& fileName) {
    static const std::regex kName(R"(-?[0-9]+\.dat)");
    // regex_match needs the whole name to fit: "-123.dat" passes, "123.dat.bak" does not.
    return std::regex_match(fileName, kName);
}

TransferIdentity TransferIdentity::OfCode(const std::string& code, const std::string& what,
                                          const std::string& server) {
    // The code, and nothing of who runs it: a second server or user with the same code would still
    // share the scratch files named after it.
    std::string description = "the " + what + " ****";
    if (!server.empty())
        description += (what == "download" ? " from " : " to ") + server;
    // The leading line differs from the one used for tracking files, so the two kinds never hash
    // the same input.
    return {Sha256Hex(std::string("Perovex transfer code\n") + code), description};
}

std::optional<TransferIdentity> TransferIdentity::OfTrackingFile(const std::string& path) {
    struct stat info {};
    // stat follows links, unlike the check before deletion, so a link and its target give the same
    // key. Any failure of stat counts as no file.
    if (path.empty() || ::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    // The file itself, however it is reached (another path, a link to it).
    const std::string file =
        StringFormat("Perovex tracking file\n%llu:%llu", static_cast<unsigned long long>(info.st_dev),
                     static_cast<unsigned long long>(info.st_ino));
    return TransferIdentity(Sha256Hex(file), "the upload of the tracking file " + path);
}

void TransferIdentity::RecordIn(CUAProcess& process) const {
    process.SetProperty(kRecordVariable, m_key);
}

bool TransferIdentity::IsRecordedIn(const CUAProcess& process) const {
    const auto found = process.Variables.find(kRecordVariable);
    // A record without the variable belongs to no known transfer and does not match.
    return found != process.Variables.end() && found->second == m_key;
}

int TransferIdentity::RemoveTrackingFiles(const std::string& folder, CLog* logger) const {
    namespace fs = std::filesystem;
    // Candidates are collected before any is deleted, because changing a folder during iteration
    // leaves open what the iterator returns. A folder that cannot be opened gives an empty list
    // and a result of 0.
    std::vector<fs::path> files;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error))
        if (IsOwnTrackingFile(entry.path()))
            files.push_back(entry.path());
    int removed = 0;
    for (const fs::path& file : files) {
        bool ours = false;
        try {
            CUADatabase database;
            database.Load(file.string());
            std::vector<CUAProcess*> processes;
            database.GetProcessEntries(processes);
            // One matching process record is enough to claim the whole file.
            for (const CUAProcess* process : processes)
                ours = ours || IsRecordedIn(*process);
        } catch (const std::exception& failure) {
            LogTo(logger, kLogInfo,
                  StringFormat("%s - <%s> is left alone: %s", kWhere, file.c_str(), failure.what()));
            // An unreadable file cannot be shown to belong to this transfer, so it is kept and the
            // remaining files are still examined.
            continue;
        }
        if (ours && SysUtil::DeleteFile(logger, kWhere, "a tracking file of the completed transfer",
                                        file.string(), false))
            ++removed;
    }
    return removed;
}
