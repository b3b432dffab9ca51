// The streaming pipeline against the harvest of the whole subject text: every address, offset and
// line the same, whatever the block size, the number of threads, the kind of input (a file or a
// pipe) and where the line ends fall; plus what streaming promises: a slow producer's lines are
// delivered before it writes again, the first 0 byte ends a pipe at once, a failure names its
// input while the others go on, every block is reported after its addresses, and a receiver that
// throws (the window closing) stops the run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <atomic>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "BlockHarvest.h"
#include "ByteSetScan.h"
#include "CompiledPattern.h"
#include "Harvest.h"
#include "HarvestPipeline.h"

namespace {

struct Delivered {
  size_t input;
  std::string text;
  uint64_t offset;
  uint64_t line;
  bool operator==(const Delivered&) const = default;
  friend void PrintTo(const Delivered& found, std::ostream* out) {
    *out << found.input << ":" << found.offset << ":" << found.line << ":" << found.text;
  }
};

class Receiver : public IHarvestReceiver {
 public:
  std::vector<Delivered> addresses;
  std::vector<std::pair<size_t, std::string>> failures;
  size_t blocks = 0;

  void BlockDone(size_t) override { ++blocks; }

  void Address(size_t input, std::string_view address, uint64_t offset, uint64_t line) override {
    std::lock_guard lock(fMutex);
    addresses.push_back({input, std::string(address), offset, line});
    fChanged.notify_all();
  }
  void Failed(size_t input, const std::exception_ptr& error) override {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      failures.emplace_back(input, e.what());
    }
  }
  // Waits up to five seconds for `count` addresses; false when they did not come.
  bool WaitFor(size_t count) {
    std::unique_lock lock(fMutex);
    return fChanged.wait_for(lock, std::chrono::seconds(5),
                             [&] { return addresses.size() >= count; });
  }

 private:
  std::mutex fMutex;
  std::condition_variable fChanged;
};

// The window's harvest of the whole text, with lines counted from the subject text.
std::vector<Delivered> WholeTextHarvest(std::string_view pattern, std::string bytes) {
  TPatternEngine engine;
  ConfigureUrlEngine(engine);
  engine.SetExpression(pattern);
  MakeSubjectText(bytes);
  const std::string subject = bytes;
  class Sink : public IHarvestSink {
   public:
    explicit Sink(const std::string& subject) : fSubject(subject) {}
    std::vector<Delivered> found;
    void Accept(std::string address, size_t offset) override {
      const auto line = std::count(fSubject.begin(), fSubject.begin() + offset, '\n') + 1;
      found.push_back({0, std::move(address), offset, static_cast<uint64_t>(line)});
    }

   private:
    const std::string& fSubject;
  } sink(subject);
  HarvestSubject(engine, std::move(bytes), TFoldedList(), sink);
  return sink.found;
}

