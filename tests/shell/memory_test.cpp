#include "kestrova_shell/memory.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif

// The process's private anonymous memory in KiB (heap, arenas, mappings of large blocks).
long anonymous_kib() {
  std::ifstream status("/proc/self/status");
  std::string field;
  while (status >> field) {
    long kib = 0;
    if (field == "RssAnon:" && status >> kib) return kib;
  }
  ADD_FAILURE() << "no RssAnon in /proc/self/status";
  return 0;
}

struct FreeBlock {
  void operator()(char* block) const { std::free(block); }
};
using Block = std::unique_ptr<char, FreeBlock>;

Block touched(std::size_t bytes) {
  Block block(static_cast<char*>(std::malloc(bytes)));
  std::memset(block.get(), 1, bytes);
  // The block is seen to be used, so the compiler cannot leave out its allocation.
  asm volatile("" : : "r"(block.get()) : "memory");
  return block;
}

constexpr long kMiB = 1024;

class Memory : public testing::Test {
 protected:
  void SetUp() override {
    // The sanitizers bring allocators of their own, which the settings do not reach.
    if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator is not glibc's";
    kestrova_shell::shape_allocator();
  }
};

// glibc raises its mapping threshold to the largest mapped block freed so far: after a large
// page file, every smaller large block came from the heap and stayed there once freed.
TEST_F(Memory, LargeBlocksGoBackWhenFreedEvenAfterALargerOne) {
  touched(16 * 1024 * 1024).reset();
  const long before = anonymous_kib();
  Block block = touched(4 * 1024 * 1024);
  EXPECT_GE(anonymous_kib() - before, 3 * kMiB);
  block.reset();
  EXPECT_LT(anonymous_kib() - before, kMiB);
}

// Small blocks freed below one still in use stay with the allocator until given back.
TEST_F(Memory, FreedSmallBlocksGoBackWhenAsked) {
  const long before = anonymous_kib();
  std::vector<Block> blocks;
  for (int i = 0; i < 40'000; ++i) blocks.push_back(touched(200));
  const Block kept = touched(200);
  const long used = anonymous_kib() - before;
  ASSERT_GE(used, 6 * kMiB);
  blocks.clear();
  blocks.shrink_to_fit();
  kestrova_shell::give_back_free_memory();
  EXPECT_LT(anonymous_kib() - before, used / 4);
}

}  // namespace
