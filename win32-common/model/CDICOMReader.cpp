#include "model/CDICOMReader.h"

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "model/DicomLengthCheck.h"

#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcmetinf.h>

#include <cstdlib>
#include <exception>

CDICOMReader::CDICOMReader() = default;

CDICOMReader::CDICOMReader(CLog* logger) : Logger(logger) {}

CDICOMReader::~CDICOMReader() = default;

bool CDICOMReader::isDICOM(const std::string& path) {
    static const char* const where = "CDICOMReader::isDICOM";
    Path = path;
    bool loaded = false;
    try {
        std::string reason;
        if (!DicomLengthCheck::Fits(path, reason)) {
            LogTo(Logger, kLogWarn,
                  StringFormat("%s - <%s> is not read: %s", where, path.c_str(), reason.c_str()));
        } else {
            loaded =
                loadFile(OFFilename(path.c_str()), EXS_Unknown, EGL_noChange, kMaxReadLength, ERM_autoDetect)
                    .good();
        }
    } catch (const std::exception& e) {
        LogTo(Logger, kLogWarn, StringFormat("%s - Exception <%.256s>", where, e.what()));
    } catch (...) {
        LogTo(Logger, kLogWarn, StringFormat("%s - Exception <%s>", where, "unknown"));
    }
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
    std::string result = kNoData;
    DataSet = getDataset();
    if (DataSet == nullptr) {
        return result;
    }
    const DcmTagKey key(group, element);
    DcmElement* found = nullptr;
    if (DataSet->findAndGetElement(key, found, OFFalse).bad() || found == nullptr) {
        return result;
    }
    const unsigned long count = found->getVM();
    if (count == 0 || found->getLength() == 0) {
        return std::string(); // present without a value
    }
    for (unsigned long position = 0; position < count; ++position) {
        OFString value;
        if (DataSet->findAndGetOFString(key, value, position, OFFalse).bad()) {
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

std::string CDICOMReader::GetTagValueByKey(const std::string& key) {
    const auto number = static_cast<uint32_t>(std::strtoll(key.c_str(), nullptr, 10));
    return GetTagValue(static_cast<uint16_t>(number >> 16), static_cast<uint16_t>(number & 0xFFFF));
}
