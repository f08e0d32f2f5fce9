// The memory policy really reaches the C library: a layer-sized block comes from the
// heap (and is reused) instead of a mapping of its own that is faulted in anew.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "app/memory_policy.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace layova {
namespace {

#if defined(__GLIBC__)
TEST(MemoryPolicy, LayerSizedBlocksComeFromTheHeap) {
  apply_memory_policy();
  constexpr size_t kLayerBytes = size_t{48} << 20;  // one 4000 x 3000 RGBA layer
  const size_t mapped_before = mallinfo2().hblkhd;
  void* block = std::malloc(kLayerBytes);
  ASSERT_NE(block, nullptr);
  std::memset(block, 1, 4096);
  EXPECT_EQ(mallinfo2().hblkhd, mapped_before) << "the block was given a mapping of its own";
  std::free(block);
}
#endif

}  // namespace
}  // namespace layova
