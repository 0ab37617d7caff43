// The exact PUT of a block upload for each compression state, as a recording peer receives it.
#include <gtest/gtest.h>

#include <random>

#include "platform/core/Clock.h"
#include "ruft/TarvoParameters.h"
#include "ruft/session/RuftTransfer.h"
#include "transfer/blocks/FileMD5.h"
#include "transfer/http/CZantroConnect.h"
#include "transfer/http/tests/ClientTestSupport.h"
#include "transfer/policy/CZantroTransferPolicy.h"
#include "transfer/policy/XferParameters.h"

namespace {

using clienttest::CannedPeer;

// Runs CZantroConnect uploads against two kinds of recorder and compares what each was handed with
// values worked out by the test. In the HTTP cases a CannedPeer answers a PUT, whose head is
// rebuilt as text and compared whole. In the RUFT cases a RecordingRuftBackend, installed for the
// scope of the test, receives the files instead. These transfers share an order: write the block
// to a temporary folder, fill in the connection, then call TransferFile. What is left on disk is
// part of the result, as the block goes after success and stays after a refusal.
std::string SizedReply(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// compressionFlag is what the connection is told, state is what the request must report. They are
// separate because the data also counts: flag 1 gives BZ2 for text but WEAK for random bytes. The
// name becomes the test's suffix, so it must be unique and valid in a gtest name.
struct HeaderCase {
    const char* name;
    int compressionFlag;
    bool randomData;
    const char* state;
};

class UploadHeadersTest : public ::testing::TestWithParam<HeaderCase> {
protected:
    platform::ScopedTestClock m_clock;
    testsupport::TempFolder m_dir;
};

TEST_P(UploadHeadersTest, PutCarriesExactlyTheUploadHeaders) {
    const HeaderCase& c = GetParam();
    CannedPeer peer;
    ASSERT_TRUE(peer.Start(m_dir, {SizedReply(200, "ok")}, "127.0.0.1"));
    std::string data;
    if (c.randomData) {
        // The fixed seed makes the same bytes on every run, and random bytes hardly compress.
        std::mt19937 generator(5);
        data.resize(1500000); // above the size from which weak data is detected
        for (auto& ch : data)
            ch = static_cast<char>(generator());
    } else {
        // Only 50 different lines, each repeated 400 times, so the 636000 bytes compress well.
        for (int i = 0; i < 20000; ++i)
            data += "line " + std::to_string(i % 50) + " of a compressible block\n";
    }
    const std::string source = (m_dir / "T9-block-3.dat");
    testsupport::WriteText(source, data);

    CZantroConnect connection;
    connection.ScratchDir = m_dir.path();
    connection.TrackingId = "T9";
    connection.UserName = "";
    connection.EnvironmentName = "vrk";
    connection.CompressionFlag = c.compressionFlag;
    connection.ErrorLimit = 1;
    connection.SetStreamAccessUrl(peer.Url());
    CZantroTransferPolicy policy(kTransferMethodStream);
    // Compressing first makes the MD5 and length of the outgoing bytes known. They are copied
    // before TransferFile, so the checks do not depend on what the transfer leaves in those
    // fields.
    ASSERT_TRUE(connection.CompressFile(source));
    const std::string compressedMD5 = connection.CompressionMD5;
    const int64_t contentLength = connection.ContentLength;
    ASSERT_TRUE(connection.TransferFile(&policy, source, "/upl/T9/3/0-0"));

    const std::string request = peer.Request(1);
    const size_t headEnd = request.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    // The 2 keeps the CR LF that ends the last header and drops the blank line, the same shape as
    // the text built below.
    const std::string head = request.substr(0, headEnd + 2);
    const size_t hostAt = head.find("\r\nHost: ");
    ASSERT_NE(hostAt, std::string::npos);
    // The 8 skips CR LF and "Host: ", and the search for the end starts past that first CR LF.
    // With hostAt 30 and the value "a:80", the value starts at 38, its line ends at 42, and 42 -
    // 30 - 8 gives 4 characters.
    const std::string host = head.substr(hostAt + 8, head.find("\r\n", hostAt + 2) - hostAt - 8);
    const std::string md5 = ComputeBufferMD5(data.data(), data.size());
    const std::string length = std::to_string(data.size());

    // The expected text is made by walking this map, so the request's header order must match the
    // map's iteration order.
    HeaderMap expected = {{"Host", host},
                          {"Content-Type", "application/octet-stream"},
                          {"ZantroConnect-Version", "4.0.3.0QX"},
                          {"zantroconnect-version", "4.0.3.0QX"},
                          {"Original-Length", length},
                          {"original-length", length},
                          {"Original-MD5", md5},
                          {"original-md5", md5},
                          {"Count-RemainingTries", "1"},
                          {"Count-Retry", "0"},
                          {"Count-MD5Exception", "0"},
                          {"Compression-State", c.state},
                          {"compression-state", c.state},
                          {"ZTK-User", ""},
                          {"ztk-user", ""},
                          {"ZTK-Environment", "vrk"},
                          {"ztk-environment", "vrk"},
                          {"ZTK-URI", "/upl/T9/3/0-0"},
                          {"ZTK-URL", peer.Url()},
                          {"Content-Length", std::to_string(contentLength)}};
    // WEAK must carry no compression MD5 at all. For NONE the entries are still added, and the
    // loop below drops them if the value is empty.
    if (std::string(c.state) != "WEAK") {
        expected["Compression-MD5"] = compressedMD5;
        expected["compression-md5"] = compressedMD5;
    }
    std::string text = "PUT /upl/T9/3/0-0 HTTP/1.1\r\n";
    // A header without a value (no user, no compressed copy's MD5) is left out, as on every request.
    for (const auto& [name, value] : expected)
        if (!value.empty())
            text += name + ": " + value + "\r\n";
    // Comparing the whole head means that an extra, missing or reordered header fails too, not
    // just a wrong value.
    EXPECT_EQ(head, text);
    EXPECT_EQ(request.size() - headEnd - 4, static_cast<size_t>(contentLength));
    // The body is the block itself, or its compressed copy, whole (the random block is larger than
    // one piece of the sender).
    const std::string body = request.substr(headEnd + 4);
    // WEAK and NONE send the original bytes, so their body is checked against the source's MD5,
    // the others against the compressed copy's.
    const bool sentAsIs = std::string(c.state) == "WEAK" || std::string(c.state) == "NONE";
    EXPECT_EQ(ComputeBufferMD5(body.data(), body.size()), sentAsIs ? md5 : compressedMD5);
    // The block is gone once the server took it.
    EXPECT_FALSE(testsupport::FileExists(source));
}

INSTANTIATE_TEST_SUITE_P(States, UploadHeadersTest,
                         ::testing::Values(HeaderCase{"BZ2", 1, false, "BZ2"},
                                           HeaderCase{"ZLIB", 2, false, "ZLIB"},
                                           HeaderCase{"NONE", 0, false, "NONE"},
                                           HeaderCase{"WEAK", 1, true, "WEAK"}),
                         [](const ::testing::TestParamInfo<HeaderCase>& info) { return info.param.name; });

TEST(UploadHeaderMapTest, OtherCompressionResultsAreNamedByNumber) {
    platform::ScopedTestClock clock;
    CZantroConnect connection;
    // Set directly, without compressing anything: a result of 3 has no name of its own and comes
    // out as "OTH3".
    connection.CompressionResult = 3;
    HeaderMap map;
    connection.AddCommonHeadersToHeaderMap(map, "/Dovrel/x");
    EXPECT_EQ(map["Compression-State"], "OTH3");
    // count is used because operator[] would insert the missing key.
    EXPECT_EQ(map.count("Compression-MD5"), 0u);
}

// Records what the RUFT layer is handed: each file's name and, for header files, their text.
class RecordingRuftBackend : public RuftTransferBackend {
public:
    // Records the call before answering, so refused files are listed too. A header file is read at
    // once, because it is gone by the time TransferFile returns.
    RuftError UploadFile(CLog*, TarvoStatusContext*, XferParameters*, const std::string& cookie,
                         const std::string& source, const std::string&) override {
        cookies.push_back(cookie);
        sources.push_back(source);
        // The length test keeps size() - 4 from wrapping round on names shorter than four
        // characters.
        if (source.size() > 4 && source.substr(source.size() - 4) == ".hdr")
            headerText = testsupport::ReadText(source);
        return RuftError("RecordingRuftBackend", failWith == 0 ? "" : "refused", failWith);
    }
    RuftError DownloadFile(CLog*, TarvoStatusContext*, XferParameters*, const std::string&,
                           const std::string&, const std::string&) override {
        return RuftError("RecordingRuftBackend", "not used", -1);
    }
    std::vector<std::string> cookies;
    std::vector<std::string> sources;
    std::string headerText;
    int failWith = 0;
};

TEST(UploadTarvoTest, EverythingSendsTheDataThenTheHeadersAsAFileAndNoRequest) {
    platform::ScopedTestClock clock;
    testsupport::TempFolder dir;
    const std::string source = (dir / "T9-block-4.dat");
    testsupport::WriteText(source, std::string(5000, 'a'));
    RecordingRuftBackend backend;
    // Declared after the backend, so it is destroyed first and the backend outlives its
    // installation.
    ScopedRuftTransferBackend installed(&backend);
    CZantroConnect connection;
    connection.ScratchDir = dir.path();
    connection.EnvironmentName = "vrk";
    connection.UserName = "u1";
    connection.CompressionFlag = 0;
    std::unique_ptr<TarvoParameters> tarvo(TarvoParameters::CreateDefault());
    // Built from a raw pointer to tarvo, which is declared earlier and so is destroyed later.
    std::unique_ptr<XferParameters> parameters(XferParameters::Create("test", nullptr, tarvo.get()));
    connection.XferParameters = parameters.get();
    CZantroTransferPolicy policy(kTransferMethodTarvoEverything);
    ASSERT_TRUE(connection.TransferFile(&policy, source, "/trv/T9/4/0-0"));
    ASSERT_EQ(backend.sources.size(), 2u);
    EXPECT_EQ(backend.sources[0], source);
    EXPECT_EQ(backend.cookies[0], "/trv/T9/4/0-0");
    // The header file takes the block's name with .dat replaced by .hdr, and goes with an empty
    // cookie.
    EXPECT_EQ(backend.sources[1], (dir / "T9-block-4.hdr"));
    EXPECT_EQ(backend.cookies[1], "");
    // One "name: value" line per header, each ended by CR LF, timing included.
    EXPECT_NE(backend.headerText.find("ZTK-URI: /trv/T9/4/0-0\r\n"), std::string::npos) << backend.headerText;
    EXPECT_NE(backend.headerText.find("tarvo-file-name: T9-block-4.dat\r\n"), std::string::npos);
    // The length is 0 although the block has 5000 bytes, which travelled as a file of their own in
    // the first call.
    EXPECT_NE(backend.headerText.find("Content-Length: 0\r\n"), std::string::npos);
    // Only the names of the timing headers are checked, since their values depend on the run.
    EXPECT_NE(backend.headerText.find("Transfer-Time-MS: "), std::string::npos);
    EXPECT_NE(backend.headerText.find("Transfer-KBPS: "), std::string::npos);
    EXPECT_EQ(backend.headerText.substr(backend.headerText.size() - 2), "\r\n");
    EXPECT_FALSE(testsupport::FileExists((dir / "T9-block-4.hdr")));
    EXPECT_FALSE(testsupport::FileExists(source));
}

TEST(UploadTarvoTest, RefusedRuftTransferLeavesNoHeaderFileAndFails) {
    platform::ScopedTestClock clock;
    testsupport::TempFolder dir;
    const std::string source = (dir / "T9-block-5.dat");
    testsupport::WriteText(source, std::string(100, 'b'));
    RecordingRuftBackend backend;
    // Must be set before TransferFile, as the backend reads it on each upload call.
    backend.failWith = 42;
    ScopedRuftTransferBackend installed(&backend);
    CZantroConnect connection;
    connection.ScratchDir = dir.path();
    connection.CompressionFlag = 0;
    std::unique_ptr<TarvoParameters> tarvo(TarvoParameters::CreateDefault());
    std::unique_ptr<XferParameters> parameters(XferParameters::Create("test", nullptr, tarvo.get()));
    connection.XferParameters = parameters.get();
    CZantroTransferPolicy policy(kTransferMethodTarvoEverything);
    // A result the RUFT layer does not mark retryable ends the transfer with the exception.
    try {
        connection.TransferFile(&policy, source, "/trv/T9/5/0-0");
        // Reached only if TransferFile returns normally, whether with true or false.
        ADD_FAILURE() << "no exception";
    } catch (const TarvoException& e) {
        EXPECT_EQ(e.GetCode(), 42);
    }
    // One call means that the refused data file was not retried and the header file was never
    // handed over.
    EXPECT_EQ(backend.sources.size(), 1u);
    EXPECT_FALSE(testsupport::FileExists((dir / "T9-block-5.hdr")));
    // Unlike after a success, the block stays on disk.
    EXPECT_TRUE(testsupport::FileExists(source));
}

} // namespace
