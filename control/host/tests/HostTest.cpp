#include "model/CUADatabase.h"
#include "model/CUAStudyEntry.h"
#include "platform/gdi/cairo/CairoSurface.h"
#include "platform/process/Process.h"
#include "platform/registry/Registry.h"
#include "tools/testsupport/RefServer.h"
#include "tools/testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace {

// halvyn-host's limit for a script's waits (seconds): a guard that a busy machine never reaches.
const std::string kGuardSeconds = std::to_string(std::chrono::seconds(testsupport::kWaitGuard).count());

namespace fs = std::filesystem;

// What a finished child process left behind. Has searches standard output only; a message on
// standard error has to be looked for in `errors`, and many tests depend on which of the two
// streams carried it.
struct Outcome {
    int exitCode = -1;
    std::string out;
    std::string errors;
    bool Has(const std::string& text) const { return out.find(text) != std::string::npos; }
};

// An installed control: the library and the agent in one folder, its own registry and temporary
// folder, and the host and registration tool run against them.
class Hosted : public ::testing::Test {
protected:
    // googletest calls this before each test, so no test sees the registry or the agent's record
    // of another. The registry functions run in the test process itself here, which is why
    // PEROVEX_REGISTRY_DIR is set just around them; child processes get it from Execute.
    void SetUp() override {
        fs::create_directories(m_folder / "registry");
        fs::create_directories(m_folder / "tmp");
        fs::create_directories(Lib());
        fs::copy_file(HALVYN_LIBRARY_PATH, Lib() + "/libPerovex.Halvyn.so");
        fs::copy_file(HALVYN_FAKE_AGENT_PATH, Lib() + "/Pellum");
        // Values that belong to others.
        ::setenv("PEROVEX_REGISTRY_DIR", (m_folder / "registry").c_str(), 1);
        // These entries give the registry contents that registering and unregistering have to
        // leave alone. The first test compares the hive files as whole texts before and after, so
        // one lost or changed value here would show.
        EXPECT_EQ(platform::RegSetString(platform::RegRoot::LocalMachine, "Software\\Perovex\\Zantro",
                                         "RemoteHost", "keep.example"),
                  0u);
        EXPECT_EQ(platform::RegSetString(platform::RegRoot::ClassesRoot,
                                         "CLSID\\{00000000-1111-2222-3333-444444444444}", "",
                                         "Another Control"),
                  0u);
        EXPECT_EQ(platform::RegSetString(platform::RegRoot::ClassesRoot,
                                         "Component Categories\\{00000000-0000-0000-0000-0000000000AA}",
                                         "409", "Someone's category"),
                  0u);
        EXPECT_EQ(platform::RegSetString(platform::RegRoot::CurrentUser, "Software\\Perovex\\Zantro",
                                         "UploadDirectory", "/media"),
                  0u);
        ::unsetenv("PEROVEX_REGISTRY_DIR");
    }

    std::string Lib() const { return m_folder / "lib"; }
    std::string Temp() const { return m_folder / "tmp"; }
    // A hive is one text file in the registry folder, such as HKLM.reg, so a test can compare its
    // whole state as a single string.
    std::string Hive(const char* name) const {
        return testsupport::ReadText(m_folder / ("registry/" + std::string(name)));
    }

