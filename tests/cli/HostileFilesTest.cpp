// velloran-harvest on hostile files: random bytes, empty files, files of zeros, a 50 MB line, a
// million addresses on one line, ten million slashes and an odd file name each harvest exactly the
// planted addresses, as they are and gzipped under -z; a folder, a missing file and a file the user
// may not read are each named once on standard error while the other operands are still harvested.
// The binary runs as a user's shell would start it; the file that root could read anyway is read by
// a child running as nobody.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "../HostileFiles.h"
#include "CliRunner.h"

namespace {

const std::string kBinary = VELLORAN_HARVEST_BINARY;
constexpr int kCannotBecomeNobody = 125;

std::string Lines(const std::vector<std::string>& entries) {
  std::string text;
  for (const auto& entry : entries) text += entry + "\n";
  return text;
}

std::string Head(const std::string& text) {
  return text.substr(0, 200);
}

// Runs the tool as nobody: a forked child drops its groups, group and user before the exec, so
// permissions bind as they do for any user. Answers kCannotBecomeNobody when the system does not
// let it.
CliResult RunAsNobody(const std::vector<std::string>& arguments) {
  TempFolder folder;
  const std::string outPath = folder.path() + "/stdout";
  const std::string errPath = folder.path() + "/stderr";
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(kBinary.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) ::_exit(kCannotBecomeNobody);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (::setgroups(0, nullptr) != 0 || ::setgid(hostile::kNobody) != 0 ||
        ::setuid(hostile::kNobody) != 0)
      ::_exit(kCannotBecomeNobody);
    ::execv(kBinary.c_str(), argv.data());
    ::_exit(127);
  }
  CliResult result;
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
  }
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  return result;
}

// Each file gives exactly its planted addresses, in order: as it is, under -z, and gzipped under
// -z. Threads are asked for, so that a big file also passes the tool's choice between one pass and
// pieces.
TEST(HostileFiles, EachFileHarvestsWhatWasPlanted) {
  for (const hostile::HarvestCase& c : hostile::HarvestCases()) {
    TempFolder folder;
    hostile::PlantedText text = c.make();
    const std::string file = folder.write(c.fileName, text.bytes);
    text.bytes = std::string();
    const std::string expected = Lines(text.planted);
    const std::string gzipped = folder.path() + "/file.gz";
    ASSERT_EQ(runTool("/bin/sh", {"-c", "gzip -1c < \"$0\" > \"$1\"", file, gzipped}).status, 0);
    const std::vector<std::string> ways[] = {{file}, {"-z", file}, {"-z", gzipped}};
    for (const std::vector<std::string>& way : ways) {
      SCOPED_TRACE(std::string(c.what) + (way.size() == 1  ? ""
                                          : way[1] == file ? ", -z"
                                                           : ", gzipped"));
      const auto start = std::chrono::steady_clock::now();
      std::vector<std::string> arguments = {"-j", "3"};
      arguments.insert(arguments.end(), way.begin(), way.end());
      const CliResult result = runTool(kBinary, arguments);
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.status, text.planted.empty() ? 1 : 0);
      EXPECT_EQ(result.out.size(), expected.size());
      // Whole texts of megabytes would flood the log: their heads first, then equality.
      EXPECT_EQ(Head(result.out), Head(expected));
      EXPECT_TRUE(result.out == expected) << "the output differs after its head";
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      std::printf("[ figures  ] %s%s: %.2f s\n", c.what,
                  way.size() == 1  ? ""
                  : way[1] == file ? " (-z)"
                                   : " (gzipped, -z)",
                  took.count());
    }
  }
}

TEST(HostileFiles, TheOddNameIsPrintedIntact) {
  TempFolder folder;
  const std::string file = folder.write(hostile::kOddName, hostile::Ordinary().bytes);
  const CliResult result = runTool(kBinary, {"-H", "-n", file});
  EXPECT_EQ(result.out, file + ":1:http://odd.example/a\n" + file + ":2:www.odd.example/b\n");
}

struct FailureCase {
  const char* what;
  // Makes the operand in `folder` and gives its path.
  std::function<std::string(const TempFolder& folder)> make;
  const char* reason;
  bool unreadable;  // needs a user without read permission
};

// An operand that cannot be read is named once, with the system's reason; the operands before and
// after it are still harvested, and the exit status is 2.
TEST(HostileFiles, AnUnreadableOperandIsNamedAndTheOthersStillHarvest) {
  const FailureCase cases[] = {
      {"a folder",
       [](const TempFolder& folder) {
         std::filesystem::create_directory(folder.path() + "/folder.txt");
         return folder.path() + "/folder.txt";
       },
       "Is a directory", false},
      {"a removed file",
       [](const TempFolder& folder) {
         const std::string path = folder.write("removed.txt", "http://removed.example/\n");
         std::filesystem::remove(path);
         return path;
       },
       "No such file or directory", false},
      {"a file without read permission",
       [](const TempFolder& folder) {
         const std::string path = folder.write("locked.txt", "http://locked.example/\n");
         ::chmod(path.c_str(), 0600);
         return path;
       },
       "Permission denied", true},
      {"an odd name, missing",
       [](const TempFolder& folder) { return folder.path() + "/" + hostile::kOddName; },
       "No such file or directory", false},
      {"an odd name without read permission",
       [](const TempFolder& folder) {
         const std::string path = folder.write(hostile::kOddName, "http://locked.example/\n");
         ::chmod(path.c_str(), 0600);
         return path;
       },
       "Permission denied", true},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder folder;
    ::chmod(folder.path().c_str(), 0755);  // nobody may enter it and read the other operands
    const std::string first = folder.write("first.txt", "http://first.example/\n");
    const std::string last = folder.write("last.txt", "www.last.example\n");
    const std::string operand = c.make(folder);
    const std::vector<std::string> arguments = {first, operand, last};
    CliResult result;
    if (!c.unreadable) {
      result = runTool(kBinary, arguments);
    } else if (::geteuid() != 0) {
      ::chmod(operand.c_str(), 0);
      result = runTool(kBinary, arguments);
    } else {
      result = RunAsNobody(arguments);
      if (result.status == kCannotBecomeNobody) {
        std::cout << "[ SKIPPED  ] " << c.what << ": cannot run as nobody here\n";
        continue;
      }
    }
    EXPECT_EQ(result.err, "velloran-harvest: " + operand + ": " + c.reason + "\n");
    EXPECT_EQ(result.out, "http://first.example/\nwww.last.example\n");
    EXPECT_EQ(result.status, 2);
  }
}

}  // namespace
