// The storage client against DCMTK's storescp on loopback.
#include <gtest/gtest.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcstack.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcvr.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <poll.h>
#include <thread>

#include "DovrelBase/cpp/SysEvent.h"
#include "DovrelBase/cpp/WindowMessages.h"
#include "output/CStoreJob.h"
#include "output/UnansweringPeers.h"
#include "platform/core/Clock.h"
#include "platform/win/Window.h"
#include "tools/testsupport/DamagedDicom.h"
#include "tools/testsupport/NestedDicom.h"
#include "tools/testsupport/TestSupport.h"

namespace fs = std::filesystem;

namespace {

const fs::path kSamples = "/usr/lib/python3/dist-packages/pydicom/data/test_files";
const fs::path kModelData = fs::path(PEROVEX_SOURCE_DIR) / "win32-common/model/tests/data";

// One storescp on its own port writing into its own folder; stopped with the object.
class StoreScp {
public:
    explicit StoreScp(const std::vector<std::string>& options = {}) {
        std::vector<std::string> arguments = {"-aet", "PACS", "-od", m_folder.path()};
        arguments.insert(arguments.end(), options.begin(), options.end());
        m_running = m_scp.Start(arguments, m_folder / "storescp.log");
    }
    bool Running() const { return m_running; }
    int Port() const { return m_scp.port(); }

    // The received objects by SOP Instance UID.
    std::map<std::string, fs::path> Received() const {
        std::map<std::string, fs::path> received;
        for (const auto& entry : fs::directory_iterator(m_folder.path())) {
            if (entry.path().filename() == "storescp.log")
                continue;
            DcmFileFormat file;
            OFString uid;
            if (file.loadFile(entry.path().c_str()).good() &&
                file.getDataset()->findAndGetOFString(DCM_SOPInstanceUID, uid).good())
                received[uid.c_str()] = entry.path();
        }
        return received;
    }

private:
    testsupport::TempFolder m_folder{"cstore-scp"};
    testsupport::StoreScp m_scp;
    bool m_running = false;
};

std::string InstanceUid(const fs::path& path) {
    DcmFileFormat file;
    OFString uid;
    if (file.loadFile(path.c_str()).good())
        file.getDataset()->findAndGetOFString(DCM_SOPInstanceUID, uid);
    return uid.c_str();
}

// The data set's elements as "tag VR value" lines (pixel data left to PixelBytes), so that two
// encodings of the same data set compare equal.
std::string DatasetText(const fs::path& path) {
    DcmFileFormat file;
    if (file.loadFile(path.c_str()).bad())
        return "unreadable " + path.string();
    DcmDataset* dataset = file.getDataset();
    dataset->loadAllDataIntoMemory();
    std::string text;
    DcmStack stack;
    while (dataset->nextObject(stack, OFTrue).good()) {
        DcmObject* object = stack.top();
        // Trailing padding is not part of the object and does not travel over the network.
        if (object->getTag() == DCM_DataSetTrailingPadding)
            continue;
        text += object->getTag().toString().c_str();
        text += " ";
        text += DcmVR(object->getVR()).getVRName();
        if (object->isLeaf() && object->getTag() != DCM_PixelData) {
            OFString value;
            static_cast<DcmElement*>(object)->getOFStringArray(value);
            text += " [" + std::string(value.c_str()) + "]";
        }
        text += "\n";
    }
    return text;
}

// The pixel data bytes, decompressed to implicit little endian where needed.
std::vector<uint8_t> PixelBytes(const fs::path& path) {
    DcmFileFormat file;
    if (file.loadFile(path.c_str()).bad())
        return {};
    DcmDataset* dataset = file.getDataset();
    dataset->loadAllDataIntoMemory();
    if (dataset->chooseRepresentation(EXS_LittleEndianImplicit, nullptr).bad())
        return {};
    const Uint8* bytes = nullptr;
    unsigned long count = 0;
    if (dataset->findAndGetUint8Array(DCM_PixelData, bytes, &count).bad() || !bytes)
        return {};
    return std::vector<uint8_t>(bytes, bytes + count);
}

// Each of `names` (files under `reference`) arrived at the peer once, with the same data set and
// pixels, and nothing else arrived.
void ExpectReceivedAsSent(const auto& received, const std::vector<std::string>& names,
                          const fs::path& reference) {
    ASSERT_EQ(received.size(), names.size());
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const auto found = received.find(InstanceUid(reference / name));
        ASSERT_NE(found, received.end());
        EXPECT_EQ(DatasetText(found->second), DatasetText(reference / name));
        EXPECT_EQ(PixelBytes(found->second), PixelBytes(reference / name));
    }
}

// Records the window messages the job sends.
class MessageRecorder {
public:
    MessageRecorder() {
        m_window = platform::CreateWindow(
            [this](platform::HWND, uint32_t message, platform::WPARAM wParam, platform::LPARAM lParam) {
                m_messages.push_back({message, wParam, lParam});
                if (m_onMessage)
                    m_onMessage(message);
                return platform::LRESULT{0};
            },
            "CStoreJobTest");
    }
    ~MessageRecorder() { platform::DestroyWindow(m_window); }
    platform::HWND Window() const { return m_window; }

    struct Message {
        uint32_t message;
        platform::WPARAM wParam;
        platform::LPARAM lParam;
    };
    std::vector<Message> Of(uint32_t number) const {
        std::vector<Message> found;
        for (const Message& message : m_messages)
            if (message.message == number)
                found.push_back(message);
        return found;
    }
    std::function<void(uint32_t)> m_onMessage;

private:
    platform::HWND m_window = 0;
    std::vector<Message> m_messages;
};

class CStoreJobTest : public ::testing::Test {
protected:
    // Copies samples into the work folder (the job deletes what it stored).
    std::vector<std::string> Copy(const std::vector<std::string>& names) {
        std::vector<std::string> paths;
        for (const std::string& name : names) {
            const fs::path target = m_work / name;
            fs::copy_file(kSamples / name, target, fs::copy_options::overwrite_existing);
            paths.push_back(target.string());
        }
        return paths;
    }
    std::string CopyFile(const fs::path& source) {
        const fs::path target = m_work / source.filename();
        fs::copy_file(source, target, fs::copy_options::overwrite_existing);
        return target.string();
    }
    std::string WriteFile(const std::string& name, const std::string& content) {
        const fs::path target = m_work / name;
        std::ofstream(target, std::ios::binary) << content;
        return target.string();
    }

