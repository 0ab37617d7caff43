// DICOM element overwrites an upload order asks for, applied to every DICOM file before it leaves
// the site. Built from "tag=value,tag=value"; a tag is decimal group * 65536 + element (1048592 for
// the patient's name) or a dictionary name such as PatientName.
#pragma once

#include "transfer/blocks/DownloadedFileEditor.h"

#include <cstdint>
#include <map>
#include <string>

class DicomTagModifications {
public:
    explicit DicomTagModifications(const std::string& list);

    // Adds "tag=value" (everything after the first "=" is the value). Items without "=" and items
    // whose tag is neither a number of 1 or more nor a dictionary name are refused (false).
    bool AddItem(const std::string& item);
    // The replacement for that tag (looked up by its decimal text), or the default.
    std::string GetValue(uint16_t group, uint16_t element, const std::string& defaultValue) const;
    // One line per item, "\t<tag>\t<value>\n", in key order.
    std::string Dump() const;
    // Loads `source`, sets every item and writes the result to `target`. False, with `target` left
    // as it was, when the source cannot be loaded or the result cannot be written.
    bool ApplyToFile(const std::string& source, const std::string& target);

    std::map<std::string, std::string> Items;

private:
    DownloadedFileEditor m_editor;
};
