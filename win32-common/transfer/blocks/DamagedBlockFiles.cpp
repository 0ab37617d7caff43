/*
 * Words the part of an error message that names the files a damaged block did not deliver.
 * OfCompressedStudyBlock inflates the block piece by piece and feeds the bytes to StudyHeads,
 * which keeps the item names and skips the data. Describe then drops repeated names and builds a
 * short text for the message and a full list. Damage ends the reading but not the report: names
 * found before it are still given.
 */
#include "transfer/blocks/DamagedBlockFiles.h"

#include "DovrelBase/cpp/StringFormat.h"
#include "platform/core/FileDescriptor.h"
#include "platform/core/SystemPaths.h"

#include <algorithm>
#include <cstdint>
#include <fcntl.h>
#include <set>
#include <unistd.h>
#include <zlib.h>

namespace {

constexpr size_t kStep = 65536;
constexpr const char* kStudyEnd = "ENDENDENDENDENDE";
constexpr const char* kNotKnown = "; its files cannot be read, so none is known";

// Eighteen digits always fit in an int64_t, so the sum needs no overflow check. Signs and spaces
// are refused. On false, value may hold a partial number: "12x" leaves 12.
bool Decimal(const std::string& text, int64_t& value) {
    if (text.empty() || text.size() > 18) {
        return false;
    }
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    return true;
}

// Reads the heads of the study layout's items from the inflated bytes as they come: each item's
// name, its data skipped.
class StudyHeads {
public:
    // False once the bytes cannot be items of the layout (a head that is no head), or at the end.
    bool Take(const char* bytes, size_t size) {
        size_t at = 0;
        while (at < size && !m_stopped) {
            if (m_skip > 0) {
                const size_t skipped = static_cast<size_t>(std::min<int64_t>(m_skip, int64_t(size - at)));
                m_skip -= static_cast<int64_t>(skipped);
                at += skipped;
                continue;
            }
            // A head may be split between two calls, so its bytes gather in m_pending. If 10 of
            // the 16 size digits end one piece, the next call takes the other 6.
            const size_t want = Wanted();
            const size_t taken = std::min(want - m_pending.size(), size - at);
            m_pending.append(bytes + at, taken);
            at += taken;
            if (m_pending.size() == want) {
                Advance();
            }
        }
        return !m_stopped;
    }
    bool Ended() const { return m_ended; }
    const std::vector<std::string>& Names() const { return m_names; }

private:
    enum class Part { Size, NameLength, Name };
    // An item is 16 digits of data size, 3 digits of name length, the name, then the data. For
    // 0000000000000005, 003 and a/b, the next 5 bytes are skipped.
    size_t Wanted() const {
        return m_part == Part::Size ? 16 : m_part == Part::NameLength ? 3 : static_cast<size_t>(m_nameLength);
    }
    void Advance() {
        switch (m_part) {
        case Part::Size:
            // The end mark is as long as a size field and is tested first, since Decimal would
            // refuse it as a broken head.
            if (m_pending == kStudyEnd) {
                m_ended = m_stopped = true;
            } else if (!Decimal(m_pending, m_size)) {
                m_stopped = true;
            }
            m_part = Part::NameLength;
            break;
        case Part::NameLength:
            m_stopped = !Decimal(m_pending, m_nameLength);
            m_part = Part::Name;
            // An empty name has no bytes to wait for. Left to Part::Name, the item would be
            // recorded only if another byte followed.
            if (!m_stopped && m_nameLength == 0) {
                m_names.emplace_back();
                m_skip = m_size;
                m_part = Part::Size;
            }
            break;
        case Part::Name: {
            const auto relative = platform::SafeRelativePath(m_pending);
            // A name that SafeRelativePath refuses is kept as read; it is only listed here, not
            // opened.
            m_names.push_back(relative ? *relative : m_pending);
            m_skip = m_size;
            m_part = Part::Size;
            break;
        }
        }
        m_pending.clear();
    }

    Part m_part = Part::Size;
    std::string m_pending;
    int64_t m_size = 0;
    int64_t m_nameLength = 0;
    int64_t m_skip = 0;
    bool m_stopped = false;
    bool m_ended = false;
    std::vector<std::string> m_names;
};

} // namespace

std::string DamagedBlockFiles::Describe(const std::vector<std::string>& names,
                                        const std::string& unreadableAfter, std::string& all) {
    std::vector<std::string> files;
    std::set<std::string> seen;
    for (const std::string& name : names) {
        // The set only spots repeats; the vector keeps the order in which names first came.
        if (seen.insert(name).second) {
            files.push_back(name);
        }
    }
    std::string shown;
    all.clear();
    for (size_t i = 0; i < files.size(); ++i) {
        all += (i == 0 ? "" : ", ") + files[i];
        if (i < kShown) {
            shown += (i == 0 ? "" : ", ") + files[i];
        }
    }
    if (files.size() > kShown) {
        shown += StringFormat(" and %zu more (named in the log)", files.size() - kShown);
    }
    const std::string after = unreadableAfter.empty()
                                  ? std::string()
                                  : StringFormat("%sthe items after %s, which cannot be read",
                                                 files.empty() ? "" : "; ", unreadableAfter.c_str());
    all += after;
    return "; not put in place from the block: " + shown + after;
}

std::string DamagedBlockFiles::OfCompressedStudyBlock(const std::string& path) {
    platform::FileDescriptor in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // Zeroed because inflateInit reads the allocator and input fields; null allocators select
    // zlib's own.
    z_stream stream{};
    if (!in.Valid() || inflateInit(&stream) != Z_OK) {
        return kNotKnown;
    }
    std::vector<unsigned char> input(kStep);
    std::vector<char> output(kStep);
    StudyHeads heads;
    int result = Z_OK;
    bool going = true;
    while (going && result == Z_OK) {
        const ssize_t got = ::read(in.Get(), input.data(), input.size());
        // End of file and a read error both just end the search, and the names so far are used.
        if (got <= 0) {
            break;
        }
        stream.next_in = input.data();
        stream.avail_in = static_cast<uInt>(got);
        while (going && stream.avail_in > 0 && result == Z_OK) {
            stream.next_out = reinterpret_cast<Bytef*>(output.data());
            stream.avail_out = static_cast<uInt>(output.size());
            result = inflate(&stream, Z_NO_FLUSH);
            // The bytes are taken even when inflate has just failed, so names inflated before the
            // damage count.
            going = heads.Take(output.data(), output.size() - stream.avail_out);
        }
    }
    inflateEnd(&stream);
    if (heads.Names().empty()) {
        return kNotKnown;
    }
    std::string all;
    // Without the end mark more items may follow, so the last name read marks where knowledge
    // stops.
    return Describe(heads.Names(), heads.Ended() ? std::string() : heads.Names().back(), all);
}