    std::unique_ptr<CStoreJob> MakeJob(int port, int actionType, const std::vector<std::string>& files = {}) {
        auto job = std::make_unique<CStoreJob>();
        job->SetPeerHost("127.0.0.1");
        job->PeerPort = port;
        job->SetCalledAETitle("PACS");
        job->SetCallingAETitle("PELLUM");
        job->ActionType = actionType;
        job->SetFiles(files);
        job->StatusWindow = m_recorder.Window();
        return job;
    }

    testsupport::TempFolder m_folder{"cstore-files"};
    const fs::path m_work = m_folder.path();
    MessageRecorder m_recorder;
};

TEST_F(CStoreJobTest, EchoIsAnswered) {
    StoreScp scp;
    ASSERT_TRUE(scp.Running());
    auto job = MakeJob(scp.Port(), kCStoreActionPing);
    job->Execute();
    EXPECT_EQ(job->GetErrorMessage(), "");
    EXPECT_EQ(job->AttemptedCount, 1u);
    EXPECT_EQ(job->CompletedCount, 1u);
    EXPECT_EQ(job->ErrorCount, 0u);
}

TEST_F(CStoreJobTest, StoresEveryFileUnchangedAndDeletesWhatWasStored) {
    StoreScp scp;
    ASSERT_TRUE(scp.Running());
    const std::vector<std::string> names = {"CT_small.dcm", "MR_small_bigendian.dcm", "rtplan.dcm",
                                            "waveform_ecg.dcm", "reportsi.dcm"};
    // Reference copies: the job deletes the files it sent.
    const fs::path reference = m_work / "reference";
    fs::create_directories(reference);
    for (const std::string& name : names)
        fs::copy_file(kSamples / name, reference / name);
    std::vector<std::string> files = Copy(names);
    const std::string control = WriteFile("block-ControlMessage.xml", "<control/>");
    files.insert(files.begin() + 2, control);

    auto job = MakeJob(scp.Port(), kCStoreActionStore, files);
    job->Execute();

    EXPECT_EQ(job->GetErrorMessage(), "");
    EXPECT_EQ(job->AttemptedCount, names.size());
    EXPECT_EQ(job->CompletedCount, names.size());
    EXPECT_EQ(job->ErrorCount, 0u);
    for (const std::string& path : files)
        EXPECT_FALSE(fs::exists(path)) << path;

    ExpectReceivedAsSent(scp.Received(), names, reference);

    // The file count includes the control-message file; one action message per file sent.
    const auto counts = m_recorder.Of(MSGB_FILE_COUNT);
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts[0].lParam, static_cast<platform::LPARAM>(files.size()));
    const auto actions = m_recorder.Of(MSGB_CSTORE_ACTION);
    ASSERT_EQ(actions.size(), names.size());
    for (const auto& action : actions) {
        EXPECT_EQ(action.wParam, 0u);
        EXPECT_EQ(action.lParam, 1);
    }
    const auto bytes = m_recorder.Of(MSGB_CSTORE_BYTES_SENT);
    ASSERT_FALSE(bytes.empty());
    uint64_t total = 0;
    for (const std::string& name : names)
        total += fs::file_size(reference / name);
    // The implicit-syntax plan travels converted to explicit syntax, a little larger.
    EXPECT_EQ(bytes.back().wParam, job->BytesSent);
    EXPECT_GE(job->BytesSent, total);
    EXPECT_LT(job->BytesSent, total + 1024);
    EXPECT_TRUE(m_recorder.Of(MSGB_CSTORE_ERROR_CODE).empty());
}

// The byte and rate messages are synchronous calls into the dialog's thread: while files go they
// come at most once per interval of the clock, and the last pair always carries the final count.
TEST_F(CStoreJobTest, ByteProgressIsSentOncePerIntervalAndWithTheFinalCount) {
    struct Case {
        const char* name;
        std::chrono::milliseconds stepPerFile;
        size_t pairs;
    };
    const std::vector<std::string> names = {"CT_small.dcm", "MR_small.dcm", "rtplan.dcm", "waveform_ecg.dcm",
                                            "reportsi.dcm"};
    const Case cases[] = {
        {"clock standing: the first file's pair and the last", std::chrono::milliseconds(0), 2},
        {"an interval between files: one pair per file", std::chrono::milliseconds(300), names.size()},
    };
    StoreScp scp;
    ASSERT_TRUE(scp.Running());
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        platform::ScopedTestClock clock;
        MessageRecorder recorder;
        recorder.m_onMessage = [&](uint32_t message) {
            if (message == MSGB_CSTORE_ACTION)
                clock.clock().Advance(test.stepPerFile);
        };
        auto job = MakeJob(scp.Port(), kCStoreActionStore, Copy(names));
        job->StatusWindow = recorder.Window();
        job->Execute();
        ASSERT_EQ(job->GetErrorMessage(), "");
        EXPECT_EQ(recorder.Of(MSGB_CSTORE_ACTION).size(), names.size());
        const auto bytes = recorder.Of(MSGB_CSTORE_BYTES_SENT);
        EXPECT_EQ(bytes.size(), test.pairs);
        EXPECT_EQ(recorder.Of(MSGB_CSTORE_RATE).size(), test.pairs);
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(bytes.back().wParam, job->BytesSent);
    }
}

TEST_F(CStoreJobTest, ImplicitOnlyPeerGetsCompressedFilesConverted) {
    StoreScp scp({"+xi"});
    ASSERT_TRUE(scp.Running());
    const std::vector<std::string> names = {"SC_rgb_jpeg_dcmtk.dcm", "JPEG-lossy.dcm", "MR_small_RLE.dcm",
                                            "CT_small.dcm"};
    const fs::path reference = m_work / "reference";
    fs::create_directories(reference);
    for (const std::string& name : names)
        fs::copy_file(kSamples / name, reference / name);
    auto job = MakeJob(scp.Port(), kCStoreActionStore, Copy(names));
    job->Execute();

    EXPECT_EQ(job->GetErrorMessage(), "");
    EXPECT_EQ(job->CompletedCount, names.size());
    const auto received = scp.Received();
    ASSERT_EQ(received.size(), names.size());
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const auto found = received.find(InstanceUid(reference / name));
        ASSERT_NE(found, received.end());
        const std::string dump =
            testsupport::RunTool({"dcmdump", "-M", "+P", "0002,0010", found->second.string()});
        EXPECT_NE(dump.find("=LittleEndianImplicit"), std::string::npos) << dump;
        const auto pixels = PixelBytes(found->second);
        EXPECT_FALSE(pixels.empty());
        EXPECT_EQ(pixels, PixelBytes(reference / name));
    }
}