    // The desktop's run-time folder, and the sanitizers' options (their suppressions) when the
    // tests run under one.
    static void AddInheritedEnvironment(std::vector<std::string>& environment) {
        for (const char* name : {"XDG_RUNTIME_DIR", "TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* value = std::getenv(name))
                environment.push_back(std::string(name) + "=" + value);
    }

    // Runs a program to its end with a fixed environment instead of the test's own, so that a
    // developer's HOME or PATH cannot change the result. Both streams go to files in the test's
    // folder and are read back only after RunProcess has returned.
    Outcome Execute(const std::vector<std::string>& arguments,
                    std::vector<std::string> extraEnvironment = {}) {
        platform::ProcessOptions options;
        options.arguments = arguments;
        std::vector<std::string> environment = {
            "PEROVEX_REGISTRY_DIR=" + (m_folder / "registry"),
            "TMPDIR=" + Temp(),
            "HOME=" + m_folder.path(),
            "PATH=/usr/bin:/bin",
            "FAKE_AGENT_ARGS=" + (m_folder / "agent-args.txt"),
        };
        AddInheritedEnvironment(environment);
        // An extra entry replaces the one of the same name.
        for (const std::string& extra : extraEnvironment) {
            // The name keeps its "=": for "PATH=/x" it is "PATH=", which leaves an entry such as
            // "PATHS=..." alone. An extra entry has to contain "=", because without one the name
            // would be empty and match every entry.
            const std::string name = extra.substr(0, extra.find('=') + 1);
            std::erase_if(environment,
                          [&name](const std::string& entry) { return entry.rfind(name, 0) == 0; });
            environment.push_back(extra);
        }
        options.environment = environment;
        options.standardOutput = m_folder / "out.txt";
        options.standardError = m_folder / "errors.txt";
        Outcome run;
        run.exitCode = platform::RunProcess(options);
        run.out = testsupport::ReadText(m_folder / "out.txt");
        run.errors = testsupport::ReadText(m_folder / "errors.txt");
        return run;
    }
    // Works on the copy in Lib(), not on the library in the build folder, so the copied agent lies
    // next to the library that gets registered. "-u" has to stand before the path and undoes the
    // registration.
    Outcome Register(bool unregister = false) {
        std::vector<std::string> arguments = {HALVYN_REGSVR_PATH};
        if (unregister)
            arguments.push_back("-u");
        arguments.push_back(Lib() + "/libPerovex.Halvyn.so");
        return Execute(arguments);
    }
    // Both files are written anew on each call, so one test can host several pages in turn, while
    // the registry and the agent's record carry over from call to call. `options` come after the
    // standard arguments, and `environment` entries replace those of the same name in Execute.
    Outcome Host(const std::string& params, const std::string& script = "",
                 std::vector<std::string> options = {}, std::vector<std::string> environment = {}) {
        testsupport::WriteText(m_folder / "params.txt", params);
        testsupport::WriteText(m_folder / "script.txt", script);
        std::vector<std::string> arguments = {
            HALVYN_HOST_PATH, "--params",   m_folder / "params.txt", "--script", m_folder / "script.txt",
            "--timeout",      kGuardSeconds};
        arguments.insert(arguments.end(), options.begin(), options.end());
        return Execute(arguments, environment);
    }
    // A tracking file of one study in the control's temporary folder.
    std::string WriteTrackingFile(const std::string& name) {
        CUADatabase database;
        auto study = std::make_unique<CUAStudyEntry>();
        study->StudyInstanceUID = "1.2.3";
        auto file = std::make_unique<CUADICOMEntry>();
        file->SeriesInstanceUID = "1.2.3.4";
        file->SOPInstanceUID = "1.2.3.4.5";
        study->AddDICOMEntry(std::move(file));
        database.Entries.push_back(std::move(study));
        database.Path = Temp() + "/" + name;
        EXPECT_TRUE(database.Save());
        return database.Path;
    }
    std::vector<std::string> AgentArguments() const {
        std::vector<std::string> lines;
        std::ifstream file(m_folder / "agent-args.txt");
        for (std::string line; std::getline(file, line);)
            lines.push_back(line);
        return lines;
    }
    // The pictures are kept apart from m_folder, in HALVYN_SCREENS_DIR when that is set and
    // otherwise in a folder under the system's temporary one, so that those of several tests can
    // be looked at together.
    static std::string ScreensFolder() {
        const char* folder = std::getenv("HALVYN_SCREENS_DIR");
        const std::string path = folder ? folder : fs::temp_directory_path() / "halvyn-screens";
        fs::create_directories(path);
        return path;
    }
    // Compares the eight bytes that open a PNG file. It says nothing about the picture itself, so
    // the tests that care about the content load it with cairo as well.
    static bool IsPng(const std::string& path) {
        return testsupport::ReadText(path).compare(0, 8, "\x89PNG\r\n\x1a\n") == 0;
    }

    testsupport::TempFolder m_folder{"halvyn-host"};
};

// The first four fields of a SessionDataX value, each ended by "|": server, port, user and session
// code. A test appends the mode as the fifth field, such as "Select" or "Download".
const std::string kSession = "transfer.example.org|443|user@example.org|C0DE42|";

// Takes the control through its whole life: the hives are read, the control is registered and
// hosted, then unregistered, and the hives have to equal their first reading. A last attempt to
// host it has to fail.
TEST_F(Hosted, RegisteredControlIsCreatedByProgIdAndUnregisteringRemovesExactlyItsKeys) {
    const std::string machineBefore = Hive("HKLM.reg");
    const std::string userBefore = Hive("HKCU.reg");

    Outcome registered = Register();
    ASSERT_EQ(registered.exitCode, 0) << registered.errors;
    EXPECT_NE(registered.out.find("DllRegisterServer in " + Lib() + "/libPerovex.Halvyn.so succeeded."),
              std::string::npos);
    // Without this check the comparison at the end would also succeed if registering had written
    // nothing at all.
    EXPECT_NE(Hive("HKLM.reg").find("HALVYN.HalvynCtrl"), std::string::npos);

    const Outcome hosted = Host("SessionDataX=" + kSession + "Select\n", "list\n");
    EXPECT_EQ(hosted.exitCode, 0) << hosted.errors;
    EXPECT_TRUE(hosted.Has("EVENT ClientStatusUpdate StatusInfo=\"VERSION:5.0.0.0\"")) << hosted.out;
    // The rectangle is 200 wide and 50 high with its centre at (320,240), the middle of a window
    // of 640 by 480.
    EXPECT_TRUE(hosted.Has("CHILD 1025 owner-drawn button \"Find Image Files\" (220,215)-(420,265) visible"));

    const Outcome unregistered = Register(true);
    ASSERT_EQ(unregistered.exitCode, 0) << unregistered.errors;
    EXPECT_EQ(Hive("HKLM.reg"), machineBefore);
    EXPECT_EQ(Hive("HKCU.reg"), userBefore);

    // The same page as before, now with the keys gone. The message has to name both the cause and
    // the command that helps.
    const Outcome refused = Host("SessionDataX=" + kSession + "Select\n");
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(
        refused.errors.find("cannot create HALVYN.HalvynCtrl: the class HALVYN.HalvynCtrl is not registered"),
        std::string::npos)
        << refused.errors;
    EXPECT_NE(refused.errors.find("What to do next: register the control with halvyn-regsvr "
                                  "FOLDER/libPerovex.Halvyn.so"),
              std::string::npos)
        << refused.errors;
}

TEST_F(Hosted, RegistrationToolReportsWhatFailed) {
    // No Register comes first in this test, so there is nothing to remove and the tool has to say
    // so, with the failing function and its result code.
    const Outcome notRegistered = Register(true);
    EXPECT_EQ(notRegistered.exitCode, 1);
    EXPECT_NE(notRegistered.errors.find("Failed to unregister control in OLE Typelib section"),
              std::string::npos)
        << notRegistered.errors;
    EXPECT_NE(notRegistered.errors.find("DllUnregisterServer in " + Lib() +
                                        "/libPerovex.Halvyn.so failed (0x80040200)"),
              std::string::npos);

    testsupport::WriteText(Lib() + "/notalibrary.so", "text");
    // The file exists but is no shared library, so the failure comes from loading it and not from
    // a missing path.
    const Outcome notALibrary = Execute({HALVYN_REGSVR_PATH, Lib() + "/notalibrary.so"});
    EXPECT_EQ(notALibrary.exitCode, 1);
    EXPECT_NE(notALibrary.errors.find("cannot load"), std::string::npos);
    // Status 2 stands for a wrong command line, here one without a library; status 1 above is for
    // work that was tried and failed. The host's own tests keep the same distinction.
    EXPECT_EQ(Execute({HALVYN_REGSVR_PATH}).exitCode, 2);
}

// The host's own command line: help on standard output with status 0; a bad option or value is
// named on standard error with the usage, and nothing is hosted.
TEST_F(Hosted, TheCommandLineAsksForHelpOrNamesWhatIsWrong) {
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        std::string said; // on standard output for status 0, else on standard error
    };
    const Case cases[] = {
        {{"--help"}, 0, "usage: halvyn-host"},
        {{"-h"}, 0, "usage: halvyn-host"},
        {{"--parms", "page.txt"}, 2, "halvyn-host: unknown option <--parms>"},
        {{"--params"}, 2, "halvyn-host: --params needs a value"},
        {{"--timeout", "soon"}, 2, "--timeout takes a number of seconds (0 to 86400), not <soon>"},
        {{"--size", "wide"}, 2, "--size takes WIDTHxHEIGHT, not <wide>"},
    };
    for (const Case& c : cases) {
        // Built by hand instead of through Host, which would put valid --params, --script and
        // --timeout options in front of the ones under test.
        std::vector<std::string> arguments = {HALVYN_HOST_PATH};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const Outcome run = Execute(arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments[0] << run.out << run.errors;
        const std::string& said = c.exitCode == 0 ? run.out : run.errors;
        EXPECT_NE(said.find(c.said), std::string::npos) << c.arguments[0] << ": " << said;
        if (c.exitCode != 0) {
            EXPECT_NE(run.errors.find("usage: halvyn-host"), std::string::npos) << run.errors;
        }
        // A hosted control reports its version in an EVENT line, so the absence of any such line
        // shows that none was started.
        EXPECT_EQ(run.out.find("EVENT"), std::string::npos) << run.out;
    }
}

// A PARAM file or a script the host cannot read: the file and the cause named on standard error,
// status 1, and no command of the script run.
TEST_F(Hosted, APageOrAScriptThatCannotBeReadIsNamedWithItsCause) {
    ASSERT_EQ(Register().exitCode, 0);
    const std::string params = m_folder / "params.txt";
    const std::string script = m_folder / "script.txt";
    const std::string absent = m_folder / "absent.txt";
    const std::string page = "SessionDataX=" + kSession + "Select\n";
    struct Case {
        std::string name;
        std::string params;                 // written to params.txt
        std::vector<std::string> arguments; // after the host's path
        std::string said;
    };
    const Case cases[] = {
        {"no PARAM file", page, {"--params", absent}, "halvyn-host: cannot read the PARAM file " + absent},
        {"a line without =",
         page + "# note\n\nTags\n",
         {"--params", params},
         "halvyn-host: " + params + ":4: not a name=value line"},
        {"a line without a name",
         "=value\n" + page,
         {"--params", params},
         "halvyn-host: " + params + ":1: not a name=value line"},
        {"no script",
         page,
         {"--params", params, "--script", absent},
         "halvyn-host: cannot read the script " + absent + ": No such file or directory"},
        {"a folder as the PARAM file",
         page,
         {"--params", m_folder.path()},
         "halvyn-host: cannot read the PARAM file " + m_folder.path()},
        {"a folder as the script",
         page,
         {"--params", params, "--script", m_folder.path()},
         "halvyn-host: cannot read the script: Is a directory"},
    };
    for (const Case& c : cases) {
        testsupport::WriteText(params, c.params);
        testsupport::WriteText(script, "list\n");
        // Host is not used here, since it would write its own files and pass both of them; each
        // case chooses which paths the program gets. The guard time comes first, before the case's
        // own arguments.
        std::vector<std::string> arguments = {HALVYN_HOST_PATH, "--timeout", kGuardSeconds};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const Outcome run = Execute(arguments);
        EXPECT_EQ(run.exitCode, 1) << c.name << ": " << run.errors;
        EXPECT_NE(run.errors.find(c.said), std::string::npos) << c.name << ": " << run.errors;
        EXPECT_EQ(run.out.find("CHILD"), std::string::npos) << c.name << ": " << run.out;
    }
}

// Hosts one page for each mode, and some that carry no usable mode or nothing to do, and checks
// three things on each: the lines printed by "list", the version event, and the picture written
// through --png. Even the damaged pages have to end with status 0 and a painted window.
TEST_F(Hosted, EachModeShowsItsFirstScreenAsAPicture) {
    ASSERT_EQ(Register().exitCode, 0);
    const std::string tracking = WriteTrackingFile("4242.dat");
    struct Case {
        std::string name;
        std::string params;
        std::vector<std::string> lines; // printed by the host
    };
    // "Send" and "nothing-to-send" use the same mode; only the first names a tracking file in
    // PreloadData, and the second has to answer with a message box. An empty `lines` means that
    // the case is judged by its event and its picture alone.
    const Case cases[] = {
        {"REQTEST",
         "SessionDataX=" + kSession + "REQTEST\nPerovexServerTest=https://t.example/\n",
         {"CHILD 1025 owner-drawn button \"Start Control Test\"",
          "CHILD 1029 owner-drawn button \"Proxy Settings\""}},
        {"Select",
         "SessionDataX=" + kSession + "Select\n",
         {"CHILD 1025 owner-drawn button \"Find Image Files\""}},
        {"SelectAndSend",
         "SessionDataX=" + kSession + "SelectAndSend\nProcessID=7\n",
         {"CHILD 1025 owner-drawn button \"Find Image Files\""}},
        {"Send",
         "SessionDataX=" + kSession + "Send\nPreloadData=<DirectoryList><Entry>" + tracking +
             "</Entry></DirectoryList>\n",
         {}},
        {"Download", "SessionDataX=" + kSession + "Download\n", {}},
        {"damaged", "SessionDataX=\nSessionDataZ=|SE.VID|\n", {}},
        {"unknown-mode", "SessionDataX=" + kSession + "Bogus\n", {}},
        {"nothing-to-send", "SessionDataX=" + kSession + "Send\n", {"MESSAGEBOX \"Halvyn Control\""}},
    };
    for (const Case& c : cases) {
        const std::string png = ScreensFolder() + "/" + c.name + ".png";
        // The folder outlives a run, so a picture left by an earlier one could pass the checks
        // below although the host wrote none.
        fs::remove(png);
        const Outcome run = Host(c.params, "list\n", {"--png", png}, {"FAKE_AGENT_REPORT=0"});
        EXPECT_EQ(run.exitCode, 0) << c.name << ": " << run.errors;
        EXPECT_TRUE(run.Has("EVENT ClientStatusUpdate StatusInfo=\"VERSION:5.0.0.0\"")) << c.name;
        for (const std::string& line : c.lines)
            EXPECT_TRUE(run.Has(line)) << c.name << " lacks " << line << "\n" << run.out;
        EXPECT_TRUE(IsPng(png)) << png;
        // The session code goes to the agent on its command line but must not appear in anything
        // the host prints.
        EXPECT_FALSE(run.Has("C0DE42"));
        // Every window paints its background: none is left black.
        platform::CairoSurfacePtr pixels(cairo_image_surface_create_from_png(png.c_str()));
        ASSERT_EQ(cairo_surface_status(pixels.get()), CAIRO_STATUS_SUCCESS) << png;
        const auto* corner = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(pixels.get()));
        // The mask drops the top byte of the 32-bit pixel and keeps the three colour bytes. The
        // pixel at the top left corner has to be white; one that was never painted would give 0.
        EXPECT_EQ(*corner & 0xFFFFFF, 0xFFFFFFu) << c.name;
    }
    // The record holds the agent's last start, so this also shows that none of the three cases
    // after "Download" started it again. The agent gets the session code before the user, the
    // other way round than in SessionDataX.
    EXPECT_EQ(AgentArguments(), (std::vector<std::string>{"-download", "transfer.example.org", "443",
                                                          "C0DE42", "user@example.org"}));
}

TEST_F(Hosted, AgentReportsFromItsOwnProcessEndThePreparation) {
    ASSERT_EQ(Register().exitCode, 0);
    const std::string tracking = WriteTrackingFile("1234.dat");
    // "wait-event" holds the script back until the agent's reports have led to the event. Only
    // then do "list" and "paint" run, so the picture shows the finished state and not the
    // preparation.
    const Outcome run = Host("SessionDataX=" + kSession + "Send\nPreloadData=<DirectoryList><Entry>" +
                                 tracking + "</Entry></DirectoryList>\n",
                             "wait-event ImageTransferComplete\nlist\npaint\n",
                             {"--png", ScreensFolder() + "/Send-finished.png"});
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    // With no screen left the window shows how the preparation ended on its background, not an
    // undrawn (black) window.
    platform::CairoSurfacePtr pixels(
        cairo_image_surface_create_from_png((ScreensFolder() + "/Send-finished.png").c_str()));
    ASSERT_EQ(cairo_surface_status(pixels.get()), CAIRO_STATUS_SUCCESS);
    const auto* corner = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(pixels.get()));
    EXPECT_EQ(*corner & 0xFFFFFF, 0xFFFFFFu);
    const size_t started = run.out.find("EVENT ClientStatusUpdate");
    const size_t complete = run.out.find("EVENT ImageTransferComplete");
    EXPECT_NE(started, std::string::npos);
    ASSERT_NE(complete, std::string::npos) << run.out;
    EXPECT_LT(started, complete);
    // Searching again from behind the first hit shows that the page was told once and not twice.
    EXPECT_EQ(run.out.find("EVENT ImageTransferComplete", complete + 1), std::string::npos);
    const std::vector<std::string> agent = AgentArguments();
    // The fourth argument is the number of the window that takes the reports. It differs from run
    // to run, so only the count and the first three arguments are compared.
    ASSERT_EQ(agent.size(), 4u);
    EXPECT_EQ(agent[0], "-transfer");
    EXPECT_EQ(agent[1], tracking);
    EXPECT_EQ(agent[2], "-xhwnd");
}

