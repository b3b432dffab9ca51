// Finding the members of a byte set in a run of text (see ByteSetScan.h).
#include "ByteSetScan.h"

#include <algorithm>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// Each group is one bit of a table byte, and the shuffle looks up one byte per text byte, so eight
// is the most the tables can tell apart.
constexpr int kGroups = 8;

#if defined(__x86_64__)
bool HasSsse3() {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}

// Bit i set where the byte at p + i may be a member.
__attribute__((target("ssse3"))) inline unsigned Candidates(const char* p, __m128i low,
                                                            __m128i high) {
  const __m128i halves = _mm_set1_epi8(0x0f);
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // The mask is needed: the shuffle gives 0 for an index byte whose top bit is set, so members
  // from 0x80 up would be missed without it.
  const __m128i lowGroups = _mm_shuffle_epi8(low, _mm_and_si128(bytes, halves));
  // The shift works on 16-bit lanes, so bits of the neighbouring byte slide in; the mask takes
  // them off again.
  const __m128i highGroup = _mm_shuffle_epi8(high, _mm_and_si128(_mm_srli_epi16(bytes, 4), halves));
  const __m128i none = _mm_cmpeq_epi8(_mm_and_si128(lowGroups, highGroup), _mm_setzero_si128());
  // The inversion also sets the upper sixteen bits; they are cleared because callers join two
  // results into one 32-bit mask.
  return ~static_cast<unsigned>(_mm_movemask_epi8(none)) & 0xffff;
}
#endif

}  // namespace

// Builds the tables from one row of low halves per high half. For CR (0x0D) and LF (0x0A), rows[0]
// is 0x2400, which becomes group 0: fHighGroup[0] is 1, and so are fLowGroups[10] and
// fLowGroups[13].
TByteSetScan::TByteSetScan(const CharSet256& members) {
  std::array<uint16_t, 16> rows{};  // per high half, the low halves of its members
  size_t count = 0;
  for (int c = 0; c < 256; ++c) {
    if (!members.Test(static_cast<uint8_t>(c))) continue;
    fMember[static_cast<size_t>(c)] = 1;
    rows[static_cast<size_t>(c >> 4)] |= static_cast<uint16_t>(1u << (c & 15));
    if (count < fFewMembers.size()) fFewMembers[count] = static_cast<uint8_t>(c);
    ++count;
  }
  fEmpty = count == 0;
  // 0 stands for "more than three" as well as for none; Last tests fEmpty before it looks at this.
  fFew = count <= fFewMembers.size() ? static_cast<int>(count) : 0;
  std::vector<uint16_t> groups;  // the low halves each group takes
  for (size_t high = 0; high < 16; ++high) {
    // A high half without members keeps a group byte of 0, so the AND in Candidates is zero for
    // its bytes.
    if (rows[high] == 0) continue;
    auto found = std::find(groups.begin(), groups.end(), rows[high]);
    size_t group = static_cast<size_t>(found - groups.begin());
    if (found == groups.end()) {
      if (groups.size() < kGroups) {
        groups.push_back(rows[high]);
      } else {
        // A ninth distinct row joins the last group. The tables then take every member still, but
        // also bytes that pair one row's high half with another row's low half, so hits must go
        // through Has.
        group = kGroups - 1;
        groups[group] |= rows[high];
        fExact = false;
      }
    }
    fHighGroup[high] = static_cast<uint8_t>(1u << group);
  }
  for (size_t group = 0; group < groups.size(); ++group) {
    for (size_t low = 0; low < 16; ++low) {
      if (groups[group] >> low & 1) fLowGroups[low] |= static_cast<uint8_t>(1u << group);
    }
  }
}

const char* TByteSetScan::First(const char* begin, const char* end) const {
  if (fEmpty) return end;
#if defined(__x86_64__)
  if (HasSsse3()) return FirstBySixteen(begin, end);
#endif
  return FirstByTable(begin, end);
}

const char* TByteSetScan::Last(const char* begin, const char* end) const {
  if (fEmpty) return nullptr;
#if defined(__x86_64__)
  if (fFew != 0) return LastOfFew(begin, end);
  if (HasSsse3()) return LastBySixteen(begin, end);
#endif
  return LastByTable(begin, end);
}

// Eight bytes a round, and one test of the eight.
const char* TByteSetScan::FirstByTable(const char* begin, const char* end) const {
  const auto in = [&](const char* p) { return fMember[static_cast<uint8_t>(*p)]; };
  const char* p = begin;
  for (; end - p >= 8; p += 8) {
    // The plain | reads all eight without a branch between them; a round with a member is left to
    // the loop below, which finds which one it is.
    if (in(p) | in(p + 1) | in(p + 2) | in(p + 3) | in(p + 4) | in(p + 5) | in(p + 6) | in(p + 7))
      break;
  }
  for (; p != end; ++p) {
    if (in(p)) return p;
  }
  return end;
}

