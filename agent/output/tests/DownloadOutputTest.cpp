// Whole downloads into the outputs beyond a plain folder: a folder with its DICOMDIR, a disc (a
// pseudo-drive image read back with xorriso), a folder the user picks, and split files whose
// parts arrive in any order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/SysEvent.h"
#include "DovrelBase/cpp/WindowMessages.h"
#include "output/StoreAndDiscOutputActions.h"
#include "output/tests/InstanceUids.h"
#include "output/tests/PacsSwitch.h"
#include "platform/core/Clock.h"
#include "platform/core/SystemPaths.h"
#include "platform/core/TemporaryOutputFile.h"
#include "platform/ui/FolderPicker.h"
#include "tools/testsupport/NestedDicom.h"
#include "tools/testsupport/SmallDisk.h"
#include "transfer/download/DownloadPaths.h"
#include "transfer/download/tests/DownloadTestSupport.h"
#include "transfer/manager/CZantroConnectMgr.h"

namespace fs = std::filesystem;
using namespace downloadtest;

namespace {

const char* const kSamples = "/usr/lib/python3/dist-packages/pydicom/data/test_files";

const char* State() {
    return PEROVEX_BINARY_DIR "/agent/output/refserver_output_download-state";
}

// A download run with the agent's store, disc and DICOMDIR output, as the download thread gives it.
void RunDownloadWithOutputs(const RefServer& server, DownloadOptions options) {
    StoreAndDiscOutputActions outputActions;
    options.outputActions = &outputActions;
    RunDownload(server, options);
}

// The values of one tag in a dcmdump listing ("(0004,1500) CS [A\B]" gives "A\B").
std::multiset<std::string> DumpValues(const std::string& dump, const std::string& tag) {
    std::multiset<std::string> values;
    const std::regex line("\\(" + tag + "\\) \\w\\w \\[([^\\]]*)\\]");
    for (std::sregex_iterator it(dump.begin(), dump.end(), line), end; it != end; ++it)
        values.insert((*it)[1]);
    return values;
}

void Copy(const std::string& sample, const fs::path& target) {
    fs::create_directories(target.parent_path());
    fs::copy_file(fs::path(kSamples) / sample, target, fs::copy_options::overwrite_existing);
}

// A study under DICOM file names, as a disc or a DICOMDIR folder wants them.
void MakeDicomStudy(const fs::path& folder) {
    Copy("CT_small.dcm", folder / "DICOM/ST000001/SE000001/IM000001");
    Copy("MR_small.dcm", folder / "DICOM/ST000001/SE000001/IM000002");
    Copy("JPEG-lossy.dcm", folder / "DICOM/ST000002/SE000001/IM000001");
    Copy("rtplan.dcm", folder / "DICOM/ST000003/SE000001/RT000001");
}

// What the DICOMDIR that dcmmkdir writes for the DICOM files below `folder` references, with the
// same profile and checks the agent uses.
struct DicomDirContent {
    std::multiset<std::string> files, studies, series, patients;
    bool operator==(const DicomDirContent&) const = default;
};

// The data set of a DICOM file in full, without the file meta group.
std::string DataSetDump(const std::string& path) {
    const std::string dump = RunTool({"dcmdump", "+L", "-q", path});
    return std::regex_replace(dump, std::regex("\\(0002,[^\\n]*\\n"), "");
}

// One element of a DICOM file, values in full.
std::string TagDump(const std::string& path, const std::string& tag) {
    return RunTool({"dcmdump", "+L", "-q", "+P", tag, path});
}

DicomDirContent ReadDicomDir(const fs::path& dicomdir) {
    const std::string dump = RunTool({"dcmdump", "+L", dicomdir.string()});
    return {DumpValues(dump, "0004,1500"), DumpValues(dump, "0020,000d"), DumpValues(dump, "0020,000e"),
            DumpValues(dump, "0010,0020")};
}

DicomDirContent ReferenceDicomDir(const fs::path& folder, const fs::path& work) {
    const fs::path output = work / "reference-DICOMDIR";
    fs::remove(output);
    RunTool({"dcmmkdir", "-q", "-Pdv", "+I", "-Nxc", "-Nec", "-Nrc", "+r", "+F", "HALVYN", "+D",
             output.string(), "+id", folder.string(), "DICOM"});
    return ReadDicomDir(output);
}

// Where a test's download goes.
enum class Output { Folder, DicomDir, Pacs, Disc };

const char* OutputName(Output output) {
    const char* const names[] = {"folder", "DICOMDIR", "PACS", "disc"};
    return names[static_cast<int>(output)];
}

// The server's arguments that send a download to `output`: the folder `target` (with a DICOMDIR
// there), the PACS "PACS" listening at `pacsPort` on this machine, or the disc.
std::vector<std::string> OutputArguments(Output output, const std::string& target, int pacsPort) {
    switch (output) {
    case Output::Folder:
        return {"--localstorage", target};
    case Output::DicomDir:
        return {"--localstorage", target, "--reply", "dicomdir=true"};
    case Output::Pacs:
        return {"--reply", "callingae=PEROVEX",    "--reply", "calledae=PACS",
                "--reply", "remotehost=127.0.0.1", "--reply", "remoteport=" + std::to_string(pacsPort),
                "--reply", "pacsprofile=main"};
    case Output::Disc:
        return {"--localstorage", "CDROM"};
    }
    return {};
}

// Where one download of a test goes: a folder of its own (with the DICOMDIR there), the PACS (a
// storescp writing into a folder of its own), or the disc.
struct OutputPlace {
    explicit OutputPlace(const char* folderName) : target(folderName) {}
    TempFolder target;
    TempFolder received{"dlout-received"};
    testsupport::StoreScp scp;
};

class DownloadOutput : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.ok()) << "reference server not running (fixture refserver_download)";
        server.SetFaults("[]");
    }
    // Makes `place` ready for a download into `output` (the PACS started, with `scpOptions` besides
    // its title and folder and its log in the work folder; the disc blank) and appends the server's
    // arguments that send the download there to `arguments`. False when the PACS did not start.
    bool SendTo(Output output, OutputPlace& place, std::vector<std::string>& arguments,
                std::vector<std::string> scpOptions = {}) {
        if (output == Output::Pacs) {
            scpOptions.insert(scpOptions.end(), {"-aet", "PACS", "-od", place.received.path()});
            if (!place.scp.Start(scpOptions, work / "storescp.log"))
                return false;
        }
        if (output == Output::Disc && !image.empty())
            fs::remove(image);
        const std::vector<std::string> to = OutputArguments(output, place.target.path(), place.scp.port());
        arguments.insert(arguments.end(), to.begin(), to.end());
        return true;
    }
    platform::ScopedTestClock clock{50.0};
    RefServer server{State()};
    TempFolder source{"dlout-source"};
    TempFolder out{"dlout-out"};
    TempFolder scratch{"dlout-scratch"};
    TempFolder work{"dlout-work"};
    // The disc image of the disc tests (none elsewhere).
    std::string image;
};

// Temporary files unnamed again where the system has them, once a test that chose named ones ends.
struct UnnamedTemporariesAgain {
    ~UnnamedTemporariesAgain() { platform::TemporaryOutputFile::UseNamedFilesOnly(false); }
};

} // namespace

// A download into a folder with a DICOMDIR: the files byte for byte, and a DICOMDIR that
// references what dcmmkdir references for the same folder. Where the DICOMDIR goes follows
// "dicomdirloc".
TEST_F(DownloadOutput, FolderWithDicomDirMatchesDcmmkdir) {
    MakeDicomStudy(source.path());
    const DicomDirContent reference = ReferenceDicomDir(source.path(), work.path());
    ASSERT_EQ(reference.files.size(), 4u);
    struct Case {
        std::string dicomdirloc; // server text; "{out}" is the output folder
        std::string where;       // where the DICOMDIR is expected, below the output folder
    };
    for (const Case& c : {Case{"", ""}, Case{"FULL\\{out}\\", ""}}) {
        SCOPED_TRACE(c.dicomdirloc);
        TempFolder target{"dlout-target"};
        const std::string dicomdirloc =
            std::regex_replace(c.dicomdirloc, std::regex("\\{out\\}"), target.path());
        const std::string code = server.AddDownload(
            {"--folder", source.path(), "--localstorage", target.path(), "--dlloc", "{localstorage}",
             "--reply", "dicomdir=true", "--reply", "dicomdirloc=" + dicomdirloc});
        ASSERT_FALSE(code.empty());
        RunDownloadWithOutputs(server, {code, scratch.path()});

        EXPECT_EQ(ReadTree(target.path()), ReadTree(source.path()));
        ASSERT_TRUE(fs::exists(fs::path(target.path()) / c.where / "DICOMDIR"));
        EXPECT_EQ(ReadDicomDir(fs::path(target.path()) / c.where / "DICOMDIR"), reference);
        EXPECT_EQ(server.Download(code)["status"].asString(), "complete");
    }
}

// A DICOMDIR is asked for but no folder is named: nothing is written at the root of the file
// system, and the blocks are still delivered and the transfer completed.
TEST_F(DownloadOutput, DicomDirWithoutFolderIsNotWrittenAtTheRoot) {
    MakeDicomStudy(source.path());
    ASSERT_FALSE(fs::exists("/DICOMDIR")) << "a DICOMDIR at the root from elsewhere spoils this test";
    const std::string code =
        server.AddDownload({"--folder", source.path(), "--dlloc", "", "--reply", "dicomdir=true"});
    ASSERT_FALSE(code.empty());
    RunDownloadWithOutputs(server, {code, scratch.path()});
    EXPECT_FALSE(fs::exists("/DICOMDIR"));
    EXPECT_FALSE(fs::exists(fs::current_path() / "DICOMDIR"));
    EXPECT_EQ(server.Download(code)["status"].asString(), "complete");
}

// Unnamed files of several blocks into one plain folder: every block numbers its items from the
// start, yet every file arrives, none overwritten by a later block; the first block keeps its
// names. With a DICOMDIR the names are the image names, and the DICOMDIR references them all.
TEST_F(DownloadOutput, UnnamedFilesOfAllBlocksArriveInAPlainFolder) {
    CopySamples(source / "series1", {"CT_small.dcm", "MR_small.dcm", "JPEG2000.dcm"});
    CopySamples(source / "series2", {"rtplan.dcm", "rtstruct.dcm", "SC_rgb_small_odd.dcm", "JPEG-lossy.dcm"});
    std::multiset<std::string> sent;
    for (const auto& [name, content] : ReadTree(source.path()))
        sent.insert(content);
    struct Case {
        bool dicomdir;
        std::set<std::string> names;
    };
    for (const Case& c :
         {Case{false, {"0.dcm", "1.dcm", "2.dcm", "3.dcm", "4.dcm", "5.dcm", "6.dcm"}},
          Case{true, {"IM000001", "IM000002", "IM000003", "IM000004", "IM000005", "IM000006", "IM000007"}}}) {
        SCOPED_TRACE(c.dicomdir ? "with DICOMDIR" : "plain");
        TempFolder target{"dlout-unnamed"};
        // One block at a time, so that the blocks are unpacked in their order.
        std::vector<std::string> arguments = {
            "--folder",    source.path(), "--no-names",     "--block-size", "40000",        "--localstorage",
            target.path(), "--dlloc",     "{localstorage}", "--reply",      "concurrents=1"};
        if (c.dicomdir)
            arguments.insert(arguments.end(), {"--reply", "dicomdir=true"});
        const std::string code = server.AddDownload(arguments);
        ASSERT_FALSE(code.empty());
        const Json::Value offer = server.Download(code);
        ASSERT_GE(offer["blocks"].size(), 3u);
        RunDownloadWithOutputs(server, {code, scratch.path()});

        const auto received = ReadTree(target.path());
        std::multiset<std::string> contents;
        std::set<std::string> names;
        for (const auto& [name, content] : received) {
            contents.insert(content);
            names.insert(name);
        }
        EXPECT_EQ(names, c.names);
        EXPECT_TRUE(contents == sent) << "files lost or overwritten";
        // The first block's first file has the name it always had.
        const std::string first = *c.names.begin();
        EXPECT_TRUE(received.count(first) &&
                    received.at(first) ==
                        ReadText(fs::path(source.path()) / offer["blocks"][0]["files"][0].asString()));
        if (c.dicomdir) {
            EXPECT_EQ(ReadDicomDir(fs::path(target.path()) / "DICOMDIR").files,
                      std::multiset<std::string>(names.begin(), names.end()));
        }
        EXPECT_EQ(server.Download(code)["status"].asString(), "complete");
    }
}

