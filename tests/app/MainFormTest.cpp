// The main window and the About window as a user meets them: start-up order, the menu as designed,
// the framework's shortcut rule (hidden items included), the close question, the About window from
// the Help menu, and an exception in a handler ending in the error box.
#include <QAction>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>

#include "AboutMsg.h"
#include "Application.h"
#include "Labels.h"
#include "ListBox.h"
#include "MainForm.h"
#include "MainMenu.h"
#include "ScriptedUserInteraction.h"

namespace {

// Runs `action` on the next modal window, from inside its modal loop. Should a check in `action`
// fail before it closes the window, the window is closed anyway, so the test ends instead of
// hanging.
void WhenModalShown(std::function<void(QWidget*)> action) {
  // Start this before the call that opens the window, because a modal call does not return until
  // the window closes. The timer has no parent and frees itself once it has met a visible modal
  // window; if none ever appears it goes on polling and would act on a later one.
  auto* poll = new QTimer;
  poll->setInterval(5);
  QObject::connect(poll, &QTimer::timeout, [poll, action] {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible()) return;
    // Stopped before `action` runs, because key clicks and nested windows process events, and
    // another tick would run `action` a second time. Deletion is put off because this code runs
    // inside the timer's own signal, in a lambda that the timer's connection owns.
    poll->stop();
    poll->deleteLater();
    action(modal);
    // `modal` is read again here, so `action` may close the window but must not delete it.
    if (auto* dialog = qobject_cast<QDialog*>(modal); dialog && dialog->isVisible())
      dialog->reject();
  });
  poll->start();
}

// Enter on the About window itself: its default button takes it.
void PressEnter(QWidget* window) {
  // A failed check in here returns from this function only. The failure is recorded, but the
  // caller goes on.
  auto* about = qobject_cast<TfrmAbout*>(window);
  QVERIFY(about);
  // The key goes to the window and not to the button, so one click on the spy shows that the
  // dialog passed Enter on to its default button.
  QSignalSpy clicked(about->btThanks, &QPushButton::clicked);
  QTest::keyClick(about, Qt::Key_Return);
  QCOMPARE(clicked.count(), 1);
  QVERIFY(!about->isVisible());
}

// Counts the key presses that reach a widget.
class KeyCounter : public QObject {
 public:
  int presses = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) ++presses;
    // False lets the event go on to the widget, so counting does not change what the list does
    // with the key.
    return false;
  }
};

// Window frames are a few pixels that a window placed before its first showing cannot know.
bool Near(QPoint a, QPoint b) {
  // The distance is the sum of both offsets: 5 across and 3 down pass, 5 across and 4 down do not.
  return (a - b).manhattanLength() <= 8;
}

// One expected menu item. The rows are matched with the menu by position, so a new item needs its
// row at the same place in the table.
struct MenuDesign {
  const char* name;
  const char* caption;
  // An empty value stands for an item without a shortcut.
  QKeyCombination shortCut;
  // The item's own flag, compared with both the item and its action.
  bool visible;
  bool enabled;
};

// The designed menu, in menu order.
const MenuDesign kDesign[] = {
    {"File1", "File", {}, true, true},
    {"mnuItemLoadRawFile", "Load URL List Files", Qt::CTRL | Qt::Key_O, true, true},
    {"N3", "-", {}, false, true},
    {"mnuItemLoadCVSFile", "Load CSV File", {}, false, true},
    {"N10Mails1", "Save To File", {}, true, true},
    {"N1", "-", {}, true, true},
    {"mnuItemExit", "Exit", Qt::CTRL | Qt::Key_X, true, true},
    {"AddressItem1", "Utils", {}, true, true},
    {"OpenEmail1", "Open Website", {}, true, true},
    {"N10", "-", {}, true, true},
    {"EditMailContent1", "Edit Mail Content", {}, false, true},
    {"N11", "-", {}, false, true},
    {"mnuItemAddCustomEMail", "Add Custom Email", QKeyCombination(Qt::Key_Insert), false, true},
    {"mnuItemEditEmail", "Edit Selected URL", QKeyCombination(Qt::Key_F3), false, true},
    {"mnuItemDeleteSelectedEmails", "Delete Selected URL", QKeyCombination(Qt::Key_Delete), true,
     true},
    {"mnuItemClearEmails", "Clear All URL", {}, true, true},
    {"N2", "-", {}, false, true},
    {"mnuItemRemoveDuplicates", "Remove Duplicates", {}, false, false},
    {"SendEmail1", "Send Email", Qt::CTRL | Qt::Key_S, false, true},
    {"N9", "-", {}, false, true},
    {"CompareCurrentList1", "Compare Current List", {}, false, true},
    {"RemoveEmailsFrom1", "Remove Emails From...", {}, false, true},
    {"SelectMatchingEmails1", "Select Matching URLs", {}, false, true},
    {"SelectMachingEmailsandAdd1", "Select Matching URLs and Add New URLs", {}, false, true},
    {"Export1", "Export", {}, false, true},
    {"Word1", "Word", {}, false, true},
    {"TabledEntries1", "Tabled Format", {}, true, true},
    {"NonTabledFormat1", "Non Tabled Format", {}, true, true},
    {"Exel1", "Excel", {}, false, true},
    {"DBase1", "DBase", {}, true, true},
    {"Help1", "Help", {}, true, true},
    {"OtherMarbriskProducts1", "Other Marbrisk Products", {}, true, true},
    {"N12", "-", {}, true, true},
    {"RequestSupport1", "Request Support", {}, true, true},
    {"mnuItemAbout", "About", {}, true, true},
};

}  // namespace

