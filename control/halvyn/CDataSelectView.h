// The select screen that follows a successful image search: the study list with a "Send" box per
// study, "Submit Image Files" (removes the unticked studies and reports "Submit") and "Add More
// Images" (reports "Refind"). GetStudyHeaderXML describes one study for the page and the upload.
#pragma once

#include "control/halvyn/CColorButton.h"
#include "control/halvyn/CHalvynView.h"
#include "control/halvyn/VrkStudyList.h"

#include "platform/controls/CImageList.h"

#include <string>
#include <vector>

class CUAStudyEntry;

class CDataSelectView : public CHalvynView {
public:
    static constexpr int kListId = 2047;
    // What "Submit Image Files" says when no study is ticked.
    static constexpr const char* kNothingTickedText =
        "No study is selected.\n\nPlease tick the box under 'Send' of each study you wish to send.";

    std::string GetName() override { return "DataSelectView"; }
    void Draw(platform::DeviceContext& dc) override;
    void HandleMessage(uint32_t id, int code, void* extra, void* handlerInfo) override;
    void CreateControls() override;

    // The "<Study ...>...</Study>" element of a study, read from its file at `path` (the study's
    // first file) and its records; empty when that file cannot be read as DICOM. `tagKeys`, when
    // given, names extra elements (decimal keys) looked up in each series' files.
    static std::string GetStudyHeaderXML(CLog* logger, const std::string& path, int index,
                                         const CUAStudyEntry& study, const std::vector<std::string>* tagKeys);
    // A value as the study XML carries it: "&", "<", ">" and the double quote as "%amp;", "%lt;",
    // "%gt;" and "%quot;", "'" as "&#39;", and every byte outside 0x20..0x7E as "#XX;".
    static std::string EscapeXmlValue(const std::string& value);

    CColorButton submitButton{kButtonBorder, kButtonBackground, kButtonText};
    CColorButton addButton{kButtonBorder, kButtonBackground, kButtonText};
    VrkStudyList studyList;
    platform::CImageList imageList;
    int32_t listState = 0;

private:
    // Reads the Send boxes; true when at least one is ticked.
    bool AnyTicked();
    // Removes every database entry whose row is not ticked.
    void RemoveUnticked();
};
