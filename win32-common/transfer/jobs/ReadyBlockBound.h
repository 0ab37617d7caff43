// Bounds the blocks that one stage of a transfer has made ready and the next has not yet taken on.
// A job takes a place before it starts on a block, and the block keeps the place until the next
// stage is done with it; with every place taken, the next job waits for one. So one stage runs only
// as far ahead of the other as the bound allows, and the memory or scratch space of its blocks with
// it.
// - Upload: a compression holds a place (its compressor's work areas are held only while it has
//   one) until a sender starts on its block. A sender that finishes a block and finds none ready
//   while compressions wait for room is faster than the bound lets the compressors be: the bound
//   then grows by one place (up to the compressors there are).
// - Download: a fetch holds a place from before it starts until its block's verdict is in (the
//   block unpacked, or failed, or fetched again), so the fetches run ahead of the unpacking by a
//   bounded number of block files.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

class ReadyBlockBound {
public:
    // One block's place; gives it back when released or destroyed. Empty when none was had.
    class Place {
    public:
        Place() = default;
        Place(Place&& other) noexcept : m_bound(other.m_bound) { other.m_bound = nullptr; }
        Place& operator=(Place&& other) noexcept;
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        ~Place() { Release(); }

        explicit operator bool() const { return m_bound != nullptr; }
        void Release();

    private:
        friend class ReadyBlockBound;
        explicit Place(ReadyBlockBound* bound) : m_bound(bound) {}
        ReadyBlockBound* m_bound = nullptr;
    };

    // `bound` places (at least one).
    explicit ReadyBlockBound(int bound = 1);
    ReadyBlockBound(const ReadyBlockBound&) = delete;
    ReadyBlockBound& operator=(const ReadyBlockBound&) = delete;

    // Sets the places for the run and opens the bound again (the count of taken places stays).
    void Open(int bound);
    // Wakes every waiter; until Open, Take gives nothing.
    void Close();
    // One place more, unless the bound has `most` already: true when it grew.
    bool Widen(int most);

    // Waits for a free place: the place, or an empty one once the bound is closed or `stopped()`
    // holds (looked at every `slice` of the process's clock, for stops nobody announces).
    Place Take(const std::function<bool()>& stopped);

    int Bound() const;
    // Places taken now, and the most ever taken at once.
    int Taken() const;
    int MostTaken() const;
    // Takes waiting for a place now.
    int Waiting() const;

private:
    void Give();

    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    int m_bound;
    int m_taken = 0;
    int m_mostTaken = 0;
    int m_waiting = 0;
    bool m_closed = false;
};