// Each case starts with a fresh scripted interaction and no main window. The case creates the
// window itself, because the constructor already runs the About window and some cases need to
// watch that happen.
class MainFormTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void showsAboutFirstThenTheMainWindow();
  void menuIsAsDesigned();
  void dialogsAndStatusLineAreAsDesigned();
  void shortCutsClickItemsVisibleOrNot();
  void insAndF3AreTakenWithNoEffect();
  void closeQuestionDecidesEveryWayOfClosing();
  void helpAboutShowsAFreshAboutWindowOverTheMainWindow();
  void exceptionInAHandlerShowsTheErrorBoxAndGoesOn();

 private:
  // A main window past its start-up About window, shown.
  void CreateMainWindow();
  QStringList ClickedByKey(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);

  // Declared before the window, which is built on a reference to it, so that it is destroyed after
  // the window.
  std::unique_ptr<TScriptedUserInteraction> fUi;
  std::unique_ptr<TfrmMain> fMain;
};

void MainFormTest::init() {
  fUi = std::make_unique<TScriptedUserInteraction>();
}

void MainFormTest::cleanup() {
  // A case may have closed the window already, or failed before creating it. Only a visible window
  // asks the close question, and it needs a queued Yes, since no answer counts as No.
  if (fMain && fMain->isVisible()) {
    fUi->QueueAnswer(true);
    fMain->close();
  }
  // The window goes first, as it was given a reference to the interaction.
  fMain.reset();
  fUi.reset();
}

void MainFormTest::CreateMainWindow() {
  // Has to be set up before the constructor, which shows the About window modally and returns only
  // after it is closed.
  WhenModalShown(PressEnter);
  fMain = std::make_unique<TfrmMain>(*fUi);
  // The constructor leaves the main window hidden.
  fMain->show();
  QVERIFY(QTest::qWaitForWindowExposed(fMain.get()));
}

// Sends the key to the list, as if it had the focus, and returns the names of the menu items that
// took it. An empty result means that no item did. A handler started by the key has finished, its
// questions included, when this returns.
QStringList MainFormTest::ClickedByKey(int key, Qt::KeyboardModifiers modifiers) {
  QSignalSpy clicked(fMain->MainMenu1, &TMainMenu::ShortCutClicked);
  QTest::keyClick(fMain->ProListBox, Qt::Key(key), modifiers);
  QStringList names;
  for (const auto& args : clicked) names << args.at(0).value<TMenuItem*>()->objectName();
  return names;
}

