/*
 * Writes a list of files and folders to a disc and reports progress and errors to a status window.
 * Burn repeats BurnV2 for as long as it asks for a retry. BurnV2 takes the recorder, reads the
 * media type, builds a file system image from the items and writes it; when its disc master cannot
 * start, it hands the whole job to BurnV1, which copies the items to a staging storage and records
 * that. The window's reply to an error message steers the flow: 1 means try again. Both ways treat
 * an item that could not be added as a failed burn.
 */
#include "output/CCDBurning.h"

#include <chrono>

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/WindowMessages.h"
#include "output/CDirObject.h"
#include "output/CDiscFormatData.h"
#include "output/CDiscMaster.h"
#include "output/CFileObject.h"
#include "output/VrkDiscMasterProgressEvents.h"
#include "platform/core/Clock.h"

using namespace platform::disc;

namespace {

// Counts files only, not the folders themselves: a folder with two files and a subfolder with
// three gives 2 + 3 = 5. A node that is not a folder counts as one.
int64_t CountFiles(CBaseObject* node) {
    if (auto* directory = dynamic_cast<CDirObject*>(node)) {
        int64_t count = static_cast<int64_t>(directory->Files.size());
        for (CDirObject* child : directory->Directories)
            count += CountFiles(child);
        return count;
    }
    return 1;
}

} // namespace

CCDBurning::CCDBurning() = default;

// The nodes in Items are owned here, so pointers handed out by GetItems must not be used after
// this object is gone.
CCDBurning::~CCDBurning() {
    for (CBaseObject* item : Items)
        delete item;
}

void CCDBurning::CreateLogger() {
    // Each burn step calls this first, so it may run many times; the logger from the first call is
    // kept.
    if (Logger)
        return;
    Logger.reset(GetLoggerForLevelName("CDBurning"));
    LogTo(Logger.get(), kLogInfo, "CD-Burning Module Created");
}

std::vector<CBaseObject*> CCDBurning::GetItems() {
    return Items;
}

platform::LRESULT CCDBurning::SendMessageNow(uint32_t message, platform::WPARAM wParam,
                                             platform::LPARAM lParam) {
    // Without a window the answer is 0, which the callers take as "do not retry", so a burn with
    // no window cannot loop on errors.
    if (!StatusWindow)
        return 0;
    return LoggedSendMessage(Logger.get(), "CCDBurning::SendMessageNow", StatusWindow, message, wParam,
                             lParam);
}

platform::LRESULT CCDBurning::SendTextNow(uint32_t message, platform::WPARAM wParam, const char* text) {
    // Only the address travels in the message, so the text has to stay alive for the duration of
    // the call.
    return SendMessageNow(message, wParam, reinterpret_cast<platform::LPARAM>(text));
}

int64_t CCDBurning::CountItemFiles() {
    int64_t count = 0;
    for (CBaseObject* item : Items)
        count += CountFiles(item);
    return count;
}

// There is no limit on the number of tries: the loop ends only when BurnV2 returns something other
// than kBurnRetry. Every retry starts from the beginning, with a new disc master, recorder and
// image, after a pause of one second.
int CCDBurning::Burn() {
    CreateLogger();
    LogTo(Logger.get(), kLogInfo, "Burn Data Requested");
    for (;;) {
        const int result = BurnV2();
        if (result != kBurnRetry)
            return result;
        platform::GetClock().Sleep(std::chrono::milliseconds(1000));
    }
}