// The sizes and hashes of the files below a folder, whatever their names.
std::multiset<std::string> Contents(const std::string& folder) {
    std::multiset<std::string> contents;
    for (const auto& [name, content] : ReadTree(folder))
        contents.insert(std::to_string(content.size()) + ":" +
                        std::to_string(std::hash<std::string>()(content)));
    return contents;
}

class DiscDownload : public DownloadOutput {
protected:
    void SetUp() override {
        DownloadOutput::SetUp();
        image = work / "disc.iso";
        ::setenv("PEROVEX_DISC_DRIVE", ("stdio:" + image).c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", work.path().c_str(), 1);
    }
    void TearDown() override { ::unsetenv("PEROVEX_DISC_DRIVE"); }

    // Regular files of the image ("/README.TXT", ...).
    std::set<std::string> ImageFiles() {
        const std::string listing = RunTool({"xorriso", "-indev", image, "-find", "/", "-type", "f"});
        std::set<std::string> files;
        const std::regex quoted("'(/[^']*)'");
        for (std::sregex_iterator it(listing.begin(), listing.end(), quoted), end; it != end; ++it)
            files.insert((*it)[1]);
        return files;
    }
    // Extracts one file of the image into the work folder.
    fs::path Extract(const std::string& inImage) {
        const fs::path target = work / ("extracted" + std::regex_replace(inImage, std::regex("/"), "_"));
        RunTool({"xorriso", "-osirrox", "on", "-indev", image, "-extract", inImage, target.string()});
        return target;
    }
    // Extracts the whole image into the work folder's `name`, emptied first; the folder.
    fs::path ExtractImage(const std::string& name) {
        const fs::path extracted = work / name;
        fs::remove_all(extracted);
        RunTool({"xorriso", "-osirrox", "on", "-indev", image, "-extract", "/", extracted.string()});
        return extracted;
    }
    // The source study arrived whole through `output` at `place`: the same files in its folder (a
    // DICOMDIR there only for the DICOMDIR output), the same images at the PACS, or the same files
    // on the disc (extracted into the work folder's `extractedName`), with a DICOMDIR beside them
    // where `discDicomDir`.
    void ExpectWholeStudy(Output output, OutputPlace& place, const std::string& extractedName,
                          bool discDicomDir) {
        switch (output) {
        case Output::Folder:
        case Output::DicomDir:
            EXPECT_EQ(ReadTree(place.target.path()), ReadTree(source.path()));
            EXPECT_EQ(fs::exists(fs::path(place.target.path()) / "DICOMDIR"), output == Output::DicomDir);
            break;
        case Output::Pacs:
            EXPECT_EQ(outputtest::InstanceUids(place.received.path()),
                      outputtest::InstanceUids(source.path()));
            break;
        case Output::Disc: {
            const fs::path extracted = ExtractImage(extractedName);
            if (discDicomDir) {
                EXPECT_TRUE(fs::exists(extracted / "DICOMDIR"));
            }
            EXPECT_EQ(Contents(extracted.string()), Contents(source.path()));
            fs::remove_all(extracted);
            break;
        }
        }
    }
    // A run with the dialog's window, which the burner reports to.
    void Run(const std::string& code) {
        DownloadOptions options{code, scratch.path()};
        options.statusWindow = dialog.handle();
        RunDownloadWithOutputs(server, options);
    }
    // A download of the source folder into the output with the server's change of the patient's
    // name, which cannot be made to the file `name` (SOP instance `sop`): it fails naming the
    // file, the transfer stays open, and no output holds the file.
    void ExpectNotDelivered(const std::string& name, const std::string& sop, const char* blockSize,
                            Output output) {
        OutputPlace place{"dlout-unchanged"};
        std::vector<std::string> arguments = {
            "--folder",     source.path(), "--dlloc",  "{localstorage}",
            "--block-size", blockSize,     "--modify", "PatientName=Changed^Name"};
        ASSERT_TRUE(SendTo(output, place, arguments));
        const std::string code = server.AddDownload(arguments);
        ASSERT_FALSE(code.empty());
        Run(code);
        place.scp.Stop();
        const Json::Value record = server.Download(code);
        EXPECT_EQ(record["status"].asString(), "open");
        ASSERT_FALSE(record["errors"].empty());
        const std::string reported = record["errors"][0].asString();
        EXPECT_NE(reported.find("the server's changes cannot be made to "), std::string::npos) << reported;
        EXPECT_NE(reported.find(name), std::string::npos) << reported;
        switch (output) {
        case Output::Folder:
        case Output::DicomDir:
            EXPECT_FALSE(fs::exists(fs::path(place.target.path()) / "series1" / name));
            if (output == Output::DicomDir && fs::exists(fs::path(place.target.path()) / "DICOMDIR")) {
                const std::string dump =
                    RunTool({"dcmdump", "+P", "ReferencedFileID", place.target / "DICOMDIR"});
                EXPECT_EQ(dump.find(fs::path(name).stem().string()), std::string::npos) << dump;
            }
            break;
        case Output::Pacs: {
            const std::multiset<std::string> stored = outputtest::InstanceUids(place.received.path());
            EXPECT_EQ(stored.count(sop), 0u);
            break;
        }
        case Output::Disc:
            // Nothing is burnt from a download that failed; were anything burnt, it would not
            // hold the file.
            if (fs::exists(image)) {
                const fs::path extracted = ExtractImage("extracted-unchanged");
                for (const auto& [inImage, content] : ReadTree(extracted.string()))
                    EXPECT_EQ(content.find(sop), std::string::npos) << inImage;
                fs::remove_all(extracted);
            }
            break;
        }
    }
    DownloadDialogWindow dialog;
};

// What a private folder holds beyond the ledger of temporaries (its file, its lock and the owner
// files of live runs): study data a run left, by path.
std::vector<std::string> StudyDataIn(const std::string& folder) {
    std::vector<std::string> left;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (it.depth() == 0 && it->is_regular_file() &&
            (name == "temporaries" || name == "temporaries.lock" || name.rfind("owner-", 0) == 0))
            continue;
        left.push_back(it->path().string());
    }
    return left;
}

// The inode of a file (0 when there is none).
ino_t InodeOf(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// The folders in a folder.
std::vector<std::string> FoldersIn(const std::string& folder) {
    std::vector<std::string> found;
    std::error_code error;
    for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator();
         it.increment(error))
        if (it->is_directory())
            found.push_back(it->path().string());
    return found;
}

// The study layout with a README.TXT: everything the server sends lands on the disc with the
// DICOMDIR, and the transfer is completed.
TEST_F(DiscDownload, StudyGoesToTheDiscWithItsDicomDir) {
    MakeDicomStudy(source.path());
    const std::string readme = "Study disc\r\nOpen the viewer.\r\n";
    std::ofstream(fs::path(source.path()) / "README.TXT", std::ios::binary) << readme;
    const DicomDirContent reference = ReferenceDicomDir(source.path(), work.path());
    const std::string code = server.AddDownload(
        {"--folder", source.path(), "--layout", "df", "--localstorage", "CDROM", "--dlloc", "CDROM"});
    ASSERT_FALSE(code.empty());
    Run(code);

    std::set<std::string> expected = {"/DICOMDIR", "/README.TXT"};
    for (const auto& [name, content] : ReadTree(source.path()))
        expected.insert("/" + name);
    EXPECT_EQ(ImageFiles(), expected);
    EXPECT_EQ(ReadText(Extract("/README.TXT")), readme);
    EXPECT_EQ(ReadText(Extract("/DICOM/ST000001/SE000001/IM000001")),
              ReadText(fs::path(source.path()) / "DICOM/ST000001/SE000001/IM000001"));
    EXPECT_EQ(ReadDicomDir(Extract("/DICOMDIR")), reference);
    EXPECT_EQ(server.Download(code)["status"].asString(), "complete");
    // The dialog heard of the burn and of its success (an error message without a text).
    EXPECT_EQ(dialog.Of(MSGB_CD_BURNER_START).size(), 1u);
    ASSERT_FALSE(dialog.Of(MSGB_CD_BURNER_ERROR).empty());
    EXPECT_EQ(dialog.Of(MSGB_CD_BURNER_ERROR).back().text, "<null>");
    EXPECT_EQ(dialog.Of(MSGB_TRANSFER_DONE).size(), 1u);
}

// The standard layout without names: every block becomes one series folder under ST000001 with
// generated image names, all referenced by the disc's DICOMDIR.
TEST_F(DiscDownload, UnnamedBlocksBecomeSeriesFoldersOnTheDisc) {
    CopySamples(source / "series1", {"CT_small.dcm", "MR_small.dcm"});
    CopySamples(source / "series2", {"rtplan.dcm"});
    const std::string code = server.AddDownload(
        {"--folder", source.path(), "--no-names", "--localstorage", "CDROM", "--dlloc", "CDROM"});
    ASSERT_FALSE(code.empty());
    const Json::Value offer = server.Download(code);
    Run(code);

    std::set<std::string> expected = {"/DICOMDIR"};
    std::multiset<std::string> referenced;
    for (Json::ArrayIndex block = 0; block < offer["blocks"].size(); ++block) {
        const Json::Value& files = offer["blocks"][block]["files"];
        for (Json::ArrayIndex item = 0; item < files.size(); ++item) {
            const std::string name = "ST000001/SE" + std::string(6 - std::to_string(block).size(), '0') +
                                     std::to_string(block) + "/IM00000" + std::to_string(item + 1);
            expected.insert("/" + name);
            referenced.insert(std::regex_replace(name, std::regex("/"), "\\"));
            EXPECT_EQ(ReadText(Extract("/" + name)),
                      ReadText(fs::path(source.path()) / files[item].asString()))
                << name;
        }
    }
    EXPECT_EQ(ImageFiles(), expected);
    EXPECT_EQ(ReadDicomDir(Extract("/DICOMDIR")).files, referenced);
    EXPECT_EQ(server.Download(code)["status"].asString(), "complete");
}

// Files the server sends under their own long names get a DICOMDIR all the same, in a folder and
// on a disc, that references every file under its own name; no file is renamed.
TEST_F(DiscDownload, LongFileNamesGetADicomDirThatReferencesThemAll) {
    CopySamples(source / "series1", {"CT_small.dcm", "MR_small.dcm"});
    CopySamples(source / "series2", {"rtplan.dcm"});
    const std::multiset<std::string> ids = {"series1\\CT_small.dcm", "series1\\MR_small.dcm",
                                            "series2\\rtplan.dcm"};

    TempFolder target{"dlout-long"};
    const std::string toFolder =
        server.AddDownload({"--folder", source.path(), "--localstorage", target.path(), "--dlloc",
                            "{localstorage}", "--reply", "dicomdir=true"});
    ASSERT_FALSE(toFolder.empty());
    Run(toFolder);
    EXPECT_EQ(ReadTree(target.path()), ReadTree(source.path()));
    EXPECT_EQ(ReadDicomDir(fs::path(target.path()) / "DICOMDIR").files, ids);
    EXPECT_EQ(server.Download(toFolder)["status"].asString(), "complete");

    const std::string toDisc = server.AddDownload(
        {"--folder", source.path(), "--layout", "df", "--localstorage", "CDROM", "--dlloc", "CDROM"});
    ASSERT_FALSE(toDisc.empty());
    Run(toDisc);
    EXPECT_EQ(ImageFiles(), (std::set<std::string>{"/DICOMDIR", "/series1/CT_small.dcm",
                                                   "/series1/MR_small.dcm", "/series2/rtplan.dcm"}));
    EXPECT_EQ(ReadDicomDir(Extract("/DICOMDIR")).files, ids);
    EXPECT_EQ(dialog.Of(MSGB_CD_BURNER_ERROR).back().text, "<null>");
    EXPECT_EQ(server.Download(toDisc)["status"].asString(), "complete");
}

