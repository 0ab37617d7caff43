// DICOM dictionary and association helpers.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>
#include <dcmtk/dcmnet/assoc.h>

#include <string>
#include <thread>

class CLog;

namespace DicomLib {

// The tag whose dictionary name is `name` ("PatientName" gives (0010,0010)); (FFFF,FFFF) when
// the data dictionary has no such name.
DcmTagKey GetTagKey(const std::string& name);

// Loads DCMTK's data dictionary on a thread of its own, so that the program's first DICOM work
// finds it ready instead of waiting for it; joined when the returned thread is destroyed.
std::jthread LoadDictionaryInBackground();

// Readable description of a rejected association:
// "Result: <result>, Source: <source>\nReason: <reason>", or "T_ASC_RejectParameters is NULL"
// (logged to `logger` at error level when one is given) for null parameters.
std::string GetRejectParameters(const T_ASC_RejectParameters* parameters, CLog* logger);

} // namespace DicomLib
