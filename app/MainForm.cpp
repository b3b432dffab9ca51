// The main window: components, menu table, handler wiring, creation, the close question and drops
// (see MainForm.h), then the commands behind the menu items. The commands are thin: files come in
// through the dialog, their addresses through the harvest library (HarvestPipeline.h streams them
// in blocks searched on worker threads; the matching commands read each file in blocks on the
// window's thread, ForEachMatchInFile), saving through ListFile.h; what they add here is the
// window's side, the list, the status line and the message pumping, which TProgress paces to
// about once per frame.
#include "MainForm.h"

#include <fcntl.h>

#include <QCloseEvent>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QMimeData>
#include <QTimer>
#include <algorithm>
#include <system_error>
#include <thread>

#include "AboutMsg.h"
#include "Application.h"
#include "FileDescriptor.h"
#include "Forms.h"
#include "Handlers.h"
#include "Harvest.h"
#include "HarvestPipeline.h"
#include "ListBox.h"
#include "ListFile.h"
#include "MainMenu.h"
#include "Progress.h"

namespace {

const char* const kDesignFont = "MS Sans Serif";

// One row of the main menu's design, in menu order. A parent of nullptr is the menu bar.
struct MenuRow {
  const char* parent;
  const char* name;
  const char* caption;
  QKeyCombination shortCut;
  bool visible;
  bool enabled;
  bool opensMenu;
};

constexpr QKeyCombination kNone{};

const MenuRow kMainMenu[] = {
    {nullptr, "File1", "File", kNone, true, true, true},
    {"File1", "mnuItemLoadRawFile", "Load URL List Files", Qt::CTRL | Qt::Key_O, true, true, false},
    {"File1", "N3", "-", kNone, false, true, false},
    {"File1", "mnuItemLoadCVSFile", "Load CSV File", kNone, false, true, false},
    {"File1", "N10Mails1", "Save To File", kNone, true, true, false},
    {"File1", "N1", "-", kNone, true, true, false},
    {"File1", "mnuItemExit", "Exit", Qt::CTRL | Qt::Key_X, true, true, false},
    {nullptr, "AddressItem1", "Utils", kNone, true, true, true},
    {"AddressItem1", "OpenEmail1", "Open Website", kNone, true, true, false},
    {"AddressItem1", "N10", "-", kNone, true, true, false},
    {"AddressItem1", "EditMailContent1", "Edit Mail Content", kNone, false, true, false},
    {"AddressItem1", "N11", "-", kNone, false, true, false},
    {"AddressItem1", "mnuItemAddCustomEMail", "Add Custom Email", QKeyCombination(Qt::Key_Insert),
     false, true, false},
    {"AddressItem1", "mnuItemEditEmail", "Edit Selected URL", QKeyCombination(Qt::Key_F3), false,
     true, false},
    {"AddressItem1", "mnuItemDeleteSelectedEmails", "Delete Selected URL",
     QKeyCombination(Qt::Key_Delete), true, true, false},
    {"AddressItem1", "mnuItemClearEmails", "Clear All URL", kNone, true, true, false},
    {"AddressItem1", "N2", "-", kNone, false, true, false},
    {"AddressItem1", "mnuItemRemoveDuplicates", "Remove Duplicates", kNone, false, false, false},
    {"AddressItem1", "SendEmail1", "Send Email", Qt::CTRL | Qt::Key_S, false, true, false},
    {"AddressItem1", "N9", "-", kNone, false, true, false},
    {"AddressItem1", "CompareCurrentList1", "Compare Current List", kNone, false, true, false},
    {"AddressItem1", "RemoveEmailsFrom1", "Remove Emails From...", kNone, false, true, false},
    {"AddressItem1", "SelectMatchingEmails1", "Select Matching URLs", kNone, false, true, false},
    {"AddressItem1", "SelectMachingEmailsandAdd1", "Select Matching URLs and Add New URLs", kNone,
     false, true, false},
    {nullptr, "Export1", "Export", kNone, false, true, true},
    {"Export1", "Word1", "Word", kNone, false, true, true},
    {"Word1", "TabledEntries1", "Tabled Format", kNone, true, true, false},
    {"Word1", "NonTabledFormat1", "Non Tabled Format", kNone, true, true, false},
    {"Export1", "Exel1", "Excel", kNone, false, true, false},
    {"Export1", "DBase1", "DBase", kNone, true, true, false},
    {nullptr, "Help1", "Help", kNone, true, true, true},
    {"Help1", "OtherMarbriskProducts1", "Other Marbrisk Products", kNone, true, true, false},
    {"Help1", "N12", "-", kNone, true, true, false},
    {"Help1", "RequestSupport1", "Request Support", kNone, true, true, false},
    {"Help1", "mnuItemAbout", "About", kNone, true, true, false},
};

// Items with a command; the others (hidden placeholders of the design) take their shortcut and do
// nothing.
const std::pair<const char*, TfrmMain::Handler> kMenuHandlers[] = {
    {"mnuItemLoadRawFile", &TfrmMain::mnuItemOpenClick},
    {"N10Mails1", &TfrmMain::N10Mails1Click},
    {"mnuItemExit", &TfrmMain::mnuItemExitClick},
    {"OpenEmail1", &TfrmMain::OpenEmail1Click},
    {"mnuItemDeleteSelectedEmails", &TfrmMain::mnuItemDeleteSelectedEmailsClick},
    {"mnuItemClearEmails", &TfrmMain::mnuItemClearEmailsClick},
    {"SendEmail1", &TfrmMain::SendEmail1Click},
    {"SelectMatchingEmails1", &TfrmMain::SelectMatchingEmails1Click},
    {"SelectMachingEmailsandAdd1", &TfrmMain::SelectMachingEmailsandAdd1Click},
    {"OtherMarbriskProducts1", &TfrmMain::OtherMarbriskProducts1Click},
    {"RequestSupport1", &TfrmMain::RequestSupport1Click},
    {"mnuItemAbout", &TfrmMain::mnuItemAboutClick},
};

QLabel* NewLabel(QWidget* parent, const char* name, const char* text, QPoint at, bool bold) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setFont(DesktopFont(kDesignFont, 11, bold));
  label->move(at);
  label->adjustSize();
  return label;
}

}  // namespace

