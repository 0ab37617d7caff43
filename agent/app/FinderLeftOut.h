// The files below a folder the user picked that the finder will not send, each with the reason,
// so the user can be told before anything is sent.
#pragma once

#include <cstddef>
#include <map>
#include <string>

class FinderLeftOut {
public:
    enum class Reason {
        Hidden,     // the name begins with a dot
        FolderLink, // a link to a folder: links to folders are not followed
        Unreadable, // the file cannot be opened
        Empty,      // 0 bytes
        NotDicom,   // no DICOM data set could be read
        NoStudyUid, // no Study Instance UID, or an empty one
        NoImageUid, // no SOP Instance UID, and another such image is listed already
        Repeat,     // its SOP Instance UID is listed already
    };

    // Notes `path` (shown as `shown`) as left out for `reason`; a path noted before keeps its
    // first reason. False when it was noted already.
    bool Add(const std::string& path, const std::string& shown, Reason reason);
    size_t Count() const { return m_files.size(); }
    void Clear() { m_files.clear(); }

    // "N files will not be sent:" followed by one line per reason, in the order of Reason, each
    // naming up to `namesShown` of its files ("3 files are not DICOM images: a.txt, b.jpg, c"),
    // or empty when no file is left out.
    std::string Summary(size_t namesShown = 5) const;

    // One line of the counts by reason, in the order of Reason ("3 files are not DICOM images,
    // 1 file is empty"), or empty when no file is left out.
    std::string Counts() const;

    // The words of a reason, for one file and for several ("is empty" / "are empty").
    static std::string Describe(Reason reason, size_t count);

private:
    struct File {
        std::string shown;
        Reason reason;
    };
    std::map<std::string, File> m_files; // by path, so a folder picked twice counts once
};

// "1 study", "2 studies": a count and its noun in the right number.
std::string CountOf(size_t count, const char* singular, const char* plural);
