// The files of a block that arrived damaged, named for the user: none of them is put in place, so
// each is named, not only the damaged item. For the standard layout the parser lists them as it
// reads (DownloadParser); a compressed block of the study layout whose data do not inflate is read
// here as far as its data inflate.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class DamagedBlockFiles {
public:
    // Most names the text shows (the log names every one).
    static constexpr size_t kShown = 20;

    // "; not put in place from the block: a.dcm, b.dcm" for the files of the block in its order,
    // each once, the first kShown of them and a count of the others; with `unreadableAfter` not
    // empty, the text adds that what follows it cannot be read. `all` gets every name.
    static std::string Describe(const std::vector<std::string>& names, const std::string& unreadableAfter,
                                std::string& all);
    // The same for a compressed block of the study layout (`path`) whose data do not inflate: the
    // files whose heads inflate before the damage, or that none is known.
    static std::string OfCompressedStudyBlock(const std::string& path);
};
