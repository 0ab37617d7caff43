// The find-images screen, first screen of the modes "Select" and "SelectAndSend": the "Find Image
// Files" button and one button per removable or optical volume that carries a DICOMDIR, found by
// a worker thread when the screen is first drawn.
#pragma once

#include "control/halvyn/CColorButton.h"
#include "control/halvyn/CHalvynView.h"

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

class CFindImagesView : public CHalvynView {
public:
    CFindImagesView();
    ~CFindImagesView() override;

    std::string GetName() override { return "FindImageView"; }
    void Draw(platform::DeviceContext& dc) override;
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
    std::vector<std::unique_ptr<CColorButton>> volumeButtons;

private:
    static void ScanDrives(const std::shared_ptr<FindShared>& state, platform::HWND window, CLog* logger,
                           std::stop_token stop);
    void CreateVolumeButtons(const Layout& layout, const std::vector<std::string>& labels);

    std::shared_ptr<FindShared> m_state;
};
