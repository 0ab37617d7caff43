/*
 * Lets the user pick folders, searches them for DICOM files and collects what it finds, grouped by
 * study, for sending. A pick starts a scan on a thread of its own, which fills Database, LeftOut
 * and the controls directly and posts kMsgScanDone at its end; the dialog must therefore wait for
 * it with StopScan before it closes or saves. Results of several picks add up until
 * GetTransferFile writes them to a file. In guided mode message boxes lead through the same steps:
 * GuidedStep picks a folder, and GuidedQuestion asks after the scan whether to send, add or stop.
 */
#include "app/CFinderDlg.h"

#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/CFolderDialog.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "app/TickCount.h"
#include "model/CUAProcess.h"
#include "model/CUAStudyEntry.h"
#include "platform/core/Clock.h"
#include "platform/core/Utf8Text.h"
#include "platform/ui/MessageBox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <vector>

namespace {

constexpr uint32_t kFullRowSelect = 0x20;
constexpr const char* kNoData = CDICOMReader::kNoData;
// Private messages are counted from 0x8000, the start of the range Windows leaves to applications.
// WindowProc uses 0x8000 + 0x51 for the stop signal, so a new message needs another number.
constexpr uint32_t kMsgScanDone = 0x8000 + 0x52;
constexpr uint32_t kMsgGuidedStep = 0x8000 + 0x53;
// The scan lines change at most ten times a second: each change redraws the terminal's line.
constexpr int64_t kScanLinesEveryMs = 100;
// One switch for every dialog of the process. OnInitDialog reads it to post the first guided step,
// so it has to be set before the dialog opens.
std::atomic<bool> g_guided{false};

bool Present(const std::string& value) {
    return value != kNoData;
}

} // namespace

CFinderDlg::CFinderDlg() : platform::Dialog(106, "Send Images - Halvyn", 320, 240) {
    using platform::ControlKind;
    AddControl(kAddImages, ControlKind::Button, "&Add Images");
    AddControl(platform::kIdCancel, ControlKind::Button, "Cancel");
    AddControl(kSendToText, ControlKind::Static, "SEND TO INFO");
    AddControl(kStudyList, ControlKind::ListView);
    AddControl(kSendNow, ControlKind::Button, "&Send Now", true, false);
    AddControl(kSearching, ControlKind::Static, "Searching...", false);
    AddControl(kMidLine, ControlKind::Static, "MIDLINE", false);
    AddControl(kBottomLine, ControlKind::Static, "BOTTOMLINE", false);
    AddControl(kNote, ControlKind::Static, "Note: Double-click an item to remove it from the list.", false);
    SetStatusLineControls({kSendToText, kSearching, kMidLine, kBottomLine}, 0);
}

// The scan thread works through a plain pointer to this object, so it must have ended before the
// members are destroyed.
CFinderDlg::~CFinderDlg() {
    StopScan();
}

bool CFinderDlg::OnInitDialog() {
    InsertColumn(kStudyList, 0, "Patient Name", 120);
    InsertColumn(kStudyList, 1, "Study Desc", 110);
    InsertColumn(kStudyList, 2, "Study Date", 80);
    SetListExtendedStyle(kStudyList, kFullRowSelect);
    SetDlgItemText(kSendToText, SendTo);
    // Posted, not called, so that the dialog finishes its set-up before the folder picker opens on
    // top of it.
    if (g_guided)
        platform::PostMessage(GetSafeHwnd(), kMsgGuidedStep, 0, 0);
    return true;
}

void CFinderDlg::SetGuided(bool guided) {
    g_guided = guided;
}
bool CFinderDlg::IsGuided() {
    return g_guided;
}

void CFinderDlg::GuidedStep() {
    // A started scan asks the next question when it ends (its end message), however quickly that
    // comes; only a cancelled pick is answered here.
    if (PickFolderAndScan())
        return;
    // Studies of earlier scans may be waiting. A cancelled pick then goes back to the question
    // about them and does not throw them away.
    if (Database.Entries.empty())
        OnCancel(); // no folder chosen and nothing to send
    else
        GuidedQuestion();
}

