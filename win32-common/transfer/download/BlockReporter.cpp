#include "transfer/download/BlockReporter.h"

#include "transfer/download/DownloadBlockFailures.h"
#include "transfer/http/CZantroConnect.h"

BlockReporter::BlockReporter(TransferJobOwner* manager, std::function<bool()> cancelled)
    : m_manager(manager), m_cancelled(std::move(cancelled)) {
    m_thread = std::thread([this] { Run(); });
}

// Sends what is still queued (drops it after a cancel) and ends the thread.
BlockReporter::~BlockReporter() {
    {
        std::lock_guard guard(m_lock);
        m_ending = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

std::future<BlockReporter::Reply>
BlockReporter::Post(Request request, const std::function<std::unique_ptr<CZantroConnect>()>& connection) {
    std::unique_lock guard(m_lock);
    if (!m_connection && connection) {
        m_connection = connection();
    }
    m_queue.push_back(Queued{std::move(request), {}});
    std::future<Reply> reply = m_queue.back().reply.get_future();
    guard.unlock();
    m_changed.notify_all();
    return reply;
}

void BlockReporter::Run() {
    std::unique_lock guard(m_lock);
    for (;;) {
        m_changed.wait(guard, [this] { return m_ending || !m_queue.empty(); });
        if (m_queue.empty()) {
            return;
        }
        Queued next = std::move(m_queue.front());
        m_queue.pop_front();
        guard.unlock();
        const bool dropped = (m_cancelled && m_cancelled()) || !m_connection;
        Reply reply;
        if (!dropped) {
            try {
                reply = Send(next.request);
            } catch (...) {
                // A report that could not be made has no answer, as a refused one.
                reply = Reply{};
            }
        }
        next.reply.set_value(std::move(reply));
        guard.lock();
    }
}

BlockReporter::Reply BlockReporter::Send(const Request& request) {
    CZantroConnect& connection = *m_connection;
    static const char* const where = "CParseVRKFileAction::Execute";
    Reply reply;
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
