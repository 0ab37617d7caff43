/*
 * Looks for mounted discs and removable drives that carry a DICOMDIR, offers buttons for up to six
 * of them, and searches a volume or a chosen folder for images. CreateControls starts the drive
 * scan and StartSearch the image search, both on workers that reach the screen through the shared
 * state, redraw requests and reported results. Draw chooses what to paint by displayState: 0 idle,
 * 1 searching, 2 nothing found, 3 scanning drives, 4 volume buttons still to be made. Those shared
 * fields are read and written here under the state's mutex.
 */
#include "control/halvyn/CFindImagesView.h"
#include "platform/core/FileStream.h"

#include "control/halvyn/CHalvynCtrl.h"
#include "control/halvyn/HalvynIds.h"
#include "control/halvyn/ImageSearch.h"
#include "control/halvyn/SkinConfig.h"

#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/CFolderDialog.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"

#include "platform/ui/Dialog.h"
#include "platform/ui/FolderPicker.h"
#include "platform/ui/MessageBox.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

namespace {

constexpr uint32_t kFindButtonId = 1025;
// Volume button i has the id 1039 + i, from which HandleMessage gets back to the label's index.
constexpr uint32_t kFirstVolumeButtonId = 1039;
constexpr size_t kMostVolumeButtons = 6;

// Guards g_scan, which all screens share and a scan worker may read while SetVolumeScan replaces
// it.
std::mutex g_scanMutex;
CFindImagesView::VolumeScan g_scan;

// A mounts-file field with its octal escapes ("\040" for a blank) undone.
std::string Unescape(const std::string& field) {
    std::string text;
    for (size_t index = 0; index < field.size(); ++index) {
        // All three digits must lie inside the field, so a backslash too near the end is copied as
        // it stands, as is one that three octal digits do not follow. "/media/MY\040DISC" becomes
        // "/media/MY DISC".
        if (field[index] == '\\' && index + 3 < field.size()) {
            const std::string digits = field.substr(index + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                text.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
                // Skips the three digits; the loop's own step then passes the backslash.
                index += 3;
                continue;
            }
        }
        text.push_back(field[index]);
    }
    return text;
}

// A file that is missing or cannot be read gives an empty line, which VolumeKind takes as "not
// removable".
std::string ReadFirstLine(const std::string& path) {
    platform::InputFileStream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// "CDROM", "Removable Drive", or empty for a volume of any other kind.
std::string VolumeKind(const std::string& source, const std::string& type) {
    // A disc is known by its file system or by its drive's device name, so an ISO image mounted
    // through another device counts as well.
    if (type == "iso9660" || type == "udf" || source.rfind("/dev/sr", 0) == 0)
        return "CDROM";
    if (source.rfind("/dev/", 0) != 0)
        return "";
    const std::string device = source.substr(5);
    // Devices in a sub-folder, such as "/dev/mapper/data", are not offered.
    if (device.find('/') != std::string::npos || device.empty())
        return "";
    // A partition's disk holds the removable flag.
    const std::string block = "/sys/class/block/" + device;
    // The first path serves a file system on the whole disk, such as sdb. For a partition,
    // "/sys/class/block/sdb1" is a link into the folder of its disk, so ".." from there leads to
    // sdb, where the flag is.
    if (ReadFirstLine(block + "/removable") == "1" || ReadFirstLine(block + "/../removable") == "1")
        return "Removable Drive";
    return "";
}

bool CanOpenForReading(const std::string& path) {
    // O_NONBLOCK keeps the open from hanging on a pipe of that name, and O_CLOEXEC keeps the
    // descriptor out of programs started meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

} // namespace

// The base class's pointer and m_state refer to one object, so the common steps and this screen's
// own work on the same state and lock.
CFindImagesView::CFindImagesView() : m_state(std::make_shared<FindShared>()) {
    shared = m_state;
}

CFindImagesView::~CFindImagesView() = default;

// Replaces the scan for all screens; an empty function brings back the scan of the mounts file.
void CFindImagesView::SetVolumeScan(VolumeScan scan) {
    std::lock_guard guard(g_scanMutex);
    g_scan = std::move(scan);
}

// Each label is the volume's root with a trailing "/", then " [" and the kind, as in "/media/disc/
// [CDROM]". HandleMessage and ScanDrives cut it at " [" to get the root back, so the form must not
// change in one place alone. A stop ends the scan between two lines and returns what was found so
// far.
std::vector<std::string> CFindImagesView::ScanMountedVolumes(const std::string& mountsFile,
                                                             std::stop_token stop) {
    std::vector<std::string> labels;
    platform::InputFileStream mounts(mountsFile);
    std::string line;
    while (!stop.stop_requested() && std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string source;
        std::string mountPoint;
        std::string type;
        // A line with fewer than three fields is passed over.
        if (!(fields >> source >> mountPoint >> type))
            continue;
        const std::string kind = VolumeKind(Unescape(source), type);
        if (kind.empty())
            continue;
        std::string root = Unescape(mountPoint);
        if (root.empty() || root.back() != '/')
            root += '/';
        if (CanOpenForReading(root + "DICOMDIR"))
            labels.push_back(root + " [" + kind + "]");
    }
    return labels;
}

// Runs on the worker's thread and is static: it gets all it needs as arguments, so it does not
// depend on the view still being there.
void CFindImagesView::ScanDrives(const std::shared_ptr<FindShared>& state, platform::HWND window,
                                 CLog* logger, std::stop_token stop) {
    VolumeScan scan;
    {
        // The function is copied out so that the lock is not held during the scan, which may wait
        // on a slow drive.
        std::lock_guard guard(g_scanMutex);
        scan = g_scan;
    }
    std::vector<std::string> labels = scan ? scan(stop) : ScanMountedVolumes("/proc/self/mounts", stop);
    // After a stop the list may be incomplete, so it is dropped and the display state stays as it
    // was.
    if (stop.stop_requested())
        return;
    for (const std::string& label : labels)
        LogTo(logger, kLogInfo,
              StringFormat("Found DICOMDIR => %sDICOMDIR", label.substr(0, label.find(" [")).c_str()));
    {
        std::lock_guard guard(state->mutex);
        state->volumeLabels = std::move(labels);
        // The worker makes no buttons itself. State 4 asks the next paint to make them from the
        // labels, which is why both are set under one lock.
        state->displayState = state->volumeLabels.empty() ? 0 : 4;
    }
    RequestRedraw(window);
}

void CFindImagesView::CreateControls() {
    // Without skin settings the search flags keep the values they had.
    if (skin) {
        m_flags.amicas = skin->IsTrue(kSkinSearchAmicas);
        m_flags.dicom = skin->IsTrue(kSkinSearchDicom);
        m_flags.pillCam = skin->IsTrue(kSkinSearchPillCam);
        m_flags.other = skin->IsTrue(kSkinSearchOther);
        m_flags.video = skin->IsTrue(kSkinSearchVideo);
    }
    const platform::RECT client = ControlClientRect();
    const platform::POINT centre = client.CenterPoint();
    findButton.DestroyWindow();
    findButton.Create("Find Image Files", platform::WS_CHILD | platform::WS_VISIBLE | platform::BS_FLAT,
                      {centre.x - 100, centre.y - 25, centre.x + 100, centre.y + 25}, ControlWindow(),
                      static_cast<int>(kFindButtonId));
    if (skin) {
        findButton.SetStyle("Normal", *skin);
        findButton.SetFont(skin->GetFont(kSkinFontNormal), true);
    }
    {
        std::lock_guard guard(m_state->mutex);
        // This must come before the worker starts: a quick scan could otherwise set state 4 first
        // and have it overwritten here, and the volume buttons would never appear.
        m_state->displayState = 3;
    }
    RequestRedraw();
    StartWorker("FindImageView drive scan",
                [shared = m_state, window = ControlWindow(), log = logger](std::stop_token stop) {
                    ScanDrives(shared, window, log, stop);
                });
}

void CFindImagesView::CreateVolumeButtons(const Layout& layout, const std::vector<std::string>& labels) {
    // The find button and one button per volume below it, 50 pixels high and 60 apart, reaching
    // as far above the middle as the volumes need; kept inside the window, and squeezed where
    // the window is too low for them.
    const int count = static_cast<int>(std::min(labels.size(), kMostVolumeButtons));
    const platform::RECT client = ControlClientRect();
    constexpr int kMargin = 5;
    int pitch = 60;
    int height = 50;
    // With the middle at 200 in a window 400 high, two volumes put the find button at 100 to 150
    // and the volume buttons at 160 to 210 and 220 to 270.
    int y0 = layout.cy - 50 * count;
    if (height + pitch * count > client.Height() - 2 * kMargin) {
        // The 10 added stands for the gap that the last button does not need below it. Six volumes
        // in a window 300 high give a pitch of (290 + 10) / 7 = 42 and a height of 32, so the last
        // button ends at 5 + 32 + 252 = 289.
        pitch = std::max(1, (client.Height() - 2 * kMargin + 10) / (count + 1));
        height = std::max(1, pitch - 10);
        y0 = client.top + kMargin;
    } else {
        // The test above has made sure that the buttons fit, so the lower bound cannot exceed the
        // upper one, which std::clamp requires.
        y0 = std::clamp(y0, client.top + kMargin, client.bottom - kMargin - height - pitch * count);
    }
    findButton.MoveWindow({layout.cx - 100, y0, layout.cx + 100, y0 + height});
    for (int i = 0; i < count; ++i) {
        const size_t index = static_cast<size_t>(i);
        const platform::RECT rect{layout.cx - 100, y0 + pitch * (i + 1), layout.cx + 100,
                                  y0 + height + pitch * (i + 1)};
        LogTo(logger, kLogDebug,
              StringFormat("Creating path button '%s' at %d->%d", labels[index].c_str(), rect.top,
                           rect.bottom));
        auto button = std::make_unique<CColorButton>(kButtonBorder, kButtonBackground, kButtonText);
        button->Create(labels[index], platform::WS_CHILD | platform::WS_VISIBLE | platform::BS_FLAT, rect,
                       ControlWindow(), static_cast<int>(kFirstVolumeButtonId) + i);
        if (skin) {
            button->SetStyle("Normal", *skin);
            button->SetFont(skin->GetFont(kSkinFontNormal), true);
        }
        volumeButtons.push_back(std::move(button));
    }
}

void CFindImagesView::HandleMessage(uint32_t id, int, void*, void*) {
    // The label is copied under the lock because a scan worker may replace the list. The lock is
    // released before the search starts, as StartSearch takes it again.
    size_t labelCount;
    std::string label;
    {
        std::lock_guard guard(m_state->mutex);
        labelCount = m_state->volumeLabels.size();
        // The ids are unsigned, so the first comparison has to guard the subtraction against
        // wrapping round.
        if (id >= kFirstVolumeButtonId && id - kFirstVolumeButtonId < labelCount)
            label = m_state->volumeLabels[id - kFirstVolumeButtonId];
    }
    if (id == kFindButtonId) {
        ChooseFolderAndSearch();
    } else if (id >= kFirstVolumeButtonId && id - kFirstVolumeButtonId < labelCount) {
        searchRoot = label.substr(0, label.find(" ["));
        StartSearch();
    }
}

void CFindImagesView::ChooseFolderAndSearch() {
    BaseSettings settings(logger);
    // The first choice starts at the folder stored in the settings; later ones start at the last
    // folder searched, a volume's root included.
    if (searchRoot.empty())
        searchRoot = settings.GetUploadDirectory();
    CFolderDialog picker(ControlWindow(), "Pick a Directory", searchRoot.c_str(), BIF_RETURNONLYFSDIRS);
    // Cancelling leaves the screen as it is, with searchRoot still set as the next starting point.
    if (picker.DoModal() != IDOK)
        return;
    const std::string chosen = picker.GetFolderPath();
    // A folder that is gone (a disc taken out, a name mistyped) is told as such, not searched and
    // not kept as the next start: the find screen stays for another try.
    if (const std::string problem = platform::NotAFolderText(chosen, chosen); !problem.empty()) {
        LogTo(logger, kLogWarn, "CFindImagesView::ChooseFolderAndSearch - " + problem);
        platform::MessageBox(ControlWindow(), problem, "Find Image Files",
                             platform::MB_OK | platform::MB_ICONERROR);
        return;
    }
    searchRoot = chosen;
    // The setting keeps the folder as the user chose it; the trailing "/" is added afterwards, for
    // the search.
    settings.SetUploadDirectory(searchRoot);
    if (searchRoot.empty() || searchRoot.back() != '/')
        searchRoot += '/';
    StartSearch();
}

// searchRoot must be set, with its trailing "/", before this is called; both callers see to that.
void CFindImagesView::StartSearch() {
    LogTo(logger, kLogInfo, "Starting file search...");
    LogTo(logger, kLogDebug, StringFormat("Searching in '%s'", searchRoot.c_str()));
    ShowButtons(false);
    {
        std::lock_guard guard(m_state->mutex);
        // Set before the worker starts, since Search writes its final state over it and a short
        // search could be done at once.
        m_state->displayState = 1;
    }
    // The worker gets its own copy of the texts, or an empty table when no language is set, so it
    // does not read the view's table from another thread.
    LanguageTable texts = language ? *language : LanguageTable();
    texts.logger = nullptr;
    StartWorker("FindImageView search",
                [shared = m_state, window = ControlWindow(), log = logger, database = database,
                 flags = m_flags, texts = std::move(texts), root = searchRoot](std::stop_token stop) {
                    Search(shared, window, log, database, flags, texts, root, stop);
                });
}

// Runs on the worker's thread, and Run does not return until the search has ended or been stopped.
// Its outcome is either state 2 and a repaint, or the result "ImagesFound".
void CFindImagesView::Search(const std::shared_ptr<FindShared>& state, platform::HWND window, CLog* logger,
                             CUADatabase* database, const SearchFlags& flags, const LanguageTable& language,
                             const std::string& root, std::stop_token stop) {
    if (!database)
        return;
    ImageSearch search(*database, state, window, logger, flags, language);
    search.Run(root, stop);
    // A stopped search reports nothing, even if it had found images by then.
    if (stop.stop_requested())
        return;
    bool nothingFound;
    {
        std::lock_guard guard(state->mutex);
        state->displayState = 0;
        // Both must be empty: a database that already holds entries goes on to the report even if
        // this search has added none.
        nothingFound = state->foundCount == 0 && database->Entries.empty();
        if (nothingFound)
            state->displayState = 2;
    }
    if (nothingFound) {
        // The buttons come back with the next paint.
        RequestRedraw(window);
        return;
    }
    // The control replaces this screen while it handles the report.
    ReportResult(state, window, "ImagesFound");
}

void CFindImagesView::ShowButtons(bool show) {
    const int command = show ? platform::SW_SHOW : platform::SW_HIDE;
    findButton.ShowWindow(command);
    for (const std::unique_ptr<CColorButton>& button : volumeButtons)
        button->ShowWindow(command);
}

void CFindImagesView::DrawSearching(platform::DeviceContext& dc, const Layout& layout) {
    std::string line1;
    std::string line2;
    int32_t tick;
    {
        // The texts and the tick are copied so that the search is not held up while the screen is
        // drawn.
        std::lock_guard guard(m_state->mutex);
        line1 = m_state->line1;
        line2 = m_state->line2;
        tick = m_state->progressTick;
    }
    // The bar grows from the centre and starts again after 300 ticks.
    const int extent = static_cast<int>(tick / 300.0 * layout.hw);
    const platform::RECT frame{layout.cx - extent, layout.cy - 5, layout.cx + extent, layout.cy + 5};
    // Passing the right edge as the end of the filled part makes the bar solid over its whole
    // width; its growth comes from the frame.
    DrawProgressBar(dc, frame, frame.right);
    DrawShadowText(dc, layout.detailLine(), line1);
    DrawShadowText(dc, {layout.cx - layout.hw, layout.cy + 32, layout.cx + layout.hw, layout.cy + 47}, line2);
    // The large font is chosen last because the two lines above are drawn in the font that was set
    // before.
    dc.SelectFont(largeFont);
    DrawShadowText(dc, layout.statusLine(), "Searching...");
}

void CFindImagesView::DrawNothingFound(platform::DeviceContext& dc, const platform::RECT& client,
                                       const Layout& layout) {
    // State 2 lasts over many paints, so the buttons are shown again only when they are still
    // hidden from StartSearch.
    if (!findButton.IsWindowVisible())
        ShowButtons(true);
    platform::RECT first{client.left, client.top + 10, client.right, client.bottom};
    dc.DrawText("The image search did not find any images in the supported formats.", first,
                platform::DT_CENTER | platform::DT_SINGLELINE | platform::DT_END_ELLIPSIS);
    platform::RECT second{layout.cx - layout.hw, client.top + 35, layout.cx + layout.hw, client.bottom};
    dc.DrawText("If your images are on a CD-ROM please ensure it is in the drive and that the drive is "
                "working properly. You can attempt to find the images again by clicking on the 'Find "
                "Images' button below.",
                second, platform::DT_CENTER | platform::DT_WORDBREAK);
}

void CFindImagesView::Draw(platform::DeviceContext& dc) {
    platform::RECT client;
    if (!BeginDraw(dc, client))
        return;
    const Layout layout = GetLayout(client);
    int32_t displayState;
    std::vector<std::string> labels;
    {
        std::lock_guard guard(m_state->mutex);
        displayState = m_state->displayState;
        if (displayState == 4) {
            labels = m_state->volumeLabels;
            // State 4 is used up by the paint that sees it, in the same locked step that copies
            // the labels. If it stayed, every later paint would create another set of volume
            // buttons.
            m_state->displayState = 0;
        }
    }
    switch (displayState) {
    case 0:
    case 3: {
        platform::RECT version{10, 10, 150, 30};
        dc.SetTextColor(lightColour);
        dc.DrawText(halvyn::kControlVersion, version, platform::DT_SINGLELINE);
        break;
    }
    case 1:
        DrawSearching(dc, layout);
        break;
    case 2:
        DrawNothingFound(dc, client, layout);
        break;
    case 4:
        // Runs after the lock is released, on the copied labels, so creating windows does not hold
        // up a worker.
        CreateVolumeButtons(layout, labels);
        break;
    default:
        break;
    }
}
