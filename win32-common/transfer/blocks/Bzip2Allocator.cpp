#include "transfer/blocks/Bzip2Allocator.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace {

// Every request is preceded by its whole length, kept in a header that leaves the bytes handed to
// bzip2 as aligned as the heap's.
constexpr size_t kHeader = alignof(std::max_align_t);

} // namespace

void Bzip2Allocator::Attach(bz_stream& stream) {
    stream.bzalloc = &Bzip2Allocator::Allocate;
    stream.bzfree = &Bzip2Allocator::Release;
    stream.opaque = this;
}

void* Bzip2Allocator::Allocate(void* opaque, int count, int size) {
    auto& self = *static_cast<Bzip2Allocator*>(opaque);
    if (count <= 0 || size <= 0)
        return nullptr;
    const size_t asked = static_cast<size_t>(count) * static_cast<size_t>(size); // both below 2^31
    const size_t length = asked + kHeader;
    if (length > self.m_budget - self.m_inUse)
        return nullptr;
    void* base = nullptr;
    if (length >= kMapFrom) {
        // Filled in at once: a compression goes over all of its work areas, and taking them a page
        // fault at a time cost it about 7% more processor time than the heap's reused chunks.
        base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1,
                      0);
        if (base == MAP_FAILED)
            return nullptr;
    } else {
        base = std::malloc(length);
        if (!base)
            return nullptr;
    }
    *static_cast<size_t*>(base) = length;
    self.m_inUse += length;
    return static_cast<char*>(base) + kHeader;
}

void Bzip2Allocator::Release(void* opaque, void* address) {
    if (!address)
        return;
    auto& self = *static_cast<Bzip2Allocator*>(opaque);
    void* base = static_cast<char*>(address) - kHeader;
    const size_t length = *static_cast<size_t*>(base);
    self.m_inUse -= length;
    if (length >= kMapFrom)
        ::munmap(base, length);
    else
        std::free(base);
}
