// What the RUFT manager's tests share: a tvcp stand-in placed where the manager finds it, with its
// configuration, and a callback that records every event with its snapshots.
#pragma once

#include "ruft/manager/Manager.h"
#include "ruft/manager/ManagerExceptions.h"
#include "ruft/manager/Stats.h"

#include "tools/testsupport/TestSupport.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace rufttest {

// A folder with the tvcp stand-in at "opt/bin/tvcp" and its configuration beside it, found first
// on PATH; the temporary folder (logs, list files) and the server folder "server/" are inside it.
// Everything is restored and removed with the object.
class TvcpPlace {
public:
    // `faults`: the JSON object of fault knobs ("{}" for none).
    explicit TvcpPlace(const std::string& faults = "{}");
    ~TvcpPlace();
    TvcpPlace(const TvcpPlace&) = delete;
    TvcpPlace& operator=(const TvcpPlace&) = delete;

    // The fault knobs of every host without knobs of its own.
    void SetFaults(const std::string& faults);
    // Another host, served from the same server folder, with fault knobs of its own.
    void AddHost(const std::string& host, const std::string& faults);
    // The server folder of the stand-in's host (by default ServerFolder()).
    void SetServerFolder(const std::string& folder);
    const std::string& path() const { return m_folder.path(); }
    std::string operator/(const std::string& name) const { return m_folder / name; }
    std::string ServerFolder() const { return m_folder / "server"; }
    std::string BinFolder() const { return m_folder / "opt/bin"; }
    // The manager's log so far.
    std::string Log() const;
    // What the stand-in's runs so far found open beyond standard input, output and error when they
    // started: the number of runs, and one "N TARGET" line per descriptor a run inherited.
    struct Descriptors {
        int runs = 0;
        std::vector<std::string> inherited;
    };
    Descriptors InheritedDescriptors() const;

    static constexpr const char* kHost = "ruft.example.test";

private:
    void WriteConfig();

    testsupport::TempFolder m_folder{"ruft-manager"};
    std::string m_faults;
    std::string m_serverFolder;
    std::vector<std::pair<std::string, std::string>> m_hosts;
    std::string m_oldPath;
    std::string m_oldTmp;
    bool m_hadTmp = false;
};

struct RecordedEvent {
    int32_t event;
    Tarvo::RuftManager::JobStats job;
    Tarvo::RuftManager::FileStats file;
};

// A callback that records what it is given; its clones share the record.
class EventRecorder : public Tarvo::RuftManager::Functor {
public:
    EventRecorder();
    std::unique_ptr<Functor> Clone() const override;
    void Invoke(int32_t event, const Tarvo::RuftManager::JobStats* jobStats,
                const Tarvo::RuftManager::FileStats* fileStats) override;
    bool Equals(const Functor& other) const override;

    // Runs during each call, before the event is recorded (may throw).
    void SetAction(std::function<void(int32_t)> action);
    std::vector<RecordedEvent> Events() const;
    std::vector<int32_t> Numbers() const;
    // Waits (real time, at most `limit`) until an event of number `event` has been recorded `count`
    // times; false when it did not happen.
    bool WaitFor(int32_t event, size_t count = 1,
                 std::chrono::milliseconds limit = testsupport::kWaitGuard) const;
    // Waits (real time) until any of the events has been recorded.
    bool WaitForAny(const std::vector<int32_t>& any,
                    std::chrono::milliseconds limit = testsupport::kWaitGuard) const;

private:
    struct Record {
        mutable std::mutex mutex;
        mutable std::condition_variable changed;
        std::vector<RecordedEvent> events;
        std::function<void(int32_t)> action;
    };
    explicit EventRecorder(std::shared_ptr<Record> record) : m_record(std::move(record)) {}
    std::shared_ptr<Record> m_record;
};

// An order of a local and a remote location (the stand-in's host, user "radiology", password
// "s3cret"), upload or download, with no paths and default parameters.
struct Order {
    explicit Order(bool download = false, ::XferParams parameters = {},
                   const std::string& host = TvcpPlace::kHost);
    std::unique_ptr<Tarvo::RuftManager::Location> local;
    std::unique_ptr<Tarvo::RuftManager::Location> remote;
    ::XferParams params;
    Tarvo::RuftManager::RuftJobOrder order;
};

// The message of the manager exception of class E that `action` throws; a text saying what
// happened instead otherwise.
template <class E, class F> std::string ThrownMessage(F action) {
    try {
        action();
    } catch (const E& e) {
        return e.GetMessage();
    } catch (...) {
        return "<another exception>";
    }
    return "<nothing thrown>";
}

// `size` pseudo-random bytes, the same for the same seed.
std::string Bytes(size_t size, unsigned seed);

// The ids of this test program's processes (tvcp started from a TvcpPlace) whose command line
// holds `text` as one argument.
std::vector<int> ProcessesWithArgument(const std::string& text);
// True when this process still holds a TCP socket whose local end is 127.0.0.1:`port` (the
// listener or an accepted connection), as `ss` reports it.
bool ProcessHoldsSocketOnPort(int port);

} // namespace rufttest
