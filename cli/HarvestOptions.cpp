// Parsing velloran-harvest's command line, and its help text (see HarvestOptions.h).
#include "HarvestOptions.h"

#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "HarvestOutput.h"
#include "HarvestPipeline.h"
#include "StringList.h"

namespace {

// Turns argv into a filled HarvestOptions, or ends the process with a message, the help text or
// the version. getopt_long hands over one option at a time and Apply stores it. What depends on
// the whole command line waits until the loop is done: the check of -e against -f, reading the
// pattern file, the default operand and the thread count. Between these steps getopt's globals
// carry the state: optarg holds the current value, optopt the option at fault, and optind ends at
// the first operand.
constexpr int kExitUsage = 2;

// The thread range is written out by hand here and in ThreadCount's message, while the check
// itself uses kMaxHarvestThreads, so a change of that constant has to be carried into both texts.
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
    "  -z, --decompress       read a file compressed with gzip (every member), bzip2, xz or zstd\n"
    "                         as the text it holds, standard input too, and the members of a tar\n"
    "                         (plain or compressed) or zip archive one by one, in archive order,\n"
    "                         each named ARCHIVE:MEMBER. An archive inside an archive is read as\n"
    "                         bytes, not opened. Lines and offsets count in the decompressed "
    "text.\n"
    "                         A corrupt or truncated stream is named with the reason, after the\n"
    "                         addresses before the fault; an encrypted member is skipped and\n"
    "                         named. Other files are read as they are.\n"
    "      --decode           read documents as their readers see them, each recognised by its\n"
    "                         content, not its name: HTML and XML with character references\n"
    "                         decoded (&amp; -> &, &#x2F; -> /; in attributes as browsers do),\n"
    "                         JSON and <script> string escapes (\\/ -> /, \\u0026 -> &), mail\n"
    "                         (a message with MIME headers, or an mbox) part by part, decoded\n"
    "                         from quoted-printable and base64. Each header block and part is\n"
    "                         a text of its own, named FILE:PART (HEADER, 1, 2.1; in an mbox\n"
    "                         3.HEADER, 3.1 for message 3); lines and offsets count in it. Other\n"
    "                         files pass through untouched. With -z, every member is decoded,\n"
    "                         and mail attachments that are archives are read as members.\n"
    "      --list FILE        start from a saved list (one entry per line, as the window saves\n"
    "                         it): addresses it holds, letter case ignored, are not printed.\n"
    "  -e, --regexp PATTERN   use PATTERN, in the dialect of Velloran's pattern engine, instead\n"
    "                         of the fixed URL pattern; reading, cleaning and the list check stay\n"
    "                         the same. A PATTERN without back-references (\\1 to \\9)\n"
    "                         cannot backtrack without end: each search takes time linear in\n"
    "                         the text. With them, a pattern with nested repeats (such as\n"
    "                         (a|a)*\\1b) can still take very long on a text that almost matches.\n"
    "  -f, --file FILE        read PATTERN from FILE: its whole contents are one pattern, of any\n"
    "                         length (one line end at its very end is not part of it).\n"
    "      --https            also take https:// addresses (the fixed pattern with HTTPS? in\n"
    "                         place of HTTP). -e and -f replace the pattern either way.\n"
    "\n"
    "Output:\n"
    "  -u, --unique           print each address once, letter case ignored, the first\n"
    "                         occurrence as it was written.\n"
    "  -c, --count            print only the number of addresses.\n"
    "  -n, --line-number      prefix each address with its line number (1-based, in the file's\n"
    "                         lines as the window splits them) and a colon.\n"
    "  -H, --with-filename    prefix each address with its file name and a colon, before the\n"
    "                         line number: FILE:LINE:address. Standard input is named\n"
    "                         (standard input). Names are printed as they are, bytes unchanged.\n"
    "  -Z, --null             put a 0 byte after the file name instead of the colon, so that\n"
    "                         names holding a colon or a line end stay apart (as grep -Z).\n"
    "      --json             one JSON object per address and line: {\"file\": NAME, \"line\":\n"
    "                         line number, \"offset\": byte offset where the match starts in the\n"
    "                         file's text as read (lines joined with CR LF, 0-based),\n"
    "                         \"address\": ENTRY}. NAME and ENTRY are {\"text\": STRING} when\n"
    "                         their bytes are UTF-8, else {\"bytes\": BASE64}, as ripgrep\n"
    "                         writes them, so no byte is lost.\n"
    "      --crlf             end lines with CR LF: the output is then byte for byte the file\n"
    "                         the window saves for these addresses.\n"
    "  -o, --output FILE      write to FILE instead of standard output, as the window saves a\n"
    "                         list: a regular file is replaced only once everything is written\n"
    "                         (a temporary file beside it, synced, renamed over it), keeping its\n"
    "                         permissions and, where allowed, its owner; a failed or interrupted\n"
    "                         run leaves it as it was. Links are followed to the file they name,\n"
    "                         which is made if it is not there. A pipe, a device or a socket is\n"
    "                         written in place. A hard-linked file is replaced: its other names\n"
    "                         keep the old contents. With -r, FILE is never read as input.\n"
    "\n"
    "Other:\n"
    "  -j, --threads N        search with N threads (1 to 64; the default is one per core).\n"
    "                         Input is read in blocks of whole lines and the blocks, or the\n"
    "                         files of a tree, are searched side by side; the output keeps the\n"
    "                         order and bytes of one thread.\n"
    "      --help             print this text and exit.\n"
    "      --version          print the version and exit.\n"
    "  --                     end of options.\n"
    "\n"
    "Input is streamed: memory follows the longest line, not the file, and from a pipe each\n"
    "line's addresses are printed as soon as the line is complete (tail -f works). Only a -e\n"
    "PATTERN that can match a CR or an LF makes each input be read whole first.\n"
    "\n"
    "When standard error is a terminal and the work takes longer than half a second, a progress\n"
    "line there shows files, bytes and addresses so far and the rate, a few times a second\n"
    "(not while the addresses themselves are printed to that terminal).\n"
    "\n"
    "Exit status: 0 when at least one address was printed or counted, 1 when none was, 2 when an\n"
    "operand could not be read (it is named on standard error with the system's reason, and the\n"
    "other operands are still read), the output failed, or PATTERN has an error (printed as\n"
    "\"error CODE: MESSAGE\"). A closed pipe ends the run quietly.\n";

// Being noreturn, it lets callers go straight on after a failed check without an else or a dummy
// return. std::exit does not unwind the stack, so destructors of the callers' locals do not run.
[[noreturn]] void FailUsage(const std::string& message) {
  std::fprintf(stderr, "velloran-harvest: %s\n", message.c_str());
  std::fputs("Try 'velloran-harvest --help' for more information.\n", stderr);
  std::exit(kExitUsage);
}

// -j N: 1 to 64; without it, one thread per core.
unsigned ThreadCount(const std::string& text) {
  // Empty text means that -j was not given, because NonEmpty has already refused an empty value.
  // hardware_concurrency may return 0 when the number of cores is unknown, and the lower bound
  // turns that into one thread.
  if (text.empty()) return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxHarvestThreads);
  unsigned count = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  // from_chars stops at the first character that is not a digit and still reports success, so the
  // end has to be compared too: "8x" yields 8 with `end` at the x and is refused. "-1", "+4" and "
  // 4" fail as invalid, a number too big for unsigned fails as out of range, and "0" fails the
  // lower bound.
  if (error != std::errc() || end != text.data() + text.size() || count < 1 ||
      count > kMaxHarvestThreads)
    FailUsage("option -j needs a number of threads from 1 to 64");
  return count;
}

