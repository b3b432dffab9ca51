// Big buffers that are written once from start to end (a file's subject text, the window's list of
// addresses) are faulted in 2 MiB at a time where the system offers large pages: one fault per 4
// KiB page costs more than the copying that writes them (about 10 us each on a virtual machine).
#pragma once

#include <cstddef>
#include <memory>

// Asks for large pages over the whole 2 MiB pages inside [data, data + bytes); pages already
// touched stay as they are.
void PreferLargePages(const void* data, size_t bytes);

struct TFreeDeleter {
  void operator()(char* p) const;
};
using TLargeBuffer = std::unique_ptr<char, TFreeDeleter>;
// `bytes` (a multiple of 2 MiB) aligned to 2 MiB and asked for as large pages; throws bad_alloc.
TLargeBuffer NewLargeBuffer(size_t bytes);