TEST_F(Hosted, AnAgentThatEndsBeforeItsLastReportIsShownAndThePageIsToldOnce) {
    ASSERT_EQ(Register().exitCode, 0);
    const std::string tracking = WriteTrackingFile("5678.dat");
    const std::string send = "SessionDataX=" + kSession + "Send\nPreloadData=<DirectoryList><Entry>" +
                             tracking + "</Entry></DirectoryList>\n";
    struct Case {
        std::string name;
        std::string params;
        int exitStatus;
        std::string event;  // the one event the page gets
        std::string screen; // texts the screen shows afterwards
    };
    // The same exit status appears in three places of the expected line: as ErrorCode, in the
    // words for its cause, and in brackets at the end. The two cases use different statuses, so
    // that both the upload's and the download's wording are checked.
    const Case cases[] = {
        {"upload fails", send, 3,
         "EVENT ClientErrorEncountered ErrorCode=\"3\" ErrorLocation=\"Upload: the server cannot be reached "
         "(exit status 3)\"",
         "'Upload Failed To Finish'"},
        {"download fails", "SessionDataX=" + kSession + "Download\n", 6,
         "EVENT ClientErrorEncountered ErrorCode=\"6\" ErrorLocation=\"Download: the transfer failed after "
         "it "
         "started (exit status 6)\"",
         "'Download Failed To Finish'"},
    };
    for (const Case& c : cases) {
        const std::string record = m_folder / "screen.txt";
        // Cuts the event's name out of the expected line. "EVENT " is six characters long, so the
        // text from index 6 up to the next space is "ClientErrorEncountered", the name the script
        // then waits for.
        const std::string name = c.event.substr(6, c.event.find(' ', 6) - 6);
        const std::string png = ScreensFolder() + "/failed-" + std::to_string(c.exitStatus) + ".png";
        // "paint" comes before "record" and "png", so that both hold the screen as it is after the
        // failure.
        const Outcome run =
            Host(c.params, "wait-event " + name + "\npaint\nrecord " + record + "\npng " + png + "\n", {},
                 {"FAKE_AGENT_EXIT=" + std::to_string(c.exitStatus)});
        EXPECT_EQ(run.exitCode, 0) << c.name << ": " << run.errors << run.out;
        auto count = [&run](const std::string& text) {
            size_t found = 0;
            for (size_t at = run.out.find(text); at != std::string::npos; at = run.out.find(text, at + 1))
                ++found;
            return found;
        };
        EXPECT_TRUE(run.Has(c.event)) << c.name << "\n" << run.out;
        // The sum runs over both events, so a failure reported twice is refused, and so is a
        // failure followed by a completion.
        EXPECT_EQ(count("EVENT ClientErrorEncountered") + count("EVENT ImageTransferComplete"), 1u)
            << c.name << "\n"
            << run.out;
        if (!c.screen.empty()) {
            EXPECT_NE(testsupport::ReadText(record).find(c.screen), std::string::npos)
                << c.name << "\n"
                << testsupport::ReadText(record);
        }
    }
    // A script that waits for the upload's event learns of the failure when it comes, not at the
    // time limit.
    const Outcome waiting = Host(send, "wait-event ImageTransferComplete\n", {}, {"FAKE_AGENT_EXIT=3"});
    // The awaited event can no longer come. The script has to fail with a message that names the
    // event that came in its place as well as the one it waited for.
    EXPECT_NE(waiting.exitCode, 0) << waiting.out;
    EXPECT_NE(waiting.errors.find("the control reported a failure (ClientErrorEncountered) instead of the "
                                  "event ImageTransferComplete"),
              std::string::npos)
        << waiting.errors << waiting.out;
}

// Goes through a whole upload as a user would do it: pick a folder, search it, tick the studies,
// submit, and wait for the agent. The control writes the tracking file itself here, unlike in the
// tests that start with WriteTrackingFile.
TEST_F(Hosted, ScriptedFolderPickAndTheAgentsReportsAsTheyArrive) {
    ASSERT_EQ(Register().exitCode, 0);
    const std::string images = m_folder / "images";
    fs::create_directories(images);
    // The sample comes from the system's pydicom package. copy_file throws when it is not
    // installed, which fails the test at this point.
    fs::copy_file("/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm",
                  images + "/CT_small.dcm");
    // "pick" only queues the folder, so it has to stand before "click 1025", the button whose
    // folder picker takes it. In "check 2047 -1 1" the row -1 is the list's header, and 1026
    // submits the ticked studies.
    const Outcome run = Host(
        "SessionDataX=" + kSession + "SelectAndSend\n",
        // README's recipe: the header box ticks every study, also a lone one that starts ticked.
        "pick " + images + "\nclick 1025\ncheck 2047 -1 1\nclick 1026\nwait-event ImageTransferComplete\n");
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    // The numbers are those of FakeAgent's three reports, with 1090 as their message. They are
    // searched for as one text, so no other line may come between them and their order counts.
    const size_t opened = run.out.find("MESSAGE 1090 1 2\nMESSAGE 1090 1 37\nMESSAGE 1090 2 0\n");
    const size_t complete = run.out.find("EVENT ImageTransferComplete");
    ASSERT_NE(opened, std::string::npos) << run.out;
    EXPECT_LT(opened, complete);
    const std::vector<std::string> agent = AgentArguments();
    ASSERT_EQ(agent.size(), 4u);
    EXPECT_EQ(agent[0], "-transfer");
    // The control chose the file's name, so only its folder is known beforehand: the one that
    // Execute passes as TMPDIR.
    EXPECT_EQ(agent[1].rfind(Temp() + "/", 0), 0u) << agent[1];
}

