#include "app/CHalvynWin32ClientApp.h"

#include "AppTestSupport.h"
#include "app/AgentVersion.h"
#include "app/CDownloadDlg.h"
#include "app/CFileProcessor.h"
#include "app/CommandLineOptions.h"
#include "platform/ui/MessageBox.h"

namespace {

// The application with every task replaced by a record of what the chain decided.
class RecordingApp : public CHalvynWin32ClientApp {
public:
    std::vector<std::string> calls;
    std::vector<std::string> downloadArguments; // the last download's, each whole
    FinderValues finderValues;
    int finderAnswer = platform::kIdOk;
    std::string finderFile = "/tmp/777.dat"; // empty: the finder could not save its tracking file

protected:
    FinderResult RunFinder(const FinderValues& values) override {
        finderValues = values;
        calls.push_back("finder");
        return {finderAnswer, finderFile};
    }
    void RunDownload(const std::vector<std::string>& arguments) override {
        std::string text;
        for (const std::string& argument : arguments)
            text += (text.empty() ? "" : " ") + argument;
        calls.push_back("download <" + text + ">");
        downloadArguments = arguments;
    }
    void RunUpload(const std::string& arguments, const std::string& code) override {
        calls.push_back("upload <" + arguments + "> code <" + code + ">");
    }
    void RunSettings() override { calls.push_back("settings"); }
    void RunUpgradeCheck() override { calls.push_back("upgrade check"); }
    void RunDicomDir(const std::string& directory) override {
        calls.push_back("dicomdir <" + directory + ">");
    }
    void ShowOneTimeCode() override { calls.push_back("onetime"); }
};

class OptionChain : public ::testing::Test {
protected:
    apptest::TempFolder temp;
    platform::ScopedMessageBoxScript boxes;
};

TEST_F(OptionChain, EachLineRunsItsTask) {
    const std::string code = apptest::UniqueCode("C");
    struct Case {
        std::string line;
        bool result;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"", false, {}},
        {"-test", false, {}},
        {"/RegServer", true, {}},
        {"/rEGsERVER extra", true, {}},
        {"-noupgrade", false, {}},
        {"-upgrade", false, {"upgrade check"}},
        {"-UPGRADE ", false, {"upgrade check"}},
        {"-upgrade now", false, {}},
        {"-noupgrade -transfer /t/1.dat -xhwnd 5", false, {"upload </t/1.dat -xhwnd 5 -noupgrade> code <>"}},
        {"-UPGRADE -download h 443 " + code + " u", false, {"download <h 443 " + code + " u -upgrade>"}},
        {"-Transfer /t/a b.dat", false, {"upload </t/a b.dat> code <>"}},
        // A word that only begins like an option is no option; a download line that cannot be used
        // ends before its dialog.
        {"-transferx", false, {}},
        {"-settingsx", false, {}},
        {"-settings --parms", false, {}},
        {"-download", false, {}},
        {"-download h 8443 " + code + " u", false, {}},
        {"-download h 443 " + code + " u -noupgrade", false, {"download <h 443 " + code + " u -noupgrade>"}},
        {"-finder", false, {"finder"}},
        {"-findersend", false, {"finder", "upload </tmp/777.dat> code <>"}},
        {"-FINDERSEND", false, {"finder", "upload </tmp/777.dat> code <>"}},
        {"-noupgrade -findersend", false, {"finder", "upload </tmp/777.dat -noupgrade> code <>"}},
        {"-debugTransfer", false, {"finder", "upload </tmp/777.dat> code <>"}},
        {"-debugtransfer", false, {"finder", "upload </tmp/777.dat> code <>"}},
        {"-settings", false, {"settings"}},
        {"-onetime", false, {"onetime"}},
    };
    for (const Case& c : cases) {
        RecordingApp app;
        EXPECT_EQ(app.InitInstance(c.line), c.result) << c.line;
        EXPECT_EQ(app.calls, c.calls) << c.line;
    }
    RecordingApp cancelled;
    cancelled.finderAnswer = platform::kIdCancel;
    cancelled.InitInstance("-findersend");
    EXPECT_EQ(cancelled.calls, std::vector<std::string>{"finder"});
    // A tracking file the finder failed to save is never uploaded.
    RecordingApp unsaved;
    unsaved.finderFile.clear();
    unsaved.InitInstance("-findersend");
    EXPECT_EQ(unsaved.calls, std::vector<std::string>{"finder"});
    RecordingApp debug;
    debug.InitInstance("-debugTransfer");
    EXPECT_EQ(debug.finderValues.processId, 28603);
    EXPECT_EQ(debug.finderValues.port, 443);
    // The two refused download lines, each with its box.
    const auto shown = boxes.Boxes();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].caption, "Download Failed To Start");
    EXPECT_EQ(shown[1].caption, "Invalid Configuration");
    EXPECT_NE(shown[1].text.find("<h> port <8443>"), std::string::npos) << shown[1].text;
}

