// The command line of velloran-harvest: its options, their parsing and the help text.
//
// getopt_long's conventions: short options may be bundled (-rnH) and take their value joined or as
// the next argument (-o FILE, -oFILE); long options take it after = or as the next argument, and
// may be shortened while unambiguous. Options may follow operands; -- ends them. Operands keep
// their order; none means standard input. A mistake prints one line and a hint on standard error
// and ends the run with status 2, as grep does.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "AddressPrinter.h"

struct HarvestOptions {
  std::vector<std::string> operands;  // files, folders and "-" (standard input), in order
  bool recursive = false;
  bool decompress = false;  // -z: compressed files and archives read as the text they hold
  bool decode = false;      // --decode: markup, JSON and mail read as their readers see them
  TAddressFormat format;    // -u, -c, -n, -H, -Z, --json, --crlf
  bool https = false;       // --https: the URL pattern that takes https:// too
  bool havePattern = false;
  std::string pattern;      // -e, or what -f read: replaces the URL pattern
  std::string patternFile;  // -f
  std::string listFile;     // --list: the saved list the addresses are checked against
  std::string outputFile;   // -o: written through the list-file writer, not to standard output
  std::string threadsText;  // -j as given
  unsigned threads = 1;     // -j: threads that search
};

// Parses argv; --help and --version print and end the process with status 0.
HarvestOptions ParseHarvestOptions(int argc, char** argv);
