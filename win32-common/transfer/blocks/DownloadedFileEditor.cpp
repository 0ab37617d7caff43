/*
 * Applies a list of element changes from the server to downloaded DICOM files and writes the
 * results back, converting them to a target transfer syntax where one is set. Modify parses the
 * XML list once, then takes each file through load, edit in memory and save. The loaded file
 * format, its data set and its original transfer syntax are shared state: LoadDicomFile must
 * succeed before ModifyTag, ConvertImage or SaveDicomFile can do anything. Split files, whose
 * parts may still be arriving, are held while they change, and are skipped or marked pending where
 * a whole file would be reported as not changed.
 */
#include "transfer/blocks/DownloadedFileEditor.h"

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
    // Each editor also keeps its own m_codecsRegistered, but that only saves the call; this flag
    // is what makes two editors on different threads register once, the later one waiting until
    // the first is done.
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
                          E_PaddingEncoding padding, const DownloadedFileEditor::HeldSplitFile* held,
                          platform::Durability durability) {
    // Both conditions are needed: a split file may be held while the caller saves to an ordinary
    // path, and that save must be committed under that path like any other.
    const bool working = held != nullptr && path.rfind("/proc/self/fd/", 0) == 0;
    platform::TemporaryOutputFile temporary;
    // A /proc/self/fd/ name stands for an open descriptor and is no place to create a file, so the
    // temporary file is made for the split file's own path instead.
    if (!temporary.Create(working ? held->file.Path() : path, durability,
                          platform::TargetFolder::MadeOnCommit))
        return EC_InvalidStream;
    // Edits change element sizes, so group lengths are recalculated on writing instead of being
    // kept from the loaded file.
    OFCondition condition = fileFormat.saveFile(temporary.PathForWriters().c_str(), syntax,
                                                EET_ExplicitLength, EGL_recalcGL, padding);
    // The old file is replaced only after the whole new one was written; a failed write skips both
    // ReplaceWorking and Commit. A failed replacement gives the same EC_InvalidStream as a
    // temporary file that could not be created.
    if (condition.good() &&
        !(working ? held->temporaries.ReplaceWorking(held->file, temporary) : temporary.Commit())) {
        condition = EC_InvalidStream;
    }
    return condition;
}

// Names the split file held for the saves of one file's change, and none once it is done.
class HeldSplitFileScope {
public:
    // The slot is kept by reference and set to null at the end, not to its earlier value, so these
    // scopes must not be nested on one slot, and the slot must outlive the scope.
    HeldSplitFileScope(const DownloadedFileEditor::HeldSplitFile*& slot,
                       const DownloadedFileEditor::HeldSplitFile* held)
        : m_slot(slot) {
        m_slot = held;
    }
    ~HeldSplitFileScope() { m_slot = nullptr; }
    // A copy would clear the slot when it is destroyed, while the first scope still counts on it.
    HeldSplitFileScope(const HeldSplitFileScope&) = delete;
    HeldSplitFileScope& operator=(const HeldSplitFileScope&) = delete;

private:
    const DownloadedFileEditor::HeldSplitFile*& m_slot;
};

} // namespace

DownloadedFileEditor::DownloadedFileEditor() = default;

DownloadedFileEditor::DownloadedFileEditor(Options options) : m_options(std::move(options)) {}

DownloadedFileEditor::~DownloadedFileEditor() = default;

// Without a logger the message is dropped, so callers may log unconditionally; they still pay for
// formatting the text.
void DownloadedFileEditor::Log(int level, const std::string& text) {
    if (m_options.Logger != nullptr) {
        m_options.Logger->LogMessage(level, text);
    }
}

bool DownloadedFileEditor::LoadDicomFile(const std::string& path) {
    m_fileFormat = std::make_unique<DcmFileFormat>();
    // The old data set belonged to the file format just replaced. The pointer stays null if the
    // load fails, which is how ConvertImage, SaveDicomFile and ModifyElement notice that nothing
    // is loaded.
    m_dataSet = nullptr;
    OFCondition condition = DicomLengthCheck::LoadFile(*m_fileFormat, path);
    if (condition.good()) {
        // Read every value now, so the file itself may be replaced afterwards.
        condition = m_fileFormat->loadAllDataIntoMemory();
    }
    if (condition.bad()) {
        Log(kLogError, StringFormat("%s - Failed to load DICOM file <%s> error <%s>",
                                    "DownloadedFileEditor::LoadDicomFile", path.c_str(),
                                    ConditionText(condition).c_str()));
        return false;
    }
    // The data set is owned by m_fileFormat, so this pointer is valid only until the next load and
    // must not be deleted.
    m_dataSet = m_fileFormat->getDataset();
    // Remembered because SaveDicomFile falls back to this syntax when no conversion takes place.
    m_originalTransferSyntax = m_dataSet->getOriginalXfer();
    return true;
}

