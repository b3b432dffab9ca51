// Runs a command-line tool as a child process, the way a user's shell would, and collects what it
// printed and its exit status. Standard input comes from a file (or /dev/null), and the outputs are
// captured through files in a private temporary folder, so a tool that prints megabytes cannot
// block on a full pipe.
#pragma once

#include <string>
#include <vector>

struct CliResult {
  int status = -1;  // exit status, or 128 + signal number when the tool was killed
  std::string out;
  std::string err;
};

// A temporary folder that is removed with everything in it when the object goes.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return fPath; }
  // Writes bytes to a file of that name in the folder and returns its full path.
  std::string write(const std::string& name, const std::string& bytes) const;

 private:
  std::string fPath;
};

// Runs program with the arguments; stdinFile empty means /dev/null.
CliResult runTool(const std::string& program, const std::vector<std::string>& arguments,
                  const std::string& stdinFile = {});

std::string readFile(const std::string& path);
