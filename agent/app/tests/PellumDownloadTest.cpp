// The program end to end: "Pellum -download HOST 443 CODE USER" against the reference server
// over TLS, into a folder, into DCMTK's storescp and onto a pseudo-drive's disc image.
#include "AppTestSupport.h"
#include "app/RunOutcome.h"
#include "platform/process/Process.h"
#include "tools/testsupport/TestSupport.h"
#include "transfer/download/DownloadPaths.h"
#include "transfer/download/tests/DownloadTestSupport.h"

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kGuardMs = std::chrono::milliseconds(testsupport::kWaitGuard).count();

// SOP instance UIDs of every DICOM file below a folder.
std::set<std::string> InstanceUids(const std::string& folder) {
    std::set<std::string> uids;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file())
            continue;
        const std::string dump =
            downloadtest::RunTool({"dcmdump", "-q", "+P", "0008,0018", entry.path().string()});
        const size_t open = dump.find('[');
        const size_t close = dump.find(']', open);
        if (open != std::string::npos && close != std::string::npos)
            uids.insert(dump.substr(open + 1, close - open - 1));
    }
    return uids;
}

class PellumDownload : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.ok()) << "reference server not running (fixture download_dialog_refserver)";
        server.SetFaults("[]");
        downloadtest::CopySamples(source.path() + "/series1", {"CT_small.dcm", "MR_small.dcm"});
        downloadtest::CopySamples(source.path() + "/series2", {"rtplan.dcm"});
    }

    // How a download is asked for: on the command line, or by a transfer file the user opens.
    enum class Caller { CommandLine, TransferFile };

    // Starts "Pellum -download" for the code (or "Pellum -file" of a transfer file naming it); its
    // console and dialog lines go to Output().
    std::unique_ptr<platform::Process> StartPellum(const std::string& code,
                                                   std::vector<std::string> environment,
                                                   Caller caller = Caller::CommandLine) {
        platform::ProcessOptions options;
        options.arguments = {PELLUM_PATH, "-download", server.host(), "443", code, "jane"};
        if (caller == Caller::TransferFile) {
            const std::string file = (temp.path / "download.vrk").string();
            EXPECT_TRUE(server.WriteTransferFile(code, file));
            options.arguments = {PELLUM_PATH, "-noupgrade", "-file", file};
        }
        environment.push_back("PEROVEX_REGISTRY_DIR=" + (temp.path / "registry").string());
        environment.push_back("TMPDIR=" + temp.pathText());
        environment.push_back(std::string("SSL_CERT_FILE=") + DOWNLOAD_REFSERVER_STATE + "/certs/ca.pem");
        environment.push_back("XDG_RUNTIME_DIR=" + temp.pathText());
        // The caller's environment without the names set here (the first of two entries wins).
        std::vector<std::string> env;
        for (const std::string& entry : platform::CurrentEnvironment()) {
            const std::string name = entry.substr(0, entry.find('=') + 1);
            bool replaced = false;
            for (const std::string& own : environment)
                replaced = replaced || own.rfind(name, 0) == 0;
            if (!replaced)
                env.push_back(entry);
        }
        env.insert(env.end(), environment.begin(), environment.end());
        options.environment = env;
        options.standardInput = "/dev/null";
        options.standardOutput = Output();
        options.mergeErrorIntoOutput = true;
        auto pellum = platform::Process::Start(options);
        EXPECT_NE(pellum, nullptr);
        return pellum;
    }
    std::string Output() const { return (temp.path / "pellum.out").string(); }

    // Runs the program until its dialog shows the end of the download, then stops it the way a
    // user at the terminal would (the finished dialog would otherwise close 5 minutes later). A run
    // expected to fail (`exitStatus` not 0) ends by itself once its failure box was answered.
    std::string RunPellum(const std::string& code, std::vector<std::string> environment = {},
                          int exitStatus = 0, Caller caller = Caller::CommandLine) {
        const std::string output = Output();
        auto pellum = StartPellum(code, std::move(environment), caller);
        if (!pellum)
            return {};
        const bool ended = testsupport::WaitUntil([&] {
            const std::string text = apptest::ReadText(output);
            return pellum->HasEnded() ||
                   (exitStatus == 0 && (text.find("FINISHED!") != std::string::npos ||
                                        text.find("Download encountered an Error") != std::string::npos ||
                                        text.find("Failed To") != std::string::npos));
        });
        EXPECT_TRUE(ended) << apptest::ReadText(output);
        if (!pellum->HasEnded())
            pellum->Signal();
        EXPECT_TRUE(pellum->Wait(kGuardMs));
        EXPECT_EQ(pellum->ExitCode(), exitStatus) << apptest::ReadText(output);
        return apptest::ReadText(output);
    }

    apptest::TempFolder temp;
    downloadtest::RefServer server{DOWNLOAD_REFSERVER_STATE};
    downloadtest::TempFolder source{"pellum-dl-source"};
    downloadtest::TempFolder out{"pellum-dl-out"};
};

