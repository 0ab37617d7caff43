// The find-images screen, first screen of the modes "Select" and "SelectAndSend": the "Find Image
// Files" button and one button per removable or optical volume that carries a DICOMDIR, found by
// a worker thread when the screen is first drawn. A button starts the image search (ImageSearch)
// on a worker thread; it reports "ImagesFound" when the database holds anything afterwards, and
// otherwise shows that nothing was found and offers the buttons again.
#pragma once

#include "control/halvyn/CColorButton.h"
#include "control/halvyn/CHalvynView.h"
#include "control/halvyn/LanguageTable.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

struct FindShared : ViewShared {
    int32_t displayState = 0; // 0 idle, 1 searching, 2 nothing found, 3 checking drives, 4 volumes found
    std::vector<std::string> volumeLabels;
    std::string line1;
    std::string line2;
    int32_t foundCount = 0;
    int32_t progressTick = 0;
};

// The search switches of the skin settings ("Search.AMICAS", "Search.DICOM", ...).
struct SearchFlags {
    bool amicas = false;
    bool dicom = false;
    bool pillCam = false;
    bool other = false;
    bool video = false;
};

class CFindImagesView : public CHalvynView {
public:
    CFindImagesView();
    ~CFindImagesView() override;

    std::string GetName() override { return "FindImageView"; }
    void Draw(platform::DeviceContext& dc) override;
    // "Find Image Files" (folder picker, then the search) and the volume buttons (the search of
    // the volume's root).
    void HandleMessage(uint32_t id, int code, void* extra, void* handlerInfo) override;
    // The "Find Image Files" button and the start of the drive scan.
    void CreateControls() override;

    // The labels "<mount point>/ [<kind>]" of the mounted removable ("Removable Drive") and
    // optical ("CDROM") volumes that have a DICOMDIR at their root, in the order of `mountsFile`
    // (a file in the form of /proc/self/mounts).
    static std::vector<std::string> ScanMountedVolumes(const std::string& mountsFile, std::stop_token stop);
    // Replaces the drive scan (tests); an empty function restores the scan of the system's mounts.
    using VolumeScan = std::function<std::vector<std::string>(std::stop_token)>;
    static void SetVolumeScan(VolumeScan scan);

    CColorButton findButton{kButtonBorder, kButtonBackground, kButtonText};
    // The folder being searched; ends with "/" once a search starts.
    std::string searchRoot;
    std::vector<std::unique_ptr<CColorButton>> volumeButtons;

private:
    static void ScanDrives(const std::shared_ptr<FindShared>& state, platform::HWND window, CLog* logger,
                           std::stop_token stop);
    // The search thread: the walk, then the result or the "nothing found" state.
    static void Search(const std::shared_ptr<FindShared>& state, platform::HWND window, CLog* logger,
                       CUADatabase* database, const SearchFlags& flags, const LanguageTable& language,
                       const std::string& root, std::stop_token stop);
    void ChooseFolderAndSearch();
    void StartSearch();
    void ShowButtons(bool show);
    void CreateVolumeButtons(const Layout& layout, const std::vector<std::string>& labels);
    void DrawSearching(platform::DeviceContext& dc, const Layout& layout);
    void DrawNothingFound(platform::DeviceContext& dc, const platform::RECT& client, const Layout& layout);

    SearchFlags m_flags;

    std::shared_ptr<FindShared> m_state;
};
