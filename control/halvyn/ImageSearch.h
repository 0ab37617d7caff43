// The image search of the find-images screen: walks a folder tree on a worker thread and files
// what it recognises into the control's tracking database, by the search switches the page set:
// every file into one "Directory Upload" study (other-files mode), capsule-camera exports, videos
// and DICOM files. It writes the screen's progress texts and counters and asks for redraws.
//
// Folders reached through a symbolic link are not entered (the link is logged as left out) and
// every real folder is walked once, so a link loop ends; a folder that cannot be read is logged
// and skipped.
#pragma once

#include "control/halvyn/CFindImagesView.h"
#include "control/halvyn/LanguageTable.h"

#include "model/CDICOMReader.h"
#include "model/CUAStudyEntry.h"

#include <sys/types.h>

#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

class CUADatabase;
class CUADICOMEntry;
class CUAManualStudyEntry;

class ImageSearch {
public:
    // The database belongs to the control and outlives the search; `language` is a copy the
    // search may extend.
    ImageSearch(CUADatabase& database, std::shared_ptr<FindShared> state, platform::HWND window, CLog* logger,
                SearchFlags flags, LanguageTable language);

    // Walks `root` (ending in "/") and every folder below it; returns early once `stop` is asked.
    void Run(const std::string& root, std::stop_token stop);

    // The study date text of a DICOM date value ("No Date" for an absent one) and, when a day
    // could be taken from it, its OLE date (else 0).
    static std::string StudyDateText(const std::string& value, LanguageTable& language, double& oleDate);
    // The study description of the loaded file, with its fall-backs.
    static std::string StudyDescription(CDICOMReader& reader);

private:
    // The names in `folder` (with "." and ".."), in byte order so that every machine lists a
    // folder alike; none when it cannot be opened (logged with the walk's `step`, "A" or "B").
    std::optional<std::vector<std::string>> ListFolder(const std::string& folder, const char* step,
                                                       std::stop_token stop);
    void WalkFolder(const std::string& folder, std::stop_token stop);
    void WalkSubfolders(const std::string& folder, std::stop_token stop);
    void ClassifyFiles(const std::string& folder, std::stop_token stop);
    void Tick();
    // Puts every study's series in the order of their Series Numbers.
    void OrderSeries();
    void ClassifyFile(const std::string& folder, const std::string& name, uint64_t size);
    void AddOtherFile(const std::string& folder, const std::string& name);
    bool AddCapsuleExport(const std::string& folder, const std::string& name);
    bool AddVideo(const std::string& folder, const std::string& name);
    void AddDICOMFile(const std::string& folder, const std::string& name, uint64_t size);
    void FillDICOMEntry(CUADICOMEntry& entry);
    bool HasManualStudy(const std::string& studyInstanceUID) const;
    // One more file found; `line1`, when given, becomes the first progress line.
    void CountFound(const std::optional<std::string>& line1);

    CUADatabase& m_database;
    std::shared_ptr<FindShared> m_state;
    platform::HWND m_window;
    CLog* m_logger;
    SearchFlags m_flags;
    LanguageTable m_language;
    std::string m_root;
    CUAManualStudyEntry* m_otherStudy = nullptr;
    CDICOMReader m_reader;
    std::set<std::pair<dev_t, ino_t>> m_visited;
    StudiesByUid m_studies; // the database's DICOM studies; only this search adds to it meanwhile
};