// A disc that cannot be written is no success: the transfer stays open and the server hears why.
TEST_F(DiscDownload, FailedBurnKeepsTheTransferOpen) {
    MakeDicomStudy(source.path());
    // A drive that is no writable image: the folder is not there.
    ::setenv("PEROVEX_DISC_DRIVE", ("stdio:" + work / "absent/disc.iso").c_str(), 1);
    const std::string code = server.AddDownload(
        {"--folder", source.path(), "--layout", "df", "--localstorage", "CDROM", "--dlloc", "CDROM"});
    ASSERT_FALSE(code.empty());
    Run(code);
    EXPECT_EQ(server.Download(code)["status"].asString(), "open");
    EXPECT_FALSE(server.Requests({"POST", "/Dovrel/API/Transfer/TransferError"}).empty());
    EXPECT_TRUE(dialog.Of(MSGB_TRANSFER_DONE).empty());
    // The dialog hears of a failure naming the disc, not of a cancel.
    EXPECT_TRUE(dialog.Of(MSGB_TRANSFER_CANCEL).empty());
    const auto failures = dialog.Of(MSGB_TRANSFER_FAILURE);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].text.find("[disc: "), std::string::npos) << failures[0].text;
    const auto errors = dialog.Of(MSGB_CD_BURNER_ERROR);
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.front().text, "<null>");
}

// The same manager run again on its download (a download repeated or resumed): each run does each
// block's output once, with a template of its own, into a folder, a folder with its DICOMDIR and a
// PACS. Every block is reported stored once per run and the PACS is sent each image once per run.
TEST_F(DownloadOutput, ARunAgainOnTheSameManagerOutputsEachBlockOnce) {
    MakeDicomStudy(source.path());
    for (const Output output : {Output::Folder, Output::DicomDir, Output::Pacs}) {
        SCOPED_TRACE(OutputName(output));
        OutputPlace place{"dlout-again"};
        std::vector<std::string> arguments = {"--folder",       source.path(),  "--dlloc",
                                              "{localstorage}", "--block-size", "20000"};
        ASSERT_TRUE(SendTo(output, place, arguments, {"-v"}));
        const std::string code = server.AddDownload(arguments);
        ASSERT_FALSE(code.empty());
        const Json::Value blocks = server.Download(code)["blocks"];
        ASSERT_GE(blocks.size(), 2u);
        DownloadOptions options{code, scratch.path()};
        options.after = [](CZantroConnectMgr& manager) {
            manager.StartDownload(manager.CZantroTransferPolicy, "DownloadThread");
        };
        RunDownloadWithOutputs(server, options);
        place.scp.Stop();
        const Json::Value record = server.Download(code);
        EXPECT_EQ(record["status"].asString(), "complete") << record["errors"];
        std::map<std::string, int> stored;
        for (const auto& report : record["reports"])
            if (report["call"].asString() == "UpdateDLSeriesAction" &&
                report["status"].asString() == "Success")
                ++stored[report["block_id"].asString()];
        for (const auto& block : blocks)
            EXPECT_EQ(stored[block["id"].asString()], 2) << block["id"];
        if (output == Output::Pacs) {
            const std::string log = ReadText(work / "storescp.log");
            size_t requests = 0;
            for (size_t at = log.find("Received Store Request"); at != std::string::npos;
                 at = log.find("Received Store Request", at + 1))
                ++requests;
            EXPECT_EQ(requests, 2 * outputtest::InstanceUids(source.path()).size());
            EXPECT_EQ(outputtest::InstanceUids(place.received.path()),
                      outputtest::InstanceUids(source.path()));
        } else {
            EXPECT_EQ(ReadTree(place.target.path()), ReadTree(source.path()));
        }
    }
}

// "ASKUSER": the user picks the folder (preselected with the last one, then remembered); the
// blocks and the DICOMDIR go below it. A cancelled pick downloads nothing.
TEST_F(DownloadOutput, AskUserFolderComesFromThePicker) {
    MakeDicomStudy(source.path());
    TempFolder earlier{"dlout-earlier"};
    BaseSettings(nullptr).SetDownloadDirectory(earlier.path());
    const std::string code =
        server.AddDownload({"--folder", source.path(), "--localstorage", "ASKUSER\\anything", "--dlloc",
                            "ASKUSER\\", "--reply", "dicomdir=true", "--reply", "dicomdirloc=ASKUSER"});
    ASSERT_FALSE(code.empty());
    {
        platform::ScopedFolderPickerScript picker({{platform::FolderPickerAnswer::Kind::Choose, out.path()}});
        RunDownloadWithOutputs(server, {code, scratch.path()});
        const auto runs = picker.Runs();
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].title, "Please select the directory you would like to download this study to:");
        EXPECT_EQ(runs[0].preselected, earlier.path());
        EXPECT_EQ(runs[0].flags, platform::BIF_RETURNONLYFSDIRS | platform::BIF_NEWDIALOGSTYLE);
    }
    EXPECT_EQ(ReadTree(out.path()), ReadTree(source.path()));
    EXPECT_EQ(ReadDicomDir(fs::path(out.path()) / "DICOMDIR"), ReferenceDicomDir(source.path(), work.path()));
    EXPECT_EQ(BaseSettings(nullptr).GetDownloadDirectory(), out.path());
    EXPECT_EQ(server.Download(code)["status"].asString(), "complete");

    // Cancelled: nothing fetched, the transfer left as it was.
    const std::string second = server.AddDownload(
        {"--folder", source.path(), "--localstorage", "ASKUSER\\anything", "--dlloc", "ASKUSER\\"});
    ASSERT_FALSE(second.empty());
    platform::ScopedFolderPickerScript picker({{platform::FolderPickerAnswer::Kind::Cancel, {}}});
    RunDownloadWithOutputs(server, {second, scratch.path()});
    EXPECT_TRUE(server.Requests({"/dl/" + second + "/"}).empty());
    EXPECT_EQ(server.Download(second)["status"].asString(), "open");
}

// Files cut into parts that travel in different blocks arrive whole, whatever order the blocks
// are fetched and unpacked in, also when the server's series changes apply to them.
TEST_F(DownloadOutput, SplitFilesArriveWholeInAnyOrder) {
    CopySamples(source / "series1", {"CT_small.dcm", "MR_small.dcm"});
    for (const bool modify : {false, true}) {
        SCOPED_TRACE(modify ? "with changes" : "as sent");
        TempFolder target{"dlout-split"};
        // An older, longer file of the same name must not leave its tail behind.
        CopySamples(target / "series1", {"CT_small.dcm"});
        fs::resize_file(target / "series1/CT_small.dcm", 60000);
        std::vector<std::string> arguments = {
            "--folder",    source.path(), "--block-size",   "12000",   "--localstorage",
            target.path(), "--dlloc",     "{localstorage}", "--reply", "concurrents=4"};
        if (modify)
            arguments.insert(arguments.end(), {"--modify", "PatientID=SPLIT-7"});
        const std::string code = server.AddDownload(arguments);
        ASSERT_FALSE(code.empty());
        ASSERT_GE(server.Download(code)["blocks"].size(), 4u);
        // The first block (the part at offset 0) answers late, so later parts are unpacked first.
        ASSERT_TRUE(
            server.SetFaults(R"([{"kind": "dl", "nth": 1, "times": 1, "action": "stall", "seconds": 0.5}])"));
        RunDownloadWithOutputs(server, {code, scratch.path()});
        server.SetFaults("[]");
        EXPECT_EQ(server.Download(code)["status"].asString(), "complete");
        if (!modify) {
            EXPECT_EQ(ReadTree(target.path()), ReadTree(source.path()));
            continue;
        }
        for (const char* name : {"series1/CT_small.dcm", "series1/MR_small.dcm"}) {
            EXPECT_NE(DataSetDump(target / name).find("[SPLIT-7]"), std::string::npos) << name;
            // Apart from the change the image is intact.
            for (const char* tag : {"PixelData", "SOPInstanceUID", "Rows", "PatientName"})
                EXPECT_EQ(TagDump(target / name, tag), TagDump(source / name, tag)) << name << " " << tag;
        }
    }
}

// Every block layout into every output: whole files (one block), files cut into parts that travel
// in several blocks, and compressed blocks of the study layout, each into a folder, a folder with
// its DICOMDIR, a PACS (DCMTK's storescp) and a disc. Every image arrives once and whole, the
// scratch of the PACS store is gone, and the transfer is completed; on a file system with unnamed
// temporary files and on one without. A run into a folder that holds the files already replaces
// them. No run leaves a record in the ledger of temporaries.
TEST_F(DiscDownload, EveryLayoutReachesEveryOutput) {
    MakeDicomStudy(source.path());
    const DicomDirContent reference = ReferenceDicomDir(source.path(), work.path());
    struct Layout {
        std::string name;
        std::vector<std::string> arguments;
    };
    const Layout layouts[] = {
        {"standard", {}}, {"split", {"--block-size", "10000"}}, {"compressed", {"--layout", "df"}}};
    TempFolder privateTemp{"dlout-private"};
    BaseSettings(nullptr).SetString("Software\\Perovex\\Zantro", "TempDir", privateTemp.path(),
                                    "HKEY_LOCAL_MACHINE");
    const fs::path scratchFolder = fs::path(privateTemp.path()) / ("perovex-" + std::to_string(::getuid()));
    // Files are written unnamed where the file system allows it, and through named temporaries
    // where it does not.
    const UnnamedTemporariesAgain restore;
    for (const bool namedOnly : {false, true}) {
        platform::TemporaryOutputFile::UseNamedFilesOnly(namedOnly);
        for (const Layout& layout : layouts) {
            for (const Output output : {Output::Folder, Output::DicomDir, Output::Pacs, Output::Disc}) {
                SCOPED_TRACE(layout.name + " into " + OutputName(output) +
                             (namedOnly ? ", named temporaries" : ", unnamed temporaries"));
                OutputPlace place{"dlout-every"};
                std::vector<std::string> arguments = {"--folder", source.path(), "--dlloc", "{localstorage}"};
                arguments.insert(arguments.end(), layout.arguments.begin(), layout.arguments.end());
                ASSERT_TRUE(SendTo(output, place, arguments));
                // The study layout names the disc by its block location, the standard one by the
                // download's folder.
                if (output == Output::Disc && layout.name == "compressed")
                    arguments.insert(arguments.end(), {"--dlloc", "CDROM"});
                const std::string code = server.AddDownload(arguments);
                ASSERT_FALSE(code.empty());
                if (layout.name == "split") {
                    ASSERT_GT(server.Download(code)["blocks"].size(), 5u);
                }
                // What a killed run of the same transfer staged for the PACS, in the folder named by
                // a digest of the code and in the one an older build named after the code itself.
                if (output == Output::Pacs) {
                    for (const fs::path& killedStaging :
                         {scratchFolder / ("staging-" + DownloadPaths::NameToken(code)) / "ID9" / "SER1",
                          scratchFolder / code / "ID9" / "SER1"}) {
                        fs::create_directories(killedStaging);
                        Copy("CT_small.dcm", killedStaging / "left.dcm");
                    }
                }
                Run(code);
                place.scp.Stop();
                EXPECT_EQ(server.Download(code)["status"].asString(), "complete")
                    << server.Download(code)["errors"];
                // No block is kept past the run that delivered it.
                EXPECT_EQ(KeptBlockFilesIn(scratch.path()), std::vector<std::string>());
                EXPECT_EQ(ReadText((scratchFolder / "temporaries").string()), "");
                switch (output) {
                case Output::Folder: {
                    EXPECT_EQ(ReadTree(place.target.path()), ReadTree(source.path()));
                    // Once more over the files of the first run: each is replaced by a new one.
                    std::map<std::string, ino_t> first;
                    for (const auto& [name, content] : ReadTree(place.target.path()))
                        first[name] = InodeOf(place.target / name);
                    const std::string again = server.AddDownload(arguments);
                    ASSERT_FALSE(again.empty());
                    Run(again);
                    EXPECT_EQ(server.Download(again)["status"].asString(), "complete")
                        << server.Download(again)["errors"];
                    EXPECT_EQ(ReadTree(place.target.path()), ReadTree(source.path()));
                    for (const auto& [name, inode] : first)
                        EXPECT_NE(InodeOf(place.target / name), inode) << name;
                    EXPECT_EQ(ReadText((scratchFolder / "temporaries").string()), "");
                    break;
                }
                case Output::DicomDir:
                    EXPECT_EQ(ReadTree(place.target.path()), ReadTree(source.path()));
                    ASSERT_TRUE(fs::exists(fs::path(place.target.path()) / "DICOMDIR"));
                    EXPECT_EQ(ReadDicomDir(fs::path(place.target.path()) / "DICOMDIR"), reference);
                    break;
                case Output::Pacs:
                    EXPECT_EQ(outputtest::InstanceUids(place.received.path()),
                              outputtest::InstanceUids(source.path()));
                    EXPECT_EQ(StudyDataIn(scratchFolder.string()), std::vector<std::string>());
                    break;
                case Output::Disc: {
                    const fs::path extracted = ExtractImage("extracted-disc");
                    EXPECT_TRUE(fs::exists(extracted / "DICOMDIR"));
                    EXPECT_EQ(Contents(extracted.string()), Contents(source.path()));
                    fs::remove_all(extracted);
                    // The study's copy for the disc went with the run.
                    EXPECT_EQ(FoldersIn(scratch.path()), std::vector<std::string>());
                    EXPECT_EQ(FoldersIn(scratchFolder.string()), std::vector<std::string>());
                    break;
                }
                }
            }
        }
    }
    BaseSettings(nullptr).SetString("Software\\Perovex\\Zantro", "TempDir", "", "HKEY_LOCAL_MACHINE");
    platform::UseTempFolderForPrivateFiles("");
}