void CFinderDlg::OnScanDone() {
    StopScan(); // reaps the finished scan thread
    if (g_guided)
        GuidedQuestion();
}

void CFinderDlg::GuidedQuestion() {
    // The number comes from Database and the lines below from the list rows, which FillStudyList
    // built from it at the end of the scan. Both agree because this runs after the scan has ended.
    const size_t studies = Database.Entries.size();
    if (studies == 0) {
        const int answer = platform::MessageBox(
            GetSafeHwnd(), LeftOutText() + "No DICOM studies were found.\n\nPick another folder?",
            "Send Images - Halvyn", platform::MB_YESNO | platform::MB_ICONQUESTION);
        if (answer == platform::kIdYes)
            GuidedStep();
        else
            OnCancel();
        return;
    }
    // Joined as strings, not through "%s": a value holding a NUL is shown whole (its NUL as a sign).
    // Each value on its row: a line feed or tab in a name is shown as its sign, never a row of its own.
    std::string list;
    for (int row = 0; row < GetItemCount(kStudyList); ++row)
        list += "  " + platform::VisibleLine(GetItemText(kStudyList, row, 0)) + " | " +
                platform::VisibleLine(GetItemText(kStudyList, row, 1)) + " | " +
                platform::VisibleLine(GetItemText(kStudyList, row, 2)) + "\n";
    const int answer =
        platform::MessageBox(GetSafeHwnd(),
                             LeftOutText() + CountOf(studies, "study", "studies") + " to send to " + SendTo +
                                 ":\n" + list + "\nYes: send them now. No: add another folder. Cancel: stop.",
                             "Send Images - Halvyn", platform::MB_YESNOCANCEL | platform::MB_ICONQUESTION);
    if (answer == platform::kIdYes)
        OnOK();
    else if (answer == platform::kIdNo)
        GuidedStep();
    else
        OnCancel();
}

LRESULT CFinderDlg::WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam) {
    if (message == 0x8000 + 0x51) { // a stop signal: cancel as the Cancel button does
        OnCancel();
        return 0;
    }
    // The scan thread posts this as its last act. The answer runs on the dialog's thread, which
    // can wait for the scan thread's end; the scan thread could not wait for itself.
    if (message == kMsgScanDone) {
        OnScanDone();
        return 0;
    }
    if (message == kMsgGuidedStep) {
        GuidedStep();
        return 0;
    }
    return DefWindowProc(message, wParam, lParam);
}

void CFinderDlg::OnCancel() {
    // The scan uses this dialog: it is stopped before the dialog may go.
    StopScan();
    platform::Dialog::OnCancel();
}

// True tells the caller that the button was dealt with here; any other id, the Cancel button's
// included, is reported as not handled.
bool CFinderDlg::OnCommand(int id, int /*code*/) {
    if (id == kAddImages) {
        OnBnClickedAddimgs();
        return true;
    }
    if (id == kSendNow) {
        OnOK();
        return true;
    }
    return false;
}

LRESULT CFinderDlg::OnNotify(const platform::NotifyHeader& header) {
    if (static_cast<int>(header.idFrom) == kStudyList && header.code == platform::kNmDblClk)
        OnDblclkStudyList();
    return 0;
}

void CFinderDlg::OnBnClickedAddimgs() {
    PickFolderAndScan();
}

// True means a scan is running and its end message will follow. False covers a cancelled pick, a
// scan already under way and a thread that could not be started, so a guided caller has to go on
// by itself.
bool CFinderDlg::PickFolderAndScan() {
    CFolderDialog picker(GetSafeHwnd(), "Pick a Directory", FolderPath.c_str(), BIF_RETURNONLYFSDIRS);
    if (picker.DoModal() != 1)
        return false;
    return StartScan(picker.GetFolderPath());
}

