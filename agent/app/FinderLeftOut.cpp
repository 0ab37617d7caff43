/*
 * Keeps one entry per path for files that will not be sent and turns the entries into text for the
 * user. Add fills the map; Counts and Summary recount it on each call, so no total is stored that
 * could go stale. Both walk the same list of reasons to fix the order of their output, skip
 * reasons without files, and build their wording from CountOf and Describe.
 */
#include "app/FinderLeftOut.h"

#include <vector>

namespace {

// Sets the order of the output and also what appears in it: a reason absent from this list would
// still count in Summary's first line but get no line of its own. A new Reason therefore needs an
// entry here and a case in Describe.
constexpr FinderLeftOut::Reason kReasons[] = {
    FinderLeftOut::Reason::Hidden,     FinderLeftOut::Reason::FolderLink, FinderLeftOut::Reason::Unreadable,
    FinderLeftOut::Reason::Empty,      FinderLeftOut::Reason::NotDicom,   FinderLeftOut::Reason::NoStudyUid,
    FinderLeftOut::Reason::NoImageUid, FinderLeftOut::Reason::Repeat,
};

} // namespace

std::string CountOf(size_t count, const char* singular, const char* plural) {
    return std::to_string(count) + " " + (count == 1 ? singular : plural);
}

bool FinderLeftOut::Add(const std::string& path, const std::string& shown, Reason reason) {
    // emplace leaves an existing entry untouched and reports false, so a path added as Hidden and
    // then as Empty stays Hidden.
    return m_files.emplace(path, File{shown, reason}).second;
}

std::string FinderLeftOut::Describe(Reason reason, size_t count) {
    const bool one = count == 1;
    switch (reason) {
    case Reason::Hidden:
        return one ? "is hidden (its name begins with a dot)" : "are hidden (their names begin with a dot)";
    case Reason::FolderLink:
        return one ? "is a link to a folder, which is not followed"
                   : "are links to folders, which are not followed";
    case Reason::Unreadable:
        return "cannot be read";
    case Reason::Empty:
        return one ? "is empty" : "are empty";
    case Reason::NotDicom:
        return one ? "is not a DICOM image" : "are not DICOM images";
    case Reason::NoStudyUid:
        return one ? "has no Study Instance UID" : "have no Study Instance UID";
    case Reason::NoImageUid:
        return one ? "has no SOP Instance UID, like an image already listed"
                   : "have no SOP Instance UID, like an image already listed";
    case Reason::Repeat:
        return one ? "repeats an image already listed" : "repeat an image already listed";
    }
    // Reached only by a value that has no case above, so the sentence still reads properly.
    return one ? "is left out" : "are left out";
}

std::string FinderLeftOut::Counts() const {
    std::map<Reason, size_t> counts;
    for (const auto& [path, file] : m_files)
        ++counts[file.reason];
    std::string text;
    // Walking kReasons instead of the tally keeps the order independent of the enum's numeric
    // values.
    for (Reason reason : kReasons) {
        const auto found = counts.find(reason);
        if (found == counts.end())
            continue;
        text += (text.empty() ? "" : ", ") + CountOf(found->second, "file", "files") + " " +
                Describe(reason, found->second);
    }
    return text;
}

std::string FinderLeftOut::Summary(size_t namesShown) const {
    if (m_files.empty())
        return {};
    std::string text = CountOf(m_files.size(), "file", "files") + " will not be sent:\n";
    for (Reason reason : kReasons) {
        std::vector<const std::string*> names;
        // The map is sorted by path, so names come out in path order, not in the order they were
        // added. The pointers stay valid because nothing changes the map during this call.
        for (const auto& [path, file] : m_files)
            if (file.reason == reason)
                names.push_back(&file.shown);
        if (names.empty())
            continue;
        text += "  " + CountOf(names.size(), "file", "files") + " " + Describe(reason, names.size()) + ": ";
        for (size_t i = 0; i < names.size() && i < namesShown; ++i)
            text += (i ? ", " : "") + *names[i];
        // With 7 names and namesShown 5, five are listed and "(2 more in the log)" follows. The
        // test also keeps the unsigned subtraction from wrapping.
        if (names.size() > namesShown)
            text += ", ... (" + std::to_string(names.size() - namesShown) + " more in the log)";
        text += "\n";
    }
    return text;
}
