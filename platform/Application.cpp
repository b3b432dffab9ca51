// The application object (see Application.h).
#include "Application.h"

#include "Dialogs.h"
#include "Handlers.h"

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {}

void TApplication::SetTitle(const std::string& title) {
  fTitle = title;
  // Not the display name: Qt would append that to every window title.
  setApplicationName(QString::fromStdString(title));
}

void TApplication::ProcessMessages() {
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    if (fExceptionSink) ShowException(*fExceptionSink, std::current_exception());
    return true;
  }
}
