/*
 * Turns a study of plain files into stored bytes and back, and maintains its list of files.
 * GetSerializedSize and Serialize walk the same fields in the same order, so a field added to one
 * must be added to the other and to Deserialize. AddFile fills the three parallel lists and the
 * size total, and Deserialize goes through it, so a loaded study reflects the disk at that moment.
 */
#include "model/CUAManualStudyEntry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <stdexcept>
#include <type_traits>

namespace {

// The nine stored texts, in stored order.
template <typename Entry> auto StoredTexts(Entry& e) {
    // The double parentheses make decltype see the constness of the entry: a const entry yields
    // references to const strings for writing, a mutable one yields strings Deserialize can assign
    // to.
    return std::array<std::reference_wrapper<std::remove_reference_t<decltype((e.StudyInstanceUID))>>, 9>{
        e.StudyInstanceUID, e.PatientFirstName, e.PatientLastName,  e.ExtraText, e.StudyDate,
        e.Modality,         e.ModalityMfg,      e.StudyDescription, e.StudyType};
}

const std::string& At(const std::vector<std::string>& list, size_t index) {
    if (index >= list.size()) {
        // std::vector::at throws the same type but with the library's own text; this fixes the
        // message.
        throw std::out_of_range("invalid vector<T> subscript");
    }
    return list[index];
}

} // namespace

uint32_t CUAManualStudyEntry::GetSerializedSize() const {
    // Head (9), nine text lengths (36), file count (4).
    uint32_t size = kHeadSize + 9 * 4 + 4;
    for (const std::string& text : StoredTexts(*this)) {
        size += static_cast<uint32_t>(text.size());
    }
    for (size_t i = 0; i < FileNames.size(); ++i) {
        // 12 is three 4-byte lengths: directory "/a/", name "b.avi" and an empty metadata text
        // take 12 + 3 + 5 + 0 = 20 bytes.
        size +=
            12 + static_cast<uint32_t>(FileDirectories[i].size() + FileNames[i].size() + FileMetas[i].size());
    }
    return size;
}

uint32_t CUAManualStudyEntry::Serialize(std::span<uint8_t> buffer) const {
    CheckBuffer(buffer);
    size_t offset = 0;
    WriteHead(buffer.data(), offset, GetSerializedSize());
    for (const std::string& text : StoredTexts(*this)) {
        WriteString(buffer.data(), offset, text);
    }
    WriteUInt32(buffer.data(), offset, static_cast<uint32_t>(FileNames.size()));
    for (size_t i = 0; i < FileNames.size(); ++i) {
        WriteString(buffer.data(), offset, FileDirectories[i]);
        WriteString(buffer.data(), offset, FileNames[i]);
        WriteString(buffer.data(), offset, FileMetas[i]);
    }
    return static_cast<uint32_t>(offset);
}

void CUAManualStudyEntry::Deserialize(std::span<const uint8_t> bytes) {
    size_t offset = 0;
    Id = ReadUInt32(bytes, offset);
    for (std::string& text : StoredTexts(*this)) {
        text = ReadString(bytes, offset);
    }
    const uint32_t count = ReadUInt32(bytes, offset);
    for (uint32_t i = 0; i < count; ++i) {
        const std::string directory = ReadString(bytes, offset);
        const std::string name = ReadString(bytes, offset);
        const std::string meta = ReadString(bytes, offset);
        // The index is that of the shortened list, not i: when the second of three stored files is
        // gone, the third gets index 1. The three texts are read before this test so that a
        // dropped file still leaves offset at the next one.
        const int index = AddFile(directory, name);
        if (index >= 0) {
            FileMetas[static_cast<size_t>(index)] = meta;
        }
    }
    ExpectEnd(bytes, offset);
}

int CUAManualStudyEntry::AddFile(const std::string& directory, const std::string& name) {
    const std::string path = directory + name;
    // Only regular files count; devices, FIFOs and folders are not even opened, so a name read
    // from a tracking file cannot trigger a device or stall the caller.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return -1;
    }
    // The path may name something else by now; O_NONBLOCK keeps the open from waiting for a writer
    // should it have become a FIFO.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    // Asks again through the descriptor, which also makes info.st_size the size of the file really
    // opened.
    const bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    ::close(fd);
    if (!ok) {
        return -1;
    }
    TotalSizeKB += static_cast<uint32_t>(info.st_size / 1024);
    FileMetas.emplace_back();
    FileDirectories.push_back(directory);
    FileNames.push_back(name);
    return static_cast<int>(FileNames.size() - 1);
}

std::string CUAManualStudyEntry::GetFileName(size_t index) const {
    return At(FileNames, index);
}

std::string CUAManualStudyEntry::GetFileDirectory(size_t index) const {
    return At(FileDirectories, index);
}

std::string CUAManualStudyEntry::GetFileMeta(size_t index) const {
    return At(FileMetas, index);
}
