// Fetches a large file over TLS from openssl s_server on loopback into a file, once with the
// agent's HTTPS client and once with curl, several rounds in turn, and prints both throughputs.
//
//   bench_https_get [size in MB, default 256] [rounds, default 3]
#include "DovrelBase/cpp/Log.h"
#include "platform/net/tests/NetTestSupport.h"
#include "tools/testsupport/TestSupport.h"
#include "transfer/http/CZantroConnect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Everything the run needs is made in a temporary folder: certificates, the body file and the
// outputs. The environment is set before the client is created, and fetching begins only once the
// server's port answers. In each round the client and then curl fetch the same file, and a fetch
// counts only if the output has the full length. The best time of each side gives the ratio that
// decides the exit code.
double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A failed stat gives -1, which can't equal the expected length, so a missing output file fails
// the same check as a truncated one.
long long FileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Fills one 1 MB block with generated bytes and writes it repeatedly, so the content repeats every
// 1 MB and memory use doesn't grow with the file. A short write counts as failure.
bool MakeBigFile(const std::string& path, long long bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    std::vector<char> block(1 << 20);
    unsigned state = 12345;
    for (auto& c : block) {
        // Unsigned arithmetic wraps around by definition, and the top byte is taken because the
        // low bits of such a generator have short periods.
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    for (long long done = 0; done < bytes; done += static_cast<long long>(block.size())) {
        size_t piece =
            static_cast<size_t>(std::min<long long>(static_cast<long long>(block.size()), bytes - done));
        if (::write(fd, block.data(), piece) != static_cast<ssize_t>(piece)) {
            ::close(fd);
            return false;
        }
    }
    // An error may surface only when the file is closed, so the result of close decides success.
    return ::close(fd) == 0;
}

} // namespace

int main(int argc, char** argv) {
    long long megabytes = argc > 1 ? std::atoll(argv[1]) : 256;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    // The default 256 becomes 268,435,456 bytes, a whole number of blocks for MakeBigFile.
    long long bytes = megabytes * 1024 * 1024;

    testsupport::TempFolder dir;
    nettest::ScopedEnv registry("PEROVEX_REGISTRY_DIR", dir.path());
    nettest::ScopedEnv temp("TMPDIR", dir.path());
    // The names must cover localhost, the host in the URL below, or certificate verification would
    // refuse the connection.
    auto certificates = nettest::TestCertificates::Create(dir.path(), {"localhost"}, {"127.0.0.1"});
    if (!certificates) {
        std::fprintf(stderr, "could not make test certificates\n");
        return 1;
    }
    // OpenSSL takes its default trusted certificates from this variable; curl is given the same
    // file through --cacert instead.
    nettest::ScopedEnv trust("SSL_CERT_FILE", certificates->caFile);
    std::string www = (dir / "www");
    ::mkdir(www.c_str(), 0755);
    if (!MakeBigFile(www + "/big.bin", bytes)) {
        std::fprintf(stderr, "could not write the body file\n");
        return 1;
    }

    int port = nettest::FreeTcpPort();
    nettest::ChildProcess server;
    // With -WWW, s_server resolves requested paths against its working directory, hence www as the
    // last argument. The process needs a moment to start listening, so the port is awaited before
    // the first fetch.
    if (!server.Start({"openssl", "s_server", "-quiet", "-WWW", "-accept",
                       "127.0.0.1:" + std::to_string(port), "-cert", certificates->certFile, "-key",
                       certificates->keyFile},
                      (dir / "s_server.log"), www) ||
        !nettest::WaitForTcpPort("127.0.0.1", port)) {
        std::fprintf(stderr, "could not start openssl s_server\n");
        return 1;
    }
    std::string url = "https://localhost:" + std::to_string(port);

    CLog quiet("bench"); // no appenders: the run itself is measured, not its logging
    double bestClient = 1e9;
    double bestCurl = 1e9;
    for (int round = 0; round < rounds; ++round) {
        std::string clientOut = (dir / "client.out");
        auto start = std::chrono::steady_clock::now();
        {
            // The inner scope destroys the connection before the time is taken, so its teardown
            // counts towards the client's figure.
            CZantroConnect connection(&quiet);
            connection.ErrorLimit = 1;
            connection.DetailedLoggingEnabled = false;
            connection.ModerateLoggingEnabled = false;
            connection.SetStreamAccessUrl(url);
            connection.SetOutputFileName(clientOut);
            connection.SubmitHttpRequest("bench", connection.StreamCZantroAccessManager.get(), "GET",
                                         "/big.bin", "");
            // The length is checked while the connection still exists, so the whole body must have
            // reached the file by the time the request returns.
            if (connection.HttpResult != 200 || FileSize(clientOut) != bytes) {
                std::fprintf(stderr, "client fetch failed: status %d, %lld bytes, error 0x%08x\n",
                             connection.HttpResult, FileSize(clientOut), connection.LastError);
                return 1;
            }
        }
        bestClient = std::min(bestClient, Seconds(start));
        ::unlink(clientOut.c_str());

        std::string curlOut = (dir / "curl.out");
        start = std::chrono::steady_clock::now();
        // The time for curl includes starting its process.
        if (nettest::Run({"curl", "-s", "-o", curlOut, "--cacert", certificates->caFile, url + "/big.bin"}) !=
                0 ||
            FileSize(curlOut) != bytes) {
            std::fprintf(stderr, "curl fetch failed\n");
            return 1;
        }
        bestCurl = std::min(bestCurl, Seconds(start));
        ::unlink(curlOut.c_str());
    }

    double mb = static_cast<double>(bytes) / (1024.0 * 1024.0);
    std::printf("https-get: %lld MB over TLS from loopback into a file, best of %d rounds\n", megabytes,
                rounds);
    std::printf("  client: %8.3f s  %8.1f MB/s\n", bestClient, mb / bestClient);
    std::printf("  curl:   %8.3f s  %8.1f MB/s\n", bestCurl, mb / bestCurl);
    // Both sides move the same bytes, so curl's time over the client's is the client's relative
    // throughput: 1.0 s against 1.25 s gives 0.80, which just passes.
    std::printf("  ratio client/curl: %.2f (target at least 0.80)\n", bestCurl / bestClient);
    // Exit code 2 means the client was too slow, while 1 is kept for a setup or fetch that failed.
    return bestCurl / bestClient >= 0.8 ? 0 : 2;
}