TEST_F(PellumDownload, IntoAFolderByteForByte) {
    const std::string code = server.AddDownload({"--folder", source.path(), "--block-size", "200000",
                                                 "--localstorage", out.path(), "--dlloc", "{localstorage}"});
    ASSERT_FALSE(code.empty());
    const std::string output = RunPellum(code);
    EXPECT_NE(output.find("FINISHED!"), std::string::npos) << output;
    EXPECT_EQ(downloadtest::ReadTree(out.path()), downloadtest::ReadTree(source.path())) << output;
    EXPECT_NE(output.find("normal exit"), std::string::npos);
}

// A block the server cannot give ends the download failed, on screen and in the exit status, and
// the server hears why; the other block's files arrive.
TEST_F(PellumDownload, FailedBlockEndsFailedNotCancelled) {
    const std::string code = server.AddDownload({"--folder", source.path(), "--block-size", "200000",
                                                 "--localstorage", out.path(), "--dlloc", "{localstorage}"});
    ASSERT_FALSE(code.empty());
    ASSERT_TRUE(server.SetFaults(R"([{"kind": "dl", "path": "/dl/)" + code +
                                 R"(/1", "times": 0, "action": "status", "status": 404}])"));
    const std::string output = RunPellum(code, {}, 6);
    server.SetFaults("[]");
    EXPECT_NE(output.find("Download failed"), std::string::npos) << output;
    EXPECT_NE(output.find("HTTP status 404 after 1 attempt(s)"), std::string::npos) << output;
    EXPECT_EQ(output.find("CANCELLED"), std::string::npos) << output;
    EXPECT_EQ(downloadtest::ReadTree(out.path() + "/series1"),
              downloadtest::ReadTree(source.path() + "/series1"));
    const Json::Value record = server.Download(code);
    EXPECT_EQ(record["status"].asString(), "open");
    ASSERT_EQ(record["errors"].size(), 1u);
    EXPECT_NE(record["errors"][0].asString().find("HTTP status 404"), std::string::npos);
}

// A finished download that a person stops while it closes (once, or twice in a row) still ends 0:
// the transfer succeeded, whatever came after.
TEST_F(PellumDownload, StoppedWhileItClosesAFinishedDownloadEndsZero) {
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE("signal " + std::to_string(signalNumber));
        downloadtest::TempFolder into{"pellum-dl-closing"};
        const std::string code =
            server.AddDownload({"--folder", source.path(), "--block-size", "200000", "--localstorage",
                                into.path(), "--dlloc", "{localstorage}"});
        ASSERT_FALSE(code.empty());
        auto pellum = StartPellum(code, {});
        ASSERT_NE(pellum, nullptr);
        EXPECT_TRUE(testsupport::WaitUntil([&] {
            return pellum->HasEnded() || apptest::ReadText(Output()).find("FINISHED!") != std::string::npos;
        })) << apptest::ReadText(Output());
        pellum->Signal(signalNumber);
        pellum->Signal(signalNumber);
        EXPECT_TRUE(pellum->Wait(kGuardMs));
        EXPECT_EQ(pellum->ExitCode(), 0) << apptest::ReadText(Output());
        EXPECT_EQ(downloadtest::ReadTree(into.path()), downloadtest::ReadTree(source.path()));
    }
}

