// The memory of one bzip2 stream. bzip2 asks for a few large work areas when a stream starts (about
// 7.6 MB at block size 9) and gives them back when it ends. Those are mapped from the system for the
// stream alone and unmapped when bzip2 frees them, so that a finished stream leaves nothing resident:
// from the heap, chunks of that size come from the arena of the thread that asked and stay resident
// there once freed, one set for every upload job that ever compressed. Small requests go to the heap.
#pragma once

#include <bzlib.h>

#include <cstddef>
#include <limits>

class Bzip2Allocator {
public:
    // Requests of this many bytes and more are mapped.
    static constexpr size_t kMapFrom = 128 * 1024;

    // An allocator that refuses a request that would take its bytes in use beyond `budget`; bzip2
    // reports the refusal as BZ_MEM_ERROR.
    explicit Bzip2Allocator(size_t budget = std::numeric_limits<size_t>::max()) : m_budget(budget) {}
    Bzip2Allocator(const Bzip2Allocator&) = delete;
    Bzip2Allocator& operator=(const Bzip2Allocator&) = delete;

    // Has `stream` take its memory from this allocator, which must outlive the stream's use.
    void Attach(bz_stream& stream);
    // Bytes handed out and not given back yet (with a few bytes of bookkeeping for each request).
    size_t InUse() const { return m_inUse; }

private:
    static void* Allocate(void* opaque, int count, int size);
    static void Release(void* opaque, void* address);

    size_t m_budget;
    size_t m_inUse = 0;
};
