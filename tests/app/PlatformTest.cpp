// The platform layer's behaviours that the commands rely on: string-list files and look-up, the
// ShellOpen rule, the list control's batching and selection, the dialogs' kept file name and
// default extension, the link labels, and the default exception handling at both of its levels.
#include <QHeaderView>
#include <QImage>
#include <QItemSelectionModel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <fstream>
#include <sstream>

#include "Application.h"
#include "Handlers.h"
#include "Labels.h"
#include "ListBox.h"
#include "PatternEngine.h"
#include "QtUserInteraction.h"
#include "ScriptedUserInteraction.h"
#include "ShellTarget.h"
#include "StringList.h"
#include "TextCodec.h"
#include "Windows1252.h"

namespace {

// Reads in binary mode, so CR LF pairs arrive unchanged. A file that cannot be opened gives an
// empty string, the same as an empty file.
std::string ReadBytes(const QString& path) {
  std::ifstream file(path.toStdString(), std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// Replaces the old content. The temporary stream is closed at the end of the statement, so the
// bytes are on file before the next line reads them.
void WriteBytes(const QString& path, const std::string& bytes) {
  std::ofstream(path.toStdString(), std::ios::binary) << bytes;
}

// An object whose event handler throws, as a faulty handler outside RunHandler would.
class Thrower : public QObject {
 public:
  bool event(QEvent* event) override {
    // Only the posted test event throws. All others, such as those Qt sends by itself, take the
    // normal way.
    if (event->type() == QEvent::User) throw std::runtime_error("thrown from an event");
    return QObject::event(event);
  }
};

}  // namespace

// The cases share no state: each builds its own lists, dialogs and scripted interaction.
class PlatformTest : public QObject {
  Q_OBJECT

 private slots:
  void splitsLinesAsTheFileLoaderDoes_data();
  void splitsLinesAsTheFileLoaderDoes();
  void savesEveryEntryWithCrLfAndLoadsItBack();
  void fileErrorsNameTheFileAndTheReason();
  void lookUpIgnoresWindows1252LetterCase();
  void shellOpenPassesOnlyWebAndMailAddresses_data();
  void shellOpenPassesOnlyWebAndMailAddresses();
  void shellOpenHandsTheDesktopAUrl();
  void displayTextReadsUtf8ElseWindows1252();
  void listAnnouncesAppendsInOneBatch();
  void listSelectionFollowsDeleteAndClear();
  void listShowsEntriesAsPlainText();
  void listHomeAndEndSelectTheEnds();
  void listFramesOnlyTheSelectedEntry();
  void openDialogKeepsItsFileNameUntilCleared();
  void saveDialogAddsTheDefaultExtension();
  void linkLabelsOpenTheirTargets();
  void handlerExceptionsEndInTheErrorBox();
  void notifyCatchesWhatEscapesAHandler();
};

void PlatformTest::splitsLinesAsTheFileLoaderDoes_data() {
  QTest::addColumn<QByteArray>("text");
  QTest::addColumn<QStringList>("lines");
  QTest::newRow("empty") << QByteArray("") << QStringList{};
  QTest::newRow("no line end") << QByteArray("a") << QStringList{"a"};
  QTest::newRow("CR LF") << QByteArray("a\r\nb\r\n") << QStringList{"a", "b"};
  QTest::newRow("lone CR and LF") << QByteArray("a\rb\nc") << QStringList{"a", "b", "c"};
  // Only CR followed by LF counts as one line end. In the opposite order each ends a line, which
  // leaves an empty one between "a" and "b".
  QTest::newRow("LF CR ends two lines") << QByteArray("a\n\rb") << QStringList{"a", "", "b"};
  QTest::newRow("blank lines kept") << QByteArray("\r\n\r\nx") << QStringList{"", "", "x"};
  // The length is given because the literal holds a zero byte and would otherwise be cut there by
  // QByteArray itself. Of the 7 bytes the list takes the 3 before the zero.
  QTest::newRow("zero byte ends the text") << QByteArray("a\nb\0c\nd", 7) << QStringList{"a", "b"};
  QTest::newRow("zero byte first") << QByteArray("\0abc", 4) << QStringList{};
}

void PlatformTest::splitsLinesAsTheFileLoaderDoes() {
  QFETCH(QByteArray, text);
  QFETCH(QStringList, lines);
  TStringList list;
  list.SetText(text.toStdString());
  QStringList got;
  // An entry is copied to a string first because the conversion to QString takes one.
  for (int i = 0; i < list.Count(); ++i) got << QString::fromStdString(std::string(list[i]));
  QCOMPARE(got, lines);
}

void PlatformTest::savesEveryEntryWithCrLfAndLoadsItBack() {
  QTemporaryDir dir;
  const QString path = dir.filePath("list.txt");
  TStringList empty;
  // No entries means no bytes, not a lone line end.
  empty.SaveToFile(path.toStdString());
  QCOMPARE(ReadBytes(path), std::string());

  // The old content is longer than the new, so a save that did not cut the file would leave a tail
  // behind.
  WriteBytes(path, "something much longer than what comes next\r\n");
  // The last byte is not valid UTF-8 on its own, so the case also shows that entries are written
  // and read as plain bytes, without conversion.
  TStringList two({"http://a.example/", "www.b.example/\xE9"});
  two.SaveToFile(path.toStdString());
  QCOMPARE(ReadBytes(path), std::string("http://a.example/\r\nwww.b.example/\xE9\r\n"));

  TStringList loaded;
  loaded.LoadFromFile(path.toStdString());
  // The line end after the last entry must not turn into an extra empty entry.
  QCOMPARE(loaded.Entries(), two.Entries());
  QCOMPARE(loaded.Text(), ReadBytes(path));
}

void PlatformTest::fileErrorsNameTheFileAndTheReason() {
  QTemporaryDir dir;
  const std::string missing = dir.filePath("gone.txt").toStdString();
  TStringList list({"kept"});
  try {
    list.LoadFromFile(missing);
    QFAIL("no error for a missing file");
  } catch (const EFOpenError& e) {
    QCOMPARE(std::string(e.what()),
             "Cannot open file \"" + missing + "\". No such file or directory");
  }
  // A load that fails leaves the old entries in place.
  QCOMPARE(list.Count(), 1);

  // The folder itself does not exist, so the file cannot be created. Saving has its own exception
  // type, apart from the one for opening.
  const std::string inMissingFolder = dir.filePath("no/such/folder.txt").toStdString();
  QVERIFY_THROWS_EXCEPTION(EFCreateError, list.SaveToFile(inMissingFolder));
}

void PlatformTest::lookUpIgnoresWindows1252LetterCase() {
  // The third literal is split because "e" is a hex digit and would be read as part of the escape
  // before it.
  TStringList list({"http://Host.Example/a", "caf\xC9",
                    "stra\xDF"
                    "e",
                    "\xFF"});
  QCOMPARE(list.IndexOf("HTTP://host.EXAMPLE/a"), 0);
  QCOMPARE(list.IndexOf("CAF\xE9"), 1);  // E acute in either case
  QCOMPARE(list.IndexOf("STRA\xDF"
                        "E"),
           2);                        // sharp s has no partner, so it must match itself
  // The two cases of this letter are 0x9F and 0xFF. They do not lie 0x20 apart as most letter
  // pairs do, so changing a single bit would miss the match.
  QCOMPARE(list.IndexOf("\x9F"), 3);  // Y diaeresis
  QCOMPARE(list.IndexOf("http://Host.Example/"), -1);  // whole strings only
  QCOMPARE(list.IndexOf("http://Host.Example/ab"), -1);
  // These two lie 0x20 apart, just like E acute at 0xC9 and 0xE9, but they are no letters and must
  // stay different. The brackets below are the same case in ASCII.
  QVERIFY(!text::SameTextIgnoringCase("\xD7", "\xF7"));  // multiplication and division signs
  QVERIFY(!text::SameTextIgnoringCase("[", "{"));
}

void PlatformTest::shellOpenPassesOnlyWebAndMailAddresses_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<QString>("opened");  // empty: ignored
  QTest::newRow("http") << "http://a.example/x?y=1"
                        << "http://a.example/x?y=1";
  // The scheme is recognised in any letter case, and the text is passed on as it was written.
  QTest::newRow("https upper case") << "HTTPS://A.example/"
                                    << "HTTPS://A.example/";
  QTest::newRow("ftp") << "ftp://files.example/f"
                       << "ftp://files.example/f";
  QTest::newRow("mailto") << "MailTo:x@a.example"
                          << "MailTo:x@a.example";
  QTest::newRow("bare www") << "www.a.example/p"
                            << "http://www.a.example/p";
  QTest::newRow("empty") << ""
                         << "";
  // A scheme with nothing after it is no address.
  QTest::newRow("scheme only") << "http://"
                               << "";
  QTest::newRow("local file url") << "file:///etc/passwd"
                                  << "";
  QTest::newRow("local path") << "/usr/bin/xterm"
                              << "";
  QTest::newRow("program name") << "calc.exe"
                                << "";
  QTest::newRow("other scheme") << "javascript:alert(1)"
                                << "";
  QTest::newRow("blank inside") << "http://a.example/ -x"
                                << "";
  QTest::newRow("line break inside") << "http://a.example/\nrm"
                                     << "";
}

void PlatformTest::shellOpenPassesOnlyWebAndMailAddresses() {
  QFETCH(QString, text);
  QFETCH(QString, opened);
  // A refused text has no value. It is turned into an empty string here to match the empty cells
  // of the table.
  const auto target = SafeShellTarget(text.toStdString());
  QCOMPARE(QString::fromStdString(target.value_or("")), opened);
}

void PlatformTest::shellOpenHandsTheDesktopAUrl() {
  QCOMPARE(ShellOpenUrl("www.a.example/p?q=1"), QUrl("http://www.a.example/p?q=1"));
  QCOMPARE(ShellOpenUrl("mailto:x@a.example"), QUrl("mailto:x@a.example"));
  // Windows-1252 bytes become the characters they stand for, then the URL's own encoding.
  QCOMPARE(ShellOpenUrl("http://a.example/caf\xE9").toEncoded(),
           QByteArray("http://a.example/caf%C3%A9"));
  // A refused text comes back as an invalid QUrl, so a caller has to test isValid before using it.
  QVERIFY(!ShellOpenUrl("file:///etc/passwd").isValid());
  QVERIFY(!ShellOpenUrl("/usr/bin/xterm").isValid());
  QVERIFY(!ShellOpenUrl("").isValid());
}

void PlatformTest::displayTextReadsUtf8ElseWindows1252() {
  // The two bytes C3 A9 are valid UTF-8 for one letter. Read as Windows-1252 they would show as
  // two.
  QCOMPARE(DisplayText("http://a.example/caf\xC3\xA9"), QString::fromUtf8("http://a.example/café"));
  // E9 followed by a blank is not valid UTF-8, so the whole text is read as Windows-1252. There
  // 0x80 is the euro sign, while 0x81 has no character and becomes the control character U+0081,
  // written in UTF-8 on the right.
  QCOMPARE(DisplayText("caf\xE9 \x80 \x9F \x81"), QString::fromUtf8("café € Ÿ \xC2\x81"));
  // The length is given so that the zero byte stays in the text. It must not cut the display
  // short.
  QCOMPARE(DisplayText(std::string("a\0b", 3)), QString(QChar('a')) + QChar(0) + QChar('b'));
}

void PlatformTest::listAnnouncesAppendsInOneBatch() {
  TListBox list;
  // Watches the model's signal, which is what the view goes by, and not the list of entries
  // itself.
  QSignalSpy inserted(&list.Model(), &QAbstractItemModel::rowsInserted);
  for (int i = 0; i < 100000; ++i)
    list.Items().Add("http://host" + std::to_string(i) + ".example/");
  QCOMPARE(list.Items().Count(), 100000);  // the entries are there at once
  QCOMPARE(list.Items()[99999], std::string_view("http://host99999.example/"));
  QCOMPARE(inserted.count(), 0);  // the view hears of them on the next turn of the loop
  TApplication::ProcessMessages();
  // One signal for all 100000 rows. One for each row would make the view do its work that many
  // times.
  QCOMPARE(inserted.count(), 1);
  QCOMPARE(list.Model().rowCount(), 100000);
  QCOMPARE(list.verticalHeader()->sectionResizeMode(0), QHeaderView::Fixed);  // no per-row sizing
}

void PlatformTest::listSelectionFollowsDeleteAndClear() {
  TListBox list;
  for (const char* entry : {"a", "b", "c", "d"}) list.Items().Add(entry);
  QCOMPARE(list.ItemIndex(), -1);
  // The row has to exist in the model before it can be selected, although no event loop has run
  // yet.
  list.SetItemIndex(2);  // before the flush: selecting makes the rows known first
  QCOMPARE(list.ItemIndex(), 2);
  QVERIFY(list.Selected(2) && !list.Selected(1));
  QCOMPARE(list.SelCount(), 1);
  list.SetItemIndex(3);  // one selected entry at a time
  QCOMPARE(list.SelCount(), 1);
  QCOMPARE(list.ItemIndex(), 3);

  list.Items().Delete(3);
  QCOMPARE(list.ItemIndex(), -1);  // no neighbour takes over the selection
  list.SetItemIndex(1);
  // Now "a", "b" and "c" are left with "b" selected. Deleting "c" behind it leaves the index at 1,
  // deleting "a" before it moves the index to 0.
  list.Items().Delete(2);
  QCOMPARE(list.ItemIndex(), 1);
  list.Items().Delete(0);
  QCOMPARE(list.ItemIndex(), 0);  // the selected entry moved up
  QCOMPARE(list.Items()[0], std::string_view("b"));
  list.Items().Add("c");
  QCOMPARE(list.Items().Text(), std::string("b\r\nc\r\n"));
  list.SetItemIndex(0);
  // Clearing takes effect in the model at once, without a turn of the event loop, unlike
  // appending.
  list.Items().Clear();
  QCOMPARE(list.Items().Count(), 0);
  QCOMPARE(list.Model().rowCount(), 0);
  QCOMPARE(list.ItemIndex(), -1);

  // Without the focus the selection keeps the active highlight.
  QCOMPARE(list.palette().color(QPalette::Inactive, QPalette::Highlight),
           list.palette().color(QPalette::Active, QPalette::Highlight));
}

void PlatformTest::listShowsEntriesAsPlainText() {
  TListBox list;
  list.Items().Add("<b>http://a.example/</b>&amp;");
  // Lets the batched append reach the model, so that row 0 exists.
  TApplication::ProcessMessages();
  QCOMPARE(list.Model().data(list.Model().index(0), Qt::DisplayRole).toString(),
           QString("<b>http://a.example/</b>&amp;"));
}

void PlatformTest::listHomeAndEndSelectTheEnds() {
  TListBox list;
  for (const char* entry : {"a", "b", "c", "d"}) list.Items().Add(entry);
  list.show();
  QVERIFY(QTest::qWaitForWindowExposed(&list));
  // Starts in the middle, so that the first key already has to move the selection. From there the
  // presses go to 3, 0, 3 and 0, and each one changes the index.
  list.SetItemIndex(1);
  const struct {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    int selected;
  } presses[] = {{Qt::Key_End, Qt::NoModifier, 3},
                 {Qt::Key_Home, Qt::NoModifier, 0},
                 {Qt::Key_End, Qt::ControlModifier, 3},
                 {Qt::Key_Home, Qt::ControlModifier, 0}};
  for (const auto& press : presses) {
    QTest::keyClick(&list, press.key, press.modifiers);
    QCOMPARE(list.ItemIndex(), press.selected);
    // The old entry must lose its selection, with Ctrl held as well.
    QCOMPARE(list.SelCount(), 1);
  }
}

// After a load the view makes the first entry current without selecting it; a focus frame there
// would look like a selection that Del then ignores.
void PlatformTest::listFramesOnlyTheSelectedEntry() {
  TListBox list;
  for (const char* entry : {"http://a.example/", "http://b.example/"}) list.Items().Add(entry);
  TApplication::ProcessMessages();
  list.show();
  // The focus frame is drawn only while the list has the focus in an active window. Without these
  // steps both pictures could look alike for the wrong reason.
  list.activateWindow();
  list.setFocus();
  QVERIFY(QTest::qWaitForWindowActive(&list));
  QVERIFY(list.hasFocus());
  // The picture taken next has no current entry at all and serves as the reference.
  list.selectionModel()->clearCurrentIndex();
  const QImage plain = list.grab().toImage();
  // NoUpdate makes the entry current but does not select it, which is the state the view is in
  // after a load.
  list.selectionModel()->setCurrentIndex(list.Model().index(0), QItemSelectionModel::NoUpdate);
  QCOMPARE(list.ItemIndex(), -1);
  QCOMPARE(list.grab().toImage(), plain);
  list.SetItemIndex(0);
  // Shows that the comparison of pictures does notice a selected entry, so the equality above
  // means something.
  QVERIFY(list.grab().toImage() != plain);
}

void PlatformTest::openDialogKeepsItsFileNameUntilCleared() {
  TScriptedUserInteraction ui;
  TOpenDialog dialog(ui);
  dialog.Settings().MultiSelect = true;
  // One answer for one Execute. Later calls find the queue empty and count as cancelled.
  ui.QueueOpenFiles({"/d/one.html", "/d/two.txt"});
  QVERIFY(dialog.Execute());
  QCOMPARE(dialog.Files(), (std::vector<std::string>{"/d/one.html", "/d/two.txt"}));
  // With several files chosen, the file name is the first of them.
  QCOMPARE(dialog.FileName(), std::string("/d/one.html"));

  QVERIFY(!dialog.Execute());  // cancelled: nothing changes
  QCOMPARE(dialog.FileName(), std::string("/d/one.html"));
  // The name kept from the last choice is handed to the next dialog as its starting value.
  QCOMPARE(ui.Shown().back().Settings.FileName, std::string("/d/one.html"));

  dialog.SetFileName("");
  QVERIFY(!dialog.Execute());
  QCOMPARE(ui.Shown().back().Settings.FileName, std::string());
  // Clearing the name leaves the other settings alone.
  QVERIFY(ui.Shown().back().Settings.MultiSelect);
}

void PlatformTest::saveDialogAddsTheDefaultExtension() {
  TScriptedUserInteraction ui;
  TSaveDialog dialog(ui);
  // Given without the dot, which is added together with the extension.
  dialog.Settings().DefaultExt = "txt";
  struct Case {
    std::string typed, saved;
  };
  // The last row has a dot in the folder name only. That is no extension of the file, so ".txt" is
  // still added.
  for (const Case& c : {Case{"/d/urls", "/d/urls.txt"}, Case{"/d/urls.csv", "/d/urls.csv"},
                        Case{"/d.dir/urls", "/d.dir/urls.txt"}}) {
    ui.QueueSaveFile(c.typed);
    QVERIFY(dialog.Execute());
    QCOMPARE(dialog.FileName(), c.saved);
  }
  // Nothing is queued any more, so this one is cancelled and the last saved name stays.
  QVERIFY(!dialog.Execute());
  QCOMPARE(dialog.FileName(), std::string("/d.dir/urls.txt"));
}

void PlatformTest::linkLabelsOpenTheirTargets() {
  TScriptedUserInteraction ui;
  THTLabel ad(ui);
  ad.SetCaption("<a href=\"https://p.example/\"><b>P</b></a> -<br>does things");
  // Only the first two are passed on to open. A relative page and an anchor inside the text name
  // no web or mail address and are ignored.
  for (const char* target : {"https://p.example/", "MAILTO:x@p.example", "page.html", "#top"}) {
    ad.LinkClicked(target);
  }
  QCOMPARE(ui.Texts(TInteractionKind::ShellOpen),
           (std::vector<std::string>{"https://p.example/", "MAILTO:x@p.example"}));

  // Otherwise the links opened by the first label would be counted with those of the second.
  ui.ClearShown();
  TProUrlLabel link(ui);
  // Until SetTarget is called, the label's text is also its target.
  link.setText("www.p.example");
  // A known size, so that the default press in the middle hits the label and the point (300, 300)
  // further down lies outside it.
  link.resize(100, 15);
  QCOMPARE(link.palette().color(QPalette::WindowText), QColor(Qt::blue));
  QTest::mousePress(&link, Qt::LeftButton);
  QCOMPARE(link.CurrentState(), TProUrlLabel::State::Pressed);
  QCOMPARE(link.palette().color(QPalette::WindowText), QColor(Qt::red));
  QTest::mouseRelease(&link, Qt::LeftButton);
  QCOMPARE(link.CurrentState(), TProUrlLabel::State::Visited);
  QCOMPARE(link.palette().color(QPalette::WindowText), QColor(0, 0, 128));
  // From here on the target set explicitly takes the place of the text.
  link.SetTarget("mailto:x@p.example");
  QTest::mouseClick(&link, Qt::LeftButton);
  // Released outside: nothing opens and the label returns to how it was.
  QTest::mousePress(&link, Qt::LeftButton);
  QTest::mouseRelease(&link, Qt::LeftButton, {}, QPoint(300, 300));
  // Visited and not Normal, because the label had been clicked before this press.
  QCOMPARE(link.CurrentState(), TProUrlLabel::State::Visited);
  QCOMPARE(ui.Texts(TInteractionKind::ShellOpen),
           (std::vector<std::string>{"www.p.example", "mailto:x@p.example"}));
}

void PlatformTest::handlerExceptionsEndInTheErrorBox() {
  TScriptedUserInteraction ui;
  // The exception's own message goes into the box unchanged. The code and the position are not
  // added to it.
  RunHandler(ui,
             [] { throw EPatternError("TPatternEngine(comp): Unmatched () (pos 3)", 1005, 3); });
  RunHandler(ui, [] { TStringList().LoadFromFile("/nonexistent/velloran-test"); });
  // Something that is not a standard exception carries no message, so a fixed text stands in for
  // it.
  RunHandler(ui, [] { throw 42; });
  bool ran = false;
  // A handler that does not throw runs to its end and adds no error box, which is why the list
  // below has three entries for four calls.
  RunHandler(ui, [&] { ran = true; });
  QVERIFY(ran);
  QCOMPARE(ui.Texts(TInteractionKind::Error),
           (std::vector<std::string>{
               "TPatternEngine(comp): Unmatched () (pos 3)",
               "Cannot open file \"/nonexistent/velloran-test\". No such file or directory",
               "Unknown exception."}));
}

void PlatformTest::notifyCatchesWhatEscapesAHandler() {
  // Works only because main below creates a TApplication. With a plain QApplication the cast gives
  // null.
  auto* application = qobject_cast<TApplication*>(qApp);
  QVERIFY(application);
  TScriptedUserInteraction ui;
  application->SetExceptionSink(&ui);
  Thrower thrower;
  // Posted and not sent, so that it is delivered by the event loop and passes through the
  // application's notify. Qt takes over the event and deletes it.
  QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
  TApplication::ProcessMessages();
  // The sink points to a local object, so it is taken away before the comparison, which may leave
  // the function early.
  application->SetExceptionSink(nullptr);
  QCOMPARE(ui.Texts(TInteractionKind::Error), (std::vector<std::string>{"thrown from an event"}));
}

// A TApplication is needed for the case above that looks for one, so QTEST_MAIN will not do. It
// also has to exist before any widget is built.
int main(int argc, char** argv) {
  TApplication application(argc, argv);
  PlatformTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "PlatformTest.moc"
