// Sends the block actions' reports to the server from a thread of its own, in the order they are
// posted, through one connection object kept for all of them (so a resumed TLS session serves
// each), while the blocks go on unpacking. A report whose reply the action needs (the series'
// tag changes, an error report whose result is logged) is waited for; the others are not.
// Its end sends every report posted before (the download ends it before it completes the
// transfer). After a cancel the reports still queued are dropped, as a cancelled action would not
// have sent them; a dropped or failed report answers with no HTTP result.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class CZantroConnect;
class TransferJobOwner;

class BlockReporter {
public:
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
    };

    // `manager`: where refused reports are noted (may be null). `cancelled`: true once the transfer
    // is cancelled; queued reports are dropped from then on.
    BlockReporter(TransferJobOwner* manager, std::function<bool()> cancelled);
    // Sends every report posted before (drops them after a cancel), then ends the thread.
    ~BlockReporter();
    BlockReporter(const BlockReporter&) = delete;
    BlockReporter& operator=(const BlockReporter&) = delete;

    // Queues a report; `connection` makes the reports' connection when none is made yet (the
    // first poster's settings serve all). The future holds the reply once it was sent.
    std::future<Reply> Post(Request request,
                            const std::function<std::unique_ptr<CZantroConnect>()>& connection);

private:
    struct Queued {
        Request request;
        std::promise<Reply> reply;
    };
    void Run();
    Reply Send(const Request& request);

    TransferJobOwner* m_manager;
    std::function<bool()> m_cancelled;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<Queued> m_queue;
    bool m_ending = false;
    // Used by the reporter's thread only once made.
    std::unique_ptr<CZantroConnect> m_connection;
    std::thread m_thread;
};