// "-dicomdir" works only on a folder that is there: none given (which once meant the whole file
// system, with its DICOMDIR files written at the root), a missing one or a file is a bad argument
// that reads and writes nothing.
TEST_F(OptionChain, DicomDirTakesOnlyAFolderThatExists) {
    std::ofstream(temp.path / "plain.txt") << "not a folder";
    const std::string folder = temp.path.string();
    struct Case {
        std::string line;
        std::string word; // empty: the folder is taken
    };
    const std::vector<Case> cases = {
        {"-dicomdir", "no folder given"},
        {"-dicomdir ", "no folder given"},
        {"-dicomdir    ", "no folder given"},
        {"-dicomdir " + folder + "/nowhere", "<" + folder + "/nowhere> does not exist"},
        {"-dicomdir " + folder + "/plain.txt/below", "<" + folder + "/plain.txt/below> does not exist"},
        {"-dicomdir " + folder + "/plain.txt", "<" + folder + "/plain.txt> is not a folder"},
        {"-dicomdir " + folder, ""},
    };
    for (const Case& c : cases) {
        RecordingApp app;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(app.InitInstance(c.line)) << c.line;
        const std::string shown = ::testing::internal::GetCapturedStderr();
        if (c.word.empty()) {
            EXPECT_EQ(app.calls, std::vector<std::string>{"dicomdir <" + folder + ">"});
            EXPECT_EQ(app.GetExitStatus(), 0);
            EXPECT_EQ(shown, "");
            continue;
        }
        EXPECT_TRUE(app.calls.empty()) << c.line;
        EXPECT_EQ(app.GetExitStatus(), static_cast<int>(AgentExitStatus::BadArguments)) << c.line;
        EXPECT_NE(shown.find(c.word), std::string::npos) << c.line << "\n" << shown;
        EXPECT_NE(shown.find("Usage: Pellum"), std::string::npos) << c.line;
    }
    EXPECT_FALSE(apptest::fs::exists(temp.path / "DICOMDIR.STD"));
    EXPECT_TRUE(boxes.Boxes().empty());
}

TEST_F(OptionChain, TransferFilesFromTheServerContinueTheChain) {
    const std::string uploadCode = apptest::UniqueCode("T77");
    const std::string downloadCode = apptest::UniqueCode("C1");
    const std::string finder =
        apptest::WriteTransferFile(temp.path, "finder.vrk",
                                   {"--action", "finder", "--server", "srv.example", "--port", "443",
                                    "--user", "ann", "--code", uploadCode, "--send-to", "Radiology"});
    RecordingApp app;
    EXPECT_FALSE(app.InitInstance("-noupgrade -file " + finder));
    EXPECT_EQ(app.calls, (std::vector<std::string>{"finder", "upload </tmp/777.dat -noupgrade> code <" +
                                                                 uploadCode + ">"}));
    EXPECT_EQ(app.finderValues.sendTo, "Radiology");
    EXPECT_EQ(app.finderValues.server, "srv.example");
    EXPECT_EQ(app.finderValues.port, 443);
    EXPECT_EQ(app.finderValues.userName, "ann");
    EXPECT_EQ(app.finderValues.processId, 0);

    const std::string download = apptest::WriteTransferFile(
        temp.path, "download.vrk",
        {"--action", "download", "--server", "h", "--port", "443", "--user", "u", "--code", downloadCode});
    RecordingApp downloader;
    downloader.InitInstance("-file " + download);
    EXPECT_EQ(downloader.calls, std::vector<std::string>{"download <h 443 " + downloadCode + " u>"});
    EXPECT_TRUE(boxes.Boxes().empty());
}

