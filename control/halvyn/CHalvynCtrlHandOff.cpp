// The control's hand-off of a selection to the transfer agent: in mode "Send" the tracking file
// that the page names gets the upload's process record, and the send-preparation screen starts
// the agent on it.
#include "control/halvyn/CHalvynCtrl.h"

#include "control/halvyn/CImagePrepView.h"
#include "control/halvyn/SessionText.h"

#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"

#include "model/CUAProcess.h"
#include "platform/ui/MessageBox.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

namespace {

constexpr const char* kLoadImages = "CHalvynCtrl::HandleLoadImages";

// The first entry of "<DirectoryList><Entry>path</Entry></DirectoryList>"; `current` when the
// elements are missing.
std::string PreloadedPath(const std::string& preloadData, const std::string& current) {
    const size_t begin = preloadData.find("<DirectoryList>");
    const size_t end = preloadData.find("</DirectoryList>");
    if (begin == std::string::npos || end == std::string::npos)
        return current;
    const std::string list = end > begin ? preloadData.substr(begin, end - begin) : std::string();
    const size_t entry = list.find("<Entry>");
    if (entry == std::string::npos)
        return current;
    const size_t close = list.find("</Entry>", entry);
    if (close == std::string::npos || close < entry + 7)
        return "";
    return list.substr(entry + 7, close - entry - 7);
}

std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// True for a name the control gives its tracking files: an optional "-", digits and ".dat".
bool IsTrackingFileName(const std::string& name) {
    if (name.size() < 5 || name.compare(name.size() - 4, 4, ".dat") != 0)
        return false;
    const std::string number =
        name.substr(name[0] == '-' ? 1 : 0, name.size() - 4 - (name[0] == '-' ? 1 : 0));
    return !number.empty() && number.find_first_not_of("0123456789") == std::string::npos;
}

// Why `path` is not a tracking file of the control's own temporary folder; empty when it is one.
std::string TrackingFileFault(const std::string& path, const std::string& tempFolder) {
    const size_t slash = path.rfind('/');
    if (path.empty() || slash == std::string::npos)
        return "no tracking file was named";
    if (!IsTrackingFileName(path.substr(slash + 1)))
        return "the name is not one of the control's tracking files";
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return "it is not a plain file";
    const std::string folder = RealPath(path.substr(0, slash));
    if (folder.empty() || folder != RealPath(tempFolder) || RealPath(path) != folder + path.substr(slash))
        return "it does not lie in the control's temporary folder";
    return "";
}

} // namespace

void CHalvynCtrl::HandleLoadImages() {
    CLog* log = m_logger.get();
    m_trackingFile = PreloadedPath(m_PreloadData, m_trackingFile);
    LogTo(log, kLogInfo, StringFormat("%s - Loading database <%s>", kLoadImages, m_trackingFile.c_str()));

    BaseSettings settings(log);
    const std::string fault = TrackingFileFault(m_trackingFile, settings.GetTempDir());
    if (!fault.empty()) {
        LogTo(log, kLogError,
              StringFormat("%s - Refusing the tracking file <%s>: %s", kLoadImages, m_trackingFile.c_str(),
                           fault.c_str()));
        ShowLoadError("The selected images cannot be sent: " + fault + ".");
        return;
    }
    try {
        m_database.Load(m_trackingFile);
    } catch (const CUADatabaseError& error) {
        LogTo(
            log, kLogError,
            StringFormat("%s - Loading <%s> failed <%s>", kLoadImages, m_trackingFile.c_str(), error.what()));
        ShowLoadError("The selected images cannot be sent: their tracking file cannot be read.");
        return;
    }

    auto process = std::make_unique<CUAProcess>();
    process->ProcessId = m_ProcessID;
    process->TotalBytes = 0;
    process->ProxyHost = m_savedProxyHost;
    process->RemoteHost = m_sessionFields[0];
    process->RemotePort = static_cast<int32_t>(LeadingDigits(m_sessionFields[1]));
    process->UserName = m_sessionFields[2];
    process->ApiKey = m_sessionFields[3];
    LogTo(log, kLogInfo, StringFormat("%s - Adding Process entry to database", kLoadImages));
    m_database.Entries.push_back(std::move(process));
    m_database.Path = m_trackingFile;
    if (!m_database.Save()) {
        ShowLoadError("The selected images cannot be sent: their tracking file cannot be written.");
        return;
    }
    auto view = std::make_unique<CImagePrepView>();
    view->trackingFile = m_trackingFile;
    SetView(std::move(view));
}

void CHalvynCtrl::HandleUserSelectedImage() {
    // The selection's hand-off (study XML, tracking file, ImagesSelected) is not part of this
    // build of the control yet.
    LogTo(m_logger.get(), kLogError,
          "CHalvynCtrl::HandleUserSelectedImage - Handing on a selection is not available in this build");
    ShowLoadError("Handing on a selection is not available in this build of the control.");
}

void CHalvynCtrl::ShowLoadError(const std::string& text) {
    platform::MessageBox(GetSafeHwnd(), text, "Halvyn Control", platform::MB_OK | platform::MB_ICONERROR);
}
