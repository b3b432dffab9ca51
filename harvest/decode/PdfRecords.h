// What velloran-pdf-reader sends back through its standard output, and how TPdfPages finds and
// starts it.
//
// The reader sends the pages of the document in page order, each as a record: a TRecordHead, then
// `size` bytes. It runs as a program of its own, started fresh (never a copy of a process that
// has threads), so poppler and the ~66 libraries it loads live only there.
#pragma once

#include <cstdint>

enum class TRecord : uint32_t {
  kPage,     // the page's text follows
  kMissing,  // the page tree promised the page but does not hold it
  kFailure,  // the document cannot be read: the reason follows
};

struct TRecordHead {
  TRecord kind;
  uint32_t page;  // from 0
  uint64_t size;
};

// The reader's name, as installed beside the tools or in the install's libexec folder.
inline constexpr const char* kPdfReaderName = "velloran-pdf-reader";
// The environment variable that names the reader to run in place of the one found.
inline constexpr const char* kPdfReaderVariable = "VELLORAN_PDF_READER";
