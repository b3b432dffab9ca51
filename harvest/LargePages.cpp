// Large pages for big buffers (see LargePages.h).
#include "LargePages.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

constexpr uintptr_t kLargePage = uintptr_t{2} << 20;

}  // namespace

void PreferLargePages(const void* data, size_t bytes) {
  const auto first = reinterpret_cast<uintptr_t>(data);
  const uintptr_t start = (first + kLargePage - 1) & ~(kLargePage - 1);
  const uintptr_t end = (first + bytes) & ~(kLargePage - 1);
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

void TFreeDeleter::operator()(char* p) const {
  std::free(p);
}

TLargeBuffer NewLargeBuffer(size_t bytes) {
  auto* memory = static_cast<char*>(std::aligned_alloc(kLargePage, bytes));
  if (!memory) throw std::bad_alloc();
  PreferLargePages(memory, bytes);
  return TLargeBuffer(memory);
}
