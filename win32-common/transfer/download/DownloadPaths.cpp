/*
 * Works out local paths from server texts by string work alone; no file is opened or created.
 * Folder texts are checked part by part and joined to the download's folder, and resource names
 * are reduced to a digest before they enter a file name. BlockFolder neither looks for ".." nor
 * converts "\", so its callers have to use IsSafeServerFolder and ToLocalSeparators for that.
 */
#include "transfer/download/DownloadPaths.h"

#include "transfer/jobs/JobText.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace DownloadPaths {

std::string ToLocalSeparators(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

bool IsSafeServerFolder(const std::string& folder) {
    if (folder.empty())
        return false;
    for (unsigned char c : folder)
        if (c < 0x20 || c == 0x7f)
            return false;
    const std::string path = ToLocalSeparators(folder);
    size_t start = 0;
    // Walks the parts between separators: "a\..\b" gives "a", ".." and "b" and is refused, while
    // "a..b" is one part and passes.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (path.compare(start, end - start, "..") == 0 && end - start == 2)
            return false;
        start = end + 1;
    }
    return true;
}

std::optional<std::string> BlockFolder(const std::string& location, const std::string& downloadFolder) {
    if ((!location.empty() && location.front() == '/') || downloadFolder.empty())
        return location;
    if (downloadFolder.front() != '/')
        return std::nullopt;
    std::string relative = location;
    while (relative.size() > 1 && relative.compare(0, 2, "./") == 0)
        relative.erase(0, 2);
    if (relative == ".")
        relative.clear();
    std::string folder = WithoutTrailingSeparators(downloadFolder);
    // The root is cleared so that the joins below give "/" and "/a", not "//" and "//a".
    if (folder == "/")
        folder.clear();
    return relative.empty() ? folder + "/" : folder + "/" + relative;
}

std::string NameToken(const std::string& text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length < 16)
        return std::string(32, '0'); // never: the digest is built in
    static const char* const hex = "0123456789abcdef";
    std::string token;
    for (unsigned int i = 0; i < 16; ++i) {
        token += hex[digest[i] >> 4];
        token += hex[digest[i] & 0x0f];
    }
    return token;
}

std::string KeptBlockFile(const std::string& scratch, const std::string& resource) {
    constexpr size_t kLongestExtension = 8;
    std::string extension;
    const size_t dot = resource.rfind('.');
    // "x-1.df" keeps ".df". A final dot, more than eight characters after it, or a separator among
    // them leaves the extension empty.
    if (dot != std::string::npos && dot + 1 < resource.size() &&
        resource.size() - dot - 1 <= kLongestExtension &&
        std::all_of(resource.begin() + static_cast<std::ptrdiff_t>(dot) + 1, resource.end(),
                    [](unsigned char c) { return std::isalnum(c) != 0; }))
        extension = resource.substr(dot);
    return WithoutTrailingSeparators(scratch) + "/kept-" + NameToken(resource) + extension;
}

} // namespace DownloadPaths