// A user name reaches the download whole, whether it comes as one argument holding a blank, as
// words typed without quotes, or from a transfer file; an argument is never cut again, so one that
// holds " -upgrade" asks for nothing. After the fields, the options are read in any case.
TEST_F(OptionChain, AUserNameStaysOneFieldOnEveryRoad) {
    const std::string code = apptest::UniqueCode("U");
    struct Case {
        std::vector<std::string> arguments; // the program's arguments; empty: the transfer file's user
        std::string fileUser;
        std::string user;
        std::string upgradeOption;
    };
    const std::vector<Case> cases = {
        {{"-download", "h", "443", code, "Jane Doe"}, "", "Jane Doe", ""},
        {{"-download", "h", "443", code, "Jane", "Doe"}, "", "Jane Doe", ""},
        {{"-download", "h", "443", code, "Jane", "Doe", "-noupgrade"}, "", "Jane Doe", "-noupgrade"},
        {{"-noupgrade", "-download", "h", "443", code, "Jane Doe"}, "", "Jane Doe", "-noupgrade"},
        {{"-download", "h", "443", code, "jane -upgrade"}, "", "jane -upgrade", ""},
        {{"-download", "h", "443", code, "x -noupgrade"}, "", "x -noupgrade", ""},
        {{"-download", "h", "443", code, "jane", "-upgrade"}, "", "jane", "-upgrade"},
        {{"-download", "h", "443", code, "jane", "-UPGRADE"}, "", "jane", "-upgrade"},
        {{"-download", "h", "443", code}, "", "", ""},
        {{}, "Jane Doe", "Jane Doe", ""},
        {{}, "jane -upgrade", "jane -upgrade", ""},
        {{}, "x -noupgrade", "x -noupgrade", ""},
    };
    for (const Case& c : cases) {
        RecordingApp app;
        std::string line;
        if (c.arguments.empty()) {
            const std::string file =
                apptest::WriteTransferFile(temp.path, "user.vrk",
                                           {"--action", "download", "--server", "h", "--port", "443",
                                            "--user", c.fileUser, "--code", code});
            app.SetArguments({"-file", file});
            line = "-file " + file;
        } else {
            app.SetArguments(c.arguments);
            for (const std::string& argument : c.arguments)
                line += (line.empty() ? "" : " ") + argument;
        }
        SCOPED_TRACE(line);
        EXPECT_FALSE(app.InitInstance(line));
        ASSERT_EQ(app.calls.size(), 1u);
        EXPECT_EQ(app.GetExitStatus(), 0);
        const CDownloadDlg::ApiInfo info = CDownloadDlg::ParseApiArguments(app.downloadArguments);
        EXPECT_EQ(info.problem, "");
        EXPECT_EQ(info.remoteHost, "h");
        EXPECT_EQ(info.userName, c.user);
        EXPECT_EQ(info.transferCode, c.user.empty() ? code : code + " " + c.user);
        EXPECT_EQ(info.upgradeOption, c.upgradeOption);
    }
    EXPECT_TRUE(boxes.Boxes().empty());
}