// Uses a file format of its own, so asking about another file does not disturb the one loaded for
// editing. A file that cannot be loaded gives -1.
int DownloadedFileEditor::ReadTransferSyntax(const std::string& path) {
    DcmFileFormat fileFormat;
    if (DicomLengthCheck::LoadFile(fileFormat, path).bad()) {
        return -1;
    }
    return fileFormat.getDataset()->getOriginalXfer();
}

// For example, "1048592" is 16 * 65536 + 16 and gives tag (0010,0010), and so does " 1048592 x",
// since leading spaces and trailing text are ignored. A false return means the text names no tag,
// and the change must be dropped.
bool DownloadedFileEditor::ReadTagText(const std::string& tagText, DcmTagKey& key) {
    // Decimal group * 65536 + element, read up to the first non-digit; anything not starting with
    // a positive number is a dictionary name.
    unsigned long long number = 0;
    size_t position = 0;
    while (position < tagText.size() && std::isspace(static_cast<unsigned char>(tagText[position])) != 0) {
        ++position;
    }
    for (size_t digits = 0; position < tagText.size() && tagText[position] >= '0' && tagText[position] <= '9';
         ++position) {
        // Twelve digits fit easily in 64 bits, so the sum below cannot overflow. Leading zeros
        // count towards the limit too.
        if (++digits > 12) {
            return false;
        }
        number = number * 10 + static_cast<unsigned>(tagText[position] - '0');
    }
    // The upper bound is the largest value that group and element can hold together, 65535 * 65536
    // + 65535; within it neither cast loses bits.
    if (number >= 1 && number <= 0xFFFFFFFFull) {
        key.set(static_cast<Uint16>(number / 65536), static_cast<Uint16>(number % 65536));
        return true;
    }
    // A number too large for a tag is refused here instead of being tried as a dictionary name.
    // Zero, which is also what text without leading digits gives, goes on to the lookup.
    if (number > 0xFFFFFFFFull) {
        return false;
    }
    key = DicomLib::GetTagKey(tagText);
    // The tag (FFFF,FFFF) is taken as the lookup's answer for an unknown name.
    return !(key.getGroup() == 0xFFFF && key.getElement() == 0xFFFF);
}