bool CFinderDlg::StartScan(const std::string& folder) {
    if (m_scanning)
        return false;
    StopScan(); // reaps the previous, finished scan thread
    FolderPath = folder;
    // Paths are made by putting a name straight behind the folder, so the folder must end in a
    // slash: "/data/ct" becomes "/data/ct/", and a file in it "/data/ct/1.dcm".
    if (FolderPath.empty() || FolderPath.back() != '/')
        FolderPath += '/';
    EnableControl(kAddImages, false);
    // m_logger owns the logger and keeps it over later scans; Logger is the plain pointer that the
    // scan thread and the other methods write through.
    if (!m_logger)
        m_logger.reset(::GetLogger("Finder"));
    Logger = m_logger.get();
    // Both flags are set before the thread starts. StopScan above has left m_stop true, which
    // would end the new scan at its first folder; and m_scanning set after the start could
    // overwrite the false of a scan that was over at once.
    m_stop = false;
    m_scanning = true;
    m_thread = SysThread::BeginThread(0, Logger, "CFinderDlg::OnBnClickedAddimgs", "FinderThread",
                                      &CFinderDlg::FinderThread, this);
    // No thread means no end message, so the flag and the button are put back here.
    if (!m_thread) {
        m_scanning = false;
        EnableControl(kAddImages, true);
        return false;
    }
    return true;
}

// Lets a running scan finish, unlike StopScan, which asks it to break off. The thread object stays
// until StopScan releases it.
void CFinderDlg::WaitForScan() {
    if (m_thread)
        m_thread->WaitForExit(0xFFFFFFFFu);
}

void CFinderDlg::StopScan() {
    // The request comes before the wait. ScanFolder looks at m_stop between entries, so the wait
    // lasts about as long as the file being read. The flag stays true until the next StartScan,
    // and a call without a thread does no harm.
    m_stop = true;
    if (m_thread) {
        m_thread->WaitForExit(0xFFFFFFFFu);
        m_thread.reset();
    }
    m_scanning = false;
}

uint32_t CFinderDlg::FinderThread(void* parameter) {
    auto* dialog = static_cast<CFinderDlg*>(parameter);
    // An exception leaving a thread's function would end the whole program. It is logged here, and
    // the button and list that RunFinder had switched off are given back.
    try {
        dialog->RunFinder();
    } catch (const std::exception& error) {
        LogTo(dialog->Logger, kLogError,
              StringFormat("CFinderDlg::FinderThread - ended with std::exception& <%s>", error.what()));
        dialog->EnableControl(kAddImages, true);
        dialog->ShowControl(kStudyList, true);
    } catch (...) {
        LogTo(dialog->Logger, kLogError, "CFinderDlg::FinderThread - ended with unknown exception");
        dialog->EnableControl(kAddImages, true);
        dialog->ShowControl(kStudyList, true);
    }
    // Reached after a caught exception too. Without a window no end message is posted, and this
    // line alone lets StartScan accept another folder.
    dialog->m_scanning = false;
    if (const platform::HWND window = dialog->GetSafeHwnd())
        platform::PostMessage(window, kMsgScanDone, 0, 0);
    return 0;
}

std::string CFinderDlg::LeftOutText() const {
    const std::string summary = LeftOut.Summary();
    // Nothing left out adds nothing to the question, not even an empty line.
    return summary.empty() ? summary : summary + "\n";
}

void CFinderDlg::LeaveOut(const std::string& path, FinderLeftOut::Reason reason) {
    std::string shown = path;
    // The shown name is the part below the chosen folder: with the root "/data/ct/",
    // "/data/ct/a/1.dcm" is shown as "a/1.dcm". The size check keeps a path equal to the root from
    // becoming empty.
    if (shown.compare(0, m_scanRoot.size(), m_scanRoot) == 0 && shown.size() > m_scanRoot.size())
        shown.erase(0, m_scanRoot.size());
    if (LeftOut.Add(path, shown, reason))
        LogTo(Logger, kLogDebug,
              StringFormat("CFinderDlg::AddFile - <%s> is not sent: it %s", path.c_str(),
                           FinderLeftOut::Describe(reason, 1).c_str()));
}