int CCDBurning::BurnV2() {
    CreateLogger();
    CLog* log = Logger.get();
    // The result goes through uint32_t first so that a negative code is not sign-extended in a
    // 64-bit WPARAM: 0x80004005 stays that value instead of becoming 0xFFFFFFFF80004005.
    auto errorMessage = [this](HRESULT result, const std::string& text) {
        return SendTextNow(MSGB_CD_BURNER_ERROR, static_cast<platform::WPARAM>(static_cast<uint32_t>(result)),
                           text.c_str());
    };
    // Sends the error and lets the window decide: a reply of 1 becomes kBurnRetry, any other reply
    // the code given in `otherwise`.
    auto retryElse = [&](HRESULT result, const std::string& text, int otherwise) {
        return errorMessage(result, text) == 1 ? kBurnRetry : otherwise;
    };

    LogTo(log, kLogInfo, "IMAPI v2 CD-Burning Started...");
    CDiscMaster master;
    if (!master.Initialize()) {
        LogTo(log, kLogWarn, master.ErrorText);
        LogTo(log, kLogWarn, "Failed to initialize IMAPI v2 Disc Master - Failover to IMAPI v1");
        return BurnV1();
    }
    // Cleared so that a text found after the next call can only come from looking up the device
    // id.
    master.ErrorText.clear();
    const std::string uniqueId = master.GetDeviceUniqueID(0);
    // An empty id alone is not an error here; the run stops only when the lookup also left an
    // error text.
    if (uniqueId.empty() && !master.ErrorText.empty()) {
        LogTo(log, kLogError, StringFormat("Error getDeviceUniqueId : %s", master.ErrorText.c_str()));
        return retryElse(master.Result, "Error: Failed to setup Device UID", kBurnFailed);
    }

    Recorder = std::make_unique<CDiscRecorder>();
    if (!Recorder->Initialize(uniqueId)) {
        // Copied out because the recorder that holds it is destroyed before the result is sent.
        HRESULT result = Recorder->Result;
        if (Failed(result))
            LogTo(log, kLogError,
                  StringFormat("Failed to initialize recorder - Error:0x%08x\n\nRecorder Unique ID:%s",
                               static_cast<uint32_t>(result), uniqueId.c_str()));
        Recorder.reset();
        return retryElse(result, "Error: Failed to initialize recorder", kBurnFailed);
    }

    LogTo(log, kLogInfo, "Initializing Disc Recorder...");
    SendTextNow(MSGB_CD_BURNER_STATUS, 0, "Initializing Disc Recorder...");

    // A second recorder for the same device: this local one takes the exclusive access and does
    // the burn, while the Recorder member outlives the call.
    CDiscRecorder burnRecorder;
    if (!burnRecorder.Initialize(uniqueId)) {
        const std::string text =
            StringFormat("Failed to initialize recorder - Unique ID:%s", uniqueId.c_str());
        LogTo(log, kLogError, text);
        // The reply is ignored here and in the exclusive access check below, so neither of these
        // failures leads to a retry.
        errorMessage(burnRecorder.Result, text);
        return kBurnFailed;
    }
    if (!burnRecorder.AcquireExclusiveAccess(kClientName)) {
        const std::string text =
            StringFormat("Failed: %s is exclusive owner", burnRecorder.ExclusiveAccessOwner().c_str());
        LogTo(log, kLogError, text);
        errorMessage(burnRecorder.Result, text);
        return kBurnFailed;
    }
    // From here on the recorder is released on every way out.
    struct ReleaseOnExit {
        CDiscRecorder& recorder;
        ~ReleaseOnExit() {
            // On a way out there is nothing left to do about a release that fails: the recorder
            // is let go with the process at the latest.
            if (recorder.Recorder)
                (void)recorder.Recorder->ReleaseExclusiveAccess();
        }
    } releaseOnExit{burnRecorder};

    // Declared after the release guard, so it is destroyed before the recorder is let go.
    CDiscFormatData formatData;
    if (!formatData.Initialize(&burnRecorder, kClientName)) {
        LogTo(log, kLogError, "Initialization Failed.");
        LogTo(log, kLogError, formatData.ErrorText);
        const platform::LRESULT reply = SendTextNow(
            MSGB_CD_BURNER_RETRY, 0, "Unable to initialize device. Please check your CD/DVD device.");
        return reply == 1 ? kBurnRetry : kBurnFailed;
    }

    int32_t mediaType = 0;
    const HRESULT mediaResult = formatData.GetCurrentPhysicalMediaType(mediaType);
    if (Failed(mediaResult))
        return retryElse(mediaResult, "Media Error", kBurnMediaTypeFailed);
    // Stored only once the query has succeeded; after a failed query the field keeps its earlier
    // value. An unknown type is logged below and the burn goes on.
    MediaType = mediaType;
    LogTo(log, kLogInfo, StringFormat("Media Type => <%d>", MediaType));
    if (MediaType == kMediaUnknown)
        LogTo(log, kLogWarn, "Unknown Media Type");

    std::shared_ptr<ImageStream> stream;
    if (!CreateFileSystemImage(MediaType, stream)) {
        LogTo(log, kLogError, "CreateMediaFileSystem error reported");
        // CreateFileSystemImage may already have sent a message with the exact cause, but its
        // reply was dropped. This second, general message is the one whose reply decides on a
        // retry.
        return retryElse(static_cast<HRESULT>(-1), "CreateMediaFileSystem error reported", kBurnFailed);
    }

    if (!formatData.Burn(stream, StatusWindow)) {
        LogTo(log, kLogError, StringFormat("Burn issue : %s", formatData.ErrorText.c_str()));
        return retryElse(formatData.Result, formatData.ErrorText, kBurnWriteFailed);
    }

    // The disc is written: a tray that does not open or a recorder not let go is logged, and the
    // burn still counts as done.
    if (const HRESULT ejected = burnRecorder.Recorder->EjectMedia(); Failed(ejected))
        LogTo(log, kLogWarn,
              StringFormat("The disc could not be ejected <0x%08x>", static_cast<unsigned>(ejected)));
    // Released explicitly so that a failure can be logged; the guard ignores the result of its own
    // call.
    if (const HRESULT released = burnRecorder.Recorder->ReleaseExclusiveAccess(); Failed(released))
        LogTo(log, kLogWarn,
              StringFormat("The recorder could not be released <0x%08x>", static_cast<unsigned>(released)));
    // The end of a good burn is reported through the error message too, with the writer's result
    // and text. A reply of 1 makes Burn run everything again, even though a disc was written.
    return errorMessage(formatData.Result, formatData.ErrorText) == 1 ? kBurnRetry : kBurnOk;
}

