// Folder texts that come from the server during a download ("localstorage", the blocks' "dlloc",
// "dicomdirloc"): the server names local folders with "\" between their parts; here they use "/".
// Such a folder may be absolute (the server chooses where a download goes) but may never climb
// out of itself with a ".." part.
#pragma once

#include <string>

namespace DownloadPaths {

// Every "\" becomes "/".
std::string ToLocalSeparators(std::string text);
// True for a non-empty folder text without ".." parts and without control characters.
bool IsSafeServerFolder(const std::string& folder);

} // namespace DownloadPaths
