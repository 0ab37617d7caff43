/*
 * Checks the settings the control reads from the registry, its log file, DICOM tag lookup by
 * decimal key and the image total of a study. The agent tests write registry keys that point into
 * temporary folders and see which folder BaseSettings picks. The tag tests use dcmdump as an
 * independent witness, comparing its output with what CDICOMReader returns for the same element.
 */
#include "control/halvyn/ControlLogger.h"
#include "control/halvyn/tests/ControlTestSupport.h"

#include "DovrelBase/cpp/BaseSettings.h"
#include "model/CDICOMReader.h"
#include "model/CUAStudyEntry.h"
#include "platform/registry/Registry.h"
#include "tools/testsupport/TestSupport.h"

#include <filesystem>
#include <unistd.h>

namespace {

using platform::RegRoot;

const std::string kClass = kHalvynControlClassId;
const std::string kLibrary = kHalvynTypeLibraryId;
// The tag tests read sample files of the installed pydicom package, so they need it at this path.
const std::string kSamples = "/usr/lib/python3/dist-packages/pydicom/data/test_files/";

class ControlSettings : public basetest::TempFolderTest {
protected:
    // A folder with an agent in it.
    std::string AgentFolder(const std::string& name) {
        // The agent file holds just a shell line and is not made executable, because these tests
        // look it up and do not run it. The returned path has no trailing slash.
        const std::string folder = m_root + "/" + name;
        std::filesystem::create_directories(folder);
        testsupport::WriteText(folder + "/Pellum", "#!/bin/sh\n");
        return folder;
    }
    // ASSERT needs a function returning void and leaves only this helper, so the calling test
    // carries on after a failed write.
    static void SetDefault(RegRoot root, const std::string& key, const std::string& value) {
        ASSERT_EQ(platform::RegSetString(root, key, "", value), 0u);
    }
};

TEST_F(ControlSettings, AgentPathComesFromTheSevenKeysInOrder) {
    struct Key {
        RegRoot root;
        std::string path;
        bool holdsLibraryId; // else it holds a file path
    };
    // The cases name these keys by position, counted from 1, so the order here is part of the
    // test. Keys 3 to 5 hold no path, only the library id that leads on to keys 6 and 7. With 3,
    // 4, 6 and 7 present, key 3 gives the id and key 6 the folder; with 4 and 7, the folder comes
    // from key 7.
    const std::vector<Key> keys = {
        {RegRoot::ClassesRoot, "CLSID\\" + kClass + "\\InprocServer32", false},
        {RegRoot::ClassesRoot, "Wow6432Node\\CLSID\\" + kClass + "\\InprocServer32", false},
        {RegRoot::ClassesRoot, "CLSID\\" + kClass + "\\TypeLib", true},
        {RegRoot::LocalMachine, "SOFTWARE\\Classes\\Wow6432Node\\CLSID\\" + kClass + "\\TypeLib", true},
        {RegRoot::ClassesRoot, "Wow6432Node\\CLSID\\" + kClass + "\\TypeLib", true},
        {RegRoot::ClassesRoot, "TypeLib\\" + kLibrary + "\\1.0\\0\\win32", false},
        {RegRoot::ClassesRoot, "Wow6432Node\\TypeLib\\" + kLibrary + "\\1.0\\0\\win32", false},
    };
    struct Case {
        std::vector<int> present; // keys (1-based) that are written
        int expected;             // the key whose folder is found
    };
    const Case cases[] = {
        {{1, 2, 3, 6}, 1}, {{2, 3, 6}, 2}, {{3, 4, 6, 7}, 6}, {{4, 7}, 7}, {{5, 6}, 6}, {{3, 7}, 7},
    };
    // The cases share one registry. Without the clearing, key 1 from the first case would still be
    // there and win in the second, where key 2 is expected.
    for (const Case& c : cases) {
        // Clearing: a key that is not there is just as good.
        (void)platform::RegDeleteTree(RegRoot::LocalMachine, "Software");
        for (int number : c.present) {
            const Key& key = keys[static_cast<size_t>(number - 1)];
            // Each path key gets a folder named after its number, so the path that comes back
            // shows which key was used.
            const std::string value =
                key.holdsLibraryId ? kLibrary
                                   : AgentFolder("key" + std::to_string(number)) + "/libPerovex.Halvyn.so";
            SetDefault(key.root, key.path, value);
        }
        BaseSettings settings;
        EXPECT_EQ(settings.GetPellumLaunchExe(), m_root + "/key" + std::to_string(c.expected) + "/Pellum")
            << "case with first key " << c.present.front();
    }
}

TEST_F(ControlSettings, NoRegisteredFolderMeansNoAgentEvenWithOneInTheCurrentFolder) {
    basetest::MemoryAppender* lines = nullptr;
    const std::unique_ptr<CLog> log = basetest::MakeMemoryLog(lines);
    // A program planted in the current folder must never be taken for the agent.
    const std::string planted = AgentFolder("cwd");
    // The current folder belongs to the whole process and here lies inside the test's temporary
    // tree, so it is put back before that tree goes. The checks in between are EXPECTs, as an
    // ASSERT would return before the restore.
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(planted);
    BaseSettings settings(log.get());
    EXPECT_EQ(settings.GetPellumLaunchExe(), "");
    // A bare file name has no folder part. Resolving it against the current folder would find the
    // planted program, so the answer must stay empty.
    SetDefault(RegRoot::ClassesRoot, "CLSID\\" + kClass + "\\InprocServer32", "libPerovex.Halvyn.so");
    EXPECT_EQ(settings.GetPellumLaunchExe(), "");
    std::filesystem::current_path(previous);
    EXPECT_TRUE(lines->Contains("The transfer agent is not installed"));
}

TEST_F(ControlSettings, MissingAgentBesideTheControlGivesNothing) {
    std::filesystem::create_directories(m_root + "/empty");
    SetDefault(RegRoot::ClassesRoot, "CLSID\\" + kClass + "\\InprocServer32",
               m_root + "/empty/libPerovex.Halvyn.so");
    basetest::MemoryAppender* lines = nullptr;
    const std::unique_ptr<CLog> log = basetest::MakeMemoryLog(lines);
    EXPECT_EQ(BaseSettings(log.get()).GetPellumLaunchExe(), "");
    // The message must give the full path that was tried, which shows that the agent was looked
    // for beside the registered library.
    EXPECT_TRUE(lines->Contains("<" + m_root + "/empty/Pellum> cannot be opened"));
}

TEST_F(ControlSettings, ProxyAndUploadFolderSettingsGoToTheirHives) {
    BaseSettings settings;
    // The two proxies differ, so a value written to the wrong hive shows up. With both set,
    // GetProxyServer returns the user's.
    settings.SetMachineProxyServer("machine.example:3128");
    settings.SetProxyServer("user.example:8080");
    settings.SetUploadDirectory("/media/cdrom/");
    std::string value;
    EXPECT_EQ(
        platform::RegGetString(RegRoot::LocalMachine, "Software\\Perovex\\Zantro", "ProxyServer", value), 0u);
    EXPECT_EQ(value, "machine.example:3128");
    EXPECT_EQ(platform::RegGetString(RegRoot::CurrentUser, "Software\\Perovex\\Zantro", "ProxyServer", value),
              0u);
    EXPECT_EQ(value, "user.example:8080");
    EXPECT_EQ(settings.GetUploadDirectory(), "/media/cdrom/");
    EXPECT_EQ(settings.GetProxyServer(), "user.example:8080");
}

TEST_F(ControlSettings, ControlLoggerWritesItsOwnFileAtTheMachineLevel) {
    // Covers a name with a capital, a lower-case one, and an unknown word, which falls back to the
    // info level.
    const std::pair<const char*, int> cases[] = {
        {"Debug", kLogDebug}, {"warn", kLogWarn}, {"nonsense", kLogInfo}};
    for (const auto& [name, level] : cases) {
        EXPECT_EQ(
            platform::RegSetString(RegRoot::LocalMachine, "Software\\Perovex\\Zantro", "LogLevel", name), 0u);
        // The level is written first and a new logger is made for each case, so the level in force
        // is the one found at creation.
        const std::unique_ptr<CLog> log = CreateControlLogger();
        EXPECT_EQ(log->GetName(), "Halvyn Control");
        ASSERT_EQ(log->GetAppenders().size(), 1u);
        const auto* file = dynamic_cast<const CFileLogAppender*>(log->GetAppenders()[0].get());
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->GetLevel(), level) << name;
        EXPECT_EQ(file->GetName(), "Halvyn Control");
        EXPECT_EQ(file->GetBaseFileName(), "HalvynControl.log");
    }
    // The registry still holds the unknown word from the last case, so this logger works at info
    // level and lets the warning through.
    const std::unique_ptr<CLog> log = CreateControlLogger();
    log->LogMessage(kLogWarn, "a line");
    EXPECT_NE(testsupport::ReadText(TempFile("HalvynControl.log.0.log"))
                  .find("| Halvyn Control | warning | a line"),
              std::string::npos);
}