// How often `word` stands in `text`.
int Occurrences(const std::string& text, const std::string& word) {
    int count = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size()))
        ++count;
    return count;
}

// A socket listening on a free port of loopback with `backlog`, its address in `address`; -1 (the
// socket closed) when it cannot listen.
int ListenOnLoopback(int backlog, sockaddr_in& address) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, backlog) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener >= 0)
            ::close(listener);
        return -1;
    }
    return listener;
}

// A listener on loopback whose accept queue is full: a connect to it is never answered.
class SilentListener {
public:
    SilentListener() {
        sockaddr_in address{};
        m_listener = ListenOnLoopback(0, address);
        if (m_listener < 0)
            return;
        m_port = ntohs(address.sin_port);
        // Connections that are never accepted fill the queue.
        for (int i = 0; i < 4; ++i) {
            const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
            m_clients.push_back(client);
        }
    }
    ~SilentListener() {
        for (int client : m_clients)
            ::close(client);
        ::close(m_listener);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int Port() const { return m_port; }

private:
    int m_listener = -1;
    int m_port = 0;
    std::vector<int> m_clients;
};

// A listener on loopback that accepts every connection and never answers on it (a PACS that hangs
// after the connect), counting the connections it accepted.
class AcceptingSilentListener {
public:
    AcceptingSilentListener() {
        sockaddr_in address{};
        m_listener = ListenOnLoopback(16, address);
        if (m_listener < 0)
            return;
        m_port = ntohs(address.sin_port);
        m_acceptor = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                pollfd watched{m_listener, POLLIN, 0};
                if (::poll(&watched, 1, 50) <= 0)
                    continue;
                if (const int client = ::accept(m_listener, nullptr, nullptr); client >= 0) {
                    std::lock_guard guard(m_lock);
                    m_clients.push_back(client);
                }
            }
        });
    }
    ~AcceptingSilentListener() {
        m_acceptor = {};
        for (int client : m_clients)
            ::close(client);
        ::close(m_listener);
    }
    AcceptingSilentListener(const AcceptingSilentListener&) = delete;
    AcceptingSilentListener& operator=(const AcceptingSilentListener&) = delete;
    int Port() const { return m_port; }
    int Accepted() const {
        std::lock_guard guard(m_lock);
        return static_cast<int>(m_clients.size());
    }

private:
    int m_listener = -1;
    int m_port = 0;
    mutable std::mutex m_lock;
    std::vector<int> m_clients;
    std::jthread m_acceptor;
};

// A DICOM peer of the toolkit's own on loopback, counting the associations it accepted. One that
// holds the release stores every file it is sent (keeping nothing) and never answers the request
// to release the association; one that refuses the stores answers every C-STORE with a failure
// status and releases the association when asked.
class ToolkitStorePeer {
public:
    enum class Behaviour { HoldRelease, RefuseStores };
    explicit ToolkitStorePeer(Behaviour behaviour) : m_behaviour(behaviour) {
        m_port = testsupport::FreeLoopbackPort();
        if (ASC_initializeNetwork(NET_ACCEPTOR, m_port, 30, &m_network).bad())
            return;
        m_peer = std::jthread([this](std::stop_token stop) { Serve(stop); });
    }
    ~ToolkitStorePeer() {
        m_peer = {};
        if (m_network)
            ASC_dropNetwork(&m_network);
    }
    ToolkitStorePeer(const ToolkitStorePeer&) = delete;
    ToolkitStorePeer& operator=(const ToolkitStorePeer&) = delete;
    int Port() const { return m_network ? m_port : 0; }
    bool ReleaseRequested() const { return m_releaseRequested; }
    int Associations() const { return m_associations; }

private:
    void Serve(const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            T_ASC_Association* association = nullptr;
            const OFCondition cond = ASC_receiveAssociation(m_network, &association, ASC_DEFAULTMAXPDU,
                                                            nullptr, nullptr, OFFalse, DUL_NOBLOCK, 1);
            const char* syntaxes[] = {UID_LittleEndianExplicitTransferSyntax,
                                      UID_LittleEndianImplicitTransferSyntax};
            if (cond.good()) {
                ++m_associations;
                if (ASC_acceptContextsWithPreferredTransferSyntaxes(
                        association->params, dcmAllStorageSOPClassUIDs, numberOfDcmAllStorageSOPClassUIDs,
                        syntaxes, 2)
                        .good() &&
                    ASC_acknowledgeAssociation(association).good())
                    Answer(association, stop);
                ASC_dropSCPAssociation(association);
            }
            if (association)
                ASC_destroyAssociation(&association);
        }
    }
    // Answers the requests of one association until it ends (a hold ends once stopped).
    void Answer(T_ASC_Association* association, const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            T_DIMSE_Message message{};
            T_ASC_PresentationContextID context = 0;
            const OFCondition cond =
                DIMSE_receiveCommand(association, DIMSE_NONBLOCKING, 1, &context, &message, nullptr);
            if (cond == DIMSE_NODATAAVAILABLE)
                continue;
            if (cond == DUL_PEERREQUESTEDRELEASE) {
                m_releaseRequested = true;
                if (m_behaviour == Behaviour::RefuseStores) {
                    ASC_acknowledgeRelease(association);
                    return;
                }
                std::mutex lock;
                std::unique_lock held(lock);
                std::condition_variable_any().wait(held, stop, [] { return false; });
                return;
            }
            if (cond.bad() || message.CommandField != DIMSE_C_STORE_RQ)
                return;
            DcmDataset* dataset = nullptr;
            const DIMSE_StoreProviderCallback refuse = [](void*, T_DIMSE_StoreProgress* progress,
                                                          T_DIMSE_C_StoreRQ*, char*, DcmDataset**,
                                                          T_DIMSE_C_StoreRSP* response, DcmDataset**) {
                if (progress->state == DIMSE_StoreEnd)
                    response->DimseStatus = STATUS_STORE_Refused_OutOfResources;
            };
            if (DIMSE_storeProvider(association, context, &message.msg.CStoreRQ, nullptr, OFTrue, &dataset,
                                    m_behaviour == Behaviour::RefuseStores ? refuse : nullptr, nullptr,
                                    DIMSE_BLOCKING, 0)
                    .bad())
                return;
            delete dataset;
        }
    }

    const Behaviour m_behaviour;
    int m_port = 0;
    T_ASC_Network* m_network = nullptr;
    std::atomic<bool> m_releaseRequested{false};
    std::atomic<int> m_associations{0};
    std::jthread m_peer;
};

