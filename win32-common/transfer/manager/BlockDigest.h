// The MD5 of a block file taken from its bytes as they are written into it, on a thread of its
// own beside the packing, so that the block is not read back for its checksum and its first
// upload need not wait for a pass over the whole file. A block whose bytes were not all handed
// over in order (an item written in place, a write cut back) has no digest and is read back.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class BlockDigest {
public:
    // `backlogBytes`: bytes handed over and not yet digested above which Add waits.
    explicit BlockDigest(size_t backlogBytes = 4u << 20);
    // Finishes the work handed over, then stops the thread.
    ~BlockDigest();
    BlockDigest(const BlockDigest&) = delete;
    BlockDigest& operator=(const BlockDigest&) = delete;

    // A new block: what was handed over for an unfinished one is dropped.
    void Begin();
    // The next bytes of the block, in file order.
    void Add(std::string bytes);
    void Add(std::vector<char> bytes);
    // The block's bytes went in otherwise: it gets no digest.
    void Spoil();
    // The block is complete with `length` bytes: its MD5 (32 lowercase hexadecimal digits), or an
    // empty text when it has none (spoiled, or not `length` bytes handed over).
    std::shared_future<std::string> End(int64_t length);

private:
    struct Block;
    // Hands the bytes, which the digest keeps until it has taken them, to the digest's thread.
    template <typename Bytes> void AddOwned(Bytes bytes);
    void Post(size_t bytes, std::function<void()> work);
    void Work(std::stop_token stop);

    const size_t m_backlogLimit;
    std::shared_ptr<Block> m_block; // the block being written, none between blocks
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<std::pair<size_t, std::function<void()>>> m_work;
    size_t m_backlog = 0;
    bool m_stopping = false;
    std::jthread m_thread;
};
