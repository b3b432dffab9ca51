// The address rule of ShellOpen (see ShellTarget.h).
#include "ShellTarget.h"

#include <algorithm>
#include <array>

#include "Windows1252.h"

namespace {

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         text::SameTextIgnoringCase(text.substr(0, prefix.size()), prefix);
}

// A blank or a control character would let one text smuggle a second argument or line into
// whatever the desktop starts.
bool HasBlankOrControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<uint8_t>(c) <= ' ' || c == '\x7f'; });
}

}  // namespace

std::optional<std::string> SafeShellTarget(std::string_view text) {
  if (text.empty() || HasBlankOrControl(text)) return std::nullopt;
  static constexpr std::array<std::string_view, 4> kSchemes = {"http://", "https://", "ftp://",
                                                               "mailto:"};
  for (std::string_view scheme : kSchemes) {
    if (StartsWithIgnoringCase(text, scheme) && text.size() > scheme.size()) {
      return std::string(text);
    }
  }
  if (StartsWithIgnoringCase(text, "www.") && text.size() > 4) return "http://" + std::string(text);
  return std::nullopt;
}