// Each way of not getting an association keeps the files, and says what the peer did in words.
TEST_F(CStoreJobTest, AssociationFailuresKeepEveryFile) {
    enum class Peer { Scp, None, Silent };
    struct Case {
        const char* name;
        std::vector<std::string> options;
        Peer peer;
        int code;
        const char* messageStart;
        const char* words;
    };
    const Case cases[] = {
        {"rejected",
         {"--refuse"},
         Peer::Scp,
         kCStoreAssociationRejected,
         "Association Rejected [45005] - <",
         "rejected the association without a reason"},
        {"refused",
         {},
         Peer::None,
         kCStoreConnectFailed,
         "Failed to Connect or TCP Error [45795] - <",
         "refused the connection"},
        {"silent",
         {},
         Peer::Silent,
         kCStoreConnectFailed,
         "Failed to Connect or TCP Error [45795] - <",
         "did not answer within 1 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<StoreScp> scp;
        SilentListener silent;
        int port = testsupport::FreeLoopbackPort();
        if (c.peer == Peer::Scp) {
            scp = std::make_unique<StoreScp>(c.options);
            ASSERT_TRUE(scp->Running());
            port = scp->Port();
        } else if (c.peer == Peer::Silent) {
            ASSERT_NE(silent.Port(), 0);
            port = silent.Port();
        }
        const std::vector<std::string> files = Copy({"CT_small.dcm", "MR_small.dcm"});
        const std::string control = WriteFile("x-ControlMessage.xml", "<control/>");
        auto job = MakeJob(port, kCStoreActionStore, {files[0], control, files[1]});
        job->TimeoutSeconds = 1;
        job->Execute();
        EXPECT_EQ(job->GetErrorMessage().rfind(c.messageStart, 0), 0u) << job->GetErrorMessage();
        EXPECT_EQ(job->FailureWords, c.words) << job->GetErrorMessage();
        EXPECT_EQ(job->AttemptedCount, 0u);
        EXPECT_EQ(job->CompletedCount, 0u);
        EXPECT_EQ(job->ErrorCount, 0u);
        for (const std::string& path : files)
            EXPECT_TRUE(fs::exists(path)) << path;
        EXPECT_TRUE(fs::exists(control));
    }
}

TEST_F(CStoreJobTest, PingFailureReportsItsCodeToTheWindow) {
    auto job = MakeJob(testsupport::FreeLoopbackPort(), kCStoreActionPing);
    job->Execute();
    EXPECT_EQ(job->GetErrorMessage().rfind("Failed to Connect or TCP Error [45795]", 0), 0u);
    EXPECT_EQ(job->CompletedCount, 0u);
    const auto codes = m_recorder.Of(MSGB_CSTORE_ERROR_CODE);
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_EQ(codes[0].lParam, kCStoreConnectFailed);
}

TEST_F(CStoreJobTest, AbortedAssociationCountsTheFileAsFailedAndKeepsIt) {
    StoreScp scp({"--abort-after"});
    ASSERT_TRUE(scp.Running());
    const std::vector<std::string> files = Copy({"CT_small.dcm", "MR_small.dcm"});
    auto job = MakeJob(scp.Port(), kCStoreActionStore, files);
    job->Execute();
    const std::string message = job->GetErrorMessage();
    EXPECT_EQ(message.rfind("1 errors out of <1> attempted\n\t- ", 0), 0u) << message;
    EXPECT_NE(message.find(files[0]), std::string::npos) << message;
    EXPECT_EQ(job->AttemptedCount, 1u);
    EXPECT_EQ(job->ErrorCount, 1u);
    EXPECT_EQ(job->CompletedCount, 0u);
    for (const std::string& path : files)
        EXPECT_TRUE(fs::exists(path)) << path;
    const auto actions = m_recorder.Of(MSGB_CSTORE_ACTION);
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].wParam, 1u);
}

// A file that cannot be sent is skipped and reported, and the rest of the list still reaches the
// peer over the same association: a file that cannot be read, a JPEG 2000 image an implicit-only
// peer needs converted (no decoder can change it), a SOP class no context was accepted for. The
// unsendable file stays on disk, the stored ones go.
TEST_F(CStoreJobTest, UnsendableFileIsSkippedAndTheRestIsStored) {
    const std::string unknownClass = Copy({"MR_small.dcm"})[0] + ".unknown-class";
    fs::rename(m_work / "MR_small.dcm", unknownClass);
    // dcmodify keeps the meta header's SOP class in step with the dataset's.
    testsupport::RunTool(
        {"dcmodify", "-nb", "-i", "(0008,0016)=1.2.826.0.1.3680043.9.7433.1.1", unknownClass});
    struct Case {
        const char* name;
        std::vector<std::string> peerOptions;
        std::string file;
    };
    const Case cases[] = {
        {"unreadable",
         {},
         WriteFile("damaged.dcm", std::string(128, '\0') + "DICM" + std::string(7, '\x02'))},
        {"not convertible", {"+xi"}, Copy({"JPEG2000.dcm"})[0]},
        // The toolkit's reading recursed once per level until the stack ended.
        {"nested thousands of levels deep",
         {},
         WriteFile("deep.dcm", testsupport::NestedDicom(testsupport::NestedForm::ExplicitLittle, 12000))},
        // A deflated value that declares 1.45 GB, which the toolkit allocated up front.
        {"declares more than it holds", {}, CopyFile(kModelData / "deflated-syntax-after-nul.dcm")},
        // Damaged directory records under the meta group's length, which the toolkit threw at.
        {"directory records in the meta group",
         {},
         WriteFile("meta-records.dcm", testsupport::DirectoryRecordsInMetaGroup())},
        {"no presentation context", {}, unknownClass},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreScp scp(c.peerOptions);
        ASSERT_TRUE(scp.Running());
        const std::vector<std::string> good = Copy({"CT_small.dcm", "rtplan.dcm"});
        const std::string control = WriteFile("y-ControlMessage.xml", "<control/>");
        auto job = MakeJob(scp.Port(), kCStoreActionStore, {good[0], c.file, good[1], control});
        job->Execute();
        EXPECT_EQ(job->AttemptedCount, 3u);
        EXPECT_EQ(job->CompletedCount, 2u);
        EXPECT_EQ(job->ErrorCount, 1u);
        const std::string message = job->GetErrorMessage();
        EXPECT_EQ(message.rfind("1 errors out of <3> attempted\n", 0), 0u) << message;
        EXPECT_NE(message.find(c.file), std::string::npos) << message;
        EXPECT_EQ(scp.Received().size(), 2u);
        for (const std::string& path : good)
            EXPECT_FALSE(fs::exists(path)) << path;
        EXPECT_TRUE(fs::exists(c.file));
        EXPECT_TRUE(fs::exists(control));
    }
}