// Returns the number of files passed in, not the number changed: files skipped, pending or refused
// are counted as well. Refused whole files are found through DescribeNotChanged.
int DownloadedFileEditor::Modify(const std::string& modifications, const std::vector<std::string>& files) {
    const char* where = "DownloadedFileEditor::Modify";
    StopWatch runWatch;
    runWatch.Start();
    Log(kLogDebug, StringFormat("%s - Apply modification\n%s", where, modifications.c_str()));
    const std::vector<std::pair<DcmTagKey, std::string>> changes = ReadModifications(modifications);
    DownloadFileRegistry* const splitFiles = m_options.SplitFileParts.get();

    for (const std::string& file : files) {
        // A split file is changed only once its parts join up from its start (see SplitFileAssembly); a
        // part still missing at its end leaves it unreadable, so it is changed when that part comes.
        // It is held meanwhile: no part of it is written, and it is not placed, while it changes.
        const bool split = splitFiles != nullptr && splitFiles->IsSplitFile(file);
        // Declared outside the if so that the hold lasts for the whole pass of the loop, through
        // the save, and ends on each continue as well.
        std::optional<HeldSplitFile> held;
        if (split) {
            held.emplace(splitFiles->Temporaries(), splitFiles->Temporaries().HoldFile(file));
            // Asked only after the hold is taken, so no part can be written between this answer
            // and the change that relies on it.
            if (!splitFiles->Assembly().JoinsUpFromStart(file)) {
                Log(kLogInfo, StringFormat("%s - <%s> still misses parts; changed when they arrive", where,
                                           file.c_str()));
                continue;
            }
        }
        // A split file is still under its temporary name (see SplitFileTemporaries).
        const std::string current = split ? held->temporaries.CurrentName(held->file) : file;
        // Declared after `held`, so it is destroyed first: m_heldSplitFile is cleared before the
        // object it points to goes away.
        const HeldSplitFileScope scope(m_heldSplitFile, held ? &*held : nullptr);
        if (split && !DicomLengthCheck::EndsInside(current)) {
            Log(kLogInfo, StringFormat("%s - <%s> still misses its last part(s); changed when they arrive",
                                       where, file.c_str()));
            continue;
        }
        // The server's change may be the patient's identity: a file it cannot be made to is never
        // delivered as it came.
        std::string refused;
        // The try covers a single file, so damage in one does not stop the loop. If an edit
        // throws, the save is never reached and the file on disk keeps its old content.
        try {
            if (!LoadDicomFile(current)) {
                refused = "it is not a readable DICOM file";
            } else {
                for (const auto& [key, value] : changes) {
                    ModifyElement(key, m_dataSet, value);
                }
                if (!SaveDicomFile(current)) {
                    refused = "it cannot be written back";
                } else if (split) {
                    // Marked only once the new version has been saved; a failed save leads to
                    // MarkChangesPending below instead.
                    splitFiles->Assembly().MarkRewritten(file);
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
            splitFiles->Assembly().MarkChangesPending(file);
        } else if (!refused.empty()) {
            Log(kLogError, StringFormat("%s - <%s>: the server's changes cannot be made, %s; left unchanged",
                                        where, file.c_str(), refused.c_str()));
            // Entries add up over several calls of Modify, which does not empty the list first.
            m_notChanged.emplace_back(file, refused);
        }
    }
    if (m_options.Logger != nullptr) {
        LogTimer(where, "ALL", static_cast<int>(files.size()), runWatch);
    }
    return static_cast<int>(files.size());
}

// Empty text means no file was refused. Otherwise only the first file is named and the others are
// counted: with three entries the text ends in "(and 2 more file(s)); not delivered". Split files
// still pending are not included, as Modify does not put them in this list.
std::string DownloadedFileEditor::DescribeNotChanged() const {
    if (m_notChanged.empty()) {
        return std::string();
    }
    const auto& [first, cause] = m_notChanged.front();
    std::string text = "the server's changes cannot be made to " + first + ": " + cause;
    if (m_notChanged.size() > 1) {
        text += StringFormat(" (and %d more file(s))", static_cast<int>(m_notChanged.size() - 1));
    }
    return text + "; not delivered";
}

std::vector<std::pair<DcmTagKey, std::string>>
DownloadedFileEditor::ReadModifications(const std::string& modifications) {
    // The list is read once, in one pass over its text, whatever the number of files it changes.
    std::vector<std::pair<DcmTagKey, std::string>> changes;
    std::unordered_map<std::string, std::optional<DcmTagKey>> keys; // none: refused
    const std::string list = GetXmlValue(modifications, "Modifications");
    // GetXmlValueAt moves this position on past each entry it reads; a negative value says there
    // was no further entry, so the text returned with it is not used.
    int position = 0;
    while (position >= 0) {
        const std::string modification = GetXmlValueAt(list, "Modification", position);
        if (position < 0) {
            break;
        }
        const std::string tagText = GetXmlValue(modification, "Tag");
        // A dictionary name is looked up through the whole dictionary: each is looked up once.
        auto [known, added] = keys.try_emplace(tagText, DcmTagKey());
        // Only the first use of a tag text is parsed, straight into the map's entry. Resetting the
        // entry on failure keeps the text known as refused, so repeats are dropped without another
        // lookup or log line.
        if (added && !ReadTagText(tagText, *known->second)) {
            known->second.reset();
            Log(kLogError,
                StringFormat("%s - Tag <%s> is neither a tag number nor a dictionary name; change refused",
                             "DownloadedFileEditor::Modify", tagText.c_str()));
        }
        if (known->second) {
            // Changes keep the order of the list, and duplicates stay in it. As ModifyElement
            // replaces an existing element, the last accepted value for a tag is the one that
            // remains.
            changes.emplace_back(*known->second, GetXmlValue(modification, "Value"));
        }
    }
    return changes;
}

// Changes only the data set in memory: LoadDicomFile must come before it, and SaveDicomFile after
// it for the change to reach the disk. With nothing loaded it returns false.
bool DownloadedFileEditor::ModifyTag(const std::string& tagText, const std::string& value) {
    DcmTagKey key;
    if (!ReadTagText(tagText, key)) {
        Log(kLogError,
            StringFormat("%s - Tag <%s> is neither a tag number nor a dictionary name; change refused",
                         "DownloadedFileEditor::ModifyTag", tagText.c_str()));
        return false;
    }
    return ModifyElement(key, m_dataSet, value).good();
}

bool DownloadedFileEditor::FindPrivateCreator(DcmDataset* dataSet, const DcmTagKey& key,
                                              std::string& creator) {
    if (dataSet == nullptr) {
        return false;
    }
    OFString text;
    // The high byte of a private element number names the block its creator reserved: for
    // (0029,1010), 0x1010 >> 8 is 0x10, so the creator is read from (0029,0010).
    const DcmTagKey creatorKey(key.getGroup(), static_cast<Uint16>(key.getElement() >> 8));
    if (dataSet->findAndGetOFString(creatorKey, text).bad() || text.empty()) {
        return false;
    }
    creator = text.c_str();
    return true;
}

// The value representation (VR) is settled first, since it decides which element class is created
// and how the text is converted. It comes from the dictionary by tag alone, then for private tags
// from the dictionary with the private creator, and failing that is LO.
OFCondition DownloadedFileEditor::ModifyElement(const DcmTagKey& key, DcmDataset* dataSet,
                                                const std::string& value) {
    const char* where = "DownloadedFileEditor::Modify";
    DcmTag tag(key);
    bool known = false;
    {
        // The entry belongs to the dictionary and may be used only under the read lock, so its VR
        // is copied into the tag before unlocking. The lock is released before
        // lookupVRinDictionary below, which locks the dictionary itself.
        const DcmDataDictionary& dictionary = dcmDataDict.rdlock();
        const DcmDictEntry* entry = dictionary.findEntry(key, nullptr);
        if (entry != nullptr) {
            tag.setVR(entry->getVR());
            known = true;
        }
        dcmDataDict.rdunlock();
    }
    std::string putValue = value;
    // Odd group numbers are private. Their meaning depends on the creator, so the search without
    // one above does not settle them.
    if (!known && (key.getGroup() & 1) != 0) {
        std::string creator;
        bool found = false;
        if (FindPrivateCreator(dataSet, key, creator)) {
            tag.setPrivateCreator(creator.c_str());
            tag.lookupVRinDictionary();
            found = tag.getEVR() != EVR_UNKNOWN && tag.getEVR() != EVR_UN;
        }
        if (!found) {
            // LO is plain text, so the value of a private element with no known type is stored as
            // it was given.
            tag.setVR(DcmVR(EVR_LO));
        }
    } else if (!known) {
        Log(kLogWarn,
            StringFormat("%s - Warning: Tag (%s) not in dictionary! Setting to VR=UN with empty value", where,
                         tag.toString().c_str()));
        // An unknown tag in an even group has no type to convert the text to. The change still
        // goes on, but with no value, so an element already there ends up empty.
        putValue.clear();
    }

    DcmElement* element = nullptr;
    // The null check comes first, so nothing is allocated when there is no data set to take the
    // element.
    OFCondition condition =
        dataSet == nullptr ? EC_IllegalCall : DcmItem::newDicomElementWithVR(element, tag);
    if (condition.bad() || element == nullptr) {
        if (condition.good()) {
            // A good condition without an element would look like success to the caller, so it is
            // turned into an error.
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
        // The element belongs to this method until insert succeeds, so each failure before that
        // must delete it.
        delete element;
        return condition;
    }
    // OFTrue replaces an element that already has this tag. On success the data set owns the new
    // element, which must then not be deleted here.
    condition = dataSet->insert(element, OFTrue, OFFalse);
    if (condition.bad()) {
        delete element;
        Log(kLogError, StringFormat("%s - Failed to insert DicomElement error <%s>", where,
                                    ConditionText(condition).c_str()));
    }
    return condition;
}

// putString converts the text according to the element's VR: "512" becomes a 16-bit number in a US
// element but stays text in an LO one. Text that does not fit the VR can therefore fail here.
OFCondition DownloadedFileEditor::StartModify(DcmElement* element, const std::string& value) {
    OFCondition condition = element->putString(value.c_str(), static_cast<Uint32>(value.size()));
    if (condition.bad()) {
        Log(kLogError, StringFormat("%s - PutString failed with error <%s>",
                                    "DownloadedFileEditor::StartModify", ConditionText(condition).c_str()));
    }
    return condition;
}

// True means the file was converted and written. False covers both an error and a file already in
// the target syntax, so the caller must still save the file itself, as SaveDicomFile does.
bool DownloadedFileEditor::ConvertImage(int targetSyntax, const std::string& path) {
    const char* where = "DownloadedFileEditor::ConvertImage";
    if (m_dataSet == nullptr) {
        return false;
    }
    StopWatch watch;
    watch.Start();
    const E_TransferSyntax target = static_cast<E_TransferSyntax>(targetSyntax);
    if (m_dataSet->getOriginalXfer() == target) {
        return false;
    }
    if (!m_codecsRegistered) {
        RegisterDecoders();
        m_codecsRegistered = true;
    }
    // Converts the pixel data in memory, which for compressed images needs the decoders registered
    // above. Nothing on disk has changed yet, so the returns up to the save leave the file as it
    // was.
    OFCondition condition = m_dataSet->chooseRepresentation(target, nullptr);
    if (condition.bad()) {
        Log(kLogError, StringFormat("%s - Error decompressing file <%s>", where, condition.text()));
        return false;
    }
    // Checked before writing, because the data set must be writable in the target syntax as a
    // whole.
    if (!m_dataSet->canWriteXfer(target)) {
        Log(kLogError, StringFormat("%s - Error - no conversion to transfer syntax <%s>", where,
                                    DcmXfer(target).getXferName()));
        return false;
    }
    Log(kLogDebug, StringFormat("%s - Loading Image...", where));
    m_fileFormat->loadAllDataIntoMemory();
    Log(kLogDebug, StringFormat("%s - Saving Image...", where));
    condition =
        SaveReplacing(*m_fileFormat, path, target, EPD_noChange, m_heldSplitFile, m_options.OutputDurability);
    if (condition.bad()) {
        Log(kLogError,
            StringFormat("%s - Error - writing file [%s/%s]", where, condition.text(), path.c_str()));
        return false;
    }
    if (m_options.Logger != nullptr) {
        LogTimer(where, path, 1, watch);
    }
    Log(kLogInfo, StringFormat("%s - Transcoding Completed for Image, took <%lld> ms", where,
                               static_cast<long long>(watch.GetElapsedMilliseconds())));
    return true;
}

// Writes the loaded file to `path`, which need not be where it was loaded from. Modify passes the
// current name of a split file, and SaveReplacing then replaces its temporary file.
bool DownloadedFileEditor::SaveDicomFile(const std::string& path) {
    const char* where = "DownloadedFileEditor::SaveDicomFile";
    if (m_dataSet == nullptr || m_fileFormat == nullptr) {
        Log(kLogError, StringFormat("%s - No DICOM file loaded; <%s> not written", where, path.c_str()));
        return false;
    }
    // A target of -1 means that files keep the transfer syntax they came in.
    if (m_options.TargetTransferSyntax != -1) {
        if (m_options.TargetTransferSyntax != m_originalTransferSyntax) {
            m_transferSyntaxAdjusted = true;
        }
        if (ConvertImage(m_options.TargetTransferSyntax, path)) {
            return true;
        }
    }
    // Reached without a target, when the file already has the target syntax, or when the
    // conversion failed. In each case the edits are still saved, in the syntax the file was loaded
    // with.
    const OFCondition condition =
        SaveReplacing(*m_fileFormat, path, static_cast<E_TransferSyntax>(m_originalTransferSyntax),
                      EPD_withoutPadding, m_heldSplitFile, m_options.OutputDurability);
    if (condition.bad()) {
        Log(kLogError, StringFormat("%s - Failed to save DICOM file <%s> error <%s>", where, path.c_str(),
                                    ConditionText(condition).c_str()));
        return false;
    }
    return true;
}
