// The fixed URL pattern the harvest searches with, in the engine's dialect, and its form that also
// takes https:// addresses. Every backslash is a literal backslash. This is the one place the
// pattern is written: the window, the command line, the tests and the benchmarks read it from here.
#pragma once

#include <string_view>

// Everything after the scheme alternatives; shared by both forms below.
#define VELLORAN_URL_PATTERN_REST                                                    \
  R"(://|www\.)([\w\d\-]+(\.[\w\d\-]+)+)(:\d\d?\d?\d?\d?)?(((/[%+\w\d\-\\\.]*)+)*))" \
  R"((\?[^\s=&]+=[^\s=&]+(&[^\s=&]+=[^\s=&]+)*)?(#[\w\d\-%+]+)?)"

// http://, ftp:// and www. addresses, letter case ignored; 150 characters.
inline constexpr std::string_view kUrlPattern = R"((?i)((FTP|HTTP))" VELLORAN_URL_PATTERN_REST;
// The same with HTTPS? for HTTP.
inline constexpr std::string_view kHttpsUrlPattern =
    R"((?i)((FTP|HTTPS?))" VELLORAN_URL_PATTERN_REST;
