/*
 * Calls the allocator through the bzalloc and bzfree hooks it sets in a bz_stream, as bzip2 would,
 * without compressing anything. It checks that large blocks leave the address space when freed,
 * and that empty or over-budget requests give null. InUse must be back at 0 after the last free.
 */
#include "transfer/blocks/Bzip2Allocator.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// True while the page holding `address` is mapped in this process.
bool Mapped(const void* address) {
    // msync wants a page-aligned address: with 4096-byte pages, 0x12345 becomes 0x12000. It
    // reports ENOMEM for an unmapped page; other errors count as mapped.
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    void* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(address) & ~(page - 1));
    return ::msync(start, page, MS_ASYNC) == 0 || errno != ENOMEM;
}

TEST(Bzip2AllocatorTest, LargeRequestsLeaveNothingMappedOnceFreed) {
    struct Case {
        int count;
        int size;
        bool unmappedWhenFreed;
    } cases[] = {
        {1, 16, false},
        {1, static_cast<int>(Bzip2Allocator::kMapFrom), true},
        {900000, 4, true}, // one of block size 9's work areas
    };
    for (const auto& c : cases) {
        Bzip2Allocator allocator;
        bz_stream stream{};
        allocator.Attach(stream);
        const size_t bytes = static_cast<size_t>(c.count) * static_cast<size_t>(c.size);
        void* block = stream.bzalloc(stream.opaque, c.count, c.size);
        ASSERT_NE(block, nullptr) << bytes;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignof(std::max_align_t), 0u) << bytes;
        std::memset(block, 0x5A, bytes);
        EXPECT_GE(allocator.InUse(), bytes);
        stream.bzfree(stream.opaque, block);
        EXPECT_EQ(allocator.InUse(), 0u) << bytes;
        // A small block's page may stay mapped for other uses, so only large ones are probed, at
        // both ends to notice a partial unmapping.
        if (c.unmappedWhenFreed) {
            EXPECT_FALSE(Mapped(block)) << bytes;
            EXPECT_FALSE(Mapped(static_cast<char*>(block) + bytes - 1)) << bytes;
        }
    }
}

TEST(Bzip2AllocatorTest, RefusesEmptyRequestsAndRequestsBeyondItsBudget) {
    Bzip2Allocator allocator(1u << 20);
    bz_stream stream{};
    allocator.Attach(stream);
    EXPECT_EQ(stream.bzalloc(stream.opaque, 0, 16), nullptr);
    EXPECT_EQ(stream.bzalloc(stream.opaque, 16, -1), nullptr);
    // Leaves 4096 of the 1048576 bytes. The refused 8192 must not be charged, or the 1024 after it
    // would fail too.
    void* most = stream.bzalloc(stream.opaque, 1, (1 << 20) - 4096);
    ASSERT_NE(most, nullptr);
    EXPECT_EQ(stream.bzalloc(stream.opaque, 1, 8192), nullptr);
    void* rest = stream.bzalloc(stream.opaque, 1, 1024);
    EXPECT_NE(rest, nullptr);
    stream.bzfree(stream.opaque, rest);
    stream.bzfree(stream.opaque, most);
    EXPECT_EQ(allocator.InUse(), 0u);
}

} // namespace
