#include "launcher/platform/memory.h"

#include <gtest/gtest.h>

#include <cstdlib>  // defines __GLIBC__ on glibc
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace palvorn::platform {
namespace {

#if defined(__GLIBC__)

void* volatile sink = nullptr;  // keeps each block from being optimised away

// The blocks that have pages of their own, and the size of the heap.
struct HeapFigures {
  std::size_t own_pages_blocks;
  std::size_t heap_bytes;
};

HeapFigures figures() {
  const struct mallinfo2 info = ::mallinfo2();
  return {info.hblks, info.arena};
}

// glibc would cut the second block of each size from the heap, once the first was freed.
TEST(MemoryTest, LargeBlocksMadeAgainAfterAFreeNeverComeFromTheHeap) {
  if (!heap_is_configurable()) GTEST_SKIP() << "a sanitizer's allocator";
  configure_heap(nullptr);  // no argv: no second start
  for (const std::size_t bytes :
       std::vector<std::size_t>{LARGE_BLOCK_BYTES, LARGE_BLOCK_BYTES + 1, 3 * LARGE_BLOCK_BYTES / 2,
                                4 * LARGE_BLOCK_BYTES}) {
    SCOPED_TRACE(bytes);
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      const HeapFigures before = figures();
      void* block = std::malloc(bytes);
      ASSERT_NE(block, nullptr);
      static_cast<volatile char*>(block)[bytes - 1] = 1;
      sink = block;
      const HeapFigures held = figures();
      EXPECT_EQ(held.own_pages_blocks, before.own_pages_blocks + 1);
      EXPECT_EQ(held.heap_bytes, before.heap_bytes);
      std::free(block);
      sink = nullptr;
      EXPECT_EQ(figures().own_pages_blocks, before.own_pages_blocks);
    }
  }
}

#endif

}  // namespace
}  // namespace palvorn::platform