// Every file below a folder, with its content.
std::map<std::string, std::string> FilesBelow(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files[entry.path().string()] = apptest::ReadText(entry.path().string());
    return files;
}

// What a finished download leaves: its files and folders and the logs are their owner's alone, no
// scratch file stays, and the transfer code (the download's key) is in no file the run wrote and
// not on the console.
TEST_F(PellumDownload, LeavesOnlyPrivateFilesNoScratchAndNoCode) {
    const std::string code = server.AddDownload({"--folder", source.path(), "--block-size", "20000",
                                                 "--localstorage", out.path(), "--dlloc", "{localstorage}"});
    ASSERT_FALSE(code.empty());
    const std::string output = RunPellum(code);
    EXPECT_NE(output.find("FINISHED!"), std::string::npos) << output;
    EXPECT_EQ(downloadtest::ReadTree(out.path()), downloadtest::ReadTree(source.path()));
    EXPECT_EQ(output.find(code), std::string::npos) << "the console shows the transfer code";
    for (const fs::path& folder : {temp.path, fs::path(out.path())}) {
        for (const auto& [path, content] : FilesBelow(folder))
            EXPECT_EQ(content.find(code), std::string::npos) << path << " holds the transfer code";
    }
    // The logs and whatever else the program wrote in its temporary folder (the settings keep
    // their own modes; the sources are the test's).
    for (const auto& entry : fs::directory_iterator(temp.path)) {
        const std::string name = entry.path().filename().string();
        EXPECT_NE(name.rfind("dl-", 0), 0u) << "scratch file left: " << entry.path();
        struct stat info {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
        if (S_ISREG(info.st_mode)) {
            EXPECT_EQ(info.st_mode & 07777, 0600u) << entry.path();
        }
    }
    for (const auto& entry : fs::recursive_directory_iterator(out.path())) {
        struct stat info {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, S_ISDIR(info.st_mode) ? 0700u : 0600u) << entry.path();
    }
}

// A download cancelled while a block is on its way: the block that arrives after the cancel is not
// reported complete, no log line claims a request the server never received, and no scratch file
// of the download stays.
TEST_F(PellumDownload, CancelledMidwayClaimsNothingAndLeavesNoScratch) {
    const std::string code = server.AddDownload({"--folder", source.path(), "--block-size", "20000",
                                                 "--localstorage", out.path(), "--dlloc", "{localstorage}"});
    ASSERT_FALSE(code.empty());
    // The first block comes at once, every later one after 3 s.
    server.SetFaults(R"([{"kind":"dl","nth":2,"times":0,"action":"stall","seconds":3,"phase":"before"}])");
    // The server's log names no transfer for these: count from here on.
    const std::vector<std::string> completeBlock = {"/Dovrel/API/Transfer/CompleteBlock", " 200 "};
    const size_t before = server.Requests(completeBlock).size();
    const int blocksBefore = server.RequestsReceived("dl");
    // The blocks the agent's logs say the server took as complete.
    const auto claimed = [&] {
        size_t lines = 0;
        for (const auto& [path, content] : FilesBelow(temp.path)) {
            if (path.find(".log") == std::string::npos)
                continue;
            const std::string call = "For <CDownloadJob::CompleteBlock::APIPost>";
            for (size_t at = content.find(call); at != std::string::npos; at = content.find(call, at + 1))
                if (content.substr(at, content.find('\n', at) - at).find("status <200>") != std::string::npos)
                    ++lines;
        }
        return lines;
    };
    auto pellum = StartPellum(code, {});
    ASSERT_TRUE(pellum);
    // The first block arrived and the agent has logged its report; the next block's request is at
    // the server, held there.
    ASSERT_TRUE(testsupport::WaitUntil([&] {
        return claimed() > 0 && server.RequestsReceived("dl") >= blocksBefore + 2;
    })) << apptest::ReadText(Output());
    pellum->Signal(); // Ctrl-C: the dialog cancels the download
    EXPECT_TRUE(pellum->Wait(kGuardMs));
    server.SetFaults("[]");

    const size_t received = server.Requests(completeBlock).size() - before;
    EXPECT_LE(received, 1u) << "a block was reported complete after the cancel";
    EXPECT_EQ(claimed(), received);
    for (const auto& entry : fs::recursive_directory_iterator(temp.path))
        EXPECT_NE(entry.path().filename().string().rfind("dl-", 0), 0u)
            << "scratch file left: " << entry.path();
}

// A compressed download stopped (Ctrl-C, a shutdown) or killed while its fetched blocks are
// unpacked, none of them reported complete yet, or while a later block is fetched, leaves no file
// whose name shows the transfer code (the server's resource names hold it; the kept blocks go by a
// digest of them); one kept block then has a bit changed (its size stays). The next run, from the
// command line or from a transfer file, finds the kept blocks, fetches that one again, reports
// every block complete, delivers the study whole, ends 0 and leaves no kept block behind.
TEST_F(PellumDownload, AStoppedCompressedDownloadResumesFromItsKeptBlocksAndReportsEachComplete) {
    enum class Moment { Unpacking, Fetching };
    struct Case {
        Moment moment;
        int signalNumber;
        Caller caller;
    };
    std::vector<Case> cases;
    for (const Moment moment : {Moment::Unpacking, Moment::Fetching})
        for (const int signalNumber : {SIGINT, SIGTERM, SIGKILL})
            for (const Caller caller : {Caller::CommandLine, Caller::TransferFile})
                cases.push_back({moment, signalNumber, caller});
    const fs::path kept = temp.path / ("perovex-" + std::to_string(::getuid()));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.moment == Moment::Unpacking ? "stopped while unpacking"
                                                               : "stopped while fetching") +
                     " by signal " + std::to_string(c.signalNumber) +
                     (c.caller == Caller::CommandLine ? ", run again from the command line"
                                                      : ", run again from a transfer file"));
        downloadtest::TempFolder into{"pellum-dl-kept"};
        // One block per file.
        const std::string code =
            server.AddDownload({"--folder", source.path(), "--layout", "df", "--block-size", "1",
                                "--localstorage", into.path(), "--dlloc", "{localstorage}"});
        ASSERT_FALSE(code.empty());
        const Json::Value blocks = server.Download(code)["blocks"];
        ASSERT_EQ(blocks.size(), 3u);
        const auto keptFile = [&](Json::ArrayIndex number) {
            return fs::path(DownloadPaths::KeptBlockFile(kept.string(), blocks[number]["name"].asString()));
        };
        const auto keptWhole = [&](Json::ArrayIndex number) {
            std::error_code error;
            return fs::file_size(keptFile(number), error) == blocks[number]["size"].asUInt64();
        };
        if (c.moment == Moment::Unpacking) {
            // The blocks' reports are held: each block is fetched and unpacked, none has its verdict.
            ASSERT_TRUE(server.SetFaults(
                R"([{"kind": "UpdateDLTransferBlock", "times": 0, "action": "stall", "seconds": 3600}])"));
        } else {
            ASSERT_TRUE(server.SetFaults(R"([{"kind": "dl-resource", "path": "/dlres/)" + code +
                                         R"(/2", "times": 0, "action": "stall", "seconds": 3600}])"));
        }
        auto pellum = StartPellum(code, {});
        ASSERT_NE(pellum, nullptr);
        // On every path out of the case the agent is ended and the held requests are let go.
        const testsupport::OnExit endAgent([&] {
            if (!pellum->HasEnded()) {
                pellum->Signal(SIGKILL);
                pellum->Wait(kGuardMs);
            }
            server.SetFaults("[]");
        });
        // A block kept under a name that shows the code ends the wait too, and fails below.
        const auto codeInAName = [&] { return !downloadtest::NamesHolding(kept.string(), code).empty(); };
        ASSERT_TRUE(testsupport::WaitUntil([&] {
            if (pellum->HasEnded() || codeInAName())
                return true;
            if (c.moment == Moment::Unpacking)
                return keptWhole(0) && keptWhole(1) && keptWhole(2) &&
                       server.RequestsReceived("UpdateDLTransferBlock") > 0;
            return server.Download(code)["completed_blocks"].size() == 2u;
        })) << apptest::ReadText(Output());
        ASSERT_FALSE(pellum->HasEnded()) << apptest::ReadText(Output());
        ASSERT_FALSE(codeInAName()) << "a kept block's name shows the transfer code";
        if (c.moment == Moment::Unpacking) {
            EXPECT_TRUE(server.Download(code)["completed_blocks"].empty());
        }
        pellum->Signal(c.signalNumber);
        EXPECT_TRUE(pellum->Wait(kGuardMs));
        server.SetFaults("[]");
        EXPECT_NE(pellum->ExitCode(), 0);
        EXPECT_EQ(downloadtest::NamesHolding(temp.path.string(), code), std::vector<std::string>());
        ASSERT_TRUE(keptWhole(0)) << "block 0 was not kept";
        {
            const fs::path first = keptFile(0);
            std::fstream file(first, std::ios::in | std::ios::out | std::ios::binary);
            file.seekg(static_cast<std::streamoff>(fs::file_size(first) / 2));
            const char byte = static_cast<char>(file.get() ^ 0x10);
            file.seekp(static_cast<std::streamoff>(fs::file_size(first) / 2));
            file.put(byte);
        }

        const std::string output = RunPellum(code, {}, 0, c.caller);
        EXPECT_NE(output.find("FINISHED!"), std::string::npos) << output;
        EXPECT_EQ(downloadtest::ReadTree(into.path()), downloadtest::ReadTree(source.path()));
        const Json::Value record = server.Download(code);
        EXPECT_EQ(record["status"].asString(), "complete") << record["errors"];
        for (const auto& block : record["blocks"])
            EXPECT_TRUE(record["completed_blocks"].isMember(block["id"].asString())) << block["id"];
        EXPECT_EQ(server.Requests({"GET /dlres/" + code + "/0 "}).size(), 2u);
        EXPECT_EQ(downloadtest::KeptBlockFilesIn(kept.string()), std::vector<std::string>());
    }
}