// An option's value that may not be empty: an empty name would silently mean "none".
std::string NonEmpty(const char* option, const char* value) {
  if (*value == '\0')
    FailUsage(std::string("option ") + option + " needs a value that is not empty");
  return value;
}

// The pattern of -f: the whole file, without one line end at its very end.
std::string ReadPatternFile(const std::string& fileName) {
  std::string pattern;
  try {
    pattern = ReadFileBytes(fileName);
  } catch (const EFileError& error) {
    // An unreadable file is not a mistake in the command line's form, so it gets the file name and
    // the system's reason without the hint to try --help, but the same exit status.
    std::fprintf(stderr, "velloran-harvest: %s: %s\n", fileName.c_str(),
                 error.Reason().message().c_str());
    std::exit(kExitUsage);
  }
  // The line feed has to go before the carriage return, so that a CR LF pair is removed whole:
  // "abc\r\n" becomes "abc". Each test removes at most one byte, so "abc\n\n" becomes "abc\n" and
  // the remaining line feed belongs to the pattern. A lone CR at the end is removed as well.
  if (pattern.ends_with('\n')) pattern.pop_back();
  if (pattern.ends_with('\r')) pattern.pop_back();
  // A pattern given with -e cannot contain such a byte, since an argv string ends at it; this
  // check holds a pattern file to the same limit.
  if (pattern.find('\0') != std::string::npos)
    FailUsage("the pattern in " + fileName + " holds a byte of value 0");
  return pattern;
}

