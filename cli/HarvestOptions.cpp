// Parsing velloran-harvest's command line, and its help text (see HarvestOptions.h).
#include "HarvestOptions.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace {

constexpr int kExitUsage = 2;

// The fixed URL pattern with HTTPS? for HTTP, as a shell word inside single quotes.
#define HTTPS_RECIPE                                                                                  \
  R"((?i)((FTP|HTTPS?)://|www\.)([\w\d\-]+(\.[\w\d\-]+)+)(:\d\d?\d?\d?\d?)?(((/[%+\w\d\-\\\.]*)+)*))" \
  R"((\?[^\s=&]+=[^\s=&]+(&[^\s=&]+=[^\s=&]+)*)?(#[\w\d\-%+]+)?)"

constexpr const char* kHelp =
    "Usage: velloran-harvest [OPTION]... [FILE | DIR | -]...\n"
    "\n"
    "Prints every web address that Velloran's \"Load URL List Files\" would append to its list\n"
    "when loading the FILEs, in the same order, one per line: the entry's bytes unchanged, then a\n"
    "line feed. With no FILE, or where FILE is -, standard input is read.\n"
    "\n"
    "Every file is read as the window reads it: its bytes up to the first byte of value 0, cut\n"
    "into lines at CR, LF or CR LF (LF CR ends two lines), the lines joined again with CR LF.\n"
    "Binary files are read like any other. An address is an http://, ftp:// or www. address as\n"
    "the window's fixed pattern finds it (letter case ignored), trimmed of characters below\n"
    "code 33 and cut at its first \", < or >. An address new to the list is printed at each of\n"
    "its occurrences, as the window appends it each time.\n"
    "\n"
    "Input:\n"
    "  -r, --recursive        read the files under each DIR, in sorted order (bytewise names,\n"
    "                         depth first); symbolic links met on the way are not followed.\n"
    "                         Without -r a DIR is an error for that operand.\n"
    "      --list FILE        start from a saved list (one entry per line, as the window saves\n"
    "                         it): addresses it holds, letter case ignored, are not printed.\n"
    "  -e, --regexp PATTERN   use PATTERN, in the dialect of Velloran's pattern engine, instead\n"
    "                         of the fixed URL pattern; reading, cleaning and the list check stay\n"
    "                         the same. For https:// addresses too, the fixed pattern with\n"
    "                         HTTPS? in place of HTTP:\n"
    "  -e '" HTTPS_RECIPE
    "'\n"
    "\n"
    "Output:\n"
    "  -u, --unique           print each address once, letter case ignored, the first\n"
    "                         occurrence as it was written.\n"
    "  -c, --count            print only the number of addresses.\n"
    "  -n, --line-number      prefix each address with its line number (1-based, in the file's\n"
    "                         lines as the window splits them) and a colon.\n"
    "  -H, --with-filename    prefix each address with its file name and a colon, before the\n"
    "                         line number: FILE:LINE:address. Standard input is named\n"
    "                         (standard input).\n"
    "      --json             one JSON object per address and line: {\"file\": name, \"line\": "
    "line\n"
    "                         number, \"offset\": byte offset where the match starts in the "
    "file's\n"
    "                         text as read (lines joined with CR LF, 0-based), \"address\": the\n"
    "                         entry}. Texts that are not valid UTF-8 are read as Windows-1252.\n"
    "      --crlf             end lines with CR LF: the output is then byte for byte the file\n"
    "                         the window saves for these addresses.\n"
    "  -o, --output FILE      write to FILE instead of standard output. FILE is replaced only\n"
    "                         once everything is written (a temporary file beside it, renamed\n"
    "                         over it), keeping its permissions; a failed run leaves it as it\n"
    "                         was.\n"
    "\n"
    "Other:\n"
    "  -j, --threads N        search a big file (4 MiB and more) with N threads, in pieces cut\n"
    "                         after line ends; the output is the same. The default is one\n"
    "                         thread per core, up to 8. With -e the search stays on one thread:\n"
    "                         another pattern might match across a line end.\n"
    "      --help             print this text and exit.\n"
    "      --version          print the version and exit.\n"
    "  --                     end of options.\n"
    "\n"
    "When standard error is a terminal and the work takes longer than half a second, a progress\n"
    "line there shows files, bytes and addresses so far and the rate, a few times a second\n"
    "(not while the addresses themselves are printed to that terminal).\n"
    "\n"
    "Exit status: 0 when at least one address was printed or counted, 1 when none was, 2 when an\n"
    "operand could not be read (it is named on standard error with the system's reason, and the\n"
    "other operands are still read), the output failed, or PATTERN has an error (printed as\n"
    "\"error CODE: MESSAGE\"). A closed pipe ends the run quietly.\n";

