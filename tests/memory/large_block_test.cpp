// Blocks of megabytes are whole, aligned huge pages (so the kernel can map each with one
// fault), accounted at that size; smaller ones are taken as asked. The bytes are all usable
// (the sanitizer build checks the ends).

#include "files/file_input.h"
#include "memory/large_block.h"

#include <gtest/gtest.h>

#include <cstring>

namespace nijiori {
namespace {

TEST(LargeBlock, BlocksOfMegabytesAreWholeAlignedHugePages)
{
    struct Case {
        size_t bytes;
        size_t accounted;
        bool huge_aligned;
    };
    Case const cases[] = {
        { 1, 1, false },
        { HUGE_PAGE_BYTES - 1, HUGE_PAGE_BYTES - 1, false },
        { HUGE_PAGE_BYTES, HUGE_PAGE_BYTES, true },
        { HUGE_PAGE_BYTES + 1, 2 * HUGE_PAGE_BYTES, true },
        { 5 * HUGE_PAGE_BYTES + 12345, 6 * HUGE_PAGE_BYTES, true },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(large_block_size(c.bytes), c.accounted) << c.bytes;
        void* block = allocate_large_block(c.bytes);
        ASSERT_NE(block, nullptr) << c.bytes;
        if (c.huge_aligned) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % HUGE_PAGE_BYTES, 0u) << c.bytes;
        }
        std::memset(block, 0xa5, c.bytes);
        EXPECT_EQ(static_cast<uint8_t*>(block)[c.bytes - 1], 0xa5);
        free_large_block(block, c.bytes);
    }
}

TEST(LargeBlock, AFileBufferGrowsWithoutLosingItsBytes)
{
    // Growing across the huge-page threshold moves the bytes from an ordinary block to a
    // large one; shrinking back keeps them.
    FileBytes bytes(1000);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i * 7);
    bytes.resize(3 * HUGE_PAGE_BYTES);
    bytes.resize(2000);
    for (size_t i = 0; i < 1000; ++i)
        ASSERT_EQ(bytes[i], uint8_t(i * 7)) << i;
}

}
}
