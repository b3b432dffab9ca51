// The harvest library without a window: the subject text against the string list's own splitting
// and joining, reading files, the cleaning rules, the folded index against the scanning look-up,
// the compact list against the vector list, the harvest loop with its offsets (a file read whole
// and in blocks), and the atomic save.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "Harvest.h"
#include "LargePages.h"
#include "ListFile.h"
#include "UrlPattern.h"

namespace {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "velloran-harvest-XXXXXX").string();
    fPath = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::permissions(fPath, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(fPath, ignored);
  }
  std::string File(const std::string& name) const { return (fPath / name).string(); }

 private:
  fs::path fPath;
};

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// The subject as the string list builds it: split into lines, then joined.
std::string JoinedLines(std::string_view text) {
  TStringList lines;
  lines.SetText(text);
  return lines.Text();
}

std::string Subject(std::string text) {
  MakeSubjectText(text);
  return text;
}

using namespace std::string_literals;

TEST(SubjectText, EveryLineEndsInCrLf) {
  const struct {
    std::string text, subject;
  } cases[] = {
      {"", ""},
      {"\0http://a.example/"s, ""},
      {"a", "a\r\n"},
      {"a\r\n", "a\r\n"},
      {"a\n", "a\r\n"},
      {"a\r", "a\r\n"},
      {"a\n\rb", "a\r\n\r\nb\r\n"},  // LF CR ends two lines
      {"a\r\r\nb", "a\r\n\r\nb\r\n"},
      {"\n\n", "\r\n\r\n"},
      {"a\r\nb\nc\rd", "a\r\nb\r\nc\r\nd\r\n"},
      {"x\ny\0z\n"s, "x\r\ny\r\n"},
      {"ab\r\ncd\r\n\0\n\n"s, "ab\r\ncd\r\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Subject(c.text), c.subject) << testing::PrintToString(c.text);
}

TEST(SubjectText, AgreesWithSplittingAndJoiningOnRandomText) {
  std::mt19937 random(7);
  const char alphabet[] = {'a', 'b', '\r', '\n', '\r', '\n', '\0'};
  for (int round = 0; round < 20000; ++round) {
    std::string text(random() % 24, ' ');
    for (char& c : text) c = alphabet[random() % (round % 3 == 0 ? 7 : 6)];
    ASSERT_EQ(Subject(text), JoinedLines(text)) << testing::PrintToString(text);
  }
}

TEST(SubjectText, IsReadFromAFileUpToItsFirstZero) {
  TempFolder folder;
  const std::string path = folder.File("page.html");
  std::string bytes;
  for (int i = 0; i < 20000; ++i) bytes += "line " + std::to_string(i) + (i % 3 ? "\n" : "\r\n");
  WriteBytes(path, bytes + "tail\r" + "\0after"s);
  EXPECT_EQ(ReadSubjectText(path), JoinedLines(bytes + "tail"));

  WriteBytes(path, "");
  EXPECT_EQ(ReadSubjectText(path), "");
}

TEST(SubjectText, AFileThatCannotBeReadNamesItselfAndTheReason) {
  TempFolder folder;
  const std::string missing = folder.File("gone.txt");
  try {
    ReadSubjectText(missing);
    FAIL() << "no error";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot open file \"" + missing + "\". No such file or directory");
  }
  EXPECT_THROW(ReadSubjectText(folder.File("")), EFOpenError);  // a folder opens but reads nothing
}

TEST(Cleaning, TrimThenCutOrCutThenTrim) {
  const struct {
    std::string match, harvested, selected;
  } cases[] = {
      {"http://h.example/a", "http://h.example/a", "http://h.example/a"},
      {"http://h.example/p?id=7\">", "http://h.example/p?id=7", "http://h.example/p?id=7"},
      {"http://h.example/p?id=77\"", "http://h.example/p?id=77", "http://h.example/p?id=77"},
      {"http://h.example/p?id=7\">link</a>", "http://h.example/p?id=7", "http://h.example/p?id=7"},
      {"http://h.example/p?a=<b>", "http://h.example/p?a=", "http://h.example/p?a="},
      // A control character inside the value: trimming first cannot reach it behind the quote.
      {"http://h.example/p?a=b\x01\"", "http://h.example/p?a=b\x01", "http://h.example/p?a=b"},
      {"www.h.example\x7f", "www.h.example\x7f", "www.h.example\x7f"},
      {"\x01\x1f www.h.example \x02", "www.h.example", "www.h.example"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanHarvested(c.match), c.harvested) << c.match;
    EXPECT_EQ(CleanSelected(c.match), c.selected) << c.match;
  }
  EXPECT_EQ(TrimControls("\x20\x21!\x20"), "\x21!");
  EXPECT_EQ(TrimControls("\x01\x02"), "");
}

TEST(FoldedList, AnswersAsTheScanningLookUp) {
  TStringList entries({"http://Host.Example/a", "www.\xC9t\xE9.example", "ftp://x.example/",
                       "http://host.example/a", "", "ABC"});
  const TFoldedList index(entries);
  EXPECT_EQ(index.Count(), entries.Count());
  for (const char* probe :
       {"HTTP://host.EXAMPLE/a", "www.\xE9T\xC9.EXAMPLE", "www.ete.example", "ftp://x.example",
        "FTP://X.EXAMPLE/", "", "abc", "abcd", "ab", "http://host.example/a "}) {
    EXPECT_EQ(index.Contains(probe), entries.IndexOf(probe) >= 0) << probe;
  }

  // Random texts over letters whose case pairs differ, through many rehashes.
  std::mt19937 random(11);
  const char letters[] = {'a', 'A', 'b', 'B', '\xE0', '\xC0', '\xFF', '\x9F', '1', '.'};
  auto text = [&] {
    std::string s(1 + random() % 5, ' ');
    for (char& c : s) c = letters[random() % std::size(letters)];
    return s;
  };
  TStringList scanned;
  TFoldedList folded;
  for (int i = 0; i < 3000; ++i) {
    const std::string probe = text();
    ASSERT_EQ(folded.Contains(probe), scanned.IndexOf(probe) >= 0) << probe;
    const std::string added = text();
    scanned.Add(added);
    folded.Add(added);
  }
  EXPECT_EQ(folded.Entries(), scanned.Entries());  // duplicates kept, in order
}

TEST(CompactList, AnswersAsTheVectorList) {
  // Random adds (empty, short, and longer than a quarter chunk, so that some get chunks of their
  // own between the shared ones), deletes anywhere and the odd clear, read back after each step.
  std::mt19937 random(15);
  auto entry = [&] {
    const unsigned kind = random() % 100;
    const size_t size = kind < 5    ? 0
                        : kind == 5 ? TCompactStringList::kChunkSize / 3 + random() % 5
                                    : random() % 60;
    std::string s(size, 'a');
    for (char& c : s) c = static_cast<char>('A' + random() % 40);
    return s;
  };
  TStringList expected;
  TCompactStringList compact;
  for (int step = 0; step < 3000; ++step) {
    const unsigned action = random() % 100;
    if (action < 2) {
      expected.Clear();
      compact.Clear();
    } else if (action < 20 && expected.Count() > 0) {
      const int at = static_cast<int>(random() % static_cast<unsigned>(expected.Count()));
      expected.Delete(at);
      compact.Delete(at);
    } else {
      const std::string added = entry();
      expected.Add(added);
      compact.Add(added);
    }
    ASSERT_EQ(compact.Count(), expected.Count()) << "step " << step;
    if (step % 500 == 0) {
      ASSERT_EQ(compact.Text(), expected.Text()) << "step " << step;
    }
    const std::string probe = entry();
    ASSERT_EQ(compact.IndexOf(probe), expected.IndexOf(probe));
  }
  EXPECT_EQ(compact.Text(), expected.Text());
  size_t bytes = 0;
  for (int i = 0; i < expected.Count(); ++i) {
    bytes += expected[i].size();
    EXPECT_EQ(compact.IndexOf(expected[i]), expected.IndexOf(expected[i]));
  }
  EXPECT_EQ(compact.EntryBytes(), bytes);
}

TEST(GrowingMapping, KeepsItsBytesWhereverItGrows) {
  // Every other growth finds a mapping of its own right behind it, so that the pages must move.
  TGrowingMapping mapping;
  std::vector<void*> blockers;
  size_t written = 0;
  int moves = 0;
  for (int growth = 0; growth < 6; ++growth) {
    const char* const before = mapping.Data();
    mapping.Reserve(written + 1);
    moves += before && mapping.Data() != before;
    ASSERT_EQ(reinterpret_cast<uintptr_t>(mapping.Data()) % (size_t{2} << 20), 0u);
    for (size_t i = written; i < mapping.Size(); i += 4096) mapping.Data()[i] = char(i >> 12);
    written = mapping.Size();
    if (growth % 2 == 0) {
      void* behind = ::mmap(mapping.Data() + mapping.Size(), 4096, PROT_READ,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      if (behind != MAP_FAILED) blockers.push_back(behind);
    }
  }
  EXPECT_GE(mapping.Size(), size_t{64} << 20);
  EXPECT_GE(moves, 2);
  for (size_t i = 0; i < mapping.Size(); i += 4096)
    ASSERT_EQ(mapping.Data()[i], char(i >> 12)) << i;
  TGrowingMapping moved = std::move(mapping);
  EXPECT_EQ(mapping.Data(), nullptr);
  EXPECT_EQ(moved.Data()[4096], char(1));
  for (void* blocker : blockers) ::munmap(blocker, 4096);
}

TEST(CompactList, KeepsEveryEntryAsItsBookkeepingGrows) {
  TCompactStringList list;
  constexpr int kEntries = 600'000;  // bookkeeping of several large pages
  for (int i = 0; i < kEntries; ++i) list.Add(std::to_string(i));
  list.Delete(0);
  list.Delete(kEntries - 2);
  ASSERT_EQ(list.Count(), kEntries - 2);
  for (int i = 0; i < list.Count(); ++i) ASSERT_EQ(list[i], std::to_string(i + 1));
}

// The accepted addresses of a subject with their offsets.
struct Collector : IHarvestSink {
  std::vector<std::pair<std::string, size_t>> accepted;
  int matches = 0;
  void BeforeMatch() override { ++matches; }
  void Accept(std::string address, size_t offset) override {
    accepted.emplace_back(std::move(address), offset);
  }
};

TEST(Harvest, CleansSkipsTheSnapshotAndGivesOffsets) {
  TPatternEngine engine;
  ConfigureUrlEngine(engine);
  EXPECT_EQ(engine.Expression().size(), 150u);
  const TFoldedList snapshot(TStringList({"http://Host.Example/a"}));
  std::string subject = Subject(
      "HTTP://host.EXAMPLE/a\n"
      "x http://new.example/b and http://new.example/b\n"
      "<a href=\"http://h.example/p?id=7\">link</a>\n");
  Collector sink;
  EXPECT_EQ(HarvestSubject(engine, std::move(subject), snapshot, sink), 3u);
  EXPECT_EQ(sink.matches, 4);
  const std::vector<std::pair<std::string, size_t>> expected = {
      {"http://new.example/b", 25}, {"http://new.example/b", 50}, {"http://h.example/p?id=7", 81}};
  EXPECT_EQ(sink.accepted, expected);
  EXPECT_EQ(engine.InputString(), "");  // the engine lets go of the subject
}

using Matches = std::vector<std::pair<std::string, size_t>>;

Matches MatchesOfWholeText(TPatternEngine& engine, const std::string& path) {
  Matches matches;
  ForEachMatch(engine, ReadSubjectText(path),
               [&](std::string_view match, size_t at) { matches.emplace_back(match, at); });
  return matches;
}

// Blocks of a few bytes to a few KiB cut the random texts inside long lines, between addresses
// and after every kind of line end; each pattern gives what it gives on the whole subject text,
// offsets included: those that look at a line's or the text's start, at the byte before a match,
// that may match nothing or may cross a line end (read whole).
TEST(Harvest, AFileReadInBlocksGivesTheMatchesOfItsWholeSubjectText) {
  TempFolder folder;
  const std::string path = folder.File("page.txt");
  const char* const pieces[] = {"http://a.example/p?q=1",
                                "www.b.example",
                                "ftp://c.example:21/",
                                "x",
                                "aaaa",
                                "/",
                                " ",
                                "\r\n",
                                "\n",
                                "\r",
                                "<",
                                "wwwx",
                                "h"};
  const std::string_view patterns[] = {kUrlPattern, R"(\bwww\.[a-z]+)", "x$", "(?m)^x", R"(\Ax)",
                                       "a*",        R"(a\s+x)"};
  std::mt19937 random(25);
  for (int round = 0; round < 12; ++round) {
    std::string bytes;
    while (bytes.size() < 6000) bytes += pieces[random() % std::size(pieces)];
    if (round % 4 == 3) bytes += "\0http://after-zero.example/"s;
    WriteBytes(path, bytes);
    for (const std::string_view pattern : patterns) {
      TPatternEngine engine;
      ConfigureUrlEngine(engine);
      engine.SetExpression(pattern);
      const Matches whole = MatchesOfWholeText(engine, path);
      for (const size_t blockSize : {size_t{1}, size_t{7}, size_t{100}, size_t{4096}}) {
        Matches inBlocks;
        ForEachMatchInFile(
            engine, path,
            [&](std::string_view match, size_t at) { inBlocks.emplace_back(match, at); },
            blockSize);
        ASSERT_EQ(inBlocks, whole) << pattern << ", blocks of " << blockSize << ", round " << round;
      }
    }
  }
}

TEST(Harvest, AFileThatCannotBeReadInBlocksNamesItself) {
  TempFolder folder;
  TPatternEngine engine;
  ConfigureUrlEngine(engine);
  const auto none = [](std::string_view, size_t) {};
  const std::string missing = folder.File("gone.txt");
  try {
    ForEachMatchInFile(engine, missing, none);
    FAIL() << "no error";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot open file \"" + missing + "\". No such file or directory");
  }
  EXPECT_THROW(ForEachMatchInFile(engine, folder.File(""), none), EFOpenError);
}

// Raw bytes are searched for any pattern whose matches cannot tell them from the subject text,
// the fixed ones and -e patterns alike, and for no other.
TEST(Harvest, RawBytesAreSearchedWhereThePatternCannotTellThemApart) {
  const std::pair<std::string_view, bool> cases[] = {
      {kUrlPattern, true},
      {kHttpsUrlPattern, true},
      {R"(www\.[a-z]+\.example)", true},
      {R"(\bwww\.[a-z]+)", false},  // looks at the byte before the match
      {"x$", false},
      {"(?m)^x", false},
      {R"(\Ax)", false},
      {"a*", false},     // may be empty
      {"a[^b]", false},  // may take a line end
      {R"(a\s)", false},
  };
  for (const auto& [pattern, raw] : cases) {
    TPatternEngine engine;
    ConfigureHarvestEngine(engine, false, nullptr);
    engine.SetExpression(pattern);
    EXPECT_EQ(SearchesForAddresses(engine), raw) << pattern;
  }
}

TEST(ListFile, SavesEveryEntryWithCrLf) {
  TempFolder folder;
  const std::string path = folder.File("list.txt");
  SaveListFile(TStringList(), path);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::file_size(path), 0u);

  WriteBytes(path, "old contents, longer than the new ones\r\n");
  ::chmod(path.c_str(), 0640);
  SaveListFile(TStringList({"http://a.example/", "www.b.example"}), path);
  EXPECT_EQ(ReadBytes(path), "http://a.example/\r\nwww.b.example\r\n");
  struct stat status {};
  ::stat(path.c_str(), &status);
  EXPECT_EQ(status.st_mode & 0777, 0640u);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.File("")), fs::directory_iterator()), 1);

  // Through a symbolic link, the file it names is replaced and the link stays.
  const std::string link = folder.File("link.txt");
  fs::create_symlink(path, link);
  SaveListFile(TStringList({"ftp://c.example/"}), link);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadBytes(path), "ftp://c.example/\r\n");
}

