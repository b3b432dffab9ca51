// The whole "Load URL List Files" command on the big corpora, beside the engine's bare find-all on
// the same file: wall time, peak memory and their ratios.
//
// Every measurement runs in a fresh process of this program, so that each peak resident size
// (getrusage's ru_maxrss) belongs to one measurement alone:
//   --bare FILE     reads FILE into one buffer of its size (timed apart: what reading alone costs),
//                   then times the find-all that the command runs: the engine set up for the URL
//                   pattern, Exec on the bytes moved in, ExecNext until it answers false.
//   --command FILE  starts the real main window headless (offscreen platform, scripted dialogs,
//                   the About window closed), chooses FILE in the open dialog, and times the menu
//                   item from its click to the end of the next message pumping: reading the file,
//                   its subject text, every match cleaned, looked up and appended to the list, the
//                   status line and the list repainted as the user would see them. A timer of
//                   interval zero fires at every turn of the message loop; the longest time from
//                   the click to the first turn, between two turns, or from the last turn to the
//                   end is the longest the window was deaf to the user.
//   --exit FILE MS  the same command, with Exit clicked and answered Yes MS milliseconds into it
//                   (the driver gives half the command's median time): the time from the answer to
//                   the command's end.
// Without these options the program is the driver: for each corpus (the arguments, or
// addresses.txt and html.txt of bench/corpus) it runs the first two five times each and the
// third once, and prints the median of each figure (by wall time), with CPU times beside the wall
// times.
#include <sys/resource.h>
#include <unistd.h>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Application.h"
#include "Harvest.h"
#include "ListBox.h"
#include "MainForm.h"
#include "MainMenu.h"
#include "ScriptedUserInteraction.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRepetitions = 5;  // one slow run among them does not move the median

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// User and system CPU time of this process so far: less disturbed than wall time when other work
// shares the machine.
double CpuMilliseconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](timeval t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

long PeakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

long ResidentKiB() {
  long pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The file in one buffer of its size, as plainly as it can be read.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  std::string bytes(static_cast<size_t>(file.tellg()), '\0');
  file.seekg(0);
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

int RunBare(const std::string& path) {
  const Clock::time_point readStart = Clock::now();
  std::string bytes = ReadFile(path);
  const double readMs = MillisecondsSince(readStart);
  const long before = ResidentKiB();
  const Clock::time_point start = Clock::now();
  const double cpuStart = CpuMilliseconds();
  TPatternEngine engine;
  ConfigureUrlEngine(engine);
  long matches = 0;
  for (bool found = engine.Exec(std::move(bytes)); found; found = engine.ExecNext()) ++matches;
  const double ms = MillisecondsSince(start);
  const double cpu = CpuMilliseconds() - cpuStart;
  std::printf("ms=%.3f cpu=%.3f count=%ld peak=%ld before=%ld status=%.3f\n", ms, cpu, matches,
              PeakResidentKiB(), before, readMs);
  return 0;
}

// Closes the About window of the start-up from inside its modal loop.
void CloseAboutWhenShown() {
  auto* poll = new QTimer;
  poll->setInterval(1);
  QObject::connect(poll, &QTimer::timeout, [poll] {
    auto* about = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!about || !about->isVisible()) return;
    poll->stop();
    poll->deleteLater();
    about->accept();
  });
  poll->start();
}

// The longest stretch without a turn of the message loop, from construction to Stop.
class PauseMeter {
 public:
  PauseMeter() : fLast(Clock::now()) {
    QObject::connect(&fTimer, &QTimer::timeout, [this] { Turn(); });
    fTimer.start(0);
  }
  double StopMs() {
    fTimer.stop();
    Turn();
    return std::chrono::duration<double, std::milli>(fLongest).count();
  }

 private:
  void Turn() {
    const Clock::time_point now = Clock::now();
    if (now - fLast > fLongest) {
      fLongest = now - fLast;
      fLongestEnd = now;
    }
    fLast = now;
  }
  QTimer fTimer;
  const Clock::time_point fStart = Clock::now();
  Clock::time_point fLast;
  Clock::duration fLongest{};
  Clock::time_point fLongestEnd{};

 public:
  // When the longest pause began, from the start.
  double LongestStartMs() const {
    return std::chrono::duration<double, std::milli>(fLongestEnd - fLongest - fStart).count();
  }
};

// The list's entries' bytes, as the figure the window's memory is weighed against.
long EntryKiB(const TStrings& items) {
  size_t bytes = 0;
  for (int i = 0; i < items.Count(); ++i) bytes += items.Get(i).size();
  return static_cast<long>(bytes / 1024);
}

// `exitAfterMs` below zero: the command runs to its end.
int RunCommand(int argc, char** argv, const std::string& path, int exitAfterMs) {
  const bool exitEarly = exitAfterMs >= 0;
  // The offscreen platform's notes about what it cannot do would drown the figures.
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type != QtDebugMsg && type != QtInfoMsg && type != QtWarningMsg)
      std::fprintf(stderr, "%s\n", qPrintable(message));
  });
  TApplication application(argc, argv);
  TScriptedUserInteraction ui;
  CloseAboutWhenShown();
  TfrmMain window(ui);
  window.show();
  for (int i = 0; i < 10; ++i) TApplication::ProcessMessages();
  ui.QueueOpenFiles({path});
  Clock::time_point answered{};
  if (exitEarly) {
    ui.QueueAnswer(true);
    ui.OnShow = [&](const TInteraction& shown) {
      if (shown.Kind == TInteractionKind::Question) answered = Clock::now();
    };
    QTimer::singleShot(exitAfterMs, &window,
                       [&] { window.MainMenu1->Find("mnuItemExit")->Action()->trigger(); });
  }
  const long before = ResidentKiB();
  const Clock::time_point start = Clock::now();
  const double cpuStart = CpuMilliseconds();
  PauseMeter pauses;
  window.MainMenu1->Find("mnuItemLoadRawFile")->Action()->trigger();
  TApplication::ProcessMessages();  // the list learns of the last batch and repaints
  const double ms = MillisecondsSince(start);
  const double cpu = CpuMilliseconds() - cpuStart;
  const double longestPause = pauses.StopMs();
  if (std::getenv("HARVEST_BENCH_PAUSE"))
    std::fprintf(stderr, "longest pause %.1f ms from %.1f ms of %.1f ms\n", longestPause,
                 pauses.LongestStartMs(), ms);
  if (exitEarly) {
    const double exitMs = answered == Clock::time_point{} ? -1 : MillisecondsSince(answered);
    std::printf("ms=%.3f cpu=%.3f count=%d peak=0 before=0 status=%.3f\n", exitMs, cpu,
                window.ProListBox->Items().Count(), ms);
    return 0;
  }
  const std::string status = window.lbStatus->text().toStdString();
  std::printf("ms=%.3f cpu=%.3f count=%d peak=%ld before=%ld status=%.3f %ld %s\n", ms, cpu,
              window.ProListBox->Items().Count(), PeakResidentKiB(), before, longestPause,
              EntryKiB(window.ProListBox->Items()), status.c_str());
  return ui.Texts(TInteractionKind::Error).empty() ? 0 : 1;
}