// A file with these bytes, unnamed, for reading from its start.
int MemoryFile(const std::string& bytes) {
  const int fd = ::memfd_create("pipeline-test", MFD_CLOEXEC);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

THarvestSettings SettingsFor(std::string_view pattern, unsigned threads, size_t blockSize) {
  THarvestSettings settings;
  settings.threads = threads;
  settings.blockSize = blockSize;
  settings.streamBlockSize = blockSize;
  settings.needLines = true;
  settings.configure = [pattern = std::string(pattern)](TPatternEngine& engine) {
    ConfigureUrlEngine(engine);
    engine.SetExpression(pattern);
  };
  return settings;
}

// Lines of addresses, words and every kind of line end, CR LF often split by a small block; or
// one line of the same pieces but the line ends, which blocks can cut only inside the line.
std::string MixedText(unsigned seed, bool oneLine = false) {
  static const char* const kPieces[] = {"http://a.example/x",
                                        "www.b.example",
                                        "word",
                                        "42",
                                        "ab",
                                        " ",
                                        "\r\n",
                                        "\n",
                                        "\r",
                                        "\n\r",
                                        "ftp://c.example:21/f?q=1&r=2",
                                        "<a>",
                                        "xx"};
  std::mt19937 random(seed);
  std::string text;
  for (int i = 0; i < 400;) {
    const std::string_view piece = kPieces[random() % std::size(kPieces)];
    if (oneLine && piece.find_first_of("\r\n") != std::string_view::npos) continue;
    text += piece;
    ++i;
  }
  return text;
}

// One long line of markup without a blank, with an address every `every` bytes.
std::string MarkupLine(size_t size, size_t every) {
  std::string line;
  for (size_t i = 0; line.size() < size; ++i) {
    while (line.size() < i * every) line += "<b>lorem,ipsum;dolor</b>";
    line += "<a>http://a" + std::to_string(i) + ".example/p/" + std::to_string(i) + "</a>";
  }
  return line;
}

// The pipeline keeps a reference to its snapshot, so the snapshot must outlive it: never a
// temporary.
const TFoldedList kNoSnapshot;

// Patterns whose answers depend on what lies around a block: text start and end, line anchors,
// word boundaries, empty matches, one-character matches that look past their end; one that
// matches across lines; and two searched in raw bytes.
const std::string kPatterns[] = {std::string(kUrlPattern),
                                 R"((?m)^\w+|\w+$|\bwww\b)",
                                 R"(\A\w|\B[a-z]+\b|x*|\d+\Z|^ab|ab$)",
                                 R"(\w\b|a\B)",
                                 R"(\w+\s+\w+)",
                                 R"(www\.[a-z]+|[0-9]{2})"};

TEST(Pipeline, GivesTheWholeTextsAnswersForAnyBlocksThreadsAndInput) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    const std::string bytes = MixedText(seed, seed > 4);
    for (const std::string& pattern : kPatterns) {
      const std::vector<Delivered> expected = WholeTextHarvest(pattern, bytes);
      for (const auto& [threads, blockSize, pipe] : {std::tuple{1u, size_t{1}, false},
                                                     {3u, size_t{1}, true},
                                                     {2u, size_t{7}, false},
                                                     {2u, size_t{64}, true},
                                                     {1u, size_t{1} << 20, false}}) {
        SCOPED_TRACE(testing::Message()
                     << "seed " << seed << ", pattern " << pattern << ", " << threads
                     << " threads, blocks of " << blockSize << (pipe ? ", pipe" : ", file"));
        Receiver receiver;
        THarvestPipeline pipeline(SettingsFor(pattern, threads, blockSize), kNoSnapshot, receiver);
        EXPECT_EQ(pipeline.Streams(), pattern != kPatterns[4]);
        if (pipe) {
          int ends[2];
          ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
          // Written in small pieces, so reads return short and blocks end where the data does.
          std::jthread writer([&] {
            for (size_t at = 0; at < bytes.size(); at += 13)
              (void)::write(ends[1], bytes.data() + at, std::min<size_t>(13, bytes.size() - at));
            ::close(ends[1]);
          });
          pipeline.HarvestDescriptor(0, ends[0]);
          pipeline.Finish();
          ::close(ends[0]);
        } else {
          const int fd = MemoryFile(bytes);
          pipeline.HarvestDescriptor(0, fd);
          pipeline.Finish();
          ::close(fd);
        }
        EXPECT_EQ(receiver.addresses, expected);
      }
    }
  }
}

// The pipeline's harvest of a file with these bytes, read from `from` on.
std::vector<Delivered> FileHarvest(const std::string& bytes, const THarvestSettings& settings,
                                   off_t from = 0) {
  Receiver receiver;
  THarvestPipeline pipeline(settings, kNoSnapshot, receiver);
  const int fd = MemoryFile(bytes);
  EXPECT_EQ(::lseek(fd, from, SEEK_SET), from);
  pipeline.HarvestDescriptor(0, fd);
  ::close(fd);  // blocks still in flight read on
  pipeline.Finish();
  EXPECT_TRUE(receiver.failures.empty());
  return receiver.addresses;
}

TEST(Pipeline, BlocksOfAFileMeetWhereverItsLineEndsFall) {
  // Lines longer than the first look for a line end (4 KiB), their CR LF at every place around it,
  // and blocks that begin inside a line, on a CR or between a CR and its LF.
  for (size_t length = 4090; length <= 4100; ++length) {
    const std::string bytes = "http://a.example/" + std::string(length, 'x') +
                              "\r\nwww.b.example\r\n\rhttp://c.example\n\n\r" +
                              std::string(length, 'y') + " www.d.example\r";
    const std::vector<Delivered> expected = WholeTextHarvest(kUrlPattern, bytes);
    ASSERT_EQ(expected.size(), 4u);
    for (const size_t blockSize : {size_t{1}, size_t{5}, length / 2, length + 16}) {
      SCOPED_TRACE(testing::Message() << "line of " << length << ", blocks of " << blockSize);
      EXPECT_EQ(FileHarvest(bytes, SettingsFor(kUrlPattern, 2, blockSize)), expected);
    }
  }
}