// Builds the image in a fixed order: settings first, then the items, then the file count check,
// and last the result image from which the stream is taken. On false the cause has been logged and
// sent already.
bool CCDBurning::CreateFileSystemImage(int32_t mediaType, std::shared_ptr<ImageStream>& stream) {
    CreateLogger();
    CLog* log = Logger.get();
    auto fail = [&](HRESULT result, const std::string& text) {
        LogTo(log, kLogError, text);
        SendTextNow(MSGB_CD_BURNER_ERROR, static_cast<platform::WPARAM>(static_cast<uint32_t>(result)),
                    text.c_str());
        return false;
    };
    FileSystemImage image;
    HRESULT result = image.Create();
    if (Failed(result))
        return fail(result, "Failed to create IFileSystemImage Interface");
    LogTo(log, kLogInfo, "Creating File System...");
    SendTextNow(MSGB_CD_BURNER_STATUS, 0, "Creating File System...");
    image.SetFileSystemsToCreate(kFileSystemIso9660 | kFileSystemJoliet);
    image.SetVolumeName("");
    // Without the media's defaults the image keeps its own, which every medium takes.
    if (const HRESULT chosen = image.ChooseImageDefaultsForMediaType(mediaType); Failed(chosen))
        LogTo(log, kLogWarn,
              StringFormat("No image defaults for media type %d <0x%08x>; the general ones stay", mediaType,
                           static_cast<unsigned>(chosen)));
    result = image.GetRoot();
    if (Failed(result))
        return fail(result, "Failed IFileSystemImage->getRoot");
    // Every node must go into the image whole: a disc that misses files is no success.
    for (CBaseObject* item : Items) {
        image.SetLinkBound(item->Root); // the same links as the node's tree
        result = image.AddTree(item->Path, true);
        if (Failed(result)) {
            // The window gets only the item's short name; the image's own error text goes to the
            // log.
            std::string text =
                StringFormat("Failed IFsiDirectoryItem->AddTree(%s)!", item->GetName().c_str());
            if (!image.LastError().empty())
                LogTo(log, kLogError, image.LastError());
            return fail(result, text);
        }
    }
    // AddTree reads the disk by path, while this count comes from the nodes in memory, so the two
    // can differ even when every call succeeded. With 12 files in the nodes and 11 in the image
    // the burn stops here, and so it does with 13.
    const int64_t expected = CountItemFiles();
    if (image.FileCount() != expected) {
        return fail(kDiscItemNotFound, StringFormat("File system image holds <%lld> files instead of <%lld>",
                                                    static_cast<long long>(image.FileCount()),
                                                    static_cast<long long>(expected)));
    }
    result = image.CreateResultImage();
    if (Failed(result))
        return fail(result, "Failed IFileSystemImage->CreateResultImage!");
    result = image.GetImageStream(stream);
    if (Failed(result))
        return fail(result, "Failed IFileSystemImageResult->get_ImageStream!");
    return true;
}