// The "filedownload" layout names its blocks' folder "FileDownload", relative: its files go below the
// download's own folder in every output, never below the folder the agent was started in, and the
// transfer is completed. Where the download's folder is itself relative, the blocks are refused
// and named: nothing is written and the transfer stays open.
TEST_F(DiscDownload, ARelativeBlockFolderLiesBelowTheDownloadsFolder) {
    MakeDicomStudy(source.path());
    TempFolder started{"dlout-started-in"};
    const fs::path before = fs::current_path();
    fs::current_path(started.path());
    struct BackTo {
        fs::path folder;
        ~BackTo() { fs::current_path(folder); }
    } backTo{before};
    for (const Output output : {Output::Folder, Output::DicomDir, Output::Pacs, Output::Disc}) {
        SCOPED_TRACE(OutputName(output));
        OutputPlace place{"dlout-relative"};
        std::vector<std::string> arguments = {"--folder", source.path(), "--layout", "filedownload"};
        ASSERT_TRUE(SendTo(output, place, arguments));
        const std::string code = server.AddDownload(arguments);
        ASSERT_FALSE(code.empty());
        Run(code);
        place.scp.Stop();
        EXPECT_EQ(server.Download(code)["status"].asString(), "complete") << server.Download(code)["errors"];
        EXPECT_EQ(ReadTree(started.path()), (std::map<std::string, std::string>{}));
        switch (output) {
        case Output::Folder:
        case Output::DicomDir:
            EXPECT_EQ(ReadTree(place.target.path() + "/FileDownload"), ReadTree(source.path()));
            EXPECT_EQ(fs::exists(fs::path(place.target.path()) / "DICOMDIR"), output == Output::DicomDir);
            break;
        case Output::Pacs:
            EXPECT_EQ(outputtest::InstanceUids(place.received.path()),
                      outputtest::InstanceUids(source.path()));
            break;
        case Output::Disc: {
            const fs::path extracted = ExtractImage("extracted-disc");
            const std::multiset<std::string> onDisc = Contents(extracted.string());
            const std::multiset<std::string> study = Contents(source.path());
            EXPECT_TRUE(std::includes(onDisc.begin(), onDisc.end(), study.begin(), study.end()));
            fs::remove_all(extracted);
            break;
        }
        }
    }
    // A relative folder of the download's own: the relative block folder has no place to go.
    const std::string code = server.AddDownload(
        {"--folder", source.path(), "--layout", "filedownload", "--localstorage", "downloads"});
    ASSERT_FALSE(code.empty());
    Run(code);
    const Json::Value record = server.Download(code);
    EXPECT_NE(record["status"].asString(), "complete");
    EXPECT_EQ(ReadTree(started.path()), (std::map<std::string, std::string>{}));
}

// What a stopped or killed run left of a compressed block, into every output: a block kept whole
// is not fetched again, one kept with a bit changed (the same size, so it looks whole) does not
// inflate and is fetched again, one kept truncated is fetched again. In every case each block is
// reported complete once delivered, the study arrives whole, the transfer is completed, and no
// kept block stays behind.
TEST_F(DiscDownload, AKeptCompressedBlockIsJudgedAsAFetchedOneInEveryOutput) {
    MakeDicomStudy(source.path());
    for (const KeptBlock kept : {KeptBlock::Whole, KeptBlock::OneBitChanged, KeptBlock::Truncated}) {
        for (const Output output : {Output::Folder, Output::DicomDir, Output::Pacs, Output::Disc}) {
            SCOPED_TRACE(std::string("block 0 ") + KeptBlockName(kept) + ", into " + OutputName(output));
            OutputPlace place{"dlout-kept"};
            std::vector<std::string> arguments = {
                "--folder", source.path(), "--layout",
                "df",       "--dlloc",     output == Output::Disc ? "CDROM" : "{localstorage}"};
            ASSERT_TRUE(SendTo(output, place, arguments));
            const std::string code = server.AddDownload(arguments);
            ASSERT_FALSE(code.empty());
            ASSERT_GE(server.Download(code)["blocks"].size(), 2u);
            LeaveKeptBlock(server, code, 0, scratch.path(), kept);
            Run(code);
            place.scp.Stop();

            ExpectCompleteAfterKeptBlock(server, code, kept, scratch.path());
            ExpectWholeStudy(output, place, "extracted-kept", /*discDicomDir=*/true);
        }
    }
}

// A file the server's changes are to be made to and cannot be (one the guard of outside files
// refuses: nested deeper than the toolkit reads safely, also inside pixel data of a value
// representation the toolkit reads as unknown and behind a deflated stream that reads flat as the
// zlib form; of more private creators than any real file, inside an item; deflated to a thousandth
// of a size beyond any real image) is delivered to no output, whole or in parts: not into a folder,
// nor its DICOMDIR, nor the PACS, nor onto the disc. The download fails naming it and the transfer
// stays open.
TEST_F(DiscDownload, AFileTheServersChangesCannotBeMadeToReachesNoOutput) {
    using testsupport::NestedForm;
    Copy("CT_small.dcm", fs::path(source.path()) / "series1/CT_small.dcm");
    const struct {
        const char* name;
        std::string bytes;
        const char* sop;
    } kUnreadable[] = {
        {"deep.dcm", testsupport::NestedDicom(NestedForm::ExplicitLittle, 65, "1.2.3.4.65"), "1.2.3.4.65"},
        {"unknown.dcm", testsupport::NestedDicom(NestedForm::UnknownVrPixelData, 65, "1.2.3.4.66"),
         "1.2.3.4.66"},
        {"zliblike.dcm", testsupport::NestedDicom(NestedForm::DeflatedZlibLookalike, 65, "1.2.3.4.67"),
         "1.2.3.4.67"},
        {"creators.dcm",
         testsupport::PrivateCreatorsDicom(testsupport::OrderForm::InItem, 5000, "1.2.3.4.68"), "1.2.3.4.68"},
        {"inflates.dcm", testsupport::InflatingDicom((uint64_t{64} << 20) + 1024, "1.2.3.4.69"),
         "1.2.3.4.69"},
    };
    for (const auto& unreadable : kUnreadable) {
        const fs::path placed = fs::path(source.path()) / "series1" / unreadable.name;
        testsupport::WriteText(placed, unreadable.bytes);
        for (const char* blockSize : {"300000", "1000"}) {
            for (const Output output : {Output::Folder, Output::DicomDir, Output::Pacs, Output::Disc}) {
                SCOPED_TRACE(std::string(unreadable.name) + ", block size " + blockSize + " into " +
                             OutputName(output));
                ExpectNotDelivered(unreadable.name, unreadable.sop, blockSize, output);
            }
        }
        fs::remove(placed);
    }
}

namespace {

// CT_small.dcm grown to an image of 1024 x 1024 pixels (2 MiB of pixel data), as SOP instance `sop`.
void WriteLargeImage(const fs::path& path, const std::string& sop) {
    DcmFileFormat file;
    ASSERT_TRUE(file.loadFile((fs::path(kSamples) / "CT_small.dcm").c_str()).good());
    DcmDataset* data = file.getDataset();
    const Uint16 side = 1024;
    const std::vector<Uint16> pixels(size_t{side} * side, 0x0123);
    ASSERT_TRUE(data->putAndInsertUint16(DCM_Rows, side).good());
    ASSERT_TRUE(data->putAndInsertUint16(DCM_Columns, side).good());
    ASSERT_TRUE(data->putAndInsertUint16Array(DCM_PixelData, pixels.data(), pixels.size()).good());
    ASSERT_TRUE(data->putAndInsertString(DCM_SOPInstanceUID, sop.c_str()).good());
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(file.saveFile(path.c_str(), EXS_LittleEndianExplicit).good());
}

} // namespace

