// DICOM editing of the files a DownloadParser wrote: element changes and the change to Explicit
// VR Little Endian.
#include "transfer/blocks/DownloadParser.h"

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StopWatch.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/XmlText.h"
#include "model/DicomLengthCheck.h"
#include "model/DicomLib.h"
#include "platform/core/FileDescriptor.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dctk.h>
#include <dcmtk/dcmjpeg/djdecode.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <unistd.h>
#include <unordered_map>

namespace {

std::string ConditionText(const OFCondition& condition) {
    return StringFormat("0x%04x:0x%04x: %s", condition.module(), condition.code(), condition.text());
}

// The JPEG and RLE decoders are registered once per process: the codec list is shared by every
// thread, and registering is not safe to race.
void RegisterDecoders() {
    static std::once_flag once;
    std::call_once(once, [] {
        DJDecoderRegistration::registerCodecs(EDC_photometricInterpretation, EUC_default, EPC_default,
                                              OFTrue);
        DcmRLEDecoderRegistration::registerCodecs();
    });
}

// Saves the file format to `path` through a new temporary file, so that a failed write never
// leaves a partial file in place of the old one. A split file not yet placed (`held`, through the
// name of its temporary file, SplitFileTemporaries::CurrentName) gets its new version as its
// temporary file instead.
OFCondition SaveReplacing(DcmFileFormat& fileFormat, const std::string& path, E_TransferSyntax syntax,
                          E_PaddingEncoding padding, const DownloadParser::HeldSplitFile* held,
                          platform::Durability durability) {
    const bool working = held != nullptr && path.rfind("/proc/self/fd/", 0) == 0;
    platform::TemporaryOutputFile temporary;
    if (!temporary.Create(working ? held->file.Path() : path, durability,
                          platform::TargetFolder::MadeOnCommit))
        return EC_InvalidStream;
    OFCondition condition = fileFormat.saveFile(temporary.PathForWriters().c_str(), syntax,
                                                EET_ExplicitLength, EGL_recalcGL, padding);
    if (condition.good() &&
        !(working ? held->temporaries.ReplaceWorking(held->file, temporary) : temporary.Commit())) {
        condition = EC_InvalidStream;
    }
    return condition;
}

// Names the split file held for the saves of one file's change, and none once it is done.
class HeldSplitFileScope {
public:
    HeldSplitFileScope(const DownloadParser::HeldSplitFile*& slot, const DownloadParser::HeldSplitFile* held)
        : m_slot(slot) {
        m_slot = held;
    }
    ~HeldSplitFileScope() { m_slot = nullptr; }
    HeldSplitFileScope(const HeldSplitFileScope&) = delete;
    HeldSplitFileScope& operator=(const HeldSplitFileScope&) = delete;

private:
    const DownloadParser::HeldSplitFile*& m_slot;
};

} // namespace

bool DownloadParser::LoadDicomFile(const std::string& path) {
    FileFormat = std::make_unique<DcmFileFormat>();
    DataSet = nullptr;
    OFCondition condition = DicomLengthCheck::LoadFile(*FileFormat, path);
    if (condition.good()) {
        // Read every value now, so the file itself may be replaced afterwards.
        condition = FileFormat->loadAllDataIntoMemory();
    }
    if (condition.bad()) {
        Log(kLogError,
            StringFormat("%s - Failed to load DICOM file <%s> error <%s>", "DownloadParser::LoadDicomFile",
                         path.c_str(), ConditionText(condition).c_str()));
        return false;
    }
    DataSet = FileFormat->getDataset();
    OriginalTransferSyntax = DataSet->getOriginalXfer();
    return true;
}

int DownloadParser::ReadTransferSyntax(const std::string& path) {
    DcmFileFormat fileFormat;
    if (DicomLengthCheck::LoadFile(fileFormat, path).bad()) {
        return -1;
    }
    return fileFormat.getDataset()->getOriginalXfer();
}