void MainFormTest::showsAboutFirstThenTheMainWindow() {
  // Without this flag the case would pass if no About window came up, since the checks in the
  // lambda would never run.
  bool aboutSeen = false;
  WhenModalShown([&](QWidget* window) {
    auto* about = qobject_cast<TfrmAbout*>(window);
    QVERIFY(about);
    aboutSeen = true;
    QCOMPARE(about->windowTitle(), QString("About Velloran"));
    QCOMPARE(about->size(), QSize(396, 355));
    // The parent is the main window, which exists by now but is not shown until its constructor is
    // done.
    QVERIFY(!qobject_cast<QWidget*>(about->parent())->isVisible());  // the main window waits
    QVERIFY(Near(about->frameGeometry().center(), about->screen()->availableGeometry().center()));
    QVERIFY(about->btThanks->isDefault());
    QCOMPARE(about->btThanks->text(), QString("Ok"));
    QVERIFY(!about->btThanks->icon().isNull());
    QCOMPARE(about->lbProgramName->text(), QString("Velloran 1.0"));
    // The order matters: label i is compared with product i of the settings.
    const THTLabel* ads[] = {about->lbBuyURL, about->ProUrlLabel4, about->JvHTLabel1,
                             about->JvHTLabel2};
    // `fMain` is assigned only when the constructor returns, so it is still null here and the
    // settings are loaded separately.
    const TMakerSettings maker = LoadMakerSettings();  // the main window is still being built
    for (size_t i = 0; i < std::size(ads); ++i) {
      const TProductAd& product = maker.Products[i];
      QVERIFY(!product.Name.empty() && product.Url.find(".example/") != std::string::npos);
      QCOMPARE(ads[i]->text(), ProductAdMarkup(product));
    }
    PressEnter(about);
  });
  fMain = std::make_unique<TfrmMain>(*fUi);
  QVERIFY(aboutSeen);
  QVERIFY(!fMain->isVisible());
  QCOMPARE(QApplication::activeModalWidget(), nullptr);  // the About window is gone

  fMain->show();
  QVERIFY(QTest::qWaitForWindowExposed(fMain.get()));
  QCOMPARE(fMain->windowTitle(), QString("Velloran  - Marbrisk"));
  // The size of the area inside the menu bar and the frame, so it does not depend on the desktop's
  // style.
  QCOMPARE(fMain->centralWidget()->size(), QSize(328, 310));
  QCOMPARE(fMain->minimumSize(), fMain->maximumSize());  // fixed border
  QVERIFY(!(fMain->windowFlags() & Qt::WindowMaximizeButtonHint));
  QVERIFY(Near(fMain->frameGeometry().center(), fMain->screen()->availableGeometry().center()));
  QCOMPARE(fMain->lbStatus->text(), QString("None"));
  QCOMPARE(fMain->ProListBox->Items().Count(), 0);
  // The About window is a real window and leaves no entry in the scripted interaction, so nothing
  // else may have been asked or reported during start-up.
  QVERIFY(fUi->Shown().empty());
}

void MainFormTest::menuIsAsDesigned() {
  CreateMainWindow();
  // Hidden top-level entries are left out, so this is the bar as the user sees it.
  QStringList bar;
  for (QAction* action : fMain->menuBar()->actions()) {
    if (action->isVisible()) bar << action->text();
  }
  QCOMPARE(bar, (QStringList{"File", "Utils", "Help"}));

  const std::vector<TMenuItem*> items = fMain->MainMenu1->AllItems();
  // Compared before the loop, which uses the same index for both lists. A different count ends the
  // case here, before the index can run past the table.
  QCOMPARE(items.size(), std::size(kDesign));
  for (size_t i = 0; i < items.size(); ++i) {
    const MenuDesign& design = kDesign[i];
    TMenuItem* item = items[i];
    QCOMPARE(item->objectName(), QString(design.name));
    // Item and action share one name.
    QCOMPARE(item->Action()->objectName(), QString(design.name));
    QCOMPARE(item->Caption(), QString(design.caption));
    QCOMPARE(item->ShortCut(), design.shortCut);
    QCOMPARE(item->Visible(), design.visible);
    QCOMPARE(item->Enabled(), design.enabled);
    QCOMPARE(item->Action()->isVisible(), design.visible);
    QCOMPARE(item->Action()->isSeparator(), item->IsSeparator());
    // The action's text carries the shortcut after a tab, for example "Exit", a tab and "Ctrl+X".
    // An item without a shortcut has the bare caption.
    const QString shortCutText =
        item->HasShortCut() ? "\t" + QKeySequence(design.shortCut).toString() : QString();
    // Separators are skipped because their caption is a dash and not a text to show.
    if (!item->IsSeparator()) QCOMPARE(item->Action()->text(), design.caption + shortCutText);
  }
}

