// velloran-harvest's output and walk, where they meet the file system: -o through every kind of
// target (the window's table of awkward targets, a file whose permissions stay, a pipe with a
// reader, a /proc/self/fd link, a device node, a full device), a walk that never reads its own
// output while an operand naming it is read before it is replaced, an interrupted run that leaves
// nothing behind, a tree deeper than any path may be long, a pattern too long for the command line,
// and option values that may not be empty.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "../ListFileTargets.h"
#include "CliRunner.h"

namespace {

namespace fs = std::filesystem;

const std::string kBinary = VELLORAN_HARVEST_BINARY;

// Runs a shell script with the tool as $0 and the arguments as $1...
CliResult Script(const std::string& script, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"-c", script, kBinary};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return runTool("/bin/sh", argv);
}

TEST(OutputFile, ReachesEveryAwkwardTargetAsTheWindowsSaveDoes) {
  TempFolder input;
  const std::string file = input.write("in.txt", "see http://a.example/ here\n");
  for (const auto& [row, target] : listfile::kAwkwardTargets) {
    SCOPED_TRACE(row);
    TempFolder folder;
    listfile::MakeLinks(folder.path(), target);
    const CliResult result =
        runTool(kBinary, {"--crlf", "-o", folder.path() + "/" + target.typed, file});
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(listfile::Snapshot(folder.path()) == target.after);
  }
}

TEST(OutputFile, KeepsPermissionsAndWritesPipesAndDevicesInPlace) {
  TempFolder folder;
  const std::string file = folder.write("in.txt", "http://a.example/\n");

  const std::string kept = folder.write("kept.txt", "old\n");
  ::chmod(kept.c_str(), 0640);
  EXPECT_EQ(runTool(kBinary, {"-o", kept, file}).status, 0);
  EXPECT_EQ(readFile(kept), "http://a.example/\n");
  struct stat status {};
  ::stat(kept.c_str(), &status);
  EXPECT_EQ(status.st_mode & 07777, 0640u);

  // A pipe with a reader (this test, reading what the pipe holds afterwards) gets the addresses
  // and stays a pipe.
  const std::string fifo = folder.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(runTool(kBinary, {"-o", fifo, file}).status, 0);
  char got[64] = {};
  EXPECT_EQ(::read(reader, got, sizeof got), 18);
  EXPECT_STREQ(got, "http://a.example/\n");
  ::close(reader);
  ASSERT_EQ(::stat(fifo.c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));

  // A link to the process's own standard output reaches that output.
  fs::create_symlink("/proc/self/fd/1", folder.path() + "/stdout");
  const CliResult proc = runTool(kBinary, {"-o", folder.path() + "/stdout", file});
  EXPECT_EQ(proc.out, "http://a.example/\n");
  EXPECT_TRUE(fs::is_symlink(folder.path() + "/stdout"));

  const CliResult full = runTool(kBinary, {"-o", "/dev/full", file});
  EXPECT_EQ(full.status, 2);
  EXPECT_EQ(full.err, "velloran-harvest: /dev/full: No space left on device\n");

  if (::geteuid() != 0) {
    std::cout << "[ SKIPPED  ] not root: no device node of our own\n";
    return;
  }
  const std::string device = folder.path() + "/null";
  ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  EXPECT_EQ(runTool(kBinary, {"-o", device, file}).status, 0);
  ASSERT_EQ(::stat(device.c_str(), &status), 0);
  EXPECT_TRUE(S_ISCHR(status.st_mode));
}

TEST(OutputFile, IsNeverReadByTheWalkItLiesIn) {
  TempFolder folder;
  folder.write("a.txt", "http://a.example/\n");
  const std::string out = folder.path() + "/out.txt";
  for (int run = 0; run < 2; ++run) {  // the second finds out.txt full of addresses
    EXPECT_EQ(runTool(kBinary, {"-r", "-o", out, folder.path()}).status, 0);
    EXPECT_EQ(readFile(out), "http://a.example/\n");
  }
}

