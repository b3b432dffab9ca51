// Hostile input files for the harvest, shared by the window's tests and velloran-harvest's: each is
// built at run time (none is kept in the repository) together with the addresses planted in it, so
// a test can say exactly what a correct harvest appends. Every planted address stands between
// spaces, which no match can cross, so it is found exactly as written whatever bytes surround it.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace hostile {

struct PlantedText {
  std::string bytes;
  std::vector<std::string> planted;  // in the order a harvest finds them
};

// A file name with spaces, both quotes and bytes that are not UTF-8 (é and ÿ in Windows-1252).
inline const std::string kOddName = "a b \"q\" 'x' \xE9\xFF.txt";

// Root reads any file, so the tests read a file without read permission as this user.
inline constexpr uid_t kNobody = 65534;

// Random bytes from a fixed seed: 1 MiB without a zero (every other value, line ends included) with
// an address planted every 64 KiB, then a zero byte and 64 KiB of random bytes holding an address
// that must not be found, since reading stops at the zero.
inline PlantedText RandomBinary() {
  std::mt19937 random(20261216);
  const auto randomBytes = [&](size_t count, bool zeroAllowed) {
    std::string bytes(count, '\0');
    for (char& c : bytes) {
      auto byte = static_cast<uint8_t>(random());
      if (!zeroAllowed && byte == 0) byte = 1;
      c = static_cast<char>(byte);
    }
    return bytes;
  };
  PlantedText text;
  for (int i = 0; i < 16; ++i) {
    text.bytes += randomBytes(size_t{64} << 10, false);
    text.planted.push_back("http://planted" + std::to_string(i) +
                           ".example/p?id=" + std::to_string(i));
    text.bytes += " " + text.planted.back() + " ";
  }
  text.bytes += '\0';
  text.bytes += randomBytes(size_t{32} << 10, true) + " http://after-zero.example/ " +
                randomBytes(size_t{32} << 10, true);
  return text;
}

inline PlantedText Empty() {
  return {};
}

inline PlantedText OnlyZeros() {
  return {std::string(4096, '\0'), {}};
}

// One line of 50,000,000 bytes without a line break, with no line end at its end either. The
// filler is full of near misses (www without a dot, http: without slashes, a host after ftp:/),
// so the search tries a match at every few bytes; an address is planted every 64 KiB or so.
inline PlantedText FiftyMegabyteLine() {
  constexpr size_t kSize = 50'000'000;
  const std::string filler = "lorem www-x http:x ftp:/ wwwx h.example ";
  std::string block;
  while (block.size() < (size_t{64} << 10)) block += filler;
  PlantedText text;
  text.bytes.reserve(kSize + 64);
  while (text.bytes.size() < kSize) {
    const size_t room = kSize - text.bytes.size();
    text.planted.push_back("http://p" + std::to_string(text.planted.size()) + ".example/a");
    const std::string address = " " + text.planted.back() + " ";
    if (room < address.size() + 1) {
      text.planted.pop_back();
      text.bytes.append(room, 'z');
      break;
    }
    text.bytes += address;
    text.bytes += block.substr(0, std::min(block.size(), room - address.size()));
  }
  return text;
}

// 1,000,000 different addresses on one line, a space between each, and a line end after the last.
inline PlantedText MillionAddressesOnOneLine() {
  constexpr int kCount = 1'000'000;
  PlantedText text;
  text.planted.reserve(kCount);
  text.bytes.reserve(size_t{kCount} * 28);
  for (int i = 0; i < kCount; ++i) {
    text.planted.push_back("http://h" + std::to_string(i) + ".example/p");
    text.bytes += text.planted.back();
    text.bytes += ' ';
  }
  text.bytes.back() = '\n';
  return text;
}

// An address followed by ten million path slashes: every slash opens another path segment, and
// the whole run is one match.
inline PlantedText TenMillionSlashes() {
  const std::string address = "http://a.example" + std::string(10'000'000, '/');
  return {"see " + address + " end\r\n", {address}};
}

// A few ordinary addresses for the file with the odd name.
inline PlantedText Ordinary() {
  return {"see http://odd.example/a and\r\nwww.odd.example/b\n",
          {"http://odd.example/a", "www.odd.example/b"}};
}

// The files a harvest must take whole, by name: what each test names its case, the file's name
// and how its bytes and planted addresses are made.
struct HarvestCase {
  const char* what;
  std::string fileName;
  std::function<PlantedText()> make;
};

inline const std::vector<HarvestCase>& HarvestCases() {
  static const std::vector<HarvestCase> cases = {
      {"random bytes", "random.bin", RandomBinary},
      {"empty", "empty.txt", Empty},
      {"only zero bytes", "zeros.bin", OnlyZeros},
      {"a 50 MB line", "line.txt", FiftyMegabyteLine},
      {"a million addresses on one line", "million.txt", MillionAddressesOnOneLine},
      {"ten million slashes", "slashes.txt", TenMillionSlashes},
      {"an odd file name", kOddName, Ordinary},
  };
  return cases;
}

}  // namespace hostile
