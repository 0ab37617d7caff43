/*
 * Builds the XML text that describes studies for an upload: one study element per call, either
 * read from DICOM files or taken from a manual entry, and the outer document that encloses such
 * text. Attribute values are escaped here, while whole pieces of XML passed in are inserted as
 * they are. GetStudyXML also sets the patient name and description to show, which are decoded
 * separately from the values that go into the XML.
 */
#include "DovrelBase/cpp/ErrorCodeException.h"
#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "DovrelBase/cpp/XmlText.h"
#include "app/UploadThread.h"
#include "model/CDICOMReader.h"
#include "model/CUAManualStudyEntry.h"
#include "model/CUAStudyEntry.h"
#include "model/DicomText.h"
#include "transfer/blocks/DicomTagModifications.h"

#include <exception>
#include <iterator>

namespace {

// Starts with a space so that calls can be chained straight after an element name: "Modality" and
// "CT" give  Modality="CT" with the space in front.
std::string Attribute(const char* name, const std::string& value) {
    return StringFormat(" %s=\"%s\"", name, EscapeXml(value).c_str());
}

} // namespace

// Returns an empty text when the header file is not DICOM or anything throws, so the caller has to
// test for that. The name and description may already have been changed by then.
std::string UploadThread::GetStudyXML(DicomTagModifications* tagModifications, std::string& patientName,
                                      std::string& description, CLog* logger, const std::string& headerFile,
                                      CUAStudyEntry& study) {
    const char* where = "UploadThread::GetStudyXML";
    LogTo(logger, kLogDebug, StringFormat("%s - Reading File <%s>", where, headerFile.c_str()));
    try {
        CDICOMReader reader;
        if (!reader.isDICOM(headerFile)) {
            LogTo(logger, kLogError,
                  StringFormat("%s - File [%s] is not a DICOM file", where, headerFile.c_str()));
            return {};
        }
        // The window names the study as the finder does: the texts decoded from the file's
        // character set. The study XML keeps the file's bytes.
        const std::string characterSet = reader.GetTagValue(0x0008, 0x0005);
        const auto shown = [&characterSet](const std::string& value,
                                           DicomValueKind kind = DicomValueKind::Text) {
            return DicomTextToUtf8(value, characterSet, kind);
        };
        // An empty name is the sign that nothing is shown yet. Once it is filled, later calls
        // leave both texts alone unless tag changes replace them below.
        if (patientName.empty()) {
            patientName = shown(reader.GetTagValue(0x0010, 0x0010), DicomValueKind::PersonName);
            description = StringFormat("%s - %s", shown(reader.GetTagValue(0x0008, 0x0060)).c_str(),
                                       shown(reader.GetTagValue(0x0008, 0x1030)).c_str());
        }
        struct StudyValue {
            const char* name;
            uint16_t group;
            uint16_t element;
            bool hidden; // sent as "XXXXXXX" unless a tag change names it
            std::string value;
        };
        // The order counts: the code below picks PatientsName, Modality and StudyDescription by
        // the positions 2, 5 and 6. A row put in before them shifts what is shown.
        StudyValue values[] = {
            {"StudyDate", 0x0008, 0x0020, false, {}},        {"StudyTime", 0x0008, 0x0030, false, {}},
            {"PatientsName", 0x0010, 0x0010, true, {}},      {"AccessionNumber", 0x0008, 0x0050, true, {}},
            {"PatientID", 0x0010, 0x0020, true, {}},         {"Modality", 0x0008, 0x0060, false, {}},
            {"StudyDescription", 0x0008, 0x1030, false, {}}, {"PatientBirthDate", 0x0010, 0x0030, false, {}},
        };
        for (StudyValue& value : values)
            value.value = reader.GetTagValue(value.group, value.element);
        // Without tag changes this block is skipped and all values, the hidden ones included, stay
        // as read from the file.
        if (tagModifications && !tagModifications->Items.empty()) {
            // A value the changes name is shown as they give it; a kept one decoded as above.
            std::string shownValues[std::size(values)];
            for (size_t k = 0; k < std::size(values); ++k) {
                StudyValue& value = values[k];
                const std::string kept = value.hidden ? std::string("XXXXXXX") : value.value;
                value.value = tagModifications->GetValue(value.group, value.element, kept);
                // Equal to the kept value means that the file's own bytes are still there and need
                // decoding. A Modality "CT" that comes back as "CT" is decoded; one that comes
                // back as "MR" is shown directly, as is a hidden value in either case.
                shownValues[k] = value.hidden || value.value != kept
                                     ? value.value
                                     : shown(value.value, value.group == 0x0010 && value.element == 0x0010
                                                              ? DicomValueKind::PersonName
                                                              : DicomValueKind::Text);
            }
            // Set even when a name was there before, so the changed values win over an earlier
            // study's.
            patientName = shownValues[2];
            description = StringFormat("%s - %s", shownValues[5].c_str(), shownValues[6].c_str());
        }
        std::string xml = "\t<study" + Attribute("StudyInstanceUID", study.StudyInstanceUID);
        for (const StudyValue& value : values)
            xml += Attribute(value.name, value.value);
        xml += ">\n";
        for (size_t j = 0; j < study.SeriesEntries.size(); ++j) {
            CUASeriesEntry* series = study.GetSeriesEntry(j);
            if (!series) {
                LogTo(logger, kLogError, StringFormat("%s - Series in P2 IS NULL!", where));
                // The handler at the end of this method catches this and the next throw, so the
                // caller sees an empty text and not the code. Both tests come before the Send
                // test: a series that is not to be sent still needs its record and first image.
                throw ErrorCodeException(21, "a series of the study has no record");
            }
            CUADICOMEntry* first = series->GetDICOMEntry(0);
            if (!first) {
                LogTo(logger, kLogError, StringFormat("%s - Image in P2 IS NULL!", where));
                throw ErrorCodeException(22, "a series of the study has no image record");
            }
            if (!series->Send)
                continue;
            // The first image speaks for the whole series. If it is not a DICOM file, the series
            // is left out and the others still go in.
            CDICOMReader seriesReader(logger);
            if (!seriesReader.isDICOM(first->FilePath))
                continue;
            // These values come straight from the file; tag changes are applied to the study's
            // attributes only. ImageCount is the number of image records, not of files opened
            // here.
            xml += "\t\t<series" + Attribute("Modality", seriesReader.GetTagValue(0x0008, 0x0060)) +
                   Attribute("SeriesDate", seriesReader.GetTagValue(0x0008, 0x0021)) +
                   Attribute("SeriesTime", seriesReader.GetTagValue(0x0008, 0x0031)) +
                   Attribute("SeriesDesc", seriesReader.GetTagValue(0x0008, 0x103E)) +
                   Attribute("SeriesNumber", seriesReader.GetTagValue(0x0020, 0x0011)) +
                   Attribute("SeriesInstanceUID", seriesReader.GetTagValue(0x0020, 0x000E)) +
                   StringFormat(" ImageCount=\"%zu\"", series->DICOMEntries.size()) + "/>\n";
        }
        xml += "\t</study>\n";
        return xml;
    } catch (...) {
        LogTo(logger, kLogError,
              StringFormat("%s - Error while generating XML: File: %s", where, headerFile.c_str()));
        return {};
    }
}

// The files text has to be finished XML, since it is not escaped. The two name parts are escaped
// one by one and joined by "^", the DICOM separator of name components, so an empty first name
// leaves "LAST^".
std::string UploadThread::GetManualStudyXML(const CUAManualStudyEntry& study, const std::string& files) {
    return "\t<study" + Attribute("StudyInstanceUID", study.StudyInstanceUID) +
           Attribute("StudyType", study.StudyType) + Attribute("StudyDate", study.StudyDate) +
           Attribute("ModalityMfg", study.ModalityMfg) +
           StringFormat(" PatientsName=\"%s^%s\"", EscapeXml(study.PatientLastName).c_str(),
                        EscapeXml(study.PatientFirstName).c_str()) +
           Attribute("Modality", study.Modality) + Attribute("StudyDescription", study.StudyDescription) +
           ">\n" + files + "\t</study>\n";
}

// The prepared text goes in unescaped and should end with a line break, as the study elements
// above do, for the closing tag to start its own line.
std::string UploadThread::GetPrepDocument(int32_t processId, const std::string& prepText) {
    return StringFormat("<zantroconnect>\n\t<process id=\"%d\"/>\n%s</zantroconnect>\n", processId,
                        prepText.c_str());
}