TEST_F(PellumDownload, IntoStorescp) {
    downloadtest::TempFolder received{"pellum-dl-received"};
    testsupport::StoreScp scp;
    ASSERT_TRUE(scp.Start({"-aet", "PACS", "-od", received.path()}, (temp.path / "storescp.log").string()))
        << "storescp did not start";
    const int port = scp.port();
    const std::string code =
        server.AddDownload({"--folder", source.path(), "--reply", "callingae=PEROVEX", "--reply",
                            "calledae=PACS", "--reply", "remotehost=127.0.0.1", "--reply",
                            "remoteport=" + std::to_string(port), "--reply", "pacsprofile=main"});
    ASSERT_FALSE(code.empty());
    const std::string output = RunPellum(code);
    scp.Stop();
    EXPECT_NE(output.find("FINISHED!"), std::string::npos) << output;
    EXPECT_EQ(InstanceUids(received.path()), InstanceUids(source.path()));
}

// A PACS that cannot be reached is named on the screen by its title, address and port, not by
// the codes alone; the program's own class names stay in the log.
TEST_F(PellumDownload, APacsThatCannotBeReachedIsNamedByItsAddressAndPort) {
    downloadtest::TempFolder received{"pellum-dl-received"};
    testsupport::StoreScp scp;
    ASSERT_TRUE(scp.Start({"-aet", "PACS", "-od", received.path()}, (temp.path / "storescp.log").string()))
        << "storescp did not start";
    const int port = scp.port();
    scp.Stop(); // nothing listens on its port now
    const std::string code =
        server.AddDownload({"--folder", source.path(), "--reply", "callingae=PEROVEX", "--reply",
                            "calledae=PACS", "--reply", "remotehost=127.0.0.1", "--reply",
                            "remoteport=" + std::to_string(port), "--reply", "pacsprofile=main"});
    ASSERT_FALSE(code.empty());
    const std::string output = RunPellum(code, {}, static_cast<int>(AgentExitStatus::TransferFailed));
    // What the screen shows: the window's lines and its boxes, not the console log's lines.
    std::string screen;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("message box <", 0) == 0 ||
            std::regex_search(line, std::regex(R"(^\d\d:\d\d:\d\d \[)")))
            screen += line + "\n";
    EXPECT_NE(screen.find("the PACS \"PACS\" at 127.0.0.1 port " + std::to_string(port) +
                          " refused the connection"),
              std::string::npos)
        << output;
    EXPECT_EQ(screen.find("[45795]"), std::string::npos) << screen; // the toolkit's codes are the log's
    EXPECT_EQ(screen.find("CStoreAction"), std::string::npos) << screen;
    EXPECT_NE(output.find("CStoreAction"), std::string::npos) << "the log keeps where the failure was met";
}

