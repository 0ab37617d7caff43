#include "transfer/download/BlockReporter.h"

#include "transfer/download/DownloadBlockFailures.h"
#include "transfer/http/CZantroConnect.h"

BlockReporter::BlockReporter(TransferJobOwner* manager, std::function<bool()> cancelled)
    : m_manager(manager), m_cancelled(std::move(cancelled)) {
    m_senders.reserve(kSenders);
    for (size_t i = 0; i < kSenders; ++i)
        m_senders.emplace_back([this] { Run(); });
}

// Sends what is still queued (drops it after a cancel), runs the work, and ends the threads.
BlockReporter::~BlockReporter() {
    {
        std::lock_guard guard(m_lock);
        m_ending = true;
    }
    m_changed.notify_all();
    m_senders.clear();
}

std::future<BlockReporter::Reply> BlockReporter::Post(const std::string& lane, Request request,
                                                      const ConnectionMaker& connection) {
    std::unique_lock guard(m_lock);
    for (; connection && m_connectionsMade < kSenders; ++m_connectionsMade)
        m_idleConnections.push_back(connection());
    m_queue.push_back(Queued{lane, std::move(request), {}, {}});
    std::future<Reply> reply = m_queue.back().reply.get_future();
    guard.unlock();
    m_changed.notify_all();
    return reply;
}

void BlockReporter::After(const std::string& lane, std::function<void()> work) {
    {
        std::lock_guard guard(m_lock);
        m_queue.push_back(Queued{lane, std::nullopt, std::move(work), {}});
    }
    m_changed.notify_all();
}

std::deque<BlockReporter::Queued>::iterator BlockReporter::NextReady() {
    // Only the first item of a lane may go: a lane found busy or passed over stays so for the rest
    // of the queue.
    std::set<std::string> passed;
    for (auto item = m_queue.begin(); item != m_queue.end(); ++item) {
        if (m_busyLanes.contains(item->lane) || passed.contains(item->lane))
            continue;
        if (!item->request || !m_idleConnections.empty() || m_connectionsMade == 0)
            return item;
        passed.insert(item->lane);
    }
    return m_queue.end();
}

void BlockReporter::Run() {
    std::unique_lock guard(m_lock);
    for (;;) {
        auto ready = m_queue.end();
        m_changed.wait(guard, [&] {
            ready = NextReady();
            return ready != m_queue.end() || (m_ending && m_queue.empty());
        });
        if (ready == m_queue.end())
            return;
        Queued next = std::move(*ready);
        m_queue.erase(ready);
        m_busyLanes.insert(next.lane);
        guard.unlock();
        Carry(next);
        guard.lock();
        m_busyLanes.erase(next.lane);
        m_changed.notify_all();
    }
}

// Sends the report (or drops it) and answers it, or runs the work; on a sender, without the lock.
void BlockReporter::Carry(Queued& next) {
    if (!next.request) {
        try {
            next.work();
        } catch (...) {
            // What the work could not do it reports itself; the other lanes go on.
        }
        return;
    }
    std::unique_ptr<CZantroConnect> connection;
    {
        std::lock_guard guard(m_lock);
        if (!m_idleConnections.empty()) {
            connection = std::move(m_idleConnections.back());
            m_idleConnections.pop_back();
        }
    }
    Reply reply;
    if (connection && !(m_cancelled && m_cancelled())) {
        try {
            reply = Send(*connection, *next.request);
        } catch (...) {
            // A report that could not be made has no answer, as a refused one.
            reply = Reply{};
        }
    }
    if (connection) {
        std::lock_guard guard(m_lock);
        m_idleConnections.push_back(std::move(connection));
    }
    next.reply.set_value(std::move(reply));
}

BlockReporter::Reply BlockReporter::Send(CZantroConnect& connection, const Request& request) {
    static const char* const where = "CParseVRKFileAction::Execute";
    Reply reply;
    struct TriesBack {
        CZantroConnect& connection;
        int limit;
        ~TriesBack() { connection.ErrorLimit = limit; }
    } triesBack{connection, connection.ErrorLimit};
    if (request.errorLimit != 0)
        connection.ErrorLimit = request.errorLimit;
    reply.body = request.post ? connection.APIPost(where, connection.StreamCZantroAccessManager.get(),
                                                   request.path, request.body)
                              : connection.APIGet(where, connection.StreamCZantroAccessManager.get(),
                                                  request.path, request.body);
    reply.httpResult = connection.HttpResult;
    if (request.post && !request.blockId.empty()) {
        DownloadBlockFailures::NoteReportReply(m_manager, request.blockId, reply.httpResult);
    }
    return reply;
}
