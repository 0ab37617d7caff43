/*
 * Walks a folder tree depth first and turns the files it meets into study entries in the database.
 * Each folder's subfolders are searched before its own files, and each plain file goes to the
 * first classifier that takes it: other files, capsule exports, videos or DICOM. Progress counts
 * and texts go into the shared state under its mutex, while the window is redrawn from the walk. A
 * stop request is checked between names, and what was found by then is kept. The series are put in
 * order once the walk has ended.
 */
#include "control/halvyn/ImageSearch.h"

#include "control/halvyn/FileFacts.h"

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"

#include "model/CUADatabase.h"
#include "model/CUAManualStudyEntry.h"
#include "model/CUAStudyEntry.h"
#include "platform/core/Win32Error.h"
#include "platform/gdi/PaintSurface.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The reader's text for a tag without a value. It is not the empty string, so some checks below
// test for both.
constexpr const char* kNoData = CDICOMReader::kNoData;
// These three values go into a manual study's Kind; CapsuleKind uses 0 for a file that is neither
// capsule type.
constexpr int kCapsuleGivenImaging = 3;
constexpr int kCapsuleOlympus = 2;
constexpr uint32_t kOtherFilesKind = 4;

// The size test has to come first, because the subtraction would wrap round for a text shorter
// than `end`.
bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The text before the first `what`; empty when there is none.
std::string BeforeFirst(const std::string& text, const std::string& what) {
    const size_t found = text.find(what);
    return found == std::string::npos ? std::string() : text.substr(0, found);
}

// Stops at one character, so "/" stays "/" and does not become empty.
std::string WithoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// "/data/export" gives "export", but "/data/export/" gives an empty text, so callers strip the
// trailing slash first.
std::string LastComponent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "/data/export" gives "/data"; a path without a slash gives an empty text.
std::string WithoutLastComponent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool CanOpenForReading(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// The first eight bytes of a file; false when it has fewer or cannot be read.
bool ReadHead(const std::string& path, char (&head)[8]) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    const ssize_t read = ::read(fd, head, sizeof head);
    ::close(fd);
    return read == static_cast<ssize_t>(sizeof head);
}

// 3 (Given Imaging, "RIFF"), 2 (Olympus, "OPEG") or 0 for a file that is no capsule export.
int CapsuleKind(const std::string& path) {
    char head[8];
    if (!ReadHead(path, head))
        return 0;
    if (std::memcmp(head, "RIFF", 4) == 0)
        return kCapsuleGivenImaging;
    // The mark may stand at byte 4 or byte 0; the eight bytes read just cover the first case.
    if (std::memcmp(head + 4, "OPEG", 4) == 0 || std::memcmp(head, "OPEG", 4) == 0)
        return kCapsuleOlympus;
    return 0;
}

// The format name of a video file by the end of its name; empty for no video.
std::string VideoFormat(const std::string& name) {
    static const std::pair<const char*, const char*> formats[] = {
        {".mp4", "MPEG4"}, {".m4v", "MPEG4"}, {".mov", "QuickTime"}, {".3gp", "3GP"},
        {".mp2", "MPEG"},  {".mpeg", "MPEG"}, {".avi", "AVI"},       {".vob", "VOB"}};
    for (const auto& [end, format] : formats)
        if (EndsWith(name, end))
            return format;
    return "";
}

struct ExportFile {
    std::string name;
    bool required;
};

// Adds the files of a capsule export below `root`; false when a required one is missing.
bool AddExportFiles(CUAManualStudyEntry& study, const std::string& root,
                    const std::vector<ExportFile>& files) {
    // AddFile stands left of the && so that optional files are added as well. A negative result
    // matters for a required file alone. Files added before a failure stay in `study`, which the
    // caller then discards.
    for (const ExportFile& file : files)
        if (study.AddFile(root, file.name) < 0 && file.required)
            return false;
    return true;
}

