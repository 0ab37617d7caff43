#include "transfer/manager/PackingReadAhead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/core/FileDescriptor.h"
#include "transfer/blocks/FileMD5.h"

PackingReadAhead::PackingReadAhead(std::vector<std::string> paths, int workers, size_t budgetBytes)
    : m_budget(budgetBytes), m_largestFile(budgetBytes / 8) {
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
    m_changed.notify_all();
    m_workers.clear(); // joins
}

int PackingReadAhead::WorkersFor(unsigned cores) {
    return std::clamp(static_cast<int>(std::min(cores, 64u) / 2), 1, 4);
}

void PackingReadAhead::Work() {
    std::unique_lock guard(m_lock);
    for (;;) {
        // The next file in order, once the files held leave room (or nothing is held).
        m_changed.wait(guard, [this] {
            return m_stopping || m_nextToRead >= m_firstIndex + m_entries.size() || m_held < m_budget;
        });
        if (m_stopping || m_nextToRead >= m_firstIndex + m_entries.size())
            return;
        if (m_nextToRead < m_firstIndex)
            m_nextToRead = m_firstIndex; // the packing has gone past these
        const size_t index = m_nextToRead++;
        Entry& entry = m_entries[index - m_firstIndex];
        entry.state = State::Reading;
        const std::string path = entry.path;
        guard.unlock();
        std::optional<File> file = ReadWhole(path);
        guard.lock();
        // The entry may have been dropped meanwhile (the packing went past it).
        if (index >= m_firstIndex) {
            Entry& done = m_entries[index - m_firstIndex];
            if (file) {
                m_held += file->bytes.size();
                done.file = std::move(*file);
                done.state = State::Read;
            } else {
                done.state = State::NotRead;
            }
        }
        m_changed.notify_all();
    }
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
        read.bytes.resize(static_cast<size_t>(status.st_size));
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
    m_changed.notify_all();
    if (m_entries.empty() || m_entries.front().path != path)
        return std::nullopt;
    m_changed.wait(guard, [this] {
        const State state = m_entries.front().state;
        return state == State::Read || state == State::NotRead;
    });
    Entry entry = std::move(m_entries.front());
    m_entries.pop_front();
    ++m_firstIndex;
    std::optional<File> file;
    if (entry.state == State::Read) {
        m_held -= entry.file.bytes.size();
        file = std::move(entry.file);
    }
    m_changed.notify_all();
    return file;
}
