// The bytes of every block upload on the wire, pinned: a fixed selection (compressible and random
// items, a file cut into raw parts, manual files with their meta, DICOM files with tag changes) is
// packed, prepared and sent by a whole upload run for each compression mode, and each PUT the
// recording peer received (head and body) must have the digest it had when the packing and the
// preparation were first written. Any change to the blocks, their MD5s, the compressed bodies or
// the headers shows here.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/core/Clock.h"
#include "transfer/blocks/DicomTagModifications.h"
#include "transfer/blocks/FileMD5.h"
#include "transfer/http/tests/ClientTestSupport.h"
#include "transfer/jobs/CMThreadedJobQ.h"
#include "transfer/manager/CZantroConnectMgr.h"
#include "transfer/policy/XferParameters.h"

namespace {

namespace fs = std::filesystem;
using clienttest::CannedPeer;
using clienttest::SizedReply;

const std::string kSamples = "/usr/lib/python3/dist-packages/pydicom/data/test_files";

// 16-bit samples of a smooth picture with a little noise: compresses as images do.
std::string ImageLikeBytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (size_t i = 0; i + 1 < size; i += 2) {
        const size_t x = (i / 2) % 256;
        const size_t y = (i / 2) / 256;
        const unsigned value = 1000 + static_cast<unsigned>((x * 3 + y * 5) % 200) + (random() % 8);
        bytes[i] = static_cast<char>(value & 0xFF);
        bytes[i + 1] = static_cast<char>(value >> 8);
    }
    return bytes;
}

std::string RandomBytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

// The selection, written below `folder`, in the order the upload takes it.
std::vector<UploadFileItem> Selection(const testsupport::TempFolder& folder, bool dicomWithTagChanges) {
    std::vector<UploadFileItem> items;
    if (dicomWithTagChanges) {
        for (const char* name : {"CT_small.dcm", "MR_small.dcm", "rtplan.dcm"}) {
            const std::string path = folder / name;
            fs::copy_file(kSamples + "/" + name, path);
            items.emplace_back(path, "", false);
        }
        return items;
    }
    auto add = [&](const std::string& name, const std::string& bytes, const std::string& meta, bool manual) {
        const std::string path = folder / name;
        testsupport::WriteText(path, bytes);
        items.emplace_back(path, meta, manual);
    };
    for (unsigned i = 0; i < 6; ++i)
        add("image-" + std::to_string(i) + ".dcm", ImageLikeBytes(150000 + i * 1001, i + 1), "", false);
    add("random-item.dcm", RandomBytes(1100000, 21), "", false);
    add("random-split.dcm", RandomBytes(1300000, 22), "", false);
    add("report-a.pdf", ImageLikeBytes(70000, 31),
        "<meta type=\"sf\"><fileName>report-a.pdf</fileName></meta>", true);
    add("report-b.pdf", RandomBytes(70000, 32), "<meta type=\"sf\"><fileName>report-b.pdf</fileName></meta>",
        true);
    add("report-big.pdf", ImageLikeBytes(2300000, 33),
        "<meta type=\"sf\"><fileName>report-big.pdf</fileName></meta>", true);
    add("empty.dcm", "", "", false);
    return items;
}

// The request with the peer's address (which differs from run to run) replaced.
std::string WithoutPeerAddress(std::string request, const std::string& address) {
    for (size_t at = request.find(address); at != std::string::npos; at = request.find(address, at))
        request.replace(at, address.size(), "PEER");
    return request;
}

struct WireCase {
    const char* name;
    const char* compression;
    bool dicomWithTagChanges;
    // Digest of each PUT request, by request path.
    std::map<std::string, std::string> puts;
};

void PrintTo(const WireCase& c, std::ostream* out) {
    *out << c.name;
}

class UploadWireGoldenTest : public ::testing::TestWithParam<WireCase> {
protected:
    platform::ScopedTestClock m_clock{50.0};
    testsupport::TempFolder m_dir;
};