// Two whole images the server's changes are to be made to, which load but whose changed copies do
// not fit beside them (the folder their block is unpacked into is a small file system of its own,
// which the block's images nearly fill), reach no output, changed or not: not a folder, nor its
// DICOMDIR, nor the PACS (whose images are unpacked into the private work folder), in every block
// layout that takes the server's changes there. The block's other images are delivered changed;
// the server hears the error and not the block's completion; the download fails naming the first
// image and counting the other, and the transfer stays open; nothing of the study stays in the work
// folder. A large image in parts is judged once whole, and is never delivered unchanged either. On a
// file system with unnamed temporary files and on one without.
TEST_F(DownloadOutput, ImagesWhoseChangedCopiesDoNotFitReachNoOutput) {
    CopySamples(source / "series1", {"CT_small.dcm", "MR_small.dcm"});
    const std::multiset<std::string> others = outputtest::InstanceUids(source.path());
    const std::string largeSops[] = {"1.2.3.4.70", "1.2.3.4.71"};
    WriteLargeImage(source / "series1/large1.dcm", largeSops[0]);
    WriteLargeImage(source / "series1/large2.dcm", largeSops[1]);
    // In parts, one large image in a series of its own: blocks are unpacked while others are
    // fetched, so a second one could find room for its changed copy or not as the blocks come.
    TempFolder inParts{"dlout-full-parts"};
    CopySamples(inParts / "series1", {"CT_small.dcm", "MR_small.dcm"});
    WriteLargeImage(inParts / "series2/large1.dcm", largeSops[0]);
    struct Layout {
        const char* name;
        std::vector<std::string> arguments;
        std::string source;
        // The disk the images are unpacked to: they fit, a changed copy of a large one beside
        // them does not (two large ones 4.2 MiB, one 2.1 MiB).
        const char* diskSize;
        bool whole; // the large images travel whole
    };
    const Layout layouts[] = {{"standard", {}, source.path(), "5m", true},
                              {"split", {"--block-size", "1000000"}, inParts.path(), "3m", false},
                              {"compressed", {"--layout", "df"}, source.path(), "5m", true}};
    // The PACS's images are unpacked into the private work folder in the temporary folder set; the
    // next case must not find it there once gone.
    struct ResetTempDir {
        ~ResetTempDir() {
            BaseSettings(nullptr).SetString("Software\\Perovex\\Zantro", "TempDir", "", "HKEY_LOCAL_MACHINE");
            platform::UseTempFolderForPrivateFiles("");
        }
    };
    const UnnamedTemporariesAgain restore;
    for (const bool namedOnly : {false, true}) {
        for (const Layout& layout : layouts) {
            for (const Output output : {Output::Folder, Output::DicomDir, Output::Pacs}) {
                // The study layout takes the server's changes only on its way to a PACS.
                if (std::string(layout.name) == "compressed" && output != Output::Pacs)
                    continue;
                SCOPED_TRACE(std::string(layout.name) + " into " + OutputName(output) +
                             (namedOnly ? ", named temporaries" : ", unnamed temporaries"));
                platform::TemporaryOutputFile::UseNamedFilesOnly(namedOnly);
                OutputPlace place{"dlout-full"};
                TempFolder privateTemp{"dlout-full-private"};
                testsupport::MountedSmallDisk disk(
                    output == Output::Pacs ? privateTemp.path() : place.target.path(), layout.diskSize);
                if (!disk.mounted())
                    GTEST_SKIP() << "mounting a small file system needs root";
                const ResetTempDir reset;
                if (output == Output::Pacs)
                    BaseSettings(nullptr).SetString("Software\\Perovex\\Zantro", "TempDir",
                                                    privateTemp.path(), "HKEY_LOCAL_MACHINE");
                // One block fetched at a time, so that a changed copy filling the disk for a while
                // meets no other block's images being written.
                std::vector<std::string> arguments = {"--folder", layout.source,
                                                      "--dlloc",  "{localstorage}",
                                                      "--modify", "PatientName=Changed^Name",
                                                      "--reply",  "concurrents=1"};
                arguments.insert(arguments.end(), layout.arguments.begin(), layout.arguments.end());
                ASSERT_TRUE(SendTo(output, place, arguments));
                const std::string code = server.AddDownload(arguments);
                ASSERT_FALSE(code.empty());
                RunDownloadWithOutputs(server, {code, scratch.path()});
                place.scp.Stop();

                const Json::Value record = server.Download(code);
                EXPECT_EQ(record["status"].asString(), "open");
                // The first failure names a large image.
                const std::string reported = record["errors"].empty() ? "" : record["errors"][0].asString();
                EXPECT_NE(reported.find("the server's changes cannot be made to "), std::string::npos)
                    << reported;
                EXPECT_NE(reported.find("large"), std::string::npos) << reported;
                if (layout.whole) {
                    EXPECT_NE(
                        reported.find(
                            "large1.dcm: it cannot be written back (and 1 more file(s)); not delivered"),
                        std::string::npos)
                        << reported;
                }
                const std::string delivered =
                    output == Output::Pacs ? place.received.path() : place.target.path();
                // Every other image arrives, and no large one.
                EXPECT_EQ(outputtest::InstanceUids(delivered), others);
                // Each image delivered carries the change (a PACS names them its own way).
                for (const auto& [name, content] : ReadTree(delivered))
                    EXPECT_NE(TagDump(fs::path(delivered) / name, "PatientName").find("[Changed^Name]"),
                              std::string::npos)
                        << name;
                if (output == Output::DicomDir && fs::exists(fs::path(delivered) / "DICOMDIR")) {
                    for (const std::string& sop : largeSops)
                        EXPECT_EQ(ReadText(fs::path(delivered) / "DICOMDIR").find(sop), std::string::npos)
                            << sop;
                }
                if (output == Output::Pacs) {
                    const fs::path work =
                        fs::path(privateTemp.path()) / ("perovex-" + std::to_string(::getuid()));
                    EXPECT_EQ(StudyDataIn(work.string()), std::vector<std::string>());
                }
                if (!layout.whole)
                    continue;
                // The server heard why, and the block of the image is not complete.
                EXPECT_EQ(record["completed_blocks"].size(), 0u) << record["completed_blocks"];
                bool heard = false;
                for (const auto& report : record["reports"])
                    heard = heard || report["error_message"].asString().find(
                                         "the server's changes cannot be made to ") != std::string::npos;
                EXPECT_TRUE(heard) << record["reports"];
            }
        }
    }
}

// One image in parts, one of whose blocks arrives damaged where no digest helps or where its head is
// read: a length digit of the part's head, a digit of its offset (one that makes the parts overlap,
// and one that leaves a gap between them, found only once every block is in), a letter of its name
// (the part goes to another file, and the image's own lacks its end; the name made up sorts before
// or after the image's), a letter of the first part's name where that part ends between two elements
// (the part alone holds nothing to judge it by). Parts that overlap leave no telling which is wrong,
// whichever block is unpacked first. Into a folder, a folder with its DICOMDIR and a PACS: damaged
// once (or, found once every block is in, on the first two fetches), the blocks are fetched again and
// the download is whole and complete, with no file the damage made up; damaged on every fetch, the
// download fails naming the image, and no file under a final name (nor in the PACS) differs from the
// server's.
TEST_F(DownloadOutput, DamageToAPartOfASplitFileNeverDeliversAWrongFile) {
    Copy("CT_small.dcm", fs::path(source.path()) / "series1/IM0000.dcm");
    const std::string content = ReadText(fs::path(kSamples) / "CT_small.dcm");
    // The first part ends where the pixel data begin: between two elements.
    const size_t pixelHead = content.rfind(std::string("\xe0\x7f\x10\x00OW", 6));
    ASSERT_NE(pixelHead, std::string::npos);
    const std::string meta = "<meta><fileName>series1\\IM0000.dcm</fileName><offset>30000</offset></meta>";
    const std::string firstMeta = "<meta><fileName>series1\\IM0000.dcm</fileName><offset>0</offset></meta>";
    const size_t metaStart = 48 + 1 + 4;
    const size_t offsetDigit = metaStart + meta.find("<offset>") + 8;
    const size_t nameLetter = metaStart + meta.find("IM0000");
    struct Damage {
        const char* name;
        size_t at;
        int times; // damaged replies (0: every one)
        bool delivered;
        int block = 1;              // the block damaged
        bool firstPartLate = false; // the block of the first part answers late
        size_t blockSize = 30000;
    };
    const Damage damages[] = {
        {"a length digit of the part's head, once", 5, 1, true},
        {"a length digit of the part's head, every fetch", 5, 0, false},
        {"a digit of the part's offset making the parts meet, once", offsetDigit, 1, true},
        {"a digit of the part's offset making the parts meet, once, unpacked before the part it meets",
         offsetDigit, 1, true, 1, true},
        {"a digit of the part's offset making the parts meet, every fetch", offsetDigit, 0, false},
        {"a digit of the part's offset making the parts meet, every fetch, unpacked before the part it meets",
         offsetDigit, 0, false, 1, true},
        {"a digit of the part's offset leaving a gap, once", offsetDigit + 1, 1, true},
        {"a digit of the part's offset leaving a gap, every fetch", offsetDigit + 1, 0, false},
        {"a digit of the part's offset leaving a gap, on the first two fetches", offsetDigit + 1, 2, true},
        {"a digit of the part's name, once", nameLetter + 5, 1, true},
        {"a digit of the part's name, every fetch", nameLetter + 5, 0, false},
        {"a letter of the part's name sorting before the image's, every fetch", nameLetter, 0, false},
        {"a digit of the first part's name, ending between elements, once",
         metaStart + firstMeta.find("IM0000") + 5, 1, true, 0, false, pixelHead},
        {"a digit of the first part's name, ending between elements, every fetch",
         metaStart + firstMeta.find("IM0000") + 5, 0, false, 0, false, pixelHead},
    };
    for (const Damage& damage : damages) {
        for (const Output output : {Output::Folder, Output::DicomDir, Output::Pacs}) {
            SCOPED_TRACE(std::string(damage.name) + " into " + OutputName(output));
            OutputPlace place{"dlout-damage"};
            std::vector<std::string> arguments = {"--folder",     source.path(),
                                                  "--dlloc",      "{localstorage}",
                                                  "--block-size", std::to_string(damage.blockSize)};
            ASSERT_TRUE(SendTo(output, place, arguments));
            const std::string code = server.AddDownload(arguments);
            ASSERT_FALSE(code.empty());
            if (damage.blockSize == 30000) {
                ASSERT_EQ(server.Download(code)["blocks"].size(), 2u);
            }
            std::string rules = R"([{"kind": "dl", "path": "/dl/)" + code + "/" +
                                std::to_string(damage.block) + R"(", "action": "damage", "at": )" +
                                std::to_string(damage.at) + R"(, "times": )" + std::to_string(damage.times) +
                                "}";
            if (damage.firstPartLate) {
                rules += R"(, {"kind": "dl", "path": "/dl/)" + code +
                         R"(/0", "action": "stall", "seconds": 0.5, "times": 1})";
            }
            ASSERT_TRUE(server.SetFaults(rules + "]"));
            RunDownloadWithOutputs(server, {code, scratch.path(), 3});
            server.SetFaults("[]");
            place.scp.Stop();
            const Json::Value record = server.Download(code);
            const auto sent = ReadTree(source.path());
            for (const auto& [name, content] : ReadTree(place.target.path())) {
                const auto found = sent.find(name);
                EXPECT_TRUE(found != sent.end() && found->second == content) << name;
            }
            if (damage.delivered) {
                EXPECT_EQ(record["status"].asString(), "complete") << record["errors"];
                if (output == Output::Pacs) {
                    EXPECT_EQ(outputtest::InstanceUids(place.received.path()),
                              outputtest::InstanceUids(source.path()));
                } else {
                    EXPECT_EQ(ReadTree(place.target.path()), sent);
                }
                continue;
            }
            EXPECT_EQ(record["status"].asString(), "open");
            ASSERT_FALSE(record["errors"].empty());
            const std::string reported = record["errors"][0].asString();
            EXPECT_NE(reported.find("IM0000.dcm"), std::string::npos) << reported;
            EXPECT_TRUE(ReadTree(place.target.path()).empty());
            EXPECT_TRUE(outputtest::InstanceUids(place.received.path()).empty());
        }
    }
}