// The pipeline's harvest of these bytes written into a pipe in one go.
std::vector<Delivered> PipeHarvest(const std::string& bytes, const THarvestSettings& settings) {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Receiver receiver;
  THarvestPipeline pipeline(settings, kNoSnapshot, receiver);
  std::jthread writer([&] {
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t wrote = ::write(ends[1], bytes.data() + at, bytes.size() - at);
      if (wrote <= 0) break;
      at += static_cast<size_t>(wrote);
    }
    ::close(ends[1]);
  });
  pipeline.HarvestDescriptor(0, ends[0]);
  pipeline.Finish();
  writer.join();
  ::close(ends[0]);
  EXPECT_TRUE(receiver.failures.empty());
  return receiver.addresses;
}

TEST(Pipeline, AddressesLongerThanABlockComeOutWhole) {
  // Addresses just under, at and over the size that a block's harvest leaves in the block rather
  // than copying, with short ones on the same line and in the blocks after them.
  const size_t kept = TBlockHarvest::kKeptAddressSize;
  std::string bytes;
  for (const size_t length : {kept - 1, kept, kept + 3}) {
    const std::string name = "www.l" + std::to_string(length) + ".example";
    bytes += "x http://s.example/1 " + name + std::string(length - name.size(), '/') +
             " www.s.example/2\r\n" + MixedText(static_cast<unsigned>(length));
  }
  const std::vector<Delivered> expected = WholeTextHarvest(kUrlPattern, bytes);
  ASSERT_EQ(std::count_if(expected.begin(), expected.end(),
                          [&](const Delivered& found) { return found.text.size() >= kept - 1; }),
            3);
  for (const unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    const THarvestSettings settings = SettingsFor(kUrlPattern, threads, 1 << 16);
    EXPECT_EQ(FileHarvest(bytes, settings), expected);
    EXPECT_EQ(PipeHarvest(bytes, settings), expected);
  }
}

TEST(Pipeline, AFileLineLongerThanTheLongestBlockIsReadInPiecesCutInsideIt) {
  // Lines with no blank, where no block of a file can end: each is left to the calling thread,
  // which cuts it where no match is in progress. One begins the file, one ends at a CR LF, one
  // holds the file's first 0 byte or ends the file; some hold addresses, which markup ends (or
  // not, in a query).
  std::mt19937 random(7);
  const auto longLine = [&] {
    static const char* const kPieces[] = {
        "http://a.example/x", "www.b.example", "word", "42", "ab", "hh", "<b>", "?q=<i>", "c"};
    std::string line;
    while (line.size() < 3000) line += kPieces[random() % std::size(kPieces)];
    return line;
  };
  const std::string lines[] = {longLine(), longLine(), longLine(), longLine()};
  {
    // Such a line is left unread by the block that reaches into it.
    TPatternEngine engine;
    ConfigureUrlEngine(engine);
    const int fd = MemoryFile(lines[0] + " x");
    std::optional<TLongLine> line;
    std::string block;
    bool last = true;
    ReadFileBlock(fd, 0, 0, 256, TCutRule(engine.CutPlaces()), block, last, &line, 1000);
    ::close(fd);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->to, lines[0].size() + 1);
    EXPECT_TRUE(block.empty() && !last && line->first && !line->endsInput);
  }
  const std::string withZero = lines[2].substr(0, 1000) + '\0' + lines[2].substr(1000);
  for (const std::string& bytes : {lines[0] + "\r\n" + lines[1] + " x " + lines[2],
                                   lines[0] + " " + withZero + "\n" + lines[3]}) {
    std::vector<std::string> patterns(std::begin(kPatterns), std::end(kPatterns));
    patterns.emplace_back("(ab)*c");  // a match in progress passes through its start's states
    for (const std::string& pattern : patterns) {
      const std::vector<Delivered> expected = WholeTextHarvest(pattern, bytes);
      SCOPED_TRACE(testing::Message() << "pattern " << pattern << ", " << bytes.size() << " bytes");
      THarvestSettings settings = SettingsFor(pattern, 2, 256);
      settings.streamBlockSize = 300;
      settings.longestFileBlock = 1000;
      EXPECT_EQ(FileHarvest(bytes, settings), expected);
    }
  }
}

TEST(Pipeline, ALineOfMarkupIsHeldInPiecesBetweenItsAddresses) {
  // 4 MiB of markup without a blank, an address every 64 KiB: blocks stay near their size, from a
  // file and from a pipe, and the addresses are the whole text's.
  const std::string bytes = MarkupLine(size_t{4} << 20, size_t{1} << 16);
  const std::vector<Delivered> expected = WholeTextHarvest(kUrlPattern, bytes);
  ASSERT_EQ(expected.size(), 65u);
  THarvestSettings settings = SettingsFor(kUrlPattern, 2, size_t{1} << 16);
  settings.longestFileBlock = size_t{1} << 18;
  for (const bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "pipe" : "file");
    ResetLargestBlockBuffer();
    EXPECT_EQ(pipe ? PipeHarvest(bytes, settings) : FileHarvest(bytes, settings), expected);
    EXPECT_LE(LargestBlockBuffer(), size_t{3} << 20);
  }
}

