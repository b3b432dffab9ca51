// TApplication: the application object. It carries the program's title, runs the message loop,
// lets long commands process pending events (ProcessMessages), and is the last line of the default
// exception handling: an exception that escaped a handler's own RunHandler wrapper is caught where
// Qt delivers the event and shown in the error box, and the loop goes on.
#pragma once

#include <QApplication>
#include <string>

class IUserInteraction;

class TApplication : public QApplication {
  Q_OBJECT

 public:
  TApplication(int& argc, char** argv);

  const std::string& Title() const { return fTitle; }
  // The program's name on the taskbar and in the error box.
  void SetTitle(const std::string& title);
  // Where exceptions caught by notify are shown; none means they are dropped.
  void SetExceptionSink(IUserInteraction* ui) { fExceptionSink = ui; }

  // Processes every pending event, then returns: the window redraws and other commands may run.
  static void ProcessMessages();
  int Run() { return exec(); }

  bool notify(QObject* receiver, QEvent* event) override;

 private:
  std::string fTitle;
  IUserInteraction* fExceptionSink = nullptr;
};
