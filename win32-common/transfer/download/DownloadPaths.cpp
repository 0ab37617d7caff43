#include "transfer/download/DownloadPaths.h"

#include <algorithm>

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

} // namespace DownloadPaths
