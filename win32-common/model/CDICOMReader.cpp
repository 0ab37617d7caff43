#include "model/CDICOMReader.h"
#include "platform/core/FileDescriptor.h"

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "model/DicomFileStream.h"
#include "model/DicomLengthCheck.h"
#include "model/FileBytes.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcmetinf.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>

namespace {

// Bytes read from the start of a file before it is parsed: enough for its preamble, its meta
// group and the start of its data set.
constexpr size_t kHeadSize = 8192;

constexpr const char* kWhere = "CDICOMReader::isDICOM";

// True for a DICOMDIR: its file header names the directory storage class, or its data set opens
// a directory-record sequence (explicit little endian) near the start. Elements of a directory
// file come in group order, and the record sequence is the last the judgement may read.
bool IsDirectoryFile(std::string_view head) {
    head = head.substr(0, 4096);
    // The class UID ends the value or is followed by its padding, never by more of a UID.
    static constexpr std::string_view kDirectoryClass = "1.2.840.10008.1.3.10";
    for (size_t at = head.find(kDirectoryClass); at != std::string_view::npos;
         at = head.find(kDirectoryClass, at + 1)) {
        const size_t after = at + kDirectoryClass.size();
        if (after == head.size() ||
            (head[after] != '.' && !std::isdigit(static_cast<unsigned char>(head[after]))))
            return true;
    }
    static constexpr std::string_view kRecordSequence("\x04\x00\x20\x12SQ", 6);
    return head.find(kRecordSequence) != std::string_view::npos;
}

} // namespace

CDICOMReader::CDICOMReader() = default;

CDICOMReader::CDICOMReader(CLog* logger) : Logger(logger) {}

CDICOMReader::~CDICOMReader() = default;

bool CDICOMReader::ReadHead(const std::string& path) {
    Head.clear();
    Size = 0;
    HeadFile = platform::FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!HeadFile.Valid())
        return false;
    struct stat status {};
    if (::fstat(HeadFile.Get(), &status) == 0)
        Size = static_cast<uint64_t>(status.st_size);
    // A file shorter than the head is read in one call, without a second one to find its end
    // (a file whose size says nothing, as some system files, is read as far as the head goes).
    Head.resize(Size > 0 ? static_cast<size_t>(std::min<uint64_t>(Size, kHeadSize)) : kHeadSize);
    // A read that fails (a pipe with nothing in it) leaves an empty head: no DICOM file.
    Head.resize(static_cast<size_t>(
        std::max<int64_t>(platform::ReadUpTo(HeadFile.Get(), Head.data(), Head.size()), 0)));
    return true;
}

bool CDICOMReader::HeadMayBeDicom() const {
    const std::string_view head(Head);
    for (const size_t at : {size_t{128}, size_t{0}}) {
        if (head.size() >= at + 4 && head.substr(at, 4) == "DICM")
            return true;
    }
    // Without the file header the data set starts at once, with an element of a low even group
    // (identification, group 0008, in every real file), in either byte order: its tag holds a zero
    // byte beside the group's low byte. No text file starts so, nor any common kind of binary file.
    if (head.size() < 8)
        return false;
    const auto first = static_cast<unsigned char>(head[0]);
    const auto second = static_cast<unsigned char>(head[1]);
    const auto evenLowGroup = [](unsigned char high, unsigned char low) { return high == 0 && low % 2 == 0; };
    return evenLowGroup(second, first) || evenLowGroup(first, second);
}

Outcome CDICOMReader::Admit(FileBytes& bytes) const {
    return DicomLengthCheck::Fits(Path, bytes);
}

bool CDICOMReader::Load(FileBytes& bytes, const DcmTagKey& stop) {
    DicomFileStream stream(bytes, Path);
    if (stream.status().bad() || clear().bad())
        return false;
    setReadMode(ERM_autoDetect);
    transferInit();
    const OFCondition read = readUntilTag(stream, EXS_Unknown, EGL_noChange, kMaxReadLength, stop);
    transferEnd();
    return read.good();
}

