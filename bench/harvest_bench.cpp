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
//                   status line and the list repainted as the user would see them.
// Without these options the program is the driver: for each corpus (the arguments, or
// addresses.txt and html.txt of bench/corpus) it runs both, three times each, and prints the
// median of each figure (by wall time), with CPU times beside the wall times.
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

constexpr int kRepetitions = 3;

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

int RunCommand(int argc, char** argv, const std::string& path) {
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
  const long before = ResidentKiB();
  const Clock::time_point start = Clock::now();
  const double cpuStart = CpuMilliseconds();
  window.MainMenu1->Find("mnuItemLoadRawFile")->Action()->trigger();
  TApplication::ProcessMessages();  // the list learns of the last batch and repaints
  const double ms = MillisecondsSince(start);
  const double cpu = CpuMilliseconds() - cpuStart;
  const std::string status = window.lbStatus->text().toStdString();
  std::printf("ms=%.3f cpu=%.3f count=%d peak=%ld before=%ld status=%s\n", ms, cpu,
              window.ProListBox->Items().Count(), PeakResidentKiB(), before, status.c_str());
  return ui.Texts(TInteractionKind::Error).empty() ? 0 : 1;
}

struct Figures {
  double ms = 0, cpu = 0;
  long count = 0, peak = 0, before = 0;
  std::string status;
};

Figures RunChild(const std::string& self, const char* mode, const std::string& path) {
  const std::string command = "'" + self + "' " + mode + " '" + path + "'";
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
                "", c.count, c.status.c_str(), MiB(c.before));
    std::printf("%-14s command / (read file + find-all): %.2f\n", "", c.ms / (read + b.ms));
    agree = agree && b.count == c.count;
  }
  std::printf("\nratio: command time / find-all time, wall (cpu); peaks are resident sizes\n");
  if (!agree) std::printf("MISMATCH: the command appended a different number of entries\n");
  return agree ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--bare") == 0) return RunBare(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--command") == 0) return RunCommand(argc, argv, argv[2]);
  std::vector<std::string> corpora(argv + 1, argv + argc);
  if (corpora.empty()) {
    for (const char* name : {"addresses.txt", "html.txt"})
      corpora.push_back(std::string(VELLORAN_DEFAULT_CORPUS_DIR) + "/" + name);
  }
  return Drive(corpora);
}