// The values start at 256, above every character code, so an option with only a long name cannot
// collide with a short option's letter in Apply's switch.
enum LongOnly : int { kList = 256, kJson, kCrlf, kHttps, kDecode, kHelpOption, kVersion };

// The leading colon makes getopt_long return ':' for a missing value instead of '?', which lets
// the parser word the two mistakes differently. A colon after a letter means that the option takes
// a value. A new short option needs its letter here and a case in Apply; without the case it would
// be accepted and do nothing.
constexpr const char* kShortOptions = ":rzucnHZe:f:o:j:";
// With a null third field, getopt_long returns the fourth, so --count and -c reach the same case
// in Apply. The entry of zeros ends the table. Since long names may be shortened, a new name can
// make a short form ambiguous: --re already fits both --recursive and --regexp, while --rec fits
// only the first.
constexpr option kLongOptions[] = {
    {"recursive", no_argument, nullptr, 'r'},
    {"decompress", no_argument, nullptr, 'z'},
    {"unique", no_argument, nullptr, 'u'},
    {"count", no_argument, nullptr, 'c'},
    {"line-number", no_argument, nullptr, 'n'},
    {"with-filename", no_argument, nullptr, 'H'},
    {"regexp", required_argument, nullptr, 'e'},
    {"file", required_argument, nullptr, 'f'},
    {"null", no_argument, nullptr, 'Z'},
    {"output", required_argument, nullptr, 'o'},
    {"threads", required_argument, nullptr, 'j'},
    {"list", required_argument, nullptr, kList},
    {"json", no_argument, nullptr, kJson},
    {"crlf", no_argument, nullptr, kCrlf},
    {"https", no_argument, nullptr, kHttps},
    {"help", no_argument, nullptr, kHelpOption},
    {"version", no_argument, nullptr, kVersion},
    {"decode", no_argument, nullptr, kDecode},
    {nullptr, 0, nullptr, 0},
};

// How getopt_long's complaint reads: the option as the user wrote it.
std::string OptionAsWritten(char** argv, int index, int shortOption) {
  // For an unknown long option getopt_long has moved optind past the word and set optopt to 0, so
  // the word before `index` is the one at fault, and --colour=red is reported as --colour.
  const std::string_view written = argv[index - 1];
  // Inside a bundle the word alone would not tell which letter is wrong, and optind may not have
  // moved past it yet. For -nxr the letter comes from optopt, and the message names -x.
  if (shortOption != 0) return std::string("-") + static_cast<char>(shortOption);
  return std::string(written.substr(0, written.find('=')));
}

