// Checks, before DCMTK loads a file, that no element of a deflated data set declares more bytes
// than the data set holds. DCMTK leaves long values of a plain file in the file until they are
// asked for, but it cannot do so for a deflated stream: there it allocates every declared length
// up front, so one damaged length would ask for gigabytes while only judging the file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class DicomLengthCheck {
public:
    // True when the file can be loaded without asking for more memory than it holds (always for
    // files that are not deflated). False with the reason (element and lengths) otherwise.
    static bool Fits(const std::string& path, std::string& reason);
    // The same, with the file's first bytes already read (`head`; `whole` when that is all of the
    // file): the file is opened again only for a deflated data set, or a meta group that does not
    // end within the head.
    static bool Fits(const std::string& path, std::string_view head, bool whole, std::string& reason);
};