// Whether the path (a link followed) is a folder.
bool IsFolder(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace

ImageSearch::ImageSearch(CUADatabase& database, std::shared_ptr<FindShared> state, platform::HWND window,
                         CLog* logger, SearchFlags flags, LanguageTable language)
    : m_database(database), m_state(std::move(state)), m_window(window), m_logger(logger), m_flags(flags),
      m_language(std::move(language)), m_reader(logger) {}

// `root` must end with a slash, since names are appended to it directly. The state of an earlier
// run is dropped first, but the database is not emptied here. Ordering also runs after a stop, so
// partial results come out sorted.
void ImageSearch::Run(const std::string& root, std::stop_token stop) {
    m_root = root;
    m_otherStudy = nullptr;
    m_visited.clear();
    m_studies = {};
    WalkFolder(root, stop);
    OrderSeries();
}

// --- The walk ---------------------------------------------------------------------------------

void ImageSearch::WalkFolder(const std::string& folder, std::stop_token stop) {
    struct stat info {};
    // Device and inode identify a folder whatever path led to it, so one that is reached twice is
    // searched once. If stat fails, the walk goes on and ListFolder reports the folder when it
    // cannot be opened.
    if (::stat(folder.c_str(), &info) == 0 && !m_visited.insert({info.st_dev, info.st_ino}).second) {
        LogTo(m_logger, kLogDebug,
              StringFormat("ImageSearch::WalkFolder - <%s> was searched already", folder.c_str()));
        return;
    }
    WalkSubfolders(folder, stop);
    if (!stop.stop_requested())
        ClassifyFiles(folder, stop);
}

// No value means that the folder could not be opened; an empty list means no names were read. A
// stop or a read error part-way gives the names read so far. `step` just tells the two callers
// apart in the log.
std::optional<std::vector<std::string>> ImageSearch::ListFolder(const std::string& folder, const char* step,
                                                                std::stop_token stop) {
    DIR* listing = ::opendir(folder.c_str());
    if (!listing) {
        LogTo(m_logger, kLogError,
              StringFormat("Error Code During FindFirstFile(%s): #%u", step,
                           platform::Win32ErrorFromErrno(errno)));
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (!stop.stop_requested()) {
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so it is cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (!entry) {
            if (errno != 0)
                LogTo(m_logger, kLogError,
                      StringFormat("ImageSearch::WalkFolder - Listing <%s> ended with error #%u",
                                   folder.c_str(), platform::Win32ErrorFromErrno(errno)));
            break;
        }
        names.emplace_back(entry->d_name);
    }
    ::closedir(listing);
    // The file system's order differs between machines and file systems; the names' order does not.
    std::sort(names.begin(), names.end());
    return names;
}

void ImageSearch::WalkSubfolders(const std::string& folder, std::stop_token stop) {
    const std::optional<std::vector<std::string>> names = ListFolder(folder, "A", stop);
    if (!names) {
        LogTo(m_logger, kLogError,
              StringFormat("ImageSearch::WalkFolder - Skipping the folder <%s>", folder.c_str()));
        return;
    }
    for (const std::string& name : *names) {
        if (stop.stop_requested())
            break;
        // Zeroed so that the link test below is false when lstat fails and leaves it unfilled.
        struct stat info {};
        // lstat does not follow links, so a link to a folder is not taken for a folder and cannot
        // lead the walk in a circle or out of the tree.
        const bool isFolder = ::lstat((folder + name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        Tick();
        // Every listing holds these two names; following ".." would climb above the root.
        if (isFolder && name != "." && name != "..")
            WalkFolder(folder + name + "/", stop);
        else if (S_ISLNK(info.st_mode) && IsFolder(folder + name))
            LogTo(
                m_logger, kLogInfo,
                StringFormat("ImageSearch::WalkFolder - <%s> is left out: it is a link to a folder, which is "
                             "not followed",
                             (folder + name).c_str()));
    }
}

// Lists the folder afresh, after its subfolders are done, so files that arrived in the meantime
// are seen too.
void ImageSearch::ClassifyFiles(const std::string& folder, std::stop_token stop) {
    const std::optional<std::vector<std::string>> names = ListFolder(folder, "B", stop);
    if (!names)
        return;
    for (const std::string& name : *names) {
        if (stop.stop_requested())
            break;
        // Hidden files, folders and anything that is not a plain file (a FIFO would block the
        // reader) are left alone.
        struct stat info {};
        // stat follows links here, unlike the folder walk, so a link to a plain file is classified
        // like the file itself.
        if (name.empty() || name[0] == '.' || ::stat((folder + name).c_str(), &info) != 0 ||
            !S_ISREG(info.st_mode))
            continue;
        Tick();
        ClassifyFile(folder, name, static_cast<uint64_t>(info.st_size));
    }
}

void ImageSearch::OrderSeries() {
    // A series' number is its first file's Series Number; series without one follow those with
    // one, in the order their first files were found (by name).
    const auto number = [](const CUASeriesEntry& series) -> std::optional<long long> {
        if (series.DICOMEntries.empty())
            return std::nullopt;
        const std::string& text = series.DICOMEntries[0]->SeriesNumber;
        char* end = nullptr;
        // strtoll reports an overflow through errno alone, so it is cleared first; a number too
        // large to hold then counts as none.
        errno = 0;
        const long long value = std::strtoll(text.c_str(), &end, 10);
        if (text.empty() || text == kNoData || end == text.c_str() || errno != 0)
            return std::nullopt;
        return value;
    };
    for (const auto& record : m_database.Entries) {
        // Manual studies have no series to order and are passed over.
        auto* study = dynamic_cast<CUAStudyEntry*>(record.get());
        if (!study)
            continue;
        std::stable_sort(study->SeriesEntries.begin(), study->SeriesEntries.end(),
                         [&number](const auto& left, const auto& right) {
                             const std::optional<long long> a = number(*left);
                             const std::optional<long long> b = number(*right);
                             // False whenever the left series has no number, so two such series
                             // count as equal and the stable sort keeps their order. Numbers 3,
                             // none, 1 become 1, 3, none.
                             return a && (!b || *a < *b);
                         });
    }
}

void ImageSearch::Tick() {
    int32_t tick;
    {
        std::lock_guard guard(m_state->mutex);
        // The counter runs from 0 to 300; the step after 300 makes 301, which is set back to 0.
        if (++m_state->progressTick > 300)
            m_state->progressTick = 0;
        // Copied so that the lock is gone before the redraw. RDW_UPDATENOW paints before the call
        // returns, and a paint handler that takes this mutex would otherwise wait for ever.
        tick = m_state->progressTick;
    }
    if (tick % 30 != 0)
        platform::RedrawWindow(m_window, nullptr, nullptr,
                               platform::RDW_INVALIDATE | platform::RDW_ERASE | platform::RDW_UPDATENOW);
}

// --- Classification ---------------------------------------------------------------------------

void ImageSearch::ClassifyFile(const std::string& folder, const std::string& name, uint64_t size) {
    // In this mode each file goes into the one folder study and its content is not looked at.
    if (m_flags.other) {
        AddOtherFile(folder, name);
        return;
    }
    // Capsule exports come before videos because the main file of one kind is itself an ".avi". A
    // file that is not part of a complete export falls through, so an ordinary ".avi" can still
    // become a video.
    if (m_flags.pillCam && AddCapsuleExport(folder, name))
        return;
    if (m_flags.video && AddVideo(folder, name))
        return;
    if (m_flags.dicom)
        AddDICOMFile(folder, name, size);
}

void ImageSearch::CountFound(const std::optional<std::string>& line1) {
    std::lock_guard guard(m_state->mutex);
    if (line1)
        m_state->line1 = *line1;
    ++m_state->foundCount;
    m_state->line2 = StringFormat("%d Files Found", m_state->foundCount);
}

// Compares with manual studies alone; a DICOM study with the same identifier does not count.
bool ImageSearch::HasManualStudy(const std::string& studyInstanceUID) const {
    for (const auto& entry : m_database.Entries) {
        const auto* manual = dynamic_cast<const CUAManualStudyEntry*>(entry.get());
        if (manual && manual->StudyInstanceUID == studyInstanceUID)
            return true;
    }
    return false;
}

void ImageSearch::AddOtherFile(const std::string& folder, const std::string& name) {
    // Looks in the database before making a study, so a second search of the same root adds to the
    // study that the first one made.
    if (!m_otherStudy) {
        for (const auto& entry : m_database.Entries) {
            auto* manual = dynamic_cast<CUAManualStudyEntry*>(entry.get());
            if (manual && manual->SourceFolder == m_root) {
                m_otherStudy = manual;
                break;
            }
        }
    }
    if (!m_otherStudy) {
        auto study = std::make_unique<CUAManualStudyEntry>();
        study->StudyInstanceUID = NewStudyIdentifier();
        study->StudyType = "Other";
        study->StudyDescription = "Directory Upload";
        study->Modality = "Other";
        study->SourceFolder = m_root;
        study->Kind = kOtherFilesKind;
        // Taken before the move empties `study`. The pointer stays good because handing over
        // ownership does not move the object itself.
        m_otherStudy = study.get();
        m_database.Entries.push_back(std::move(study));
    }
    // Files are recorded relative to the root: with root "/data/", folder "/data/a/b/" and name
    // "x.txt" the text is "a/b/x.txt". This relies on each walked folder beginning with the root.
    m_otherStudy->AddFile(m_root, folder.substr(m_root.size()) + name);
    CountFound(m_otherStudy->StudyInstanceUID);
}

// The first bytes decide the kind, and the name then gives the base from which the other files'
// names are built. An export that lacks a required file adds nothing to the database.
bool ImageSearch::AddCapsuleExport(const std::string& folder, const std::string& name) {
    const int kind = CapsuleKind(folder + name);
    if (kind == 0)
        return false;
    auto study = std::make_unique<CUAManualStudyEntry>();
    study->Kind = static_cast<uint32_t>(kind);
    study->Modality = "PCAM";
    const std::string created = FileCreationDate(folder + name);
    if (kind == kCapsuleGivenImaging) {
        const std::string base = BeforeFirst(name, ".avi");
        study->ModalityMfg = "Given Imaging";
        study->StudyInstanceUID = base;
        study->StudyDescription = "Given Imaging PillCam";
        study->StudyType = "PillCam";
        // The main file lies in the "stream" folder of the export's top folder.
        const std::string root = WithoutLastComponent(WithoutTrailingSlash(folder));
        // For the folder "/d/case/stream/" the root is "/d/case" and `last` is "case", which names
        // the optional ".gvi" file and fills the patient's last name.
        const std::string last = LastComponent(root);
        if (!AddExportFiles(*study, root,
                            {{"/stream/" + base + ".avi", true},
                             {"/stream/" + base + ".gfd", true},
                             {"/debugstream/" + base + ".gfd", false},
                             {"/" + base + ".gfh", true},
                             {"/" + base + "_err.txt", false},
                             {"/" + base + "_log.txt", false},
                             {"/" + base + "_report.txt", false},
                             {"/" + last + ".gvi", false}}))
            return false;
        CountFound(std::nullopt);
        study->PatientLastName = last;
    } else {
        // ".opeg" does not contain ".opg", so the two endings cannot be confused.
        const std::string ext = name.find(".opg") != std::string::npos ? ".opg" : ".opeg";
        const std::string base = BeforeFirst(name, ext);
        study->ModalityMfg = "Olympus";
        study->StudyInstanceUID = base;
        study->StudyDescription = "Olympus PillCam";
        study->StudyType = "PillCam";
        // Here the main file lies in the export's top folder, so just the trailing slash goes.
        const std::string root = WithoutTrailingSlash(folder);
        if (!AddExportFiles(*study, root, {{"/" + base + ext, true}}))
            return false;
        const bool opeg = ext == ".opeg";
        // The second required file depends on the ending: "A7.opg" needs "A7_1.xml" beside it,
        // while "A7.opeg" needs "Examination.xml.enc".
        if (!AddExportFiles(*study, root, {{opeg ? "/Examination.xml.enc" : "/" + base + "_1.xml", true}}))
            return false;
        study->PatientLastName = opeg ? base : LastComponent(root);
        // The result can be ignored, since a missing optional file does not fail.
        AddExportFiles(*study, root, {{"/EXAMDATA", false}});
        CountFound(std::nullopt);
    }
    study->PatientFirstName = "Unknown";
    study->ExtraText.clear();
    study->StudyDate = created;
    // The identifier is the file's base name, so an export whose base name is already in the
    // database is not added again.
    if (HasManualStudy(study->StudyInstanceUID))
        return false;
    const std::string line1 = StringFormat("Study imported on %s", study->StudyDate.c_str());
    m_database.Entries.push_back(std::move(study));
    std::lock_guard guard(m_state->mutex);
    m_state->line1 = line1;
    return true;
}

bool ImageSearch::AddVideo(const std::string& folder, const std::string& name) {
    const std::string format = VideoFormat(name);
    if (format.empty())
        return false;
    // Each video becomes a study of its own under a fresh identifier, with the file name shown as
    // the patient's last name.
    auto study = std::make_unique<CUAManualStudyEntry>();
    study->StudyInstanceUID = NewStudyIdentifier();
    study->StudyType = "video";
    study->Modality = format;
    study->PatientLastName = name;
    study->PatientFirstName = "Unknown";
    study->ExtraText.clear();
    study->StudyDate = FileCreationDate(folder + name);
    // A video that cannot be read makes no study.
    if (study->AddFile(folder, name) < 0)
        return false;
    // The text is made before the study is moved into the database, as `study` is null afterwards.
    const std::string line1 = StringFormat("Study imported on %s", study->StudyDate.c_str());
    m_database.Entries.push_back(std::move(study));
    CountFound(line1);
    return true;
}

void ImageSearch::AddDICOMFile(const std::string& folder, const std::string& name, uint64_t size) {
    const std::string path = folder + name;
    // Must come before the tag reads: GetTagValue takes no path and answers for the file that the
    // reader was last given.
    if (!m_reader.isDICOM(path))
        return;
    // Files are grouped by this identifier, so one without it is left out.
    const std::string studyInstanceUID = m_reader.GetTagValue(0x0020, 0x000D);
    if (studyInstanceUID.empty() || studyInstanceUID == kNoData)
        return;
    auto entry = std::make_unique<CUADICOMEntry>();
    entry->SetFilePath(path);
    entry->FileSizeBytes = static_cast<uint32_t>(size);
    uint32_t companion = 0;
    // The name needs at least one character before ".demo". "scan.demo" loses its last five
    // characters and is marked if "scan.jp2" beside it can be opened.
    if (m_flags.amicas && name.size() >= 6 && EndsWith(name, ".demo") &&
        CanOpenForReading(folder + name.substr(0, name.size() - 5) + ".jp2"))
        companion = 1;
    FillDICOMEntry(*entry);
    // Made now because `entry` is moved into a study below.
    const std::string line1 =
        StringFormat("%s (%s) on %s", entry->ShownName(entry->PatientName).c_str(),
                     entry->Shown(entry->Modality).c_str(), entry->Shown(entry->StudyDate).c_str());

    CUAStudyEntry* study = m_studies.Find(m_database.Entries, entry->StudyInstanceUID);
    bool taken = true;
    if (study) {
        // The study may refuse the entry; the file is then neither counted nor shown.
        taken = study->AddDICOMEntry(std::move(entry));
        // A further file for a known study clears the mark, even if it was refused, so the mark
        // lasts just while the study has met a single file.
        study->CompanionFlag = 0;
    } else {
        auto created = std::make_unique<CUAStudyEntry>();
        // The identifier is copied while `entry` still owns its data, two lines before it is
        // moved.
        created->StudyInstanceUID = entry->StudyInstanceUID;
        created->CompanionFlag = companion;
        created->AddDICOMEntry(std::move(entry));
        m_database.Entries.push_back(std::move(created));
    }
    if (taken)
        CountFound(line1);
}

// Reads from the file that the reader currently holds, so no other file may be given to it between
// isDICOM and this call.
void ImageSearch::FillDICOMEntry(CUADICOMEntry& entry) {
    entry.StudyInstanceUID = m_reader.GetTagValue(0x0020, 0x000D);
    entry.SeriesInstanceUID = m_reader.GetTagValue(0x0020, 0x000E);
    entry.SOPInstanceUID = m_reader.GetTagValue(0x0008, 0x0018);
    entry.PatientName = m_reader.GetTagValue(0x0010, 0x0010);
    entry.SpecificCharacterSet = m_reader.GetTagValue(0x0008, 0x0005);
    entry.PatientID = m_reader.GetTagValue(0x0010, 0x0020);
    entry.Modality = m_reader.GetTagValue(0x0008, 0x0060);
    entry.SeriesDate = m_reader.GetTagValue(0x0008, 0x0021);
    entry.ContentDate = m_reader.GetTagValue(0x0008, 0x0023);
    entry.StudyTime = m_reader.GetTagValue(0x0008, 0x0030);
    entry.SeriesTime = m_reader.GetTagValue(0x0008, 0x0031);
    entry.ContentTime = m_reader.GetTagValue(0x0008, 0x0033);
    entry.SeriesDescription = m_reader.GetTagValue(0x0008, 0x103E);
    entry.InstanceNumber = m_reader.GetTagValue(0x0020, 0x0013);
    entry.SeriesNumber = m_reader.GetTagValue(0x0020, 0x0011);
    // Fills two fields: the shown text is returned, and StudyDateTime is set through the last
    // argument.
    entry.StudyDate = StudyDateText(m_reader.GetTagValue(0x0008, 0x0020), m_language, entry.StudyDateTime);
    entry.StudyDescription = StudyDescription(m_reader);
}

// "20240305" gives the language's text for "Month.03" followed by " 5, 2024", and 45356 as the OLE
// date. Ten characters, as in "2024-03-05", are cut the same way, with positions 4 and 7 skipped
// whatever they hold. Any other length comes back unchanged with 0.0.
std::string ImageSearch::StudyDateText(const std::string& value, LanguageTable& language, double& oleDate) {
    oleDate = 0.0;
    if (value == kNoData)
        return "No Date";
    std::string year;
    std::string month;
    std::string day;
    if (value.size() == 8) {
        year = value.substr(0, 4);
        month = value.substr(4, 2);
        day = value.substr(6, 2);
    } else if (value.size() == 10) {
        year = value.substr(0, 4);
        month = value.substr(5, 2);
        day = value.substr(8, 2);
    } else {
        return value;
    }
    const int dayNumber = std::atoi(day.c_str());
    // The result is not needed: a day that is not in the calendar leaves 0.0 in place, and the
    // text is still built from its parts.
    OleDateFromDay(std::atoi(year.c_str()), std::atoi(month.c_str()), dayNumber, oleDate);
    return StringFormat("%s %d, %s", GetLanguageText(language, "Month." + month).c_str(), dayNumber,
                        year.c_str());
}

// Falls back step by step. The second tag is read when the first is empty, not when it is the
// no-data text. With modality "CT" and body part "CHEST", an empty description gives "CT - CHEST",
// while the no-data text gives "CHEST - CT".
std::string ImageSearch::StudyDescription(CDICOMReader& reader) {
    std::string text = reader.GetTagValue(0x0008, 0x1030);
    if (text.empty())
        text = reader.GetTagValue(0x0018, 0x1030);
    const std::string bodyPart = reader.GetTagValue(0x0018, 0x0015);
    const std::string modality = reader.GetTagValue(0x0008, 0x0060);
    if (text.empty()) {
        text = modality;
        if (bodyPart != kNoData)
            text += " - " + bodyPart;
    }
    if (text != kNoData)
        return text;
    if (bodyPart != kNoData && modality != kNoData)
        return bodyPart + " - " + modality;
    // Reached when at least one of the two is missing, so whichever is present stands alone.
    if (bodyPart != kNoData)
        return bodyPart;
    if (modality != kNoData)
        return modality;
    return "No Description";
}