// Runs on the scan thread and resets what belongs to one scan. Database, LeftOut and m_listedPaths
// are left as they are, so that a second folder adds to the first.
void CFinderDlg::RunFinder() {
    ImageCount = 0;
    m_scanRoot = FolderPath;
    // Emptied for each scan, since a folder picked again must be searched again and not be taken
    // for a link back into the tree.
    m_visitedFolders = {};
    m_studies = {}; // studies may have been removed from the list since the last scan
    m_lastStudyDate.reset(); // the time zone may have changed since
    // The count and the last image belong to this scan: neither the template's placeholder texts
    // nor an earlier scan's values are shown until the first image is found.
    LastImageText.clear();
    m_linesShownMs = -1;
    m_linesBehind = false;
    SetDlgItemText(kMidLine, "");
    SetDlgItemText(kBottomLine, "");
    ShowControl(kNote, false);
    ShowControl(kSearching, true);
    ShowControl(kMidLine, true);
    ShowControl(kBottomLine, true);
    ShowControl(kStudyList, false);
    EnableControl(kSendNow, false);
    EnableControl(kAddImages, false);
    ScanFolder(FolderPath, "*.*", true);
    // Shows the last count and image if the time limit had held them back.
    ShowScanLines(true);
    if (LeftOut.Count() > 0)
        LogTo(Logger, kLogInfo,
              StringFormat("CFinderDlg::RunFinder - %s will not be sent: %s",
                           CountOf(LeftOut.Count(), "file", "files").c_str(), LeftOut.Counts().c_str()));
    EnableControl(kAddImages, true);
    ShowControl(kStudyList, true);
    ShowControl(kSearching, false);
    ShowControl(kMidLine, false);
    ShowControl(kBottomLine, false);
    ShowControl(kNote, true);
    // Comes last because it decides from the finished Database whether Send Now may be pressed,
    // which was switched off above.
    FillStudyList();
}

// Gives false when stopped or when the folder cannot be listed. Neither RunFinder nor the
// recursive call looks at the result, so one unreadable subfolder does not end the search of the
// others.
bool CFinderDlg::ScanFolder(const std::string& folder, const std::string& pattern, bool recursive) {
    namespace fs = std::filesystem;
    if (m_stop)
        return false;
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    if (!m_visitedFolders.Enter(folder)) {
        LogTo(Logger, kLogInfo,
              StringFormat("CFinderDlg::ScanFolder - <%s> was searched already (a link back into the tree)",
                           folder.c_str()));
        return true;
    }
    // One listing gives both the subfolders, searched first, and the files.
    std::error_code error;
    fs::directory_iterator listing(folder, error);
    if (error)
        return false;
    std::vector<fs::directory_entry> subfolders, files;
    for (const fs::directory_entry& entry : listing) {
        if (m_stop)
            return false;
        std::error_code statusError;
        // These tests follow links: a link to a folder lands among the subfolders, where it is
        // sorted out below, and a link to a plain file is read like any file. A link that leads
        // nowhere is neither and is passed over.
        if (entry.is_directory(statusError))
            subfolders.push_back(entry);
        else if (entry.is_regular_file(statusError))
            files.push_back(entry); // folders and anything that is not a plain file are passed over
    }
    if (recursive) {
        for (const fs::directory_entry& entry : subfolders) {
            if (m_stop)
                return false;
            const std::string name = entry.path().filename().string();
            std::error_code statusError;
            if (name == "." || name == "..")
                continue;
            // A link to a folder may lead anywhere, out of the chosen folder too (another
            // patient's study): it is named, never followed, as the control's search does.
            if (entry.is_symlink(statusError))
                LeaveOut(folder + name, FinderLeftOut::Reason::FolderLink);
            else
                ScanFolder(folder + name + "/", pattern, recursive);
        }
    }
    for (const fs::directory_entry& entry : files) {
        if (m_stop)
            return false;
        const std::string name = entry.path().filename().string();
        if (name.empty())
            continue;
        // The leading dot is judged for files alone; a folder such as ".images" has been searched
        // above like any other.
        if (name[0] == '.') {
            LeaveOut(folder + name, FinderLeftOut::Reason::Hidden);
            continue;
        }
        AddFile(folder, name);
    }
    return true;
}

FinderLeftOut::Reason CFinderDlg::UnreadableOrEmpty(const std::string& path) {
    std::error_code statusError;
    const uintmax_t size = std::filesystem::file_size(path, statusError);
    // Reports Empty when the size was found and is 0. A size that cannot be found, or one above 0,
    // means the content could not be read.
    return !statusError && size == 0 ? FinderLeftOut::Reason::Empty : FinderLeftOut::Reason::Unreadable;
}

