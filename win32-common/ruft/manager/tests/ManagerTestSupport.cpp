#include "ruft/manager/tests/ManagerTestSupport.h"

#include "ruft/manager/Environment.h"
#include "ruft/manager/Location.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace rufttest {

namespace fs = std::filesystem;

TvcpPlace::TvcpPlace(const std::string& faults) {
    fs::create_directories(BinFolder());
    fs::create_directories(m_folder / "opt/var/run/tarvo");
    fs::create_directories(ServerFolder());
    fs::create_directories(m_folder / "tmp");
    fs::create_directories(m_folder / "descriptors");
    fs::create_symlink(std::string(PEROVEX_SOURCE_DIR) + "/tools/tvcp/tvcp", BinFolder() + "/tvcp");
    SetFaults(faults);
    const char* path = std::getenv("PATH");
    // Copied before setenv, because the pointer from getenv may no longer be valid after it.
    m_oldPath = path ? path : "";
    ::setenv("PATH", (BinFolder() + ":" + m_oldPath).c_str(), 1);
    const char* tmp = std::getenv("TMPDIR");
    // Keeps "unset" apart from "set but empty", so that the destructor can remove the variable
    // again.
    m_hadTmp = tmp != nullptr;
    m_oldTmp = tmp ? tmp : "";
    ::setenv("TMPDIR", (m_folder / "tmp").c_str(), 1);
    // Comes after both variables have changed, so that no path worked out under the old
    // environment stays in use; the destructor does the same after restoring them.
    Tarvo::RuftManager::Environment::ForgetPaths();
}

TvcpPlace::~TvcpPlace() {
    ::setenv("PATH", m_oldPath.c_str(), 1);
    if (m_hadTmp)
        ::setenv("TMPDIR", m_oldTmp.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    Tarvo::RuftManager::Environment::ForgetPaths();
}

void TvcpPlace::SetFaults(const std::string& faults) {
    m_faults = faults;
    WriteConfig();
}

// `faults` goes into the configuration as it is, so it must be a JSON value; use "{}" for none,
// not an empty string.
void TvcpPlace::AddHost(const std::string& host, const std::string& faults) {
    m_hosts.emplace_back(host, faults);
    WriteConfig();
}

void TvcpPlace::SetServerFolder(const std::string& folder) {
    m_serverFolder = folder;
    WriteConfig();
}

// Rewrites the whole file from the members, so the setters may be called in any order.
// AddHost("b", "{}") adds `, "b": {"folder": "<server>", "faults": {}}` after the entry of kHost.
// Nothing is escaped: names and folders must hold no quotes or backslashes.
void TvcpPlace::WriteConfig() {
    const std::string folder = m_serverFolder.empty() ? ServerFolder() : m_serverFolder;
    std::string hosts = "\"" + std::string(kHost) + "\": \"" + folder + "\"";
    for (const auto& [host, faults] : m_hosts)
        hosts += ", \"" + host + "\": {\"folder\": \"" + ServerFolder() + "\", \"faults\": " + faults + "}";
    testsupport::WriteText(BinFolder() + "/tvcp.conf",
                           "{\"hosts\": {" + hosts + "}, \"faults\": " + m_faults +
                               ", \"record_descriptors\": \"" + (m_folder / "descriptors") + "\"}\n");
}

// Each file in the folder counts as one run, so an empty file is a run that inherited nothing. A
// file r1 with the line "5 /x" gives "r1: 5 /x".
TvcpPlace::Descriptors TvcpPlace::InheritedDescriptors() const {
    Descriptors found;
    for (const fs::directory_entry& record : fs::directory_iterator(m_folder / "descriptors")) {
        ++found.runs;
        std::istringstream lines(testsupport::ReadText(record.path().string()));
        for (std::string line; std::getline(lines, line);)
            found.inherited.push_back(record.path().filename().string() + ": " + line);
    }
    return found;
}

std::string TvcpPlace::Log() const {
    return testsupport::ReadText(m_folder / "tmp/tarvo-ruftmanager.log");
}

EventRecorder::EventRecorder() : m_record(std::make_shared<Record>()) {}

std::unique_ptr<Tarvo::RuftManager::Functor> EventRecorder::Clone() const {
    return std::unique_ptr<Functor>(new EventRecorder(m_record));
}

// The mutex is free while the action runs, so an action may call Events(), WaitFor() or
// SetAction() without deadlock. Both statistics pointers are dereferenced and must not be null.
void EventRecorder::Invoke(int32_t event, const Tarvo::RuftManager::JobStats* jobStats,
                           const Tarvo::RuftManager::FileStats* fileStats) {
    std::function<void(int32_t)> action;
    {
        std::lock_guard guard(m_record->mutex);
        // Runs from a copy, so a SetAction() meanwhile cannot destroy the function being executed.
        action = m_record->action;
    }
    // The event counts as seen once its action has run (or thrown).
    std::exception_ptr thrown;
    try {
        if (action)
            action(event);
    } catch (...) {
        thrown = std::current_exception();
    }
    {
        std::lock_guard guard(m_record->mutex);
        m_record->events.push_back({event, *jobStats, *fileStats});
    }
    m_record->changed.notify_all();
    if (thrown)
        std::rethrow_exception(thrown);
}

// Compares the identity of the record, not its contents: a clone equals its original, while two
// new recorders differ although both are empty.
bool EventRecorder::Equals(const Functor& other) const {
    const auto* recorder = dynamic_cast<const EventRecorder*>(&other);
    return recorder && recorder->m_record == m_record;
}

void EventRecorder::SetAction(std::function<void(int32_t)> action) {
    std::lock_guard guard(m_record->mutex);
    m_record->action = std::move(action);
}

std::vector<RecordedEvent> EventRecorder::Events() const {
    std::lock_guard guard(m_record->mutex);
    return m_record->events;
}

std::vector<int32_t> EventRecorder::Numbers() const {
    std::vector<int32_t> numbers;
    for (const RecordedEvent& recorded : Events())
        numbers.push_back(recorded.event);
    return numbers;
}

// Counts from the recorder's first event, not from the call: with two matches already recorded, a
// count of 3 waits for just one more.
bool EventRecorder::WaitFor(int32_t event, size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_record->mutex);
    return m_record->changed.wait_for(lock, limit, [&] {
        size_t seen = 0;
        for (const RecordedEvent& recorded : m_record->events)
            seen += recorded.event == event ? 1 : 0;
        return seen >= count;
    });
}