// A failure elsewhere in the download (an image the server's changes cannot be made to, a block
// that arrives damaged on every fetch, a PACS that is down) keeps out only what it concerns: an
// image that came whole in parts is still placed and delivered, into a folder, a folder with its
// DICOMDIR and a PACS, and the user reads how many images each cause kept out. The download fails
// and the transfer stays open. On a file system with unnamed temporary files and on one without.
TEST_F(DownloadOutput, AFailureElsewhereStillDeliversEveryWholeSplitFile) {
    Copy("CT_small.dcm", fs::path(source.path()) / "series1/IM0000.dcm");
    fs::create_directories(fs::path(source.path()) / "series2");
    std::ofstream(fs::path(source.path()) / "series2/deep.dcm", std::ios::binary)
        << testsupport::NestedDicom(testsupport::NestedForm::ExplicitLittle, 65, "1.2.3.4.65");
    Copy("MR_small.dcm", fs::path(source.path()) / "series3/MR_small.dcm");
    const std::string splitUid = "1.3.6.1.4.1.5962.1.1.1.1.1.20040119072730.12322";
    enum class Cause { Changes, Damage, DamagedPart, PacsDown };
    struct Case {
        const char* name;
        Cause cause;
        Output output;
        bool namedOnly;
    };
    std::vector<Case> cases;
    for (const bool namedOnly : {false, true}) {
        for (const Output output : {Output::Folder, Output::DicomDir, Output::Pacs}) {
            cases.push_back(
                {"an image the server's changes cannot be made to", Cause::Changes, output, namedOnly});
            cases.push_back({"a block damaged on every fetch", Cause::Damage, output, namedOnly});
            cases.push_back({"a block with a part of the image damaged on every fetch", Cause::DamagedPart,
                             output, namedOnly});
        }
        cases.push_back({"the PACS down", Cause::PacsDown, Output::Pacs, namedOnly});
    }
    const UnnamedTemporariesAgain restore;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " into " + OutputName(c.output) +
                     (c.namedOnly ? ", named temporaries" : ", unnamed temporaries"));
        platform::TemporaryOutputFile::UseNamedFilesOnly(c.namedOnly);
        OutputPlace place{"dlout-elsewhere"};
        std::vector<std::string> arguments = {"--folder",       source.path(),  "--dlloc",
                                              "{localstorage}", "--block-size", "30000"};
        if (c.cause == Cause::Changes)
            arguments.insert(arguments.end(), {"--modify", "PatientName=Changed^Name"});
        ASSERT_TRUE(SendTo(c.output, place, arguments));
        if (c.cause == Cause::PacsDown)
            place.scp.Stop(); // nothing listens at its port any more
        const std::string code = server.AddDownload(arguments);
        ASSERT_FALSE(code.empty());
        const Json::Value blocks = server.Download(code)["blocks"];
        ASSERT_EQ(blocks.size(), 4u); // the image in two parts, then one block per other series
        if (c.cause == Cause::Damage || c.cause == Cause::DamagedPart) {
            ASSERT_TRUE(server.SetFaults(R"([{"kind": "dl", "path": "/dl/)" + code +
                                         (c.cause == Cause::Damage ? "/3" : "/1") +
                                         R"(", "action": "damage", "times": 0}])"));
        }
        DownloadDialogWindow dialog;
        DownloadOptions options{code, scratch.path(), 3};
        options.statusWindow = dialog.handle();
        RunDownloadWithOutputs(server, options);
        server.SetFaults("[]");
        place.scp.Stop();
        const Json::Value record = server.Download(code);
        EXPECT_EQ(record["status"].asString(), "open");
        ASSERT_FALSE(record["errors"].empty());
        const std::string reported = record["errors"][0].asString();
        const auto failures = dialog.Of(MSGB_TRANSFER_FAILURE);
        ASSERT_EQ(failures.size(), 1u);
        const std::string shown = failures[0].text;
        switch (c.cause) {
        case Cause::Changes:
            EXPECT_NE(reported.find("deep.dcm"), std::string::npos) << reported;
            break;
        case Cause::Damage:
            EXPECT_NE(reported.find("MR_small.dcm"), std::string::npos) << reported;
            break;
        case Cause::DamagedPart: {
            // The image that lacks a part is named; the others arrive.
            EXPECT_NE(reported.find("split files: "), std::string::npos) << reported;
            EXPECT_NE(reported.find("series1/IM0000.dcm is missing"), std::string::npos) << reported;
            EXPECT_NE(shown.find("IM0000.dcm is missing"), std::string::npos) << shown;
            if (c.output == Output::Pacs) {
                const std::multiset<std::string> stored = outputtest::InstanceUids(place.received.path());
                EXPECT_EQ(stored.count(splitUid), 0u);
                for (const std::string& uid : outputtest::InstanceUids(source / "series3"))
                    EXPECT_EQ(stored.count(uid), 1u) << uid;
            } else {
                EXPECT_FALSE(fs::exists(fs::path(place.target.path()) / "series1/IM0000.dcm"));
                EXPECT_EQ(ReadText(place.target / "series3/MR_small.dcm"),
                          ReadText(source / "series3/MR_small.dcm"));
            }
            continue;
        }
        case Cause::PacsDown:
            // Each of the three images is counted, the one that came in parts too.
            EXPECT_NE(shown.find("(2 blocks, 3 images)"), std::string::npos) << shown;
            EXPECT_TRUE(outputtest::InstanceUids(place.received.path()).empty());
            continue;
        }
        EXPECT_EQ(reported.find("IM0000"), std::string::npos) << reported;
        if (c.output == Output::Pacs) {
            EXPECT_EQ(outputtest::InstanceUids(place.received.path()).count(splitUid), 1u);
            continue;
        }
        const fs::path placed = fs::path(place.target.path()) / "series1/IM0000.dcm";
        ASSERT_TRUE(fs::exists(placed));
        for (const char* tag : {"PixelData", "SOPInstanceUID", "Rows"})
            EXPECT_EQ(TagDump(placed, tag), TagDump(source / "series1/IM0000.dcm", tag)) << tag;
        if (c.cause == Cause::Damage) {
            EXPECT_EQ(ReadText(placed), ReadText(source / "series1/IM0000.dcm"));
        }
    }
}

// Every folder below `folder`, relative to it ("a", "a/b").
std::set<std::string> FoldersBelow(const std::string& folder) {
    std::set<std::string> found;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error))
        if (it->is_directory() && !it->is_symlink())
            found.insert(fs::relative(it->path(), folder).generic_string());
    return found;
}

// One image in two parts whose second block arrives with the folder of its name changed on the
// way ("series1" read "reries1"), where no digest helps: the part goes to another file, found
// damaged once every block is in and dropped when its block is fetched again. No folder of the
// changed name is ever made: not in a folder, a folder with its DICOMDIR, the PACS's staging folder
// nor on the disc; on a file system with unnamed temporary files and on one without. Damaged once,
// the download is whole and complete; damaged on every fetch, it fails naming the image.
TEST_F(DiscDownload, AFolderNameDamagedOnTheWayIsNeverMade) {
    Copy("CT_small.dcm", fs::path(source.path()) / "series1/IM0000.dcm");
    const std::string meta = "<meta><fileName>series1\\IM0000.dcm</fileName><offset>30000</offset></meta>";
    const size_t at = 48 + 1 + 4 + meta.find("series1");
    TempFolder privateTemp{"dlout-private"};
    BaseSettings(nullptr).SetString("Software\\Perovex\\Zantro", "TempDir", privateTemp.path(),
                                    "HKEY_LOCAL_MACHINE");
    const fs::path scratchFolder = fs::path(privateTemp.path()) / ("perovex-" + std::to_string(::getuid()));
    struct Restore {
        ~Restore() {
            platform::TemporaryOutputFile::UseNamedFilesOnly(false);
            BaseSettings(nullptr).SetString("Software\\Perovex\\Zantro", "TempDir", "", "HKEY_LOCAL_MACHINE");
            platform::UseTempFolderForPrivateFiles("");
        }
    } restore;
    for (const bool namedOnly : {false, true}) {
        platform::TemporaryOutputFile::UseNamedFilesOnly(namedOnly);
        for (const int times : {1, 0}) {
            for (const Output output : {Output::Folder, Output::DicomDir, Output::Pacs, Output::Disc}) {
                SCOPED_TRACE(std::string(times == 1 ? "damaged once" : "damaged on every fetch") + " into " +
                             OutputName(output) +
                             (namedOnly ? ", named temporaries" : ", unnamed temporaries"));
                OutputPlace place{"dlout-renamed"};
                std::vector<std::string> arguments = {"--folder",       source.path(),  "--dlloc",
                                                      "{localstorage}", "--block-size", "30000"};
                ASSERT_TRUE(SendTo(output, place, arguments));
                const std::string code = server.AddDownload(arguments);
                ASSERT_FALSE(code.empty());
                ASSERT_EQ(server.Download(code)["blocks"].size(), 2u);
                ASSERT_TRUE(server.SetFaults(R"([{"kind": "dl", "path": "/dl/)" + code +
                                             R"(/1", "action": "damage", "at": )" + std::to_string(at) +
                                             R"(, "times": )" + std::to_string(times) + "}]"));
                Run(code);
                server.SetFaults("[]");
                place.scp.Stop();
                const Json::Value record = server.Download(code);
                EXPECT_EQ(record["status"].asString(), times == 1 ? "complete" : "open") << record["errors"];
                std::set<std::string> folders = FoldersBelow(place.target.path());
                const std::set<std::string> staged = FoldersBelow(scratchFolder.string());
                folders.insert(staged.begin(), staged.end());
                if (output == Output::Disc && fs::exists(image)) {
                    const fs::path extracted = ExtractImage("extracted-renamed");
                    const std::set<std::string> burnt = FoldersBelow(extracted.string());
                    folders.insert(burnt.begin(), burnt.end());
                    fs::remove_all(extracted);
                }
                for (const std::string& folder : folders)
                    EXPECT_EQ(folder.find("reries1"), std::string::npos) << folder;
                if (times == 1) {
                    if (output == Output::Folder || output == Output::DicomDir) {
                        EXPECT_EQ(ReadTree(place.target.path()), ReadTree(source.path()));
                    } else if (output == Output::Pacs) {
                        EXPECT_EQ(outputtest::InstanceUids(place.received.path()),
                                  outputtest::InstanceUids(source.path()));
                    }
                    continue;
                }
                ASSERT_FALSE(record["errors"].empty());
                EXPECT_NE(record["errors"][0].asString().find("IM0000.dcm"), std::string::npos)
                    << record["errors"][0].asString();
            }
        }
    }
}

namespace {

// A text as a JSON string's content.
std::string JsonText(const std::string& text) {
    std::string quoted;
    for (const char c : text) {
        if (c == '\\' || c == '"')
            quoted += '\\';
        quoted += c;
    }
    return quoted;
}

// The fault rule that changes item `item` of block `block` of the download as it arrives (`times`
// fetches, 0 for every one): its metadata `meta`, and its data cut to `size` bytes when not negative.
std::string ItemRule(const std::string& code, int block, int item, const std::string& meta, int times,
                     int size = -1) {
    return R"({"kind": "dl", "path": "/dl/)" + code + "/" + std::to_string(block) +
           R"(", "action": "item", "item": )" + std::to_string(item) + R"(, "meta": ")" + JsonText(meta) +
           "\"" + (size >= 0 ? R"(, "size": )" + std::to_string(size) : std::string()) + R"(, "times": )" +
           std::to_string(times) + "}";
}

// The Patient Names of the DICOM files below a folder (DICOMDIR files aside), one for each file.
std::multiset<std::string> PatientNamesIn(const std::string& folder) {
    std::multiset<std::string> names;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (!it->is_regular_file() || it->path().filename().string().find("DICOMDIR") != std::string::npos)
            continue;
        DcmFileFormat file;
        OFString name;
        if (file.loadFile(it->path().c_str()).good())
            file.getDataset()->findAndGetOFString(DCM_PatientName, name);
        names.insert(name.c_str());
    }
    return names;
}

// The SOP Instance UIDs of the images the server's record lists for its blocks reported complete.
std::set<std::string> ImagesOfCompletedBlocks(const Json::Value& record, const std::string& source) {
    std::set<std::string> images;
    for (const auto& block : record["blocks"]) {
        if (!record["completed_blocks"].isMember(block["id"].asString()))
            continue;
        for (const auto& file : block["files"]) {
            DcmFileFormat image;
            OFString uid;
            if (image.loadFile((fs::path(source) / file.asString()).c_str()).good() &&
                image.getDataset()->findAndGetOFString(DCM_SOPInstanceUID, uid).good())
                images.insert(uid.c_str());
        }
    }
    return images;
}

std::set<std::string> AsSet(const std::multiset<std::string>& values) {
    return {values.begin(), values.end()};
}

// A cancel event as the agent makes it, one for each run: declaring it breaks off the socket waits
// that watch it, for good.
std::unique_ptr<EventManagementBlock> NewCancelEvent() {
    static int runs = 0;
    return SysEvent::CreateCancelEventManagementBlock(
        nullptr, "test",
        "CancelTransferEvent-outputs-" + std::to_string(::getpid()) + "-" + std::to_string(++runs));
}

} // namespace

