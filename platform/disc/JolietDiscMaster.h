// The older mastering: a staging area (StagingStorage) mastered with Joliet names and recorded.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/disc/DiscTypes.h"
#include "platform/disc/DriveInfo.h"
#include "platform/disc/StagingStorage.h"

namespace platform::disc {

// Calls build on each other: Create, Open, then format, recorder and data in any order except that
// AddData needs the format first, and finally RecordDisc.
class JolietDiscMaster {
public:
    struct Progress {
        // Counts sectors: the last one written and the total. Callbacks may be left empty, and
        // they run on the thread that called RecordDisc.
        std::function<void(int completed, int total)> BlockProgress;
        std::function<void()> ClosingDisc;
        std::function<void()> BurnComplete;
    };

    [[nodiscard]] HRESULT Create();
    [[nodiscard]] HRESULT Open();
    [[nodiscard]] HRESULT ProgressAdvise(Progress progress);
    [[nodiscard]] HRESULT ProgressUnadvise();
    [[nodiscard]] HRESULT SetActiveJolietFormat();
    [[nodiscard]] HRESULT EnumerateRecorders(std::vector<DriveInfo>& recorders);
    [[nodiscard]] HRESULT SetActiveRecorder(const DriveInfo& recorder);
    // Takes the staging area's content as the disc's content.
    [[nodiscard]] HRESULT AddData(StagingStorage& storage, bool overwrite);
    [[nodiscard]] HRESULT RecordDisc(bool simulate, bool ejectAfterBurn);
    [[nodiscard]] HRESULT Close();

    const std::string& LastError() const { return m_lastError; }

private:
    bool m_created = false;
    bool m_open = false;
    bool m_joliet = false;
    bool m_hasRecorder = false;
    // Meaningful only while m_hasRecorder is true.
    DriveInfo m_recorder;
    // Empty means that there is nothing to record.
    std::string m_stagingPath;
    Progress m_progress;
    bool m_advised = false;
    std::string m_lastError;
};

} // namespace platform::disc
