// "Load URL List Files" on hostile files, driven through the scripted interaction as a user would
// drive it, with entries in the list beforehand. Random bytes, empty files, files of zeros, a 50 MB
// line, a million addresses on one line, ten million slashes and an odd file name each append
// exactly the planted addresses after the old entries. A folder, a file removed after the dialog
// and a file the user may not read each end the command with one error box naming the file, the
// old entries and those appended before it kept. As root, which reads anything, the read runs with
// the effective user id of nobody. A 24 MB line without a blank, loaded or matched, is read in
// blocks of a few MiB (the block reader's largest buffer tells).
#include <sys/stat.h>
#include <unistd.h>

#include <QDialog>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "../HostileFiles.h"
#include "BlockReader.h"
#include "ListBox.h"
#include "MainForm.h"
#include "MainMenu.h"
#include "ScriptedUserInteraction.h"
#include "WindowTesting.h"

namespace {

using namespace std::string_literals;
using Texts = std::vector<std::string>;

const Texts kBefore = {"http://before.example/", "www.kept.example"};

// Where the list differs from `before` followed by `appended`, or nothing. The list is read in
// place: a copy of a million entries would only slow the case down under the sanitizers.
std::string FirstDifference(const TStrings& items, const Texts& before, const Texts& appended) {
  for (int i = 0; i < items.Count(); ++i) {
    const size_t at = static_cast<size_t>(i);
    const std::string& expected = at < before.size() ? before[at] : appended[at - before.size()];
    if (items[i] != expected) {
      return "entry " + std::to_string(i) + " is " + std::string(items[i].substr(0, 80)) +
             ", not " + expected.substr(0, 80);
    }
  }
  return {};
}

// How the chosen file fails.
enum class Failure { None, RemovedAfterTheDialog, Unreadable };

struct FailureCase {
  const char* what;
  std::string fileName;
  bool folder;
  Failure failure;
  const char* reason;
};

const FailureCase kFailureCases[] = {
    {"a folder", "folder.txt", true, Failure::None, "Is a directory"},
    {"removed after the dialog", "gone.txt", false, Failure::RemovedAfterTheDialog,
     "No such file or directory"},
    {"without read permission", "locked.txt", false, Failure::Unreadable, "Permission denied"},
    {"an odd name, removed after the dialog", hostile::kOddName, false,
     Failure::RemovedAfterTheDialog, "No such file or directory"},
    {"an odd name without read permission", hostile::kOddName, false, Failure::Unreadable,
     "Permission denied"},
};

// Runs as nobody from construction to destruction, when the process runs as root.
class EffectiveUser {
 public:
  EffectiveUser() : fRoot(::geteuid() == 0) {
    if (fRoot) fSwitched = ::seteuid(hostile::kNobody) == 0;
  }
  ~EffectiveUser() {
    if (fSwitched) static_cast<void>(::seteuid(0));
  }
  EffectiveUser(const EffectiveUser&) = delete;
  EffectiveUser& operator=(const EffectiveUser&) = delete;
  bool Failed() const { return fRoot && !fSwitched; }

 private:
  bool fRoot;
  bool fSwitched = false;
};

}  // namespace

class HostileFilesTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void eachFileAppendsWhatWasPlanted_data();
  void eachFileAppendsWhatWasPlanted();
  void aFileThatCannotBeReadIsNamedOnce_data();
  void aFileThatCannotBeReadIsNamedOnce();
  void aLineWithoutBlanksIsReadInBoundedBlocks_data();
  void aLineWithoutBlanksIsReadInBoundedBlocks();

 private:
  std::string WriteFile(const std::string& name, const std::string& bytes);
  void Load(const Texts& files);
  Texts Entries() const;
  std::string Status() const { return fMain->lbStatus->text().toStdString(); }

  std::unique_ptr<QTemporaryDir> fDir;
  std::unique_ptr<TScriptedUserInteraction> fUi;
  std::unique_ptr<TfrmMain> fMain;
};

void HostileFilesTest::init() {
  fDir = std::make_unique<QTemporaryDir>();
  fUi = std::make_unique<TScriptedUserInteraction>();
  fMain = StartMainWindow(*fUi);
  QVERIFY(fMain);
  for (const auto& entry : kBefore) fMain->ProListBox->Items().Add(entry);
}

void HostileFilesTest::cleanup() {
  fMain->hide();
  fMain.reset();
  fUi.reset();
  // Qt passes over names that are not UTF-8, so it could not empty the folder of the odd name.
  fDir->setAutoRemove(false);
  std::filesystem::remove_all(fDir->path().toStdString());
  fDir.reset();
}

std::string HostileFilesTest::WriteFile(const std::string& name, const std::string& bytes) {
  const std::string path = fDir->path().toStdString() + "/" + name;
  std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  return path;
}

void HostileFilesTest::Load(const Texts& files) {
  fUi->QueueOpenFiles(files);
  fMain->MainMenu1->Find("mnuItemLoadRawFile")->Action()->trigger();
}

Texts HostileFilesTest::Entries() const {
  const TStrings& items = fMain->ProListBox->Items();
  Texts entries;
  entries.reserve(static_cast<size_t>(items.Count()));
  for (int i = 0; i < items.Count(); ++i) entries.emplace_back(items[i]);
  return entries;
}

void HostileFilesTest::eachFileAppendsWhatWasPlanted_data() {
  QTest::addColumn<int>("index");
  for (int i = 0; i < static_cast<int>(hostile::HarvestCases().size()); ++i)
    QTest::newRow(hostile::HarvestCases()[i].what) << i;
}

