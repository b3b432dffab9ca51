// Checked writes of standard output (see StandardOutput.h).
#include "StandardOutput.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Loops until the system has taken every byte, since one write may take only part; errors become
// exceptions, which PrintAndExit turns into an exit status.
void WriteStandardOutput(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(1, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno == EPIPE) throw EOutputClosed();
    // A return of 0 sets no errno, so EIO supplies the reason.
    if (written <= 0)
      throw EOutputError(std::string("standard output: ") +
                         std::strerror(written < 0 ? errno : EIO));
    // After 4 of 10 bytes, the next round offers the last 6.
    bytes.remove_prefix(static_cast<size_t>(written));
  }
}

void PrintAndExit(const char* tool, std::string_view text, int failureStatus) {
  try {
    WriteStandardOutput(text);
  } catch (const EOutputClosed&) {
  } catch (const EOutputError& error) {
    std::fprintf(stderr, "%s: %s\n", tool, error.what());
    std::exit(failureStatus);
  }
  // A closed pipe also ends here, with status 0.
  std::exit(0);
}
