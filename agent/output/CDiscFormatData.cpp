/*
 * Prepares a disc writer for one recorder and burns an image stream with it, while an event sink
 * tied to a status window is connected. Initialize has to succeed before Burn, which uses the
 * writer it created. Result keeps the code of the last checked writer call and ErrorText the
 * matching message.
 */
#include "output/CDiscFormatData.h"

#include "DovrelBase/cpp/StringFormat.h"
#include "output/CDiscFormatDataEvent.h"
#include "output/CDiscRecorder.h"

using namespace platform::disc;

CDiscFormatData::CDiscFormatData() = default;
CDiscFormatData::~CDiscFormatData() = default;

bool CDiscFormatData::Initialize(CDiscRecorder* recorder, const std::string& clientName) {
    if (!recorder || !recorder->Recorder) {
        ErrorText = "Error - CDiscFormatData::Initialize - pDiscRecorder is NULL";
        return false;
    }
    auto writer = std::make_unique<DataWriter>();
    Result = writer->Create();
    if (Failed(Result)) {
        ErrorText = StringFormat("Unable to Initialize IDiscFormat2Data - Error:0x%08x",
                                 static_cast<uint32_t>(Result));
        return false;
    }
    // The writer is kept before the recorder is attached, so a non-null FormatData does not prove
    // that Initialize succeeded; its return value does.
    FormatData = std::move(writer);
    bool supported = false;
    Result = FormatData->IsRecorderSupported(recorder->Recorder.get(), supported);
    // An unsupported recorder can fail here while Result still holds a success code, so Result
    // alone does not tell the outcome.
    if (Failed(Result) || !supported) {
        ErrorText = "Recorder not supported";
        return false;
    }
    Result = FormatData->PutRecorder(recorder->Recorder.get());
    if (Failed(Result)) {
        // The cast prints a negative code as its unsigned bits: -2147467259 appears as 0x80004005.
        ErrorText = StringFormat("IDiscFormat2Data->put_Recorder Failed - Error:0x%08x",
                                 static_cast<uint32_t>(Result));
        return false;
    }
    Result = FormatData->PutClientName(clientName);
    if (Failed(Result)) {
        ErrorText = StringFormat("IDiscFormat2Data->put_ClientName Failed - Error:0x%08x",
                                 static_cast<uint32_t>(Result));
        return false;
    }
    Result = FormatData->GetSupportedMediaTypes(SupportedMediaTypes);
    if (Failed(Result)) {
        ErrorText = StringFormat("IDiscFormat2Data->get_SupportedMediaTypes Failed - Error:0x%08x",
                                 static_cast<uint32_t>(Result));
        return false;
    }
    return true;
}

HRESULT CDiscFormatData::GetCurrentPhysicalMediaType(int32_t& mediaType) {
    // Set first, so the caller reads a defined value even when there is no writer yet.
    mediaType = kMediaUnknown;
    if (!FormatData)
        return kPointer;
    return FormatData->GetCurrentPhysicalMediaType(mediaType);
}

bool CDiscFormatData::Burn(std::shared_ptr<ImageStream> stream, platform::HWND statusWindow) {
    // This early exit leaves ErrorText and Result as they were, so a message found there may
    // belong to an earlier call.
    if (!FormatData || !statusWindow || !stream)
        return false;
    // The member shares ownership of the stream, which keeps it alive during the write and after
    // this call returns.
    Stream = std::move(stream);
    StatusWindow = statusWindow;
    std::unique_ptr<CDiscFormatDataEvent> sink(CDiscFormatDataEvent::CreateEventSink());
    if (!sink) {
        ErrorText = "Unable to create event sink";
        return false;
    }
    if (!CDiscFormatDataEvent::ConnectDiscFormatData(sink.get(), FormatData.get())) {
        ErrorText = "Unable to connect event sink with interface";
        return false;
    }
    // The sink needs its window before Write starts, since Write is what gets its handler.
    sink->StatusWindow = statusWindow;
    FormatData->PutForceMediaToBeClosed(CloseMedia);
    Result = FormatData->Write(*Stream, sink->Handler());
    // The sink is released on success and failure alike, before the result is examined.
    sink.reset();
    if (Failed(Result)) {
        ErrorText =
            StringFormat("IDiscFormat2Data->Write Failed! Error: 0x%08x", static_cast<uint32_t>(Result));
        if (!FormatData->LastError().empty())
            ErrorText += " (" + FormatData->LastError() + ")";
        return false;
    }
    ErrorText.clear();
    return true;
}
