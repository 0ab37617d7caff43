// The bodies an upload sends when the server asks for zlib: each one, whatever the block holds,
// must be what zlib's inflate and the reference server's own check of an upload read back as the
// block, byte for byte.
#include "transfer/http/CZantroConnect.h"

#include "tools/testsupport/TestSupport.h"
#include "transfer/blocks/FileMD5.h"
#include "transfer/http/tests/ClientTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <zlib.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using clienttest::CapturingLog;
using clienttest::RandomBytes;
using clienttest::ReadHandle;

// 512x512 16-bit slices of a smooth body with scanner noise: compresses as CT images do.
std::string CtLikeBytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (size_t i = 0; i + 1 < size; i += 2) {
        const size_t pixel = (i / 2) % (512 * 512);
        const int x = static_cast<int>(pixel % 512) - 256;
        const int y = static_cast<int>(pixel / 512) - 256;
        const bool body = x * x + y * y < 200 * 200;
        const unsigned value = (body ? 1064u : 24u) + static_cast<unsigned>(random() % 24);
        data[i] = static_cast<char>(value & 0xFF);
        data[i + 1] = static_cast<char>(value >> 8);
    }
    return data;
}

// The body inflated by zlib in one call that must reach the stream's end with every byte read.
std::optional<std::string> ZlibInflate(const std::string& body, size_t expected) {
    std::string out(expected + 1, '\0');
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return std::nullopt;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    z.avail_in = static_cast<uInt>(body.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const bool whole = inflate(&z, Z_FINISH) == Z_STREAM_END && z.avail_in == 0;
    out.resize(z.total_out);
    inflateEnd(&z);
    if (!whole)
        return std::nullopt;
    return out;
}

// The reference server's check of an upload body with the headers the upload sends (Compression-MD5
// of the body, then the body inflated and held against Original-MD5 and Original-Length): the exit
// status of a Python run that also compares what it rebuilt with the block; 0 when they are equal.
int ServerCheck(const testsupport::TempFolder& folder, const std::string& state, const CZantroConnect& sent) {
    const std::string headers = folder / "headers.json";
    testsupport::WriteText(headers, "{\"Compression-State\": \"" + state + "\", \"Original-MD5\": \"" +
                                        sent.OriginalMD5 + "\", \"Original-Length\": \"" +
                                        std::to_string(sent.OriginalLength) + "\", \"Compression-MD5\": \"" +
                                        sent.CompressionMD5 + "\"}");
    int exitCode = -1;
    testsupport::RunTool({"python3", "-c",
                          "import json, sys\n"
                          "sys.path.insert(0, sys.argv[1])\n"
                          "from refserver.state import State\n"
                          "headers = json.load(open(sys.argv[2]))\n"
                          "rebuilt = State.check_and_uncompress(headers, open(sys.argv[3], 'rb').read())\n"
                          "sys.exit(0 if rebuilt == open(sys.argv[4], 'rb').read() else 3)\n",
                          std::string(PEROVEX_SOURCE_DIR) + "/tools/refserver", headers, folder / "body",
                          folder / "block"},
                         &exitCode);
    return exitCode;
}

class ZlibUploadBodyTest : public ::testing::Test {
protected:
    ZlibUploadBodyTest() : m_registry("PEROVEX_REGISTRY_DIR", m_dir.path()), m_connection(m_log.get()) {
        m_connection.ScratchDir = m_dir.path();
        m_connection.TrackingId = "T42";
        m_connection.CompressionFlag = 2;
    }
    ~ZlibUploadBodyTest() override {
        if (m_connection.PrepareResult >= 0)
            ::close(m_connection.PrepareResult);
        m_connection.PrepareResult = kPreparedNone;
    }

    testsupport::TempFolder m_dir;
    nettest::ScopedEnv m_registry;
    CapturingLog m_log;
    CZantroConnect m_connection;
};

// Random, CT-like and empty blocks of the sizes that matter: below the weak-data test (compressed
// even when that makes them larger, as before), at its threshold, above it (random data sent as it
// stands), and a whole block of the usual size.
TEST_F(ZlibUploadBodyTest, EveryBodySentReadsBackAsTheBlockWithZlibAndTheReferenceServer) {
    struct Case {
        const char* name;
        std::string block;
        const char* state; // the compression state the body goes out with
    };
    const std::vector<Case> cases = {
        {"empty", "", "ZLIB"},
        {"one byte", "x", "ZLIB"},
        {"random below the weak-data test", RandomBytes(600000, 1), "ZLIB"},
        {"random above the weak-data test", RandomBytes(1500000, 2), "WEAK"},
        {"CT-like at the weak-data threshold", CtLikeBytes(1000000, 3), "ZLIB"},
        {"CT-like block", CtLikeBytes(10000000, 4), "ZLIB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string block = m_dir / "block";
        testsupport::WriteText(block, c.block);
        ASSERT_TRUE(m_connection.CompressFile(block));
        ASSERT_GE(m_connection.PrepareResult, 0);
        const std::string body = ReadHandle(m_connection.PrepareResult);
        ::close(m_connection.PrepareResult);
        m_connection.PrepareResult = kPreparedNone;

        EXPECT_EQ(m_connection.CompressionResult, std::string(c.state) == "ZLIB" ? 0 : 1);
        EXPECT_EQ(static_cast<int64_t>(body.size()), m_connection.ContentLength);
        EXPECT_EQ(m_connection.OriginalMD5, ComputeBufferMD5(c.block.data(), c.block.size()));
        if (std::string(c.state) == "ZLIB") {
            EXPECT_EQ(m_connection.CompressionMD5, ComputeBufferMD5(body.data(), body.size()));
            const std::optional<std::string> inflated = ZlibInflate(body, c.block.size());
            ASSERT_TRUE(inflated.has_value());
            EXPECT_TRUE(*inflated == c.block);
        } else {
            EXPECT_TRUE(body == c.block);
        }
        testsupport::WriteText(m_dir / "body", body);
        EXPECT_EQ(ServerCheck(m_dir, c.state, m_connection), 0);
        if (!m_connection.ScratchFile.empty())
            ::unlink(m_connection.ScratchFile.c_str());
    }
}

} // namespace