// Only a walk passes over the output: a file named as an operand is read before it is replaced,
// as sort -o FILE FILE reads it, whatever the other operands.
TEST(OutputFile, IsReadWhenNamedAsAnOperandAndOnlyThenReplaced) {
  TempFolder folder;
  const std::string a = "http://a.example/\n";
  const std::string b = "http://b.example/\n";
  struct Case {
    std::vector<std::string> operands;  // "F" is the output file
    std::string expected;
  };
  const Case cases[] = {
      {{"F"}, a},
      {{"F", "F"}, a + a},
      {{"sub/other.txt", "F"}, b + a},
      {{"-r", "sub", "F"}, b + a},  // the walk skips F where it finds it, the operand does not
  };
  for (const Case& c : cases) {
    fs::remove_all(folder.path() + "/sub");
    fs::create_directory(folder.path() + "/sub");
    const std::string out = folder.write("sub/F", a);
    folder.write("sub/other.txt", b);
    std::vector<std::string> arguments = {"-o", out};
    for (const std::string& operand : c.operands) {
      arguments.push_back(operand == "F"    ? out
                          : operand == "-r" ? operand
                                            : folder.path() + "/" + operand);
    }
    SCOPED_TRACE(c.operands.back());
    const CliResult result = runTool(kBinary, arguments);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(readFile(out), c.expected);
  }
}

TEST(OutputFile, AnInterruptedRunLeavesNoTemporaryFile) {
  TempFolder folder;
  const CliResult result = Script(
      "{ echo http://a.example/; sleep 2; } | \"$0\" -o \"$1/out.txt\" & "
      "i=0; until [ -n \"$(ls \"$1\")\" ] || [ $i -ge 100 ]; do sleep 0.05; i=$((i+1)); done; "
      "kill -TERM $!; wait; ls -A \"$1\"",
      {folder.path()});
  EXPECT_EQ(result.out, "");
}

TEST(Walk, ReadsATreeDeeperThanAnyPathMayBeLong) {
  TempFolder folder;
  // Made level by level relative to the one above: the whole path soon passes PATH_MAX.
  int level = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int depth = 0; depth < 2000 && level >= 0; ++depth) {
    ASSERT_EQ(::mkdirat(level, "abcdefg", 0755), 0) << depth;
    const int next = ::openat(level, "abcdefg", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(level);
    level = next;
  }
  ASSERT_GE(level, 0);
  const int file = ::openat(level, "f.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_EQ(::write(file, "http://deep.example/\n", 21), 21);
  ::close(file);
  ::close(level);
  const CliResult result = runTool(kBinary, {"-r", folder.path()});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "http://deep.example/\n");
  runTool("/bin/rm", {"-rf", folder.path() + "/abcdefg"});  // rm walks any depth
}

TEST(Options, APatternFileOfAnyLengthAndValuesThatMayNotBeEmpty) {
  TempFolder folder;
  const std::string file = folder.write("in.txt", "http://a.example/ and ftp://b.example/\n");
  // Longer than the kernel lets one argument be; the comment keeps the program small.
  const std::string pattern =
      folder.write("pattern.txt", "(?x)ftp://\\S+ #" + std::string(200 * 1024, 'c') + "\n");
  const CliResult fromFile = runTool(kBinary, {"-f", pattern, file});
  EXPECT_EQ(fromFile.err, "");
  EXPECT_EQ(fromFile.out, "ftp://b.example/\n");

  for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--threads=", file},
                                                    {"--list=", file},
                                                    {"-o", "", file},
                                                    {"-f", "", file},
                                                    {"-e", "x", "-f", pattern, file},
                                                    {"-j", "0", file}}) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    const CliResult result = runTool(kBinary, arguments);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("Try 'velloran-harvest --help'"), std::string::npos) << result.err;
  }
  const CliResult missing = runTool(kBinary, {"-f", folder.path() + "/none", file});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err,
            "velloran-harvest: " + folder.path() + "/none: No such file or directory\n");
}

TEST(StandardOutput, AFullDeviceIsAnErrorForEveryKindOfOutput) {
  TempFolder folder;
  const std::string file = folder.write("in.txt", "http://a.example/\n");
  for (const char* arguments : {"\"$1\"", "--help", "--version"}) {
    SCOPED_TRACE(arguments);
    const CliResult result =
        Script("\"$0\" " + std::string(arguments) + " > /dev/full; echo $?", {file});
    EXPECT_EQ(result.out, "2\n");
    EXPECT_EQ(result.err, "velloran-harvest: standard output: No space left on device\n");
  }
}

}  // namespace
