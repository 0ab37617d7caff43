// The control's hand-off of a selection: in mode "Send" the tracking file that the page names
// gets the upload's process record, and the send-preparation screen starts the agent on it; on
// "Submit" the selection is saved as a new tracking file in the temporary folder and either given
// to the page (mode "Select") or, with the process record, handed to the agent ("SelectAndSend").
#include "control/halvyn/CHalvynCtrl.h"

#include "control/halvyn/CDataSelectView.h"
#include "control/halvyn/CImagePrepView.h"
#include "control/halvyn/HalvynIds.h"
#include "control/halvyn/SessionText.h"

#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"

#include "model/CUAProcess.h"
#include "model/CUAStudyEntry.h"
#include "platform/core/Clock.h"
#include "platform/ui/MessageBox.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

using platform::com::Variant;

namespace {

// Starts the log lines of the hand-off in mode "Send"; the next one serves the submit and also
// SaveSelection.
constexpr const char* kLoadImages = "CHalvynCtrl::HandleLoadImages";
constexpr const char* kUserSelected = "CHalvynCtrl::HandleUserSelectedImage";

// Gives the absolute path with all symbolic links resolved, or an empty text when realpath fails,
// for example because a part of the path does not exist. Callers must treat empty as a failure
// before comparing.
std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// True for a name the control gives its tracking files: an optional "-", digits and ".dat".
bool IsTrackingFileName(const std::string& name) {
    // The shortest name is one digit and the extension, such as "7.dat". "-.dat" passes this
    // length test but is refused below, as no digit is left.
    if (name.size() < 5 || name.compare(name.size() - 4, 4, ".dat") != 0)
        return false;
    // Cuts off the sign and the extension: "-12.dat" has 7 characters, so 7 - 4 - 1 = 2 are taken
    // from position 1, giving "12". The sign is allowed because NewTrackingFileName prints a
    // signed number.
    const std::string number =
        name.substr(name[0] == '-' ? 1 : 0, name.size() - 4 - (name[0] == '-' ? 1 : 0));
    return !number.empty() && number.find_first_not_of("0123456789") == std::string::npos;
}

// Why `path` is not a tracking file of the control's own temporary folder; empty when it is one.
std::string TrackingFileFault(const std::string& path, const std::string& tempFolder) {
    // The tests run from the text of the path to the file system, and the first that fails gives
    // the reason. The returned text ends up inside the sentences of RefuseToSend, so it carries no
    // capital and no full stop.
    const size_t slash = path.rfind('/');
    if (path.empty() || slash == std::string::npos)
        return "no tracking file was named";
    if (!IsTrackingFileName(path.substr(slash + 1)))
        return "the name is not one of the control's tracking files";
    struct stat info {};
    // lstat looks at the name itself and does not follow a link, so a symbolic link fails the
    // plain file test below even when it points to a good file.
    if (::lstat(path.c_str(), &info) != 0) {
        // A tracking file the agent sent is removed: the usual reason for one that is gone.
        if (errno == ENOENT || errno == ENOTDIR)
            return "their tracking file is missing (were they sent already? A sent tracking file is "
                   "removed); choose the images again to send them";
        return StringFormat("their tracking file cannot be read (%s)", std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode))
        return "it is not a plain file";
    // Both folders are resolved before they are compared, so a temporary folder reached through a
    // link or spelled differently still matches. The file's own resolved path must then be that
    // folder plus "/name", with the slash taken from the path. An unresolvable folder is empty and
    // is refused first, or two empty results would count as equal.
    const std::string folder = RealPath(path.substr(0, slash));
    if (folder.empty() || folder != RealPath(tempFolder) || RealPath(path) != folder + path.substr(slash))
        return "it does not lie in the control's temporary folder";
    return "";
}

} // namespace

// Checks the file, loads it, appends the process record, saves it back and only then installs the
// preparation screen. Each step that fails ends in RefuseToSend, so that screen never gets a file
// without its record.
void CHalvynCtrl::HandleLoadImages() {
    CLog* log = m_logger.get();
    m_trackingFile = PreloadedPath(m_PreloadData, m_trackingFile);
    LogTo(log, kLogInfo, StringFormat("%s - Loading database <%s>", kLoadImages, m_trackingFile.c_str()));

    BaseSettings settings(log);
    // The check comes before Load, so a path from the page is not opened as a database unless it
    // names a tracking file in the temporary folder.
    const std::string fault = TrackingFileFault(m_trackingFile, settings.GetTempDir());
    if (!fault.empty()) {
        LogTo(log, kLogError,
              StringFormat("%s - Refusing the tracking file <%s>: %s", kLoadImages, m_trackingFile.c_str(),
                           fault.c_str()));
        RefuseToSend(fault);
        return;
    }
    try {
        m_database.Load(m_trackingFile);
    } catch (const CUADatabaseError& error) {
        LogTo(
            log, kLogError,
            StringFormat("%s - Loading <%s> failed <%s>", kLoadImages, m_trackingFile.c_str(), error.what()));
        RefuseToSend("their tracking file cannot be read");
        return;
    }

    LogTo(log, kLogInfo, StringFormat("%s - Adding Process entry to database", kLoadImages));
    // The record goes behind the loaded entries and has no tags in this mode. It takes the current
    // m_ProcessID, whereas the submit uses the saved one.
    m_database.Entries.push_back(NewProcessRecord(m_ProcessID, ""));
    m_database.Path = m_trackingFile;
    if (!m_database.Save()) {
        RefuseToSend("their tracking file cannot be written");
        return;
    }
    auto view = std::make_unique<CImagePrepView>();
    view->trackingFile = m_trackingFile;
    SetView(std::move(view));
}

