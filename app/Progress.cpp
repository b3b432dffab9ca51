// Showing a long command's status and pumping its messages (see Progress.h).
#include "Progress.h"

#include "Application.h"
#include "Forms.h"
#include "Handlers.h"

TProgress::~TProgress() {
  const bool abandoned = sAbandoned;
  if (--sRunning == 0) sAbandoned = false;
  if (abandoned) return;  // the window is going: nothing to show
  try {
    if (BeforePump) BeforePump();
    Show();
  } catch (...) {
  }
}

void TProgress::Show() {
  if (!fPending) return;
  fPending = false;
  SetTextAndRepaint(fStatus, fText);
}

void TProgress::Pump() {
  if (BeforePump) BeforePump();
  Show();
  TApplication::ProcessMessages();
  if (sAbandoned) throw EAbort();
}
