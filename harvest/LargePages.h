// Big buffers that are written once from start to end (a file's subject text, the window's list of
// addresses) are faulted in 2 MiB at a time where the system offers large pages: one fault per 4
// KiB page costs more than the copying that writes them (about 10 us each on a virtual machine).
// For the same reason a buffer that keeps growing (the list's bookkeeping) grows by remapping its
// pages rather than by copying them into fresh memory.
#pragma once

#include <cstddef>
#include <memory>

inline constexpr size_t kLargePageSize = size_t{2} << 20;

// Asks for large pages over the whole 2 MiB pages inside [data, data + bytes); pages already
// touched stay as they are.
void PreferLargePages(const void* data, size_t bytes);

struct TFreeDeleter {
  void operator()(char* p) const;
};
using TLargeBuffer = std::unique_ptr<char, TFreeDeleter>;
// `bytes` (a multiple of 2 MiB) aligned to 2 MiB and asked for as large pages; throws bad_alloc.
TLargeBuffer NewLargeBuffer(size_t bytes);
// The same with its pages faulted in already: made on another thread ahead of need, it spares the
// thread that writes it the faults.
TLargeBuffer NewPrefaultedLargeBuffer(size_t bytes);

// Faults the pages of [data, data + bytes) in for writing without writing to them, so another
// thread may be writing there meanwhile. False when the system cannot (the pages then fault when
// first written, as usual).
bool PrefaultForWriting(char* data, size_t bytes);

// Memory mapped from the system that grows without copying: mremap enlarges the mapping where it
// is, or moves its pages to a bigger place, so bytes once written are neither copied nor faulted in
// again. Sizes are multiples of 2 MiB, aligned to 2 MiB and asked for as large pages; the memory
// starts zeroed.
class TGrowingMapping {
 public:
  TGrowingMapping() = default;
  ~TGrowingMapping();
  TGrowingMapping(TGrowingMapping&& other) noexcept;
  TGrowingMapping& operator=(TGrowingMapping&& other) noexcept;

  char* Data() const { return fData; }
  size_t Size() const { return fSize; }
  // At least `bytes` big afterwards, at least doubled when it grows; throws std::bad_alloc and is
  // then unchanged.
  void Reserve(size_t bytes);

 private:
  char* fData = nullptr;
  size_t fSize = 0;
};