// The window's texts are set and painted before the message box opens, because the box holds up
// this call until the user answers. The reason is put into both sentences, so it has to read well
// after a colon.
void CHalvynCtrl::RefuseToSend(const std::string& reason) {
    // The window keeps saying why once the box is answered; no screen follows.
    SetFinishedScreen("Nothing to send: " + reason, "No upload was started");
    RedrawControl();
    ShowLoadError("The selected images cannot be sent: " + reason + ".");
}

// Reads session fields 0 to 3 by index without testing the count, so SessionDataX must have been
// split before this is called. The caller owns the record until it moves it into the database's
// entries.
std::unique_ptr<CUAProcess> CHalvynCtrl::NewProcessRecord(int32_t processId, const std::string& tags) const {
    auto process = std::make_unique<CUAProcess>();
    process->ProcessId = processId;
    process->TotalBytes = 0;
    process->ProxyHost = m_savedProxyHost;
    process->RemoteHost = m_sessionFields[0];
    process->RemotePort = static_cast<int32_t>(LeadingDigits(m_sessionFields[1]));
    process->UserName = m_sessionFields[2];
    process->ApiKey = m_sessionFields[3];
    process->Tags = tags;
    return process;
}

std::string CHalvynCtrl::NewTrackingFileName(CLog* log) {
    const std::string folder = BaseSettings(log).GetTempDir();
    // Keeps the low 32 bits of the clock and reads them as a signed number, so the name can be
    // negative: 3000000000 ms gives "-1294967296.dat". IsTrackingFileName has to go on accepting
    // that form.
    auto number = static_cast<int32_t>(static_cast<uint32_t>(platform::GetClock().MonotonicMs()));
    std::string path = StringFormat("%s/%d.dat", folder.c_str(), number);
    // Another tracking file made in the same millisecond is not overwritten.
    struct stat info {};
    // Counts up until lstat finds nothing under the name; a dangling link also counts as taken.
    // The name is only chosen here, and the file appears when the database is saved.
    while (::lstat(path.c_str(), &info) == 0)
        path = StringFormat("%s/%d.dat", folder.c_str(), ++number);
    return path;
}

// Walks the studies once to build three things side by side: the XML of study headers, the list of
// study identifiers and the image count. It then saves the selection and either fires the event to
// the page or goes on to the preparation screen.
void CHalvynCtrl::HandleUserSelectedImage() {
    CLog* log = m_logger.get();
    std::string xml = "<DICOM>";
    std::string studyList;
    int imageCount = 0;
    int studyIndex = 0;
    for (const auto& entry : m_database.Entries) {
        const auto* study = dynamic_cast<const CUAStudyEntry*>(entry.get());
        if (!study || study->GetType() != kUAStudyEntryType || study->Role == "DONOTSEND")
            continue;
        // The study header is read from the first file of the first series, so a study without one
        // cannot be described. It is left out of the identifier list and the count too.
        if (study->SeriesEntries.empty() || study->SeriesEntries[0]->DICOMEntries.empty()) {
            LogTo(log, kLogWarn,
                  StringFormat("%s - Study <%s> has no files and is left out of the XML", kUserSelected,
                               study->StudyInstanceUID.c_str()));
            continue;
        }
        studyList +=
            "<Study><Id>" + CDataSelectView::EscapeXmlValue(study->StudyInstanceUID) + "</Id></Study>";
        xml += CDataSelectView::GetStudyHeaderXML(log, study->SeriesEntries[0]->DICOMEntries[0]->FilePath,
                                                  studyIndex, *study, m_tagList.get());
        // Only series marked for sending count. With series of 40 and 25 images and the second one
        // unmarked, the study adds 40.
        for (const auto& series : study->SeriesEntries)
            if (series->Send)
                imageCount += static_cast<int>(series->DICOMEntries.size());
        // Advances only for studies that reached the XML, so the indexes have no gaps: if the
        // second of three studies is skipped, the others get 0 and 1.
        ++studyIndex;
    }
    xml += "</DICOM>";
    LogTo(log, kLogInfo,
          StringFormat("%s - Following DICOM XML created\n%s", kUserSelected, PrettyPrintXml(xml).c_str()));

    LogTo(log, kLogInfo, "Saving tracking database...");
    // A fresh name is taken on every submit, and it must be in the database's Path before
    // SaveSelection runs.
    m_trackingFile = NewTrackingFileName(log);
    m_database.Path = m_trackingFile;
    // On failure SaveSelection has already told the user and installed a new select screen, so
    // nothing more may be done here.
    if (!SaveSelection())
        return;
    LogTo(log, kLogInfo, "Preparing Server Interaction Message...");
    const std::string directories =
        StringFormat("<ImageCount>%d</ImageCount><DirectoryList><Entry>%s</Entry></DirectoryList>",
                     imageCount, CDataSelectView::EscapeXmlValue(m_trackingFile).c_str()) +
        studyList;

    if (m_selectAndSend != 1) {
        // The closing texts are set before the screen is removed, so the window has something to
        // show as soon as no screen is left.
        SetFinishedScreen("Selection Complete!", StringFormat("%d images selected", imageCount));
        SetView(nullptr);
        LogTo(log, kLogDebug,
              StringFormat("Firing ImageSelected: [%s] [%s]", directories.c_str(), xml.c_str()));
        // Fired last, when the file is saved and the screen is gone, so the page's handler finds
        // the hand-off complete.
        FireEvent(halvyn::kEventImagesSelected, {Variant(directories), Variant(xml)});
        return;
    }
    // The record is added after the first save, so the file is written a second time under the
    // same name before the preparation screen gets it.
    m_database.Entries.push_back(NewProcessRecord(m_savedProcessId, m_savedOverwriteTags));
    m_database.Path = m_trackingFile;
    if (!SaveSelection())
        return;
    LogTo(log, kLogInfo,
          StringFormat("Created PROCESS using iProcessID %d (Overwrite Tags: %s)", m_savedProcessId,
                       m_savedOverwriteTags.c_str()));
    auto view = std::make_unique<CImagePrepView>();
    view->trackingFile = m_trackingFile;
    SetView(std::move(view));
}

