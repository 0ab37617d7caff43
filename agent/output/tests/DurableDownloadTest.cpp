// A download is on the disk before the server hears that it is complete (after which the server
// may drop its copy): every file's data are synced before the file takes its final name, and every
// folder that got a name (of a file, or of a folder made in it) is synced after its last name and
// before the completing request goes out.
// The calls are watched as the program makes them (DiskCallLog), in whole downloads from the
// reference server.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "DovrelBase/cpp/BaseSettings.h"
#include "output/StoreAndDiscOutputActions.h"
#include "output/tests/DiskCallLog.h"
#include "output/tests/InstanceUids.h"
#include "platform/core/Clock.h"
#include "platform/core/SystemPaths.h"
#include "platform/core/TemporaryOutputFile.h"
#include "transfer/download/DownloadPaths.h"
#include "transfer/download/tests/DownloadTestSupport.h"

namespace fs = std::filesystem;
using namespace downloadtest;
using outputtest::DiskCall;
using outputtest::FileId;

namespace {

const char* State() {
    return PEROVEX_BINARY_DIR "/agent/output/refserver_durable_download-state";
}

// What the output folder holds at the end, by identity: its folders (itself included), its
// regular files, and the folders above it.
struct OutputTree {
    std::set<FileId> folders;
    std::map<FileId, std::string> files;
    std::set<FileId> above;
};

OutputTree ReadOutputTree(const std::string& output) {
    OutputTree tree;
    tree.folders.insert(outputtest::FileIdOf(output));
    for (fs::path up = fs::path(output).parent_path(); !up.empty(); up = up.parent_path()) {
        tree.above.insert(outputtest::FileIdOf(up));
        if (up == up.root_path())
            break;
    }
    for (const auto& entry : fs::recursive_directory_iterator(output)) {
        const FileId id = outputtest::FileIdOf(entry.path());
        const fs::file_type type = entry.symlink_status().type();
        if (type == fs::file_type::directory)
            tree.folders.insert(id);
        else if (type == fs::file_type::regular)
            tree.files[id] = entry.path();
    }
    return tree;
}

bool Before(const DiskCall& first, const DiskCall& second) {
    return first.ended < second.begun;
}

// What breaks "on the disk before complete" in the calls of a download into `output`: one line per
// fault (none when the order holds). `road` is how files reach their names (by a link of an
// unnamed file, or by a rename of a named one); each file of the output must have come that way.
std::vector<std::string> DurabilityFaults(const std::vector<DiskCall>& calls, const std::string& output,
                                          DiskCall::Kind road) {
    std::vector<std::string> faults;
    const OutputTree tree = ReadOutputTree(output);
    if (tree.files.empty())
        faults.push_back("nothing arrived in " + output);
    const auto complete = std::find_if(calls.begin(), calls.end(),
                                       [](const DiskCall& c) { return c.kind == DiskCall::Kind::Complete; });
    if (complete == calls.end()) {
        faults.push_back("no request told the server that the transfer is complete");
        return faults;
    }
    std::set<FileId> cameByRoad;
    for (const DiskCall& name : calls) {
        if (!name.Named())
            continue;
        // A folder made in the output, the output itself or a folder above it is a name in its parent;
        // a file, a name in a folder of the output.
        const bool madeFolder = name.kind == DiskCall::Kind::Mkdir;
        if (madeFolder ? tree.folders.count(name.file) == 0 && tree.above.count(name.file) == 0
                       : tree.folders.count(name.parent) == 0)
            continue;
        if (!madeFolder) {
            if (name.kind == road)
                cameByRoad.insert(name.file);
            const bool fileSynced = std::any_of(calls.begin(), calls.end(), [&](const DiskCall& sync) {
                return sync.kind == DiskCall::Kind::Sync && !sync.folder && sync.file == name.file &&
                       Before(sync, name);
            });
            if (!fileSynced)
                faults.push_back(name.path + " took its name before its data were synced");
        }
        if (!Before(name, *complete)) {
            faults.push_back(name.path + " took its name after the server heard complete");
            continue;
        }
        const bool folderSynced = std::any_of(calls.begin(), calls.end(), [&](const DiskCall& sync) {
            return sync.kind == DiskCall::Kind::Sync && sync.folder && sync.file == name.parent &&
                   Before(name, sync) && Before(sync, *complete);
        });
        if (!folderSynced)
            faults.push_back(
                "the folder holding " + name.path +
                " was not synced after that name and before the request that completes the transfer");
    }
    for (const auto& [id, path] : tree.files) {
        if (cameByRoad.count(id) == 0)
            faults.push_back(
                path + " did not take its name by a " +
                (road == DiskCall::Kind::Link ? "link of an unnamed file" : "rename of a named file"));
    }
    return faults;
}

std::string Lines(const std::vector<std::string>& lines) {
    std::ostringstream text;
    for (const std::string& line : lines)
        text << "  " << line << "\n";
    return text.str();
}

// The block layouts: whole files, files cut into parts over several blocks, compressed blocks.
struct Layout {
    std::string name;
    std::vector<std::string> arguments;
};
const Layout kLayouts[] = {
    {"standard", {}}, {"split", {"--block-size", "10000"}}, {"compressed", {"--layout", "df"}}};

class DurableDownload : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.ok()) << "reference server not running (fixture refserver_durable_download)";
        server.SetFaults("[]");
        CopySamples(source / "series1", {"CT_small.dcm", "MR_small.dcm"});
        CopySamples(source / "series2", {"rtplan.dcm", "JPEG2000.dcm"});
    }
    void TearDown() override { platform::TemporaryOutputFile::UseNamedFilesOnly(false); }
    // Runs the download with the agent's output actions.
    void Run(const std::string& code) {
        StoreAndDiscOutputActions outputActions;
        DownloadOptions options{code, scratch.path()};
        options.outputActions = &outputActions;
        RunDownload(server, options);
    }
    // The same, with the calls it makes of the disk and the server.
    std::vector<DiskCall> RunLogged(const std::string& code) {
        const outputtest::DiskCallLog log;
        Run(code);
        return log.Calls();
    }
    platform::ScopedTestClock clock{50.0};
    RefServer server{State()};
    TempFolder source{"durable-source"};
    TempFolder scratch{"durable-scratch"};
};

} // namespace

