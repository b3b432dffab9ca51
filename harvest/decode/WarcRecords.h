// Web archives (WARC 1.0 and 1.1) record by record.
//
// A WARC file is a run of records, each a header block (the version line "WARC/1.x", then fields
// up to an empty line), a content block of exactly Content-Length bytes, and two line ends. Every
// record is a text of its own, named by its number in the file counted from 1, so a 0 byte in an
// image ends only that image's record. As it is stored, a record's text is its header (whose
// WARC-Target-URI is an address like any other) followed by its block. Decoded (--decode), an
// HTTP message in the block is read as its receiver reads it (HttpBody.h), and the payload goes
// through the decoding stage's decoder for what it turns out to be (HTML, XML, JSON); payloads of
// images, audio, video and fonts are passed over, their headers still read.
//
// The file is read once, as a stream, a record's block while the harvest reads its text: memory
// follows the header and the decoders, never a record. A record that is truncated, whose length
// lies or whose body cannot be decoded ends with that fault named, after the addresses before it;
// the next record is then looked for where a line starts with "WARC/1." and read on from there.
// A Content-Length too long ends its record at a line inside the block that starts a record, when
// the reader can tell within 1 MiB past that line that the length lies (TBlockSource): the records
// it would swallow are read.
#pragma once

#include <memory>
#include <string_view>

#include "DocumentTexts.h"

// True when a stream starting with `head` is a web archive.
bool LooksLikeWarc(std::string_view head);

// The records of the web archive `source` holds (see above), decoded or as they are stored.
std::unique_ptr<IDocumentParts> MakeWarcRecords(IByteSource& source, bool decode);

// The texts of a stream as -z reads them without decoding: the records, as they are stored, when
// it is a web archive; else the stream itself, one text.
std::unique_ptr<IDocumentParts> MakeStreamTexts(IByteSource& source);