[[noreturn]] void FailUsage(const std::string& message) {
  std::fprintf(stderr, "velloran-harvest: %s\n", message.c_str());
  std::fputs("Try 'velloran-harvest --help' for more information.\n", stderr);
  std::exit(kExitUsage);
}

[[noreturn]] void PrintAndExit(const char* text) {
  std::fputs(text, stdout);
  std::exit(std::fflush(stdout) == 0 ? 0 : kExitUsage);
}

// The options that take a value, in their short and long forms.
std::string* ValueSlot(HarvestOptions& options, std::string_view name) {
  if (name == "e" || name == "regexp") {
    options.havePattern = true;
    return &options.pattern;
  }
  if (name == "o" || name == "output") return &options.outputFile;
  if (name == "list") return &options.listFile;
  if (name == "j" || name == "threads") return &options.threadsText;
  return nullptr;
}

// -j N: 1 to 64; without it, one thread per core, up to 8.
unsigned ThreadCount(const std::string& text) {
  if (text.empty()) return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  char* end = nullptr;
  const long count = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || count < 1 || count > 64)
    FailUsage("option -j needs a number of threads from 1 to 64");
  return static_cast<unsigned>(count);
}

bool* FlagSlot(HarvestOptions& options, std::string_view name) {
  if (name == "r" || name == "recursive") return &options.recursive;
  if (name == "u" || name == "unique") return &options.unique;
  if (name == "c" || name == "count") return &options.countOnly;
  if (name == "n" || name == "line-number") return &options.lineNumbers;
  if (name == "H" || name == "with-filename") return &options.fileNames;
  if (name == "json") return &options.json;
  if (name == "crlf") return &options.crlf;
  return nullptr;
}

// --name, --name=VALUE or --name VALUE. Returns the index of the last argument used.
int ParseLongOption(HarvestOptions& options, int argc, char** argv, int i) {
  std::string_view arg = std::string_view(argv[i]).substr(2);
  const size_t equals = arg.find('=');
  const std::string_view name = arg.substr(0, equals);
  if (name == "help") PrintAndExit(kHelp);
  if (name == "version") PrintAndExit("velloran-harvest " VELLORAN_VERSION "\n");
  if (std::string* value = ValueSlot(options, name)) {
    if (equals != std::string_view::npos) {
      *value = std::string(arg.substr(equals + 1));
    } else {
      if (i + 1 >= argc) FailUsage("option --" + std::string(name) + " needs a value");
      *value = argv[++i];
    }
    return i;
  }
  bool* flag = FlagSlot(options, name);
  if (!flag) FailUsage("unknown option --" + std::string(name));
  if (equals != std::string_view::npos)
    FailUsage("option --" + std::string(name) + " takes no value");
  *flag = true;
  return i;
}

// A bundle of short options (-rnH, -oFILE, -e PATTERN). Returns the index of the last argument
// used.
int ParseShortOptions(HarvestOptions& options, int argc, char** argv, int i) {
  const std::string_view arg = argv[i];
  for (size_t k = 1; k < arg.size(); ++k) {
    const std::string_view name = arg.substr(k, 1);
    if (std::string* value = ValueSlot(options, name)) {
      if (k + 1 < arg.size()) {
        *value = std::string(arg.substr(k + 1));
      } else {
        if (i + 1 >= argc) FailUsage("option -" + std::string(name) + " needs a value");
        *value = argv[++i];
      }
      return i;
    }
    bool* flag = FlagSlot(options, name);
    if (!flag) FailUsage("unknown option -" + std::string(name));
    *flag = true;
  }
  return i;
}

}  // namespace

HarvestOptions ParseHarvestOptions(int argc, char** argv) {
  HarvestOptions options;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      options.operands.emplace_back(arg);
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (arg.starts_with("--")) {
      i = ParseLongOption(options, argc, argv, i);
    } else {
      i = ParseShortOptions(options, argc, argv, i);
    }
  }
  if (options.operands.empty()) options.operands.emplace_back("-");
  options.threads = ThreadCount(options.threadsText);
  return options;
}
