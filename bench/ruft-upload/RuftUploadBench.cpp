// Upload through RUFT against upload through HTTPS, side by side in one run:
//   bench_ruft_upload STATE WORKDIR SIZE_MB BLOCKS
// Generates SIZE_MB of incompressible input files and uploads them twice with the transfer manager
// to the reference server of STATE: by HTTPS streaming, then with "Tarvo-Everything" through the
// tvcp stand-in (the RUFT start-up included), and prints both times and their ratio. Then it
// measures the RUFT path's fixed costs: the session's start (UDP test, tvcp launch, its session)
// and the round trip of one small file through the session, over BLOCKS files.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "ruft/manager/tests/ManagerTestSupport.h"
#include "ruft/session/PersistentManager.h"
#include "ruft/session/PersistentTarvoConnection.h"
#include "ruft/session/RuftInterface.h"
#include "ruft/session/RuftTransfer.h"
#include "transfer/manager/tests/UploadTestSupport.h"
#include "transfer/policy/CZantroTransferPolicy.h"
#include "transfer/policy/XferParameters.h"

namespace fs = std::filesystem;
using namespace uploadtest;

namespace {

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<InputFile> MakeInputs(const std::string& folder, int64_t totalBytes) {
    fs::create_directories(folder);
    std::vector<InputFile> inputs;
    const int64_t fileSize = 9 * 1000 * 1000;
    for (int64_t made = 0, n = 0; made < totalBytes; ++n) {
        const int64_t size = std::min(fileSize, totalBytes - made);
        inputs.push_back(
            GeneratedFile(folder + "/in-" + std::to_string(n) + ".dcm", size, static_cast<unsigned>(n)));
        made += size;
    }
    return inputs;
}

// One whole upload; its seconds, or a negative number when it did not complete.
double TimedUpload(const RefServer& server, const std::vector<InputFile>& inputs, const std::string& scratch,
                   const std::string& method, std::string& usedMethod) {
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    UploadOptions options;
    options.scratch = scratch;
    options.method = method;
    options.startRuft = method != kTransferMethodStream;
    const auto start = std::chrono::steady_clock::now();
    const UploadOutcome outcome = RunUpload(server, inputs, options);
    const double seconds = Seconds(start);
    usedMethod = outcome.method;
    return outcome.result == kTransferFilesCompleted ? seconds : -seconds;
}

// The session's start and the mean round trip of one small file through it.
void FixedCosts(const RefServer& server, const std::string& work, int blocks) {
    std::unique_ptr<TarvoParameters> tarvo(TarvoParameters::CreateDefault());
    tarvo->ServerAddress = rufttest::TvcpPlace::kHost;
    std::unique_ptr<XferParameters> parameters(XferParameters::Create("bench", nullptr, tarvo.get()));
    CZantroTransferPolicy policy("UploadThread", kTransferMethodTarvoEverything,
                                 TarvoParameters::CreateDefault(), nullptr);
    auto start = std::chrono::steady_clock::now();
    PersistentTarvoConnection* session = PersistentManager::InitializeTarvoIfAvailable(
        &policy, 0, nullptr, server.url(), parameters.get(), TarvoJobType::Upload);
    const double startSeconds = Seconds(start);
    if (!session || session == PersistentManager::WindowGone() || !session->IsTarvoAvailable()) {
        std::printf("RUFT session did not start\n");
        return;
    }
    fs::create_directories(work + "/small");
    std::vector<std::string> files;
    for (int i = 0; i < blocks; ++i) {
        files.push_back(work + "/small/block-" + std::to_string(i) + ".dat");
        testsupport::WriteText(files.back(), std::string(1024, static_cast<char>('a' + i % 26)));
    }
    int failures = 0;
    start = std::chrono::steady_clock::now();
    for (const std::string& file : files) {
        const RuftError result = RuftTransfer::UploadFile(nullptr, nullptr, parameters.get(), "", file, "");
        failures += result.Code == 0 ? 0 : 1;
    }
    const double perBlock = Seconds(start) / blocks;
    (void)PersistentTarvoConnection::ReleasePersistentTarvoConnection("bench", nullptr, &session);
    std::printf("RUFT session start (UDP test, tvcp launch, its session): %.3f s\n", startSeconds);
    std::printf("RUFT fixed cost per block (1 KB file through the session, %d files, %d failed): %.2f ms\n",
                blocks, failures, perBlock * 1000);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: bench_ruft_upload STATE WORKDIR SIZE_MB BLOCKS\n");
        return 2;
    }
    RefServer server(argv[1]);
    if (!server.ok())
        return 3;
    const std::string work = argv[2];
    const int64_t total = std::stoll(argv[3]) * 1000 * 1000;
    const int blocks = std::stoi(argv[4]);
    fs::remove_all(work);
    rufttest::TvcpPlace place;
    place.SetServerFolder(server.tarvoDir());
    const std::vector<InputFile> inputs = MakeInputs(work + "/in", total);

    std::string method;
    const double https = TimedUpload(server, inputs, work + "/scratch", kTransferMethodStream, method);
    std::printf("HTTPS upload: %.1f MB in %.2f s = %.1f MB/s%s\n", total / 1e6, std::abs(https),
                total / 1e6 / std::abs(https), https < 0 ? " (did not complete)" : "");
    const double ruft =
        TimedUpload(server, inputs, work + "/scratch", kTransferMethodTarvoEverything, method);
    std::printf("RUFT upload (%s): %.1f MB in %.2f s = %.1f MB/s%s\n", method.c_str(), total / 1e6,
                std::abs(ruft), total / 1e6 / std::abs(ruft), ruft < 0 ? " (did not complete)" : "");
    std::printf("ratio RUFT/HTTPS time: %.2f\n", std::abs(ruft) / std::abs(https));
    FixedCosts(server, work, blocks);
    PersistentTarvoConnection::DeleteLeftoverSession(nullptr);
    RuftInterface::StaticFinalize(nullptr);
    fs::remove_all(work);
    return 0;
}