bool DownloadParser::ReadTagText(const std::string& tagText, DcmTagKey& key) {
    // Decimal group * 65536 + element, read up to the first non-digit; anything not starting with
    // a positive number is a dictionary name.
    unsigned long long number = 0;
    size_t position = 0;
    while (position < tagText.size() && std::isspace(static_cast<unsigned char>(tagText[position])) != 0) {
        ++position;
    }
    for (size_t digits = 0; position < tagText.size() && tagText[position] >= '0' && tagText[position] <= '9';
         ++position) {
        if (++digits > 12) {
            return false;
        }
        number = number * 10 + static_cast<unsigned>(tagText[position] - '0');
    }
    if (number >= 1 && number <= 0xFFFFFFFFull) {
        key.set(static_cast<Uint16>(number / 65536), static_cast<Uint16>(number % 65536));
        return true;
    }
    if (number > 0xFFFFFFFFull) {
        return false;
    }
    key = DicomLib::GetTagKey(tagText);
    return !(key.getGroup() == 0xFFFF && key.getElement() == 0xFFFF);
}

int DownloadParser::Modify(const std::string& modifications) {
    const char* where = "DownloadParser::Modify";
    StopWatch runWatch;
    runWatch.Start();
    Log(kLogDebug, StringFormat("%s - Apply modification\n%s", where, modifications.c_str()));
    const std::vector<std::pair<DcmTagKey, std::string>> changes = ReadModifications(modifications);

    for (const std::string& file : OutputFiles) {
        StopWatch fileWatch;
        fileWatch.Start();
        // A split file is changed only once its parts join up from its start (see SplitFileAssembly); a
        // part still missing at its end leaves it unreadable, so it is changed when that part comes.
        // It is held meanwhile: no part of it is written, and it is not placed, while it changes.
        const bool split = SplitFileParts != nullptr && SplitFileParts->IsSplitFile(file);
        std::optional<HeldSplitFile> held;
        if (split) {
            held.emplace(SplitFileParts->Temporaries(), SplitFileParts->Temporaries().HoldFile(file));
            if (!SplitFileParts->Assembly().JoinsUpFromStart(file)) {
                Log(kLogInfo, StringFormat("%s - <%s> still misses parts; changed when they arrive", where,
                                           file.c_str()));
                continue;
            }
        }
        // A split file is still under its temporary name (see SplitFileTemporaries).
        const std::string current = split ? held->temporaries.CurrentName(held->file) : file;
        const HeldSplitFileScope scope(m_heldSplitFile, held ? &*held : nullptr);
        if (split && !DicomLengthCheck::EndsInside(current)) {
            Log(kLogInfo, StringFormat("%s - <%s> still misses its last part(s); changed when they arrive",
                                       where, file.c_str()));
            continue;
        }
        // The server's change may be the patient's identity: a file it cannot be made to is never
        // delivered as it came.
        std::string refused;
        try {
            if (!LoadDicomFile(current)) {
                refused = "it is not a readable DICOM file";
            } else {
                for (const auto& [key, value] : changes) {
                    ModifyElement(key, DataSet, value);
                }
                if (!SaveDicomFile(current)) {
                    refused = "it cannot be written back";
                } else if (split) {
                    SplitFileParts->Assembly().MarkRewritten(file);
                }
            }
        } catch (const std::exception& error) {
            // The toolkit throws at some damaged values (a text shorter than it says); the others
            // still get their changes.
            refused = StringFormat("it is damaged (%.256s)", error.what());
        }
        if (!refused.empty() && split) {
            // Its parts may not all have come yet: judged once the download has every part.
            Log(kLogInfo, StringFormat("%s - <%s>: the server's changes cannot be made yet, %s", where,
                                       file.c_str(), refused.c_str()));
            SplitFileParts->Assembly().MarkChangesPending(file);
        } else if (!refused.empty()) {
            Log(kLogError, StringFormat("%s - <%s>: the server's changes cannot be made, %s; left unchanged",
                                        where, file.c_str(), refused.c_str()));
            NotChanged.emplace_back(file, refused);
        }
        if (ModifyTrace) {
            Log(kLogDebug, StringFormat("%s - Modified <%s> in <%lld> milliseconds\n", where, file.c_str(),
                                        static_cast<long long>(fileWatch.GetElapsedMilliseconds())));
        }
    }
    if (Logger != nullptr) {
        LogTimer(where, "ALL", static_cast<int>(OutputFiles.size()), runWatch);
    }
    return static_cast<int>(OutputFiles.size());
}

