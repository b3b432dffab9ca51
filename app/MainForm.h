// TfrmMain: the program's single main window. It holds the list of collected addresses
// (ProListBox), the status line (lbStatus), the two file dialogs and the main menu, and routes
// every menu item, shortcut and list event to one handler slot.
//
// Every modal interaction goes through the IUserInteraction given at construction, and every
// handler runs inside RunHandler, so an exception from a command ends in the error box and the
// window goes on. Construction ends with FormCreate, which shows the About window modally before
// the main window is ever visible. Files also come from outside: the command line and drops on the
// window reach the same harvest as the open dialog's choice (OpenFilesLater).
#pragma once

#include <QMainWindow>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Dialogs.h"
#include "MakerSettings.h"

class QLabel;
class TFoldedList;
class TListBox;
class TPatternEngine;
class TProgress;
class TMainMenu;
class TMenuItem;

class TfrmMain : public QMainWindow {
  Q_OBJECT

 public:
  explicit TfrmMain(IUserInteraction& ui, QWidget* parent = nullptr);

  using Handler = void (TfrmMain::*)();
  // Runs `handler` under the default exception handling.
  void RunHandler(Handler handler);

  IUserInteraction& UserInteraction() { return fUi; }
  const TMakerSettings& Maker() const { return fMaker; }
  // Sets the status line and redraws it at once.
  void SetStatus(const std::string& text);
  // Once the message loop runs again, loads `files` as if the user had chosen them in the open
  // dialog of Load URL List Files: the same notice, status texts and rules.
  void OpenFilesLater(std::vector<std::string> files);

  // Components, named as in the window's design.
  QLabel* Label1;
  QLabel* Label3;
  QLabel* lbStatus;
  TListBox* ProListBox;
  TOpenDialog OpenDialog;
  TSaveDialog SaveDialog1;
  TMainMenu* MainMenu1;

 public slots:
  // Load URL List Files (Ctrl+O).
  void mnuItemOpenClick();
  // Save To File.
  void N10Mails1Click();
  // Exit (Ctrl+X): asks the window to close; FormCloseQuery decides.
  void mnuItemExitClick();
  // Open Website.
  void OpenEmail1Click();
  // The hidden Send Email (Ctrl+S).
  void SendEmail1Click();
  // Delete Selected URL (Del).
  void mnuItemDeleteSelectedEmailsClick();
  // Clear All URL.
  void mnuItemClearEmailsClick();
  // The hidden Select Matching URLs.
  void SelectMatchingEmails1Click();
  // The hidden Select Matching URLs and Add New URLs.
  void SelectMachingEmailsandAdd1Click();
  // Other Marbrisk Products.
  void OtherMarbriskProducts1Click();
  // Request Support.
  void RequestSupport1Click();
  // About: a fresh About window, modal, destroyed when closed.
  void mnuItemAboutClick();
  // A double-click on the list.
  void ProListBoxDblClick();

 protected:
  void FormCreate();
  // Asks whether to exit; `canClose` is true only for Yes.
  void FormCloseQuery(bool& canClose);

  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  // A drop is taken when it holds at least one local file that is not a folder; folders and
  // other things in it are passed over.
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void CreateComponents();
  void CreateMainMenu();
  void ConnectHandlers();
  void SetUpDialogs();

  // The harvest of the files the open dialog holds, streamed through the shared pipeline.
  void LoadChosenFiles();

  // The matching commands' common start: clear the dialog's file name, ask for the files, set up
  // the engine and show how many were chosen. False when the dialog was cancelled.
  bool ChooseFilesForMatching(TPatternEngine& engine, std::vector<std::string>& files);
  // Their pass over the chosen files, numbered from 0, with the pump before each file and each
  // match: `take` decides whether a match counts (and adds it to the found list).
  void CollectFound(TPatternEngine& engine, const std::vector<std::string>& files,
                    TProgress& progress, const std::function<bool(std::string_view match)>& take);
  // Their pass over the list: the last entry that `found` holds becomes the selected one; each
  // entry is copied into `snapshot` first when one is given.
  void SelectMatchingEntries(const TFoldedList& found, TFoldedList* snapshot, TProgress& progress);
  void ApplyPendingSelection();

  IUserInteraction& fUi;
  TMakerSettings fMaker;
  // Addresses found by the harvesting or matching command that ran last.
  int32_t fFoundCount = 0;
  // The entry a matching command selects when it next shows its progress, or -1.
  int fPendingSelection = -1;
  bool fShownOnce = false;
};
