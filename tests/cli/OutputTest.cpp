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

#include <algorithm>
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
  // The input stays open until the tool is stopped, however slowly it starts.
  const CliResult result = Script(
      "mkdir \"$1/out\" && mkfifo \"$1/in\" || exit 1; "
      "\"$0\" -o \"$1/out/out.txt\" < \"$1/in\" & exec 3> \"$1/in\"; echo http://a.example/ >&3; "
      "i=0; until [ -n \"$(ls \"$1/out\")\" ] || [ $i -ge 400 ]; do sleep 0.05; i=$((i+1)); done; "
      "kill -TERM $!; wait $!; exec 3>&-; ls -A \"$1/out\"",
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
  // Nor by the descriptors the process may hold: the walk keeps few folders open.
  const CliResult few = Script("ulimit -n 48 && exec \"$0\" -r \"$1\"", {folder.path()});
  EXPECT_EQ(few.err, "");
  EXPECT_EQ(few.out, "http://deep.example/\n");
  runTool("/bin/rm", {"-rf", folder.path() + "/abcdefg"});  // rm walks any depth
}

// A tree of many folders, with files and folders whose names interleave, small files beside files
// too big to be read in one piece, a 0 byte that ends a file, links to a file and to a parent (not
// followed) and a FIFO (passed over): on any number of threads every file's addresses come in the
// walk's order, names in byte order, depth first.
TEST(Walk, ManyFoldersAndFilesComeInOrderOnAnyNumberOfThreads) {
  TempFolder folder;
  const std::string root = folder.path() + "/tree";
  std::vector<std::pair<std::string, std::vector<std::string>>> files;  // relative path, addresses
  const auto addFile = [&](const std::string& path, int id, bool big) {
    std::vector<std::string> addresses;
    std::string text;
    const std::string filler(70, 'x');
    for (int part = 0; part < 3; ++part) {
      const std::string address =
          "http://f" + std::to_string(id) + "-" + std::to_string(part) + ".example/" + path;
      addresses.push_back(address);
      text += "see " + address + "\n";
      for (int line = 0; big && line < 6000; ++line) text += filler + "\r\n";
    }
    if (id % 7 == 3) text += std::string(1, '\0') + "http://after-zero.example/\n";
    folder.write("tree/" + path, text);
    files.emplace_back(path, addresses);
  };
  fs::create_directory(root);
  int id = 0;
  for (const std::string top : {"d0", "d1", "d2"}) {
    fs::create_directory(root + "/" + top);
    addFile(top + ".txt", id++, false);   // after the folder of the same stem
    addFile(top + "-x.txt", id++, true);  // and this one too, though '-' sorts below '/'
    for (const std::string sub : {"e0", "e1", "e2", "e3"}) {
      const std::string folderPath = top + "/" + sub;
      fs::create_directory(root + "/" + folderPath);
      for (int n = 0; n < 12; ++n) addFile(folderPath + "/f" + std::to_string(n), id++, n == 5);
    }
  }
  fs::create_directory(root + "/d1/e2/empty");
  fs::create_symlink(root + "/d0.txt", root + "/d1/link.txt");
  fs::create_directory_symlink(root, root + "/d2/e1/loop");
  ASSERT_EQ(::mkfifo((root + "/d0/fifo").c_str(), 0644), 0);

  // Names in byte order, a folder's whole walk in the place of its name.
  const auto walkKey = [](std::string path) {
    std::replace(path.begin(), path.end(), '/', '\x01');
    return path;
  };
  std::sort(files.begin(), files.end(),
            [&](const auto& a, const auto& b) { return walkKey(a.first) < walkKey(b.first); });
  std::string expected;
  for (const auto& [path, addresses] : files) {
    for (const std::string& address : addresses)
      expected += root + "/" + path + ":" + address + "\n";
  }
  std::string json;
  for (const char* threads : {"1", "2", "4"}) {
    SCOPED_TRACE(threads);
    const CliResult result = runTool(kBinary, {"-r", "-H", "-j", threads, root});
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, expected);
    const CliResult placed = runTool(kBinary, {"-r", "--json", "-j", threads, root});
    if (json.empty()) json = placed.out;
    EXPECT_EQ(placed.out, json);  // offsets and lines too
  }
}

// A file listed but gone by the time its turn comes is named in its place; the walk goes on.
TEST(Walk, AFileThatVanishesMidWalkIsNamedAndTheOthersStillRead) {
  for (const char* threads : {"1", "2"}) {
    SCOPED_TRACE(threads);
    TempFolder folder;
    std::string big;
    for (int i = 0; i < 100000; ++i) big += "http://big" + std::to_string(i) + ".example/\n";
    folder.write("big.txt", big);
    std::string rest;
    for (int i = 0; i < 300; ++i) {
      const std::string name = "x" +
                               std::string(i < 10    ? "00"
                                           : i < 100 ? "0"
                                                     : "") +
                               std::to_string(i);
      folder.write(name, "http://" + name + ".example/\n");
      if (name != "x290") rest += "http://" + name + ".example/\n";
    }
    // The output stalls in big.txt's addresses, after the folder was listed and before x290's
    // turn: then x290 goes.
    const CliResult result = Script(
        "{ \"$0\" -r -j \"$2\" \"$1\"; echo $? > \"$1.status\"; } | "
        "{ dd bs=1 count=4096 2>/dev/null; rm \"$1/x290\"; cat; }",
        {folder.path(), threads});
    EXPECT_EQ(result.out, big + rest);
    EXPECT_EQ(result.err,
              "velloran-harvest: " + folder.path() + "/x290: No such file or directory\n");
    EXPECT_EQ(readFile(folder.path() + ".status"), "2\n");
    fs::remove(folder.path() + ".status");
  }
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
