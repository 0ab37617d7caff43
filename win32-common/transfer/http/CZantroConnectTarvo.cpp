// The RUFT side of a connection: a prepared block sent through the RUFT layer (with the upload's
// headers in a header file when the server is to run the request itself), and a file that a RUFT
// download delivered saved under the connection's output name.
#include <filesystem>
#include <memory>

#include "DovrelBase/cpp/ErrorCodeException.h"
#include "DovrelBase/cpp/FileHandle.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StopWatch.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/SysUtil.h"
#include "platform/core/Win32Error.h"
#include "ruft/RuftError.h"
#include "ruft/TarvoStatusContext.h"
#include "ruft/session/RuftTransfer.h"
#include "transfer/http/CZantroConnect.h"

namespace {

// The file name without folder and without its extension.
std::string BaseNameOf(const std::string& path) {
    // Both separators are accepted. The folder is cut off before the dot is searched, so a dot in
    // a folder name is not taken for the extension: "/a.b/x-7.cmp" gives "x-7", and "/a.b/x" gives
    // "x".
    const size_t slash = path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.find_last_of('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

// Lets unique_ptr release the context through its own Delete function on every way out, including
// the exceptions thrown below.
struct ContextDeleter {
    void operator()(TarvoStatusContext* context) const { TarvoStatusContext::Delete(context); }
};

} // namespace

// Sends the file first, then adds the measured time and rate to the map. With sendHeaderFile the
// map follows as a second RUFT upload; without it SendByPut writes the extended map as its PUT
// headers. Returns the size of the data file and reports failure by exception, which SendPass
// sorts into retryable or not.
int64_t CZantroConnect::SendDataToServerUsingTarvo(FileHandle::Handle handle, ::XferParameters* parameters,
                                                   const std::string& uri, HeaderMap& map,
                                                   bool sendHeaderFile) {
    static const char* const where = "CZantroConnect::SendDataToServerUsingTarvo";
    try {
        StopWatch watch;
        watch.Start();
        std::unique_ptr<TarvoStatusContext, ContextDeleter> context(new TarvoStatusContext);
        TarvoStatusContext::Init(context.get(), ZantroConnectStatusFcn, Logger, StatusWindow, StatusWindow2);
        context->ModerateLoggingEnabled = ModerateLoggingEnabled;
        context->DetailedLoggingEnabled = DetailedLoggingEnabled;
        context->JobIndex = JobIndex;
        context->TransferState = TransferState;
        context->OriginalLength = OriginalLength;
        context->CancelEventManagementBlock = CancelEventManagementBlock;

        // The handle may be open on the source or on its compressed copy, so the path is taken
        // from the handle. The upload then works by path, not through the handle.
        const std::string path = SysUtil::GetFileNameFromHandle(handle);
        const int64_t size = FileHandle::GetFileSize64(handle);
        // The header file shares the base name of the data file but always lies in the scratch
        // folder: a block "T1-88-2-5000.cmp" gets "T1-88-2-5000.hdr".
        const std::string headerPath =
            StringFormat("%s/%s.hdr", ScratchDir.c_str(), BaseNameOf(path).c_str());
        if (DetailedLoggingEnabled) {
            LogTo(Logger, kLogInfo,
                  StringFormat("%s - Tarvo Header File: <%s> created", where, headerPath.c_str()));
            LogTo(Logger, kLogInfo,
                  StringFormat("%s - uri = <%s> Start transfer for <%s>", where, uri.c_str(), path.c_str()));
        }

        const RuftError sent = RuftTransfer::UploadFile(Logger, context.get(), parameters, uri, path, "");
        // No header file has been written yet at this point, so a failed data upload leaves
        // nothing here to remove.
        if (sent.Code != 0) {
            LogTo(Logger, kLogInfo,
                  StringFormat("%s - Tarvo transfer for <%s> using <%s> failed with status <%d><%s>", where,
                               path.c_str(), uri.c_str(), sent.Code, sent.GetName().c_str()));
            throw TarvoException(where, sent);
        }
        // Must run before the next two lines, which put its elapsed time and the TransferRate into
        // the map. It covers the data alone, as the header file has not been sent yet.
        const int64_t elapsed = UpdateSendRate(size, watch);
        AddToHeaderMap(map, "Transfer-Time-MS", elapsed);
        map["Transfer-KBPS"] = StringFormat("%g", static_cast<double>(TransferRate));

        // The header file can be written no earlier, because it carries the transfer time and rate
        // of the data upload.
        if (sendHeaderFile) {
            FileHandle::Handle header = FileHandle::CreateFile(
                Logger, false, headerPath, FileHandle::kGenericWrite, 0, nullptr, FileHandle::kCreateAlways,
                FileHandle::kAttributeNormal, FileHandle::kInvalidHandle, where);
            if (header != FileHandle::kInvalidHandle) {
                for (const auto& [name, value] : map) {
                    // One "Name: value" line per entry, ended by CR LF, such as "Content-Length:
                    // 0". Entries with empty values are written too, unlike in the headers of a
                    // PUT.
                    const std::string line = name + ": " + value + "\r\n";
                    uint32_t written = 0;
                    FileHandle::WriteFile(header, line.data(), static_cast<uint32_t>(line.size()), &written);
                }
                // Closed before the upload, which opens the file again by its path.
                FileHandle::CloseHandle(header, Logger, where, false, headerPath);
            }
            if (DetailedLoggingEnabled)
                LogTo(Logger, kLogInfo,
                      StringFormat("%s - Start transfer for <%s> using uri = <%s>", where, headerPath.c_str(),
                                   uri.c_str()));
            // The context is used again for the header file. With callback and windows cleared,
            // this small upload does not show up as progress of the block.
            context->ZantroConnectStatusFcn = nullptr;
            context->StatusWindow = 0;
            context->StatusWindow2 = 0;
            const RuftError headerSent =
                RuftTransfer::UploadFile(Logger, context.get(), parameters, "", headerPath, "");
            if (headerSent.Code != 0) {
                LogTo(Logger, kLogInfo,
                      StringFormat("%s - Tarvo transfer for <%s> using <%s> failed with status <%d><%s>",
                                   where, headerPath.c_str(), uri.c_str(), headerSent.Code,
                                   headerSent.GetName().c_str()));
                // The header file goes on failure as well as on success. A later pass builds its
                // own, with new retry counts and times.
                SysUtil::DeleteFile(Logger, where, "exception", headerPath, true);
                throw TarvoException(where, headerSent);
            }
            SysUtil::DeleteFile(Logger, where, "successful transfer", headerPath, true);
        }
        return size;
    } catch (const TarvoException& e) {
        // The handlers here just log. The bare throw keeps the exception's own type, which
        // SendPass needs to choose between another pass and giving up.
        LogTo(Logger, kLogWarn, StringFormat("%s - TarvoException* thrown: %s", where, e.what()));
        throw;
    } catch (const std::exception& e) {
        LogTo(Logger, kLogWarn, StringFormat("%s - std::exception& <%s>", where, e.what()));
        throw;
    } catch (...) {
        LogTo(Logger, kLogWarn, StringFormat("%s - exception: (...)", where));
        throw;
    }
}

// Returns the number of bytes saved, or 0 when there is no output name or the copy fails. An
// output file that cannot be created raises ErrorCodeException instead. After a successful copy
// OutputFileHandle stays open on the new file.
int64_t CZantroConnect::WriteTarvoFileToOutputFile(const std::string& received) {
    static const char* const where = "CZantroConnect::WriteTarvoFileToOutputFile";
    LogTo(Logger, kLogInfo,
          StringFormat("%s - Copying Tarvo file\n\t<%s>\nto\n\t<%s>", where, received.c_str(),
                       OutputFileName.c_str()));
    // An output file still open from before is released first, since the member is about to take a
    // new handle.
    if (OutputFileHandle != FileHandle::kInvalidHandle)
        OutputFileHandle = FileHandle::CloseHandle(OutputFileHandle, Logger, where, false, OutputFileName);
    if (OutputFileName.empty()) {
        LogTo(Logger, kLogInfo,
              StringFormat("%s - Error: OutputFileName is EMPTY <%s>", where, received.c_str()));
        return 0;
    }
    // Creating the file first shows early whether the name can be written. Sharing is allowed
    // because the copy below opens the same file by name while this handle is open.
    OutputFileHandle = FileHandle::CreateFile(Logger, false, OutputFileName, FileHandle::kGenericWrite,
                                              FileHandle::kShareRead | FileHandle::kShareWrite, nullptr,
                                              FileHandle::kCreateAlways, FileHandle::kAttributeNormal,
                                              FileHandle::kInvalidHandle, where);
    if (OutputFileHandle == FileHandle::kInvalidHandle) {
        // Read at once, before logging or other calls can replace the thread's last error.
        const uint32_t code = platform::GetLastError();
        LogTo(Logger, kLogError,
              StringFormat("%s - Failed to save Tarvo download to <%s>: Error %s", where,
                           OutputFileName.c_str(), SysUtil::GetErrorText(code).c_str()));
        throw ErrorCodeException(code);
    }
    LogTo(Logger, kLogInfo, StringFormat("%s - Saving data to <%s>", where, OutputFileName.c_str()));
    platform::SetLastError(0);
    std::error_code error;
    // The output file already exists because it was just created, so without overwrite_existing
    // the copy would fail. The error_code form returns a failure instead of throwing it.
    std::filesystem::copy_file(received, OutputFileName, std::filesystem::copy_options::overwrite_existing,
                               error);
    if (error) {
        // The copy reports an errno value, while the error text and the report below work with
        // Win32 codes.
        const uint32_t code = platform::Win32ErrorFromErrno(error.value());
        LogTo(Logger, kLogInfo,
              StringFormat("%s - FAILED to copy file <%s> to <%s> Error %s", where, received.c_str(),
                           OutputFileName.c_str(), SysUtil::GetErrorText(code).c_str()));
        ReportSystemError(code, where);
        return 0;
    }
    // The length is asked of the handle opened before the copy, which refers to the same file. A
    // negative result from a failed size query becomes 0.
    return std::max<int64_t>(0, FileHandle::GetFileSize64(OutputFileHandle));
}
