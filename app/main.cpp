// Start-up of the desktop program: the application object, its title, the main window (whose
// creation shows the About window first), then the message loop until the window closes.
#include <QIcon>

#include "Application.h"
#include "MainForm.h"
#include "QtUserInteraction.h"

int main(int argc, char** argv) {
  TApplication application(argc, argv);
  application.SetTitle("Velloran");
  QGuiApplication::setDesktopFileName("velloran");
  QApplication::setWindowIcon(QIcon(":/velloran.png"));
  TQtUserInteraction ui(application.Title());
  application.SetExceptionSink(&ui);
  TfrmMain frmMain(ui);
  frmMain.show();
  return application.Run();
}