TEST_P(UploadWireGoldenTest, EveryBlockGoesOutByteForByteAsBefore) {
    const WireCase& c = GetParam();
    if (c.dicomWithTagChanges && !fs::exists(kSamples))
        GTEST_SKIP() << "pydicom's sample files are not installed";
    fs::create_directories(m_dir / "scratch");
    testsupport::TempFolder in;
    const std::vector<UploadFileItem> items = Selection(in, c.dicomWithTagChanges);

    CannedPeer peer;
    // The set-up reply names the peer's port (on 127.0.0.1, which the pinned Host header holds)
    // before the peer starts; when another program took the port meanwhile the peer ends and the
    // next free port is tried.
    bool started = false;
    for (int attempt = 0; attempt < 10 && !started; ++attempt) {
        const int port = testsupport::FreeLoopbackPort();
        const std::string setup =
            std::string("<setup><transferid>GOLD1</transferid><blocks></blocks>") +
            "<environment>vrk</environment><accessurl>pri=http://127.0.0.1:" + std::to_string(port) +
            "</accessurl>" + "<concurrents>1</concurrents><compression>" + c.compression +
            "</compression></setup>\n";
        // The set-up, the same transfer checked again when the run starts, then success for the rest.
        started =
            peer.Start(m_dir, {SizedReply(200, setup), SizedReply(200, setup), SizedReply(200, "<success/>")},
                       "127.0.0.1", port);
    }
    ASSERT_TRUE(started);

    auto manager = std::make_unique<CZantroConnectMgr>("INFO");
    manager->SetUserName("uploader");
    manager->SetApiKey("access-code-1");
    manager->SetScratchDir(m_dir / "scratch");
    manager->JobIndex = 0;
    manager->SetPrepXML("<prep><study ImageCount=\"1\"></study></prep>");
    manager->SetApiUrl(peer.Url());
    ::XferParameters* parameters = manager->SetupTransfer("UploadThread");
    ASSERT_NE(parameters, nullptr);
    // Small blocks (below what a server may ask for), so that a few megabytes make several blocks
    // and parts.
    manager->BlockSize = 1000000;
    manager->ErrorLimit = 1;
    manager->CompressionCMThreadedJobQ->SetMaxNoOfExecuter(2, "golden test");
    manager->TransferCMThreadedJobQ->SetMaxNoOfExecuter(1, "golden test");
    if (c.dicomWithTagChanges)
        manager->TagModifications = new DicomTagModifications("PatientName=GOLDEN^WIRE,PatientID=G-1");
    EXPECT_EQ(manager->TransferFiles(manager->CZantroTransferPolicy, "UploadThread", items),
              kTransferFilesCompleted);
    XferParameters::Delete(parameters);
    manager.reset();

    const std::string address = peer.Url().substr(peer.Url().find("://") + 3);
    std::map<std::string, std::string> puts;
    for (int n = 1; n <= peer.RequestCount(); ++n) {
        const std::string request = peer.Request(n);
        if (request.rfind("PUT ", 0) != 0)
            continue;
        const std::string path = request.substr(4, request.find(' ', 4) - 4);
        const std::string normalized = WithoutPeerAddress(request, address);
        puts[path] = ComputeBufferMD5(normalized.data(), normalized.size());
    }
    std::string table;
    for (const auto& [path, digest] : puts)
        table += "{\"" + path + "\", \"" + digest + "\"},\n";
    EXPECT_EQ(puts, c.puts) << "the requests now:\n" << table;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, UploadWireGoldenTest,
    ::testing::Values(
        WireCase{"NONE",
                 "NONE",
                 false,
                 {{"/upl/GOLD1/0/0-0", "a88e179aec5dddb56b76a374c5bd459f"},
                  {"/upl/GOLD1/1/0-0", "ba009f2ffc69f837ad4a148242b33b90"},
                  {"/upl/GOLD1/2/0-2", "b203a1dc84f7a8841011e351a2eede90"},
                  {"/upl/GOLD1/2/1-2", "e93db4c833e07ccc78d2bdf3704809ee"},
                  {"/upl/GOLD1/3/0-3/DNS", "40e10ddf9ddc66951f66132fda54c24b"},
                  {"/upl/GOLD1/3/1-3/DNS", "3066eb6cc42d95ed2816e2874ee6d437"},
                  {"/upl/GOLD1/3/2-3/DNS", "b2c89bca6165589e4ebca003ba5b4206"}}},
        // The zlib bodies as the whole-block compressor makes them at ZlibBlockCodec's level (the
        // blocks themselves, and the random block sent as it stands, are those of NONE and BZ2).
        WireCase{"ZLIB",
                 "ZLIB",
                 false,
                 {{"/upl/GOLD1/0/0-0", "dba3d8110831c77975bb59e91f9c80e2"},
                  {"/upl/GOLD1/1/0-0", "0394f1ea22dce862aceea4fd49bc0d5c"},
                  {"/upl/GOLD1/2/0-2", "4c0b1bc358c6e10e11c17df935af3b4c"},
                  {"/upl/GOLD1/2/1-2", "2aedbabddda871f4bd96d0e4a649d520"},
                  {"/upl/GOLD1/3/0-3/DNS", "21a07726df7c2a4cfa3af84bbf28dc1a"},
                  {"/upl/GOLD1/3/1-3/DNS", "a006be68769abf2332f1e89e2dd53007"},
                  {"/upl/GOLD1/3/2-3/DNS", "13242273b173a2e01156e8e8ea506999"}}},
        WireCase{"BZ2",
                 "BZ2",
                 false,
                 {{"/upl/GOLD1/0/0-0", "3a593f21765a14f7b1277a26f998f0f7"},
                  {"/upl/GOLD1/1/0-0", "0394f1ea22dce862aceea4fd49bc0d5c"},
                  {"/upl/GOLD1/2/0-2", "ce0eddb4c0092e8eafebccbaf910f970"},
                  {"/upl/GOLD1/2/1-2", "e17811c8c8a1312a504477db458194f3"},
                  {"/upl/GOLD1/3/0-3/DNS", "f62fd9ad7fcbe3520ab833d32f338889"},
                  {"/upl/GOLD1/3/1-3/DNS", "0139db6154821d20c2b092169a896b6c"},
                  {"/upl/GOLD1/3/2-3/DNS", "d6c0703b1db05435ef5bebbd835a3d62"}}},
        WireCase{"TagChangesZLIB", "ZLIB", true, {{"/upl/GOLD1/0/0-0", "9f1231560c638fa3e8f7aa837ca34ee6"}}}),
    [](const ::testing::TestParamInfo<WireCase>& info) { return info.param.name; });

} // namespace