TEST(Pipeline, AFileIsReadFromWhereItsDescriptorStands) {
  // As from standard input that an earlier command has read part of: the text begins there.
  const std::string skipped = "http://skipped.example/\r\nwww.half";
  const std::string rest = "line.example x\nhttp://a.example/\r\nwww.b.example\r";
  const std::vector<Delivered> expected = WholeTextHarvest(kUrlPattern, rest);
  for (const size_t blockSize : {size_t{1}, size_t{7}, size_t{1} << 20}) {
    SCOPED_TRACE(testing::Message() << "blocks of " << blockSize);
    EXPECT_EQ(FileHarvest(skipped + rest, SettingsFor(kUrlPattern, 2, blockSize),
                          static_cast<off_t>(skipped.size())),
              expected);
  }
}

TEST(Pipeline, TheFirstZeroByteEndsAFileWhicheverBlockHoldsIt) {
  std::string bytes;
  for (int i = 0; i < 200; ++i) bytes += "http://h" + std::to_string(i) + ".example/p\r\n";
  const std::vector<Delivered> all = WholeTextHarvest(kUrlPattern, bytes);
  for (const size_t zeroAt : {size_t{0}, size_t{7}, bytes.size() / 2, bytes.size() - 10}) {
    std::string withZero = bytes;
    withZero[zeroAt] = '\0';
    const std::vector<Delivered> expected = WholeTextHarvest(kUrlPattern, withZero);
    ASSERT_NE(expected, all);
    for (const size_t blockSize : {size_t{3}, size_t{64}, size_t{1} << 20}) {
      SCOPED_TRACE(testing::Message() << "0 at " << zeroAt << ", blocks of " << blockSize);
      EXPECT_EQ(FileHarvest(withZero, SettingsFor(kUrlPattern, 2, blockSize)), expected);
    }
  }
}

TEST(Pipeline, WorksOutOnlyThePlacesAskedFor) {
  const std::string bytes = MixedText(5);
  const std::vector<Delivered> whole = WholeTextHarvest(kUrlPattern, bytes);
  for (const bool offsets : {true, false}) {
    SCOPED_TRACE(offsets ? "offsets without lines" : "neither");
    THarvestSettings settings = SettingsFor(kUrlPattern, 2, 7);
    settings.needLines = false;
    settings.needOffsets = offsets;
    std::vector<Delivered> expected = whole;
    for (Delivered& found : expected) {
      found.line = 0;
      if (!offsets) found.offset = 0;
    }
    EXPECT_EQ(FileHarvest(bytes, settings), expected);
  }
}

TEST(Pipeline, InputsKeepTheirOrderTheirOwnOffsetsAndTheSnapshot) {
  const std::string first = "http://one.example/a\nhttp://Known.example\n";
  const std::string second = "x\r\ny http://two.example/b\r\n";
  Receiver receiver;
  const TFoldedList snapshot(TStringList({"http://KNOWN.example"}));
  THarvestPipeline pipeline(SettingsFor(kUrlPattern, 2, 4), snapshot, receiver);
  const int one = MemoryFile(first), two = MemoryFile(second);
  pipeline.HarvestDescriptor(0, one);
  pipeline.HarvestDescriptor(1, two);
  pipeline.Finish();
  ::close(one);
  ::close(two);
  const std::vector<Delivered> expected = {{0, "http://one.example/a", 0, 1},
                                           {1, "http://two.example/b", 5, 2}};
  EXPECT_EQ(receiver.addresses, expected);
}

// The pattern is compiled once for the whole pipeline, however many workers search with it: the
// only engine set up is the one that compiles it.
TEST(Pipeline, EightWorkersShareOnePatternCompiledOnce) {
  THarvestSettings settings = SettingsFor(kUrlPattern, 8, 64);
  std::atomic<int> setUps{0};
  settings.configure = [&setUps](TPatternEngine& engine) {
    ++setUps;
    ConfigureUrlEngine(engine);
  };
  std::string text;
  for (int i = 0; i < 200; ++i) text += "http://h" + std::to_string(i) + ".example/\n";
  Receiver receiver;
  THarvestPipeline pipeline(settings, kNoSnapshot, receiver);
  const int file = MemoryFile(text);
  pipeline.HarvestDescriptor(0, file);
  pipeline.Finish();
  ::close(file);
  EXPECT_EQ(receiver.addresses.size(), 200u);
  EXPECT_EQ(setUps.load(), 1);
}