// Takes one file through the checks in order: readable, not empty, DICOM, has a study UID, not
// listed yet. The first that fails gives the reason for leaving it out. Reader is shared by the
// whole scan and holds the values of the file opened last, so the entry must be filled before the
// next file is opened.
void CFinderDlg::AddFile(const std::string& folder, const std::string& name) {
    const std::string path = folder + name;
    // The reader opens the file once and tells its size as it found it open, so the size is not
    // asked of the folder apart.
    const bool loaded = Reader.isDICOM(path);
    if (!Reader.WasReadable()) {
        LeaveOut(path, UnreadableOrEmpty(path));
        return;
    }
    const uint64_t size = Reader.GetFileSize();
    if (size == 0 || !loaded) {
        LeaveOut(path, size == 0 ? FinderLeftOut::Reason::Empty : FinderLeftOut::Reason::NotDicom);
        return;
    }
    // AddToStudy groups by this UID, so a file without one has no study to go to.
    const std::string study = Reader.GetTagValue(0x0020, 0x000D);
    if (study.empty() || study == kNoData) {
        LeaveOut(path, FinderLeftOut::Reason::NoStudyUid);
        return;
    }
    auto entry = std::make_unique<CUADICOMEntry>();
    entry->FilePath = path;
    entry->FileSizeBytes = static_cast<uint32_t>(size & 0xFFFFFFFFu);
    FillDICOMEntry(*entry);
    // This text and hasImageUid are read now because AddToStudy takes the entry over, and it is
    // gone afterwards even when the study refuses it.
    const std::string text = entry->ShownName(entry->PatientName) + " (" + entry->Shown(entry->Modality) +
                             ") on " + entry->Shown(entry->StudyDate);
    const bool hasImageUid = !entry->SOPInstanceUID.empty() && entry->SOPInstanceUID != kNoData;
    if (!AddToStudy(std::move(entry))) {
        // The same file met again (a folder picked twice) is listed already and will be sent.
        if (!m_listedPaths.contains(path))
            LeaveOut(path, hasImageUid ? FinderLeftOut::Reason::Repeat : FinderLeftOut::Reason::NoImageUid);
        return;
    }
    m_listedPaths.insert(path);
    LastImageText = text;
    // Counts files newly listed, so picking the same folder again does not raise the number.
    ++ImageCount;
    ShowScanLines(false);
}

// Limits how often the two lines change. With the lines shown at 5000 ms, an image at 5040 ms is
// just noted in m_linesBehind, while one at 5100 ms is shown, as 100 is not below the limit. The
// first image of a scan appears at once because m_linesShownMs starts at -1. The final call skips
// the time limit and does nothing if the lines are up to date.
void CFinderDlg::ShowScanLines(bool final) {
    if (ImageCount == 0)
        return;
    const int64_t now = platform::GetClock().MonotonicMs();
    if (!final && m_linesShownMs >= 0 && now - m_linesShownMs < kScanLinesEveryMs) {
        m_linesBehind = true;
        return;
    }
    if (final && !m_linesBehind)
        return;
    SetDlgItemText(kMidLine, CountOf(static_cast<size_t>(ImageCount), "image", "images") + " found");
    SetDlgItemText(kBottomLine, LastImageText);
    m_linesShownMs = now;
    m_linesBehind = false;
}