// The value dcmdump prints for one element of a file; "NO-DCM-DATA" when it prints none.
std::string DumpValue(const std::string& file, const std::string& tag) {
    // With +P dcmdump prints just the asked element, its text value in square brackets. For
    // "[CT]", open is 0 and close is 3, so 3 - 0 - 1 = 2 characters are taken. Without an opening
    // bracket the second search finds nothing either, and open is tested before either position is
    // used.
    const std::string output = testsupport::RunTool({"dcmdump", "+P", tag, file});
    const size_t open = output.find('[');
    const size_t close = output.find(']', open);
    return open == std::string::npos ? "NO-DCM-DATA" : output.substr(open + 1, close - open - 1);
}

TEST(TagValueByKey, ReadsTheElementADecimalKeyNamesAsDcmdumpShowsIt) {
    struct Case {
        const char* file;
        const char* key;
        const char* tag;
    };
    // A key is the group times 65536 plus the element, in decimal: 524320 = 8 * 65536 + 32, which
    // is 0008,0020 in hexadecimal.
    const Case cases[] = {
        {"CT_small.dcm", "524320", "0008,0020"},   // Study Date
        {"CT_small.dcm", "1048592", "0010,0010"},  // Patient Name
        {"CT_small.dcm", "2097165", "0020,000d"},  // Study Instance UID
        {"CT_small.dcm", " +524384", "0008,0060"}, // Modality, with a blank and a sign
        {"MR_small.dcm", "524296", "0008,0008"},   // Image Type, three values
        {"MR_small.dcm", "2621488", "0028,0030"},  // Pixel Spacing, two values
        {"MR_small.dcm", "1048688", "0010,0070"},  // absent
    };
    for (const Case& c : cases) {
        CDICOMReader reader;
        ASSERT_TRUE(reader.isDICOM(kSamples + c.file));
        // For the absent element both sides give the same NO-DCM-DATA text, so it needs no case of
        // its own.
        EXPECT_EQ(reader.GetTagValueByKey(c.key), DumpValue(kSamples + c.file, c.tag))
            << c.file << " " << c.key;
    }
    CDICOMReader reader;
    reader.isDICOM(kSamples + "CT_small.dcm");
    EXPECT_EQ(reader.GetTagValueByKey("no digits"), "NO-DCM-DATA"); // (0000,0000)
}

TEST(StudyTotals, ImageCountCountsEverySeriesWhateverItsSendFlag) {
    CUAStudyEntry study;
    EXPECT_EQ(study.GetImageCount(), 0);
    for (int index = 0; index < 7; ++index) {
        auto file = std::make_unique<CUADICOMEntry>();
        // Files 0 to 2 form the first series and 3 to 6 the second, so the series hold 3 and 4
        // images.
        file->SeriesInstanceUID = index < 3 ? "1.1" : "1.2";
        file->SOPInstanceUID = "1.1." + std::to_string(index);
        file->SetFilePath("/images/" + std::to_string(index) + ".dcm");
        study.AddDICOMEntry(std::move(file));
    }
    // If the total respected the flag, it would drop from 7 to 3.
    study.SeriesEntries[1]->Send = false;
    EXPECT_EQ(study.GetImageCount(), 7);
    EXPECT_EQ(study.SeriesEntries[0]->DICOMEntries[2]->GetFilePath(), "/images/2.dcm");
}

} // namespace
