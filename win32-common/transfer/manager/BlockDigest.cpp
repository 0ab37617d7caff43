#include "transfer/manager/BlockDigest.h"

#include "transfer/blocks/FileMD5.h"

struct BlockDigest::Block {
    MD5Context context;
    int64_t length = 0;
    bool spoiled = false;
    std::promise<std::string> digest;
};

BlockDigest::BlockDigest(size_t backlogBytes)
    : m_backlogLimit(backlogBytes), m_thread([this](std::stop_token stop) { Work(stop); }) {}

BlockDigest::~BlockDigest() {
    {
        std::lock_guard guard(m_lock);
        m_stopping = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void BlockDigest::Begin() {
    m_block = std::make_shared<Block>();
}

template <typename Bytes> void BlockDigest::AddOwned(Bytes bytes) {
    if (!m_block || m_block->spoiled)
        return;
    const size_t size = bytes.size();
    Post(size, [block = m_block, bytes = std::move(bytes)] {
        block->context.MD5Update(bytes.data(), bytes.size());
        block->length += static_cast<int64_t>(bytes.size());
    });
}

void BlockDigest::Add(std::string bytes) {
    AddOwned(std::move(bytes));
}

void BlockDigest::Add(std::vector<char> bytes) {
    AddOwned(std::move(bytes));
}

void BlockDigest::Spoil() {
    // Only the packing thread reads or writes the flag before End: the work posted after it is
    // never posted.
    if (m_block)
        m_block->spoiled = true;
}

std::shared_future<std::string> BlockDigest::End(int64_t length) {
    std::shared_ptr<Block> block = std::move(m_block);
    if (!block) {
        std::promise<std::string> none;
        none.set_value(std::string());
        return none.get_future().share();
    }
    std::shared_future<std::string> result = block->digest.get_future().share();
    const bool spoiled = block->spoiled;
    Post(0, [block, length, spoiled] {
        if (spoiled || block->length != length) {
            block->digest.set_value(std::string());
            return;
        }
        unsigned char bytes[16];
        block->context.MD5Final(bytes);
        block->digest.set_value(MD5DigestToHex(bytes));
    });
    return result;
}

void BlockDigest::Post(size_t bytes, std::function<void()> work) {
    std::unique_lock lock(m_lock);
    // A backlog waits for the digest to catch up (one piece always goes in, however large).
    m_changed.wait(lock, [&] { return m_backlog == 0 || m_backlog + bytes <= m_backlogLimit; });
    m_backlog += bytes;
    m_work.emplace_back(bytes, std::move(work));
    lock.unlock();
    m_changed.notify_all();
}

void BlockDigest::Work(std::stop_token) {
    std::unique_lock lock(m_lock);
    for (;;) {
        m_changed.wait(lock, [this] { return m_stopping || !m_work.empty(); });
        if (m_work.empty())
            return; // stopping, and everything handed over is done
        auto [bytes, work] = std::move(m_work.front());
        m_work.pop_front();
        lock.unlock();
        work();
        work = nullptr; // the bytes go before the backlog is counted down
        lock.lock();
        m_backlog -= bytes;
        m_changed.notify_all();
    }
}
