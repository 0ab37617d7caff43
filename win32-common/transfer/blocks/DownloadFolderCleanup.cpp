#include "transfer/blocks/DownloadFolderCleanup.h"

#include "DovrelBase/cpp/StringFormat.h"
#include "platform/core/LocalFault.h"
#include "platform/core/SystemPaths.h"

#include <cerrno>
#include <cstring>

bool DownloadFolderCleanup::Finish(const std::set<std::string>& folders, platform::Durability durability,
                                   std::string& failure) {
    // Only what the agent recorded as its own temporary goes, and only what a run that has ended
    // left: a file another live run is making now is not a leftover, and a user's file that merely
    // looks like a temporary is never touched.
    if (!platform::TemporaryOutputFile::RemoveRecordedLeftovers(folders)) {
        const int err = errno;
        failure = StringFormat("the temporary files that earlier runs left cannot be removed (%s): %s",
                               platform::TemporaryOutputFile::LedgerPath().c_str(), std::strerror(err));
        return false;
    }
    // The names given in each folder reach the disk before the server hears that the download is
    // complete: once per folder, and a folder that cannot be made durable fails the download.
    // A folder already gone (a PACS staging folder emptied and removed) has no names to keep, nor
    // has a download whose files need no durability.
    if (durability == platform::Durability::NotNeeded) {
        return true;
    }
    for (const std::string& folder : folders) {
        if (!platform::SyncFolder(folder) && errno != ENOENT) {
            const int err = errno;
            const std::string words = platform::DescribeErrnoFault(err, folder);
            failure = StringFormat("the folder %s cannot be made durable: %s", folder.c_str(),
                                   words.empty() ? std::strerror(err) : words.c_str());
            return false;
        }
    }
    return true;
}
