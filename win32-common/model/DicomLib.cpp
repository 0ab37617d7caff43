/*
 * Looks up tags in DCMTK's global data dictionary and puts the numeric fields of an association
 * rejection into words. The tag look-up and the background load share dcmDataDict and pair each
 * read lock with its release. The rejection text is built from raw integers, so a value without a
 * case stays UNKNOWN.
 */
#include "model/DicomLib.h"

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"

#include <dcmtk/dcmdata/dcdicent.h>

#include <cstring>
#include <dcmtk/dcmdata/dcdict.h>

namespace {

// The raw number of an enumeration field: a peer may send values the enumeration does not
// name, so the field is read as the integer it holds.
template <typename Enum> int RawValue(const Enum& field) {
    // The copy below writes as many bytes as an int has, so an enumeration of another size must
    // not compile: it would be read past its end or only in part.
    static_assert(sizeof(Enum) == sizeof(int));
    int value = 0;
    std::memcpy(&value, &field, sizeof value);
    return value;
}

} // namespace

namespace DicomLib {

DcmTagKey GetTagKey(const std::string& name) {
    DcmTagKey key(0xFFFF, 0xFFFF);
    const DcmDataDictionary& dictionary = dcmDataDict.rdlock();
    if (const DcmDictEntry* entry = dictionary.findEntry(name.c_str())) {
        key = entry->getKey();
    }
    // The entry belongs to the dictionary, so its key is copied out before this release; a name
    // that was not found passes here too.
    dcmDataDict.rdunlock();
    return key;
}

std::jthread LoadDictionaryInBackground() {
    return std::jthread([] {
        // Taking the lock is what makes DCMTK load the dictionary, so nothing needs to be looked
        // up.
        dcmDataDict.rdlock();
        dcmDataDict.rdunlock();
    });
}

std::string GetRejectParameters(const T_ASC_RejectParameters* parameters, CLog* logger) {
    if (parameters == nullptr) {
        LogTo(logger, kLogError,
              StringFormat("%s - called with NULL T_ASC_RejectParameters", "DicomLib::GetRejectParameters"));
        return "T_ASC_RejectParameters is NULL";
    }
    const char* result = "UNKNOWN";
    switch (RawValue(parameters->result)) {
    case 1:
        result = "Rejected Permanent";
        break;
    case 2:
        result = "Rejected Transient";
        break;
    default:
        break;
    }
    const char* source = "UNKNOWN";
    switch (RawValue(parameters->source)) {
    case 1:
        source = "Service User";
        break;
    case 2:
        source = "Service Provider (ACSE Related)";
        break;
    case 3:
        source = "Service Provider (Presentation Related)";
        break;
    default:
        break;
    }
    const char* reason = "UNKNOWN";
    // The high byte of a reason code repeats the source and the low byte numbers the reason within
    // it, so whole codes are compared: 0x0102 is the context name, 0x0202 the protocol version,
    // 0x0302 the local limit.
    switch (RawValue(parameters->reason)) {
    case 0x0101:
    case 0x0201:
        reason = "No Reason";
        break;
    case 0x0102:
        reason = "App Context Name Not Supported";
        break;
    case 0x0103:
        reason = "Calling AE Title Not Recognized";
        break;
    case 0x0107:
        reason = "Called AE Title Not Recognized";
        break;
    case 0x0202:
        reason = "Protocol Version Not Supported";
        break;
    case 0x0301:
        reason = "Temporary Congestion";
        break;
    case 0x0302:
        reason = "Local Limit Exceeded";
        break;
    default:
        break;
    }
    return std::string("Result: ") + result + ", Source: " + source + "\nReason: " + reason;
}

} // namespace DicomLib