const char* TByteSetScan::LastByTable(const char* begin, const char* end) const {
  const auto in = [&](const char* p) { return fMember[static_cast<uint8_t>(*p)]; };
  // p is one past the next byte to look at, so the range still to search is [begin, p).
  const char* p = end;
  for (; p - begin >= 8; p -= 8) {
    if (in(p - 1) | in(p - 2) | in(p - 3) | in(p - 4) | in(p - 5) | in(p - 6) | in(p - 7) |
        in(p - 8))
      break;
  }
  for (; p != begin; --p) {
    if (in(p - 1)) return p - 1;
  }
  return nullptr;
}

#if defined(__x86_64__)
__attribute__((target("ssse3"))) const char* TByteSetScan::FirstBySixteen(const char* begin,
                                                                          const char* end) const {
  // The aligned load relies on the alignas(16) of both tables in the class.
  const __m128i low = _mm_load_si128(reinterpret_cast<const __m128i*>(fLowGroups.data()));
  const __m128i high = _mm_load_si128(reinterpret_cast<const __m128i*>(fHighGroup.data()));
  const char* p = begin;
  for (; end - p >= 32; p += 32) {
    // Bit i stands for p + i across both halves: bit 18 is the third byte of the second sixteen.
    unsigned hits = Candidates(p, low, high) | Candidates(p + 16, low, high) << 16;
    // Clearing the lowest bit moves on to the next candidate when Has turns one down.
    for (; hits != 0; hits &= hits - 1) {
      const char* at = p + __builtin_ctz(hits);
      if (fExact || Has(*at)) return at;
    }
  }
  for (; end - p >= 16; p += 16) {
    for (unsigned hits = Candidates(p, low, high); hits != 0; hits &= hits - 1) {
      const char* at = p + __builtin_ctz(hits);
      if (fExact || Has(*at)) return at;
    }
  }
  // Fewer than sixteen bytes are left, and a full load could read past the end.
  return FirstByTable(p, end);
}

__attribute__((target("ssse3"))) const char* TByteSetScan::LastBySixteen(const char* begin,
                                                                         const char* end) const {
  const __m128i low = _mm_load_si128(reinterpret_cast<const __m128i*>(fLowGroups.data()));
  const __m128i high = _mm_load_si128(reinterpret_cast<const __m128i*>(fHighGroup.data()));
  const char* p = end;
  for (; p - begin >= 32; p -= 32) {
    unsigned hits = Candidates(p - 32, low, high) | Candidates(p - 16, low, high) << 16;
    while (hits != 0) {
      // The highest set bit is the last candidate: bit 20 is p - 32 + 20, or p - 12. The loop
      // condition keeps zero away from the count, which is undefined for it.
      const int bit = 31 - __builtin_clz(hits);
      const char* at = p - 32 + bit;
      if (fExact || Has(*at)) return at;
      hits &= ~(1u << bit);
    }
  }
  for (; p - begin >= 16; p -= 16) {
    unsigned hits = Candidates(p - 16, low, high);
    while (hits != 0) {
      const int bit = 31 - __builtin_clz(hits);
      const char* at = p - 16 + bit;
      if (fExact || Has(*at)) return at;
      hits &= ~(1u << bit);
    }
  }
  return LastByTable(begin, p);
}
#endif

#if defined(__x86_64__)
// SSE2 is part of every x86-64 processor.
const char* TByteSetScan::LastOfFew(const char* begin, const char* end) const {
  __m128i wanted[3];
  for (size_t i = 0; i < 3; ++i) {
    // With fewer than three members the last one fills the spare slots, so no foreign byte is
    // matched. fFew must be at least 1, or the subtraction wraps.
    wanted[i] =
        _mm_set1_epi8(static_cast<char>(fFewMembers[std::min(i, static_cast<size_t>(fFew) - 1)]));
  }
  const auto hits = [&](const char* p) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, wanted[0]), _mm_cmpeq_epi8(bytes, wanted[1])),
        _mm_cmpeq_epi8(bytes, wanted[2]));
  };
  const char* p = end;
  for (; p - begin >= 64; p -= 64) {
    const __m128i a = hits(p - 64), b = hits(p - 48), c = hits(p - 32), d = hits(p - 16);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) == 0) continue;
    // The lowest addresses take the lowest bits, so the highest set bit is the last member: bit 50
    // gives p - 14, inside d. The test above has made sure that the mask is not zero.
    const uint64_t mask = static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(a))) |
                          static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(b))) << 16 |
                          static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(c))) << 32 |
                          static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(d))) << 48;
    return p - 64 + (63 - __builtin_clzll(mask));
  }
  // What is left at the front is shorter than 64 bytes and holds the answer only because every
  // later round had no hit.
  return LastByTable(begin, p);
}
#endif