// Every block layout (whole files, files cut into parts over several blocks, compressed blocks)
// into a folder and into a folder with its DICOMDIR (the DICOMDIR itself included), with unnamed
// temporary files and with named ones.
TEST_F(DurableDownload, FilesAndFoldersReachTheDiskBeforeTheServerHearsComplete) {
    for (const bool namedOnly : {false, true}) {
        platform::TemporaryOutputFile::UseNamedFilesOnly(namedOnly);
        for (const Layout& layout : kLayouts) {
            for (const bool dicomdir : {false, true}) {
                SCOPED_TRACE(layout.name + (dicomdir ? " into a DICOMDIR folder" : " into a folder") +
                             (namedOnly ? ", named temporaries" : ", unnamed temporaries"));
                // The download makes the output folder and the folder above it.
                TempFolder site{"durable-site"};
                const std::string target = site / "hospital/study";
                std::vector<std::string> arguments = {"--folder", source.path(), "--localstorage",
                                                      target,     "--dlloc",     "{localstorage}"};
                arguments.insert(arguments.end(), layout.arguments.begin(), layout.arguments.end());
                if (dicomdir)
                    arguments.insert(arguments.end(), {"--reply", "dicomdir=true"});
                const std::string code = server.AddDownload(arguments);
                ASSERT_FALSE(code.empty());

                const std::vector<DiskCall> calls = RunLogged(code);

                ASSERT_EQ(server.Download(code)["status"].asString(), "complete")
                    << server.Download(code)["errors"];
                EXPECT_EQ(ReadTree(target), ReadTree(source.path()));
                EXPECT_EQ(fs::exists(fs::path(target) / "DICOMDIR"), dicomdir);
                const auto faults = DurabilityFaults(
                    calls, target, namedOnly ? DiskCall::Kind::Rename : DiskCall::Kind::Link);
                EXPECT_TRUE(faults.empty()) << Lines(faults);
            }
        }
    }
}

