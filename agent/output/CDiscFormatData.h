// The data writer of the newer mastering calls: writes an image to a recorder.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/disc/DiscMastering.h"
#include "platform/win/Window.h"

class CDiscRecorder;

class CDiscFormatData {
public:
    CDiscFormatData();
    ~CDiscFormatData();

    // Sets the writer up for `recorder`; false with ErrorText.
    bool Initialize(CDiscRecorder* recorder, const std::string& clientName);
    // Writes `stream`, sending the progress to `statusWindow`; false with ErrorText.
    bool Burn(std::shared_ptr<platform::disc::ImageStream> stream, platform::HWND statusWindow);
    // The current physical media type of the recorder's disc.
    platform::disc::HRESULT GetCurrentPhysicalMediaType(int32_t& mediaType);

    std::unique_ptr<platform::disc::DataWriter> FormatData;
    std::vector<int32_t> SupportedMediaTypes;
    platform::disc::HRESULT Result = 0;
    std::string ErrorText;
    platform::HWND StatusWindow = 0;
    bool CloseMedia = true;
    std::shared_ptr<platform::disc::ImageStream> Stream;
};
