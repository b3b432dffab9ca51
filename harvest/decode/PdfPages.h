// A PDF as texts, page by page, as a reader sees it.
//
// poppler opens the document: a regular file where it lies, anything else (a pipe, an archive's
// member, a mail attachment) from a copy in an unnamed temporary file, since a PDF is read from its
// end. Each page is one text, named "page N" (from 1): its text as poppler extracts it for a
// reader, in reading order, then the URI of each link annotation on the page whose address is not
// already in that text, one per line. An encrypted PDF that opens without a password is read; one
// that needs a password, or one poppler cannot make a document of, fails with the reason named.
// poppler's own messages about damage it repairs are kept off standard error.
//
// poppler runs in velloran-pdf-reader (PdfReader.cpp), a program started afresh for each document
// (never a fork of this process, whose other threads may hold locks the copy would wait on for
// ever), which sends the pages' texts back in order through a pipe. A document that would hold
// poppler for ever, take all memory or crash it ends only itself, named, after the pages it gave;
// so does a reader that cannot be found or started. The reader is the one VELLORAN_PDF_READER
// names, else the first found beside the program or library that holds this code, in the libexec
// folder beside its bin folder, then in the libexec folder of the install it was built for.
#pragma once

#include <cstddef>
#include <memory>

#include "DocumentTexts.h"

// The pages of the PDF `source` holds. `fd` is the regular file `source` reads, or -1; `consumed`
// is how many bytes of it were read already to recognise it. Throws EInputError when the document
// cannot be opened.
std::unique_ptr<IDocumentParts> MakePdfPages(IByteSource& source, int fd, size_t consumed);
