// The hand-off of a selection: the tracking file the control saves (loaded again as the agent loads
// it), its process record, the agent's start, the page's ImagesSelected texts and the study XML.
#include "control/halvyn/CDataSelectView.h"
#include "control/halvyn/tests/ControlTestSupport.h"

#include "control/halvyn/HalvynIds.h"

#include "model/CUADatabase.h"
#include "model/CUAStudyEntry.h"
#include "platform/gdi/ChildWindow.h"
#include "platform/ui/FolderPicker.h"
#include "tools/testsupport/TestSupport.h"

#include <sys/stat.h>

#include <filesystem>
#include <regex>

namespace {

namespace fs = std::filesystem;
using controltest::Child;
using controltest::Click;
using controltest::HostedControl;
using controltest::kSamples;
using controltest::Session;
using controltest::WriteDicom;

class HandOff : public controltest::ControlTest {
protected:
    // Works only while the selection view is up, since the cast gives null for another view. A
    // failed assertion ends just this helper: the calling test runs on with the failure recorded.
    static void TickAll(HostedControl& page) {
        auto* view = dynamic_cast<CDataSelectView*>(page.ctrl().GetView());
        ASSERT_NE(view, nullptr);
        ASSERT_TRUE(view->studyList.ClickHeaderCheckbox(1));
    }
    // The study of one file made from element lines, as the search files it.
    std::unique_ptr<CUAStudyEntry> Study(const std::string& name, const std::vector<std::string>& elements,
                                         int seriesCount = 1, int filesPerSeries = 1) {
        auto study = std::make_unique<CUAStudyEntry>();
        study->StudyInstanceUID = "1.2." + name;
        const std::string path = m_root + "/files/" + name + ".dcm";
        std::vector<std::string> all = elements;
        all.push_back("(0020,000d) UI [1.2." + name + "]");
        WriteDicom(path, all);
        for (int series = 0; series < seriesCount; ++series) {
            for (int file = 0; file < filesPerSeries; ++file) {
                auto record = std::make_unique<CUADICOMEntry>();
                record->SeriesInstanceUID = "1.2." + name + "." + std::to_string(series);
                record->SOPInstanceUID = record->SeriesInstanceUID + "." + std::to_string(file);
                // The records all name the one file on disk, with a made-up size of 100. Two
                // series of three files give six records, 1.2.plain.0.0 to 1.2.plain.1.2, and 600
                // bytes in the XML.
                record->FilePath = path;
                record->FileSizeBytes = 100;
                record->SeriesNumber = std::to_string(series + 1);
                record->SeriesDescription = "Series " + std::to_string(series + 1);
                study->AddDICOMEntry(std::move(record));
            }
        }
        return study;
    }
};

TEST_F(HandOff, SelectAndSendSavesTheSelectionWithItsProcessRecordAndStartsTheAgent) {
    const std::string images = m_root + "/images";
    fs::create_directories(images);
    for (const char* name : {"CT_small.dcm", "MR_small.dcm"})
        fs::copy_file(kSamples + "/" + name, images + "/" + name);
    platform::ScopedFolderPickerScript picker({{platform::FolderPickerAnswer::Kind::Choose, images}});
    HostedControl page({{"SessionDataX", Session("SelectAndSend")},
                        {"ProcessID", "4711"},
                        {"OverwriteTags", "1048592=ANONYMOUS"}},
                       false);
    // Given in the form of a proxy script's answer; the process record checked below holds it
    // without the leading word, as proxy.example:3128.
    page.Set("ProxyHost", platform::com::Variant(std::string("PROXY proxy.example:3128")));
    page.Show();
    Click(page, 1025);
    ASSERT_EQ(page.ViewName(), "DataSelectView");
    TickAll(page);
    Click(page, 1026);
    EXPECT_EQ(page.ViewName(), "ImagePrepView");

    const std::vector<std::string> agent = AgentArguments();
    ASSERT_EQ(agent.size(), 4u);
    EXPECT_EQ(agent[0], "-transfer");
    EXPECT_TRUE(std::regex_match(agent[1], std::regex(m_temp + "/-?[0-9]+\\.dat"))) << agent[1];
    EXPECT_EQ(agent[2], "-xhwnd");
    EXPECT_EQ(agent[3], std::to_string(page.window()));
    EXPECT_EQ(agent[1], page.ctrl().GetTrackingFile());
    struct stat info {};
    ASSERT_EQ(::stat(agent[1].c_str(), &info), 0);
    // The mask drops the file type and keeps the permission bits. The saved file holds the user
    // name and the API key, so only its owner may read or write it.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The agent's view of the file: both studies, then the process record.
    CUADatabase saved;
    saved.Load(agent[1]);
    ASSERT_EQ(saved.Entries.size(), 3u);
    EXPECT_EQ(saved.Entries[0]->GetType(), kUAStudyEntryType);
    EXPECT_EQ(saved.Entries[1]->GetType(), kUAStudyEntryType);
    std::vector<CUAProcess*> processes;
    saved.GetProcessEntries(processes);
    ASSERT_EQ(processes.size(), 1u);
    const CUAProcess& process = *processes[0];
    EXPECT_EQ(process.ProcessId, 4711);
    EXPECT_EQ(process.RemoteHost, "transfer.example.org");
    EXPECT_EQ(process.RemotePort, 443);
    EXPECT_EQ(process.UserName, "user@example.org");
    EXPECT_EQ(process.ApiKey, "C0DE42");
    EXPECT_EQ(process.ProxyHost, "proxy.example:3128");
    EXPECT_EQ(process.Tags, "1048592=ANONYMOUS");
    EXPECT_EQ(process.TotalBytes, 0);
    // The record holds the key, yet its dump must not show it, so the search has to find nothing.
    EXPECT_EQ(process.Dump("").find("C0DE42"), std::string::npos);
    const auto& study = dynamic_cast<const CUAStudyEntry&>(*saved.Entries[0]);
    ASSERT_EQ(study.SeriesEntries.size(), 1u);
    // The record names the image in the folder the user chose: the hand-off passes on paths, not
    // copies.
    EXPECT_EQ(fs::path(study.SeriesEntries[0]->DICOMEntries[0]->FilePath).parent_path(), images);
    EXPECT_EQ(page.events.Count(halvyn::kEventImagesSelected), 0);
}

TEST_F(HandOff, SelectGivesThePageTheStudyListAndAWellFormedStudyXml) {
    // Each tag is group and element as one decimal number: 1048592 is 0x00100010, the patient's
    // name (0010,0010), 524320 is the study date (0008,0020) and 2621457 is (0028,0011), which the
    // files lack. The uneven blanks after the commas must not matter.
    HostedControl page({{"SessionDataX", Session("Select")}, {"Tags", "1048592, 524320,  2621457"}});
    CUADatabase& database = page.ctrl().GetDatabase();
    database.Entries.push_back(Study(
        "plain", {"(0010,0010) PN [Doe^Jane]", "(0008,0020) DA [20100305]", "(0008,0060) CS [CT]"}, 2, 3));
    // Only the first series of this one is sent.
    auto partly = Study("partly", {"(0010,0010) PN [A<&>\"'B]", "(0010,0040) CS [\x1f\xc9]"}, 2, 4);
    // Four of its eight records stay, which with the six of the first study make the ImageCount of
    // 10.
    partly->SeriesEntries[1]->Send = false;
    database.Entries.push_back(std::move(partly));
    auto held = Study("held", {"(0010,0010) PN [Held^Back]"});
    // This role keeps the study out of both page texts, even after TickAll.
    held->Role = "DONOTSEND";
    database.Entries.push_back(std::move(held));
    auto empty = std::make_unique<CUAStudyEntry>();
    empty->StudyInstanceUID = "1.2.empty";
    database.Entries.push_back(std::move(empty));
    // The entries go in first, because they are added by hand and nothing here would tell a view
    // already up about them.
    page.ctrl().SetView(std::make_unique<CDataSelectView>());
    controltest::Settle();
    TickAll(page);
    Click(page, 1026);

    ASSERT_EQ(page.events.Count(halvyn::kEventImagesSelected), 1);
    EXPECT_EQ(page.ViewName(), "");
    const controltest::FiredEvent& event = page.events.events.back();
    ASSERT_EQ(event.arguments.size(), 2u);
    const std::string tracking = page.ctrl().GetTrackingFile();
    EXPECT_EQ(event.arguments[0],
              "<ImageCount>10</ImageCount><DirectoryList><Entry>" + tracking +
                  "</Entry></DirectoryList><Study><Id>1.2.plain</Id></Study><Study><Id>1.2."
                  "partly</Id></Study>");
    const std::string& xml = event.arguments[1];
    // With 0 as its start position rfind can match only at the very front, so a result of 0 means
    // that the XML begins with this text. The body part reads NO-DCM-DATA because the file has no
    // such element.
    EXPECT_EQ(
        xml.rfind(
            "<DICOM><Study indexId=\"0\" id=\"1.2.plain\" type=\"Primary\" seriesCount=\"2\" "
            "imageCount=\"6\" size=\"600\"><StudyId>1.2.plain</StudyId><StudyDate>20100305</StudyDate>"
            "<BodyPart>NO-DCM-DATA</BodyPart><Modality>CT</Modality><PatientName>Doe^Jane</PatientName>",
            0),
        0u)
        << xml;
    // The extra tags come out in the order of their numbers as text, 1048592, 2621457, 524320, not
    // in the order given. The one the file lacks still gets an element, with nothing in it.
    EXPECT_NE(
        xml.find("<Series indexId=\"1\" id=\"1.2.plain.1\" imageCount=\"3\"><SeriesNumber>2</SeriesNumber>"
                 "<SeriesDesc>Series 2</SeriesDesc><Tag1048592>Doe^Jane</Tag1048592><Tag2621457></Tag2621457>"
                 "<Tag524320>20100305</Tag524320></Series>"),
        std::string::npos)
        << xml;
    // Markup characters and double quotes are written with a percent sign in place of the
    // ampersand, the apostrophe as a numeric reference, and the bytes 0x1F and 0xC9 as hex digits.
    // The parse below must accept all of these.
    EXPECT_NE(
        xml.find(
            "<PatientName>A%lt;%amp;%gt;%quot;&#39;B</PatientName><PatientGender>#1F;#C9;</PatientGender>"),
        std::string::npos)
        << xml;
    EXPECT_EQ(xml.find("Held^Back"), std::string::npos);
    EXPECT_EQ(xml.substr(xml.size() - 8), "</DICOM>");
    testsupport::WriteText(m_root + "/study.xml", xml);
    // Starting from -1 means that a run which never sets the exit code cannot pass. With --noout
    // xmllint only parses the file, and it exits with 0 if the text is well-formed.
    int exitCode = -1;
    testsupport::RunTool({"xmllint", "--noout", m_root + "/study.xml"}, &exitCode);
    EXPECT_EQ(exitCode, 0) << xml;

    // Every study is in the tracking file, the held-back and the empty one too.
    CUADatabase saved;
    saved.Load(tracking);
    // Four studies fill the four entries, so there is no process record here, unlike in the
    // sending mode, where two studies and the record made three.
    EXPECT_EQ(saved.Entries.size(), 4u);
    EXPECT_TRUE(
        testsupport::ReadText(m_temp + "/HalvynControl.log.0.log").find("Study <1.2.empty> has no files") !=
        std::string::npos);
}

TEST_F(HandOff, ASelectionThatCannotBeSavedIsNeitherGivenToThePageNorSent) {
    for (const char* mode : {"Select", "SelectAndSend"}) {
        HostedControl page({{"SessionDataX", Session(mode)}});
        page.ctrl().GetDatabase().Entries.push_back(Study("only", {"(0010,0010) PN [Doe^Jane]"}));
        page.ctrl().SetView(std::make_unique<CDataSelectView>());
        controltest::Settle();
        // The temporary folder has gone.
        fs::rename(m_temp, m_root + "/gone");
        page.boxes.Queue(platform::kIdOk);
        Click(page, 1026);
        // Put back before the first assertion: a fatal one would return with the folder still
        // renamed, and the second round needs it too.
        fs::rename(m_root + "/gone", m_temp);

        ASSERT_EQ(page.boxes.Boxes().size(), 1u) << mode;
        EXPECT_EQ(page.boxes.Boxes()[0].text,
                  "The selected images cannot be handed on: their tracking file cannot be written.");
        EXPECT_EQ(page.events.Count(halvyn::kEventImagesSelected), 0);
        // The user can try again on a fresh list of the same selection.
        EXPECT_EQ(page.ViewName(), "DataSelectView") << mode;
        ASSERT_EQ(page.ctrl().GetDatabase().Entries.size(), 1u);
        // The agent's arguments would be found here, so a missing file shows that it was not
        // started.
        EXPECT_FALSE(fs::exists(m_lib + "/pellum-args.txt"));
    }
}

TEST_F(HandOff, ClosingThePageWhileTheAgentIsLaunchedJoinsTheLaunch) {
    const std::string tracking = WriteTrackingFile();
    HostedControl page({{"SessionDataX", Session("Send")},
                        {"PreloadData", "<DirectoryList><Entry>" + tracking + "</Entry></DirectoryList>"}},
                       false);
    page.Show(false);
    page.Release();
    // Nothing waits between the release and this check, so a count of zero means that Release
    // itself saw the background work to its end.
    EXPECT_EQ(platform::com::BackgroundWorkCount(), 0);
}

TEST(PrettyPrintXml, OneElementOrTextPerLineFourBlanksALevel) {
    struct Case {
        std::string xml;
        std::string printed;
    };
    // The outermost level already starts at 8 blanks, and each deeper one adds 4.
    const std::string i2(8, ' ');
    const std::string i3(12, ' ');
    const std::string i4(16, ' ');
    // Output that is not empty ends with a line of blanks as deep as the level still open: 8 after
    // a closed root, 12 where the root is never closed and its trailing text is dropped. An
    // element with no content stays on one line, and input without tags prints nothing.
    const Case cases[] = {
        {"<DICOM></DICOM>", i2 + "<DICOM></DICOM>\n" + i2 + "\n"},
        {"<a><b>x</b><c/></a>", i2 + "<a>\n" + i3 + "<b>\n" + i4 + "x\n" + i3 + "</b>\n" + i3 + "<c/>\n" +
                                    i2 + "</a>\n" + i2 + "\n"},
        {"<a><b></b></a>", i2 + "<a>\n" + i3 + "<b></b>\n" + i2 + "</a>\n" + i2 + "\n"},
        {"no tags", ""},
        {"<a>tail", i2 + "<a>\n" + i3 + "\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CHalvynCtrl::PrettyPrintXml(c.xml), c.printed) << c.xml;
}

TEST(StudyXmlEscapes, MarkupQuotesAndBytesOutsideThePrintableRange) {
    struct Case {
        std::string value;
        std::string escaped;
    };
    // A bar is no hex digit, so it ends the escape before it in the source. The byte 0x7F is
    // escaped like 0x1F and 0xC9, with two upper-case hex digits.
    const Case cases[] = {{"a<b&c", "a%lt;b%amp;c"},
                          {"\"q\" 'r' >", "%quot;q%quot; &#39;r&#39; %gt;"},
                          {"\x1f|\xc9|\x7f", "#1F;|#C9;|#7F;"},
                          {"plain 1.2.3", "plain 1.2.3"}};
    for (const Case& c : cases)
        EXPECT_EQ(CDataSelectView::EscapeXmlValue(c.value), c.escaped) << c.value;
}

} // namespace
