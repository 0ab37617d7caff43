// Folder texts that come from the server during a download ("localstorage", the blocks' "dlloc",
// "dicomdirloc"): the server names local folders with "\" between their parts; here they use "/".
// Such a folder may be absolute (the server chooses where a download goes) but may never climb
// out of itself with a ".." part.
//
// And the names of a download's own files in the scratch folder. The transfer code is a secret,
// and the server's block ids and resource names carry it ("<code>-B1", "<code>-1.df"): no such
// text goes into a file name; each stands there as a digest of it, the same for the same text, so
// that a later run finds what an earlier one kept.
#pragma once

#include <optional>
#include <string>

namespace DownloadPaths {

// Every "\" becomes "/".
std::string ToLocalSeparators(std::string text);
// True for a non-empty folder text without ".." parts and without control characters.
bool IsSafeServerFolder(const std::string& folder);

// The folder a block's location names, once the location rules were applied: an absolute location
// as the server names it (the server names the download's own folder so too); a relative one
// ("FileDownload") below the download's folder `downloadFolder`, never below the program's working
// folder, and an empty one that folder itself. Without a download folder (a PACS is the output) the
// location is used by no one and stays as it is; nullopt for a relative or empty location where the
// download's folder is itself relative.
std::optional<std::string> BlockFolder(const std::string& location, const std::string& downloadFolder);

// 32 lowercase hexadecimal digits (the first half of the text's SHA-256) that stand for `text` in
// a file name.
std::string NameToken(const std::string& text);
// The file a block the server marks to keep is fetched into, and found in by a later run:
// "<scratch>/kept-<NameToken(resource)><extension>", the resource name's extension (".df", a
// compressed block) kept when it is a short one of letters and digits.
std::string KeptBlockFile(const std::string& scratch, const std::string& resource);

} // namespace DownloadPaths
