// Mail as texts: every header block and every text part of a message, an mbox message by message.
//
// GMime parses the MIME structure. From a regular file it keeps only where each part's content
// lies and reads it from there when the part's turn comes, so a part of any size, and an mbox of
// any size, pass in bounded memory; from a pipe or an archive member each message is held while it
// is read. The calling thread only finds where each message begins (an mbox's From lines) and
// reads a stream's; the messages are parsed side by side on the pipeline's workers, a few ahead of
// the one whose texts are handed on, so texts still come in the order of the mail. A message gives
// its header block first (named HEADER, RFC 2047 encoded words decoded), then its parts in order,
// numbered as IMAP numbers them: 1, 2, 2.1...; a message attached as a part (message/rfc822) at
// number N gives N.HEADER, then N.1, N.2... In an mbox every name starts with the message's
// number: 3.HEADER, 3.1 (">From " lines are unescaped there). A text part is decoded from
// quoted-printable, base64 or uuencode; HTML, XML, JSON and script parts then go through their
// decoders. Parts of other types (images, archives...) are passed over, unless archives are opened
// (-z): then a part that holds an archive or a compressed stream is read as its members, each
// decoded as a document of its own and named PART:MEMBER (PART alone for a compressed stream); it
// is spooled to an unnamed temporary file for that, not held in memory.
#pragma once

#include <cstddef>
#include <memory>

#include "DocumentTexts.h"

// The texts of the mail `source` holds (an mbox when `mbox`). `fd` is the regular file `source`
// reads, or -1; `consumed` is how many bytes of it were read already to recognise it. The messages
// are parsed ahead on `workAhead`'s workers, or one by one here when it is null.
std::unique_ptr<IDocumentParts> MakeMailParts(IByteSource& source, int fd, size_t consumed,
                                              bool mbox, bool openArchives, IWorkAhead* workAhead);