bool CHalvynCtrl::SaveSelection() {
    if (m_database.Save())
        return true;
    // Process records are removed below because a later submit adds its own; without that, a
    // second try would hold two.
    LogTo(m_logger.get(), kLogError,
          StringFormat("%s - The selection cannot be saved to <%s>", kUserSelected, m_trackingFile.c_str()));
    ShowLoadError("The selected images cannot be handed on: their tracking file cannot be written.");
    // The selection stays, without a process record, for another try.
    std::erase_if(m_database.Entries,
                  [](const std::unique_ptr<CUAEntry>& entry) { return entry->GetType() == kUAProcessType; });
    SetView(std::make_unique<CDataSelectView>());
    return false;
}

// Works in two passes: the text is cut into tags and the texts between them, then each token is
// written with its indent. Cutting stops at the first "<" without a ">", and anything before the
// first tag is dropped.
std::string CHalvynCtrl::PrettyPrintXml(const std::string& text) {
    struct Token {
        int kind; // 0 text, 1 opening, 2 closing, 3 self-closing
        std::string text;
    };
    std::vector<Token> tokens;
    for (size_t position = 0;;) {
        const size_t open = text.find('<', position);
        const size_t close = open == std::string::npos ? open : text.find('>', open);
        if (close == std::string::npos)
            break;
        const std::string tag = text.substr(open, close - open + 1);
        // "</A>" gives 2, "<A/>" gives 3 and "<A>" gives 1; the closing form is tested first.
        const int kind = tag.compare(0, 2, "</") == 0 ? 2 : (tag.size() >= 2 && tag.ends_with("/>") ? 3 : 1);
        tokens.push_back({kind, tag});
        // When the next tag follows at once, no text token is made. After the last tag there is no
        // next "<", so an empty text is added, which prints as a line of blanks.
        const size_t next = text.find('<', close + 1);
        if (next != close + 1)
            tokens.push_back(
                {0, next == std::string::npos ? std::string() : text.substr(close + 1, next - close - 1)});
        position = close + 1;
    }
    std::string result;
    // Starting at 2 sets the outermost element in by 8 blanks.
    int level = 2;
    // Unmatched closing tags can take the level below zero; without the clamp the cast to size_t
    // would ask for a huge string.
    auto indent = [&level] { return std::string(static_cast<size_t>(std::max(level, 0)) * 4, ' '); };
    for (size_t index = 0; index < tokens.size(); ++index) {
        const Token& token = tokens[index];
        switch (token.kind) {
        case 1:
            result += indent() + token.text;
            // An element with nothing inside stays on one line; its closing tag is consumed here,
            // so the level does not change. "<A><B></B></A>" prints A at 8 blanks, "<B></B>" at 12
            // and "</A>" at 8.
            if (index + 1 < tokens.size() && tokens[index + 1].kind == 2)
                result += tokens[++index].text;
            else
                ++level;
            break;
        case 2:
            // Lowered before the indent is taken, so the closing tag lines up with its opening
            // one.
            --level;
            result += indent() + token.text;
            break;
        default:
            result += indent() + token.text;
            break;
        }
        result += "\n";
    }
    return result;
}

void CHalvynCtrl::ShowLoadError(const std::string& text) {
    platform::MessageBox(GetSafeHwnd(), text, "Halvyn Control", platform::MB_OK | platform::MB_ICONERROR);
}
