/*
 * Forwards upload, download and availability calls to whichever backend is installed at that
 * moment. A null pointer stands for the built-in fallback, which logs the attempt and returns a
 * failure record with code -1. The backend is looked up anew on each call, so a swap affects later
 * calls and not one already running.
 */
#include "ruft/RuftTransfer.h"

#include <atomic>

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"

namespace {

// Answers every transfer with "Tarvo Not Available".
class UnavailableBackend : public RuftTransferBackend {
public:
    RuftError* UploadFile(CLog* logger, TarvoStatusContext*, XferParameters*, const std::string&,
                          const std::string& source, const std::string& destination) override {
        return Unavailable(logger, "RuftTransfer::UploadFileUsingPersistentTarvoConnection", source,
                           destination);
    }
    RuftError* DownloadFile(CLog* logger, TarvoStatusContext*, XferParameters*, const std::string&,
                            const std::string& remoteName, const std::string& localPath) override {
        return Unavailable(logger, "RuftTransfer::DownloadFileUsingPersistentTarvoConnection", remoteName,
                           localPath);
    }
    bool IsAvailable() override { return false; }

private:
    // Allocates a new record per call because the caller owns and deletes the result, just as with
    // a real transfer. Retryable stays false.
    static RuftError* Unavailable(CLog* logger, const char* where, const std::string& source,
                                  const std::string& destination) {
        LogTo(logger, kLogInfo,
              StringFormat("%s - transfer of <%s> to <%s> ended with error <%d><%s>", where, source.c_str(),
                           destination.c_str(), -1, "Tarvo Not Available"));
        return new RuftError(where, "Tarvo Not Available", -1);
    }
};

UnavailableBackend g_unavailable;
// The atomic protects the pointer, not the object behind it. A backend must stay alive until the
// calls that picked it up have returned.
std::atomic<RuftTransferBackend*> g_backend{nullptr};

// Loads the pointer once, so the null test and the returned value agree even if another thread
// swaps the backend meanwhile.
RuftTransferBackend* Current() {
    RuftTransferBackend* backend = g_backend.load();
    return backend ? backend : &g_unavailable;
}

} // namespace

RuftError* RuftTransfer::UploadFile(CLog* logger, TarvoStatusContext* context, XferParameters* parameters,
                                    const std::string& cookie, const std::string& source,
                                    const std::string& destination) {
    return Current()->UploadFile(logger, context, parameters, cookie, source, destination);
}

RuftError* RuftTransfer::DownloadFile(CLog* logger, TarvoStatusContext* context, XferParameters* parameters,
                                      const std::string& trackingId, const std::string& remoteName,
                                      const std::string& localPath) {
    return Current()->DownloadFile(logger, context, parameters, trackingId, remoteName, localPath);
}

bool RuftTransfer::IsAvailable() {
    return Current()->IsAvailable();
}

// Returns null, not the fallback, when nothing was installed. Passing that null back in restores
// the fallback, which lets scoped installs nest.
RuftTransferBackend* RuftTransfer::SetBackend(RuftTransferBackend* backend) {
    return g_backend.exchange(backend);
}