// The common way out for errors in BurnV1: keeps the text in ErrorText, logs it and sends it. The
// window's reply is not looked at, so a failure here is final and Burn does not repeat it.
int CCDBurning::FailV1(const std::string& text, HRESULT result) {
    ErrorText = text;
    LogTo(Logger.get(), kLogError, ErrorText);
    SendTextNow(MSGB_CD_BURNER_ERROR, static_cast<platform::WPARAM>(static_cast<uint32_t>(result)),
                ErrorText.c_str());
    return kBurnFailed;
}

// Runs when the v2 disc master cannot start. The steps build on each other: open the master,
// choose the format, choose a recorder, fill the staging storage, add it to the master, record.
int CCDBurning::BurnV1() {
    CreateLogger();
    CLog* log = Logger.get();
    // errno is read when this is called, so it has to be called right after the failing step,
    // before other calls can change it.
    auto codes = [](HRESULT result) {
        return StringFormat("<%d> / 0x%08x", errno, static_cast<uint32_t>(result));
    };
    LogTo(log, kLogInfo, "OLE Init...");
    LogTo(log, kLogInfo, "Creating IMAPI v1 Interface...");
    JolietDiscMaster master;
    HRESULT result = master.Create();
    if (Failed(result))
        return FailV1("Error creating CO : " + codes(result), result);
    LogTo(log, kLogInfo, "Opening Disc Master");
    result = master.Open();
    if (Failed(result))
        return FailV1("Error opening disc : " + codes(result), result);

    // The sink and the master are let go on every way out.
    VrkDiscMasterProgressEvents* sink = nullptr;
    // Holds a reference to the pointer, so it also sees a sink created after it. The callbacks are
    // unadvised before the sink is released, so that the master is not left with a sink that is
    // gone.
    struct Cleanup {
        JolietDiscMaster& master;
        VrkDiscMasterProgressEvents*& sink;
        ~Cleanup() {
            // On a way out a failure to let go has nothing left to undo.
            (void)master.ProgressUnadvise();
            (void)master.Close();
            if (sink)
                sink->Release();
        }
    } cleanup{master, sink};

    if (Succeeded(VrkDiscMasterProgressEvents::CreateInstance(&sink)) && sink) {
        sink->StatusWindow = StatusWindow;
        sink->Logger = log;
        sink->FirstBlockTick = 0;
        // Without the sink the burn goes on, only its progress is not shown.
        if (const HRESULT advised = master.ProgressAdvise(sink->Callbacks()); Failed(advised))
            LogTo(log, kLogWarn,
                  StringFormat("The burn's progress cannot be followed <0x%08x>",
                               static_cast<unsigned>(advised)));
    }
    result = master.SetActiveJolietFormat();
    if (Failed(result))
        return FailV1("Error setting disc format : " + codes(result), result);
    std::vector<DriveInfo> recorders;
    result = master.EnumerateRecorders(recorders);
    if (Failed(result))
        return FailV1("Error enumerating discs : " + codes(result), result);
    if (recorders.empty())
        return FailV1("Error - No devices suitable for recording...", result);
    // The first recorder found is used, with no choice offered. The reference stays valid because
    // the list is not changed afterwards.
    const DriveInfo& recorder = recorders.front();
    LogTo(log, kLogInfo,
          StringFormat("Device PNP-ID : %s -> %s", (recorder.Vendor + " " + recorder.Product).c_str(),
                       recorder.UniqueId.c_str()));
    result = master.SetActiveRecorder(recorder);
    if (Failed(result)) {
        // Three known causes get a plain text; any other failure is reported with its codes.
        if (result == kDiscV1DiscFull)
            return FailV1("Disc is full.", result);
        if (result == kDiscV1DeviceNotPresent)
            return FailV1("Device is no longer available - removed from system?", result);
        if (result == kDiscV1MediumNotPresent)
            return FailV1("No media is available in drive", result);
        return FailV1("Error setting active disc recorder : " + codes(result), result);
    }

    LogTo(log, kLogInfo, "Generating Staging Area...");
    std::unique_ptr<StagingStorage> staging;
    result = StagingStorage::CreateRoot(kStagingName, true, staging);
    // Success without a storage object counts as a failure too. kFail then replaces the success
    // code, so the window does not receive an error text with a good result.
    if (Failed(result) || !staging)
        return FailV1("Error creating staging area : " + codes(result), Failed(result) ? result : kFail);

    LogTo(log, kLogInfo, "Adding Objects...");
    for (size_t i = 0; i < Items.size(); ++i) {
        const int index = static_cast<int>(i);
        LogTo(log, kLogInfo, StringFormat("Item #%d", index));
        bool copied;
        if (auto* directory = dynamic_cast<CDirObject*>(Items[i])) {
            LogTo(log, kLogInfo, StringFormat("Item #%d -> Dir", index));
            copied = directory->CopyToStorage(*staging, log);
        } else {
            LogTo(log, kLogInfo, StringFormat("Item #%d -> File", index));
            // An item that is neither a folder nor a CFileObject gives null here, which leaves
            // `copied` false and ends the burn.
            auto* file = dynamic_cast<CFileObject*>(Items[i]);
            copied = file && file->CopyToStorage(log, *staging);
        }
        // A disc that misses files is no success.
        if (!copied)
            return FailV1(StringFormat("Error adding <%s> to the staging area", Items[i]->GetName().c_str()),
                          kFail);
    }

    SendTextNow(MSGB_CD_BURNER_STATUS, 0, "Initializing Disc Recorder...");
    LogTo(log, kLogInfo, "Preparing Active Recorders and Burning Disc...");
    // The storage must be complete by now, since nothing is added to it after this call.
    result = master.AddData(*staging, false);
    if (Failed(result))
        return FailV1("Error adding data to joliet disc master : " + codes(result), result);

    SendTextNow(MSGB_CD_BURNER_STATUS, 0, "Burning Disc...");
    LogTo(log, kLogInfo, "Burning Disc...");
    result = master.RecordDisc(false, true);
    if (Failed(result)) {
        // Takes the low 16 bits and subtracts 512: 0x80040210 gives 0x0210 = 528, so 16 is shown.
        // A low part below 512 gives a negative number.
        const int shortCode = static_cast<int>(static_cast<uint32_t>(result) & 0xFFFF) - 512;
        std::string text = StringFormat("Error while recording disc : <%d> / 0x%08x / <%d>", errno,
                                        static_cast<uint32_t>(result), shortCode);
        if (!master.LastError().empty())
            LogTo(log, kLogError, master.LastError());
        return FailV1(text, result);
    }
    LogTo(log, kLogInfo, "Disc Complete");
    ErrorText.clear();
    // Zero for both the code and the text pointer tells the window that the burn ended well;
    // unlike in BurnV2, the reply cannot start another run.
    SendMessageNow(MSGB_CD_BURNER_ERROR, 0, 0);
    return kBurnOk;
}
