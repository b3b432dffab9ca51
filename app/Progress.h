// TProgress: the status line and the message pump of one long command of the main window.
//
// The command sets its status text at every step (every match, every entry) as it always has; the
// label shows that text, and the message loop runs, about once every 16 ms of work (TPumpThrottle)
// and once more when the command ends, also by an error: the user sees the same progress, a
// command chosen meanwhile still runs inside that pumping, and a million matches cost some hundred
// repaints instead of a million. Whatever else a step leaves for the screen (the entry to select)
// is handed over in BeforePump, so that a command running inside the pump finds the window as if
// every step had been shown at once.
//
// The user may answer Yes to Exit inside that pumping. The window then calls Abandon: every command
// still running ends at its next pump by EAbort, which the handlers pass over silently, so the
// program ends within a frame instead of finishing the command unseen.
#pragma once

#include <charconv>
#include <functional>
#include <string>
#include <string_view>

#include "PumpThrottle.h"

class QLabel;

class TProgress {
 public:
  explicit TProgress(QLabel* status) : fStatus(status) { ++sRunning; }
  // Shows the last text set.
  ~TProgress();
  TProgress(const TProgress&) = delete;
  TProgress& operator=(const TProgress&) = delete;

  // Sets the status text from pieces, texts and numbers, without allocating once warmed up.
  template <class... Pieces>
  void SetText(const Pieces&... pieces) {
    fText.clear();
    (Append(pieces), ...);
    fPending = true;
  }

  // A step of the command: when due, shows the text and lets the message loop run.
  void Step() {
    if (fThrottle.Due()) Pump();
  }
  // A step that comes seldom, such as a block of a file searched or a wait for one: the clock is
  // read at once.
  void Pause() {
    if (fThrottle.DueByClock()) Pump();
  }

  // Ends every command that shows a progress, at its next pump. Nothing happens when none runs.
  static void Abandon() {
    if (sRunning > 0) sAbandoned = true;
  }

  std::function<void()> BeforePump;

  // How often the commands show their progress; zero shows and pumps at every step, which tests
  // use to see each text the commands set.
  static void SetFrame(TPumpThrottle::Clock::duration frame) { sFrame = frame; }

 private:
  void Append(std::string_view text) { fText += text; }
  void Append(const char* text) { fText += text; }
  void Append(long long number) {
    char digits[24];
    fText.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
  }
  void Append(int number) { Append(static_cast<long long>(number)); }
  void Append(size_t number) { Append(static_cast<long long>(number)); }
  void Show();
  void Pump();

  QLabel* fStatus;
  std::string fText;
  bool fPending = false;
  static inline TPumpThrottle::Clock::duration sFrame = TPumpThrottle::kFrame;
  static inline int sRunning = 0;  // progresses alive: commands running, one inside another
  static inline bool sAbandoned = false;
  TPumpThrottle fThrottle{sFrame};
};