void HostileFilesTest::eachFileAppendsWhatWasPlanted() {
  QFETCH(int, index);
  const hostile::HarvestCase& c = hostile::HarvestCases()[index];
  const auto start = std::chrono::steady_clock::now();
  hostile::PlantedText text = c.make();
  const std::string file = WriteFile(c.fileName, text.bytes);
  text.bytes = std::string();

  Load({file});
  QCOMPARE(fUi->Texts(TInteractionKind::Error), Texts{});
  QCOMPARE(fUi->Texts(TInteractionKind::Notice), Texts{"Total Files Selected...1"});
  QCOMPARE(Status(), "Done - Found - " + std::to_string(text.planted.size()));
  const TStrings& items = fMain->ProListBox->Items();
  QCOMPARE(items.Count(), static_cast<int>(kBefore.size() + text.planted.size()));
  const std::string difference = FirstDifference(items, kBefore, text.planted);
  QVERIFY2(difference.empty(), difference.c_str());
  // The view's model holds every entry too, once the last batch is handed over.
  QApplication::processEvents();
  QCOMPARE(fMain->ProListBox->model()->rowCount(), items.Count());
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("[ figures  ] %s: %.2f s\n", c.what, took.count());
}

void HostileFilesTest::aFileThatCannotBeReadIsNamedOnce_data() {
  QTest::addColumn<int>("index");
  for (int i = 0; i < static_cast<int>(std::size(kFailureCases)); ++i)
    QTest::newRow(kFailureCases[i].what) << i;
}

void HostileFilesTest::aFileThatCannotBeReadIsNamedOnce() {
  QFETCH(int, index);
  const FailureCase& c = kFailureCases[index];
  // The user nobody must be able to enter the folder and read the files around the failing one.
  ::chmod(fDir->path().toStdString().c_str(), 0755);
  const std::string first = WriteFile("first.txt", "http://first.example/ www.second.example\n");
  const std::string last = WriteFile("last.txt", "http://last.example/\n");
  std::string path;
  if (c.folder) {
    path = fDir->path().toStdString() + "/" + c.fileName;
    QVERIFY(std::filesystem::create_directory(path));
  } else {
    path = WriteFile(c.fileName, "http://hidden.example/\n");
    ::chmod(path.c_str(), c.failure == Failure::Unreadable ? 0600 : 0644);
  }
  if (c.failure == Failure::RemovedAfterTheDialog) {
    // The notice comes after the dialog has given the name and before any file is read.
    fUi->OnShow = [&](const TInteraction& shown) {
      if (shown.Kind == TInteractionKind::Notice) std::filesystem::remove(path);
    };
  }
  {
    std::unique_ptr<EffectiveUser> user;
    if (c.failure == Failure::Unreadable) {
      if (::geteuid() != 0) ::chmod(path.c_str(), 0);
      user = std::make_unique<EffectiveUser>();
      if (user->Failed()) QSKIP("running as root, and the effective user cannot become nobody");
    }
    Load({first, path, last});
  }

  QCOMPARE(fUi->Texts(TInteractionKind::Error),
           Texts{"Cannot open file \"" + path + "\". " + c.reason});
  Texts expected = kBefore;
  expected.insert(expected.end(), {"http://first.example/", "www.second.example"});
  QCOMPARE(Entries(), expected);
  QApplication::processEvents();
  QCOMPARE(fMain->ProListBox->model()->rowCount(), static_cast<int>(expected.size()));
  QVERIFY2(!Status().starts_with("Done - Found - "), Status().c_str());
  QCOMPARE(Status(), "Working on File-1 ,(Found-2)"s);
}

void HostileFilesTest::aLineWithoutBlanksIsReadInBoundedBlocks_data() {
  QTest::addColumn<QString>("item");
  QTest::newRow("Load URL List Files") << "mnuItemLoadRawFile";
  QTest::newRow("Select Matching URLs and Add") << "SelectMachingEmailsandAdd1";
}

// One line of 24 MB with no blank, longer than any block of a file may grow: a letter no match
// begins with, and an address at the end, as a decompressed bomb would hold. A cut after any of
// the letters is safe, and only there can the memory stay small.
void HostileFilesTest::aLineWithoutBlanksIsReadInBoundedBlocks() {
  QFETCH(QString, item);
  const Texts planted = {"http://end.example/a"};
  const std::string file = WriteFile("letters.txt", std::string(24'000'000, 'a') + planted[0]);

  ResetLargestBlockBuffer();
  fUi->QueueOpenFiles({file});
  fMain->MainMenu1->Find(item)->Action()->trigger();
  QCOMPARE(fUi->Texts(TInteractionKind::Error), Texts{});
  const std::string difference = FirstDifference(fMain->ProListBox->Items(), kBefore, planted);
  QVERIFY2(difference.empty(), difference.c_str());
  QCOMPARE(fMain->ProListBox->Items().Count(), static_cast<int>(kBefore.size() + planted.size()));
  // Read through the block reader, in blocks of a few MiB at most.
  QVERIFY(LargestBlockBuffer() > 0);
  QVERIFY2(LargestBlockBuffer() <= (size_t{4} << 20), std::to_string(LargestBlockBuffer()).c_str());
}

QTEST_MAIN(HostileFilesTest)
#include "HostileFilesTest.moc"
