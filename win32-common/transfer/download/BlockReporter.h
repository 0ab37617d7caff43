// Sends the block actions' reports to the server from threads of its own while the blocks go on
// unpacking. The reports of one block (its lane) go out one after another, in the order they are
// posted; the lanes of different blocks go side by side, on up to kSenders threads, each with a
// connection object of its own (made from the first poster's settings, so that a resumed TLS
// session serves each report). A report whose reply the action needs (the series' tag changes, an
// error report whose result is logged) is waited for; the others are not. Work posted with After
// runs once the reports posted before it in its lane have gone: a block's completion follows its
// reports without its unpacker waiting for them.
// Its end sends every report posted before (the download ends it before it completes the
// transfer). After a cancel the reports still queued are dropped, as a cancelled action would not
// have sent them; a dropped or failed report answers with no HTTP result. Work posted with After
// runs after a cancel too.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

class CZantroConnect;
class TransferJobOwner;

class BlockReporter {
public:
    // Most reports on their way at once (one a lane). Two keep the unpacking from waiting on the
    // reports; more only add connections the server handles side by side with the blocks' own.
    static constexpr size_t kSenders = 2;

    struct Reply {
        int httpResult = 0;
        std::string body;
    };
    struct Request {
        bool post = true;
        std::string path;
        std::string body;
        // Whose refusal is noted for the transfer's end (POSTs only; empty: none).
        std::string blockId;
        // How many tries the connection makes of it (ErrorLimit); 0 keeps the connection's own. A
        // request whose asker tries again itself takes 1.
        int errorLimit = 0;
    };
    using ConnectionMaker = std::function<std::unique_ptr<CZantroConnect>()>;

    // `manager`: where refused reports are noted (may be null). `cancelled`: true once the transfer
    // is cancelled; queued reports are dropped from then on.
    BlockReporter(TransferJobOwner* manager, std::function<bool()> cancelled);
    // Sends every report posted before (drops them after a cancel), runs the work posted, then
    // ends the threads.
    ~BlockReporter();
    BlockReporter(const BlockReporter&) = delete;
    BlockReporter& operator=(const BlockReporter&) = delete;

    // Queues a report in `lane` (a block's id); `connection` makes the senders' connection objects
    // while they are not all made (the first poster's settings serve all). The future holds the
    // reply once it was sent.
    std::future<Reply> Post(const std::string& lane, Request request, const ConnectionMaker& connection);
    // Runs `work` on a sender once every report posted before in `lane` has gone or was dropped.
    void After(const std::string& lane, std::function<void()> work);

private:
    struct Queued {
        std::string lane;
        // A report to send, or else work to run.
        std::optional<Request> request;
        std::function<void()> work;
        std::promise<Reply> reply;
    };
    void Run();
    // The first queued item whose lane has nothing on its way; end() when none may go now.
    std::deque<Queued>::iterator NextReady();
    void Carry(Queued& next);
    Reply Send(CZantroConnect& connection, const Request& request);

    TransferJobOwner* m_manager;
    std::function<bool()> m_cancelled;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<Queued> m_queue;
    // The lanes with a report or work on its way.
    std::set<std::string> m_busyLanes;
    // The connection objects made, and those no sender is using.
    size_t m_connectionsMade = 0;
    std::vector<std::unique_ptr<CZantroConnect>> m_idleConnections;
    bool m_ending = false;
    std::vector<std::jthread> m_senders;
};
