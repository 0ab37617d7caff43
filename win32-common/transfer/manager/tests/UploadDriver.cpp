// Runs one upload in a process of its own, so that a test can kill it, or stop it by a signal, part
// way:
//   upload_driver STATE SCRATCH CODE|- FILE...
// prints "code <transfer code>" once the transfer is set up and "result <n>" at the end. A stop
// signal cancels the run, as the agent's dialog does.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "DovrelBase/cpp/SignalHandler.h"
#include "DovrelBase/cpp/SysEvent.h"
#include "platform/core/Clock.h"
#include "transfer/manager/tests/UploadTestSupport.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: upload_driver STATE SCRATCH CODE|- FILE...\n");
        return 2;
    }
    platform::ScopedTestClock clock(50.0);
    uploadtest::RefServer server(argv[1]);
    if (!server.ok())
        return 3;
    std::vector<uploadtest::InputFile> inputs;
    for (int i = 4; i < argc; ++i) {
        uploadtest::InputFile input;
        input.item = UploadFileItem(argv[i], "", false);
        inputs.push_back(input);
    }
    auto cancel = SysEvent::CreateCancelEventManagementBlock(
        nullptr, "upload_driver", "CancelTransferEvent-driver-" + std::to_string(::getpid()));
    InstallSignalHandlers();
    SetSignalCancelHandler(
        [&cancel](int) { SysEvent::DeclareEvent(cancel.get(), nullptr, "upload_driver"); });
    uploadtest::UploadOptions options;
    options.cancel = cancel.get();
    options.scratch = argv[2];
    if (std::string(argv[3]) != "-")
        options.trackingId = argv[3];
    options.onSetup = [](const std::string& code) {
        std::printf("code %s\n", code.c_str());
        std::fflush(stdout);
    };
    const uploadtest::UploadOutcome outcome = uploadtest::RunUpload(server, inputs, options);
    SetSignalCancelHandler({});
    EndSignalHandling();
    std::printf("result %d\n", outcome.result);
    return outcome.result == 0 ? 0 : 1;
}