// A PACS that takes implicit VR only cannot get a JPEG 2000 image (no decoder can convert it):
// that image is skipped and named, every other image of its block is stored, and the download
// ends failed with the reason, not cancelled.
TEST_F(PellumDownload, UnsendableImageIsSkippedAndTheDownloadEndsFailed) {
    const std::set<std::string> sendable = InstanceUids(source.path());
    downloadtest::CopySamples(source.path() + "/series1", {"JPEG2000.dcm"});
    downloadtest::TempFolder received{"pellum-dl-received"};
    testsupport::StoreScp scp;
    ASSERT_TRUE(
        scp.Start({"-aet", "PACS", "-od", received.path(), "+xi"}, (temp.path / "storescp.log").string()))
        << "storescp did not start";
    const std::string code =
        server.AddDownload({"--folder", source.path(), "--reply", "callingae=PEROVEX", "--reply",
                            "calledae=PACS", "--reply", "remotehost=127.0.0.1", "--reply",
                            "remoteport=" + std::to_string(scp.port()), "--reply", "pacsprofile=main"});
    ASSERT_FALSE(code.empty());
    const std::string output = RunPellum(code, {}, static_cast<int>(AgentExitStatus::TransferFailed));
    scp.Stop();
    EXPECT_EQ(InstanceUids(received.path()), sendable);
    EXPECT_NE(output.find("Download failed"), std::string::npos) << output;
    EXPECT_NE(output.find("JPEG2000.dcm"), std::string::npos) << output;
    EXPECT_EQ(output.find("CANCELLED"), std::string::npos) << output;
    const Json::Value record = server.Download(code);
    EXPECT_EQ(record["status"].asString(), "open");
    EXPECT_FALSE(record["errors"].empty());
}

TEST_F(PellumDownload, OntoAPseudoDriveDisc) {
    const std::string image = (temp.path / "disc.iso").string();
    const std::string code = server.AddDownload(
        {"--folder", source.path(), "--no-names", "--localstorage", "CDROM", "--dlloc", "{localstorage}"});
    ASSERT_FALSE(code.empty());
    const std::string output = RunPellum(code, {"PEROVEX_DISC_DRIVE=stdio:" + image});
    EXPECT_NE(output.find("Burn completed successfully!"), std::string::npos) << output;
    const std::string listing =
        downloadtest::RunTool({"xorriso", "-indev", image, "-find", "/", "-type", "f"});
    EXPECT_NE(listing.find("/DICOMDIR'"), std::string::npos) << listing;
    // The unnamed images were stored under the study's own names, one per image.
    size_t images = 0;
    for (size_t at = listing.find("/IM"); at != std::string::npos; at = listing.find("/IM", at + 1))
        ++images;
    EXPECT_EQ(images, 3u) << listing;
}

} // namespace
