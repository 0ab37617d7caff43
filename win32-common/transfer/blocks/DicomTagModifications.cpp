/*
 * Turns a "tag=value" list into a map of element overwrites and applies that map to DICOM files.
 * AddItem checks each tag but keeps its text as the key, and lookup, dump and file edits all read
 * that one map. ApplyToFile loads, edits and saves through a single editor member, so calls on one
 * object must not overlap.
 */
#include "transfer/blocks/DicomTagModifications.h"

#include "DovrelBase/cpp/StringFormat.h"
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>

#include <cstdint>
#include <cstdlib>

DicomTagModifications::DicomTagModifications(const std::string& list) {
    size_t position = 0;
    while (position <= list.size()) {
        const size_t comma = list.find(',', position);
        if (comma == std::string::npos) {
            break;
        }
        AddItem(list.substr(position, comma - position));
        position = comma + 1;
    }
    // Takes the last item, which no comma ends; after a trailing comma position equals the size
    // and nothing is added.
    if (position < list.size()) {
        AddItem(list.substr(position));
    }
}

bool DicomTagModifications::AddItem(const std::string& item) {
    const size_t equals = item.find('=');
    if (equals == std::string::npos) {
        return false;
    }
    const std::string key = item.substr(0, equals);
    DcmTagKey tag;
    if (!DownloadedFileEditor::ReadTagText(key, tag)) {
        return false;
    }
    // A repeated key keeps the later value.
    Items[key] = item.substr(equals + 1);
    return true;
}

std::string DicomTagModifications::GetValue(uint16_t group, uint16_t element,
                                            const std::string& defaultValue) const {
    // Group and element as signed 16-bit numbers, combined in 32 bits.
    const int32_t number = static_cast<int32_t>(static_cast<int16_t>(group)) * 65536 +
                           static_cast<int32_t>(static_cast<int16_t>(element));
    // Group 0x0010 with element 0x0010 gives 16 * 65536 + 16, so the key looked up is "1048592".
    const auto found = Items.find(std::to_string(number));
    return found == Items.end() ? defaultValue : found->second;
}

std::string DicomTagModifications::Dump() const {
    std::string text;
    for (const auto& [key, value] : Items) {
        text += StringFormat("\t%s\t<%s>\n", key.c_str(), value.c_str());
    }
    return text;
}

bool DicomTagModifications::ApplyToFile(const std::string& source, const std::string& target) {
    if (!m_editor.LoadDicomFile(source)) {
        return false;
    }
    for (const auto& [key, value] : Items) {
        m_editor.ModifyTag(key, value);
    }
    return m_editor.SaveDicomFile(target);
}