std::vector<std::pair<DcmTagKey, std::string>>
DownloadParser::ReadModifications(const std::string& modifications) {
    // The list is read once, in one pass over its text, whatever the number of files it changes.
    std::vector<std::pair<DcmTagKey, std::string>> changes;
    std::unordered_map<std::string, std::optional<DcmTagKey>> keys; // none: refused
    const std::string list = GetXmlValue(modifications, "Modifications");
    int position = 0;
    while (position >= 0) {
        const std::string modification = GetXmlValueAt(list, "Modification", position);
        if (position < 0) {
            break;
        }
        const std::string tagText = GetXmlValue(modification, "Tag");
        // A dictionary name is looked up through the whole dictionary: each is looked up once.
        auto [known, added] = keys.try_emplace(tagText, DcmTagKey());
        if (added && !ReadTagText(tagText, *known->second)) {
            known->second.reset();
            Log(kLogError,
                StringFormat("%s - Tag <%s> is neither a tag number nor a dictionary name; change refused",
                             "DownloadParser::Modify", tagText.c_str()));
        }
        if (known->second) {
            changes.emplace_back(*known->second, GetXmlValue(modification, "Value"));
        }
    }
    return changes;
}

bool DownloadParser::ModifyTag(const std::string& tagText, const std::string& value) {
    DcmTagKey key;
    if (!ReadTagText(tagText, key)) {
        Log(kLogError,
            StringFormat("%s - Tag <%s> is neither a tag number nor a dictionary name; change refused",
                         "DownloadParser::ModifyTag", tagText.c_str()));
        return false;
    }
    return ModifyElement(key, DataSet, value).good();
}

bool DownloadParser::FindPrivateCreator(DcmDataset* dataSet, const DcmTagKey& key, std::string& creator) {
    if (dataSet == nullptr) {
        return false;
    }
    OFString text;
    const DcmTagKey creatorKey(key.getGroup(), static_cast<Uint16>(key.getElement() >> 8));
    if (dataSet->findAndGetOFString(creatorKey, text).bad() || text.empty()) {
        return false;
    }
    creator = text.c_str();
    return true;
}

OFCondition DownloadParser::ModifyElement(const DcmTagKey& key, DcmDataset* dataSet,
                                          const std::string& value) {
    const char* where = "DownloadParser::Modify";
    DcmTag tag(key);
    bool known = false;
    {
        const DcmDataDictionary& dictionary = dcmDataDict.rdlock();
        const DcmDictEntry* entry = dictionary.findEntry(key, nullptr);
        if (entry != nullptr) {
            tag.setVR(entry->getVR());
            known = true;
        }
        dcmDataDict.rdunlock();
    }
    std::string putValue = value;
    if (!known && (key.getGroup() & 1) != 0) {
        std::string creator;
        bool found = false;
        if (FindPrivateCreator(dataSet, key, creator)) {
            tag.setPrivateCreator(creator.c_str());
            tag.lookupVRinDictionary();
            found = tag.getEVR() != EVR_UNKNOWN && tag.getEVR() != EVR_UN;
        }
        if (!found) {
            tag.setVR(DcmVR(EVR_LO));
        }
    } else if (!known) {
        Log(kLogWarn,
            StringFormat("%s - Warning: Tag (%s) not in dictionary! Setting to VR=UN with empty value", where,
                         tag.toString().c_str()));
        putValue.clear();
    }

    DcmElement* element = nullptr;
    OFCondition condition =
        dataSet == nullptr ? EC_IllegalCall : DcmItem::newDicomElementWithVR(element, tag);
    if (condition.bad() || element == nullptr) {
        if (condition.good()) {
            condition = EC_MemoryExhausted;
        }
        Log(kLogError, StringFormat("%s - Failed to create new DicomElement error <%s>", where,
                                    ConditionText(condition).c_str()));
        return condition;
    }
    // The value goes in before the element replaces the old one, so a value the element cannot
    // take leaves the data set as it was.
    condition = StartModify(element, putValue);
    if (condition.bad()) {
        delete element;
        return condition;
    }
    condition = dataSet->insert(element, OFTrue, OFFalse);
    if (condition.bad()) {
        delete element;
        Log(kLogError, StringFormat("%s - Failed to insert DicomElement error <%s>", where,
                                    ConditionText(condition).c_str()));
    }
    return condition;
}

