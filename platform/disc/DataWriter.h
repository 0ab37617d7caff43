// Writes an image to the drive of a DiscRecorder (libburn), reporting its progress.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/disc/DiscRecorder.h"
#include "platform/disc/DiscTypes.h"
#include "platform/disc/DriveInfo.h"
#include "platform/disc/ImageStream.h"

namespace platform::disc {

class DataWriter {
public:
    // Called on the writing thread for each progress event; return false to cancel the write.
    using ProgressHandler = std::function<bool(WriteAction action, const WriteProgress& progress)>;

    [[nodiscard]] HRESULT Create();
    [[nodiscard]] HRESULT IsRecorderSupported(DiscRecorder* recorder, bool& supported);
    [[nodiscard]] HRESULT PutRecorder(DiscRecorder* recorder);
    [[nodiscard]] HRESULT PutClientName(const std::string& name);
    [[nodiscard]] HRESULT GetSupportedMediaTypes(std::vector<int32_t>& types);
    [[nodiscard]] HRESULT GetCurrentPhysicalMediaType(int32_t& mediaType);
    void PutForceMediaToBeClosed(bool close) { m_closeMedia = close; }
    // Writes the image; progress events arrive on the calling thread while it runs.
    [[nodiscard]] HRESULT Write(ImageStream& stream, const ProgressHandler& progress);
    // Asks a running write to stop (any thread).
    void CancelWrite() { m_cancel = true; }

    const std::string& LastError() const { return m_lastError; }

private:
    bool m_created = false;
    DiscRecorder* m_recorder = nullptr;
    std::string m_clientName;
    bool m_closeMedia = true;
    std::atomic<bool> m_cancel{false};
    std::string m_lastError;
};

// Writes `stream` to the drive at `address`. Internal to the writers; progress as above.
[[nodiscard]] HRESULT WriteImageToDrive(const DriveInfo& drive, ImageStream& stream, bool closeMedia,
                                        bool eject, const std::atomic<bool>& cancel,
                                        const DataWriter::ProgressHandler& progress, std::string& error);

} // namespace platform::disc