bool CDICOMReader::ReadAndLoad() {
    if (!(Readable = ReadHead(Path)))
        return false; // what cannot be opened cannot be loaded either
    if (!HeadMayBeDicom())
        return false; // not given to the toolkit, whose lines about a file that is none would say nothing
    // The guard and the toolkit read the file through the same bytes: it is opened once, and a file
    // that fits in its head is read once.
    FileBytes bytes(HeadFile.Get(), Head, Size);
    if (const Outcome admitted = Admit(bytes); !admitted) {
        LogTo(Logger, kLogWarn,
              StringFormat("%s - <%s> is not read: %s", kWhere, Path.c_str(), admitted.Words().c_str()));
        return false;
    }
    // A directory file holds no image: its reading stops before the directory records, whose
    // damaged forms leak inside DCMTK at every file judged.
    return Load(bytes, IsDirectoryFile(Head) ? DCM_DirectoryRecordSequence : DCM_UndefinedTagKey);
}

bool CDICOMReader::isDICOM(const std::string& path) {
    Path = path;
    bool loaded = false;
    try {
        loaded = ReadAndLoad();
    } catch (const std::exception& e) {
        LogTo(Logger, kLogWarn, StringFormat("%s - Exception <%.256s>", kWhere, e.what()));
    } catch (...) {
        LogTo(Logger, kLogWarn, StringFormat("%s - Exception <%s>", kWhere, "unknown"));
    }
    Head.clear();
    HeadFile.Close();
    if (!loaded) {
        // Whatever a failed load read (or what the previous file left) must not answer for
        // this file.
        if (DcmDataset* dataset = getDataset()) {
            dataset->clear();
        }
        if (DcmMetaInfo* metaInfo = getMetaInfo()) {
            metaInfo->clear();
        }
    }
    return loaded;
}

std::string CDICOMReader::GetTagValue(uint16_t group, uint16_t element) {
    DataSet = getDataset();
    if (DataSet == nullptr) {
        return kNoData;
    }
    DcmElement* found = nullptr;
    if (DataSet->findAndGetElement(DcmTagKey(group, element), found, OFFalse).bad() || found == nullptr) {
        return kNoData;
    }
    const unsigned long count = found->getVM();
    if (count == 0 || found->getLength() == 0) {
        return std::string(); // present without a value
    }
    if (count > 1 && found->isaString()) {
        return JoinedTextValues(*found);
    }
    // One text value, or the values of a binary element, each read in place.
    std::string result = kNoData;
    for (unsigned long position = 0; position < count; ++position) {
        OFString value;
        if (found->getOFString(value, position).bad()) {
            break;
        }
        if (position == 0) {
            result.clear();
        } else {
            result += '\\';
        }
        result.append(value.c_str(), value.length());
    }
    return result;
}

std::string CDICOMReader::JoinedTextValues(DcmElement& found) {
    // The toolkit reads one value of a text by copying and scanning the whole text, so reading
    // each in turn would cost the square of its length. The text is taken once and split here;
    // each value is then read from an element of the same kind that holds it alone, followed by
    // an empty value unless it is the last: the toolkit pads and trims it as in place, where only
    // the end of the whole text loses its padding.
    char* text = nullptr;
    Uint32 length = 0;
    if (found.getString(text, length).bad() || text == nullptr) {
        return kNoData;
    }
    DcmElement* created = nullptr;
    if (DcmItem::newDicomElementWithVR(created, found.getTag()).bad() || created == nullptr) {
        return kNoData;
    }
    const std::unique_ptr<DcmElement> single(created);
    const std::string_view all(text, length);
    std::string result;
    result.reserve(all.size());
    std::string piece;
    for (size_t start = 0;;) {
        const size_t end = std::min(all.find('\\', start), all.size());
        piece.assign(all.substr(start, end - start));
        if (end < all.size()) {
            piece += '\\';
        }
        OFString value;
        if (single->putString(piece.data(), static_cast<Uint32>(piece.size())).good() &&
            single->getOFString(value, 0).good()) {
            result.append(value.c_str(), value.length());
        }
        if (end == all.size()) {
            return result;
        }
        result += '\\';
        start = end + 1;
    }
}

std::string CDICOMReader::GetTagValueByKey(const std::string& key) {
    const auto number = static_cast<uint32_t>(std::strtoll(key.c_str(), nullptr, 10));
    return GetTagValue(static_cast<uint16_t>(number >> 16), static_cast<uint16_t>(number & 0xFFFF));
}
