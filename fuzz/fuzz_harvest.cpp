// The harvest of "Load URL List Files" on arbitrary file bytes. Each input is checked three ways:
// the subject text against a plain split-and-join of its lines; the harvest with an empty list
// against the harvest with half of what it found already listed (case ignored, compared by a plain
// scan); and the sequential harvest against the chunked one of the command line, cut into chunks of
// a size the input's first byte picks. Any difference stops the run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ChunkedHarvest.h"
#include "Harvest.h"
#include "StringList.h"
#include "Windows1252.h"

namespace {

using Found = std::vector<std::pair<std::string, size_t>>;

void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_harvest: %s\n", what);
  std::abort();
}

// The subject text the slow way: up to the first 0, each line (cut at CR LF, CR or LF) plus CR LF.
std::string PlainSubjectText(std::string_view bytes) {
  bytes = bytes.substr(0, bytes.find('\0'));
  std::string text;
  size_t lineStart = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\r' && bytes[i] != '\n') continue;
    text.append(bytes.substr(lineStart, i - lineStart)).append("\r\n");
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    lineStart = i + 1;
  }
  if (lineStart < bytes.size()) text.append(bytes.substr(lineStart)).append("\r\n");
  return text;
}

class Collector : public IHarvestSink {
 public:
  Found found;
  void Accept(std::string address, size_t offset) override {
    found.emplace_back(std::move(address), offset);
  }
};

Found Harvest(const std::string& subject, const TFoldedList& snapshot) {
  // One engine for the whole run, as the window keeps one for all the files of a command.
  static TPatternEngine engine;
  static const bool configured = (ConfigureUrlEngine(engine), true);
  (void)configured;
  Collector collector;
  HarvestSubject(engine, std::string(subject), snapshot, collector);
  return collector.found;
}

bool ListedIgnoringCase(const std::vector<std::string>& listed, std::string_view text) {
  for (const auto& entry : listed)
    if (text::SameTextIgnoringCase(entry, text)) return true;
  return false;
}

void CheckAddress(std::string_view address) {
  if (address.empty()) Fail("an empty address");
  // Only the front is sure to be clean: the cut at markup comes after the trim, so a query value
  // that swallowed a control character before a '<' ends in it.
  if (static_cast<uint8_t>(address.front()) < 33) Fail("an address that begins with a control");
  if (address.find_first_of("\"<>") != std::string_view::npos) Fail("markup left in an address");
}

void CheckSnapshotSkipping(const std::string& subject, const Found& all) {
  std::vector<std::string> listed;
  TFoldedList snapshot;
  for (size_t i = 0; i < all.size(); i += 2) {
    listed.push_back(all[i].first);
    snapshot.Add(all[i].first);
  }
  Found expected;
  for (const auto& item : all)
    if (!ListedIgnoringCase(listed, item.first)) expected.push_back(item);
  if (Harvest(subject, snapshot) != expected) Fail("the listed addresses were not skipped exactly");
}

void CheckChunked(const std::string& subject, size_t chunkSize, const Found& all) {
  ChunkedHarvestSettings settings;
  settings.threads = 2;
  settings.chunkSize = chunkSize;
  settings.configure = ConfigureUrlEngine;
  Found chunked;
  HarvestInChunks(
      subject, 0, TFoldedList(), settings,
      [&](std::string_view address, size_t offset) { chunked.emplace_back(address, offset); },
      [] {});
  if (chunked != all) Fail("the chunked harvest differs from the sequential one");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 20)) return 0;
  const size_t chunkSize = 1 + data[0] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string subject(bytes);
  MakeSubjectText(subject);
  if (subject != PlainSubjectText(bytes)) Fail("the subject text differs from the plain split");

  const Found all = Harvest(subject, TFoldedList());
  for (const auto& [address, offset] : all) CheckAddress(address);
  CheckSnapshotSkipping(subject, all);
  // Starting the workers and their engines costs a hundred times the rest under the sanitizers:
  // the chunked harvest is compared on a quarter of the inputs, which the first byte picks.
  if ((data[0] & 0xC0) == 0xC0) CheckChunked(subject, chunkSize, all);
  return 0;
}