void MainFormTest::dialogsAndStatusLineAreAsDesigned() {
  CreateMainWindow();
  // A reference to the window's own dialog, so these are the settings the menu commands work with.
  TOpenDialog& open = fMain->OpenDialog;
  QVERIFY(open.Settings().MultiSelect && open.Settings().FilesMustExist);
  QCOMPARE(open.Settings().Filters.size(), size_t{1});
  QCOMPARE(open.Settings().Filters[0].Caption, std::string("All Files"));
  QCOMPARE(open.Settings().DefaultExt, std::string());

  const TFileDialogSettings& save = fMain->SaveDialog1.Settings();
  QCOMPARE(save.DefaultExt, std::string("txt"));
  QCOMPARE(save.Filters.size(), size_t{2});
  QCOMPARE(save.Filters[0].Caption + " " + save.Filters[0].Patterns,
           std::string("Text File *.txt"));
  QCOMPARE(save.FilterIndex, 0);
  QVERIFY(!save.ConfirmOverwrite);

  // A longer text than the initial "None", so a label that kept its first width would be too
  // narrow for it.
  fMain->SetStatus("Working on File-2 ,(Found-17)");
  QCOMPARE(fMain->lbStatus->text(), QString("Working on File-2 ,(Found-17)"));
  QVERIFY(fMain->lbStatus->width() >= fMain->lbStatus->sizeHint().width());  // sized to its text
}

void MainFormTest::shortCutsClickItemsVisibleOrNot() {
  CreateMainWindow();
  fMain->ProListBox->Items().Add("http://a.example/");
  // This item is hidden in the design table, and its shortcut works all the same. Nothing is
  // selected yet.
  QCOMPARE(ClickedByKey(Qt::Key_S, Qt::ControlModifier), QStringList{"SendEmail1"});
  fMain->ProListBox->SetItemIndex(0);
  QCOMPARE(ClickedByKey(Qt::Key_S, Qt::ControlModifier), QStringList{"SendEmail1"});
  // The letter did not reach the list, where it could have moved the selection.
  QCOMPARE(fMain->ProListBox->ItemIndex(), 0);
  // No files are queued, so the dialog counts as cancelled and the list stays as it is.
  QCOMPARE(ClickedByKey(Qt::Key_O, Qt::ControlModifier), QStringList{"mnuItemLoadRawFile"});
  QCOMPARE(ClickedByKey(Qt::Key_Delete), QStringList{"mnuItemDeleteSelectedEmails"});
  // The Delete key of the number pad counts as the same key. The first question got no answer,
  // which means No.
  QCOMPARE(ClickedByKey(Qt::Key_Delete, Qt::KeypadModifier),
           QStringList{"mnuItemDeleteSelectedEmails"});
  // Modifiers have to match exactly apart from the keypad flag, so an added Shift makes it another
  // key.
  QCOMPARE(ClickedByKey(Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier), QStringList{});

  // Ctrl+X runs Exit, which asks; No keeps the window. (Del asked its own question above.)
  fUi->ClearShown();
  QCOMPARE(ClickedByKey(Qt::Key_X, Qt::ControlModifier), QStringList{"mnuItemExit"});
  // The record was cleared above, otherwise the questions from Del would be listed here too.
  QCOMPARE(fUi->Texts(TInteractionKind::Question),
           (std::vector<std::string>{"Do you really want to exit ?"}));
  QVERIFY(fMain->isVisible());

  // A disabled parent stops the key, which then reaches the list.
  fMain->MainMenu1->Find("AddressItem1")->SetEnabled(false);
  QCOMPARE(ClickedByKey(Qt::Key_S, Qt::ControlModifier), QStringList{});
}

void MainFormTest::insAndF3AreTakenWithNoEffect() {
  CreateMainWindow();
  TListBox* list = fMain->ProListBox;
  for (const char* entry : {"http://a.example/", "http://b.example/"}) list->Items().Add(entry);
  // The second entry is selected so that the Up key at the end has somewhere to go.
  list->SetItemIndex(1);
  KeyCounter reaching;
  // Installed on the list itself, so it counts only keys that the menu has let through.
  list->installEventFilter(&reaching);

  QCOMPARE(ClickedByKey(Qt::Key_Insert), QStringList{"mnuItemAddCustomEMail"});
  QCOMPARE(ClickedByKey(Qt::Key_F3), QStringList{"mnuItemEditEmail"});
  QCOMPARE(reaching.presses, 0);  // taken by the menu, the list never sees them
  // Text() ends every entry with CR LF, the last one included, so this compares the entries and
  // their order at once.
  QCOMPARE(list->Items().Text(), std::string("http://a.example/\r\nhttp://b.example/\r\n"));
  QCOMPARE(list->ItemIndex(), 1);
  QCOMPARE(fMain->lbStatus->text(), QString("None"));
  QVERIFY(fUi->Shown().empty());

  QCOMPARE(ClickedByKey(Qt::Key_Up), QStringList{});  // a key of no item reaches the list
  QCOMPARE(reaching.presses, 1);
  QCOMPARE(list->ItemIndex(), 0);
}