bool EventRecorder::WaitForAny(const std::vector<int32_t>& any, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_record->mutex);
    return m_record->changed.wait_for(lock, limit, [&] {
        for (const RecordedEvent& recorded : m_record->events)
            if (std::find(any.begin(), any.end(), recorded.event) != any.end())
                return true;
        return false;
    });
}

// `order` holds raw pointers into this object, xferParams even to a member, so the Order must stay
// in place and outlive their use.
Order::Order(bool download, ::XferParams parameters, const std::string& host)
    : local(Tarvo::RuftManager::CreateLocalLocation()),
      remote(Tarvo::RuftManager::CreateRemoteLocation(host, "radiology", "s3cret")),
      params(std::move(parameters)) {
    order.source = download ? remote.get() : local.get();
    order.destination = download ? local.get() : remote.get();
    order.xferParams = &params;
}

// A linear congruential generator modulo 2^32; the byte comes from bits 16 to 23, since the low
// bits repeat quickly. Seed 0 starts at state 1, steps to 1103527590 and yields 0xC6 first.
std::string Bytes(size_t size, unsigned seed) {
    std::string data(size, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (char& c : data) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 16);
    }
    return data;
}

namespace {

// The temporary folder of the test program as it started (a TvcpPlace points TMPDIR elsewhere
// while it lives, below this folder).
const std::string g_programTemp = fs::temp_directory_path().string() + "/";

} // namespace

std::vector<int> ProcessesWithArgument(const std::string& text) {
    // Only this test's programs: one of their arguments (tvcp's own path in its place) lies in the
    // program's temporary folder, so another test or another copy of the suite is not counted.
    const std::string& ours = g_programTemp;
    std::vector<int> found;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process that ended since the listing gives a stream that cannot be read; both flags
        // then stay false and it is skipped.
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string argument;
        bool matches = false;
        bool local = false;
        while (std::getline(in, argument, '\0')) {
            matches = matches || argument == text;
            local = local || argument.rfind(ours, 0) == 0;
        }
        if (matches && local)
            found.push_back(std::stoi(name));
    }
    return found;
}

bool ProcessHoldsSocketOnPort(int port) {
    const std::string listing = testsupport::RunTool({"/usr/bin/ss", "-Htanp"});
    const std::string address = "127.0.0.1:" + std::to_string(port) + " ";
    // The closing comma keeps pid 12 from matching pid 123.
    const std::string owner = "pid=" + std::to_string(::getpid()) + ",";
    size_t start = 0;
    while (start < listing.size()) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos)
            end = listing.size();
        // State, receive queue, send queue, local address, peer address, process.
        std::istringstream line(listing.substr(start, end - start));
        std::string state, received, sent, local, peer, process;
        line >> state >> received >> sent >> local >> peer >> process;
        if (local + " " == address && process.find(owner) != std::string::npos)
            return true;
        start = end + 1;
    }
    return false;
}

} // namespace rufttest