TEST(ListFile, AFailedSaveLeavesTheOldFileIntact) {
  TempFolder folder;
  const std::string path = folder.File("list.txt");
  const std::string old = "http://kept.example/\r\n";
  WriteBytes(path, old);

  // The file size limit stops the write half-way, as a full disk would.
  TStringList big;
  for (int i = 0; i < 5000; ++i) big.Add("http://host" + std::to_string(i) + ".example/page");
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 4096;
  ::setrlimit(RLIMIT_FSIZE, &small);
  std::string message;
  try {
    SaveListFile(big, path);
  } catch (const EFCreateError& e) {
    message = e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previousHandler);

  EXPECT_EQ(message, "Cannot create file \"" + path + "\". File too large");
  EXPECT_EQ(ReadBytes(path), old);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.File("")), fs::directory_iterator()), 1);

  EXPECT_THROW(SaveListFile(big, folder.File("no-such-folder/list.txt")), EFCreateError);
}

TEST(ListFile, APipeIsWrittenIntoNotReplaced) {
  TempFolder folder;
  const std::string path = folder.File("pipe");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Nobody reads it: refused at once, not waited for.
  try {
    SaveListFile(TStringList({"http://a.example/"}), path);
    ADD_FAILURE() << "a pipe without a reader was written";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(e.what(), "Cannot create file \"" + path + "\". No such device or address");
  }
  // With a reader, the entries go through the pipe (they fit in its buffer) and it stays a pipe.
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  SaveListFile(TStringList({"http://a.example/", "www.b.example"}), path);
  char received[64] = {};
  EXPECT_EQ(::read(reader, received, sizeof received), 34);
  ::close(reader);
  EXPECT_STREQ(received, "http://a.example/\r\nwww.b.example\r\n");
  struct stat status {};
  ASSERT_EQ(::lstat(path.c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.File("")), fs::directory_iterator()), 1);
}

}  // namespace