TfrmMain::TfrmMain(IUserInteraction& ui, QWidget* parent)
    : QMainWindow(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                              Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                              Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      OpenDialog(ui),
      SaveDialog1(ui),
      fUi(ui),
      fMaker(LoadMakerSettings()) {
  setObjectName("frmMain");
  setWindowTitle("Velloran  - Marbrisk");
  setFont(DesktopFont(kDesignFont, 11));
  setAcceptDrops(true);
  CreateComponents();
  CreateMainMenu();
  ConnectHandlers();
  SetUpDialogs();
  // The client area is fixed; the window's height follows the menu bar's.
  layout()->setSizeConstraint(QLayout::SetFixedSize);
  RunHandler(&TfrmMain::FormCreate);
}

void TfrmMain::CreateComponents() {
  auto* client = new QWidget(this);
  client->setObjectName("client");
  client->setFixedSize(328, 310);
  setCentralWidget(client);
  Label1 = NewLabel(client, "Label1", "Grabbed Urls", {8, 8}, true);
  Label3 = NewLabel(client, "Label3", "Status :", {104, 8}, true);
  lbStatus = NewLabel(client, "lbStatus", "None", {152, 8}, false);
  ProListBox = new TListBox(client);
  ProListBox->setObjectName("ProListBox");
  ProListBox->setGeometry(8, 24, 313, 273);
  ProListBox->setFocus();
}

void TfrmMain::CreateMainMenu() {
  MainMenu1 = new TMainMenu(this);
  for (const MenuRow& row : kMainMenu) {
    TMenuItem* parent = row.parent ? MainMenu1->Find(row.parent) : nullptr;
    TMenuItem* item = row.opensMenu
                          ? MainMenu1->AddMenu(parent, row.name, row.caption)
                          : MainMenu1->AddItem(parent, row.name, row.caption, row.shortCut);
    item->SetVisible(row.visible);
    item->SetEnabled(row.enabled);
  }
}

void TfrmMain::ConnectHandlers() {
  for (const auto& [name, handler] : kMenuHandlers) {
    connect(MainMenu1->Find(name), &TMenuItem::Clicked, this,
            [this, handler = handler] { RunHandler(handler); });
  }
  connect(ProListBox, &TListBox::DblClick, this,
          [this] { RunHandler(&TfrmMain::ProListBoxDblClick); });
}

void TfrmMain::SetUpDialogs() {
  TFileDialogSettings& open = OpenDialog.Settings();
  open.Filters = {{"All Files", "*"}};
  open.MultiSelect = true;
  open.FilesMustExist = true;
  TFileDialogSettings& save = SaveDialog1.Settings();
  save.Filters = {{"Text File", "*.txt"}, {"All Files", "*"}};
  save.FilterIndex = 0;
  save.DefaultExt = "txt";
  save.ConfirmOverwrite = false;
}

void TfrmMain::RunHandler(Handler handler) {
  ::RunHandler(fUi, [this, handler] { (this->*handler)(); });
}

void TfrmMain::SetStatus(const std::string& text) {
  SetTextAndRepaint(lbStatus, text);
}

void TfrmMain::FormCreate() {
  mnuItemAboutClick();
}

void TfrmMain::FormCloseQuery(bool& canClose) {
  canClose = fUi.AskYesNo("Do you really want to exit ?");
}

void TfrmMain::closeEvent(QCloseEvent* event) {
  bool canClose = false;
  ::RunHandler(fUi, [&] { FormCloseQuery(canClose); });
  event->setAccepted(canClose);
  // A command pumping messages ends now, rather than finish unseen after the window has gone.
  if (canClose) TProgress::Abandon();
}

namespace {

// The local files of a drop that are not folders, as file names in the system's encoding.
std::vector<std::string> DroppedFiles(const QMimeData* data) {
  std::vector<std::string> files;
  if (!data) return files;
  for (const QUrl& url : data->urls()) {
    if (!url.isLocalFile()) continue;
    const QString path = url.toLocalFile();
    if (QFileInfo(path).isFile()) files.push_back(QFile::encodeName(path).toStdString());
  }
  return files;
}

}  // namespace

void TfrmMain::dragEnterEvent(QDragEnterEvent* event) {
  if (!DroppedFiles(event->mimeData()).empty()) event->acceptProposedAction();
}

void TfrmMain::dropEvent(QDropEvent* event) {
  std::vector<std::string> files = DroppedFiles(event->mimeData());
  if (files.empty()) return;
  event->acceptProposedAction();
  // The drag source waits for the drop to finish: the harvest runs after it.
  OpenFilesLater(std::move(files));
}

void TfrmMain::OpenFilesLater(std::vector<std::string> files) {
  if (files.empty()) return;
  QTimer::singleShot(0, this, [this, files = std::move(files)]() mutable {
    ::RunHandler(fUi, [&] {
      OpenDialog.Choose(std::move(files));
      LoadChosenFiles();
    });
  });
}

void TfrmMain::showEvent(QShowEvent* event) {
  if (!fShownOnce) {
    fShownOnce = true;
    CentreOnScreen(this);
  }
  QMainWindow::showEvent(event);
}

void TfrmMain::mnuItemExitClick() {
  close();
}

void TfrmMain::mnuItemAboutClick() {
  TfrmAbout about(fUi, fMaker, this);
  CentreOver(&about, this);
  about.exec();
}

// --- Load URL List Files ------------------------------------------------------------------------

namespace {

// Where "Load URL List Files" puts an accepted address: the end of the list, with its count and
// progress text. The pipeline calls it on the window's thread; every call is a step of the
// progress, so the window is pumped between addresses, after each block and while a worker is
// waited for.
class ListAppender : public IHarvestReceiver {
 public:
  ListAppender(TStrings& list, const std::vector<std::string>& files, int32_t& foundCount,
               TProgress& progress)
      : fList(list), fFiles(files), fFoundCount(foundCount), fProgress(progress) {}

  void Address(size_t input, std::string_view address, uint64_t, uint64_t) override {
    fProgress.Step();
    fList.Add(address);
    ++fFoundCount;
    fProgress.SetText("Working on File-", input + 1, " ,(Found-", fFoundCount, ")");
  }
  void BlockDone(size_t) override { fProgress.Pause(); }
  void Idle() override { fProgress.Pause(); }

  // The command stops at the first file that cannot be read, as the error box says: a read that
  // failed names the file as an open that failed does.
  void Failed(size_t input, const std::exception_ptr& error) override {
    try {
      std::rethrow_exception(error);
    } catch (const std::system_error& e) {
      throw EFOpenError(fFiles[input], e.code());
    }
  }

 private:
  TStrings& fList;
  const std::vector<std::string>& fFiles;
  int32_t& fFoundCount;
  TProgress& fProgress;
};

std::string FilesSelectedNotice(size_t count) {
  return "Total Files Selected..." + std::to_string(count);
}

THarvestSettings WindowHarvestSettings() {
  THarvestSettings settings;
  settings.needOffsets = false;  // the list holds the addresses alone
  // Every worker keeps a few blocks in flight: capped, a load's memory stays small on machines
  // with many cores.
  constexpr unsigned kMostWorkers = 4;
  settings.threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMostWorkers);
  // The wait for a block wakes up as often as the window repaints.
  settings.idleInterval =
      std::chrono::duration_cast<std::chrono::milliseconds>(TPumpThrottle::kFrame);
  // The searchers give way to the window's thread, which must answer within a frame or so.
  settings.workerNiceness = 5;
  return settings;
}

// Reads file `input` into the pipeline; a file that cannot be opened ends the command there, after
// the addresses of the files before it.
void HarvestFile(THarvestPipeline& pipeline, size_t input, const std::string& fileName) {
  const TFileDescriptor file(::open(fileName.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.Get() < 0) {
    pipeline.Fail(input, std::make_exception_ptr(EFOpenError(fileName, LastSystemError())));
    pipeline.Finish();
    return;
  }
  pipeline.HarvestDescriptor(input, file.Get());
}

}  // namespace

void TfrmMain::mnuItemOpenClick() {
  if (!OpenDialog.Execute()) return;
  LoadChosenFiles();
}

void TfrmMain::LoadChosenFiles() {
  fFoundCount = 0;
  // A command run while this one pumps may use the dialog again.
  const std::vector<std::string> files = OpenDialog.Files();
  fUi.ShowNotice(FilesSelectedNotice(files.size()));
  const TFoldedList snapshot(ProListBox->Items());
  {
    TProgress progress(lbStatus);
    ListAppender appender(ProListBox->Items(), files, fFoundCount, progress);
    THarvestPipeline pipeline(WindowHarvestSettings(), snapshot, appender);
    for (size_t i = 0; i < files.size(); ++i) HarvestFile(pipeline, i, files[i]);
    pipeline.Finish();
  }
  SetStatus("Done - Found - " + std::to_string(fFoundCount));
}

// --- List commands -------------------------------------------------------------------------------

void TfrmMain::N10Mails1Click() {
  if (!SaveDialog1.Execute()) return;
  SaveListFile(ProListBox->Items(), SaveDialog1.FileName());
}

void TfrmMain::OpenEmail1Click() {
  const int index = ProListBox->ItemIndex();
  if (index < 0) return;
  const std::string_view text = ProListBox->Items()[index];
  if (!text.empty()) fUi.ShellOpen(std::string(text));
}

void TfrmMain::SendEmail1Click() {
  OpenEmail1Click();
}

void TfrmMain::mnuItemDeleteSelectedEmailsClick() {
  if (ProListBox->ItemIndex() < 0) return;
  const std::string question = "Do You really want to delete the " +
                               std::to_string(ProListBox->SelCount()) + " Selected URL(s) ?";
  if (fUi.AskYesNo(question)) {
    TStrings& items = ProListBox->Items();
    const int current = ProListBox->ItemIndex();
    for (int i = items.Count() - 1; i >= current && i >= 0; --i) {
      if (i >= items.Count() || !ProListBox->Selected(i)) continue;
      SetStatus("Deleting...Item " + std::to_string(i) + "...");
      items.Delete(i);
      lbStatus->repaint();
      TApplication::ProcessMessages();
    }
  }
  SetStatus("Done - Found - " + std::to_string(ProListBox->Items().Count()));
}

void TfrmMain::mnuItemClearEmailsClick() {
  if (fUi.AskYesNo("Do you really want to clear the Urls ?")) ProListBox->Items().Clear();
}

void TfrmMain::ProListBoxDblClick() {
  // The entry is read and left be: a double-click has no visible effect.
  const int index = ProListBox->ItemIndex();
  if (index >= 0) static_cast<void>(ProListBox->Items()[index]);
}

void TfrmMain::OtherMarbriskProducts1Click() {
  if (!fMaker.HomePage.empty()) fUi.ShellOpen(fMaker.HomePage);
}

void TfrmMain::RequestSupport1Click() {
  if (!fMaker.SupportSite.empty()) fUi.ShellOpen(fMaker.SupportSite);
}

// --- Matching commands ---------------------------------------------------------------------------

bool TfrmMain::ChooseFilesForMatching(TPatternEngine& engine, std::vector<std::string>& files) {
  OpenDialog.SetFileName(std::string());
  if (!OpenDialog.Execute()) return false;
  fFoundCount = 0;
  ConfigureUrlEngine(engine);
  files = OpenDialog.Files();
  fUi.ShowNotice(FilesSelectedNotice(files.size()));
  return true;
}

void TfrmMain::CollectFound(TPatternEngine& engine, const std::vector<std::string>& files,
                            TProgress& progress,
                            const std::function<bool(std::string_view match)>& take) {
  for (size_t i = 0; i < files.size(); ++i) {
    progress.Step();
    ForEachMatchInFile(engine, files[i], [&](std::string_view match, size_t) {
      progress.Step();
      if (!take(match)) return;
      ++fFoundCount;
      progress.SetText("Working on File-", i, " ,(Found-", fFoundCount, ")");
    });
  }
}

void TfrmMain::SelectMatchingEntries(const TFoldedList& found, TFoldedList* snapshot,
                                     TProgress& progress) {
  TStrings& items = ProListBox->Items();
  const int count = items.Count();
  for (int i = 0; i < count && i < items.Count(); ++i) {
    progress.Step();
    if (snapshot) snapshot->Add(std::string(items[i]));
    progress.SetText("Working on Item ", i + 1, " of ", items.Count());
    if (found.Contains(items[i])) fPendingSelection = i;
  }
}

void TfrmMain::SelectMatchingEmails1Click() {
  TPatternEngine engine;
  std::vector<std::string> files;
  if (!ChooseFilesForMatching(engine, files)) return;
  TFoldedList found;
  TProgress progress(lbStatus);
  progress.BeforePump = [this] { ApplyPendingSelection(); };
  // Every match goes into the found list, duplicates too.
  CollectFound(engine, files, progress, [&](std::string_view match) {
    found.Add(std::string(CleanSelected(match)));
    return true;
  });
  SelectMatchingEntries(found, nullptr, progress);
}

void TfrmMain::SelectMachingEmailsandAdd1Click() {
  TPatternEngine engine;
  std::vector<std::string> files;
  if (!ChooseFilesForMatching(engine, files)) return;
  TFoldedList found;
  TProgress progress(lbStatus);
  progress.BeforePump = [this] { ApplyPendingSelection(); };
  // Trimmed, no trailing rule, and each address once.
  CollectFound(engine, files, progress, [&](std::string_view match) {
    const std::string_view address = TrimControls(match);
    if (found.Contains(address)) return false;
    found.Add(std::string(address));
    return true;
  });
  TFoldedList snapshot;
  SelectMatchingEntries(found, &snapshot, progress);
  const int foundCount = found.Count();
  for (int j = 0; j < foundCount; ++j) {
    progress.Step();
    progress.SetText("Working on Item ", j + 1, " of ", foundCount);
    if (!snapshot.Contains(found[j])) ProListBox->Items().Add(found[j]);
  }
}

// The last matching entry is selected when the window next shows the progress: selecting each in
// turn would scroll the list once per match for the same picture.
void TfrmMain::ApplyPendingSelection() {
  if (fPendingSelection < 0) return;
  ProListBox->SetItemIndex(fPendingSelection);
  fPendingSelection = -1;
}