void MainFormTest::closeQuestionDecidesEveryWayOfClosing() {
  CreateMainWindow();
  fMain->ProListBox->Items().Add("http://kept.example/");
  fUi->QueueAnswer(false);
  fMain->MainMenu1->Find("mnuItemExit")->Action()->trigger();
  QVERIFY(fMain->isVisible());
  QCOMPARE(fMain->ProListBox->Items().Text(), std::string("http://kept.example/\r\n"));

  // close() returns false when the window refuses to close.
  QVERIFY(!fMain->close());  // the title-bar button: unanswered counts as No
  QVERIFY(fMain->isVisible());

  fUi->QueueAnswer(true);
  fMain->MainMenu1->Find("mnuItemExit")->Action()->trigger();
  QVERIFY(!fMain->isVisible());
  // One question for each attempt: Exit answered No, the unanswered close, and Exit answered Yes.
  QCOMPARE(fUi->Texts(TInteractionKind::Question),
           (std::vector<std::string>(3, "Do you really want to exit ?")));
}

void MainFormTest::helpAboutShowsAFreshAboutWindowOverTheMainWindow() {
  // A QPointer turns null when its object is deleted, which is how the case learns that the
  // start-up window is gone.
  QPointer<TfrmAbout> atStartUp;
  WhenModalShown([&](QWidget* window) {
    atStartUp = qobject_cast<TfrmAbout*>(window);
    PressEnter(window);
  });
  // CreateMainWindow is not used here because the case needs the pointer to the start-up window.
  fMain = std::make_unique<TfrmMain>(*fUi);
  fMain->show();
  QVERIFY(QTest::qWaitForWindowExposed(fMain.get()));
  // The shift of 60 and 40 pixels is far beyond the 8 that Near allows, so a window centred on the
  // screen cannot pass for one centred on the main window.
  fMain->move(fMain->pos() + QPoint(-60, 40));  // off the screen's centre
  QVERIFY(atStartUp.isNull());                  // destroyed once closed

  bool shown = false;
  WhenModalShown([&](QWidget* window) {
    auto* about = qobject_cast<TfrmAbout*>(window);
    QVERIFY(about);
    shown = true;
    QVERIFY(Near(about->frameGeometry().center(), fMain->frameGeometry().center()));
    // A label that had been clicked would be in the Visited state, so this also tells a new window
    // from a reused one.
    QVERIFY(about->ProUrlLabel3->CurrentState() == TProUrlLabel::State::Normal);
    QCOMPARE(about->ProUrlLabel3->Target(), fMain->Maker().HomePage);
    QVERIFY(about->ProUrlLabel3->Target().find(".example/") != std::string::npos);
    QTest::keyClick(about, Qt::Key_Escape);  // no Cancel button, so Escape does not close it
    QVERIFY(about->isVisible());
    PressEnter(about);
  });
  fMain->MainMenu1->Find("mnuItemAbout")->Action()->trigger();
  QVERIFY(shown);
  QCOMPARE(QApplication::activeModalWidget(), nullptr);
  // The second About window is deleted after closing as well, so repeated use does not pile up
  // children.
  QVERIFY(fMain->findChildren<TfrmAbout*>().isEmpty());
}

void MainFormTest::exceptionInAHandlerShowsTheErrorBoxAndGoesOn() {
  CreateMainWindow();
  // Throws for questions only. The error box goes through the same interaction, and throwing there
  // as well would upset the very report being tested.
  fUi->OnShow = [](const TInteraction& shown) {
    if (shown.Kind == TInteractionKind::Question) throw std::runtime_error("no answer today");
  };
  fMain->MainMenu1->Find("mnuItemExit")->Action()->trigger();
  QCOMPARE(fUi->Texts(TInteractionKind::Error), (std::vector<std::string>{"no answer today"}));
  // The exception came before any answer, so the window was not closed.
  QVERIFY(fMain->isVisible());

  // Without this the next question would throw again.
  fUi->OnShow = nullptr;
  fUi->QueueAnswer(true);
  // This time through the shortcut, to show that both the menu and the close question still work
  // after the exception.
  QTest::keyClick(fMain->ProListBox, Qt::Key_X, Qt::ControlModifier);
  QVERIFY(!fMain->isVisible());
}

// Written out because QTEST_MAIN would create a plain QApplication and not a TApplication. The
// application is built first and destroyed last, since widgets need it, and the number of failed
// cases becomes the exit code.
int main(int argc, char** argv) {
  TApplication application(argc, argv);
  MainFormTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "MainFormTest.moc"
