// Save To File when the save cannot succeed, driven through the window as a user would: a folder
// the user may not write to, a disk that fills up part way through the list, a directory (or a
// link to one, or a loop of links) where the file should be. Each case must end in one error box
// that names the file and gives the system's reason, with the list, the old file and everything
// else in the folder exactly as they were, and no temporary file left behind. Beside them, the
// awkward targets a save must still reach.
//
// The full disk is a 64 KiB tmpfs: mounted directly when the tests may mount, else inside a user
// and mount namespace held by a child process and reached through /proc/<child>/root. Where neither
// is allowed, a file size limit stops the write part way instead; the log says which one ran.
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDialog>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

#include "../ListFileTargets.h"
#include "ListBox.h"
#include "MainForm.h"
#include "MainMenu.h"
#include "ScriptedUserInteraction.h"
#include "WindowTesting.h"

namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

constexpr uid_t kNobody = 65534;

void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Everything below `folder`: each file's bytes, each link's target, each directory by name.
using listfile::Snapshot;

// The names in a snapshot, which a failed comparison prints.
QStringList Names(const std::map<std::string, std::string>& snapshot) {
  QStringList names;
  for (const auto& entry : snapshot) names << QString::fromStdString(entry.first);
  return names;
}

// Fills the disk holding `folder` to the last byte, then gives back `room` bytes, so that the
// next write larger than `room` runs out of space part way.
void FillLeaving(const fs::path& folder, off_t room) {
  const std::string filler = (folder / "filler").string();
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  QVERIFY(fd >= 0);
  const std::string block(4096, 'f');
  off_t size = 0;
  for (ssize_t written; (written = ::write(fd, block.data(), block.size())) > 0;) size += written;
  QCOMPARE(errno, ENOSPC);
  QVERIFY(size > room);
  QCOMPARE(::ftruncate(fd, size - room), 0);
  ::close(fd);
}

// A small disk for the full-disk case; see the file comment for how it is made.
class SmallDisk {
 public:
  static constexpr const char* kOptions = "size=64k,mode=0755";

  // Mounts the tmpfs on `mountPoint` (an empty folder); nullptr when the tests may not.
  static std::unique_ptr<SmallDisk> Make(const std::string& mountPoint) {
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, kOptions) == 0) {
      return std::unique_ptr<SmallDisk>(
          new SmallDisk(mountPoint, mountPoint, "a 64 KiB tmpfs mounted on the test folder"));
    }
    return InChildNamespace(mountPoint);
  }

  ~SmallDisk() {
    if (fChild > 0) {
      ::close(fHold);  // the child's cue to exit, which takes its namespace with it
      ::waitpid(fChild, nullptr, 0);
    } else {
      ::umount2(fMountPoint.c_str(), MNT_DETACH);
    }
  }

  const std::string& Path() const { return fPath; }
  const std::string& Method() const { return fMethod; }

 private:
  SmallDisk(std::string mountPoint, std::string path, std::string method)
      : fMountPoint(std::move(mountPoint)), fPath(std::move(path)), fMethod(std::move(method)) {}

  // A child that enters its own user and mount namespaces, mounts the tmpfs there, reports, and
  // waits for the parent to close the hold pipe. Between fork and _exit it only makes system
  // calls, with every text prepared beforehand.
  static std::unique_ptr<SmallDisk> InChildNamespace(const std::string& mountPoint) {
    const std::string uidMap = "0 " + std::to_string(::geteuid()) + " 1";
    const std::string gidMap = "0 " + std::to_string(::getegid()) + " 1";
    int report[2], hold[2];
    if (::pipe(report) != 0 || ::pipe(hold) != 0) return nullptr;
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(report[0]);
      ::close(hold[1]);
      const char ok = EnterNamespaceAndMount(mountPoint, uidMap, gidMap) ? 1 : 0;
      (void)!::write(report[1], &ok, 1);
      char ignored;
      (void)!::read(hold[0], &ignored, 1);
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(hold[0]);
    char ok = 0;
    const bool reported = child > 0 && ::read(report[0], &ok, 1) == 1;
    ::close(report[0]);
    if (!reported || !ok) {
      ::close(hold[1]);
      if (child > 0) ::waitpid(child, nullptr, 0);
      return nullptr;
    }
    auto disk = std::unique_ptr<SmallDisk>(
        new SmallDisk(mountPoint, "/proc/" + std::to_string(child) + "/root" + mountPoint,
                      "a 64 KiB tmpfs in a user and mount namespace"));
    disk->fChild = child;
    disk->fHold = hold[1];
    return disk;
  }

  static bool WriteProcFile(const char* name, const std::string& text) {
    const int fd = ::open(name, O_WRONLY);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    return written;
  }

  static bool EnterNamespaceAndMount(const std::string& mountPoint, const std::string& uidMap,
                                     const std::string& gidMap) {
    return ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 &&
           WriteProcFile("/proc/self/setgroups", "deny") &&
           WriteProcFile("/proc/self/uid_map", uidMap) &&
           WriteProcFile("/proc/self/gid_map", gidMap) &&
           ::mount("tmpfs", mountPoint.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, kOptions) == 0;
  }

  std::string fMountPoint, fPath, fMethod;
  pid_t fChild = -1;
  int fHold = -1;
};

