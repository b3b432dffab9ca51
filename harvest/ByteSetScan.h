// TByteSetScan: finds the first or the last byte of a set in a run of text, for the block reader's
// look for a cut inside a long line (the bytes no match can contain, the bytes a match can begin
// with), where most runs hold none of them and every byte is looked at.
//
// A set of up to three bytes (the line ends) is looked for by comparing sixteen bytes at once with
// each member, sixty-four bytes a round. Where the processor has SSSE3, sixteen bytes of a bigger
// set are tested at once by two table look-ups (the "shufti" scheme): a byte's high half picks a
// group bit from one table, its low half the groups that hold it from the other, and the byte is a
// member when the two share a bit. High halves whose members have the same low halves share a
// group; a set that needs more than eight groups gets its last group widened, and a byte that the
// tables take is then checked against the set. Elsewhere a table look-up per byte answers.
#pragma once

#include <array>
#include <cstdint>

#include "PatternEngine.h"

class TByteSetScan {
 public:
  TByteSetScan() = default;
  explicit TByteSetScan(const CharSet256& members);

  bool Has(char c) const { return fMember[static_cast<uint8_t>(c)]; }
  // The first member in [begin, end), or end.
  const char* First(const char* begin, const char* end) const;
  // The last member in [begin, end), or nullptr.
  const char* Last(const char* begin, const char* end) const;

 private:
  const char* FirstByTable(const char* begin, const char* end) const;
  const char* LastByTable(const char* begin, const char* end) const;
#if defined(__x86_64__)
  const char* FirstBySixteen(const char* begin, const char* end) const;
  const char* LastBySixteen(const char* begin, const char* end) const;
  const char* LastOfFew(const char* begin, const char* end) const;
#endif

  std::array<uint8_t, 256> fMember{};
  alignas(16) std::array<uint8_t, 16> fLowGroups{};  // low half -> the groups holding it
  alignas(16) std::array<uint8_t, 16> fHighGroup{};  // high half -> its group's bit
  bool fExact = true;                                // the tables take members alone
  bool fEmpty = true;
  int fFew = 0;  // members, when there are at most three (kept in fFewMembers)
  std::array<uint8_t, 3> fFewMembers{};
};