// One reading of the options for every task, given as the program's own arguments: a field stays
// whole, case never changes what an option does, the upgrade option goes with any task before or
// after it, and a message quotes what the user typed.
TEST_F(OptionChain, EveryTaskReadsItsOptionsOneWay) {
    const std::string folder = (temp.path / "a folder").string();
    apptest::fs::create_directories(folder);
    const std::string code = apptest::UniqueCode("R");
    // A transfer file is deleted once read: each case has its own.
    auto downloadFile = [&](const std::string& name) {
        return apptest::WriteTransferFile(
            temp.path, name,
            {"--action", "download", "--server", "h", "--port", "443", "--user", "Jane Doe", "--code", code});
    };
    const std::string upload = apptest::WriteTransferFile(
        temp.path, "upload.vrk", {"--action", "transfer", "--location", "/t/a b.dat -xhwnd 5"});
    constexpr int kBad = static_cast<int>(AgentExitStatus::BadArguments);
    const std::string kVersionLine = std::string("Pellum ") + kAgentVersion + "\n";
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> calls;
        int status;
        std::string error; // a piece of what standard error says; empty: nothing
        std::string out;   // a piece of what standard output says; empty: nothing
    };
    const std::vector<Case> cases = {
        // The folder is the argument after the option, wherever the upgrade option stands.
        {{"-dicomdir", folder}, {"dicomdir <" + folder + ">"}, 0, "", ""},
        {{"-noupgrade", "-dicomdir", folder}, {"dicomdir <" + folder + ">"}, 0, "", ""},
        {{"-DICOMDIR", folder, "-Upgrade"}, {"dicomdir <" + folder + ">"}, 0, "", ""},
        {{"-upgrade", "-dicomdir", folder + "/nowhere"},
         {},
         kBad,
         "<" + folder + "/nowhere> does not exist",
         ""},
        // Case never changes what an option does.
        {{"--VERSION"}, {}, 0, "", kVersionLine},
        {{"-noupgrade", "--Version"}, {}, 0, "", kVersionLine},
        {{"--HELP"}, {}, 0, "", "Usage: Pellum"},
        {{"-FinderSend"}, {"finder", "upload </tmp/777.dat> code <>"}, 0, "", ""},
        {{"-upgrade", "-FINDERSEND"}, {"finder", "upload </tmp/777.dat -upgrade> code <>"}, 0, "", ""},
        {{"-findersend", "-NOUPGRADE"}, {"finder", "upload </tmp/777.dat -noupgrade> code <>"}, 0, "", ""},
        {{"-DEBUGTRANSFER"}, {"finder", "upload </tmp/777.dat> code <>"}, 0, "", ""},
        {{"-FINDER"}, {"finder"}, 0, "", ""},
        {{"-Settings", "-noupgrade"}, {"settings"}, 0, "", ""},
        {{"-ONETIME"}, {"onetime"}, 0, "", ""},
        // The self-test with an upgrade option before or after it.
        {{"-test", "-upgrade"}, {}, 0, "", ""},
        {{"-noupgrade", "-TEST"}, {}, 0, "", ""},
        // Messages quote what was typed.
        {{"-noupgrade"}, {}, kBad, "<-noupgrade> names no task on its own", ""},
        {{"-NoUpgrade"}, {}, kBad, "<-NoUpgrade> names no task on its own", ""},
        {{"-noupgrade", "-tset"}, {}, kBad, "unknown option <-tset>", ""},
        {{"-test", "extra"}, {}, kBad, "unknown option <extra>", ""},
        {{"-FILE"}, {}, kBad, "-FILE needs its TRANSFER-FILE", ""},
        // A transfer file's fields stay whole, with the upgrade option wherever it was typed.
        {{"-File", downloadFile("1.vrk"), "-noupgrade"},
         {"download <h 443 " + code + " Jane Doe -noupgrade>"},
         0,
         "",
         ""},
        {{"-upgrade", "-file", downloadFile("2.vrk")},
         {"download <h 443 " + code + " Jane Doe -upgrade>"},
         0,
         "",
         ""},
        {{"-file", upload}, {"upload </t/a b.dat -xhwnd 5> code <>"}, 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(CommandLineOptions::Joined(c.arguments));
        RecordingApp app;
        app.SetArguments(c.arguments);
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(app.InitInstance(CommandLineOptions::Joined(c.arguments)));
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string error = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(app.calls, c.calls);
        EXPECT_EQ(app.GetExitStatus(), c.status);
        if (c.error.empty())
            EXPECT_EQ(error, "");
        else
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // Standard output carries the console log lines too: the usage and the version are looked for.
        for (const std::string& piece : {std::string("Usage: Pellum"), kVersionLine})
            EXPECT_EQ(out.find(piece) != std::string::npos, c.out == piece) << piece << "\n" << out;
    }
    EXPECT_TRUE(boxes.Boxes().empty());
}

// A transfer code is one word: one given with a blank in it is refused whole, never cut into
// another code and a user name; the code never shows in the box.
TEST_F(OptionChain, ATransferCodeWithABlankIsRefusedWhole) {
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {"-download", "h", "443", "CL26 X", "jd"},
             {"-noupgrade", "-download", "h", "443", "CL26\tX", "jd"},
             {"-download", "h", "443", "CL26 ", "jd", "-upgrade"},
         }) {
        SCOPED_TRACE(CommandLineOptions::Joined(arguments));
        const size_t before = boxes.Boxes().size();
        RecordingApp app;
        app.SetArguments(arguments);
        EXPECT_FALSE(app.InitInstance(CommandLineOptions::Joined(arguments)));
        EXPECT_TRUE(app.calls.empty());
        EXPECT_EQ(app.GetExitStatus(), static_cast<int>(AgentExitStatus::BadArguments));
        const auto shown = boxes.Boxes();
        ASSERT_EQ(shown.size(), before + 1);
        EXPECT_EQ(shown.back().caption, "Download Failed To Start");
        EXPECT_NE(shown.back().text.find("the transfer code holds a blank"), std::string::npos)
            << shown.back().text;
        EXPECT_EQ(shown.back().text.find("CL26"), std::string::npos) << shown.back().text;
    }
}

