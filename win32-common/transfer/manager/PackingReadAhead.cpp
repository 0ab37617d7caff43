#include "transfer/manager/PackingReadAhead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <utility>

#include "platform/core/FileDescriptor.h"
#include "transfer/blocks/FileMD5.h"
#include "transfer/manager/PackingWorkers.h"

// Storage of dropped files, kept up to a bound of bytes for the files read next.
struct PackingReadAhead::Spares {
    explicit Spares(size_t bound) : bound(bound) {}

    // Storage for `size` bytes: the smallest kept that is large enough, else new.
    Bytes Take(size_t size, const std::shared_ptr<Spares>& self) {
        Bytes bytes;
        if (size >= kSmallest) {
            std::lock_guard guard(lock);
            const auto fit = kept.lower_bound(size);
            if (fit != kept.end()) {
                bytes.m_capacity = fit->first;
                bytes.m_storage = std::move(fit->second);
                keptBytes -= fit->first;
                kept.erase(fit);
            }
        }
        if (!bytes.m_storage) {
            // Storage to be kept is rounded up, so that files of about the same size share it.
            bytes.m_capacity =
                size < kSmallest ? std::max<size_t>(size, 1) : (size + kGrain - 1) / kGrain * kGrain;
            bytes.m_storage = std::make_unique_for_overwrite<char[]>(bytes.m_capacity);
        }
        bytes.m_spares = self;
        bytes.m_size = size;
        return bytes;
    }

    void Give(std::unique_ptr<char[]> storage, size_t capacity) {
        // Small storage goes back to the allocator, which hands it out again as it is; what it
        // would map afresh for every file is kept.
        if (capacity < kSmallest)
            return;
        std::lock_guard guard(lock);
        if (keptBytes + capacity > bound)
            return; // freed on the way out
        kept.emplace(capacity, std::move(storage));
        keptBytes += capacity;
    }

    static constexpr size_t kGrain = 4096;
    static constexpr size_t kSmallest = 128u << 10;
    const size_t bound;
    std::mutex lock;
    std::multimap<size_t, std::unique_ptr<char[]>> kept; // by capacity
    size_t keptBytes = 0;
};

PackingReadAhead::Bytes::Bytes(Bytes&& other) noexcept
    : m_spares(std::move(other.m_spares)), m_storage(std::move(other.m_storage)),
      m_capacity(std::exchange(other.m_capacity, 0)), m_size(std::exchange(other.m_size, 0)) {}

