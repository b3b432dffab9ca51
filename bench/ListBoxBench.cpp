// Prints how the address list behaves at a million entries: filling it, the one view update that
// announces them, scrolling through it, appending one entry at a time with the message loop run
// after each (as the harvest does), and deleting near the top, with the bytes the list holds. Run
// it by hand from a build configured with -DVELLORAN_BUILD_BENCH=ON,
//   QT_QPA_PLATFORM=offscreen build/bench/ListBoxBench [entries]
#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <cstdio>
#include <string>

#include "Application.h"
#include "ListBox.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  const int entries = argc > 1 ? std::stoi(argv[1]) : 1000000;
  TListBox list;
  list.resize(313, 273);
  list.show();
  QElapsedTimer clock;

  clock.start();
  for (int i = 0; i < entries; ++i) {
    list.Items().Add("http://www.host" + std::to_string(i) + ".example/some/path/page.html");
  }
  const double fill = clock.nsecsElapsed() / 1e6;
  const TCompactStringList& store = list.Model().Entries();
  const double entryMiB = store.EntryBytes() / 1048576.0, heldMiB = store.HeldBytes() / 1048576.0;
  clock.restart();
  TApplication::ProcessMessages();
  const double announce = clock.nsecsElapsed() / 1e6;

  const int steps = 200;
  QScrollBar* bar = list.verticalScrollBar();
  clock.restart();
  for (int s = 0; s < steps; ++s) {
    bar->setValue(static_cast<int>(static_cast<int64_t>(bar->maximum()) * s / steps));
    list.repaint();
  }
  const double scroll = clock.nsecsElapsed() / 1e6 / steps;

  const int appends = 1000;
  clock.restart();
  for (int i = 0; i < appends; ++i) {
    list.Items().Add("http://late.example/" + std::to_string(i));
    TApplication::ProcessMessages();
  }
  const double append = clock.nsecsElapsed() / 1e6 / appends;

  const int deletes = 100;
  list.SetItemIndex(10);
  clock.restart();
  for (int i = 0; i < deletes; ++i) {
    list.Items().Delete(10);
    TApplication::ProcessMessages();
  }
  const double erase = clock.nsecsElapsed() / 1e6 / deletes;

  std::printf(
      "entries %d (%.1f MiB of bytes, %.1f MiB held): fill %.0f ms, announce %.1f ms, scroll step "
      "%.2f ms, append + events %.2f ms, delete near the top + events %.2f ms\n",
      entries, entryMiB, heldMiB, fill, announce, scroll, append, erase);
}
