// The MD5s of the upload's block files, taken while the blocks are packed: each block is read back
// from the page cache in pieces as its items are completed, so that its first upload need not wait
// for a pass over the whole file. Blocks are independent, so several are digested side by side on
// a few worker threads while the packing goes on; the packing never waits for a digest. A block
// that ends other than as it was handed over, or cannot be read, has no digest and is read back by
// its sender.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class BlockDigest {
public:
    // `workers` threads digest blocks side by side; a worker is woken for a block once
    // `batchBytes` of it are ready (or it ends), not for every item.
    explicit BlockDigest(int workers = WorkersFor(std::thread::hardware_concurrency()),
                         int64_t batchBytes = 1 << 20);
    // Finishes the blocks that were ended, then stops the workers.
    ~BlockDigest();
    BlockDigest(const BlockDigest&) = delete;
    BlockDigest& operator=(const BlockDigest&) = delete;

    // A new block file at `path`: an unfinished block before it is dropped.
    void Begin(const std::string& path);
    // The block file's first `length` bytes are written and final (items complete): they may be
    // read for the digest from now on.
    void Extend(int64_t length);
    // The block is complete with `length` bytes: its MD5 (32 lowercase hexadecimal digits), or an
    // empty text when it has none (not `length` bytes handed over, or unreadable).
    std::shared_future<std::string> End(int64_t length);

    // Workers for a machine with `cores` processors: a quarter of them, one at least, four at
    // most (PackingWorkers.h).
    static int WorkersFor(unsigned cores);

private:
    struct Block;
    // Tells the workers how far the current block may be read; wakes one when it needs one.
    void HandOver(bool ending, int64_t length);
    void Work();
    // Reads and digests what was handed over of `block` and finishes it when it ended.
    void Digest(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Block>& block,
                std::vector<char>& buffer);

    const int64_t m_batchBytes;
    // The packing thread's own view of the block being written.
    std::shared_ptr<Block> m_block;
    int64_t m_extended = 0;   // bytes final in the block file
    int64_t m_handedOver = 0; // bytes the workers were told of

    std::mutex m_lock;
    std::condition_variable m_workReady; // workers wait here for a block to digest
    std::deque<std::shared_ptr<Block>> m_ready;
    bool m_stopping = false;
    std::vector<std::jthread> m_workers;
};