TEST(Pipeline, DeliversASlowProducersLineBeforeItWritesAgain) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Receiver receiver;
  bool deliveredInTime = false;
  std::jthread producer([&] {
    (void)::write(ends[1], "http://first.example\n", 21);
    deliveredInTime = receiver.WaitFor(1);
    (void)::write(ends[1], "http://second.example\n", 22);
    ::close(ends[1]);
  });
  THarvestPipeline pipeline(SettingsFor(kUrlPattern, 2, 1 << 20), kNoSnapshot, receiver);
  pipeline.HarvestDescriptor(0, ends[0]);
  pipeline.Finish();
  producer.join();
  ::close(ends[0]);
  EXPECT_TRUE(deliveredInTime);
  EXPECT_EQ(receiver.addresses.size(), 2u);
}

TEST(Pipeline, TheFirstZeroByteEndsAPipeAtOnce) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  // The writing end stays open: the harvest must not wait for more.
  ASSERT_EQ(::write(ends[1], "http://a.example\n\0http://b.example\n", 35), 35);
  Receiver receiver;
  THarvestPipeline pipeline(SettingsFor(kUrlPattern, 2, 1 << 20), kNoSnapshot, receiver);
  pipeline.HarvestDescriptor(0, ends[0]);
  pipeline.Finish();
  ::close(ends[0]);
  ::close(ends[1]);
  ASSERT_EQ(receiver.addresses.size(), 1u);
  EXPECT_EQ(receiver.addresses[0].text, "http://a.example");
}

TEST(Pipeline, AFailedInputIsNamedInItsPlaceAndTheOthersGoOn) {
  Receiver receiver;
  THarvestPipeline pipeline(SettingsFor(kUrlPattern, 2, 8), kNoSnapshot, receiver);
  const int before = MemoryFile("http://before.example\n");
  const int folder = ::open("/", O_RDONLY | O_CLOEXEC);  // reading it fails: EISDIR
  const int after = MemoryFile("http://after.example\n");
  pipeline.HarvestDescriptor(0, before);
  pipeline.HarvestDescriptor(1, folder);
  pipeline.Fail(2, std::make_exception_ptr(std::runtime_error("cannot open")));
  pipeline.HarvestDescriptor(3, after);
  pipeline.Finish();
  for (int fd : {before, folder, after}) ::close(fd);
  ASSERT_EQ(receiver.addresses.size(), 2u);
  EXPECT_EQ(receiver.addresses[0].input, 0u);
  EXPECT_EQ(receiver.addresses[1].input, 3u);
  ASSERT_EQ(receiver.failures.size(), 2u);
  EXPECT_EQ(receiver.failures[0].first, 1u);
  EXPECT_EQ(receiver.failures[1], (std::pair<size_t, std::string>{2, "cannot open"}));
}

// Every block of a streamed input is reported once its addresses are out; a receiver that throws
// from that report leaves the pipeline, which then stops its workers and goes without a hang.
TEST(Pipeline, ReportsEachBlockAfterItsAddressesAndStopsWhenTheReceiverThrows) {
  struct Events : IHarvestReceiver {
    std::string log;  // 'a' an address, 'b' a block done
    int throwAtBlock = -1;
    int blocks = 0;
    void Address(size_t, std::string_view, uint64_t, uint64_t) override { log += 'a'; }
    void Failed(size_t, const std::exception_ptr&) override { log += 'f'; }
    void BlockDone(size_t) override {
      log += 'b';
      if (++blocks == throwAtBlock) throw std::runtime_error("closing");
    }
  };
  std::string text;
  for (int i = 0; i < 200; ++i) text += "http://h" + std::to_string(i) + ".example/\n";
  THarvestSettings settings = SettingsFor(kUrlPattern, 2, 64);
  settings.idleInterval = std::chrono::milliseconds(1);

  Events all;
  {
    THarvestPipeline pipeline(settings, kNoSnapshot, all);
    const int fd = MemoryFile(text);
    pipeline.HarvestDescriptor(0, fd);
    pipeline.Finish();
    ::close(fd);
  }
  EXPECT_EQ(std::count(all.log.begin(), all.log.end(), 'a'), 200);
  EXPECT_GT(std::count(all.log.begin(), all.log.end(), 'b'), 10);
  EXPECT_EQ(all.log.back(), 'b');

  Events stopped;
  stopped.throwAtBlock = 3;
  {
    THarvestPipeline pipeline(settings, kNoSnapshot, stopped);
    const int fd = MemoryFile(text);
    EXPECT_THROW(
        {
          pipeline.HarvestDescriptor(0, fd);
          pipeline.Finish();
        },
        std::runtime_error);
    ::close(fd);
  }
  EXPECT_EQ(stopped.blocks, 3);
  EXPECT_EQ(stopped.log.back(), 'b');
}

}  // namespace

