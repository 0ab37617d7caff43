#include "transfer/manager/BlockDigest.h"

#include <fcntl.h>

#include <algorithm>

#include "platform/core/FileDescriptor.h"
#include "transfer/blocks/FileMD5.h"
#include "transfer/manager/PackingWorkers.h"

namespace {

// What a worker reads of a block at once: large enough for few reads, small enough to stay in the
// processor's cache between the read and the digest.
constexpr size_t kReadPiece = 256u << 10;

} // namespace

struct BlockDigest::Block {
    explicit Block(std::string file) : path(std::move(file)) {}

    const std::string path;
    // The worker's side; one worker at a time holds the block (`queued`).
    platform::FileDescriptor file;
    MD5Context context;
    int64_t digested = 0;
    bool unreadable = false;
    // Guarded by the digest's lock.
    int64_t available = 0; // bytes final in the file
    bool queued = false;   // waiting for a worker or held by one
    bool ended = false;
    int64_t length = 0;   // the length it ended with
    bool dropped = false; // begun again before it ended: no one waits for it
    std::promise<std::string> digest;
};

BlockDigest::BlockDigest(int workers, int64_t batchBytes) : m_batchBytes(std::max<int64_t>(batchBytes, 1)) {
    for (int i = 0; i < std::max(workers, 1); ++i)
        m_workers.emplace_back([this] { Work(); });
}

BlockDigest::~BlockDigest() {
    if (m_block) {
        std::lock_guard guard(m_lock);
        m_block->dropped = true;
    }
    {
        std::lock_guard guard(m_lock);
        m_stopping = true;
    }
    m_workReady.notify_all();
    m_workers.clear(); // joins
}

int BlockDigest::WorkersFor(unsigned cores) {
    return PackingWorkersFor(cores);
}

void BlockDigest::Begin(const std::string& path) {
    if (m_block) {
        std::lock_guard guard(m_lock);
        m_block->dropped = true;
    }
    m_block = std::make_shared<Block>(path);
    m_extended = 0;
    m_handedOver = 0;
}

void BlockDigest::Extend(int64_t length) {
    if (!m_block || length <= m_extended)
        return;
    m_extended = length;
    if (m_extended - m_handedOver >= m_batchBytes)
        HandOver(false, 0);
}

std::shared_future<std::string> BlockDigest::End(int64_t length) {
    if (!m_block) {
        std::promise<std::string> none;
        none.set_value(std::string());
        return none.get_future().share();
    }
    std::shared_future<std::string> result = m_block->digest.get_future().share();
    HandOver(true, length);
    m_block.reset();
    return result;
}

void BlockDigest::HandOver(bool ending, int64_t length) {
    bool wake = false;
    {
        std::lock_guard guard(m_lock);
        m_block->available = m_extended;
        if (ending) {
            m_block->ended = true;
            m_block->length = length;
        }
        if (!m_block->queued) {
            m_block->queued = true;
            m_ready.push_back(m_block);
            wake = true;
        }
    }
    m_handedOver = m_extended;
    // A block already held by a worker is seen by it before it lets the block go.
    if (wake)
        m_workReady.notify_one();
}

void BlockDigest::Work() {
    // The worker's read buffer serves every block it digests: its pages are had once.
    std::vector<char> buffer(kReadPiece);
    std::unique_lock lock(m_lock);
    for (;;) {
        m_workReady.wait(lock, [this] { return m_stopping || !m_ready.empty(); });
        if (m_ready.empty())
            return; // stopping, and every block handed over is done
        std::shared_ptr<Block> block = std::move(m_ready.front());
        m_ready.pop_front();
        Digest(lock, block, buffer);
    }
}

void BlockDigest::Digest(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Block>& block,
                         std::vector<char>& buffer) {
    for (;;) {
        const bool wasted = block->dropped || block->unreadable;
        const int64_t available = block->available;
        if (!wasted && block->digested < available) {
            // Reading and digesting go on outside the lock; the packing may hand more over meanwhile.
            lock.unlock();
            if (!block->file.Valid())
                block->file =
                    platform::FileDescriptor(::open(block->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
            if (!block->file.Valid()) {
                block->unreadable = true;
            } else {
                while (block->digested < available) {
                    const size_t want = static_cast<size_t>(
                        std::min<int64_t>(available - block->digested, static_cast<int64_t>(buffer.size())));
                    const int64_t got = platform::ReadUpTo(block->file.Get(), buffer.data(), want);
                    if (got != static_cast<int64_t>(want)) {
                        block->unreadable = true; // cut short or failed: the sender reads it itself
                        break;
                    }
                    block->context.MD5Update(buffer.data(), want);
                    block->digested += static_cast<int64_t>(want);
                }
            }
            lock.lock();
            continue;
        }
        if (!block->ended) {
            // Caught up: the next hand-over queues it again.
            block->queued = false;
            if (wasted)
                block->file.Close();
            return;
        }
        // Ended, and everything handed over is read (or nothing more will be).
        const bool trustworthy = !wasted && block->digested == block->length;
        lock.unlock();
        block->file.Close();
        std::string text;
        if (trustworthy) {
            unsigned char bytes[16];
            block->context.MD5Final(bytes);
            text = MD5DigestToHex(bytes);
        }
        block->digest.set_value(std::move(text));
        lock.lock();
        return;
    }
}