// One failing save: the name typed in the save dialog and the reason the error box must give.
// `apply` and `restore` bracket the save alone, for what only it may run under (another user id,
// a file size limit). An empty target means the case cannot be made here.
struct Fault {
  std::string target;
  std::string reason;
  std::function<void()> apply = [] {};
  std::function<void()> restore = [] {};
};

// A save of `target` that the permissions refuse. Root writes anywhere, so as root the save runs
// as nobody; a user other than root is refused as it is. Empty when root cannot become nobody.
Fault RefusedPermission(const std::string& target) {
  if (::geteuid() != 0) return {target, "Permission denied"};
  if (::seteuid(kNobody) != 0 || ::seteuid(0) != 0) return {};
  return {target, "Permission denied", [] { QCOMPARE(::seteuid(kNobody), 0); },
          [] { QCOMPARE(::seteuid(0), 0); }};
}

}  // namespace

class SaveFaultsTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void aFailedSaveShowsOneErrorAndChangesNothing_data();
  void aFailedSaveShowsOneErrorAndChangesNothing();
  void awkwardTargetsSave_data();
  void awkwardTargetsSave();

 private:
  Fault ReadOnlyFolder();
  Fault ReadOnlyOldFile();
  Fault FullDisk();
  Fault TargetIsADirectory();
  Fault TargetLinksToADirectory();
  Fault TargetIsALoopOfLinks();

  std::string Folder() const { return fDir->path().toStdString() + "/folder"; }
  Texts Entries() const;

  std::unique_ptr<QTemporaryDir> fDir;
  std::unique_ptr<TScriptedUserInteraction> fUi;
  std::unique_ptr<TfrmMain> fMain;
  std::unique_ptr<SmallDisk> fDisk;
};

void SaveFaultsTest::init() {
  fDir = std::make_unique<QTemporaryDir>();
  fs::create_directory(Folder());
  fUi = std::make_unique<TScriptedUserInteraction>();
  fMain = StartMainWindow(*fUi);
  QVERIFY(fMain);
}

void SaveFaultsTest::cleanup() {
  fMain->hide();
  fMain.reset();
  fUi.reset();
  fDisk.reset();
  fs::permissions(Folder(), fs::perms::owner_all, fs::perm_options::add);
  fDir.reset();
}

Texts SaveFaultsTest::Entries() const {
  const TStrings& items = fMain->ProListBox->Items();
  Texts entries;
  for (int i = 0; i < items.Count(); ++i) entries.emplace_back(items[i]);
  return entries;
}