OFCondition DownloadParser::StartModify(DcmElement* element, const std::string& value) {
    OFCondition condition = element->putString(value.c_str(), static_cast<Uint32>(value.size()));
    if (condition.bad()) {
        Log(kLogError, StringFormat("%s - PutString failed with error <%s>", "DownloadParser::StartModify",
                                    ConditionText(condition).c_str()));
    }
    return condition;
}

bool DownloadParser::ConvertImage(int targetSyntax, const std::string& path) {
    const char* where = "DownloadParser::ConvertImage";
    if (DataSet == nullptr) {
        return false;
    }
    StopWatch watch;
    watch.Start();
    const E_TransferSyntax target = static_cast<E_TransferSyntax>(targetSyntax);
    if (DataSet->getOriginalXfer() == target) {
        if (ModifyTrace) {
            Log(kLogDebug, StringFormat("%s - Already In Proper Output Format [%d]", where, targetSyntax));
        }
        return false;
    }
    if (!CodecsRegistered) {
        RegisterDecoders();
        CodecsRegistered = true;
    }
    OFCondition condition = DataSet->chooseRepresentation(target, nullptr);
    if (condition.bad()) {
        Log(kLogError, StringFormat("%s - Error decompressing file <%s>", where, condition.text()));
        return false;
    }
    if (!DataSet->canWriteXfer(target)) {
        Log(kLogError, StringFormat("%s - Error - no conversion to transfer syntax <%s>", where,
                                    DcmXfer(target).getXferName()));
        return false;
    }
    Log(kLogDebug, StringFormat("%s - Loading Image...", where));
    FileFormat->loadAllDataIntoMemory();
    Log(kLogDebug, StringFormat("%s - Saving Image...", where));
    condition = SaveReplacing(*FileFormat, path, target, EPD_noChange, m_heldSplitFile, OutputDurability);
    if (condition.bad()) {
        Log(kLogError,
            StringFormat("%s - Error - writing file [%s/%s]", where, condition.text(), path.c_str()));
        return false;
    }
    if (Logger != nullptr) {
        LogTimer(where, path, 1, watch);
    }
    Log(kLogInfo, StringFormat("%s - Transcoding Completed for Image, took <%lld> ms", where,
                               static_cast<long long>(watch.GetElapsedMilliseconds())));
    return true;
}

bool DownloadParser::SaveDicomFile(const std::string& path) {
    const char* where = "DownloadParser::SaveDicomFile";
    if (DataSet == nullptr || FileFormat == nullptr) {
        Log(kLogError, StringFormat("%s - No DICOM file loaded; <%s> not written", where, path.c_str()));
        return false;
    }
    if (TargetTransferSyntax != -1) {
        if (TargetTransferSyntax != OriginalTransferSyntax) {
            TransferSyntaxAdjusted = true;
        }
        if (ModifyTrace) {
            Log(kLogInfo, StringFormat("%s - Adjusted TS : <%d>", where, TransferSyntaxAdjusted ? 1 : 0));
        }
        if (ConvertImage(TargetTransferSyntax, path)) {
            return true;
        }
    }
    const OFCondition condition =
        SaveReplacing(*FileFormat, path, static_cast<E_TransferSyntax>(OriginalTransferSyntax),
                      EPD_withoutPadding, m_heldSplitFile, OutputDurability);
    if (condition.bad()) {
        Log(kLogError, StringFormat("%s - Failed to save DICOM file <%s> error <%s>", where, path.c_str(),
                                    ConditionText(condition).c_str()));
        return false;
    }
    return true;
}
