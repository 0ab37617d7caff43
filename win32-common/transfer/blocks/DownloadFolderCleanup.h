// The last step of a download's files: what runs that were killed left in the folders the
// download wrote into is removed, and each folder's names are made durable.
#pragma once

#include "platform/core/TemporaryOutputFile.h"

#include <set>
#include <string>

class DownloadFolderCleanup {
public:
    // Removes, in each folder, the temporary files that runs which have ended left there, as the
    // ledger of temporaries records them, and (unless the files need no durability) makes each
    // folder's names durable. False with the cause in words when either cannot be done.
    static bool Finish(const std::set<std::string>& folders, platform::Durability durability,
                       std::string& failure);
};
