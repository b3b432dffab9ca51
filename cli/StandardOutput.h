// Standard output as both tools write it: every write checked. A failed or short write ends the
// run with one line naming the output and the system's reason (EOutputError, exit status 2); a
// reader that has gone (a closed pipe, `| head`) ends it quietly (EOutputClosed), as grep does.
// The tools ignore SIGPIPE, so a closed pipe shows as EPIPE here.
#pragma once

#include <stdexcept>
#include <string_view>

// Raised when the output cannot be created or written; the message names it and gives the reason.
class EOutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised when the reader of standard output has gone: the run stops without a message.
class EOutputClosed : public std::exception {};

// Writes all of `bytes` to standard output. Throws EOutputClosed or EOutputError.
void WriteStandardOutput(std::string_view bytes);

// Prints `text` (--help, --version) and ends the process: status 0, or `failureStatus` after one
// line on standard error that names the failed output, the tool and the reason.
[[noreturn]] void PrintAndExit(const char* tool, std::string_view text, int failureStatus);