// A whole file of a block is delivered though the block's first fetch brought it otherwise, as a
// part of another file at an offset that meets that file's own part, or as a 100-byte first part
// of itself (a name, offset or length changed where no MD5 looks): the blocks of the damaged file
// are fetched again, and the whole file that fetch brings is placed and delivered, into a folder, a
// folder with its DICOMDIR, a PACS and a disc. The run delivers every image and completes the
// transfer.
TEST_F(DiscDownload, AWholeFileItsBlocksFirstFetchBroughtOtherwiseIsDelivered) {
    CopySamples(source / "series1", {"CT_small.dcm", "rtplan.dcm"});
    struct Case {
        const char* name;
        std::string meta;
        int size;
    };
    const Case cases[] = {
        {"named as an overlapping part of another file",
         "<meta><fileName>series1\\CT_small.dcm</fileName><offset>32000</offset></meta>", -1},
        {"as a 100-byte part of itself at offset 0",
         "<meta><fileName>series1\\rtplan.dcm</fileName><offset>0</offset></meta>", 100},
    };
    for (const Case& c : cases) {
        for (const Output output : {Output::Folder, Output::DicomDir, Output::Pacs, Output::Disc}) {
            SCOPED_TRACE(std::string(c.name) + " into " + OutputName(output));
            OutputPlace place{"dlout-refetched"};
            std::vector<std::string> arguments = {"--folder",       source.path(),  "--dlloc",
                                                  "{localstorage}", "--block-size", "16000"};
            ASSERT_TRUE(SendTo(output, place, arguments));
            const std::string code = server.AddDownload(arguments);
            ASSERT_FALSE(code.empty());
            const Json::Value blocks = server.Download(code)["blocks"];
            ASSERT_EQ(blocks.size(), 3u);
            ASSERT_EQ(blocks[2]["files"][1].asString(), "series1/rtplan.dcm");
            ASSERT_TRUE(server.SetFaults("[" + ItemRule(code, 2, 1, c.meta, 1, c.size) + "]"));
            Run(code);
            server.SetFaults("[]");
            place.scp.Stop();
            const Json::Value record = server.Download(code);
            EXPECT_EQ(record["status"].asString(), "complete") << record["errors"];
            ExpectWholeStudy(output, place, "extracted-refetched", /*discDicomDir=*/false);
        }
    }
}

// A whole file sent with the offset 0 and no other part of its name (a 33-byte note beside an
// image) is delivered as the same file sent without an offset is: into a folder, a folder with its
// DICOMDIR and a disc, and the transfer is completed; to a PACS the image is stored and the run ends
// as it ends for the note sent without an offset.
TEST_F(DiscDownload, AWholeFileSentWithOffsetZeroIsDeliveredAsOneSentWithout) {
    CopySamples(source / "series1", {"CT_small.dcm"});
    testsupport::WriteText(fs::path(source.path()) / "series1/note.txt", "a note of 33 bytes beside images.");
    for (const Output output : {Output::Folder, Output::DicomDir, Output::Pacs, Output::Disc}) {
        std::string statusWithout;
        for (const bool withOffset : {false, true}) {
            SCOPED_TRACE(std::string(OutputName(output)) +
                         (withOffset ? ", with offset 0" : ", without offset"));
            OutputPlace place{"dlout-offset0"};
            std::vector<std::string> arguments = {"--folder", source.path(), "--dlloc", "{localstorage}"};
            ASSERT_TRUE(SendTo(output, place, arguments));
            const std::string code = server.AddDownload(arguments);
            ASSERT_FALSE(code.empty());
            const Json::Value blocks = server.Download(code)["blocks"];
            ASSERT_EQ(blocks.size(), 1u);
            ASSERT_EQ(blocks[0]["files"][1].asString(), "series1/note.txt");
            if (withOffset) {
                ASSERT_TRUE(server.SetFaults(
                    "[" +
                    ItemRule(code, 0, 1,
                             "<meta><fileName>series1\\note.txt</fileName><offset>0</offset></meta>", 0) +
                    "]"));
            }
            Run(code);
            server.SetFaults("[]");
            place.scp.Stop();
            const Json::Value record = server.Download(code);
            if (output == Output::Pacs) {
                EXPECT_EQ(outputtest::InstanceUids(place.received.path()),
                          outputtest::InstanceUids(source.path()));
                if (withOffset) {
                    EXPECT_EQ(record["status"].asString(), statusWithout) << record["errors"];
                }
                statusWithout = record["status"].asString();
                continue;
            }
            EXPECT_EQ(record["status"].asString(), "complete") << record["errors"];
            if (output == Output::Disc) {
                const fs::path extracted = ExtractImage("extracted-offset0");
                EXPECT_EQ(Contents(extracted.string()), Contents(source.path()));
                fs::remove_all(extracted);
                continue;
            }
            EXPECT_EQ(ReadTree(place.target.path()), ReadTree(source.path()));
        }
    }
}

// A block that stays damaged (one image's data changed on every fetch) names every file of it the
// run does not deliver, not only the damaged image: in the plain and the split layout, into a
// folder, a folder with its DICOMDIR, a PACS and a disc. None of its files is delivered, the other
// blocks are, and the transfer stays open.
TEST_F(DiscDownload, ABlockThatStaysDamagedNamesEveryFileItDoesNotDeliver) {
    CopySamples(source / "series1", {"CT_small.dcm"});
    CopySamples(source / "series3", {"MR_small.dcm", "rtplan.dcm", "rtstruct.dcm"});
    const std::multiset<std::string> damagedUids = outputtest::InstanceUids(source / "series3");
    struct Layout {
        const char* name;
        std::vector<std::string> arguments;
        int damagedBlock;
    };
    const Layout layouts[] = {
        {"standard", {}, 1}, {"split", {"--block-size", "16000"}, 3}, {"compressed", {"--layout", "df"}, 1}};
    for (const Layout& layout : layouts) {
        for (const Output output : {Output::Folder, Output::DicomDir, Output::Pacs, Output::Disc}) {
            SCOPED_TRACE(std::string(layout.name) + " into " + OutputName(output));
            OutputPlace place{"dlout-staysdamaged"};
            std::vector<std::string> arguments = {"--folder", source.path(), "--dlloc", "{localstorage}"};
            arguments.insert(arguments.end(), layout.arguments.begin(), layout.arguments.end());
            const bool compressed = std::string(layout.name) == "compressed";
            ASSERT_TRUE(SendTo(output, place, arguments));
            // The study layout names the disc by its block location.
            if (output == Output::Disc && compressed)
                arguments.insert(arguments.end(), {"--dlloc", "CDROM"});
            const std::string code = server.AddDownload(arguments);
            ASSERT_FALSE(code.empty());
            const Json::Value blocks = server.Download(code)["blocks"];
            ASSERT_EQ(static_cast<int>(blocks.size()), layout.damagedBlock + 1);
            ASSERT_EQ(blocks[layout.damagedBlock]["files"].size(), 3u);
            // A bit of MR_small.dcm's data, the block's first item (inflated, for a compressed block).
            ASSERT_TRUE(server.SetFaults(
                R"([{"kind": "*", "path": "/)" + std::string(compressed ? "dlres" : "dl") + "/" + code + "/" +
                std::to_string(layout.damagedBlock) + R"(", "action": "damage", "at": )" +
                (compressed ? "300" : "4000") + R"(, "times": 0}])"));
            const size_t failedBefore = dialog.Of(MSGB_TRANSFER_FAILURE).size();
            Run(code);
            server.SetFaults("[]");
            place.scp.Stop();
            const Json::Value record = server.Download(code);
            EXPECT_EQ(record["status"].asString(), "open");
            const auto failures = dialog.Of(MSGB_TRANSFER_FAILURE);
            ASSERT_GT(failures.size(), failedBefore);
            const std::string shown = failures.back().text;
            // A compressed block is read only as far as its data inflate: the files after the damage
            // are named as those that cannot be read.
            EXPECT_NE(shown.find("MR_small.dcm"), std::string::npos) << shown;
            if (!compressed || shown.find("which cannot be read") == std::string::npos) {
                for (const char* name : {"rtplan.dcm", "rtstruct.dcm"})
                    EXPECT_NE(shown.find(name), std::string::npos) << name << " in " << shown;
            }
            switch (output) {
            case Output::Folder:
            case Output::DicomDir:
                EXPECT_EQ(ReadTree(place.target.path()),
                          (std::map<std::string, std::string>{
                              {"series1/CT_small.dcm", ReadText(source / "series1/CT_small.dcm")}}));
                break;
            case Output::Pacs:
                EXPECT_EQ(outputtest::InstanceUids(place.received.path()),
                          outputtest::InstanceUids(source / "series1"));
                break;
            case Output::Disc:
                // Nothing is burnt from a download that failed; were anything burnt, it would not hold
                // the damaged block's files.
                if (fs::exists(image)) {
                    const fs::path extracted = ExtractImage("extracted-staysdamaged");
                    for (const std::string& uid : outputtest::InstanceUids(extracted.string()))
                        EXPECT_EQ(damagedUids.count(uid), 0u) << uid;
                    fs::remove_all(extracted);
                }
                break;
            }
        }
    }
}

// The server's changes to the images (here the patient's name) reach every output in every layout,
// the compressed one too. A request for them that fails in passing (500 once, a dropped connection)
// is asked again, its wait shown, and the changes still arrive. One the server refuses (404) fails
// the download naming the request; one that keeps failing is asked again until the run is stopped.
// Either way no image reaches an output unchanged and the transfer is not completed. One test per
// layout: each runs every output against every fault.
struct ChangesLayout {
    std::string name;
    std::vector<std::string> arguments;
};

// The layout by its name in the tests' names.
void PrintTo(const ChangesLayout& layout, std::ostream* out) {
    *out << layout.name;
}

class DiscDownloadInEachLayout : public DiscDownload, public ::testing::WithParamInterface<ChangesLayout> {};

INSTANTIATE_TEST_SUITE_P(Layouts, DiscDownloadInEachLayout,
                         ::testing::Values(ChangesLayout{"standard", {}},
                                           ChangesLayout{"split", {"--block-size", "10000"}},
                                           ChangesLayout{"compressed", {"--layout", "df"}}),
                         [](const ::testing::TestParamInfo<ChangesLayout>& info) { return info.param.name; });

TEST_P(DiscDownloadInEachLayout, TheServersChangesReachEveryOutputOrNoImageDoes) {
    MakeDicomStudy(source.path());
    const size_t images = ReadTree(source.path()).size();
    enum class End { Changed, Refused, StoppedAtFirst, Stopped };
    struct Fault {
        const char* name;
        std::string rules;
        End end;
    };
    const std::string kind = R"("kind": "DLSeriesModifications")";
    const Fault faults[] = {
        {"answered", "[]", End::Changed},
        {"500 once", "[{" + kind + R"(, "action": "status", "status": 500, "body": "busy"}])", End::Changed},
        {"dropped once", "[{" + kind + R"(, "action": "drop"}])", End::Changed},
        {"404",
         "[{" + kind +
             R"(, "times": 0, "action": "status", "status": 404, "body": "<error>No series</error>"}])",
         End::Refused},
        {"500, stopped as first asked",
         "[{" + kind + R"(, "times": 0, "action": "status", "status": 500, "body": "busy"}])",
         End::StoppedAtFirst},
        {"500 until stopped",
         "[{" + kind + R"(, "times": 0, "action": "status", "status": 500, "body": "busy"}])", End::Stopped},
        {"dropped until stopped", "[{" + kind + R"(, "times": 0, "action": "drop"}])", End::Stopped},
    };
    const ChangesLayout& layout = GetParam();
    for (const Output output : {Output::Folder, Output::DicomDir, Output::Pacs, Output::Disc}) {
        for (const Fault& fault : faults) {
            SCOPED_TRACE(layout.name + " into " + OutputName(output) + ", the changes " + fault.name);
            OutputPlace place{"dlout-changes"};
            std::vector<std::string> arguments = {"--folder", source.path(),
                                                  "--dlloc",  "{localstorage}",
                                                  "--modify", "PatientName=Changed^Name"};
            arguments.insert(arguments.end(), layout.arguments.begin(), layout.arguments.end());
            ASSERT_TRUE(SendTo(output, place, arguments));
            if (output == Output::Disc && layout.name == "compressed")
                arguments.insert(arguments.end(), {"--dlloc", "CDROM"});
            const std::string code = server.AddDownload(arguments);
            ASSERT_FALSE(code.empty());
            ASSERT_TRUE(server.SetFaults(fault.rules));
            const auto cancel = NewCancelEvent();
            ASSERT_TRUE(cancel);
            const size_t retriesShown = dialog.Of(MSGB_TRANSFER_SETUP_RETRY).size();
            const int asked = server.RequestsReceived("DLSeriesModifications");
            bool askedAgain = false;
            DownloadOptions options{code, scratch.path()};
            options.statusWindow = dialog.handle();
            options.cancel = cancel.get();
            if (fault.end == End::Stopped || fault.end == End::StoppedAtFirst) {
                // Stopped as the first block asks (while blocks unpack), or once a block asks again
                // (every block asked once before).
                const int requests = fault.end == End::StoppedAtFirst
                                         ? 1
                                         : static_cast<int>(server.Download(code)["blocks"].size()) + 1;
                options.during = [&, requests](CZantroConnectMgr&) {
                    askedAgain = testsupport::WaitUntil(
                        [&] { return server.RequestsReceived("DLSeriesModifications") - asked >= requests; });
                    SysEvent::DeclareEvent(cancel.get(), nullptr, "test");
                };
            }
            RunDownloadWithOutputs(server, options);
            server.SetFaults("[]");
            place.scp.Stop();

            std::multiset<std::string> names;
            switch (output) {
            case Output::Folder:
            case Output::DicomDir:
                names = PatientNamesIn(place.target.path());
                break;
            case Output::Pacs:
                names = PatientNamesIn(place.received.path());
                break;
            case Output::Disc:
                if (fs::exists(image)) {
                    const fs::path extracted = ExtractImage("extracted-changes");
                    names = PatientNamesIn(extracted.string());
                    fs::remove_all(extracted);
                }
                break;
            }
            // No image is delivered with the name it came with.
            for (const std::string& name : names)
                EXPECT_EQ(name, "Changed^Name");
            const Json::Value record = server.Download(code);
            switch (fault.end) {
            case End::Changed:
                EXPECT_EQ(record["status"].asString(), "complete") << record["errors"];
                EXPECT_EQ(names.size(), images);
                if (fault.rules != "[]") {
                    EXPECT_GT(dialog.Of(MSGB_TRANSFER_SETUP_RETRY).size(), retriesShown)
                        << "the retry was not shown";
                }
                break;
            case End::Refused: {
                EXPECT_EQ(record["status"].asString(), "open");
                ASSERT_FALSE(record["errors"].empty());
                const std::string reported = record["errors"][0].asString();
                EXPECT_NE(reported.find("DLSeriesModifications"), std::string::npos) << reported;
                EXPECT_NE(reported.find("404"), std::string::npos) << reported;
                EXPECT_TRUE(record["completed_blocks"].empty());
                break;
            }
            case End::StoppedAtFirst:
            case End::Stopped:
                EXPECT_TRUE(askedAgain) << "the request was not asked for as long as expected";
                EXPECT_NE(record["status"].asString(), "complete");
                EXPECT_TRUE(record["completed_blocks"].empty());
                break;
            }
        }
    }
}

