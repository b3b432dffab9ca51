// Quoted-printable and base64, the transfer encodings of mail, undone in tight loops.
//
// Most of a mail's bytes are in these two encodings, so their decoders sit on the hot path of
// --decode: a quoted-printable text is copied a run at a time up to the next '=' (memchr), and
// base64 is decoded four letters at a time while the letters are clean, one by one only around a
// line end or a stray byte. Both are exactly as tolerant as GMime, which parses the mail, so a part
// reads the same whoever decodes it (a test holds the two side by side):
// - quoted-printable: "=XY" with two hex digits (either case) is that byte, '=' before LF or CRLF
//   is a soft line break, any other '=' and the two bytes after it stay as written, and an
//   escape cut by the end of the text is dropped;
// - base64: bytes outside the alphabet are passed over, the first '=' ends the data (the letters
//   before it give what they hold), and letters short of a group at the end give nothing.
#pragma once

#include <cstdint>

#include "TextFilter.h"

class TQuotedPrintable : public TLookAheadFilter {
 protected:
  size_t Step(std::string_view text, bool atEnd, std::string& out) override;
  void Reset() override {}
};

class TBase64 : public ITextFilter {
 public:
  void Feed(std::string_view piece, std::string& out) override;
  void Finish(std::string& out) override;

 private:
  uint32_t fBits = 0;   // the letters of the group begun, six bits each
  int fLetters = 0;     // how many
  bool fEnded = false;  // '=' was read: the rest is not data
};
