// The commands behind the main window's menu, driven as a user would through the scripted
// interaction, on small files written to a temporary folder: Load URL List Files (from the dialog,
// from outside the program and stopped by Exit), the list commands, the Help items and the two
// hidden matching commands.
//
// The window shows its progress about once per frame; these tests set the frame to zero, so every
// status text a command sets is painted, and a paint recorder on the status line sees them all.
#include <sys/resource.h>
#include <QDialog>
#include <QDir>
#include <QDropEvent>
#include <QFileInfo>
#include <QLabel>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "AboutMsg.h"
#include "Application.h"
#include "ListBox.h"
#include "MainForm.h"
#include "MainMenu.h"
#include "Progress.h"
#include "ScriptedUserInteraction.h"
#include "WindowTesting.h"

namespace {

using namespace std::string_literals;
using Texts = std::vector<std::string>;

// Every text the status line is painted with, in order, repeats of the same text once.
class PaintRecorder : public QObject {
 public:
  // Watches the label through an event filter, so the label's own class needs no change. The label
  // belongs to the window, and the recorder has to go before it does.
  explicit PaintRecorder(QLabel* label) : fLabel(label) { label->installEventFilter(this); }
  Texts painted;
  // Runs before the label handles the event, so the text read here is the one about to be drawn.
  // Returning false lets the label paint as usual.
  bool eventFilter(QObject*, QEvent* event) override {
    const std::string text = fLabel->text().toStdString();
    // A text counts only when a paint event arrives; one that is set and replaced before painting
    // leaves no trace. Only the last recorded text is compared, so A, A, B, A is kept as A, B, A.
    if (event->type() == QEvent::Paint && (painted.empty() || painted.back() != text))
      painted.push_back(text);
    return false;
  }

 private:
  // Not owned: it points into the main window.
  QLabel* fLabel;
};

// Binary mode keeps CR LF pairs and bytes above 127 as they are on disk. A file that can't be
// opened reads as an empty string, so a test that expects an empty file must check separately that
// it exists.
std::string ReadBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

}  // namespace

// Qt Test runs the private slots as tests in the order they are declared, with initTestCase once
// before them and init and cleanup around each. Every test therefore starts with its own folder,
// script and window, and nothing in a list, a queue or a record carries over to the next one.
class CommandsTest : public QObject {
  Q_OBJECT

 private slots:
  // The frame is static state of TProgress, so this one call holds for the whole run. A test that
  // changes it must set it back to zero, or later tests would miss some of the painted texts they
  // expect.
  void initTestCase() { TProgress::SetFrame({}); }
  void init();
  void cleanup();

  void cancelledDialogsChangeNothing();
  void harvestSkipsWhatTheListHeldAndCountsEveryNewOccurrence();
  void harvestTakesWhatThePatternPiecesGive();
  void harvestNumbersTheFilesAndShowsEachNewAddress();
  void harvestStopsAtAnUnreadableFile();
  void aCommandChosenDuringTheHarvestRunsInsideIt();
  void aBigHarvestRepaintsAndAppendsInBatches();
  void filesFromOutsideLoadAsIfChosenInTheDialog();
  void aDropTakesLocalFilesOnly();
  void exitDuringAHarvestEndsItAtOnce();
  void saveWritesTheEntriesWithCrLf();
  void aFailedSaveLeavesTheOldFileAndTheList();
  void deleteAsksThenDeletesTheSelectedEntry();
  void clearAsksFirst();
  void keysSelectTheFirstLastAndNextEntryAfterALoad();
  void keysSelectTheFirstLastAndNextEntryAfterClearAllAndAReload();
  void endThenDelDuringALoadDeletesTheLastEntry();
  void openWebsiteSendEmailAndHelpOpenThroughTheShell();
  void selectMatchingSelectsTheLastEntryFoundInTheFiles();
  void selectMatchingAndAddAppendsTheNewAddresses();

 private:
  std::string WriteFile(const std::string& name, const std::string& bytes);
  void Click(const char* item);
  void SetList(const Texts& entries);
  void LoadAddresses(int count);
  int SelectedAfterKey(Qt::Key key);
  Texts Entries() const;
  std::string Status() const { return fMain->lbStatus->text().toStdString(); }
  // The texts of one kind of interaction since init, in order. The record isn't emptied between
  // commands, so a second question in the same test gives two texts here.
  Texts Shown(TInteractionKind kind) const { return fUi->Texts(kind); }

