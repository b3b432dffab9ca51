// TProgress: the status line and the message pump of one long command of the main window.
//
// The command sets its status text at every step (every match, every entry) as it always has; the
// label shows that text, and the message loop runs, about once every 16 ms of work (TPumpThrottle)
// and once more when the command ends, also by an error: the user sees the same progress, a
// command chosen meanwhile still runs inside that pumping, and a million matches cost some hundred
// repaints instead of a million. Whatever else a step leaves for the screen (the entry to select)
// is handed over in BeforePump, so that a command running inside the pump finds the window as if
// every step had been shown at once.
#pragma once

#include <charconv>
#include <functional>
#include <string>
#include <string_view>

#include "PumpThrottle.h"

class QLabel;

class TProgress {
 public:
  explicit TProgress(QLabel* status) : fStatus(status) {}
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
  TPumpThrottle fThrottle{sFrame};
};
