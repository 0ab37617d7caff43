// The SOP Instance UIDs of the DICOM files below a folder: what a PACS received, compared with
// what was offered, whatever the file names.
#pragma once

#include <filesystem>
#include <set>
#include <string>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

namespace outputtest {

inline std::multiset<std::string> InstanceUids(const std::string& folder) {
    std::multiset<std::string> uids;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        DcmFileFormat file;
        OFString uid;
        if (entry.is_regular_file() && file.loadFile(entry.path().c_str()).good() &&
            file.getDataset()->findAndGetOFString(DCM_SOPInstanceUID, uid).good())
            uids.insert(uid.c_str());
    }
    return uids;
}

} // namespace outputtest