TEST_F(CStoreJobTest, CancelStopsTheRunBetweenFiles) {
    StoreScp scp;
    ASSERT_TRUE(scp.Running());
    const std::string name = "CancelTransferEvent-store-" + std::to_string(::getpid());
    auto cancel = SysEvent::CreateEventManagementBlock(nullptr, "test", name);
    ASSERT_TRUE(cancel);

    // Cancelled before the start: no association, nothing deleted.
    SysEvent::DeclareEvent(cancel.get(), nullptr, "test");
    std::vector<std::string> files = Copy({"CT_small.dcm", "MR_small.dcm", "rtplan.dcm"});
    auto early = MakeJob(scp.Port(), kCStoreActionStore, files);
    early->CancelEventManagementBlock = cancel.get();
    early->Execute();
    EXPECT_NE(early->GetErrorMessage().find("Cancelled"), std::string::npos);
    EXPECT_EQ(early->AttemptedCount, 0u);
    for (const std::string& path : files)
        EXPECT_TRUE(fs::exists(path)) << path;

    // Cancelled after the first file: that file is stored and deleted, the others stay.
    SysEvent::ClearEvent(cancel.get(), nullptr, "test");
    auto job = MakeJob(scp.Port(), kCStoreActionStore, files);
    job->CancelEventManagementBlock = cancel.get();
    m_recorder.m_onMessage = [&](uint32_t message) {
        if (message == MSGB_CSTORE_ACTION)
            SysEvent::DeclareEvent(cancel.get(), nullptr, "test");
    };
    job->Execute();
    EXPECT_NE(job->GetErrorMessage().find("Cancelled"), std::string::npos) << job->GetErrorMessage();
    EXPECT_EQ(job->CompletedCount, 1u);
    EXPECT_FALSE(fs::exists(files[0]));
    EXPECT_TRUE(fs::exists(files[1]));
    EXPECT_TRUE(fs::exists(files[2]));
    EXPECT_EQ(scp.Received().size(), 1u);
}

TEST_F(CStoreJobTest, ControlMessagesOnlyOpenAndReleaseTheAssociation) {
    StoreScp scp;
    ASSERT_TRUE(scp.Running());
    const std::string first = WriteFile("a-ControlMessage.xml", "<a/>");
    const std::string second = WriteFile("b-ControlMessage.xml", "<b/>");
    auto job = MakeJob(scp.Port(), kCStoreActionStore, {first, second});
    job->Execute();
    EXPECT_EQ(job->GetErrorMessage(), "");
    EXPECT_EQ(job->AttemptedCount, 0u);
    EXPECT_TRUE(m_recorder.Of(MSGB_CSTORE_ACTION).empty());
    ASSERT_EQ(m_recorder.Of(MSGB_FILE_COUNT).size(), 1u);
    EXPECT_EQ(m_recorder.Of(MSGB_FILE_COUNT)[0].lParam, 2);
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(fs::exists(second));
}

// Stores and pings started at once on threads of their own, each to its own peer, as the
// download's post-processing workers store their blocks side by side: each ends as it would
// alone, the stored files arrive whole, and a peer nobody listens for is named in the failure.
TEST_F(CStoreJobTest, JobsStartedTogetherEachEndAsTheyWouldAlone) {
    enum class Peer { Listening, Nobody };
    struct JobSpec {
        Peer peer;
        int actionType;
    };
    struct Case {
        const char* name;
        std::vector<JobSpec> jobs;
    };
    const JobSpec listeningStore{Peer::Listening, kCStoreActionStore};
    const JobSpec unreachableStore{Peer::Nobody, kCStoreActionStore};
    const Case cases[] = {
        {"every peer listens", std::vector<JobSpec>(4, listeningStore)},
        {"no peer listens", std::vector<JobSpec>(4, unreachableStore)},
        {"some listen, pings among the stores",
         {listeningStore,
          unreachableStore,
          {Peer::Listening, kCStoreActionPing},
          {Peer::Nobody, kCStoreActionPing},
          listeningStore,
          unreachableStore}},
    };
    const std::vector<std::string> names = {"CT_small.dcm", "MR_small.dcm", "rtplan.dcm"};
    const fs::path reference = m_work / "reference";
    fs::create_directories(reference);
    for (const std::string& name : names)
        fs::copy_file(kSamples / name, reference / name);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct Run {
            std::unique_ptr<StoreScp> scp;
            std::unique_ptr<CStoreJob> job;
            std::vector<std::string> files;
        };
        std::vector<Run> runs(c.jobs.size());
        for (size_t index = 0; index < runs.size(); ++index) {
            Run& run = runs[index];
            int port = testsupport::FreeLoopbackPort();
            if (c.jobs[index].peer == Peer::Listening) {
                run.scp = std::make_unique<StoreScp>();
                ASSERT_TRUE(run.scp->Running());
                port = run.scp->Port();
            }
            if (c.jobs[index].actionType == kCStoreActionStore) {
                const fs::path folder = m_work / ("job-" + std::to_string(index));
                fs::create_directories(folder);
                for (const std::string& name : names) {
                    fs::copy_file(kSamples / name, folder / name, fs::copy_options::overwrite_existing);
                    run.files.push_back((folder / name).string());
                }
            }
            run.job = MakeJob(port, c.jobs[index].actionType, run.files);
            // The recording window answers on this thread only; the jobs report to none.
            run.job->StatusWindow = 0;
        }

        std::latch start(static_cast<std::ptrdiff_t>(runs.size()));
        {
            std::vector<std::jthread> threads;
            for (Run& run : runs)
                threads.emplace_back([&start, &run] {
                    start.arrive_and_wait();
                    run.job->Execute();
                });
        }

        for (size_t index = 0; index < runs.size(); ++index) {
            SCOPED_TRACE("job " + std::to_string(index));
            const Run& run = runs[index];
            const CStoreJob& job = *run.job;
            const bool store = c.jobs[index].actionType == kCStoreActionStore;
            if (c.jobs[index].peer == Peer::Nobody) {
                EXPECT_EQ(job.ErrorMessage.rfind("Failed to Connect or TCP Error [45795] - <", 0), 0u)
                    << job.ErrorMessage;
                EXPECT_EQ(job.FailureWords, "refused the connection");
                EXPECT_EQ(job.CompletedCount, 0u);
                for (const std::string& path : run.files)
                    EXPECT_TRUE(fs::exists(path)) << path;
                continue;
            }
            EXPECT_EQ(job.ErrorMessage, "");
            EXPECT_EQ(job.ErrorCount, 0u);
            EXPECT_EQ(job.CompletedCount, store ? names.size() : 1u);
            if (!store)
                continue;
            for (const std::string& path : run.files)
                EXPECT_FALSE(fs::exists(path)) << path;
            ExpectReceivedAsSent(run.scp->Received(), names, reference);
        }
    }
}