// A block is reported complete only once every image of it reached the PACS. Against a server that
// offers again only the blocks not reported complete: a run into a PACS that refuses the
// association, closes each connection at once, does not listen, closes every other connection, or
// whose images cannot be staged, fails and reports complete no block whose images did not all
// arrive; the run after the PACS is up stores every image and completes the transfer. A compressed
// block kept by the failed run serves the next one without a fetch. The staging folder never shows
// the transfer code, and nothing of it is left.
TEST_F(DownloadOutput, ABlockIsCompleteOnlyOnceEveryImageReachedThePacs) {
    MakeDicomStudy(source.path());
    TempFolder privateTemp{"dlout-private"};
    BaseSettings(nullptr).SetString("Software\\Perovex\\Zantro", "TempDir", privateTemp.path(),
                                    "HKEY_LOCAL_MACHINE");
    struct Restore {
        ~Restore() {
            BaseSettings(nullptr).SetString("Software\\Perovex\\Zantro", "TempDir", "", "HKEY_LOCAL_MACHINE");
            platform::UseTempFolderForPrivateFiles("");
        }
    } restore;
    const fs::path privateFolder = fs::path(privateTemp.path()) / ("perovex-" + std::to_string(::getuid()));
    TempFolder refusingReceived{"dlout-refusing"};
    testsupport::StoreScp refusing;
    ASSERT_TRUE(refusing.Start({"--refuse", "-aet", "PACS", "-od", refusingReceived.path()}));
    enum class Pacs { Refusing, ClosesAtOnce, NotListening, ClosesEveryOther, StagingBlocked };
    const std::pair<Pacs, const char*> cases[] = {
        {Pacs::Refusing, "storescp refusing the association"},
        {Pacs::ClosesAtOnce, "a connection closed at once"},
        {Pacs::NotListening, "nothing listening"},
        {Pacs::ClosesEveryOther, "every other connection closed at once"},
        {Pacs::StagingBlocked, "the staging folder blocked"},
    };
    for (const bool compressed : {false, true}) {
        for (const auto& [pacs, name] : cases) {
            SCOPED_TRACE(std::string(compressed ? "compressed" : "standard") + " layout, " + name);
            TempFolder received{"dlout-received"};
            TempFolder blockScratch{"dlout-blocks"};
            testsupport::StoreScp scp;
            ASSERT_TRUE(scp.Start({"-aet", "PACS", "-od", received.path()}, work / "storescp.log"));
            outputtest::PacsSwitch pacsSwitch;
            std::vector<std::string> arguments = {
                "--folder", source.path(),
                "--offer",  "incomplete",
                "--reply",  "callingae=PEROVEX",
                "--reply",  "calledae=PACS",
                "--reply",  "remotehost=127.0.0.1",
                "--reply",  "remoteport=" + std::to_string(pacsSwitch.port())};
            if (compressed)
                arguments.insert(arguments.end(), {"--layout", "df"});
            const std::string code = server.AddDownload(arguments);
            ASSERT_FALSE(code.empty());
            const int blocks = static_cast<int>(server.Download(code)["blocks"].size());
            ASSERT_GE(blocks, 3);
            const fs::path staging = privateFolder / ("staging-" + DownloadPaths::NameToken(code));
            switch (pacs) {
            case Pacs::Refusing:
                ASSERT_TRUE(pacsSwitch.Listen(outputtest::PacsSwitch::Mode::PassOn, refusing.port()));
                break;
            case Pacs::ClosesAtOnce:
                ASSERT_TRUE(pacsSwitch.Listen(outputtest::PacsSwitch::Mode::CloseAtOnce, scp.port()));
                break;
            case Pacs::NotListening:
                break;
            case Pacs::ClosesEveryOther:
                ASSERT_TRUE(pacsSwitch.Listen(outputtest::PacsSwitch::Mode::CloseEveryOther, scp.port()));
                break;
            case Pacs::StagingBlocked:
                ASSERT_TRUE(pacsSwitch.Listen(outputtest::PacsSwitch::Mode::PassOn, scp.port()));
                fs::create_directories(privateFolder);
                testsupport::WriteText(staging.string(), "in the way");
                break;
            }
            RunDownloadWithOutputs(server, {code, blockScratch.path()});

            Json::Value record = server.Download(code);
            EXPECT_EQ(record["status"].asString(), "open");
            EXPECT_FALSE(record["errors"].empty());
            EXPECT_LT(static_cast<int>(record["completed_blocks"].size()), blocks);
            // Every image of a block reported complete is in the PACS.
            const std::set<std::string> stored = AsSet(outputtest::InstanceUids(received.path()));
            for (const std::string& image : ImagesOfCompletedBlocks(record, source.path()))
                EXPECT_TRUE(stored.contains(image))
                    << image << " of a block reported complete was not stored";
            // Each image was staged under a name that shows no transfer code.
            for (const auto& report : record["reports"])
                if (report["status"].asString() == "Parse" && report.isMember("message")) {
                    EXPECT_EQ(report["message"].asString().find(code), std::string::npos);
                    EXPECT_NE(report["message"].asString().find("staging-"), std::string::npos);
                }
            const int completedFirst = static_cast<int>(record["completed_blocks"].size());
            if (compressed) {
                // The blocks not delivered are kept for the next run.
                EXPECT_GE(static_cast<int>(KeptBlockFilesIn(blockScratch.path()).size()),
                          blocks - completedFirst);
            }
            fs::remove(staging);
            EXPECT_EQ(StudyDataIn(privateFolder.string()), std::vector<std::string>());

            // The PACS is up: the next run stores what the first did not.
            ASSERT_TRUE(pacsSwitch.Listen(outputtest::PacsSwitch::Mode::PassOn, scp.port()));
            const int fetched = server.RequestsReceived("dl-resource");
            RunDownloadWithOutputs(server, {code, blockScratch.path()});
            pacsSwitch.Stop();
            scp.Stop();
            record = server.Download(code);
            EXPECT_EQ(record["status"].asString(), "complete") << record["errors"];
            EXPECT_EQ(AsSet(outputtest::InstanceUids(received.path())),
                      AsSet(outputtest::InstanceUids(source.path())));
            if (compressed) {
                EXPECT_EQ(server.RequestsReceived("dl-resource"), fetched)
                    << "a kept block was fetched again";
            }
            // A block the first run delivered and reported complete keeps its kept file while the
            // server offers it no more: the run that completes the transfer removes only the kept
            // blocks it was offered (left open).
            EXPECT_LE(static_cast<int>(KeptBlockFilesIn(blockScratch.path()).size()), completedFirst);
            EXPECT_EQ(StudyDataIn(privateFolder.string()), std::vector<std::string>());
            EXPECT_EQ(NamesHolding(privateFolder.string(), code), std::vector<std::string>());
        }
    }
    refusing.Stop();
}

// A failed or stopped run keeps the compressed layout's blocks in every output, the PACS too: the
// next run fetches none of them again and delivers the study.
TEST_F(DiscDownload, AFailedOrStoppedRunKeepsItsBlocksInEveryOutput) {
    MakeDicomStudy(source.path());
    const std::string kind = R"("kind": "DLSeriesModifications")";
    struct Moment {
        const char* name;
        std::string rules;
        bool stop;
    };
    const Moment moments[] = {
        {"failed", "[{" + kind + R"(, "times": 0, "action": "status", "status": 404, "body": "no"}])", false},
        {"stopped", "[{" + kind + R"(, "action": "stall", "seconds": 600}])", true},
    };
    for (const Moment& moment : moments) {
        for (const Output output : {Output::Folder, Output::DicomDir, Output::Pacs, Output::Disc}) {
            SCOPED_TRACE(std::string(moment.name) + " run into " + OutputName(output));
            OutputPlace place{"dlout-keeps"};
            TempFolder blockScratch{"dlout-keeps-blocks"};
            std::vector<std::string> arguments = {
                "--folder", source.path(), "--layout",
                "df",       "--dlloc",     output == Output::Disc ? "CDROM" : "{localstorage}"};
            ASSERT_TRUE(SendTo(output, place, arguments));
            const std::string code = server.AddDownload(arguments);
            ASSERT_FALSE(code.empty());
            const size_t blocks = server.Download(code)["blocks"].size();
            ASSERT_TRUE(server.SetFaults(moment.rules));
            const auto cancel = NewCancelEvent();
            ASSERT_TRUE(cancel);
            const int asked = server.RequestsReceived("DLSeriesModifications");
            DownloadOptions options{code, blockScratch.path()};
            options.statusWindow = dialog.handle();
            options.cancel = cancel.get();
            if (moment.stop) {
                options.during = [&](CZantroConnectMgr&) {
                    testsupport::WaitUntil(
                        [&] { return server.RequestsReceived("DLSeriesModifications") > asked; });
                    SysEvent::DeclareEvent(cancel.get(), nullptr, "test");
                };
            }
            RunDownloadWithOutputs(server, options);
            server.SetFaults("[]");
            EXPECT_NE(server.Download(code)["status"].asString(), "complete");
            EXPECT_EQ(KeptBlockFilesIn(blockScratch.path()).size(), blocks);

            const int fetched = server.RequestsReceived("dl-resource");
            DownloadOptions again{code, blockScratch.path()};
            again.statusWindow = dialog.handle();
            RunDownloadWithOutputs(server, again);
            place.scp.Stop();
            EXPECT_EQ(server.Download(code)["status"].asString(), "complete")
                << server.Download(code)["errors"];
            EXPECT_EQ(server.RequestsReceived("dl-resource"), fetched) << "a kept block was fetched again";
            EXPECT_EQ(KeptBlockFilesIn(blockScratch.path()), std::vector<std::string>());
        }
    }
}