PackingReadAhead::Bytes& PackingReadAhead::Bytes::operator=(Bytes&& other) noexcept {
    if (this != &other) {
        GiveBack();
        m_spares = std::move(other.m_spares);
        m_storage = std::move(other.m_storage);
        m_capacity = std::exchange(other.m_capacity, 0);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

PackingReadAhead::Bytes::~Bytes() {
    GiveBack();
}

void PackingReadAhead::Bytes::GiveBack() {
    if (m_spares && m_storage)
        m_spares->Give(std::move(m_storage), m_capacity);
    m_storage.reset();
    m_spares.reset();
    m_capacity = 0;
    m_size = 0;
}

PackingReadAhead::PackingReadAhead(std::vector<std::string> paths, int workers, size_t budgetBytes)
    : m_budget(budgetBytes), m_largestFile(budgetBytes / 8), m_spares(std::make_shared<Spares>(budgetBytes)) {
    for (std::string& path : paths) {
        Entry entry;
        entry.path = std::move(path);
        m_entries.push_back(std::move(entry));
    }
    for (int i = 0; i < workers; ++i)
        m_workers.emplace_back([this] { Work(); });
}

PackingReadAhead::~PackingReadAhead() {
    {
        std::lock_guard guard(m_lock);
        m_stopping = true;
    }
    m_workReady.notify_all();
    m_fileReady.notify_all();
    m_workers.clear(); // joins
}

int PackingReadAhead::WorkersFor(unsigned cores) {
    return PackingWorkersFor(cores);
}

namespace {

// A worker reads small files in runs of about this many bytes (judged by the last file it read),
// at most kRunFiles at once: one hand-over, and at most one wake-up of the packing, for each run.
constexpr size_t kRunBytes = 256u << 10;
constexpr size_t kRunFiles = 32;

} // namespace

void PackingReadAhead::Work() {
    size_t lastSize = kRunBytes; // the first run is one file
    std::unique_lock guard(m_lock);
    for (;;) {
        // The next files in order, once the files held leave room (or nothing is held).
        ++m_workersWaiting;
        m_workReady.wait(guard, [this] {
            return m_stopping || m_nextToRead >= m_firstIndex + m_entries.size() || m_held < m_budget;
        });
        --m_workersWaiting;
        if (m_stopping || m_nextToRead >= m_firstIndex + m_entries.size())
            return;
        if (m_nextToRead < m_firstIndex)
            m_nextToRead = m_firstIndex; // the packing has gone past these
        const size_t first = m_nextToRead;
        const size_t end = m_firstIndex + m_entries.size();
        const size_t count = std::min(
            {end - first, kRunFiles, std::max<size_t>(1, kRunBytes / std::max<size_t>(lastSize, 1))});
        m_nextToRead += count;
        std::vector<std::string> paths;
        paths.reserve(count);
        for (size_t index = first; index < first + count; ++index) {
            Entry& entry = m_entries[index - m_firstIndex];
            entry.state = State::Reading;
            paths.push_back(entry.path);
        }
        // Another worker may start on the files after these while there is room.
        if (m_workersWaiting > 0 && m_held < m_budget && m_nextToRead < end)
            m_workReady.notify_one();
        guard.unlock();
        std::vector<std::optional<File>> files;
        files.reserve(count);
        for (const std::string& path : paths) {
            files.push_back(ReadWhole(path));
            if (files.back())
                lastSize = files.back()->bytes.size();
        }
        guard.lock();
        Publish(first, files);
    }
}

void PackingReadAhead::Publish(size_t first, std::vector<std::optional<File>>& files) {
    for (size_t n = 0; n < files.size(); ++n) {
        const size_t index = first + n;
        // The entry may have been dropped meanwhile (the packing went past it).
        if (index < m_firstIndex)
            continue;
        Entry& done = m_entries[index - m_firstIndex];
        if (files[n]) {
            m_held += files[n]->bytes.size();
            done.file = std::move(*files[n]);
            done.state = State::Read;
        } else {
            done.state = State::NotRead;
        }
    }
    if (m_packingWaits && !m_entries.empty() && m_entries.front().state != State::Reading &&
        m_entries.front().state != State::Waiting)
        m_fileReady.notify_one();
}

void PackingReadAhead::WakeWorkerForRoom() {
    // Below three quarters of the budget: a worker that stopped at the budget does not wake for
    // every small file taken.
    if (m_workersWaiting > 0 && m_held <= m_budget - m_budget / 4 &&
        m_nextToRead < m_firstIndex + m_entries.size())
        m_workReady.notify_one();
}

std::optional<PackingReadAhead::File> PackingReadAhead::ReadWhole(const std::string& path) const {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat status {};
    std::optional<File> file;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
        static_cast<uint64_t>(status.st_size) <= m_largestFile) {
        File read;
        read.bytes = m_spares->Take(static_cast<size_t>(status.st_size), m_spares);
        // Unreadable, or shorter than it was a moment ago: left to the packing.
        const bool failed = platform::ReadUpTo(fd, read.bytes.data(), read.bytes.size()) !=
                            static_cast<int64_t>(read.bytes.size());
        if (!failed) {
            read.md5 = ComputeBufferMD5(read.bytes.data(), read.bytes.size());
            file = std::move(read);
        }
    }
    ::close(fd);
    return file;
}

std::optional<PackingReadAhead::File> PackingReadAhead::Take(size_t index, const std::string& path) {
    std::unique_lock guard(m_lock);
    if (index < m_firstIndex)
        return std::nullopt; // taken before (a retry of the same file)
    // Files before this one were never packed from here: they go.
    while (m_firstIndex < index && !m_entries.empty()) {
        if (m_entries.front().state == State::Read)
            m_held -= m_entries.front().file.bytes.size();
        m_entries.pop_front();
        ++m_firstIndex;
    }
    // What was dropped may leave room; the file asked for may not be read yet.
    WakeWorkerForRoom();
    if (m_entries.empty() || m_entries.front().path != path)
        return std::nullopt;
    m_packingWaits = true;
    m_fileReady.wait(guard, [this] {
        const State state = m_entries.front().state;
        return m_stopping || state == State::Read || state == State::NotRead;
    });
    m_packingWaits = false;
    Entry entry = std::move(m_entries.front());
    m_entries.pop_front();
    ++m_firstIndex;
    std::optional<File> file;
    if (entry.state == State::Read) {
        m_held -= entry.file.bytes.size();
        file = std::move(entry.file);
    }
    WakeWorkerForRoom();
    return file;
}
