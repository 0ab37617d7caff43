// Reads the files of an upload ahead of the packing, on worker threads, each whole into memory
// with its MD5, so that taking the files' MD5s (the most costly step of packing) runs on several
// cores while the upload thread writes the blocks. Files are read in packing order; the bytes held
// at once stay near a budget (each worker may finish one more file), and a file larger than an
// eighth of it is left to be read where it is packed, as is any file that cannot be read here
// (its failure is the packing's to report). Small files are read in runs, each run handed over at
// once, and a hand-off wakes only the thread it is for: the packing when the file it waits for is
// there, one worker when the files held leave room again.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class PackingReadAhead {
    struct Spares;

public:
    // A file's bytes. The storage of a large file goes back to the read-ahead when they are
    // dropped, and a later file is read into it: memory the process already has is written again
    // instead of fresh pages being asked of the system for every file (each fresh page is a fault,
    // many times dearer than the copy into it on a virtual machine); a small file's goes back to
    // the allocator, which reuses it as it is. Nothing is cleared before the read.
    class Bytes {
    public:
        Bytes() = default;
        Bytes(Bytes&& other) noexcept;
        Bytes& operator=(Bytes&& other) noexcept;
        Bytes(const Bytes&) = delete;
        Bytes& operator=(const Bytes&) = delete;
        ~Bytes();

        const char* data() const { return m_storage.get(); }
        char* data() { return m_storage.get(); }
        size_t size() const { return m_size; }
        const char* begin() const { return data(); }
        const char* end() const { return data() + m_size; }

    private:
        friend class PackingReadAhead;
        void GiveBack();

        std::shared_ptr<Spares> m_spares;
        std::unique_ptr<char[]> m_storage;
        size_t m_capacity = 0;
        size_t m_size = 0;
    };

    // A file read ahead: its bytes and their MD5 (32 lowercase hexadecimal digits).
    struct File {
        Bytes bytes;
        std::string md5;
    };

    // Starts `workers` threads reading `paths` (in packing order) with at most `budgetBytes` held.
    PackingReadAhead(std::vector<std::string> paths, int workers, size_t budgetBytes);
    // Stops the workers (a read in progress ends first) and drops what was not taken.
    ~PackingReadAhead();
    PackingReadAhead(const PackingReadAhead&) = delete;
    PackingReadAhead& operator=(const PackingReadAhead&) = delete;

    // The file at `index` of the list when it was read ahead, waiting for it when it is being
    // read; nothing when it was not (too large, unreadable), is not `path`, or was taken before.
    // Files before `index` that were never taken are dropped.
    std::optional<File> Take(size_t index, const std::string& path);

    // Workers for a machine with `cores` processors: a quarter of them, one at least, four at
    // most (PackingWorkers.h).
    static int WorkersFor(unsigned cores);

private:
    enum class State { Waiting, Reading, Read, NotRead };
    struct Entry {
        std::string path;
        State state = State::Waiting;
        File file;
    };

    void Work();
    // Hands the files read of a run over; wakes the packing when it waits for one of them.
    void Publish(size_t first, std::vector<std::optional<File>>& files);
    // Wakes a worker waiting for room once the files held are well below the budget.
    void WakeWorkerForRoom();
    // Reads one file whole with its MD5; nothing when it is too large or cannot be read.
    std::optional<File> ReadWhole(const std::string& path) const;

    const size_t m_budget;
    const size_t m_largestFile;
    // Storage of files dropped, for the next ones read; shared with the bytes handed out, which
    // may outlive the read-ahead.
    const std::shared_ptr<Spares> m_spares;
    std::mutex m_lock;
    std::condition_variable m_workReady; // workers: a file to read and room to hold it
    std::condition_variable m_fileReady; // the packing: the file it waits for is read
    int m_workersWaiting = 0;
    bool m_packingWaits = false;
    std::deque<Entry> m_entries; // from the first file not taken yet
    size_t m_firstIndex = 0;     // list index of m_entries.front()
    size_t m_nextToRead = 0;     // list index of the next file a worker takes
    size_t m_held = 0;           // bytes read and not yet taken
    bool m_stopping = false;
    std::vector<std::jthread> m_workers;
};
