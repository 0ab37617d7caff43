// The study XML of the select screen: one "<Study>" element per study, with the study's main
// elements read from its first file, one "<Series>" element per series and the page's extra tags.
#include "control/halvyn/CDataSelectView.h"

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"

#include "model/CDICOMReader.h"
#include "model/CUAStudyEntry.h"

#include <map>

namespace {

// One DICOM element and the name it gets in the XML. The table gives the numbers in decimal: {32,
// 13} is (0020,000D), the same element that GetStudyHeaderXML puts in the study's id attribute,
// and {16, 64} is (0010,0040).
struct StudyElement {
    uint16_t group;
    uint16_t element;
    const char* name;
};

// (32,13,StudyId)(8,32,StudyDate)(24,21,BodyPart)(8,96,Modality)(16,16,PatientName)
// (16,64,PatientGender)(16,48,PatientDOB)
constexpr StudyElement kStudyElements[] = {
    {32, 13, "StudyId"},     {8, 32, "StudyDate"},      {24, 21, "BodyPart"},  {8, 96, "Modality"},
    {16, 16, "PatientName"}, {16, 64, "PatientGender"}, {16, 48, "PatientDOB"}};

// Each search resumes behind the text just put in, so a replacement that contains the searched
// text is not replaced again. `what` must not be empty, or the loop would never end.
void ReplaceAll(std::string& text, const std::string& what, const std::string& with) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

// Only the value is escaped; the name goes in as it is, so callers must pass a valid element name.
std::string Element(const std::string& name, const std::string& value) {
    return "<" + name + ">" + CDataSelectView::EscapeXmlValue(value) + "</" + name + ">";
}

// The values of the requested keys, each from the first file of the series that has one.
// A key names an element only as a decimal number; anything else would not make an element name.
std::map<std::string, std::string> RequestedTags(const CUASeriesEntry& series,
                                                 const std::vector<std::string>& keys, CLog* logger) {
    // An empty value marks a key that is still to be found. The map drops repeated keys and sorts
    // the rest as text, so "1048592" comes before "524384".
    std::map<std::string, std::string> values;
    for (const std::string& key : keys)
        if (!key.empty() && key.find_first_not_of("0123456789") == std::string::npos)
            values[key];
    CDICOMReader reader(logger);
    for (const auto& file : series.DICOMEntries) {
        // Once every key has a value, the remaining files are not opened; with no valid keys none
        // is opened at all.
        bool missing = false;
        for (const auto& [key, value] : values)
            missing = missing || value.empty();
        if (!missing || !reader.isDICOM(file->FilePath))
            continue;
        for (auto& [key, value] : values) {
            if (!value.empty())
                continue;
            // The reader answers from the file that isDICOM read last. Its no-data text counts as
            // not found, which leaves the key open for a later file.
            const std::string found = reader.GetTagValueByKey(key);
            if (!found.empty() && found != CDICOMReader::kNoData)
                value = found;
        }
    }
    // A key that no file could answer stays in the map with an empty value, so the page still gets
    // an empty element for it.
    return values;
}

} // namespace

std::string CDataSelectView::EscapeXmlValue(const std::string& value) {
    std::string text = value;
    // The ampersand has to go first: the apostrophe's replacement "&#39;" brings in an ampersand
    // of its own, which would otherwise end up as "%amp;#39;".
    ReplaceAll(text, "&", "%amp;");
    ReplaceAll(text, "<", "%lt;");
    ReplaceAll(text, ">", "%gt;");
    ReplaceAll(text, "\"", "%quot;");
    ReplaceAll(text, "'", "&#39;");
    std::string escaped;
    for (const char c : text) {
        // Without the unsigned cast a byte above 0x7F could be negative and print as more than two
        // hex digits. A UTF-8 "é" becomes "#C3;#A9;".
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E)
            escaped += StringFormat("#%02X;", byte);
        else
            escaped += c;
    }
    return escaped;
}

std::string CDataSelectView::GetStudyHeaderXML(CLog* logger, const std::string& path, int index,
                                               const CUAStudyEntry& study,
                                               const std::vector<std::string>* tagKeys) {
    LogTo(logger, kLogInfo,
          StringFormat("%s - Processing file <%s>", "CDataSelectView::GetStudyHeaderXML", path.c_str()));
    CDICOMReader reader(logger);
    // isDICOM also loads the file that the GetTagValue calls below read from, so it has to come
    // before them.
    if (!reader.isDICOM(path))
        return "";
    std::string xml = StringFormat(
        "<Study indexId=\"%d\" id=\"%s\" type=\"%s\" seriesCount=\"%d\" imageCount=\"%d\" size=\"%llu\">",
        index, EscapeXmlValue(reader.GetTagValue(0x0020, 0x000D)).c_str(), EscapeXmlValue(study.Role).c_str(),
        static_cast<int>(study.SeriesEntries.size()), study.GetImageCount(),
        static_cast<unsigned long long>(study.GetTotalSize()));
    for (const StudyElement& element : kStudyElements)
        xml += Element(element.name, reader.GetTagValue(element.group, element.element));
    for (size_t number = 0; number < study.SeriesEntries.size(); ++number) {
        const CUASeriesEntry& series = *study.SeriesEntries[number];
        // A series without files still gets its element, with imageCount 0 and an empty number and
        // description. Otherwise both are taken from its first file's record.
        const CUADICOMEntry* first = series.DICOMEntries.empty() ? nullptr : series.DICOMEntries[0].get();
        xml += StringFormat("<Series indexId=\"%d\" id=\"%s\" imageCount=\"%d\">", static_cast<int>(number),
                            EscapeXmlValue(series.SeriesInstanceUID).c_str(),
                            static_cast<int>(series.DICOMEntries.size()));
        xml += Element("SeriesNumber", first ? first->SeriesNumber : "");
        xml += Element("SeriesDesc", first ? first->SeriesDescription : "");
        if (tagKeys) {
            for (const auto& [key, value] : RequestedTags(series, *tagKeys, logger))
                xml += Element("Tag" + key, value);
        }
        xml += "</Series>";
    }
    xml += "</Study>";
    return xml;
}
