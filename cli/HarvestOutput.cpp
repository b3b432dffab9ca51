// The output channel and the line formats of velloran-harvest (see HarvestOutput.h).
#include "HarvestOutput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

std::string SystemReason(int error) {
  return std::strerror(error);
}

// The file a name stands for: a symbolic link is followed, so the file it names is replaced and
// the link stays.
std::string ResolveTarget(const std::string& fileName) {
  struct stat status {};
  if (::lstat(fileName.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return fileName;
  char resolved[PATH_MAX];
  return ::realpath(fileName.c_str(), resolved) ? std::string(resolved) : fileName;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The permission bits the new file gets: the old file's, or what a newly created file would get.
mode_t PermissionsFor(const std::string& target) {
  struct stat status {};
  if (::stat(target.c_str(), &status) == 0) return status.st_mode & 07777;
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// Windows-1252's 0x80 to 0x9F; the five unassigned bytes stand for the C1 control of that value.
constexpr std::array<char16_t, 32> kHighControls = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Length of the valid UTF-8 sequence at `i`, or 0 when the bytes there are not one (overlong
// forms, surrogates and values past U+10FFFF included).
size_t Utf8SequenceLength(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t lead = byte(i);
  size_t length;
  uint8_t low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k)
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  return length;
}

bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t length = Utf8SequenceLength(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Appends an ASCII byte with JSON's escapes; returns false for a byte of 0x80 and above.
bool AppendJsonAscii(std::string& out, uint8_t c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out += "\\\"";
      return true;
    case '\\':
      out += "\\\\";
      return true;
    case '\b':
      out += "\\b";
      return true;
    case '\f':
      out += "\\f";
      return true;
    case '\n':
      out += "\\n";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\t':
      out += "\\t";
      return true;
    default:
      break;
  }
  if (c >= 0x80) return false;
  if (c < 0x20) {
    out += "\\u00";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  } else {
    out += static_cast<char>(c);
  }
  return true;
}

}  // namespace

OutputChannel::OutputChannel() {
  fBuffer.reserve(kFlushSize + 4096);
}

OutputChannel::OutputChannel(const std::string& fileName) : fTarget(ResolveTarget(fileName)) {
  fBuffer.reserve(kFlushSize + 4096);
  std::string name = FolderOf(fTarget) + "/." + BaseNameOf(fTarget) + ".XXXXXX";
  fFd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fFd < 0) throw EOutputError(fileName + ": " + SystemReason(errno));
  fTempName = name;
  if (::fchmod(fFd, PermissionsFor(fTarget)) != 0) {
    const int error = errno;
    ::close(fFd);
    ::unlink(fTempName.c_str());
    fTempName.clear();
    throw EOutputError(fileName + ": " + SystemReason(error));
  }
}

OutputChannel::~OutputChannel() {
  if (fTempName.empty()) return;
  ::close(fFd);
  ::unlink(fTempName.c_str());
}

bool OutputChannel::IsTerminal() const {
  return fTempName.empty() && fTarget.empty() && ::isatty(fFd);
}

void OutputChannel::Flush() {
  const char* data = fBuffer.data();
  size_t left = fBuffer.size();
  while (left > 0) {
    const ssize_t written = ::write(fFd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE && fTarget.empty()) throw EOutputClosed();
      const std::string name = fTarget.empty() ? "standard output" : fTarget;
      throw EOutputError(name + ": " + SystemReason(errno));
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
  fBuffer.clear();
}

void OutputChannel::Commit() {
  Flush();
  if (fTarget.empty()) return;
  // The data reaches the disk before the name moves, so a crash leaves the old file or the new.
  if (::fsync(fFd) != 0 || ::close(fFd) != 0) {
    const int error = errno;
    fFd = -1;
    throw EOutputError(fTarget + ": " + SystemReason(error));
  }
  fFd = -1;
  if (::rename(fTempName.c_str(), fTarget.c_str()) != 0)
    throw EOutputError(fTarget + ": " + SystemReason(errno));
  fTempName.clear();
}

void AppendJsonString(std::string& out, std::string_view bytes) {
  out += '"';
  const bool utf8 = IsValidUtf8(bytes);
  for (char byte : bytes) {
    const auto c = static_cast<uint8_t>(byte);
    if (AppendJsonAscii(out, c)) continue;
    if (utf8) {
      out += byte;  // part of a valid sequence: copied as it is
    } else {
      AppendUtf8(out, c < 0xA0 ? kHighControls[c - 0x80] : char32_t{c});
    }
  }
  out += '"';
}

void AppendDecimal(std::string& out, unsigned long long value) {
  char digits[24];
  char* end = digits + sizeof digits;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  out.append(p, static_cast<size_t>(end - p));
}