struct Figures {
  double ms = 0, cpu = 0;
  long count = 0, peak = 0, before = 0;
  std::string status;
};

Figures RunChild(const std::string& self, const char* mode, const std::string& path,
                 const std::string& extra = "") {
  const std::string command = "'" + self + "' " + mode + " '" + path + "' " + extra;
  Figures figures;
  FILE* child = popen(command.c_str(), "r");
  if (!child) return figures;
  char line[512] = {};
  if (std::fgets(line, sizeof line, child)) {
    char status[256] = {};
    std::sscanf(line, "ms=%lf cpu=%lf count=%ld peak=%ld before=%ld status=%255[^\n]", &figures.ms,
                &figures.cpu, &figures.count, &figures.peak, &figures.before, status);
    figures.status = status;
  }
  if (pclose(child) != 0) std::fprintf(stderr, "harvest_bench: %s failed\n", command.c_str());
  return figures;
}

// The median run by time; its memory figures come along with it.
Figures Median(std::vector<Figures> runs) {
  std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.ms < b.ms; });
  return runs[runs.size() / 2];
}

double MiB(long kib) {
  return kib / 1024.0;
}

int Drive(const std::vector<std::string>& corpora) {
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 2;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  std::printf(
      "Load URL List Files against the bare find-all, median of %d runs each (MiB = 2^20 "
      "bytes)\n\n",
      kRepetitions);
  std::printf("%-14s %11s %8s  %-11s %-20s %-20s %-13s %-19s %s\n", "corpus", "bytes", "matches",
              "read file", "find-all wall (cpu)", "command wall (cpu)", "ratio",
              "peak bare/command", "command peak / file");
  bool agree = true;
  for (const std::string& path : corpora) {
    std::vector<Figures> bare, command;
    for (int i = 0; i < kRepetitions; ++i) {
      bare.push_back(RunChild(self, "--bare", path));
      command.push_back(RunChild(self, "--command", path));
    }
    const Figures b = Median(bare), c = Median(command);
    const int exitAfterMs = std::max(1, static_cast<int>(c.ms / 2));
    const Figures exit = RunChild(self, "--exit", path, std::to_string(exitAfterMs));
    // The command's status field carries: longest pause, the list's entry KiB, the status text.
    double longestPause = 0;
    long entryKiB = 0;
    int consumed = 0;
    std::sscanf(c.status.c_str(), "%lf %ld %n", &longestPause, &entryKiB, &consumed);
    const std::string statusText = c.status.substr(static_cast<size_t>(consumed));
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    const long size = static_cast<long>(file.tellg());
    const std::string name = path.substr(path.find_last_of('/') + 1);
    const double read = std::stod(b.status);  // the bare run reports its reading time here
    std::printf(
        "%-14s %11ld %8ld  %6.1f ms   %6.1f ms (%6.1f)   %6.1f ms (%6.1f)   %4.2f (%4.2f)   %5.1f "
        "/ %5.1f MiB   "
        "%4.2f\n",
        name.c_str(), size, b.count, read, b.ms, b.cpu, c.ms, c.cpu, c.ms / b.ms, c.cpu / b.cpu,
        MiB(b.peak), MiB(c.peak), static_cast<double>(c.peak) * 1024 / size);
    std::printf("%-14s entries %ld, status \"%s\"; the window held %.1f MiB before the command;\n",
                "", c.count, statusText.c_str(), MiB(c.before));
    std::printf("%-14s command / (read file + find-all): %.2f\n", "", c.ms / (read + b.ms));
    std::printf(
        "%-14s longest pause %.1f ms; entries' bytes %.1f MiB; command peak - before - entries' "
        "bytes %.1f MiB\n",
        "", longestPause, MiB(entryKiB), MiB(c.peak - c.before - entryKiB));
    std::printf(
        "%-14s Exit answered Yes %.0f ms into the command: ended %.1f ms after the answer"
        " with %ld entries\n",
        "", static_cast<double>(exitAfterMs), exit.ms, exit.count);
    agree = agree && b.count == c.count;
  }
  std::printf("\nratio: command time / find-all time, wall (cpu); peaks are resident sizes\n");
  if (!agree) std::printf("MISMATCH: the command appended a different number of entries\n");
  return agree ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--bare") == 0) return RunBare(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--command") == 0)
    return RunCommand(argc, argv, argv[2], -1);
  if (argc == 4 && std::strcmp(argv[1], "--exit") == 0)
    return RunCommand(argc, argv, argv[2], std::max(0, std::atoi(argv[3])));
  std::vector<std::string> corpora(argv + 1, argv + argc);
  if (corpora.empty()) {
    for (const char* name : {"addresses.txt", "html.txt"})
      corpora.push_back(std::string(VELLORAN_DEFAULT_CORPUS_DIR) + "/" + name);
  }
  return Drive(corpora);
}