// Gives the text to show and the date's local midnight in seconds since 1970, or 0 for no usable
// date. "20240307" is shown as "03 7, 2024": the month stays as written and the day loses its
// leading zero. A text of any other length than 8 or 10 is shown unchanged.
std::pair<std::string, int64_t> CFinderDlg::FormatStudyDate(const std::string& text) {
    if (text == kNoData)
        return {"No Date", 0};
    std::string year, month, day;
    if (text.size() == 8) {
        year = text.substr(0, 4);
        month = text.substr(4, 2);
        day = text.substr(6, 2);
    } else if (text.size() == 10) {
        // Ten characters are year, month and day with one separator between them, as in
        // "2024.03.07"; positions 4 and 7 are skipped whatever they hold.
        year = text.substr(0, 4);
        month = text.substr(5, 2);
        day = text.substr(8, 2);
    } else {
        return {text, 0};
    }
    const std::string shown = StringFormat("%s %d, %s", month.c_str(), std::atoi(day.c_str()), year.c_str());
    const int y = std::atoi(year.c_str());
    const int m = std::atoi(month.c_str());
    const int d = std::atoi(day.c_str());
    // mktime would turn a month 13 into January of the next year, so values out of range keep
    // their text but get no date value.
    if (y < 1900 || m < 1 || m > 12 || d < 1 || d > 31)
        return {shown, 0};
    std::tm local{};
    local.tm_year = y - 1900;
    local.tm_mon = m - 1;
    local.tm_mday = d;
    // -1 lets mktime find out whether summer time applied on that day; a fixed value could move
    // the result by an hour.
    local.tm_isdst = -1;
    const std::time_t value = std::mktime(&local);
    return {shown, value == static_cast<std::time_t>(-1) ? 0 : static_cast<int64_t>(value)};
}

// Neighbouring files often share their date, so the last result is kept and the conversion is
// repeated just for a different text. The reference is good until the next call with another text,
// which replaces the pair.
const std::pair<std::string, int64_t>& CFinderDlg::StudyDateOf(const std::string& text) {
    if (!m_lastStudyDate || m_lastStudyDate->first != text)
        m_lastStudyDate.emplace(text, FormatStudyDate(text));
    return m_lastStudyDate->second;
}

void CFinderDlg::FillDICOMEntry(CUADICOMEntry& entry) {
    entry.StudyInstanceUID = Reader.GetTagValue(0x0020, 0x000D);
    entry.SeriesInstanceUID = Reader.GetTagValue(0x0020, 0x000E);
    entry.SOPInstanceUID = Reader.GetTagValue(0x0008, 0x0018);
    entry.PatientName = Reader.GetTagValue(0x0010, 0x0010);
    entry.SpecificCharacterSet = Reader.GetTagValue(0x0008, 0x0005);
    entry.PatientID = Reader.GetTagValue(0x0010, 0x0020);
    const auto [dateText, dateValue] = StudyDateOf(Reader.GetTagValue(0x0008, 0x0020));
    entry.StudyDate = dateText;
    // Seconds become days, and 25569 is the day number of 1 January 1970 in the OLE count that
    // begins on 30 December 1899. Example: 1704067200 / 86400 = 19723, plus 25569 gives 45292.0. A
    // date value of 0 stays 0.0 and means no date.
    entry.StudyDateTime = dateValue ? static_cast<double>(dateValue) / 86400.0 + 25569.0 : 0.0;
    entry.Modality = Reader.GetTagValue(0x0008, 0x0060);
    entry.SeriesDate = Reader.GetTagValue(0x0008, 0x0021);
    entry.ContentDate = Reader.GetTagValue(0x0008, 0x0023);
    entry.StudyTime = Reader.GetTagValue(0x0008, 0x0030);
    entry.SeriesTime = Reader.GetTagValue(0x0008, 0x0031);
    entry.ContentTime = Reader.GetTagValue(0x0008, 0x0033);
    std::string description = Reader.GetTagValue(0x0008, 0x1030);
    // The list needs some description, so there are fallbacks: tag (0018,1030) when the study
    // description is empty, then modality and body part, such as "CT - CHEST" or just "CT", and at
    // last "No Description".
    if (description.empty())
        description = Reader.GetTagValue(0x0018, 0x1030);
    if (description.empty() || description == kNoData) {
        const std::string modality = Reader.GetTagValue(0x0008, 0x0060);
        const std::string bodyPart = Reader.GetTagValue(0x0018, 0x0015);
        description.clear();
        if (Present(modality))
            description += modality;
        if (Present(modality) && Present(bodyPart))
            description += " - ";
        if (Present(bodyPart))
            description += bodyPart;
        if (description.empty())
            description = "No Description";
    }
    entry.StudyDescription = description;
    entry.SeriesDescription = Reader.GetTagValue(0x0008, 0x103E);
    entry.InstanceNumber = Reader.GetTagValue(0x0020, 0x0013);
    entry.SeriesNumber = Reader.GetTagValue(0x0020, 0x0011);
}