TEST_F(OptionChain, RefusedTransferFilesEndTheRunWithTheirBox) {
    const std::vector<std::string> base = {"--action", "download", "--server", "h",      "--port",
                                           "443",      "--user",   "u",        "--code", "C"};
    auto with = [&](std::vector<std::string> extra) {
        auto arguments = base;
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
    };
    struct Case {
        std::string file;
        int upgradeAnswer; // 0: no upgrade box
        std::string caption;
    };
    std::ofstream(temp.path / "damaged.vrk") << "VRK001ABCDEF";
    auto download = [&](const std::string& name, const std::string& field, const std::string& value) {
        auto arguments = base;
        for (size_t i = 0; i + 1 < arguments.size(); i += 2)
            if (arguments[i] == field)
                arguments[i + 1] = value;
        return apptest::WriteTransferFile(temp.path, name, arguments);
    };
    const std::vector<Case> cases = {
        // Fields that would become more fields of the argument line, or break it.
        {download("host.vrk", "--server", "127.0.0.108 443 INJECTED hostile"), 0, "Error"},
        {download("code.vrk", "--code", "C\nX"), 0, "Error"},
        // A user name may hold blanks, but reads as no option and holds no control character.
        {apptest::WriteTransferFile(
             temp.path, "user.vrk",
             {"--action", "download", "--server", "h", "--port", "443", "--user=-upgrade", "--code", "C"}),
         0, "Error"},
        {download("user-bell.vrk", "--user", "u\a"), 0, "Error"},
        // A finder port that a 32-bit read would wrap round to 443.
        {apptest::WriteTransferFile(
             temp.path, "port.vrk",
             {"--action", "finder", "--server", "h", "--port", "4294967739", "--user", "u", "--code", "C"}),
         0, "Error"},
        {(temp.path / "damaged.vrk").string(), 0, "Error"},
        {(temp.path / "missing.vrk").string(), 0, "Error"},
        {apptest::WriteTransferFile(temp.path, "old.vrk", with({"--expiration", "1000"})), 0, "Expired!"},
        {apptest::WriteTransferFile(temp.path, "new.vrk", with({"--format-version", "002"})), platform::kIdNo,
         "Sorry!"},
    };
    for (const Case& c : cases) {
        if (c.upgradeAnswer)
            boxes.Queue(c.upgradeAnswer);
        const size_t before = boxes.Boxes().size();
        RecordingApp app;
        EXPECT_FALSE(app.InitInstance("-file " + c.file));
        EXPECT_TRUE(app.calls.empty()) << c.caption;
        const auto shown = boxes.Boxes();
        ASSERT_GT(shown.size(), before);
        EXPECT_EQ(shown.back().caption, c.caption);
    }
}

} // namespace

namespace {

// "-dicomdir FOLDER" writes both DICOMDIR variants of the folder and their dumps, without a dialog,
// and a folder that does not exist writes nothing.
TEST_F(OptionChain, DicomDirOptionWritesBothDicomDirsOfTheFolder) {
    const apptest::fs::path samples = "/usr/lib/python3/dist-packages/pydicom/data/test_files";
    if (!apptest::fs::exists(samples / "CT_small.dcm"))
        GTEST_SKIP() << "pydicom samples not installed";
    const apptest::fs::path folder = temp.path / "study";
    apptest::fs::create_directories(folder / "series1");
    apptest::fs::copy_file(samples / "CT_small.dcm", folder / "series1" / "IM000001");
    apptest::fs::copy_file(samples / "MR_small.dcm", folder / "series1" / "IM000002");

    CHalvynWin32ClientApp app;
    EXPECT_FALSE(app.InitInstance("-dicomdir " + folder.string() + "/"));
    for (const char* name : {"DICOMDIR.STD", "DICOMDIR.OPT"}) {
        ASSERT_TRUE(apptest::fs::exists(folder / name)) << name;
        const std::string dump = apptest::ReadText(folder / (std::string(name) + ".txt"));
        EXPECT_NE(dump.find("IM000001"), std::string::npos) << name;
        EXPECT_NE(dump.find("IM000002"), std::string::npos) << name;
    }

    CHalvynWin32ClientApp missing;
    EXPECT_FALSE(missing.InitInstance("-dicomdir " + (temp.path / "nowhere").string()));
    EXPECT_EQ(missing.GetExitStatus(), static_cast<int>(AgentExitStatus::BadArguments));
    EXPECT_FALSE(apptest::fs::exists(temp.path / "nowhere"));
    EXPECT_TRUE(boxes.Boxes().empty());
}

} // namespace
