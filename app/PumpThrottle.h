// TPumpThrottle: how often a long command lets the message loop run and the window repaint.
//
// The commands set their status text for every match and every entry, and the window shows the
// same progress when it repaints and pumps pending messages about once every 16 ms of work (one
// frame) instead of at each step: a million matches then cost some hundred repaints, not a million,
// and a command chosen meanwhile still runs within at most one frame. The first step is always due,
// so even a short command pumps once.
#pragma once

#include <chrono>

class TPumpThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFrame{16};

  explicit TPumpThrottle(Clock::duration interval = kFrame) : fInterval(interval) {}

  // True when the interval has passed since the last true answer (or at the first call). The
  // clock is read at every 16th call only: a step of a command takes about a microsecond, so the
  // answer comes at most some 16 us late.
  bool Due() {
    if (fStarted && fInterval > Clock::duration::zero() && ++fCalls % 16 != 0) return false;
    return DueByClock();
  }
  // The same answer with the clock read at once: for steps that come seldom but may be far apart
  // (a block searched, a wait for one).
  bool DueByClock() {
    const Clock::time_point now = Clock::now();
    if (fStarted && now - fLast < fInterval) return false;
    fStarted = true;
    fLast = now;
    return true;
  }
  // The next call is due whatever the time.
  void Reset() { fStarted = false; }

 private:
  Clock::duration fInterval;
  Clock::time_point fLast{};
  bool fStarted = false;
  unsigned fCalls = 0;
};