// Takes ownership of the entry. False means that the study, already known, did not accept the
// image; AddFile then works out the reason.
bool CFinderDlg::AddToStudy(std::unique_ptr<CUADICOMEntry> entry) {
    if (CUAStudyEntry* study = m_studies.Find(Database.Entries, entry->StudyInstanceUID))
        return study->AddDICOMEntry(std::move(entry));
    auto study = std::make_unique<CUAStudyEntry>();
    // Copied before the entry is moved away in the next statement.
    study->StudyInstanceUID = entry->StudyInstanceUID;
    study->AddDICOMEntry(std::move(entry));
    Database.Entries.push_back(std::move(study));
    return true;
}

void CFinderDlg::FillStudyList() {
    DeleteAllItems(kStudyList);
    int row = 0;
    for (auto& record : Database.Entries) {
        // A record of another type, such as the CUAProcess that GetTransferFile appends, gets no
        // row.
        if (record->GetType() != kUAStudyEntryType)
            continue;
        auto* study = static_cast<CUAStudyEntry*>(record.get());
        const CUADICOMEntry* first = nullptr;
        // The first image of the first series speaks for the whole study. A study without one
        // still gets a row, with an empty name, so that the rows keep step with the entries.
        if (!study->SeriesEntries.empty() && !study->SeriesEntries[0]->DICOMEntries.empty())
            first = study->SeriesEntries[0]->DICOMEntries[0].get();
        const int at =
            InsertItem(kStudyList, row++, first ? first->ShownName(first->PatientName) : std::string());
        if (first) {
            SetItemText(kStudyList, at, 1, first->Shown(first->StudyDescription));
            SetItemText(kStudyList, at, 2, first->Shown(first->StudyDate));
        }
    }
    EnableControl(kSendNow, !Database.Entries.empty());
}

void CFinderDlg::OnDblclkStudyList() {
    // The scan thread adds to Database.Entries, and erasing from the vector at the same time would
    // corrupt it.
    if (m_scanning)
        return; // the list is hidden while a scan runs
    const int row = GetNextSelectedItem(kStudyList, -1);
    if (row < 0 || static_cast<size_t>(row) >= Database.Entries.size())
        return;
    // The row number serves as index into Database.Entries, which holds as long as each entry
    // before it has a row of its own. The refill closes the gap and switches Send Now off when the
    // last study is gone.
    Database.Entries.erase(Database.Entries.begin() + row);
    FillStudyList();
}

// Saves the chosen studies together with a record of where they go, and returns the file's path.
// An empty path means that nothing was saved and the user has been told.
std::string CFinderDlg::GetTransferFile() {
    // Database must not change any more while it is being completed and written.
    StopScan();
    auto process = std::make_unique<CUAProcess>();
    process->RemoteHost = Server;
    process->RemotePort = Port;
    process->UserName = UserName;
    process->ApiKey.clear();
    process->ProxyHost.clear();
    process->ProcessId = ProcessId;
    process->TotalBytes = 0;
    if (Transfer)
        Transfer->RecordIn(*process);
    // Appended behind the studies, so their positions stay as they were.
    Database.Entries.push_back(std::move(process));
    BaseSettings settings(Logger);
    const std::string path = StringFormat("%s/%u.dat", settings.GetTempDir().c_str(), GetTickCount());
    Database.Path = path;
    if (!Database.Save()) {
        LogTo(Logger, kLogError,
              StringFormat("CFinderDlg::GetTransferFile - saving <%s> failed", path.c_str()));
        platform::MessageBox(GetSafeHwnd(),
                             StringFormat("The chosen studies could not be saved for sending to <%s>.\n\n"
                                          "Nothing was sent. Please check that there is room in the "
                                          "folder and try again.",
                                          path.c_str()),
                             "Studies Not Sent", platform::MB_OK | platform::MB_ICONERROR);
        return {};
    }
    return path;
}
