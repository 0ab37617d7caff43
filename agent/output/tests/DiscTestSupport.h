// Shared helpers of the disc tests: a recording status window and commands.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <ctime>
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

// The dates DCMTK may give a study record that has none of its own: it takes them from the clock
// as each file is added, today's or, at midnight, yesterday's.
inline std::vector<std::string> DatesOfThisRun() {
    std::vector<std::string> dates;
    for (const time_t when : {time(nullptr), time(nullptr) - 24 * 60 * 60}) {
        tm local{};
        localtime_r(&when, &local);
        char text[16];
        strftime(text, sizeof text, "%Y%m%d", &local);
        dates.emplace_back(text);
    }
    return dates;
}

// The DICOMDIR's dcmdump without what differs between two writes of the same records: the
// DICOMDIR's own instance UID, the meta group length that holds it, the record offsets, and a
// study date and time invented from the clock (two writes may straddle a second).
inline std::string DumpWithoutOffsets(const fs::path& dicomDir) {
    static const std::regex kVaries("\\((0002,0000|0002,0003|0004,1200|0004,1202|0004,1400|0004,1420)\\)");
    static const std::regex kOffset("offset=\\$[0-9]+");
    static const std::regex kStudyDate("\\(0008,0020\\) DA \\[([0-9]{8})\\]");
    static const std::regex kStudyTime("\\(0008,0030\\) TM \\[[0-9.]+\\]");
    const std::vector<std::string> today = DatesOfThisRun();
    std::istringstream lines(RunCommand("dcmdump +L " + dicomDir.string() + " 2>&1"));
    std::string kept;
    bool invented = false; // the record's study date came from the clock
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_search(line, kVaries))
            continue;
        line = std::regex_replace(line, kOffset, "");
        std::smatch date;
        if (std::regex_search(line, date, kStudyDate)) {
            invented = std::find(today.begin(), today.end(), date[1].str()) != today.end();
            if (invented)
                line = std::regex_replace(line, kStudyDate, "(0008,0020) DA [invented]");
        } else if (invented && std::regex_search(line, kStudyTime)) {
            line = std::regex_replace(line, kStudyTime, "(0008,0030) TM [invented]");
            invented = false;
        }
        kept += line + "\n";
    }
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
