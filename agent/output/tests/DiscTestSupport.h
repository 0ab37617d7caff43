// Shared helpers of the disc tests: a recording status window and commands.
#pragma once

#include <unistd.h>

#include <deque>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "DovrelBase/cpp/WindowMessages.h"
#include "output/DiscWriteProgress.h"
#include "platform/win/Window.h"
#include "tools/testsupport/TestSupport.h"

namespace disctest {

namespace fs = std::filesystem;

inline const fs::path kSamples = "/usr/lib/python3/dist-packages/pydicom/data/test_files";

// A command line run through the shell; its standard output.
inline std::string RunCommand(const std::string& command) {
    return testsupport::RunShell(command);
}

// The DICOMDIR's dcmdump without what differs between two writes of the same records: the
// DICOMDIR's own instance UID, the meta group length that holds it and the record offsets.
inline std::string DumpWithoutOffsets(const fs::path& dicomDir) {
    std::istringstream lines(RunCommand("dcmdump +L " + dicomDir.string() + " 2>&1"));
    std::string kept;
    for (std::string line; std::getline(lines, line);)
        if (!std::regex_search(
                line, std::regex("\\((0002,0000|0002,0003|0004,1200|0004,1202|0004,1400|0004,1420)\\)")))
            kept += std::regex_replace(line, std::regex("offset=\\$[0-9]+"), "") + "\n";
    return kept;
}

using testsupport::ReadText;
using testsupport::WriteText;

struct Message {
    uint32_t message;
    int64_t wParam;
    std::string text; // status, error and retry texts; "<null>" for a null text
    DiscWriteProgress progress;
};

// A window of the test thread that records the burner's and the action's messages. Replies to
// error and retry messages come from `replies` (0 when empty); progress is answered with 1.
class StatusWindow {
public:
    StatusWindow() {
        m_window = platform::CreateWindow(
            [this](platform::HWND, uint32_t message, platform::WPARAM wParam, platform::LPARAM lParam) {
                Message record{message, static_cast<int64_t>(static_cast<int32_t>(wParam)), "", {}};
                if (message == MSGB_CD_BURNER_STATUS || message == MSGB_CD_BURNER_ERROR ||
                    message == MSGB_CD_BURNER_RETRY) {
                    const char* text = reinterpret_cast<const char*>(lParam);
                    record.text = text ? text : "<null>";
                } else if (message == MSGB_CD_BURNER_PROGRESS) {
                    record.progress = *reinterpret_cast<const DiscWriteProgress*>(lParam);
                } else {
                    record.text = std::to_string(lParam);
                }
                messages.push_back(record);
                if (message == MSGB_CD_BURNER_PROGRESS)
                    return platform::LRESULT{1};
                if (message == MSGB_CD_BURNER_ERROR || message == MSGB_CD_BURNER_RETRY) {
                    if (replies.empty())
                        return platform::LRESULT{0};
                    const int reply = replies.front();
                    replies.pop_front();
                    return platform::LRESULT{reply};
                }
                return platform::LRESULT{0};
            },
            "disc-test-status");
    }
    ~StatusWindow() { platform::DestroyWindow(m_window); }
    platform::HWND handle() const { return m_window; }

    std::vector<Message> Of(uint32_t message) const {
        std::vector<Message> found;
        for (const Message& m : messages)
            if (m.message == message)
                found.push_back(m);
        return found;
    }

    std::vector<Message> messages;
    std::deque<int> replies;

private:
    platform::HWND m_window = 0;
};

} // namespace disctest
