// Scripted failures of the mastering steps, for tests.
#include <atomic>

#include "platform/disc/DiscScript.h"

namespace platform::disc {

namespace {
// Lets a test decide the result of each mastering step. Code under test calls ScriptedResult at
// the start of a step, which asks the script in force through Next; Next counts the call and looks
// for a matching failure set by Fail. ScopedDiscScript puts its script into this process-wide
// pointer and later restores the one before it. Each script guards its own data with a mutex.
std::atomic<DiscScript*> g_script{nullptr};
}

const char* StepName(Step step) {
    switch (step) {
    case Step::MasterCreate:
        return "MasterCreate";
    case Step::SupportedEnvironment:
        return "SupportedEnvironment";
    case Step::DeviceUniqueId:
        return "DeviceUniqueId";
    case Step::RecorderCreate:
        return "RecorderCreate";
    case Step::RecorderInitialize:
        return "RecorderInitialize";
    case Step::VolumePaths:
        return "VolumePaths";
    case Step::AcquireExclusiveAccess:
        return "AcquireExclusiveAccess";
    case Step::ExclusiveAccessOwner:
        return "ExclusiveAccessOwner";
    case Step::FormatCreate:
        return "FormatCreate";
    case Step::RecorderSupported:
        return "RecorderSupported";
    case Step::PutRecorder:
        return "PutRecorder";
    case Step::PutClientName:
        return "PutClientName";
    case Step::SupportedMediaTypes:
        return "SupportedMediaTypes";
    case Step::CurrentMediaType:
        return "CurrentMediaType";
    case Step::ImageCreate:
        return "ImageCreate";
    case Step::ImageRoot:
        return "ImageRoot";
    case Step::AddTree:
        return "AddTree";
    case Step::CreateResultImage:
        return "CreateResultImage";
    case Step::ImageStream:
        return "ImageStream";
    case Step::Write:
        return "Write";
    case Step::Eject:
        return "Eject";
    case Step::ReleaseExclusiveAccess:
        return "ReleaseExclusiveAccess";
    case Step::V1Create:
        return "V1Create";
    case Step::V1Open:
        return "V1Open";
    case Step::V1ProgressAdvise:
        return "V1ProgressAdvise";
    case Step::V1SetFormat:
        return "V1SetFormat";
    case Step::V1EnumerateRecorders:
        return "V1EnumerateRecorders";
    case Step::V1SetActiveRecorder:
        return "V1SetActiveRecorder";
    case Step::V1StagingCreate:
        return "V1StagingCreate";
    case Step::V1AddData:
        return "V1AddData";
    case Step::V1Record:
        return "V1Record";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

// Adds to the failures already set for the step and replaces none. The call numbers count from the
// script's creation, not from this call.
void DiscScript::Fail(Step step, HRESULT result, int times, int after) {
    std::lock_guard lock(m_mutex);
    m_failures.emplace(step, Failure{result, times, after});
}

void DiscScript::SetExclusiveOwner(std::string owner) {
    std::lock_guard lock(m_mutex);
    m_owner = std::move(owner);
    m_hasOwner = true;
}

int DiscScript::Calls(Step step) const {
    std::lock_guard lock(m_mutex);
    // find adds no entry, so a step not yet called gives 0 and the map stays unchanged.
    auto it = m_calls.find(step);
    return it == m_calls.end() ? 0 : it->second;
}

// With times 2 and after 1, call 1 gives kOk, calls 2 and 3 give the result, and call 4 gives kOk
// again.
HRESULT DiscScript::Next(Step step) {
    std::lock_guard lock(m_mutex);
    const int call = ++m_calls[step]; // 1-based
    // Entries of one step keep the order in which they were added, so where two cover the same
    // call the earlier one wins.
    auto [first, last] = m_failures.equal_range(step);
    for (auto it = first; it != last; ++it) {
        const Failure& failure = it->second;
        if (call <= failure.after)
            continue;
        // A negative times has no end, so the failure then applies to every call past after.
        if (failure.times >= 0 && call > failure.after + failure.times)
            continue;
        return failure.result;
    }
    return kOk;
}

bool DiscScript::HasExclusiveOwner() const {
    std::lock_guard lock(m_mutex);
    return m_hasOwner;
}

std::string DiscScript::ExclusiveOwner() const {
    std::lock_guard lock(m_mutex);
    return m_owner;
}

DiscScript* GetDiscScript() {
    return g_script.load();
}

// Without a script nothing is counted and the step goes ahead.
HRESULT ScriptedResult(Step step) {
    DiscScript* script = g_script.load();
    return script ? script->Next(step) : kOk;
}

// m_script is declared before m_previous, so it is fully built by the time the exchange makes it
// visible to other threads.
ScopedDiscScript::ScopedDiscScript() : m_previous(g_script.exchange(&m_script)) {}

// Scopes may nest, but have to end in reverse order for the right script to come back.
ScopedDiscScript::~ScopedDiscScript() {
    g_script.store(m_previous);
}

} // namespace platform::disc