// A folder whose names cannot be made durable (its sync fails with an input/output error) fails the
// download before the server hears it complete: the folder of the files, and the DICOMDIR's once
// the DICOMDIR is in it; whole and split files, unnamed and named temporaries.
TEST_F(DurableDownload, AFolderThatCannotBeMadeDurableFailsTheRunBeforeComplete) {
    TempFolder flat{"durable-flat"};
    CopySamples(flat.path(), {"CT_small.dcm", "MR_small.dcm"});
    for (const bool namedOnly : {false, true}) {
        platform::TemporaryOutputFile::UseNamedFilesOnly(namedOnly);
        for (const Layout& layout : kLayouts) {
            for (const bool dicomdir : {false, true}) {
                SCOPED_TRACE(layout.name + (dicomdir ? ", the DICOMDIR's folder" : ", the files' folder") +
                             (namedOnly ? ", named temporaries" : ", unnamed temporaries"));
                TempFolder target{"durable-unsynced"};
                std::vector<std::string> arguments = {"--folder",    flat.path(), "--localstorage",
                                                      target.path(), "--dlloc",   "{localstorage}"};
                arguments.insert(arguments.end(), layout.arguments.begin(), layout.arguments.end());
                if (dicomdir)
                    arguments.insert(arguments.end(), {"--reply", "dicomdir=true"});
                const std::string code = server.AddDownload(arguments);
                ASSERT_FALSE(code.empty());
                const std::string folder = target.path();
                {
                    const outputtest::FolderSyncFault fault(
                        [&](const std::string& synced) {
                            return synced == folder &&
                                   (!dicomdir || fs::exists(fs::path(folder) / "DICOMDIR"));
                        },
                        EIO);
                    Run(code);
                }
                EXPECT_NE(server.Download(code)["status"].asString(), "complete");
            }
        }
    }
}