// A picked folder that is not there, or is a file, is told in a box and not searched; the find
// screen stays, and the next pick of a folder searches it.
TEST_F(Hosted, APickedFolderThatIsMissingOrAFileIsToldAndTheNextPickSearches) {
    ASSERT_EQ(Register().exitCode, 0);
    const std::string images = m_folder / "images";
    fs::create_directories(images);
    fs::copy_file("/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm",
                  images + "/CT_small.dcm");
    const std::string missing = m_folder / "missing";
    const std::string file = images + "/CT_small.dcm";
    // Both pairs run the same script; only the bad pick and the words of its box differ. The file
    // used for the second is the very sample that the good pick has to find afterwards.
    for (const auto& [picked, text] :
         {std::pair{missing, "There is no folder " + missing + ": it does not exist."},
          std::pair{file, file + " is not a folder."}}) {
        SCOPED_TRACE(picked);
        // Two picks are each followed by a click on the find button. The second click works only
        // if the find screen is still there after the box, so the study row listed at the end
        // proves that as well.
        const Outcome run = Host("SessionDataX=" + kSession + "SelectAndSend\n",
                                 "pick " + picked + "\nclick 1025\npick " + images + "\nclick 1025\nlist\n");
        EXPECT_EQ(run.exitCode, 0) << run.errors;
        EXPECT_NE(run.out.find("MESSAGEBOX \"Find Image Files\" \"" + text + "\" -> OK"), std::string::npos)
            << run.out;
        // This is what a search without a result would say. Its absence shows that the first pick
        // was turned down before any search began.
        EXPECT_EQ(run.out.find("did not find any images"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("  row 0"), std::string::npos) << run.out; // the second pick's study
    }
}

// On a terminal that the host shares with the agent, whose progress line stays open between its
// redraws, each of the host's lines starts on a line of its own; the agent's line is shown whole.
// Without a terminal (standard output a file) the host's lines are as they were.
TEST_F(Hosted, OnATerminalSharedWithTheAgentTheHostsLinesStartOnLinesOfTheirOwn) {
    ASSERT_EQ(Register().exitCode, 0);
    const std::string images = m_folder / "images";
    fs::create_directories(images);
    fs::copy_file("/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm",
                  images + "/CT_small.dcm");
    testsupport::WriteText(m_folder / "params.txt", "SessionDataX=" + kSession + "SelectAndSend\n");
    testsupport::WriteText(m_folder / "script.txt",
                           "pick " + images +
                               "\nclick 1025\nclick 1026\nwait-event ImageTransferComplete\n"
                               "echo done\n");
    // The test plays the part of the terminal window: it keeps the master side, and the host gets
    // the other side by its name as standard output and standard error.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    char terminal[128];
    ASSERT_EQ(::ptsname_r(master, terminal, sizeof terminal), 0);
    // The terminal's side kept open here too, so that the last bytes can be read after the end.
    const int held = ::open(terminal, O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    std::string shown;
    // The master has to be drained while the host runs, because a full pseudo-terminal would block
    // the host's writes and with them the whole run. Only this thread touches `shown` until it is
    // joined.
    std::jthread reader([master, &shown] {
        char buffer[4096];
        for (ssize_t got; (got = ::read(master, buffer, sizeof buffer)) > 0;)
            shown.append(buffer, static_cast<size_t>(got));
    });
    // Execute would send both streams to files, and the host would then have no terminal to share.
    // Merging standard error into standard output puts both on the one pseudo-terminal, which is
    // the condition that SharedTerminal::Start looks for.
    platform::ProcessOptions options;
    options.arguments = {
        HALVYN_HOST_PATH, "--params",   m_folder / "params.txt", "--script", m_folder / "script.txt",
        "--timeout",      kGuardSeconds};
    std::vector<std::string> environment = {"PEROVEX_REGISTRY_DIR=" + (m_folder / "registry"),
                                            "TMPDIR=" + Temp(),
                                            "HOME=" + m_folder.path(),
                                            "PATH=/usr/bin:/bin",
                                            "TERM=xterm",
                                            "FAKE_AGENT_PROGRESS=Preparing... [  0%]"};
    AddInheritedEnvironment(environment);
    options.environment = environment;
    options.standardOutput = terminal;
    options.mergeErrorIntoOutput = true;
    const int exitCode = platform::RunProcess(options);
    // What is still on its way, then the end of the reading.
    EXPECT_EQ(::write(held, "\nEND\n", 5), 5);
    ::close(held);
    // With the last descriptor of the other side closed, read on the master fails and the thread's
    // loop ends. After the join `shown` is complete and can be read from this thread.
    reader.join();
    ::close(master);
    EXPECT_EQ(exitCode, 0) << shown;
    // The marker was written behind all the output of the host, so finding it shows that the
    // reader got everything that came before.
    ASSERT_NE(shown.find("END"), std::string::npos) << shown;
    // The agent's progress line, each time it was redrawn, and the host's lines, each at a line's
    // start.
    for (const std::string line : {"MESSAGE 1090 1 2", "MESSAGE 1090 1 37", "MESSAGE 1090 2 0",
                                   "EVENT ImageTransferComplete", "done"}) {
        const size_t at = shown.find(line);
        ASSERT_NE(at, std::string::npos) << line << "\n" << shown;
        // A line that was appended to the open progress line would have "]" before it, as in "[1
        // 2]MESSAGE 1090 1 2". The character before each line has to be a line feed, or the line
        // has to be the very first text.
        EXPECT_TRUE(at == 0 || shown[at - 1] == '\n') << line << " follows <" << shown.substr(0, at) << ">";
    }
    // The texts are FakeAgent's own format: the progress text, then the report's two numbers in
    // brackets. Finding each one unbroken shows that no line of the host was written into it.
    for (const std::string progress :
         {"Preparing... [  0%] [1 2]", "Preparing... [  0%] [1 37]", "Preparing... [  0%] [2 0]"})
        EXPECT_NE(shown.find(progress), std::string::npos) << progress << "\n" << shown;
}

// Follows patient names in several character sets through the control: from the bytes in the file
// to the list the script prints, the text that is drawn, and the XML handed to the page. The
// samples differ only in what dcmodify writes into them.
TEST_F(Hosted, StudiesInOtherCharacterSetsShowTheirNamesAndTheButtonsStay) {
    ASSERT_EQ(Register().exitCode, 0);
    const std::string images = m_folder / "images";
    fs::create_directories(images);
    struct Study {
        std::string characterSet;
        std::string name;  // the file's bytes
        std::string shown; // what the list shows
        // A Study Description, when given: its bytes and what the list shows. Unlike a name, a
        // description keeps a designation across "^" and "=".
        std::string description{};
        std::string descriptionShown{};
    };
    // U+FFFD in UTF-8. It takes the place of a byte that the character set cannot decode:
    // "Bad\xFF^Bytes" becomes "Bad", this sign and "^Bytes".
    const std::string replacement = "\xEF\xBF\xBD";
    // In "Ivanov^Petr=..." the set chosen by the escape ends at "^", so the four bytes after it
    // come out as four replacement signs; in the same study's description the choice holds across
    // "=", and the letters behind it are decoded. Some literals are split, as after \xE9, because
    // the "e" that follows would otherwise be read as another hexadecimal digit.
    const Study studies[] = {
        {"ISO_IR 100", "M\xFCller^J\xFCrgen", "M\xC3\xBCller^J\xC3\xBCrgen"},
        {"ISO_IR 192", "\xC3\x89lise^Dupr\xC3\xA9", "\xC3\x89lise^Dupr\xC3\xA9"},
        {"GB18030", "\xD5\xC5^\xCE\xB0", "\xE5\xBC\xA0^\xE4\xBC\x9F"},
        {"ISO_IR 192", "Bad\xFF^Bytes", "Bad" + replacement + "^Bytes"},
        // Kanji and hiragana in ISO 2022 code extensions: each run in the set its escape selects.
        {"\\ISO 2022 IR 87",
         "Yamada^Tarou=\x1B$B;3ED\x1B(B^\x1B$BB@O:\x1B(B=\x1B$B$d$^$@\x1B(B^\x1B$B$?$m$&\x1B(B",
         "Yamada^Tarou=\xE5\xB1\xB1\xE7\x94\xB0^\xE5\xA4\xAA\xE9\x83\x8E="
         "\xE3\x82\x84\xE3\x81\xBE\xE3\x81\xA0^\xE3\x81\x9F\xE3\x82\x8D\xE3\x81\x86"},
        // Control characters are shown as their visible signs, nothing of the name lost; an escape
        // sequence that no ISO 2022 set knows takes no byte after it with it.
        {"ISO_IR 100", "Evil\x1B[2J^\x1B]0;PWNED\x07", "Evil\u241B[2J^\u241B]0;PWNED\u2407"},
        {"\\ISO 2022 IR 87", "Bad\x1B[2J^Name\x7F", "Bad\u241B[2J^Name\u2421"},
        // Single-byte sets with code extensions, beside JIS X 0208 and on their own.
        {"ISO 2022 IR 100\\ISO 2022 IR 87", "M\xFCller=\x1B$B;3ED\x1B(B", "M\u00FCller=\u5C71\u7530"},
        {"\\ISO 2022 IR 100",
         "\x1B-ARen\xE9"
         "e^\x1B-AM\xFCller",
         "Ren\u00E9"
         "e^M\u00FCller"},
        {"ISO 2022 IR 144", "\xB8\xD2\xD0\xDD", "\u0418\u0432\u0430\u043D"},
        {"\\ISO 2022 IR 144", "Ivanov^Petr=\x1B-L\xB8\xD2\xD0\xDD\xDE\xD2^\xBF\xF1\xE2\xE0",
         "Ivanov^Petr=\u0418\u0432\u0430\u043D\u043E\u0432^" + replacement + replacement + replacement +
             replacement,
         "\x1B-La=\xB8\xD2\xD0\xDD\xDE\xD2", "a=\u0418\u0432\u0430\u043D\u043E\u0432"},
        {"\\ISO 2022 IR 149", "Hong^Gildong", "Hong^Gildong", "\x1B$)C\xC8\xAB=\xB1\xE6", "\uD64D=\uAE38"},
        // A line feed and a tab in a name are signs on the name's own row.
        {"ISO_IR 192", "Real^Patient\n  Fake^Person\tX", "Real^Patient\u240A  Fake^Person\u2409X"},
    };
    for (size_t index = 0; index < std::size(studies); ++index) {
        const std::string file = images + "/study" + std::to_string(index) + ".dcm";
        fs::copy_file("/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm", file);
        platform::ProcessOptions modify;
        // Each file gets a study UID of its own; with the sample's UID they would all belong to
        // one study and not fill a row each. "-nb" stops dcmodify from leaving a backup in the
        // folder, where the search would come upon it too.
        modify.arguments = {"dcmodify", "-nb",
                            "-i",       "(0008,0005)=" + studies[index].characterSet,
                            "-i",       "(0010,0010)=" + studies[index].name,
                            "-i",       "(0020,000D)=1.2.826.0.1.3680043.2.1125.7." + std::to_string(index),
                            file};
        // Inserted before the last argument, since the name of the file has to stay at the end of
        // the command line.
        if (!studies[index].description.empty())
            modify.arguments.insert(modify.arguments.end() - 1,
                                    {"-i", "(0008,1030)=" + studies[index].description});
        ASSERT_EQ(platform::RunProcess(modify), 0) << studies[index].characterSet;
    }
    const std::string png = ScreensFolder() + "/select-character-sets.png";
    const std::string record = m_folder / "select.txt";
    // The picture and the display list are taken while the studies are on the screen. The last two
    // commands then tick and submit them, which hands the page the XML that is checked further
    // down.
    const Outcome run = Host("SessionDataX=" + kSession + "Select\n",
                             "pick " + images + "\nclick 1025\nlist\npng " + png + "\nrecord " + record +
                                 "\ncheck 2047 -1 1\nclick 1026\n");
    ASSERT_EQ(run.exitCode, 0) << run.errors << run.out;
    const std::string drawn = testsupport::ReadText(record);
    // A name wider than its column is drawn cut, ending in an ellipsis: what is drawn of it is the
    // name's own start.
    const auto drawnAs = [&drawn](const std::string& shown) {
        // The display list puts each text in single quotes. With both quotes included in the
        // search, a longer text that merely contains the name does not match.
        if (drawn.find("'" + shown + "'") != std::string::npos)
            return true;
        const std::string ellipsis = "\xE2\x80\xA6'";
        // Tries each quoted text that begins with the name's first byte. What stands before its
        // ellipsis has to be the start of the name and longer than half of it, counted in bytes:
        // for a name of 8 bytes a cut to 5 passes, while a cut to 4 does not.
        for (size_t start = drawn.find("'" + shown.substr(0, 1)); start != std::string::npos;
             start = drawn.find("'" + shown.substr(0, 1), start + 1)) {
            const size_t end = drawn.find(ellipsis, start);
            const size_t line = drawn.find('\n', start);
            // An ellipsis behind the end of the line belongs to a later text, so this one was not
            // cut and cannot match here.
            if (end == std::string::npos || end > line)
                continue;
            const std::string cut = drawn.substr(start + 1, end - start - 1);
            if (cut.size() > shown.size() / 2 && shown.compare(0, cut.size(), cut) == 0)
                return true;
        }
        return false;
    };
    for (const Study& study : studies) {
        EXPECT_TRUE(drawnAs(study.shown)) << study.shown << "\n" << drawn;
        // The printed list gives names in full even where the drawn cell is cut, so this check
        // asks for the whole name.
        EXPECT_TRUE(run.Has(study.shown)) << study.shown << "\n" << run.out;
        if (!study.descriptionShown.empty()) {
            EXPECT_TRUE(run.Has(study.descriptionShown)) << study.descriptionShown << "\n" << run.out;
        }
    }
    // Nothing the host prints drives the terminal it is read on, nor starts a row of its own.
    for (const char control : {'\x1B', '\x07', '\x7F', '\t'})
        EXPECT_EQ(run.out.find(control), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("\n  Fake^Person"), std::string::npos) << run.out;
    // The study XML handed to the page keeps the file's own bytes.
    EXPECT_TRUE(run.Has("<PatientName>Yamada^Tarou=#1B;$B;3ED#1B;(B^")) << run.out;
    EXPECT_NE(drawn.find("'Submit Image Files'"), std::string::npos) << drawn;
    EXPECT_NE(drawn.find("'Add More Images'"), std::string::npos) << drawn;
    // The picture holds both buttons: their faces fill their rectangles at the bottom.
    platform::CairoSurfacePtr pixels(cairo_image_surface_create_from_png(png.c_str()));
    ASSERT_EQ(cairo_surface_status(pixels.get()), CAIRO_STATUS_SUCCESS);
    const unsigned char* data = cairo_image_surface_get_data(pixels.get());
    const int stride = cairo_image_surface_get_stride(pixels.get());
    // Rows are `stride` bytes apart, which may be more than the width times four, so y is
    // multiplied by the stride and x by the four bytes of a pixel. The mask keeps the colour only.
    auto at = [&](int x, int y) {
        return *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4) & 0xFFFFFF;
    };
    for (const int x : {5, 215}) // inside "Submit Image Files" and "Add More Images", left of their captions
        EXPECT_EQ(at(x, 462), 0x464646u) << "no button face at x " << x;
}

// Fills the list with more studies than a window of 400 by 300 can show, scrolls it, and compares
// the rows the list reports as shown with the names that were really drawn.
TEST_F(Hosted, AListLongerThanItsWindowScrollsToTheRowAScriptNames) {
    ASSERT_EQ(Register().exitCode, 0);
    const std::string images = m_folder / "images";
    fs::create_directories(images);
    constexpr int kStudies = 30;
    for (int index = 0; index < kStudies; ++index) {
        const std::string file = images + "/study" + std::to_string(index) + ".dcm";
        fs::copy_file("/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm", file);
        platform::ProcessOptions modify;
        modify.arguments = {"dcmodify", "-nb",
                            "-i",       "(0010,0010)=Patient^" + std::to_string(index),
                            "-i",       "(0020,000D)=1.2.826.0.1.3680043.2.1125.8." + std::to_string(index),
                            file};
        ASSERT_EQ(platform::RunProcess(modify), 0);
    }
    const std::string png = ScreensFolder() + "/select-scrolled-400x300.png";
    const std::string scrolled = m_folder / "scrolled.txt";
    const std::string ticked = m_folder / "ticked.txt";
    // Two states are recorded: one after scrolling to row 20, one after ticking row 3. The final
    // command names row 30, one past the last since rows count from 0, so the run ends with status
    // 1 on purpose, after both records are written.
    const Outcome run =
        Host("SessionDataX=" + kSession + "Select\n",
             "pick " + images + "\nclick 1025\nscroll 2047 20\nlist\nrecord " + scrolled + "\npng " + png +
                 "\ncheck 2047 3 1\nlist\nrecord " + ticked + "\nscroll 2047 30\n",
             {"--size", "400x300"});
    // A row past the last is refused, and the script with it.
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_TRUE(run.errors.find("no row <30> in list <2047>") != std::string::npos) << run.errors;
    // Eleven rows fit above the bar of the columns, which are wider together than the list:
    // "scroll 2047 20" shows the last eleven, ticking row 3 brings it back.
    const size_t first =
        run.out.find("  shown: rows 19-29 of 30, scroll bar\n  shown: columns 0-5 of 7, scroll bar");
    // With eleven rows on the screen the top row can be at most 30 - 11 = 19. Scrolling to row 20
    // therefore shows rows 19 to 29, with 20 among them but not at the top.
    ASSERT_NE(first, std::string::npos) << run.out;
    EXPECT_NE(run.out.find("  shown: rows 3-13 of 30, scroll bar", first), std::string::npos) << run.out;
    // The rows' patient names as listed, in the order of the rows.
    std::vector<std::string> names;
    // Reads one complete listing: it starts at the first "shown" line and stops after 30 names,
    // before the rows that the second "list" prints again.
    for (size_t at = run.out.find("  row ", first); at != std::string::npos && names.size() < kStudies;
         at = run.out.find("  row ", at + 1)) {
        const std::string line = run.out.substr(at, run.out.find('\n', at) - at);
        // The name is kept with both its quotes, so that looking for 'Patient^1' does not find
        // 'Patient^10'. A row without a name adds an empty text, which keeps the index equal to
        // the row's number.
        const size_t name = line.find("'Patient^");
        names.push_back(name == std::string::npos ? ""
                                                  : line.substr(name, line.find('\'', name + 1) - name + 1));
    }
    ASSERT_EQ(names.size(), static_cast<size_t>(kStudies));
    const std::string shown = testsupport::ReadText(scrolled);
    const std::string after = testsupport::ReadText(ticked);
    for (int row = 0; row < kStudies; ++row) {
        // Compares two truth values, so a row that is missing from its range fails the test, and
        // so does a row that is drawn outside it.
        EXPECT_EQ(shown.find(names[row]) != std::string::npos, row >= 19) << row << " " << names[row];
        EXPECT_EQ(after.find(names[row]) != std::string::npos, row >= 3 && row <= 13)
            << row << " " << names[row];
    }
    EXPECT_TRUE(IsPng(png));
}

// A copy of a pydicom sample at `file` with the DICOM elements `values` ("(gggg,eeee)=value").
void WriteSample(const std::string& sample, const std::string& file, const std::vector<std::string>& values) {
    fs::create_directories(fs::path(file).parent_path());
    fs::copy_file("/usr/lib/python3/dist-packages/pydicom/data/test_files/" + sample, file);
    platform::ProcessOptions modify;
    modify.arguments = {"dcmodify", "-nb"};
    // Each element becomes a "-i value" pair, which adds the element or overwrites the one that
    // the sample already has.
    for (const std::string& value : values) {
        modify.arguments.push_back("-i");
        modify.arguments.push_back(value);
    }
    modify.arguments.push_back(file);
    // A failed ASSERT returns from this function only. The test is marked as failed, but its
    // caller goes on with the next line.
    ASSERT_EQ(platform::RunProcess(modify), 0) << file;
}

// The texts of a display list's DrawText lines, in the order drawn.
std::vector<std::string> DrawnTexts(const std::string& record) {
    std::vector<std::string> texts;
    std::istringstream lines(record);
    for (std::string line; std::getline(lines, line);) {
        const size_t quote = line.find('\'');
        // Takes what lies between the first quote and the last character, which is the closing
        // quote. With the quote at index 20 of a line of 27 characters, 27 - 20 - 2 = 5 characters
        // remain, as in 'Ng^Al'. The length check keeps that subtraction from going below zero;
        // quotes inside the text stay in it.
        if (line.rfind("DrawText ", 0) == 0 && quote != std::string::npos && line.size() > quote + 1)
            texts.push_back(line.substr(quote + 1, line.size() - quote - 2));
    }
    return texts;
}

// Compares whole texts, so a cell that was cut and ends in an ellipsis does not count as the name
// it began with.
bool Holds(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Checks at 400 by 300 that two columns are wide enough for their contents. Holds looks for entire
// drawn texts, so a single character cut off a name or a date makes the test fail.
TEST_F(Hosted, AtFourHundredByThreeHundredNamesOfFortyCharactersAndDatesAreDrawnWhole) {
    ASSERT_EQ(Register().exitCode, 0);
    const std::string images = m_folder / "images";
    struct Study {
        std::string name; // as the file holds it and the list shows it (UTF-8)
        std::string date; // (0008,0020)
        std::string shown;
    };
    // The dates go in as eight digits and come out with a short month name and no leading zero:
    // "19990907" is shown as "Sep 7, 1999". The names range from 5 to 40 characters and include
    // some of more than one byte each.
    const Study studies[] = {
        {"Abcdefghijklmnopqrstuvwxyz^Abcdefghijklm", "20101231", "Dec 31, 2010"}, // 40 characters
        {"Wolfeschlegelsteinhausen^Maximilian", "19990907", "Sep 7, 1999"},
        {"M\xC3\xBCller^J\xC3\xBCrgen", "20040229", "Feb 29, 2004"},
        {"\xE5\xB1\xB1\xE7\x94\xB0^\xE5\xA4\xAA\xE9\x83\x8E=Yamada^Tarou", "20261130", "Nov 30, 2026"},
        {"Ng^Al", "20000101", "Jan 1, 2000"},
    };
    for (size_t index = 0; index < std::size(studies); ++index)
        WriteSample("CT_small.dcm", images + "/study" + std::to_string(index) + ".dcm",
                    {"(0008,0005)=ISO_IR 192", "(0010,0010)=" + studies[index].name,
                     "(0008,0020)=" + studies[index].date,
                     "(0020,000D)=1.2.826.0.1.3680043.2.1125.10." + std::to_string(index)});
    const std::string names = m_folder / "names.txt";
    const std::string dates = m_folder / "dates.txt";
    const std::string png = ScreensFolder() + "/select-names-400x300.png";
    // In "scroll 2047 0 3" the 0 is the row and the 3 the column to bring into view. The names and
    // the dates are recorded separately, before and after that step.
    const Outcome run = Host("SessionDataX=" + kSession + "Select\n",
                             "pick " + images + "\nclick 1025\nlist\nrecord " + names + "\npng " + png +
                                 "\nscroll 2047 0 3\nlist\nrecord " + dates + "\n",
                             {"--size", "400x300"});
    ASSERT_EQ(run.exitCode, 0) << run.errors << run.out;
    // The names' column is shown first, the dates' column once the list is scrolled to it; each
    // cell is drawn whole (a cut one ends in "…").
    const std::vector<std::string> first = DrawnTexts(testsupport::ReadText(names));
    const std::vector<std::string> scrolled = DrawnTexts(testsupport::ReadText(dates));
    for (const Study& study : studies) {
        EXPECT_TRUE(Holds(first, study.name)) << study.name << "\n" << testsupport::ReadText(names);
        EXPECT_TRUE(Holds(scrolled, study.shown)) << study.shown << "\n" << testsupport::ReadText(dates);
    }
    // Confirms that the list really moved sideways and that column 3 is now the first one shown,
    // so the second record was taken in the intended state.
    EXPECT_NE(run.out.find("shown: columns 3-"), std::string::npos) << run.out;
    EXPECT_TRUE(IsPng(png));
}

// A name in each script a DICOM file may carry, and names with controls and direction
// overrides, drawn at the smallest and a large size: every name is drawn as the list shows it
// (its controls and invisible format characters as visible signs, a right-to-left override
// turning nothing around), and a PNG of each size is kept to be looked at.
TEST_F(Hosted, NamesInEveryScriptAndWithInvisibleCharactersAreDrawnAsTheyRead) {
    ASSERT_EQ(Register().exitCode, 0);
    const std::string images = m_folder / "images";
    struct Study {
        std::string name;  // UTF-8, as the file holds it
        std::string shown; // as the list shows and draws it
    };
    // Two kinds of sign are expected. Invisible format characters appear as their code, U+202E as
    // "<U+202E>"; control characters appear as their picture, byte 0x07 as U+2407 and 0x7F as
    // U+2421. Letters of the other scripts have to come out exactly as they went in.
    const Study studies[] = {
        {"Evil^\u202Etxt.exe", "Evil^<U+202E>txt.exe"},
        {"\u2067Li\u2069^\u200BJo", "<U+2067>Li<U+2069>^<U+200B>Jo"},
        {"\uFEFFNg^Al\u00AD", "<U+FEFF>Ng^Al<U+00AD>"},
        {"Evil\x1B[2J^Name\x07\x7F", "Evil\u241B[2J^Name\u2407\u2421"},
        {"\u0E1B\u0E23\u0E30\u0E40\u0E17\u0E28^\u0E44\u0E17\u0E22",
         "\u0E1B\u0E23\u0E30\u0E40\u0E17\u0E28^\u0E44\u0E17\u0E22"},
        {"\U00020000\U0002A6D6^\u5F20", "\U00020000\U0002A6D6^\u5F20"},
        {"\u0642\u0628\u0627\u0646\u064A^\u05E9\u05E8\u05D5\u05DF",
         "\u0642\u0628\u0627\u0646\u064A^\u05E9\u05E8\u05D5\u05DF"},
        {"\u0416\u0443\u043A\u043E\u0432^\u0394\u03B9\u03BF\u03BD",
         "\u0416\u0443\u043A\u043E\u0432^\u0394\u03B9\u03BF\u03BD"},
        {"\uD64D^\uAE38\uB3D9=\u5C71\u7530^\u3084\u307E\u3060",
         "\uD64D^\uAE38\uB3D9=\u5C71\u7530^\u3084\u307E\u3060"},
    };
    for (size_t index = 0; index < std::size(studies); ++index)
        WriteSample("CT_small.dcm", images + "/study" + std::to_string(index) + ".dcm",
                    {"(0008,0005)=ISO_IR 192", "(0010,0010)=" + studies[index].name,
                     "(0020,000D)=1.2.826.0.1.3680043.2.1125.13." + std::to_string(index)});
    for (const std::string size : {"400x300", "1280x800"}) {
        const std::string record = m_folder / ("scripts-" + size + ".txt");
        const std::string png = ScreensFolder() + "/select-scripts-" + size + ".png";
        const Outcome run =
            Host("SessionDataX=" + kSession + "Select\n",
                 "pick " + images + "\nclick 1025\nlist\nrecord " + record + "\npng " + png + "\n",
                 {"--size", size});
        ASSERT_EQ(run.exitCode, 0) << size << run.errors << run.out;
        const std::vector<std::string> drawn = DrawnTexts(testsupport::ReadText(record));
        for (const Study& study : studies) {
            EXPECT_TRUE(Holds(drawn, study.shown)) << size << " " << study.shown << "\n"
                                                   << testsupport::ReadText(record);
            // The quotes belong to the searched text, so the printed name must have nothing added
            // before or after it.
            EXPECT_TRUE(run.Has("'" + study.shown + "'")) << size << " " << study.shown << "\n" << run.out;
        }
        // The raw characters themselves must be gone from the printed output and from the display
        // list alike; one that was left beside its sign would still act on the text around it.
        for (const std::string invisible : {"\u202E", "\u2067", "\u200B", "\uFEFF", "\x1B"}) {
            EXPECT_EQ(run.out.find(invisible), std::string::npos) << size << run.out;
            EXPECT_EQ(testsupport::ReadText(record).find(invisible), std::string::npos) << size;
        }
        EXPECT_TRUE(IsPng(png));
    }
}

// At 1280 by 800 a name longer than 40 characters shows its first 40 whole, the "…" after them,
// however wide the other columns' cells would like to be.
TEST_F(Hosted, AtTwelveHundredEightyByEightHundredALongNameShowsItsFirstFortyCharactersWhole) {
    ASSERT_EQ(Register().exitCode, 0);
    const std::string images = m_folder / "images";
    std::string cjk;      // 64 ideographs
    std::string cjkFirst; // the first 40 of them
    for (int index = 0; index < 64; ++index) {
        // Steps of 37 give 64 different characters from U+4E00 to U+571B (63 * 37 = 2331 further
        // on). They all lie among the CJK ideographs and take three bytes each in UTF-8.
        const char32_t code = 0x4E00 + static_cast<char32_t>(index * 37);
        // Spells out the three UTF-8 bytes by hand: the top 4 bits, then 6 and 6. U+4E00 gives E4
        // B8 80.
        const std::string character = {static_cast<char>(0xE0 | (code >> 12)),
                                       static_cast<char>(0x80 | ((code >> 6) & 0x3F)),
                                       static_cast<char>(0x80 | (code & 0x3F))};
        cjk += character;
        if (index < 40)
            cjkFirst += character;
    }
    // The letters A to Z over and over, with "^" in place of the one at index 20, so that the name
    // has two parts and its first 40 characters include the separator.
    std::string latin;
    for (int index = 0; index < 64; ++index)
        latin += static_cast<char>(index == 20 ? '^' : 'A' + index % 26);
    struct Study {
        std::string name;
        std::string first; // the first 40 characters
    };
    const Study studies[] = {{cjk, cjkFirst}, {latin, latin.substr(0, 40)}};
    const std::string description(120, 'D'); // a Study Description that would take the room
    for (size_t index = 0; index < std::size(studies); ++index)
        WriteSample("CT_small.dcm", images + "/study" + std::to_string(index) + ".dcm",
                    {"(0008,0005)=ISO_IR 192", "(0010,0010)=" + studies[index].name,
                     "(0008,1030)=" + description,
                     "(0020,000D)=1.2.826.0.1.3680043.2.1125.14." + std::to_string(index)});
    // The smaller size is tried as well, so the 40 characters have to be there without the room of
    // a wide window.
    for (const std::string size : {"1280x800", "640x480"}) {
        const std::string record = m_folder / ("long-" + size + ".txt");
        const std::string png = ScreensFolder() + "/select-long-names-" + size + ".png";
        const Outcome run =
            Host("SessionDataX=" + kSession + "Select\n",
                 "pick " + images + "\nclick 1025\nlist\nrecord " + record + "\npng " + png + "\n",
                 {"--size", size});
        ASSERT_EQ(run.exitCode, 0) << run.errors << run.out;
        const std::vector<std::string> drawn = DrawnTexts(testsupport::ReadText(record));
        for (const Study& study : studies) {
            // rfind at position 0 tests how the text starts. The drawn text may go on after the 40
            // characters, with more of the name or with the ellipsis.
            const auto found = std::find_if(drawn.begin(), drawn.end(), [&study](const std::string& text) {
                return text.rfind(study.first, 0) == 0;
            });
            EXPECT_NE(found, drawn.end()) << size << " " << study.first << "\n"
                                          << testsupport::ReadText(record);
        }
        EXPECT_TRUE(IsPng(png));
    }
}

// Creates folders and files in an order that differs from the one expected in the lists, then
// reads the rows of the study list and of the series picker in one run.
TEST_F(Hosted, StudiesListInTheOrderOfTheirFoldersNamesAndSeriesInTheOrderOfTheirNumbers) {
    ASSERT_EQ(Register().exitCode, 0);
    const std::string images = m_folder / "images";
    // Folders made out of order, so that no file system lists them in order by chance.
    constexpr int kStudies = 20;
    for (int step = 0; step < kStudies; ++step) {
        // 7 and 20 have no common factor, so the steps visit each index once in a mixed order: 0,
        // 7, 14, 1, 8 and so on.
        const int index = step * 7 % kStudies;
        char folder[16];
        std::snprintf(folder, sizeof folder, "st%03d", index);
        // `folder + 2` skips the "st", so that folder st007 holds Patient^007. The order of the
        // folders can then be read from the patients' names.
        WriteSample("CT_small.dcm", images + "/" + folder + "/image.dcm",
                    {"(0010,0010)=Patient^" + std::string(folder + 2),
                     "(0020,000D)=1.2.826.0.1.3680043.2.1125.11." + std::to_string(index)});
    }
    // One study of twelve series whose files' names are not in the order of their numbers.
    constexpr int kSeries = 12;
    for (int file = 0; file < kSeries; ++file) {
        // The numbers run 1, 6, 11, 4 and so on, each from 1 to 12 once. The file names follow
        // another pattern, f06, f12, f05, also without repeats, so neither the order of creation
        // nor that of the names agrees with the numbers.
        const int number = file * 5 % kSeries + 1;
        char name[32];
        std::snprintf(name, sizeof name, "zz/f%02d.dcm", (kSeries - file) * 7 % 13);
        WriteSample("CT_small.dcm", images + "/" + name,
                    {"(0010,0010)=Series^Study", "(0020,000D)=1.2.826.0.1.3680043.2.1125.12",
                     "(0020,000E)=1.2.826.0.1.3680043.2.1125.12." + std::to_string(number),
                     "(0020,0011)=" + std::to_string(number),
                     "(0008,103E)=Series number " + std::to_string(number)});
    }
    // "zz" sorts after "st000" to "st019", so the study of twelve series is row 20, counted from
    // 0, and kStudies is the row to double-click. The second "list" runs while the series picker
    // is open, and "click 2" closes it.
    const Outcome run = Host("SessionDataX=" + kSession + "Select\n",
                             "pick " + images + "\nclick 1025\nlist\ndblclick 2047 " +
                                 std::to_string(kStudies) + "\nlist\nclick 2\n");
    ASSERT_EQ(run.exitCode, 0) << run.errors << run.out;
    // The rows' first quoted texts that start with `prefix`, in the order `list` printed them:
    // the study list's before the series picker's "DIALOG" line, the picker's after it.
    const size_t dialog = run.out.find("DIALOG");
    ASSERT_NE(dialog, std::string::npos) << run.out;
    auto rowsStartingWith = [&run, dialog](const std::string& prefix) {
        std::vector<std::string> found;
        // The output is split at the "DIALOG" line, since the first listing may not be mixed with
        // the picker's. The prefix decides which half is searched.
        std::istringstream lines(prefix == "Series number " ? run.out.substr(dialog)
                                                            : run.out.substr(0, dialog));
        for (std::string line; std::getline(lines, line);) {
            const size_t at = line.find("'" + prefix);
            if (line.rfind("  row ", 0) == 0 && at != std::string::npos)
                found.push_back(line.substr(at + 1, line.find('\'', at + 1) - at - 1));
        }
        return found;
    };
    std::vector<std::string> patients, series;
    for (int index = 0; index < kStudies; ++index) {
        char name[16];
        std::snprintf(name, sizeof name, "Patient^%03d", index);
        patients.push_back(name);
    }
    patients.push_back("Series^Study");
    for (int number = 1; number <= kSeries; ++number)
        series.push_back("Series number " + std::to_string(number));
    std::vector<std::string> listed = rowsStartingWith("Patient^");
    // The two kinds of study rows are collected one after the other, so this comparison does not
    // show where "Series^Study" stood. That is shown by the double-click on row 20, which opened
    // the picker with its series.
    for (const std::string& name : rowsStartingWith("Series^"))
        listed.push_back(name);
    EXPECT_EQ(listed, patients) << run.out;
    EXPECT_EQ(rowsStartingWith("Series number "), series) << run.out;
}

TEST_F(Hosted, TheDownloadScreenWrapsItsNoteAndSaysWhenTheDownloadEndedWell) {
    ASSERT_EQ(Register().exitCode, 0);
    const std::string page = "SessionDataX=" + kSession + "Download\n";
    const std::string note = "You do not need to wait on this page for the download to complete";

    // While the agent runs, at the smallest size: the note broken into whole lines.
    const std::string running = m_folder / "running.txt";
    const std::string png = ScreensFolder() + "/Download-400x300.png";
    Outcome run = Host(page, "wait-text Downloading...\nrecord " + running + "\npng " + png + "\n",
                       {"--size", "400x300"}, {"FAKE_AGENT_HOLD=1"});
    ASSERT_EQ(run.exitCode, 0) << run.errors << run.out;
    std::string joined;
    // Puts the note together again from the lines it was broken into. A drawn text counts if it
    // occurs in the note, is longer than three characters and has not been taken yet, so a line
    // that is drawn twice is added once. Joined with single spaces, the parts have to equal the
    // note, which shows that it was broken between words and lost none.
    for (const std::string& text : DrawnTexts(testsupport::ReadText(running))) {
        EXPECT_EQ(text.find("\xE2\x80\xA6"), std::string::npos) << text;
        if (note.find(text) != std::string::npos && text.size() > 3 && joined.find(text) == std::string::npos)
            joined += (joined.empty() ? "" : " ") + text;
    }
    EXPECT_EQ(joined, note) << testsupport::ReadText(running);

    // An agent that ends with status 0: the screen says so where it said "Downloading...", and the
    // page is told of no failure.
    const std::string ended = m_folder / "ended.txt";
    run = Host(page, "wait-text Download Complete!\nrecord " + ended + "\npng " + ScreensFolder() +
                         "/Download-complete.png\n");
    ASSERT_EQ(run.exitCode, 0) << run.errors << run.out;
    const std::vector<std::string> texts = DrawnTexts(testsupport::ReadText(ended));
    EXPECT_TRUE(Holds(texts, "The images have been downloaded and stored")) << testsupport::ReadText(ended);
    EXPECT_FALSE(Holds(texts, "Downloading...")) << testsupport::ReadText(ended);
    EXPECT_FALSE(Holds(texts, note)) << testsupport::ReadText(ended);
    EXPECT_FALSE(run.Has("EVENT ClientErrorEncountered")) << run.out;
}

// README's install of the control builds every program and library that its commands then take
// from the build folder, and names them where this build puts them.
TEST(Readme, TheHostedControlsRecipeBuildsWhatItTakesFromTheBuildFolder) {
    const std::string readme = testsupport::ReadText(std::string(PEROVEX_SOURCE_DIR) + "/README.md");
    const size_t start = readme.find("\n## The browser control, hosted");
    ASSERT_NE(start, std::string::npos);
    // The section runs up to the next heading of the same level; the search starts at start + 1 so
    // as not to find its own. When there is none, the count is huge and substr takes the rest of
    // the text.
    const std::string section = readme.substr(start, readme.find("\n## ", start + 1) - start);
    std::set<std::string> targets;
    std::istringstream lines(section);
    for (std::string line; std::getline(lines, line);) {
        const size_t option = line.find("--target ");
        if (line.find("cmake --build ") == std::string::npos || option == std::string::npos)
            continue;
        // 9 is the length of "--target " with its space. All the words behind it are targets, up
        // to one that begins a "#" comment, so a single command may build several.
        std::istringstream words(line.substr(option + 9));
        for (std::string word; words >> word && word[0] != '#';)
            targets.insert(word);
    }
    const std::string built = std::string(PEROVEX_BINARY_DIR) + "/";
    // Maps a path below the build folder to the target that makes it. The comparisons that follow
    // tie these paths to the ones this build was configured with, so a moved output fails here
    // before the README is judged by it.
    const std::map<std::string, std::string> outputs = {
        {"control/halvyn/libPerovex.Halvyn.so", "Perovex.Halvyn"},
        {"control/host/halvyn-host", "halvyn-host"},
        {"control/host/halvyn-regsvr", "halvyn-regsvr"},
        {"agent/app/Pellum", "Pellum"},
    };
    // The outputs as this build names them.
    EXPECT_EQ(built + "control/halvyn/libPerovex.Halvyn.so", HALVYN_LIBRARY_PATH);
    EXPECT_EQ(built + "control/host/halvyn-host", HALVYN_HOST_PATH);
    EXPECT_EQ(built + "control/host/halvyn-regsvr", HALVYN_REGSVR_PATH);
    size_t used = 0;
    for (size_t at = section.find("build/"); at != std::string::npos; at = section.find("build/", at + 1)) {
        // A use has to begin after a space, a line feed or a backtick; the "build/" inside
        // "my-build/x" is preceded by "-" and is passed over.
        if (at > 0 && std::string(" \n`").find(section[at - 1]) == std::string::npos)
            continue; // a path that only ends in "build/"
        // Skips the six characters of "build/" and reads up to the next space, line feed or
        // backtick. "build/control/host/halvyn-host" gives "control/host/halvyn-host", the key to
        // look up.
        const size_t end = section.find_first_of(" \n`", at + 6);
        const std::string path = section.substr(at + 6, end - at - 6);
        const auto output = outputs.find(path);
        ASSERT_NE(output, outputs.end()) << "README takes <build/" << path << ">, which no target makes";
        EXPECT_TRUE(targets.count(output->second)) << "README does not build " << output->second;
        ++used;
    }
    // At least as many uses as the map has outputs. Without this, a section that was rewritten so
    // that the search finds nothing would pass.
    EXPECT_GE(used, 4u);
}

// A study of two series (one file each) and a file that is no DICOM file, in `folder`.
void WriteTwoSeriesStudy(const std::string& folder) {
    // The CT and the MR sample have nothing to do with each other; a common study UID joins them,
    // and series UIDs ending in 0 and 1 keep them apart. The third file has the 128 bytes and the
    // "DICM" that open a DICOM file, followed by filler.
    fs::create_directories(folder);
    const char* samples[] = {"CT_small.dcm", "MR_small.dcm"};
    for (int series = 0; series < 2; ++series) {
        const std::string file = folder + "/" + samples[series];
        fs::copy_file(
            std::string("/usr/lib/python3/dist-packages/pydicom/data/test_files/") + samples[series], file);
        platform::ProcessOptions modify;
        modify.arguments = {"dcmodify", "-nb",
                            "-i",       "(0020,000D)=1.2.826.0.1.3680043.2.1125.9",
                            "-i",       "(0020,000E)=1.2.826.0.1.3680043.2.1125.9." + std::to_string(series),
                            file};
        ASSERT_EQ(platform::RunProcess(modify), 0);
    }
    // Its head claims DICOM, so that the toolkit reads it and complains.
    testsupport::WriteText(folder + "/notes.bin",
                           std::string(128, '\0') + "DICM" + std::string(300, '\x7c') + "not a DICOM file");
}

TEST_F(Hosted, TheSeriesPickerTakesItsAnswersFromTheScriptAndNeverHoldsItUp) {
    ASSERT_EQ(Register().exitCode, 0);
    const std::string images = m_folder / "images";
    WriteTwoSeriesStudy(images);
    const std::string page = "SessionDataX=" + kSession + "Select\n";
    // These lines lead to the open picker: the folder is queued, the search started and the study
    // in row 0 double-clicked. What a run appends to them is carried out while the picker is open.
    const std::string open = "pick " + images + "\nclick 1025\ndblclick 2047 0\n";

    // The picker's lines run while it is open: its list is there, the first series is unticked
    // and OK closes it; the selection then holds the other series' image only.
    Outcome run = Host(page, open + "list\nuncheck 207 0 0\nclick 1\necho picker closed\nclick 1026\n");
    EXPECT_EQ(run.exitCode, 0) << run.errors << run.out;
    EXPECT_TRUE(run.Has("CHILD 207 list")) << run.out;
    EXPECT_TRUE(run.Has("picker closed")) << run.out;
    EXPECT_TRUE(run.Has("<ImageCount>1</ImageCount>")) << run.out;
    // DCMTK's complaints about the file that is no DICOM file went to the control's log.
    EXPECT_FALSE(run.Has("DcmItem") || run.Has("DcmElement")) << run.out;
    EXPECT_EQ(run.errors.find("Dcm"), std::string::npos) << run.errors;
    // The other half of the two checks before: the toolkit did complain, and its words went to the
    // log file in the control's temporary folder.
    EXPECT_NE(testsupport::ReadText(Temp() + "/HalvynControl.log.0.log").find("DCMTK - "), std::string::npos);

    // Closing it (Cancel) keeps both series.
    run = Host(page, open + "click 2\nclick 1026\n");
    EXPECT_EQ(run.exitCode, 0) << run.errors << run.out;
    EXPECT_TRUE(run.Has("<ImageCount>2</ImageCount>")) << run.out;

    // A script that leaves the picker open ends at its time limit, with the reason.
    run = Host(page, open, {"--timeout", "2"});
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_NE(run.errors.find("a modal window stayed open"), std::string::npos) << run.errors;
}

// Gives the host a script through a FIFO that the test keeps open. The host then has neither a
// next line nor the script's end, and it has to go on with messages and signals all the same.
TEST_F(Hosted, WhileItWaitsForItsScriptTheHostHandlesMessagesAndSignals) {
    ASSERT_EQ(Register().exitCode, 0);
    const std::string tracking = WriteTrackingFile("2468.dat");
    const std::string images = m_folder / "images";
    WriteTwoSeriesStudy(images);
    struct Case {
        std::string name;
        std::string params;
        std::string first;   // the lines written at once
        std::string awaited; // what the host prints before the script goes on
        bool terminate;      // SIGTERM instead of the rest of the script
    };
    const Case cases[] = {
        // The agent's reports reach the page while no line comes.
        {"agent reports",
         "SessionDataX=" + kSession + "Send\nPreloadData=<DirectoryList><Entry>" + tracking +
             "</Entry></DirectoryList>\n",
         "", "EVENT ImageTransferComplete", false},
        // SIGTERM ends the host while the series picker is open.
        {"signal in the picker", "SessionDataX=" + kSession + "Select\n",
         "pick " + images + "\nclick 1025\ndblclick 2047 0\necho picker open\n", "picker open", true},
    };
    for (const Case& c : cases) {
        // The FIFO is made anew for each case, so that nothing of the previous script and no
        // earlier writer is left in it.
        const std::string fifo = m_folder / "script.fifo";
        fs::remove(fifo);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        testsupport::WriteText(m_folder / "params.txt", c.params);
        platform::ProcessOptions options;
        options.arguments = {HALVYN_HOST_PATH, "--params",   m_folder / "params.txt", "--script", fifo,
                             "--timeout",      kGuardSeconds};
        options.environment =
            std::vector<std::string>{"PEROVEX_REGISTRY_DIR=" + (m_folder / "registry"), "TMPDIR=" + Temp(),
                                     "HOME=" + m_folder.path(), "PATH=/usr/bin:/bin"};
        AddInheritedEnvironment(*options.environment);
        options.standardOutput = m_folder / "fifo-out.txt";
        options.mergeErrorIntoOutput = true;
        // Started without waiting for its end, unlike in Execute, because the test has to write to
        // the FIFO and watch the output while the host is running.
        std::unique_ptr<platform::Process> host = platform::Process::Start(options);
        ASSERT_TRUE(host) << c.name;
        std::ofstream script(fifo); // opens once the host reads the script
        script << c.first << std::flush;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        // Ends with the awaited text, with the end of the host or after two minutes, whichever
        // comes first. The second condition spares the wait when the host has failed at its start.
        while (testsupport::ReadText(m_folder / "fifo-out.txt").find(c.awaited) == std::string::npos &&
               !host->HasEnded() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Read once more after the loop, since the host may have written the text and ended
        // between the last look and the check of HasEnded.
        const std::string seen = testsupport::ReadText(m_folder / "fifo-out.txt");
        EXPECT_NE(seen.find(c.awaited), std::string::npos) << c.name << "\n" << seen;
        // The signal goes out while the FIFO is still open, so that the end of the script is not
        // what makes the host leave. In the other case a last line is written, and closing the
        // FIFO then ends the script.
        if (c.terminate)
            host->Signal(SIGTERM);
        else
            script << "echo done\n";
        script.close();
        ASSERT_TRUE(host->Wait(120000)) << c.name;
        // A host that was ended by the signal returns 130, one that has worked through its script
        // 0. The output is shown on a failure, with standard error merged into it.
        EXPECT_EQ(host->ExitCode(), c.terminate ? 130 : 0)
            << c.name << "\n"
            << testsupport::ReadText(m_folder / "fifo-out.txt");
    }
}

// Reads and writes the control's members from the script, by name or as "#" and a number. "#1"
// sets what "get ProcessID" reads back, and the proxy is read once as ProxyHost and once as "#7".
TEST_F(Hosted, PropertiesAndTheMethodByNameOrDispatchId) {
    ASSERT_EQ(Register().exitCode, 0);
    // The proxy is set twice, each time followed by a call of the method, first as "#8" and then
    // by its name. "PROXY proxy.example:3128" reads back without its first word, and "DIRECT" as
    // an empty text.
    const Outcome run =
        Host("SessionDataX=" + kSession + "Select\nProcessID=42\n", "get ProcessID\n"
                                                                    "set SessionData a|b\n"
                                                                    "get SessionDataX\n"
                                                                    "set #1 9\n"
                                                                    "get ProcessID\n"
                                                                    "set ProxyHost PROXY proxy.example:3128\n"
                                                                    "call #8\n"
                                                                    "get ProxyHost\n"
                                                                    "set ProxyHost DIRECT\n"
                                                                    "call ProxyHostLoaded\n"
                                                                    "get #7\n");
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    const char* expected[] = {"PROPERTY ProcessID=\"0\"", "PROPERTY SessionDataX=\"a|b\"",
                              "PROPERTY ProcessID=\"9\"", "PROPERTY ProxyHost=\"proxy.example:3128\"",
                              "PROPERTY #7=\"\""};
    // Each search starts at the previous hit, so the lines have to appear in this order. That
    // matters for ProcessID, which is expected first as "0" and, after "set #1 9", as "9".
    size_t position = 0;
    for (const char* line : expected) {
        const size_t found = run.out.find(line, position);
        ASSERT_NE(found, std::string::npos) << line << "\n" << run.out;
        position = found;
    }
    // A name that the control does not know ends the script with status 1, and the message repeats
    // the name.
    const Outcome unknown = Host("SessionDataX=" + kSession + "Select\n", "get Nothing\n");
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_NE(unknown.errors.find("the control has no member <Nothing>"), std::string::npos);
}

TEST_F(Hosted, ScriptedClicksWindowMessagesAndMessageBoxAnswers) {
    ASSERT_EQ(Register().exitCode, 0);
    const std::string tracking = WriteTrackingFile("77.dat");
    const std::string record = m_folder / "frame.txt";
    const Outcome preparing = Host("SessionDataX=" + kSession + "Send\nPreloadData=<DirectoryList><Entry>" +
                                       tracking + "</Entry></DirectoryList>\n",
                                   "send 1090 1 40\nrecord " + record + "\n", {}, {"FAKE_AGENT_REPORT=0"});
    EXPECT_EQ(preparing.exitCode, 0) << preparing.errors;
    EXPECT_TRUE(preparing.Has("RESULT 0"));
    EXPECT_NE(testsupport::ReadText(record).find("'40% Percent Complete'"), std::string::npos);

    // A button can be given by its caption in quotes or by its number. The message names 999, so
    // the first click was accepted and only the second one stopped the script.
    const Outcome clicked =
        Host("SessionDataX=" + kSession + "Select\n", "click \"Find Image Files\"\nclick 999\n");
    EXPECT_EQ(clicked.exitCode, 1);
    EXPECT_NE(clicked.errors.find("no control <999> to click"), std::string::npos) << clicked.errors;

    // The port "80x" is no number, so the control shows a box instead of starting a download. The
    // box has to be answered without a user, which is what "--answer ok" and the line in the
    // script are for.
    const Outcome answered =
        Host("SessionDataX=h.example|80x|u|c|Download\n", "answer ok\n", {"--answer", "ok"});
    EXPECT_EQ(answered.exitCode, 0) << answered.errors;
    EXPECT_TRUE(
        answered.Has("MESSAGEBOX \"Launch Error!\" \"The download cannot start: the server port is not a "
                     "number from 1 to 65535.\" -> OK"))
        << answered.out;
    // "perhaps" is no answer that a box can take, so the command itself is refused, even though no
    // box is open on this page.
    const Outcome badAnswer = Host("SessionDataX=" + kSession + "Select\n", "answer perhaps\n");
    EXPECT_EQ(badAnswer.exitCode, 1);
}

} // namespace

// The self-test as a site runs it: against the reference server over TLS on port 443 of its
// loopback address (the fixture of the control's self-test tests), with the tvcp stand-in on the
// PATH.
TEST_F(Hosted, SelfTestRunsItsFifteenTestsAgainstTheServerAndShowsTheTable) {
    ASSERT_EQ(Register().exitCode, 0);
    testsupport::RefServer refServer(SELFTEST_REFSERVER_STATE);
    ASSERT_TRUE(refServer.SetFaults("[]")); // whatever the control's tests left
    const std::string server = refServer.url();
    const std::string bin = m_folder / "bin";
    fs::create_directories(bin);
    fs::create_symlink(TVCP_STANDIN_PATH, bin + "/tvcp");
    ::setenv("PEROVEX_REGISTRY_DIR", (m_folder / "registry").c_str(), 1);
    // Written by the test process, so PEROVEX_REGISTRY_DIR is again set just around the call, as
    // in SetUp. The address depends on the running server and cannot be part of the fixed entries.
    EXPECT_EQ(platform::RegSetString(platform::RegRoot::LocalMachine, "Software\\Perovex\\Zantro",
                                     "InternetTestUrl", server + "/selftest/server"),
              0u);
    ::unsetenv("PEROVEX_REGISTRY_DIR");

    const std::string png = ScreensFolder() + "/REQTEST-results.png";
    fs::remove(png);
    // All the addresses in the page lead to the one reference server. The extra PATH replaces the
    // one from Execute, and SSL_CERT_FILE, which OpenSSL reads, names the certificate authority of
    // that server.
    const Outcome run =
        Host("SessionDataX=" + kSession +
                 "REQTEST\n"
                 "PerovexServerTest=" +
                 server +
                 "/selftest/server\n"
                 "DownloadTest=" +
                 server +
                 "/selftest/download?size=200000\n"
                 "UploadTest=" +
                 server +
                 "\n"
                 "UDPEnabledTest=" +
                 server + "\n",
             "click \"Start Control Test\"\nlist\nclick \"Copy Results to Clipboard\"\nclipboard\n",
             {"--png", png},
             {"PATH=" + bin + ":/usr/bin:/bin",
              "SSL_CERT_FILE=" + std::string(SELFTEST_REFSERVER_STATE) + "/certs/ca.pem"});
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_TRUE(run.Has("CHILD 1027 owner-drawn button \"Close\"")) << run.out;
    EXPECT_TRUE(run.Has("CHILD 1028 owner-drawn button \"Copy Results to Clipboard\"")) << run.out;
    // The names stand in the order of the tests' numbers, since the loop derives the number from
    // the index: the first is test 1 and the last test 15.
    const std::vector<std::string> names = {"Control Version",
                                            "Test Start Time",
                                            "Username",
                                            "Windows Version",
                                            "Proxy Server Settings",
                                            "Control Access Test",
                                            "Local Storage Test",
                                            "Internet Connection Test",
                                            "Perovex Server Test",
                                            "Download Test",
                                            "Upload Test",
                                            "Compression Test",
                                            "Background Launch Test",
                                            "UDP Enabled",
                                            "Bandwidth Optimization"};
    for (size_t index = 0; index < names.size(); ++index) {
        char header[64];
        // "%2d" pads the number to two places, so the first header reads "Test # 1" and the tenth
        // "Test #10", as the copied table has them.
        std::snprintf(header, sizeof header, "CLIPBOARD Test #%2d : Name   : ", static_cast<int>(index + 1));
        const size_t at = run.out.find(header + names[index]);
        ASSERT_NE(at, std::string::npos) << names[index] << "\n" << run.out;
        // Looks at the line directly below the header: it begins one character after the line
        // feed, and its first 36 characters are exactly the expected text. A "Passed" that belongs
        // to another test cannot match here.
        EXPECT_EQ(run.out.compare(run.out.find('\n', at) + 1, 36, "CLIPBOARD          - Status : Passed"), 0)
            << names[index] << "\n"
            << run.out;
    }
    EXPECT_TRUE(run.Has("CLIPBOARD          - Comment: UDP to <" + server + "> is accessible"));
    EXPECT_TRUE(run.Has("CLIPBOARD          - Comment: 3.4.81668")) << run.out;
    // The self-test started the agent too, and its last start had "-test" as the only argument.
    EXPECT_EQ(AgentArguments(), std::vector<std::string>{"-test"});
    EXPECT_TRUE(IsPng(png)) << png;
}
