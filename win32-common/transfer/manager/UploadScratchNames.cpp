/*
 * Builds the scratch paths of an upload and moves files still named after the raw tracking id to
 * those paths. The path functions all go through Token, so the migration and the later lookups
 * agree on one name. A tracker already present under its new name ends the migration before the
 * folder is read.
 */
#include "transfer/manager/UploadScratchNames.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "platform/core/SystemPaths.h"
#include "transfer/download/DownloadPaths.h"

namespace UploadScratchNames {

namespace {

const char* const kWhere = "UploadScratchNames::MigrateOldNames";

// Checks the half-open range from `from` up to but not including `to`. An empty range is refused,
// which rules out "block-3-.dat", where nothing follows the second dash.
bool IsDigits(const std::string& text, size_t from, size_t to) {
    if (from >= to)
        return false;
    for (size_t at = from; at < to; ++at)
        if (text[at] < '0' || text[at] > '9')
            return false;
    return true;
}

// The rest of an old block file's name after "<id>-": "block-<n>.dat" or "block-<n>-<part>.dat".
bool IsBlockFileRest(const std::string& rest) {
    const std::string start = "block-";
    const std::string end = ".dat";
    // The length test comes first: it keeps start and end from overlapping and leaves at least one
    // character between them.
    if (rest.size() <= start.size() + end.size() || rest.compare(0, start.size(), start) != 0 ||
        rest.compare(rest.size() - end.size(), end.size(), end) != 0)
        return false;
    const size_t from = start.size();
    const size_t to = rest.size() - end.size();
    // For "block-12-3.dat" the range is 6 to 10 and the dash is at 8, so "12" and "3" are checked
    // apart. A further dash fails the digit check.
    const size_t dash = rest.find('-', from);
    if (dash == std::string::npos || dash >= to)
        return IsDigits(rest, from, to);
    return IsDigits(rest, from, dash) && IsDigits(rest, dash + 1, to);
}

bool IsRegularFile(const std::string& path) {
    // lstat does not follow links, so a symbolic link is not a regular file here, whatever it
    // points to.
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// Renames `from` to `to` in one step unless `to` exists. The log names only the new name: the
// old one holds the transfer code.
bool RenameOnce(CLog* log, const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // Saved at once, since the calls that build and write the log line may change errno.
    const int error = errno;
    LogTo(log, kLogWarn,
          StringFormat("%s - the file kept by an earlier run for <%s> stays under its old name: %s", kWhere,
                       to.c_str(), error == EEXIST ? "the new name is taken" : std::strerror(error)));
    return false;
}

} // namespace

std::string Token(const std::string& trackingId) {
    return DownloadPaths::NameToken(trackingId);
}

std::string Prefix(const std::string& trackingId) {
    return Token(trackingId) + "-";
}

std::string TrackerFile(const std::string& scratch, const std::string& trackingId) {
    return scratch + "/" + Token(trackingId) + ".trk";
}

std::string BlockFile(const std::string& scratch, const std::string& trackingId, const std::string& number) {
    return scratch + "/" + Prefix(trackingId) + "block-" + number + ".dat";
}

std::string PartFile(const std::string& scratch, const std::string& trackingId, const std::string& number,
                     const std::string& part) {
    return scratch + "/" + Prefix(trackingId) + "block-" + number + "-" + part + ".dat";
}

int MigrateOldNames(CLog* log, const std::string& scratch, const std::string& trackingId) {
    // An id that cannot be a file name was never one.
    if (!platform::IsSafeNameComponent(trackingId))
        return 0;
    const std::string tracker = TrackerFile(scratch, trackingId);
    const std::string oldTracker = scratch + "/" + trackingId + ".trk";
    struct stat status {};
    // Only ENOENT counts as a missing tracker; after another failure its state is unknown and
    // nothing is moved. errno is read before IsRegularFile makes its own lstat call.
    if (::lstat(tracker.c_str(), &status) == 0 || errno != ENOENT || !IsRegularFile(oldTracker))
        return 0;
    const std::string oldPrefix = trackingId + "-";
    // Collected before the first rename, because changing a folder while iterating over it may
    // skip or repeat entries.
    std::vector<std::string> blocks;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(scratch, error)) {
        const std::string name = entry.path().filename().string();
        // With the id "A1", "A1-block-2.dat" leaves "block-2.dat" and matches, while
        // "A1-B-block-2.dat" of the id "A1-B" leaves "B-block-2.dat" and is refused.
        if (name.compare(0, oldPrefix.size(), oldPrefix) == 0 &&
            IsBlockFileRest(name.substr(oldPrefix.size())))
            blocks.push_back(name.substr(oldPrefix.size()));
    }
    // Counts blocks and tracker alike, without refused renames: two blocks and the tracker give 3.
    int renamed = 0;
    for (const std::string& rest : blocks) {
        const std::string from = scratch + "/" + oldPrefix + rest;
        if (IsRegularFile(from) && RenameOnce(log, from, scratch + "/" + Prefix(trackingId) + rest))
            ++renamed;
    }
    if (RenameOnce(log, oldTracker, tracker))
        ++renamed;
    LogTo(log, kLogInfo,
          StringFormat("%s - <%d> file(s) kept by an earlier run renamed to the names of <%s>", kWhere,
                       renamed, tracker.c_str()));
    return renamed;
}

} // namespace UploadScratchNames
