// The disc burner: writes a list of disc tree nodes to the first recorder, with the newer
// mastering calls first and the older Joliet master only when the newer disc master cannot be
// set up. Status, errors and progress go to one status window; for some errors the user's Retry
// starts the whole burn again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "output/CBaseObject.h"
#include "output/CDiscRecorder.h"
#include "platform/disc/DiscMastering.h"
#include "platform/win/Window.h"

class CLog;

class CCDBurning {
public:
    // Results of Burn.
    static constexpr int kBurnOk = 0;
    static constexpr int kBurnFailed = 1;
    static constexpr int kBurnWriteFailed = 2;
    static constexpr int kBurnMediaTypeFailed = 3;
    static constexpr int kBurnRetry = -1; // internal: start again

    // Client name under which the burner takes the recorder.
    static constexpr const char* kClientName = "Halvyn";
    // Staging area of the older burn, in the current directory.
    static constexpr const char* kStagingName = "Halvyn.mcb";

    CCDBurning();
    ~CCDBurning();
    CCDBurning(const CCDBurning&) = delete;
    CCDBurning& operator=(const CCDBurning&) = delete;

    // Makes the "CDBurning" logger when there is none yet.
    void CreateLogger();
    // A copy of the node list.
    std::vector<CBaseObject*> GetItems();
    // Sends to StatusWindow; 0 when there is none.
    platform::LRESULT SendMessageNow(uint32_t message, platform::WPARAM wParam, platform::LPARAM lParam);
    // Text variant: lParam points at `text` (null for an empty optional) during the send.
    platform::LRESULT SendTextNow(uint32_t message, platform::WPARAM wParam, const char* text);

    // 0 the disc was written; 1 a failure was reported; 2 the write failed; 3 the media type
    // could not be read.
    int Burn();
    int BurnV2();
    int BurnV1();
    // Builds the image of Items for `mediaType`; every node must be added whole.
    bool CreateFileSystemImage(int32_t mediaType, std::shared_ptr<platform::disc::ImageStream>& stream);

    // Number of files below the nodes of Items (what the image must hold).
    int64_t CountItemFiles();

    int32_t MediaType = 0;
    std::unique_ptr<CLog> Logger;
    platform::HWND StatusWindow = 0;
    std::string ErrorText;
    std::vector<CBaseObject*> Items; // owned
    std::unique_ptr<CDiscRecorder> Recorder;

private:
    int FailV1(const std::string& text, platform::disc::HRESULT result);
};