// The bytes of a string, handed out a few at a time.
class StringSource : public IByteSource {
 public:
  StringSource(std::string bytes, size_t step) : fBytes(std::move(bytes)), fStep(step) {}
  size_t Read(char* into, size_t size) override {
    const size_t count = std::min({size, fStep, fBytes.size() - fAt});
    std::memcpy(into, fBytes.data() + fAt, count);
    fAt += count;
    return count;
  }

 private:
  std::string fBytes;
  size_t fStep;
  size_t fAt = 0;
};

std::string Repeated(std::string_view unit, size_t size) {
  std::string text;
  while (text.size() < size) text += unit;
  return text;
}

// "abab...abc": one match of (ab)*c, which the pieces of a cut would each find again.
std::string AbLine(size_t size) {
  std::string line;
  while (line.size() < size) line += "ab";
  return line + "c";
}

TEST(BlockReader, FindsTheFirstAndLastByteOfASetAnywhereInARun) {
  // Sets of every size the scans treat apart: none, the two line ends, a dozen bytes, and one that
  // needs more groups than the tables hold (a fifth of the byte values, at random). Runs of every
  // length up to a few rounds, at every place of a buffer, members anywhere or nowhere.
  std::vector<CharSet256> sets(4);
  sets[1].Set('\r');
  sets[1].Set('\n');
  for (const char c : std::string_view(" \t\r\nfFhHwW\x85\xa0"))
    sets[2].Set(static_cast<uint8_t>(c));
  std::mt19937 random(11);
  for (int c = 0; c < 256; ++c) {
    if (random() % 5 == 0) sets[3].Set(static_cast<uint8_t>(c));
  }
  std::string text(300, 'a');
  for (const CharSet256& set : sets) {
    const TByteSetScan scan(set);
    for (int round = 0; round < 400; ++round) {
      for (char& c : text)
        c = random() % 4 ? 'a' + static_cast<char>(random() % 3) : static_cast<char>(random());
      const size_t from = random() % 40, to = from + random() % 200;
      const char* const begin = text.data() + from;
      const char* const end = text.data() + to;
      const char* first = begin;
      while (first != end && !set.Test(static_cast<uint8_t>(*first))) ++first;
      const char* last = end;
      while (last != begin && !set.Test(static_cast<uint8_t>(last[-1]))) --last;
      ASSERT_EQ(scan.First(begin, end), first) << from << ".." << to;
      ASSERT_EQ(scan.Last(begin, end), last == begin ? nullptr : last - 1) << from << ".." << to;
    }
  }
}

TEST(BlockReader, CutsALongLineOnlyWhereNoMatchIsInProgress) {
  // Blocks stay near their size where no match can be in progress; a match in progress is held
  // whole. Every block's bytes after its context, joined, give back the input.
  constexpr size_t kBlock = 4096, kStep = 1000;
  const std::string letters(size_t{1} << 18, 'a');
  const struct {
    std::string_view pattern;
    std::string bytes;
    bool bounded;
  } cases[] = {
      {kUrlPattern, letters, true},                           // no address can begin in it
      {kUrlPattern, std::string(letters.size(), 'h'), true},  // h begins addresses, hh none
      {kUrlPattern, "x http://a.example/" + letters, false},  // one address throughout
      {kUrlPattern, "http://a.example/ " + letters, true},    // the address ends at the blank
      {R"(\w+)", letters, false},                             // one word throughout
      {R"(\w+)", "ab cd " + letters + " ef", false},
      {R"(a b)", letters, true},  // a match may begin at every a, but "aa" begins none
      // An address may take '<' (in its query) but ends at this one, no blank needed.
      {kUrlPattern, MarkupLine(letters.size(), 3000), true},
      {kUrlPattern, MarkupLine(letters.size(), 3000) + "http://z.example/?q=<" + letters, false},
      // A match in progress that comes back to the states a match begins in is still held.
      {R"((ab)*c)", AbLine(letters.size()), false},
      {R"((ab)*c)", Repeated("ababc", letters.size()), true},
  };
  for (const auto& [pattern, bytes, bounded] : cases) {
    SCOPED_TRACE(testing::Message() << pattern << " over " << bytes.substr(0, 24));
    TPatternEngine engine;
    ConfigureUrlEngine(engine);
    engine.SetExpression(pattern);
    const TCutRule rule(engine.CutPlaces());
    StringSource source(bytes, kStep);
    TBlockReader reader(source, kBlock, false, &rule);
    std::string block, joined;
    size_t largest = 0;
    bool first = true, last = false;
    while (reader.Next(block, first, last, {})) {
      largest = std::max(largest, block.size());
      joined += block.substr(TBlockReader::ContextSize(first));
    }
    EXPECT_EQ(joined, bytes);
    if (bounded) {
      EXPECT_LE(largest, kBlock + kStep + 2);
    } else {
      EXPECT_GE(largest, letters.size());
    }
  }
}