// Jobs that wait for their turn to set up an association (another store is setting up its own)
// end as cancelled once the transfer is cancelled, without waiting for that turn: nothing is
// sent and every file stays.
TEST_F(CStoreJobTest, CancelEndsJobsWaitingToSetUpTheirAssociation) {
    StoreScp scp;
    ASSERT_TRUE(scp.Running());
    const std::string name = "CancelTransferEvent-setup-" + std::to_string(::getpid());
    auto cancel = SysEvent::CreateEventManagementBlock(nullptr, "test", name);
    ASSERT_TRUE(cancel);
    const std::vector<int> actionTypes = {kCStoreActionStore, kCStoreActionStore, kCStoreActionPing};
    std::vector<std::unique_ptr<CStoreJob>> jobs;
    std::vector<std::vector<std::string>> files(actionTypes.size());
    for (size_t index = 0; index < actionTypes.size(); ++index) {
        if (actionTypes[index] == kCStoreActionStore) {
            const fs::path folder = m_work / ("job-" + std::to_string(index));
            fs::create_directories(folder);
            for (const char* sample : {"CT_small.dcm", "MR_small.dcm"}) {
                fs::copy_file(kSamples / sample, folder / sample);
                files[index].push_back((folder / sample).string());
            }
        }
        jobs.push_back(MakeJob(scp.Port(), actionTypes[index], files[index]));
        jobs.back()->StatusWindow = 0;
        jobs.back()->CancelEventManagementBlock = cancel.get();
    }

    // Another store's set-up holds the turn until every job has ended.
    CancellableSemaphore& setup = CStoreJob::AssociationSetupTurn();
    auto turn = setup.Acquire([] { return false; });
    ASSERT_TRUE(turn);
    {
        std::atomic<int> ended{0};
        std::vector<std::jthread> threads;
        for (auto& job : jobs)
            threads.emplace_back([&job, &ended] {
                job->Execute();
                ++ended;
            });
        // A job that ends without waiting for the turn ends the wait too, and fails here.
        testsupport::WaitUntil([&] { return setup.Waiting() == static_cast<int>(jobs.size()) || ended > 0; });
        const bool everyJobWaits = setup.Waiting() == static_cast<int>(jobs.size()) && ended == 0;
        SysEvent::DeclareEvent(cancel.get(), nullptr, "test");
        EXPECT_TRUE(everyJobWaits);
    }
    EXPECT_EQ(setup.Waiting(), 0);
    turn.Release();

    for (size_t index = 0; index < jobs.size(); ++index) {
        SCOPED_TRACE("job " + std::to_string(index));
        const CStoreJob& job = *jobs[index];
        EXPECT_TRUE(job.Cancelled);
        EXPECT_EQ(job.ErrorMessage, "C-STORE Cancelled [45014] - <0> of <" +
                                        std::to_string(files[index].size()) + "> files sent");
        EXPECT_EQ(job.AttemptedCount, 0u);
        EXPECT_EQ(job.CompletedCount, 0u);
        for (const std::string& path : files[index])
            EXPECT_TRUE(fs::exists(path)) << path;
    }
    EXPECT_TRUE(scp.Received().empty());
}

// A cancel ends a store at each moment that waits for the peer, without waiting out the time-out:
// the connect to a peer that never completes it, the answer to the association request of a peer
// that accepted the connection and stays silent, the response to a C-STORE the peer holds, and the
// answer to the release. The job ends as cancelled, and the files that were not confirmed stay; a
// job whose every file was confirmed before the release ends as stored. The time-outs are far
// longer than a connect attempt (1 s): the job ends within half of them after the cancel.
TEST_F(CStoreJobTest, CancelEndsTheWaitForThePeerAtEveryMoment) {
    enum class Moment { Connect, Association, Store, Release };
    const std::pair<const char*, Moment> moments[] = {{"connect", Moment::Connect},
                                                      {"association", Moment::Association},
                                                      {"C-STORE", Moment::Store},
                                                      {"release", Moment::Release}};
    const std::string name = "CancelTransferEvent-moment-" + std::to_string(::getpid());
    auto cancel = SysEvent::CreateEventManagementBlock(nullptr, "test", name);
    ASSERT_TRUE(cancel);
    for (const auto& [label, moment] : moments) {
        SCOPED_TRACE(label);
        SysEvent::ClearEvent(cancel.get(), nullptr, "test");
        SilentListener neverAccepting;
        AcceptingSilentListener neverAnswering;
        testsupport::TempFolder scpFolder{"cstore-held"};
        testsupport::StoreScp scp;
        std::unique_ptr<ToolkitStorePeer> releaseHolding;
        int port = 0;
        std::function<bool()> reached;
        if (moment == Moment::Connect) {
            port = neverAccepting.Port();
            // The job holds the set-up turn while it connects.
            reached = [] { return CStoreJob::AssociationSetupTurn().Held() == 1; };
        } else if (moment == Moment::Association) {
            port = neverAnswering.Port();
            reached = [&] { return neverAnswering.Accepted() == 1; };
        } else if (moment == Moment::Release) {
            releaseHolding = std::make_unique<ToolkitStorePeer>(ToolkitStorePeer::Behaviour::HoldRelease);
            port = releaseHolding->Port();
            reached = [&] { return releaseHolding->ReleaseRequested(); };
        } else {
            const std::string log = (fs::path(scpFolder.path()) / "storescp.log").string();
            ASSERT_TRUE(
                scp.Start({"-v", "-aet", "PACS", "-od", scpFolder.path(), "--sleep-during", "3600"}, log));
            port = scp.port();
            reached = [log] {
                return testsupport::ReadText(log).find("Received Store Request") != std::string::npos;
            };
        }
        ASSERT_NE(port, 0);
        const std::vector<std::string> files = Copy({"CT_small.dcm", "MR_small.dcm"});
        auto job = MakeJob(port, kCStoreActionStore, files);
        job->StatusWindow = 0;
        job->CancelEventManagementBlock = cancel.get();
        job->TimeoutSeconds = 10;
        job->ReplyTimeoutSeconds = 10;
        std::chrono::steady_clock::time_point cancelled;
        std::chrono::steady_clock::time_point ended;
        {
            std::jthread store([&job, &ended] {
                job->Execute();
                ended = std::chrono::steady_clock::now();
            });
            const bool atTheMoment = testsupport::WaitUntil(reached);
            cancelled = std::chrono::steady_clock::now();
            SysEvent::DeclareEvent(cancel.get(), nullptr, "test");
            EXPECT_TRUE(atTheMoment);
        }
        EXPECT_LT(ended - cancelled, std::chrono::seconds(job->TimeoutSeconds) / 2)
            << "the cancel waited for the time-out";
        EXPECT_EQ(job->ErrorCount, 0u);
        EXPECT_EQ(job->FailureWords, "");
        if (moment == Moment::Release) {
            EXPECT_FALSE(job->Cancelled);
            EXPECT_EQ(job->GetErrorMessage(), "");
            EXPECT_EQ(job->CompletedCount, 2u);
            for (const std::string& path : files)
                EXPECT_FALSE(fs::exists(path)) << path;
            continue;
        }
        EXPECT_TRUE(job->Cancelled) << job->GetErrorMessage();
        EXPECT_EQ(job->GetErrorMessage(), "C-STORE Cancelled [45014] - <0> of <2> files sent");
        for (const std::string& path : files)
            EXPECT_TRUE(fs::exists(path)) << path;
    }
}