// The folder and its old file belong to root, the save runs as nobody, who may enter the folder
// but not write to it or the file. A user other than root needs no second identity: its own
// folder without the write bit refuses it the same way.
Fault SaveFaultsTest::ReadOnlyFolder() {
  const std::string target = Folder() + "/list.txt";
  WriteBytes(target, "http://old.example/\r\n");
  fs::permissions(fDir->path().toStdString(), fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(Folder(), fs::perms(0555));
  fs::permissions(target, fs::perms(0644));
  return RefusedPermission(target);
}

// The folder lets nobody in and write, but the old file is root's and read-only: replacing it
// would need the folder only, yet a file the user may not write keeps its contents.
Fault SaveFaultsTest::ReadOnlyOldFile() {
  const std::string target = Folder() + "/list.txt";
  WriteBytes(target, "http://old.example/\r\n");
  fs::permissions(fDir->path().toStdString(), fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(Folder(), fs::perms(0777));
  fs::permissions(target, fs::perms(0444));
  return RefusedPermission(target);
}

Fault SaveFaultsTest::FullDisk() {
  fDisk = SmallDisk::Make(Folder());
  if (fDisk) {
    qInfo("full disk: %s", fDisk->Method().c_str());
    const std::string target = fDisk->Path() + "/list.txt";
    WriteBytes(target, "http://old.example/\r\n");
    FillLeaving(fDisk->Path(), 16 * 1024);
    return {target, "No space left on device"};
  }
  qInfo("full disk: no tmpfs allowed here; a 4 KiB file size limit stands in for it");
  const std::string target = Folder() + "/list.txt";
  WriteBytes(target, "http://old.example/\r\n");
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  const auto limit = [](rlim_t bytes) {
    rlimit set{};
    ::getrlimit(RLIMIT_FSIZE, &set);
    set.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &set);
  };
  return {target, "File too large",
          [limit] {
            std::signal(SIGXFSZ, SIG_IGN);
            limit(4096);
          },
          [limit, saved] {
            limit(saved.rlim_cur);
            std::signal(SIGXFSZ, SIG_DFL);
          }};
}

Fault SaveFaultsTest::TargetIsADirectory() {
  const std::string target = Folder() + "/list.txt";
  fs::create_directory(target);
  WriteBytes(target + "/inner.txt", "inner\r\n");
  return {target, "Is a directory"};
}

Fault SaveFaultsTest::TargetLinksToADirectory() {
  fs::create_directory(Folder() + "/lists");
  WriteBytes(Folder() + "/lists/inner.txt", "inner\r\n");
  fs::create_directory_symlink("lists", Folder() + "/link.txt");
  return {Folder() + "/link.txt", "Is a directory"};
}

Fault SaveFaultsTest::TargetIsALoopOfLinks() {
  fs::create_symlink("b.txt", Folder() + "/a.txt");
  fs::create_symlink("a.txt", Folder() + "/b.txt");
  return {Folder() + "/a.txt", "Too many levels of symbolic links"};
}

using FaultMaker = Fault (SaveFaultsTest::*)();
Q_DECLARE_METATYPE(FaultMaker)

void SaveFaultsTest::aFailedSaveShowsOneErrorAndChangesNothing_data() {
  QTest::addColumn<FaultMaker>("makeFault");
  QTest::newRow("read-only folder") << &SaveFaultsTest::ReadOnlyFolder;
  QTest::newRow("read-only old file") << &SaveFaultsTest::ReadOnlyOldFile;
  QTest::newRow("full disk") << &SaveFaultsTest::FullDisk;
  QTest::newRow("target is a directory") << &SaveFaultsTest::TargetIsADirectory;
  QTest::newRow("target links to a directory") << &SaveFaultsTest::TargetLinksToADirectory;
  QTest::newRow("target is a loop of links") << &SaveFaultsTest::TargetIsALoopOfLinks;
}

void SaveFaultsTest::aFailedSaveShowsOneErrorAndChangesNothing() {
  QFETCH(FaultMaker, makeFault);
  // About 26 KB of list: more than the room left on the full disk, and written in one block.
  Texts list;
  for (int i = 0; i < 1000; ++i) list.push_back("http://host" + std::to_string(i) + ".example/p");
  for (const auto& entry : list) fMain->ProListBox->Items().Add(entry);
  fMain->ProListBox->SetItemIndex(3);

  const Fault fault = (this->*makeFault)();
  if (fault.target.empty()) QSKIP("cannot take the identity of the user nobody");
  const fs::path folder = fs::path(fault.target).parent_path();
  const auto before = Snapshot(folder);
  fUi->QueueSaveFile(fault.target);
  fault.apply();
  fMain->MainMenu1->Find("N10Mails1")->Action()->trigger();
  fault.restore();

  QCOMPARE(fUi->Shown().size(), size_t{2});  // the save dialog, then the error
  QCOMPARE(fUi->Texts(TInteractionKind::Error),
           Texts{"Cannot create file \"" + fault.target + "\". " + fault.reason});
  QCOMPARE(Entries(), list);
  QCOMPARE(fMain->ProListBox->ItemIndex(), 3);
  const auto after = Snapshot(folder);
  QCOMPARE(Names(after), Names(before));
  QVERIFY(after == before);
}

namespace {}  // namespace

void SaveFaultsTest::awkwardTargetsSave_data() {
  QTest::addColumn<std::string>("row");
  for (const auto& target : listfile::kAwkwardTargets)
    QTest::newRow(target.first.c_str()) << target.first;
}

void SaveFaultsTest::awkwardTargetsSave() {
  QFETCH(std::string, row);
  const listfile::AwkwardTarget& target = listfile::kAwkwardTargets.at(row);
  const fs::path folder = Folder();
  listfile::MakeLinks(folder, target);
  fMain->ProListBox->Items().Add("http://a.example/");
  fUi->QueueSaveFile((folder / target.typed).string());
  fMain->MainMenu1->Find("N10Mails1")->Action()->trigger();
  QCOMPARE(fUi->Texts(TInteractionKind::Error), Texts{});
  const auto after = Snapshot(folder);
  QCOMPARE(Names(after), Names(target.after));
  QVERIFY(after == target.after);
}

QTEST_MAIN(SaveFaultsTest)
#include "SaveFaultsTest.moc"