TEST(BlockReader, BlocksOfAFileEndAtABlankInsideALine) {
  // A file block ends at the first byte no address can contain after its range, not at a line end
  // far beyond; the blocks of a range that holds none are empty, and all of them tile the file.
  // The run of slashes ends in each way a long line's block can end: a blank, a CR LF (never cut
  // between), a lone CR as the file's last byte, the file's end. The first block in the run reads
  // on to its end; with the file's end there, that block is the last.
  constexpr uint64_t kRange = 1000;
  std::string words;
  for (int i = 0; words.size() < 50 * kRange; ++i) words += "word" + std::to_string(i) + ' ';
  TPatternEngine engine;
  ConfigureUrlEngine(engine);
  const TCutRule rule(engine.CutPlaces());
  for (const std::string_view tail : {" end", "\r\nend", "\r", ""}) {
    SCOPED_TRACE(testing::Message() << "tail of " << tail.size());
    const std::string bytes = words + std::string(5 * kRange, '/') + std::string(tail);
    const int fd = MemoryFile(bytes);
    std::string block, joined;
    size_t largest = 0, empty = 0;
    bool last = false;
    for (uint64_t from = 0; !last; from += kRange) {
      const uint64_t to = from + kRange >= bytes.size() ? UINT64_MAX : from + kRange;
      ReadFileBlock(fd, 0, from, to, rule, block, last);
      const std::string_view raw =
          std::string_view(block).substr(TBlockReader::ContextSize(from == 0));
      joined += raw;
      if (from + kRange <= 50 * kRange) largest = std::max(largest, raw.size());
      empty += raw.empty();
    }
    ::close(fd);
    EXPECT_EQ(joined, bytes);
    EXPECT_LE(largest, kRange + 16);
    if (tail.size() > 1) {
      EXPECT_GE(empty, 4u);  // the ranges inside the run of slashes
    }
  }
}

TEST(BlockReader, ACutKeepsAPairedSeparatorWhoseTailIsNoLineBreakWhole) {
  // With "ab" as the paired separator, x before it ends a line and y after it begins one, though
  // neither a nor b is a line-break character nor in any match. A block cut between the pair's
  // halves, or just after it, would lose those matches: its search sees half the pair.
  TPatternEngine engine;
  engine.SetLinePairedSeparator("ab");
  engine.SetModifierText("m");
  engine.SetExpression("x+$|^y+");
  std::string bytes;
  while (bytes.size() < 4096) bytes += "xxaby ";
  const SharedPattern pattern = engine.Shared();
  MatcherCache cache;
  const auto matches = [&](std::string_view subject, size_t from) {
    std::vector<std::string> found;
    SearchMatch match;
    for (; pattern->Search(subject, from, SearchWants::Span, cache, match) == SearchOutcome::kMatch;
         from = match.NextFrom()) {
      found.emplace_back(match.Text(subject, 0));
    }
    return found;
  };
  const TCutRule rule(engine.CutPlaces());
  for (const size_t step : {5, 7, 11}) {
    SCOPED_TRACE(testing::Message() << "reads of " << step);
    StringSource source(bytes, step);
    TBlockReader reader(source, 64, false, &rule);
    std::string block;
    std::vector<std::string> found;
    bool first = true, last = false;
    size_t blocks = 0;
    while (reader.Next(block, first, last, {})) {
      ++blocks;
      for (auto& text : matches(block, TBlockReader::ContextSize(first))) found.push_back(text);
    }
    EXPECT_GT(blocks, 1u);  // the blanks still cut the line
    EXPECT_EQ(found, matches(bytes, 0));
  }
}

