#include "process/large_allocations.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace morwick::process {
namespace {

// Allocates and touches `size` bytes; the compiler may not leave the block out.
void* Touched(size_t size) {
  void* block = std::malloc(size);
  std::memset(block, 1, size);
  asm volatile("" : : "r"(block) : "memory");
  return block;
}

// After a large block was freed, the next one of its size is still a mapping of its
// own (the allocator would otherwise serve it from a heap that keeps the memory).
TEST(LargeAllocationsTest, LargeBlocksStayMappingsAfterALargeOneIsFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocator ignores the setting";
#endif
  ReturnLargeAllocations();
  constexpr size_t kSize = 4 << 20;
  std::free(Touched(kSize));
  const size_t mapped = mallinfo2().hblkhd;
  void* block = Touched(kSize);
  EXPECT_GE(mallinfo2().hblkhd, mapped + kSize);
  std::free(block);
  EXPECT_EQ(mallinfo2().hblkhd, mapped);
}

}  // namespace
}  // namespace morwick::process