  // Declared in the order init creates them: the window uses the script and the recorder uses the
  // window's label, so each depends on those above it.
  std::unique_ptr<QTemporaryDir> fDir;
  std::unique_ptr<TScriptedUserInteraction> fUi;
  std::unique_ptr<TfrmMain> fMain;
  std::unique_ptr<PaintRecorder> fStatus;
};

// The script must exist before the window, which is started with a reference to it and puts its
// dialogs, questions and notices to it.
void CommandsTest::init() {
  fDir = std::make_unique<QTemporaryDir>();
  fUi = std::make_unique<TScriptedUserInteraction>();
  fMain = StartMainWindow(*fUi);
  QVERIFY(fMain);
  // Attached only once the window has started, so the record begins with what the commands paint.
  // Tests rely on this when they compare the whole list and expect no initial "None" in it.
  fStatus = std::make_unique<PaintRecorder>(fMain->lbStatus);
}

// Takes things down in the reverse order of init: the recorder while its label still exists, the
// window while its script still exists, and the folder last, after its users are gone.
void CommandsTest::cleanup() {
  fStatus.reset();
  fMain->hide();
  fMain.reset();
  fUi.reset();
  fDir.reset();
}

// The unnamed stream is closed at the end of its statement, so the bytes are on file before the
// path is returned. Binary mode keeps line ends and zero bytes exact. Writing a name again
// replaces the old content, which repeated loads depend on.
std::string CommandsTest::WriteFile(const std::string& name, const std::string& bytes) {
  const std::string path = fDir->filePath(QString::fromStdString(name)).toStdString();
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Finds the item by its component name, not its caption. The trigger returns after the command has
// finished, including any events it pumped, so tests can check the result on the next line.
void CommandsTest::Click(const char* item) {
  fMain->MainMenu1->Find(item)->Action()->trigger();
}

// Fills the list behind the commands' back: the status line stays at "None" and no question or
// notice is recorded. It appends and doesn't clear what is there.
void CommandsTest::SetList(const Texts& entries) {
  for (const auto& entry : entries) fMain->ProListBox->Items().Add(entry);
}

// Copies the entries out, so the result stays valid when the list changes afterwards. It reads the
// strings and not the view's model; the big harvest checks separately that the two agree.
Texts CommandsTest::Entries() const {
  const TStrings& items = fMain->ProListBox->Items();
  Texts entries;
  for (int i = 0; i < items.Count(); ++i) entries.emplace_back(items[i]);
  return entries;
}

// No file name is queued, so each dialog comes back cancelled, yet it is still recorded with the
// settings it was opened with. Those settings show which commands keep the previous file name and
// which clear it.
void CommandsTest::cancelledDialogsChangeNothing() {
  SetList({"http://kept.example/"});
  fMain->OpenDialog.SetFileName("/kept/name.txt");
  for (const char* item : {"mnuItemLoadRawFile", "N10Mails1"}) Click(item);
  QCOMPARE(fUi->Shown().size(), size_t{2});
  QCOMPARE(fUi->Shown()[0].Settings.FileName, "/kept/name.txt"s);  // kept for the harvest

  for (const char* item : {"SelectMatchingEmails1", "SelectMachingEmailsandAdd1"}) Click(item);
  QCOMPARE(fUi->Shown().size(), size_t{4});
  QCOMPARE(fUi->Shown()[2].Settings.FileName, ""s);  // cleared by the matching commands
  QCOMPARE(fUi->Shown()[3].Kind, TInteractionKind::OpenDialog);
  QCOMPARE(Entries(), Texts{"http://kept.example/"});
  QCOMPARE(Status(), "None"s);
  QCOMPARE(fStatus->painted, Texts{});
}

// Addresses are compared without regard to case, but only with what the list held before the
// harvest. Of the four addresses in the file, the first matches the old entry and is skipped; the
// other three are equal to each other and are all appended, giving 4 entries and "Found - 3".
void CommandsTest::harvestSkipsWhatTheListHeldAndCountsEveryNewOccurrence() {
  SetList({"http://Host.Example/a"});
  const std::string file = WriteFile(
      "a.txt", "HTTP://host.EXAMPLE/a\nwww.new.example/x www.new.example/x\nwww.new.example/x\n");
  fUi->QueueOpenFiles({file});
  Click("mnuItemLoadRawFile");
  QCOMPARE(Shown(TInteractionKind::Notice), Texts{"Total Files Selected...1"});
  QCOMPARE(Entries(), (Texts{"http://Host.Example/a", "www.new.example/x", "www.new.example/x",
                             "www.new.example/x"}));
  QCOMPARE(Status(), "Done - Found - 3"s);
  QCOMPARE(fMain->OpenDialog.FileName(), file);  // the dialog keeps the name for next time

  // Run again: the three are in the list now, so nothing is taken, and the status line says
  // nothing until the end.
  fStatus->painted.clear();
  fUi->QueueOpenFiles({file});
  Click("mnuItemLoadRawFile");
  QCOMPARE(Entries().size(), size_t{4});
  QCOMPARE(fStatus->painted, Texts{"Done - Found - 0"});
}

void CommandsTest::harvestTakesWhatThePatternPiecesGive() {
  const struct {
    std::string line;
    Texts taken;
  } cases[] = {
      {"see http://host.example:8080/a/b.html?x=1&y=2#top now",
       {"http://host.example:8080/a/b.html?x=1&y=2#top"}},
      {"Visit www.host.example/path/page.html. Then", {"www.host.example/path/page.html."}},
      {"www.host.example. Then", {"www.host.example"}},
      {"http://host.example:123456/a", {"http://host.example:12345"}},
      {"http://localhost/x", {}},
      {"http://host.example/s?q", {"http://host.example/s"}},
      {"http://host.example/a?b=c&d", {"http://host.example/a?b=c"}},
      {"http://host.example/a,b", {"http://host.example/a"}},
      {"xhttp://host.example/z", {"http://host.example/z"}},
      {"https://www.host.example/a", {"www.host.example/a"}},
      {"https://host.example/a", {}},
      {"FTP://Files.Example/pub", {"FTP://Files.Example/pub"}},
      // The trailing characters of a link: cut at the first quote or angle bracket.
      {"http://host.example/p?id=7\">", {"http://host.example/p?id=7"}},
      {"http://host.example/p?id=77\"", {"http://host.example/p?id=77"}},
      {"<a href=\"http://host.example/q?id=7\">link</a>", {"http://host.example/q?id=7"}},
  };
  std::string text;
  Texts expected;
  // The three kinds of line end take turns: case 0 ends in LF, case 1 in CR LF, case 2 in CR, then
  // over again. With 15 cases each kind is used five times, and each has to keep neighbouring
  // lines apart.
  const char* const ends[] = {"\n", "\r\n", "\r"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    text += cases[i].line + ends[i % 3];
    expected.insert(expected.end(), cases[i].taken.begin(), cases[i].taken.end());
  }
  // The s suffix makes this a std::string that includes the zero byte; a plain literal would end
  // at it and add nothing. The address behind the zero isn't in the expected list, so the harvest
  // must take nothing after that byte.
  text += "\0http://after.zero.example/"s;
  fUi->QueueOpenFiles({WriteFile("pieces.txt", text)});
  Click("mnuItemLoadRawFile");
  QCOMPARE(Entries(), expected);
  QCOMPARE(Status(), "Done - Found - " + std::to_string(expected.size()));
}

// The found count runs on across files while the file number starts at 1. The third file holds two
// addresses, so its number is painted twice, with 3 and then 4. Each address gets its own text
// because the frame is zero.
void CommandsTest::harvestNumbersTheFilesAndShowsEachNewAddress() {
  fUi->QueueOpenFiles({WriteFile("1.txt", "http://one.example/"),
                       WriteFile("2.txt", "ftp://two.example/"),
                       WriteFile("3.txt", "www.three.example www.four.example\r\n")});
  Click("mnuItemLoadRawFile");
  QCOMPARE(Shown(TInteractionKind::Notice), Texts{"Total Files Selected...3"});
  QCOMPARE(fStatus->painted, (Texts{"Working on File-1 ,(Found-1)", "Working on File-2 ,(Found-2)",
                                    "Working on File-3 ,(Found-3)", "Working on File-3 ,(Found-4)",
                                    "Done - Found - 4"}));
}

// The second of three files is missing. The harvest ends there: the two addresses of the first
// file stay, the third file contributes nothing, and the status line keeps its last progress text
// because "Done" is never reached.
void CommandsTest::harvestStopsAtAnUnreadableFile() {
  const std::string missing = fDir->filePath("missing.txt").toStdString();
  fUi->QueueOpenFiles({WriteFile("1.txt", "http://one.example/ http://two.example/"), missing,
                       WriteFile("3.txt", "http://three.example/")});
  Click("mnuItemLoadRawFile");
  QCOMPARE(Shown(TInteractionKind::Error),
           Texts{"Cannot open file \"" + missing + "\". No such file or directory"});
  QCOMPARE(Entries(), (Texts{"http://one.example/", "http://two.example/"}));
  QCOMPARE(Status(), "Working on File-1 ,(Found-2)"s);
}

void CommandsTest::aCommandChosenDuringTheHarvestRunsInsideIt() {
  SetList({"http://before.example/"});
  fUi->QueueOpenFiles({WriteFile("a.txt", "http://a.example/ http://b.example/")});
  // The answer has to be queued before the load starts, since the question comes up inside the
  // harvest, while the Click below is still running.
  fUi->QueueAnswer(true);
  // Posted now, delivered by the first pumping of the harvest, before any address is appended.
  QTimer::singleShot(0, fMain.get(), [this] { Click("mnuItemClearEmails"); });
  Click("mnuItemLoadRawFile");
  QCOMPARE(Shown(TInteractionKind::Question), Texts{"Do you really want to clear the Urls ?"});
  // The clear removes the entry from before the harvest, and the harvest then goes on to append
  // both of its addresses to the emptied list.
  QCOMPARE(Entries(), (Texts{"http://a.example/", "http://b.example/"}));
  QCOMPARE(Status(), "Done - Found - 2"s);
}

void CommandsTest::aBigHarvestRepaintsAndAppendsInBatches() {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "see http://h" + std::to_string(i) + ".example/a\n";
  fUi->QueueOpenFiles({WriteFile("big.txt", text)});
  int insertions = 0;
  // Counts the insert signals and not the rows, so a batch of many entries adds one.
  connect(&fMain->ProListBox->Model(), &QAbstractItemModel::rowsInserted, [&] { ++insertions; });
  // Batching shows only with the real frame length; at zero every address would be painted. The
  // frame goes back to zero straight after the command, before any check can leave the test early.
  TProgress::SetFrame(TPumpThrottle::kFrame);
  Click("mnuItemLoadRawFile");
  TProgress::SetFrame({});
  // Delivers what is still posted, so that late repaints and insertions are included in the counts
  // below.
  QApplication::processEvents();
  QCOMPARE(fMain->ProListBox->Items().Count(), 20000);
  QCOMPARE(fMain->ProListBox->model()->rowCount(), 20000);
  QCOMPARE(Status(), "Done - Found - 20000"s);
  // One repaint and one batch per frame of work, not one per address.
  QVERIFY2(fStatus->painted.size() < 2000, std::to_string(fStatus->painted.size()).c_str());
  // With 20000 addresses the bound is a tenth of them: loose enough for a slow machine, yet far
  // below one insertion per address.
  QVERIFY2(insertions < 2000, std::to_string(insertions).c_str());
}

// The command line and drops hand files to OpenFilesLater; what follows is the open dialog's
// harvest with its notice, texts and rules, a folder ending it with the usual error box.
void CommandsTest::filesFromOutsideLoadAsIfChosenInTheDialog() {
  const std::string one = WriteFile("1.txt", "http://one.example/");
  const std::string two = WriteFile("2.txt", "www.two.example www.two.example\n");
  fMain->OpenFilesLater({one, two});
  QCOMPARE(fUi->Shown().size(), size_t{0});  // not yet: once the message loop runs
  // Runs the event loop until the status matches or the wait times out; the posted load can't
  // start without it.
  QTRY_COMPARE(Status(), "Done - Found - 3"s);
  QCOMPARE(Shown(TInteractionKind::Notice), Texts{"Total Files Selected...2"});
  QCOMPARE(fStatus->painted, (Texts{"Working on File-1 ,(Found-1)", "Working on File-2 ,(Found-2)",
                                    "Working on File-2 ,(Found-3)", "Done - Found - 3"}));
  QCOMPARE(Entries(), (Texts{"http://one.example/", "www.two.example", "www.two.example"}));
  // When several files are given, the dialog remembers the first.
  QCOMPARE(fMain->OpenDialog.FileName(), one);

  const std::string folder = fDir->path().toStdString();
  fMain->OpenFilesLater({WriteFile("3.txt", "http://three.example/"), folder});
  // Waits for the error box and not for a status text, as the error is what ends this load. The
  // file before the folder has been harvested by then, and both the file number and the found
  // count have started again at 1.
  QTRY_COMPARE(Shown(TInteractionKind::Error),
               Texts{"Cannot open file \"" + folder + "\". Is a directory"});
  QCOMPARE(Entries().back(), "http://three.example/"s);
  QCOMPARE(Status(), "Working on File-1 ,(Found-1)"s);
}

void CommandsTest::aDropTakesLocalFilesOnly() {
  const std::string file = WriteFile("dropped.txt", "http://dropped.example/");
  const QUrl fileUrl = QUrl::fromLocalFile(QString::fromStdString(file));
  const QUrl folderUrl = QUrl::fromLocalFile(fDir->path());
  // A drag is accepted when at least one of its URLs is a local file. A folder alone, a web
  // address and an empty list are refused. In the last case the folder comes along with a file and
  // is left out of the load.
  const struct {
    QList<QUrl> urls;
    bool accepted;
  } drags[] = {{{folderUrl}, false},
               {{QUrl("http://web.example/page.html")}, false},
               {{}, false},
               {{folderUrl, fileUrl}, true}};
  for (const auto& drag : drags) {
    QMimeData data;
    data.setUrls(drag.urls);
    QDragEnterEvent enter({10, 10}, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    // The flag is cleared first, so an accepted event can only mean that a handler accepted it.
    enter.setAccepted(false);
    QApplication::sendEvent(fMain.get(), &enter);
    QCOMPARE(enter.isAccepted(), drag.accepted);
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    drop.setAccepted(false);
    QApplication::sendEvent(fMain.get(), &drop);
    QCOMPARE(drop.isAccepted(), drag.accepted);
  }
  // The load starts only from the event loop, after all four drops were sent. One selected file
  // and one address in total show that the refused drops queued nothing, and the empty error list
  // shows that the folder was never opened.
  QTRY_COMPARE(Status(), "Done - Found - 1"s);
  QCOMPARE(Shown(TInteractionKind::Notice), Texts{"Total Files Selected...1"});
  QCOMPARE(Entries(), Texts{"http://dropped.example/"});
  QCOMPARE(Shown(TInteractionKind::Error), Texts{});
}

// Yes to Exit inside the harvest's pumping ends the harvest there, with no error box, no more
// entries and no further question; the next command runs in full again.
void CommandsTest::exitDuringAHarvestEndsItAtOnce() {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "see http://h" + std::to_string(i) + ".example/a\n";
  const std::string file = WriteFile("big.txt", text);
  fUi->QueueOpenFiles({file});
  // One answer, for the exit question. The harvest stops without asking anything else, so no
  // second answer is needed.
  fUi->QueueAnswer(true);
  // Posted now, delivered by the first pumping of the harvest, before any address is appended.
  QTimer::singleShot(0, fMain.get(), [this] { Click("mnuItemExit"); });
  Click("mnuItemLoadRawFile");
  QVERIFY(!fMain->isVisible());
  QCOMPARE(Shown(TInteractionKind::Question), Texts{"Do you really want to exit ?"});
  QCOMPARE(Shown(TInteractionKind::Error), Texts{});
  QCOMPARE(Entries(), Texts{});
  // The list is still empty and the final text was never set: the harvest didn't run on behind the
  // hidden window.
  QVERIFY(Status() != "Done - Found - 20000");

  // The same file loaded again must give all 20000 entries, so the stop from the exit must not
  // linger into the next command.
  fUi->QueueOpenFiles({file});
  Click("mnuItemLoadRawFile");
  QCOMPARE(Status(), "Done - Found - 20000"s);
  QCOMPARE(fMain->ProListBox->Items().Count(), 20000);
}

void CommandsTest::saveWritesTheEntriesWithCrLf() {
  const std::string path = fDir->filePath("list.txt").toStdString();
  fUi->QueueSaveFile(path);
  Click("N10Mails1");
  // An empty list still writes a file, of zero length. The existence check below is needed because
  // a missing file also reads as an empty string.
  QCOMPARE(ReadBytes(path), ""s);
  QVERIFY(QFileInfo::exists(QString::fromStdString(path)));

  // \xE9 is a single byte that isn't valid UTF-8 by itself. It must come out unchanged, so entries
  // are saved as raw bytes without conversion.
  SetList({"http://a.example/", "www.b.example/\xE9"});
  fMain->ProListBox->SetItemIndex(1);
  fUi->QueueSaveFile(fDir->filePath("list").toStdString());  // the default extension is added
  Click("N10Mails1");
  QCOMPARE(ReadBytes(path), "http://a.example/\r\nwww.b.example/\xE9\r\n"s);
  // Saving leaves the selection where it was.
  QCOMPARE(fMain->ProListBox->ItemIndex(), 1);
  QCOMPARE(Status(), "None"s);
  QVERIFY(fUi->Texts(TInteractionKind::Question).empty());  // no overwrite question
}

void CommandsTest::aFailedSaveLeavesTheOldFileAndTheList() {
  const std::string path = WriteFile("list.txt", "http://old.example/\r\n");
  // Enough entries to pass the limit below: with CR LF each takes 20 to 23 bytes, about 44 KB in
  // all against 4096.
  for (int i = 0; i < 2000; ++i)
    fMain->ProListBox->Items().Add("http://h" + std::to_string(i) + ".example/");
  // The file size limit stops the write half-way, as a full disk would.
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  // By default SIGXFSZ ends the process. With the signal ignored, the write fails with EFBIG
  // instead, which is the "File too large" in the expected error text.
  const auto handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Only the soft limit is lowered. A process without privileges can't raise its hard limit again,
  // so lowering that would make the restore below fail.
  small.rlim_cur = 4096;
  setrlimit(RLIMIT_FSIZE, &small);
  fUi->QueueSaveFile(path);
  Click("N10Mails1");
  // Limit and handler belong to the whole process, so they are restored before the first check: a
  // failing QCOMPARE returns from the test at once and would leave them in place for everything
  // after it.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, handler);

  QCOMPARE(Shown(TInteractionKind::Error),
           Texts{"Cannot create file \"" + path + "\". File too large"});
  QCOMPARE(ReadBytes(path), "http://old.example/\r\n"s);
  // The old file must be the only one in the folder, so a failed save may not leave a partial or
  // temporary file behind.
  QCOMPARE(QDir(fDir->path()).entryList(QDir::Files), QStringList{"list.txt"});
  QCOMPARE(fMain->ProListBox->Items().Count(), 2000);
}

void CommandsTest::deleteAsksThenDeletesTheSelectedEntry() {
  Click("mnuItemDeleteSelectedEmails");  // nothing selected: nothing asked, nothing shown
  QVERIFY(fUi->Shown().empty());
  QCOMPARE(Status(), "None"s);

  Texts eight;
  for (int i = 1; i <= 8; ++i) eight.push_back("http://e" + std::to_string(i) + ".example/");
  SetList(eight);
  // Index 4 is the fifth entry, e5. The progress text shows this zero-based index, hence
  // "Deleting...Item 4...".
  fMain->ProListBox->SetItemIndex(4);
  fUi->QueueAnswer(false);
  Click("mnuItemDeleteSelectedEmails");
  QCOMPARE(Entries(), eight);
  // Refusing the question keeps all the entries but still sets the status line to the current
  // count.
  QCOMPARE(Status(), "Done - Found - 8"s);

  fUi->QueueAnswer(true);
  Click("mnuItemDeleteSelectedEmails");
  QCOMPARE(Shown(TInteractionKind::Question),
           Texts(2, "Do You really want to delete the 1 Selected URL(s) ?"));
  // The first text comes from the refused deletion, the other two from the confirmed one.
  QCOMPARE(fStatus->painted,
           (Texts{"Done - Found - 8", "Deleting...Item 4...", "Done - Found - 7"}));
  eight.erase(eight.begin() + 4);
  QCOMPARE(Entries(), eight);
  // After the deletion nothing is selected; the selection doesn't move on to the entry that takes
  // the freed place.
  QCOMPARE(fMain->ProListBox->ItemIndex(), -1);
}

void CommandsTest::clearAsksFirst() {
  SetList({"http://a.example/", "http://b.example/"});
  // Sets a text that the clear must leave alone: the status still says 2 at the end, when the list
  // is empty.
  fMain->SetStatus("Done - Found - 2");
  fUi->QueueAnswer(false);
  Click("mnuItemClearEmails");
  QCOMPARE(Entries().size(), size_t{2});
  fUi->QueueAnswer(true);
  Click("mnuItemClearEmails");
  QCOMPARE(Shown(TInteractionKind::Question), Texts(2, "Do you really want to clear the Urls ?"));
  QCOMPARE(Entries(), Texts{});
  QCOMPARE(Status(), "Done - Found - 2"s);
}

// Loads a file of `count` addresses through the open dialog.
void CommandsTest::LoadAddresses(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "http://e" + std::to_string(i) + ".example/\n";
  // Uses the same file name on every call. The harvest skips addresses the list already holds, so
  // a second load of the same count adds entries only if the list was cleared in between.
  fUi->QueueOpenFiles({WriteFile("list.txt", text)});
  Click("mnuItemLoadRawFile");
}

// The key press is handled before keyClick returns, so the index read next is its result. It is -1
// while nothing is selected.
int CommandsTest::SelectedAfterKey(Qt::Key key) {
  QTest::keyClick(fMain->ProListBox, key);
  return fMain->ProListBox->ItemIndex();
}

// Keys as a user presses them on the list with the focus, the first one before anything is
// selected: Home, End and Down select the first, the last and the next entry.
void CommandsTest::keysSelectTheFirstLastAndNextEntryAfterALoad() {
  fMain->ProListBox->setFocus();
  LoadAddresses(5);
  QCOMPARE(SelectedAfterKey(Qt::Key_End), 4);
  QCOMPARE(SelectedAfterKey(Qt::Key_Home), 0);
  QCOMPARE(SelectedAfterKey(Qt::Key_Down), 1);
  QCOMPARE(SelectedAfterKey(Qt::Key_End), 4);
  // Down on the last entry stays there and doesn't wrap around to the first.
  QCOMPARE(SelectedAfterKey(Qt::Key_Down), 4);
}

void CommandsTest::keysSelectTheFirstLastAndNextEntryAfterClearAllAndAReload() {
  fMain->ProListBox->setFocus();
  // Each key is tried as the first one after a clear and a reload. Down and PageDown must give 0:
  // a current row left over from the cleared list would make them start further down.
  const std::pair<Qt::Key, int> firstKeys[] = {
      {Qt::Key_Home, 0}, {Qt::Key_End, 4}, {Qt::Key_Down, 0}, {Qt::Key_PageDown, 0}};
  for (const auto& [key, expected] : firstKeys) {
    LoadAddresses(5);
    QTest::keyClick(fMain->ProListBox, Qt::Key_Down);  // a selection, and a current row, to clear
    fUi->QueueAnswer(true);
    Click("mnuItemClearEmails");
    LoadAddresses(5);
    QCOMPARE(fMain->ProListBox->ItemIndex(), -1);
    QCOMPARE(SelectedAfterKey(key), expected);
  }
}

// During a load the last entry is the last one appended so far, shown yet or not.
void CommandsTest::endThenDelDuringALoadDeletesTheLastEntry() {
  fMain->ProListBox->setFocus();
  std::string last;
  // With interval 0 the timer fires whenever the harvest pumps events, which puts the key presses
  // in the middle of the load.
  auto* during = new QTimer(fMain.get());
  during->setInterval(0);
  connect(during, &QTimer::timeout, [&] {
    const TStrings& items = fMain->ProListBox->Items();
    if (items.Count() < 100) return;
    // Stopped before the keys are sent, so that events pumped by the question or the deletion
    // can't run this handler a second time.
    during->stop();
    // Kept as a copy, because the entry itself is about to be deleted.
    last = std::string(items[items.Count() - 1]);
    fUi->QueueAnswer(true);
    QTest::keyClick(fMain->ProListBox, Qt::Key_End);
    QTest::keyClick(fMain->ProListBox, Qt::Key_Delete);
  });
  during->start();
  LoadAddresses(1000);
  // The event loop isn't run after the load returns, so a filled `last` proves that the keys were
  // pressed while the harvest was still running.
  QVERIFY(!last.empty());
  QCOMPARE(Shown(TInteractionKind::Question),
           Texts{"Do You really want to delete the 1 Selected URL(s) ?"});
  const Texts entries = Entries();
  QCOMPARE(entries.size(), size_t{999});
  QCOMPARE(entries.front(), "http://e0.example/"s);
  // 999 of 1000 entries remain, and the missing one is the entry that was last at the key press,
  // not the last one of the finished list.
  QVERIFY(std::find(entries.begin(), entries.end(), last) == entries.end());
}

void CommandsTest::openWebsiteSendEmailAndHelpOpenThroughTheShell() {
  SetList({"http://a.example/", "www.b.example/x"});
  Click("OpenEmail1");
  Click("SendEmail1");
  // Without a selected entry, neither the two commands nor a double-click in the middle of the
  // list may open anything or show a message.
  QTest::mouseDClick(fMain->ProListBox->viewport(), Qt::LeftButton);
  QVERIFY(fUi->Shown().empty());

  fMain->ProListBox->SetItemIndex(1);
  Click("OpenEmail1");
  QTest::keyClick(fMain->ProListBox, Qt::Key_S, Qt::ControlModifier);  // the hidden Send Email
  // Aims at the centre of the second row, so the click lands on the selected entry whatever the
  // row height is.
  QTest::mouseDClick(
      fMain->ProListBox->viewport(), Qt::LeftButton, {},
      fMain->ProListBox->visualRect(fMain->ProListBox->model()->index(1, 0)).center());
  Click("OtherMarbriskProducts1");
  Click("RequestSupport1");
  QCOMPARE(Shown(TInteractionKind::ShellOpen),
           (Texts{"www.b.example/x", "www.b.example/x", fMain->Maker().HomePage,
                  fMain->Maker().SupportSite}));
  // Makes the comparison above meaningful: if the two addresses were empty or equal, swapped Help
  // items would pass unnoticed.
  QVERIFY(!fMain->Maker().HomePage.empty() &&
          fMain->Maker().HomePage != fMain->Maker().SupportSite);
  QCOMPARE(Entries().size(), size_t{2});
  QCOMPARE(Status(), "None"s);
}

void CommandsTest::selectMatchingSelectsTheLastEntryFoundInTheFiles() {
  // The first entry differs from the file's address only in case and still counts as found.
  // Entries 0 and 2 are both found, and the later one, 2, ends up selected.
  SetList({"http://A.example/", "http://b.example/", "http://c.example/p?id=77", "www.d.example"});
  fUi->QueueOpenFiles({WriteFile("1.txt", "http://a.example/ and http://a.example/\n"),
                       WriteFile("2.txt", "<a href=\"http://c.example/p?id=77\">c</a>")});
  Click("SelectMatchingEmails1");
  QCOMPARE(Shown(TInteractionKind::Notice), Texts{"Total Files Selected...2"});
  // This command numbers the files from 0, unlike the harvest, and counts the repeated address in
  // the first file twice. After the files it goes through the list, with one text for each of the
  // four entries.
  QCOMPARE(fStatus->painted,
           (Texts{"Working on File-0 ,(Found-1)", "Working on File-0 ,(Found-2)",
                  "Working on File-1 ,(Found-3)", "Working on Item 1 of 4",
                  "Working on Item 2 of 4", "Working on Item 3 of 4", "Working on Item 4 of 4"}));
  QCOMPARE(fMain->ProListBox->ItemIndex(), 2);
  QCOMPARE(Entries().size(), size_t{4});
  QCOMPARE(Status(), "Working on Item 4 of 4"s);
}

void CommandsTest::selectMatchingAndAddAppendsTheNewAddresses() {
  const std::string file =
      WriteFile("1.txt", "www.x.example www.X.example http://q.example/?a=1\"\nwww.y.example\n");
  fUi->QueueOpenFiles({file});
  Click("SelectMachingEmailsandAdd1");
  QCOMPARE(Entries(), (Texts{"www.x.example", "http://q.example/?a=1\"", "www.y.example"}));
  // Appended entries aren't selected; only one the list already held would be.
  QCOMPARE(fMain->ProListBox->ItemIndex(), -1);
  QCOMPARE(fStatus->painted, (Texts{"Working on File-0 ,(Found-1)", "Working on File-0 ,(Found-2)",
                                    "Working on File-0 ,(Found-3)", "Working on Item 1 of 3",
                                    "Working on Item 2 of 3", "Working on Item 3 of 3"}));

  // With the list holding them now, the first entry is found again and nothing is appended.
  fStatus->painted.clear();
  fUi->QueueOpenFiles({WriteFile("2.txt", "www.X.EXAMPLE www.x.example\r\nwww.new.example")});
  Click("SelectMachingEmailsandAdd1");
  QCOMPARE(Entries(),
           (Texts{"www.x.example", "http://q.example/?a=1\"", "www.y.example", "www.new.example"}));
  QCOMPARE(fMain->ProListBox->ItemIndex(), 0);
  QCOMPARE(Status(), "Working on Item 2 of 2"s);
}

// Supplies a main that creates the application object and runs the slots above. The class is
// declared in a .cpp file, so its generated moc code has to be included here, after the
// declaration.
QTEST_MAIN(CommandsTest)
#include "CommandsTest.moc"
