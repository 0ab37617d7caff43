// Scripted failures of the disc mastering calls, for tests: any step can be made to fail with a
// chosen result, the drive's exclusive owner and media type can be set.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/disc/DiscTypes.h"

namespace platform::disc {

enum class Step {
    // Newer mastering.
    MasterCreate,
    SupportedEnvironment, // kFalse: "no writable devices"
    DeviceUniqueId,
    RecorderCreate,
    RecorderInitialize,
    VolumePaths,
    AcquireExclusiveAccess,
    ExclusiveAccessOwner,
    FormatCreate,
    RecorderSupported, // kFalse: "not supported"
    PutRecorder,
    PutClientName,
    SupportedMediaTypes,
    CurrentMediaType,
    ImageCreate,
    ImageRoot,
    AddTree,
    CreateResultImage,
    ImageStream,
    Write,
    Eject,
    ReleaseExclusiveAccess,
    // Older mastering.
    V1Create,
    V1Open,
    V1ProgressAdvise,
    V1SetFormat,
    V1EnumerateRecorders, // kFalse: no recorder
    V1SetActiveRecorder,
    V1StagingCreate,
    V1AddData,
    V1Record,
};
const char* StepName(Step step);

class DiscScript {
public:
    // From call number `after` + 1 of `step` on, the next `times` calls (-1: all) give `result`.
    void Fail(Step step, HRESULT result, int times = -1, int after = 0);
    // Another program holds exclusive access to every recorder, under this name.
    void SetExclusiveOwner(std::string owner);
    // Number of calls made so far of `step`.
    int Calls(Step step) const;

    // The scripted result of the next call of `step` (counts the call); kOk when none.
    [[nodiscard]] HRESULT Next(Step step);
    bool HasExclusiveOwner() const;
    std::string ExclusiveOwner() const;

private:
    struct Failure {
        HRESULT result;
        int times;
        int after;
    };
    mutable std::mutex m_mutex;
    std::multimap<Step, Failure> m_failures;
    std::map<Step, int> m_calls;
    std::string m_owner;
    bool m_hasOwner = false;
};

// The script in force, or null.
DiscScript* GetDiscScript();
// The scripted result of a call of `step` (kOk without a script).
[[nodiscard]] HRESULT ScriptedResult(Step step);

// Installs a script for the whole process for the object's lifetime.
class ScopedDiscScript {
public:
    ScopedDiscScript();
    ~ScopedDiscScript();
    ScopedDiscScript(const ScopedDiscScript&) = delete;
    ScopedDiscScript& operator=(const ScopedDiscScript&) = delete;
    DiscScript& script() { return m_script; }

private:
    DiscScript m_script;
    DiscScript* m_previous;
};

} // namespace platform::disc