// A text only the calling thread can read, relayed to a worker that reads it through its wrapper
// (a decoder): the wrapper never runs on the calling thread, and the text comes out in its place,
// as the whole text's harvest. The relay holds a few pieces: a text many times longer passes, and
// one that a 0 byte ends early, a fault ends, or a receiver that throws stops, ends without a hang.
TEST(Pipeline, ARelayedTextIsDecodedOnAWorkerInItsPlace) {
  std::string text;
  for (int i = 0; text.size() < (size_t{3} << 20); ++i)
    text += "word http:~~h" + std::to_string(i) + ".example~ more\n";
  std::string decoded = text;
  std::replace(decoded.begin(), decoded.end(), '~', '/');
  // The decoder: '~' read as '/', noting the threads it reads on.
  class Slashes : public IByteSource {
   public:
    Slashes(std::unique_ptr<IByteSource> raw, std::atomic<bool>& onCaller, std::thread::id caller)
        : fRaw(std::move(raw)), fOnCaller(onCaller), fCaller(caller) {}
    size_t Read(char* into, size_t size) override {
      if (std::this_thread::get_id() == fCaller) fOnCaller = true;
      const size_t got = fRaw->Read(into, size);
      std::replace(into, into + got, '~', '/');
      return got;
    }

   private:
    std::unique_ptr<IByteSource> fRaw;
    std::atomic<bool>& fOnCaller;
    std::thread::id fCaller;
  };
  std::atomic<bool> onCaller = false;
  const std::thread::id caller = std::this_thread::get_id();
  const TTextWrapper wrap = [&](std::unique_ptr<IByteSource> raw) -> std::unique_ptr<IByteSource> {
    return std::make_unique<Slashes>(std::move(raw), onCaller, caller);
  };
  // Input 1 relayed between two files; expected: the same with a file of the decoded text (the
  // whole text's harvest would count lines too slowly for a text this long).
  const auto harvest = [&](IByteSource* relayed, const std::string& bytes, Receiver& receiver) {
    THarvestPipeline pipeline(SettingsFor(kUrlPattern, 2, 4096), kNoSnapshot, receiver);
    const int before = MemoryFile("http://before.example\n");
    const int middle = MemoryFile(bytes);
    const int after = MemoryFile("http://after.example\n");
    pipeline.HarvestDescriptor(0, before);
    if (relayed) {
      pipeline.HarvestRelayed(1, *relayed, wrap);
    } else {
      pipeline.HarvestDescriptor(1, middle);
    }
    pipeline.HarvestDescriptor(2, after);
    pipeline.Finish();
    for (const int fd : {before, middle, after}) ::close(fd);
  };
  const auto expected = [&](const std::string& bytes) {
    Receiver receiver;
    harvest(nullptr, bytes, receiver);
    return receiver.addresses;
  };

  Receiver whole;
  StringSource source(text, 1000);
  harvest(&source, {}, whole);
  EXPECT_EQ(whole.addresses, expected(decoded));
  EXPECT_GT(whole.addresses.size(), 10000u);
  EXPECT_TRUE(whole.failures.empty());
  EXPECT_FALSE(onCaller);

  const size_t cut = text.find('\n', 1000) + 1;
  Receiver zero;
  StringSource zeroSource(text.substr(0, cut) + '\0' + text, 1000);
  harvest(&zeroSource, {}, zero);
  EXPECT_EQ(zero.addresses, expected(decoded.substr(0, cut)));

  class Failing : public StringSource {
   public:
    using StringSource::StringSource;
    size_t Read(char* into, size_t size) override {
      if (const size_t got = StringSource::Read(into, size)) return got;
      throw EInputError("truncated");
    }
  };
  Receiver failed;
  Failing failing(text.substr(0, cut), 1000);
  harvest(&failing, {}, failed);
  EXPECT_EQ(failed.addresses, expected(decoded.substr(0, cut)));
  EXPECT_EQ(failed.failures, (std::vector<std::pair<size_t, std::string>>{{1, "truncated"}}));

  struct Stops : IHarvestReceiver {
    void Address(size_t, std::string_view, uint64_t, uint64_t) override {
      throw std::runtime_error("closing");
    }
    void Failed(size_t, const std::exception_ptr&) override {}
  } stops;
  StringSource stopped(text, 1000);
  THarvestPipeline pipeline(SettingsFor(kUrlPattern, 2, 4096), kNoSnapshot, stops);
  EXPECT_THROW(pipeline.HarvestRelayed(0, stopped, wrap), std::runtime_error);
}

// A text queued whole without its size (a relayed one, a page of a document) is read in blocks of
// the stream's size, not in the shortest ones.
TEST(Pipeline, ATextOfUnknownSizeIsReadInFullBlocks) {
  std::string text;
  while (text.size() < (size_t{1} << 20)) text += "http://h.example/ and words\n";
  Receiver receiver;
  {
    THarvestPipeline pipeline(SettingsFor(kUrlPattern, 2, size_t{1} << 16), kNoSnapshot, receiver);
    pipeline.HarvestText(0, [&] { return std::make_unique<StringSource>(text, 1 << 16); });
    pipeline.Finish();
  }
  EXPECT_EQ(receiver.addresses.size(), text.size() / 28);
  EXPECT_LE(receiver.blocks, 20u);
}