// Images staged for a PACS are deleted once the PACS stored them, and its C-STORE response is what
// keeps them: none of them is synced, yet each is handed on only whole (named once its block was read
// sound), every image reaches the PACS, the transfer is completed and nothing stays in the staging
// folder. Every block layout, with unnamed temporary files and with named ones.
TEST_F(DurableDownload, ImagesStagedForAPacsAreNotSyncedYetArriveWhole) {
    TempFolder privateTemp{"durable-private"};
    BaseSettings(nullptr).SetString("Software\\Perovex\\Zantro", "TempDir", privateTemp.path(),
                                    "HKEY_LOCAL_MACHINE");
    struct RestoreTempDir {
        ~RestoreTempDir() {
            BaseSettings(nullptr).SetString("Software\\Perovex\\Zantro", "TempDir", "", "HKEY_LOCAL_MACHINE");
            platform::UseTempFolderForPrivateFiles("");
        }
    } restore;
    // Images the PACS (storescp as it comes) takes as they are.
    const std::string images = (fs::path(source.path()) / "series1").string();
    const fs::path privateFolder = fs::path(privateTemp.path()) / ("perovex-" + std::to_string(::getuid()));
    for (const bool namedOnly : {false, true}) {
        platform::TemporaryOutputFile::UseNamedFilesOnly(namedOnly);
        for (const Layout& layout : kLayouts) {
            SCOPED_TRACE(layout.name + (namedOnly ? ", named temporaries" : ", unnamed temporaries"));
            TempFolder received{"durable-received"};
            testsupport::StoreScp scp;
            ASSERT_TRUE(scp.Start({"-aet", "PACS", "-od", received.path()}));
            std::vector<std::string> arguments = {"--folder", images,
                                                  "--dlloc",  "{localstorage}",
                                                  "--reply",  "callingae=PEROVEX",
                                                  "--reply",  "calledae=PACS",
                                                  "--reply",  "remotehost=127.0.0.1",
                                                  "--reply",  "remoteport=" + std::to_string(scp.port()),
                                                  "--reply",  "pacsprofile=main"};
            arguments.insert(arguments.end(), layout.arguments.begin(), layout.arguments.end());
            const std::string code = server.AddDownload(arguments);
            ASSERT_FALSE(code.empty());

            const std::vector<DiskCall> calls = RunLogged(code);
            scp.Stop();

            ASSERT_EQ(server.Download(code)["status"].asString(), "complete")
                << server.Download(code)["errors"];
            EXPECT_EQ(outputtest::InstanceUids(received.path()), outputtest::InstanceUids(images));
            const fs::path stagingFolder = privateFolder / ("staging-" + DownloadPaths::NameToken(code));
            const std::string staging = stagingFolder.string() + "/";
            std::vector<std::string> faults;
            size_t stagedNames = 0;
            for (const DiskCall& call : calls) {
                if (call.path.rfind(staging, 0) != 0 || call.folder)
                    continue;
                if (call.kind == DiskCall::Kind::Sync)
                    faults.push_back(call.path + " was synced");
                else if (call.kind == (namedOnly ? DiskCall::Kind::Rename : DiskCall::Kind::Link))
                    ++stagedNames;
            }
            EXPECT_TRUE(faults.empty()) << Lines(faults);
            EXPECT_GE(stagedNames, outputtest::InstanceUids(images).size())
                << "every image takes its name in the staging folder only once whole";
            EXPECT_FALSE(fs::exists(stagingFolder));
            EXPECT_FALSE(fs::exists(privateFolder / code));
        }
    }
}

// The names a block gave reach the disk before the server hears that block complete: while the
// folder of its files cannot be synced, no block of whole files is reported complete (standard and
// compressed layouts, unnamed and named temporaries).
TEST_F(DurableDownload, NoBlockIsReportedCompleteBeforeItsFolderIsDurable) {
    TempFolder flat{"durable-flat"};
    CopySamples(flat.path(), {"CT_small.dcm", "MR_small.dcm"});
    struct Layout {
        std::string name;
        std::vector<std::string> arguments;
    };
    const Layout layouts[] = {{"standard", {}}, {"compressed", {"--layout", "df"}}};
    for (const bool namedOnly : {false, true}) {
        platform::TemporaryOutputFile::UseNamedFilesOnly(namedOnly);
        for (const Layout& layout : layouts) {
            SCOPED_TRACE(layout.name + (namedOnly ? ", named temporaries" : ", unnamed temporaries"));
            TempFolder target{"durable-unsynced"};
            std::vector<std::string> arguments = {"--folder",    flat.path(), "--localstorage",
                                                  target.path(), "--dlloc",   "{localstorage}"};
            arguments.insert(arguments.end(), layout.arguments.begin(), layout.arguments.end());
            const std::string code = server.AddDownload(arguments);
            ASSERT_FALSE(code.empty());
            const std::string folder = target.path();
            {
                const outputtest::FolderSyncFault fault(
                    [&](const std::string& synced) { return synced == folder; }, EIO);
                StoreAndDiscOutputActions outputActions;
                DownloadOptions options{code, scratch.path()};
                options.outputActions = &outputActions;
                RunDownload(server, options);
            }
            const Json::Value record = server.Download(code);
            EXPECT_NE(record["status"].asString(), "complete");
            EXPECT_GT(record["blocks"].size(), 0u);
            EXPECT_EQ(record["completed_blocks"].size(), 0u) << record["completed_blocks"];
        }
    }
}