// A peer that did not answer one store of a download is not asked again by the download's other
// stores: each fails at once with the first one's words, whether the peer was silent at the
// connect, at the association, at a C-STORE or at the release. Where the first store holds the
// set-up turn while it waits (the connect, the association), a store waiting for that turn fails
// at once too. A peer that answers, even with a failure status, is asked by every store. The
// stores of another download ask for themselves.
TEST_F(CStoreJobTest, APeerThatDidNotAnswerIsNotAskedAgainByTheDownload) {
    enum class Silent { AtConnect, AtAssociation, AtStore, AtRelease, Never };
    struct Case {
        const char* name;
        Silent silent;
        const char* words;      // of every store of the download
        int asked;              // associations (or connections) the peer saw; -1: none to count
        const char* otherWords; // of another download's store afterwards
    };
    const char* const busy = "accepted the connection but did not answer within 1 s";
    const Case cases[] = {
        {"silent at the connect", Silent::AtConnect, "did not answer within 1 s", -1,
         "did not answer within 1 s"},
        {"silent at the association", Silent::AtAssociation, busy, 1, busy},
        // The peer stays silent in the first association: another store's is never answered.
        {"silent at a C-STORE", Silent::AtStore,
         "accepted the association but did not answer a C-STORE within 1 s", 1, busy},
        {"silent at the release", Silent::AtRelease,
         "did not answer the request to release the association within 1 s", 1, busy},
        {"answers with a failure status", Silent::Never, "", 3, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SilentListener neverAccepting;
        AcceptingSilentListener neverAnswering;
        testsupport::TempFolder scpFolder{"cstore-silent"};
        const std::string scpLog = (fs::path(scpFolder.path()) / "storescp.log").string();
        testsupport::StoreScp sleeping;
        std::unique_ptr<ToolkitStorePeer> peer;
        int port = 0;
        std::function<int()> asked = [] { return -1; };
        switch (c.silent) {
        case Silent::AtConnect:
            port = neverAccepting.Port();
            break;
        case Silent::AtAssociation:
            port = neverAnswering.Port();
            asked = [&] { return neverAnswering.Accepted(); };
            break;
        case Silent::AtStore:
            ASSERT_TRUE(sleeping.Start(
                {"-v", "-aet", "PACS", "-od", scpFolder.path(), "--sleep-during", "3600"}, scpLog));
            port = sleeping.port();
            asked = [&] { return Occurrences(testsupport::ReadText(scpLog), "Association Acknowledged"); };
            break;
        case Silent::AtRelease:
        case Silent::Never:
            peer = std::make_unique<ToolkitStorePeer>(c.silent == Silent::AtRelease
                                                          ? ToolkitStorePeer::Behaviour::HoldRelease
                                                          : ToolkitStorePeer::Behaviour::RefuseStores);
            port = peer->Port();
            asked = [&] { return peer->Associations(); };
            break;
        }
        ASSERT_NE(port, 0);
        auto unanswering = std::make_shared<UnansweringPeers>();
        std::vector<std::unique_ptr<CStoreJob>> jobs;
        std::vector<std::vector<std::string>> files;
        for (int index = 0; index < 3; ++index) {
            const fs::path folder =
                m_work / (std::to_string(static_cast<int>(c.silent)) + "-" + std::to_string(index));
            fs::create_directories(folder);
            fs::copy_file(kSamples / "CT_small.dcm", folder / "CT_small.dcm");
            files.push_back({(folder / "CT_small.dcm").string()});
            jobs.push_back(MakeJob(port, kCStoreActionStore, files.back()));
            jobs.back()->StatusWindow = 0;
            jobs.back()->TimeoutSeconds = 1;
            jobs.back()->ReplyTimeoutSeconds = 1;
            jobs.back()->Unanswering = unanswering;
        }
        if (c.silent == Silent::AtConnect || c.silent == Silent::AtAssociation) {
            // The first asks; the second waits for the turn meanwhile.
            std::jthread first([&] { jobs[0]->Execute(); });
            ASSERT_TRUE(testsupport::WaitUntil([] { return CStoreJob::AssociationSetupTurn().Held() == 1; }));
            std::jthread waiting([&] { jobs[1]->Execute(); });
        } else {
            // The first sets up its association and gives the turn back before the peer is silent.
            jobs[0]->Execute();
            jobs[1]->Execute();
        }
        // The third comes afterwards.
        jobs[2]->Execute();
        for (size_t index = 0; index < jobs.size(); ++index) {
            SCOPED_TRACE("job " + std::to_string(index));
            EXPECT_EQ(jobs[index]->FailureWords, c.words) << jobs[index]->GetErrorMessage();
            const std::string message = jobs[index]->GetErrorMessage();
            if (c.silent == Silent::Never) {
                // Each store's own refusal.
                EXPECT_EQ(message.rfind("1 errors out of <1> attempted\n\t- General Error", 0), 0u)
                    << message;
                EXPECT_NE(message.find(files[index][0]), std::string::npos) << message;
            } else {
                EXPECT_FALSE(message.empty());
                EXPECT_EQ(message, jobs[0]->GetErrorMessage());
            }
            EXPECT_FALSE(jobs[index]->Cancelled);
            // Only the store the peer confirmed went.
            EXPECT_EQ(fs::exists(files[index][0]), c.silent != Silent::AtRelease || index > 0);
        }
        EXPECT_EQ(asked(), c.asked);
        // Another download's stores ask for themselves.
        auto other = MakeJob(port, kCStoreActionPing);
        other->TimeoutSeconds = 1;
        other->ReplyTimeoutSeconds = 1;
        other->StatusWindow = 0;
        other->Execute();
        EXPECT_EQ(other->FailureWords, c.otherWords) << other->GetErrorMessage();
        if (c.silent == Silent::AtAssociation || c.silent == Silent::Never) {
            EXPECT_EQ(asked(), c.asked + 1);
        }
    }
}

// The turn is for setting up only: while a job sends its files, another job can take the turn
// and set up its own association.
TEST_F(CStoreJobTest, TheSetUpTurnIsFreeWhileFilesAreSent) {
    StoreScp scp;
    ASSERT_TRUE(scp.Running());
    std::vector<bool> turnFree;
    m_recorder.m_onMessage = [&](uint32_t message) {
        if (message != MSGB_CSTORE_ACTION)
            return;
        const CancellableSemaphore::Permit turn =
            CStoreJob::AssociationSetupTurn().Acquire([] { return true; });
        turnFree.push_back(static_cast<bool>(turn));
    };
    auto job = MakeJob(scp.Port(), kCStoreActionStore, Copy({"CT_small.dcm", "MR_small.dcm"}));
    job->Execute();
    EXPECT_EQ(job->GetErrorMessage(), "");
    EXPECT_EQ(turnFree, std::vector<bool>({true, true}));
}

TEST_F(CStoreJobTest, PresentationContextsFollowTheSyntaxLists) {
    struct Case {
        const char* name;
        E_TransferSyntax preferred;
        bool combine;
        int contexts;
        std::vector<std::string> firstSyntaxes;
        std::vector<std::string> secondSyntaxes; // of the second context
    };
    const std::string ele = UID_LittleEndianExplicitTransferSyntax;
    const std::string ebe = UID_BigEndianExplicitTransferSyntax;
    const std::string ile = UID_LittleEndianImplicitTransferSyntax;
    const std::string jpeg = UID_JPEGProcess1TransferSyntax;
    const std::string j2k = UID_JPEG2000TransferSyntax;
    const Case cases[] = {
        {"fallback", EXS_Unknown, false, 126, {ele, jpeg}, {ebe, ile}},
        {"combined", EXS_Unknown, true, 63, {ele, jpeg, ebe, ile}, {ele, jpeg, ebe, ile}},
        {"jpeg2000", EXS_JPEG2000, false, 63, {j2k, jpeg}, {j2k, jpeg}},
    };
    const std::vector<std::string> files = Copy({"SC_rgb_jpeg_dcmtk.dcm"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CStoreJob job;
        job.PreferredTransferSyntax = c.preferred;
        job.CombineTransferSyntaxes = c.combine;
        job.DeriveTransferSyntaxes = true;
        job.UseVrkPresentationContexts = false;
        job.SetFiles(files);
        T_ASC_Parameters* parameters = nullptr;
        ASSERT_TRUE(ASC_createAssociationParameters(&parameters, 16384).good());
        EXPECT_TRUE(job.addStoragePresentationContexts(parameters, job.SOPClasses).good());
        EXPECT_EQ(ASC_countPresentationContexts(parameters), c.contexts);
        auto syntaxesAt = [&](int position) {
            T_ASC_PresentationContext context;
            ASC_getPresentationContext(parameters, position, &context);
            std::vector<std::string> syntaxes(context.proposedTransferSyntaxes,
                                              context.proposedTransferSyntaxes + context.transferSyntaxCount);
            return std::make_pair(static_cast<int>(context.presentationContextID), syntaxes);
        };
        EXPECT_EQ(syntaxesAt(0), std::make_pair(1, c.firstSyntaxes));
        EXPECT_EQ(syntaxesAt(1), std::make_pair(3, c.secondSyntaxes));
        ASC_destroyAssociationParameters(&parameters);
    }
    EXPECT_EQ(CStoreJob::StandardStorageSOPClasses()[53], "1.2.840.10008.5.1.4.1.1.9.1.1");
    EXPECT_EQ(CStoreJob::VrkStorageSOPClasses()[53], "1.2.840.10008.5.1.4.1.1.6");
}

TEST_F(CStoreJobTest, FailedConversionLeavesTheFileAsItWas) {
    const std::vector<std::string> files = Copy({"CT_small.dcm"});
    const auto before = fs::file_size(files[0]);
    const std::string text = DatasetText(files[0]);
    // No encoder is registered, so JPEG 2000 cannot be written.
    EXPECT_TRUE(CStoreJob::ConvertImage(files[0], EXS_JPEG2000, nullptr).bad());
    EXPECT_EQ(fs::file_size(files[0]), before);
    EXPECT_EQ(DatasetText(files[0]), text);
    for (const auto& entry : fs::directory_iterator(m_work))
        EXPECT_EQ(entry.path().string().find(".convert-"), std::string::npos) << entry.path();
}

TEST(CStoreJobTextTest, ErrorMessagesCarryTheConditionCodeAndText) {
    const OFCondition condition = makeOFCondition(6, 795, OF_error, "Failed to establish association");
    EXPECT_EQ(FormatCStoreErrorMessage(kCStoreConnectFailed, condition),
              "Failed to Connect or TCP Error [45795] - <795>/Failed to establish association");
    EXPECT_EQ(FormatCStoreErrorMessage(kCStoreAssociationRejected, condition)
                  .rfind("Association Rejected [45005] - <795>/", 0),
              0u);
    EXPECT_EQ(FormatCStoreErrorMessage(kCStoreSendFailed, condition).rfind("\tSend Failed [41001]", 0), 0u);
    EXPECT_EQ(FormatCStoreErrorMessage(12345, condition), "");
}

} // namespace
