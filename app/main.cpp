// Start-up of the desktop program: the application object, its title, the main window (whose
// creation shows the About window first), then the message loop until the window closes. The
// arguments left after Qt has taken its own are files to load, as `velloran FILE...` and a file
// manager's "Open with" (the desktop entry's %F) give them; they are loaded once the loop runs.
#include <QIcon>
#include <string>
#include <vector>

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
  frmMain.OpenFilesLater(std::vector<std::string>(argv + 1, argv + argc));
  return application.Run();
}
