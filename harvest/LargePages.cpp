// Large pages for big buffers (see LargePages.h).
#include "LargePages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

namespace {

uintptr_t RoundUpToLargePage(uintptr_t bytes) {
  return (bytes + kLargePageSize - 1) & ~(kLargePageSize - 1);
}

// `bytes` (a multiple of 2 MiB) of address space aligned to 2 MiB, mapped with `protection`; null
// when the system has none to give.
char* MapAligned(size_t bytes, int protection) {
  void* const area =
      ::mmap(nullptr, bytes + kLargePageSize, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) return nullptr;
  const auto first = reinterpret_cast<uintptr_t>(area);
  const uintptr_t aligned = RoundUpToLargePage(first);
  if (aligned > first) ::munmap(area, aligned - first);
  if (const uintptr_t tail = first + kLargePageSize - aligned; tail > 0)
    ::munmap(reinterpret_cast<void*>(aligned + bytes), tail);
  return reinterpret_cast<char*>(aligned);
}

}  // namespace

void PreferLargePages(const void* data, size_t bytes) {
  const auto first = reinterpret_cast<uintptr_t>(data);
  const uintptr_t start = RoundUpToLargePage(first);
  const uintptr_t end = (first + bytes) & ~(kLargePageSize - 1);
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

void TFreeDeleter::operator()(char* p) const {
  std::free(p);
}

TLargeBuffer NewLargeBuffer(size_t bytes) {
  auto* memory = static_cast<char*>(std::aligned_alloc(kLargePageSize, bytes));
  if (!memory) throw std::bad_alloc();
  PreferLargePages(memory, bytes);
  return TLargeBuffer(memory);
}

bool PrefaultForWriting(char* data, size_t bytes) {
  const auto first = reinterpret_cast<uintptr_t>(data);
  const uintptr_t pageSize = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t start = first & ~(pageSize - 1);
  return bytes == 0 ||
         ::madvise(reinterpret_cast<void*>(start), first + bytes - start, MADV_POPULATE_WRITE) == 0;
}

TLargeBuffer NewPrefaultedLargeBuffer(size_t bytes) {
  TLargeBuffer buffer = NewLargeBuffer(bytes);
  if (!PrefaultForWriting(buffer.get(), bytes)) {
    // No one else sees the buffer yet: writing to it is the plain way to fault it in.
    for (size_t at = 0; at < bytes; at += 4096) buffer.get()[at] = 0;
  }
  return buffer;
}

TGrowingMapping::~TGrowingMapping() {
  if (fData) ::munmap(fData, fSize);
}

TGrowingMapping::TGrowingMapping(TGrowingMapping&& other) noexcept
    : fData(std::exchange(other.fData, nullptr)), fSize(std::exchange(other.fSize, 0)) {}

TGrowingMapping& TGrowingMapping::operator=(TGrowingMapping&& other) noexcept {
  if (this != &other) {
    if (fData) ::munmap(fData, fSize);
    fData = std::exchange(other.fData, nullptr);
    fSize = std::exchange(other.fSize, 0);
  }
  return *this;
}

void TGrowingMapping::Reserve(size_t bytes) {
  if (bytes <= fSize) return;
  if (fSize > SIZE_MAX / 2 || bytes > SIZE_MAX - kLargePageSize) throw std::bad_alloc();
  const size_t size = RoundUpToLargePage(std::max(bytes, 2 * fSize));
  if (!fData) {
    char* const data = MapAligned(size, PROT_READ | PROT_WRITE);
    if (!data) throw std::bad_alloc();
    PreferLargePages(data, size);
    fData = data;
    fSize = size;
    return;
  }
  // Where the mapping cannot grow in place its pages move to a place aligned to 2 MiB, so that the
  // large pages stay whole.
  void* grown = ::mremap(fData, fSize, size, 0);
  if (grown == MAP_FAILED) {
    char* const place = MapAligned(size, PROT_NONE);
    if (!place) throw std::bad_alloc();
    grown = ::mremap(fData, fSize, size, MREMAP_MAYMOVE | MREMAP_FIXED, place);
    if (grown == MAP_FAILED) {
      ::munmap(place, size);
      throw std::bad_alloc();
    }
  }
  fData = static_cast<char*>(grown);
  fSize = size;
  PreferLargePages(fData, fSize);
}