// `value` is null for options declared without an argument, so only the cases whose option
// requires one may read it. A repeated option is no error: flags stay set, and for options with a
// value the last one wins, so -o a -o b writes to b.
void Apply(HarvestOptions& options, int option, const char* value) {
  switch (option) {
    case 'r':
      options.recursive = true;
      break;
    case 'z':
      options.decompress = true;
      break;
    case 'u':
      options.format.unique = true;
      break;
    case 'c':
      options.format.countOnly = true;
      break;
    case 'n':
      options.format.lineNumbers = true;
      break;
    case 'H':
      options.format.fileNames = true;
      break;
    case 'Z':
      options.format.nullAfterName = true;
      break;
    case 'e':
      // The flag records that a pattern was given, as an empty one is accepted here: -e '' counts
      // as a pattern, not as a missing option.
      options.havePattern = true;
      options.pattern = value;
      break;
    case 'f':
      // Only the name is kept for now. The file is read after the loop, so that combining -e with
      // -f is reported before any file is opened.
      options.patternFile = NonEmpty("-f", value);
      break;
    case 'o':
      options.outputFile = NonEmpty("-o", value);
      break;
    case 'j':
      options.threadsText = NonEmpty("-j", value);
      break;
    case kList:
      options.listFile = NonEmpty("--list", value);
      break;
    case kJson:
      options.format.json = true;
      break;
    case kCrlf:
      options.format.crlf = true;
      break;
    case kHttps:
      options.https = true;
      break;
    case kDecode:
      options.decode = true;
      break;
    case kHelpOption:
      // Needs no break, because the call ends the process. It acts as soon as the option is met:
      // an unknown option before --help is still reported, while one after it is not looked at.
      PrintAndExit("velloran-harvest", kHelp, kExitUsage);
    case kVersion:
      // The pieces are joined as adjacent string literals, so VELLORAN_VERSION has to be a macro
      // that expands to a quoted string.
      PrintAndExit("velloran-harvest", "velloran-harvest " VELLORAN_VERSION "\n", kExitUsage);
  }
}

}  // namespace

HarvestOptions ParseHarvestOptions(int argc, char** argv) {
  HarvestOptions options;
  ::opterr = 0;  // the messages below name the option as it was written
  for (;;) {
    int longIndex = -1;
    const int option = ::getopt_long(argc, argv, kShortOptions, kLongOptions, &longIndex);
    if (option == -1) break;
    // '?' and ':' are getopt_long's two error results and have to be caught before Apply, whose
    // switch has no default and would pass over them in silence.
    if (option == '?') FailUsage("unknown option " + OptionAsWritten(argv, ::optind, ::optopt));
    if (option == ':')
      FailUsage("option " + OptionAsWritten(argv, ::optind, ::optopt) + " needs a value");
    Apply(options, option, ::optarg);
  }
  // getopt_long moves operands behind the options as it goes, unless POSIXLY_CORRECT is set, so
  // from optind on they stand together in their given order: for "a -n b" these are a and b. Words
  // after -- end up here too, even when they start with a dash.
  for (int i = ::optind; i < argc; ++i) options.operands.emplace_back(argv[i]);
  // This has to come before the pattern file is read, since that step sets havePattern too and -f
  // alone would then look like a conflict.
  if (options.havePattern && !options.patternFile.empty())
    FailUsage("options -e and -f cannot be used together");
  if (!options.patternFile.empty()) {
    options.pattern = ReadPatternFile(options.patternFile);
    options.havePattern = true;
  }
  // The default is stored as an ordinary "-" operand, so users of the list need no special case
  // for an empty one.
  if (options.operands.empty()) options.operands.emplace_back("-");
  // Only the last -j is checked, because earlier values were overwritten during the loop: -j x -j
  // 4 gives 4 threads.
  options.threads = ThreadCount(options.threadsText);
  return options;
}
