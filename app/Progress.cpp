// Showing a long command's status and pumping its messages (see Progress.h).
#include "Progress.h"

#include "Application.h"
#include "Forms.h"

TProgress::~TProgress() {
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
}
