// TMainMenu: the window's main menu as the desktop framework had it, on a QMenuBar.
//
// Every item is a TMenuItem with the component's name as its object name (on the item and on its
// QAction), a caption, an optional shortcut, and its own visible and enabled flags. A click from
// the menu and a shortcut both end in TMenuItem::Clicked, which the window connects to its handler.
//
// Shortcuts do not go through Qt's shortcut map, which ignores hidden actions. TMainMenu watches
// the key presses meant for its window and applies the framework's rule itself: the key is matched
// against the shortcut of every item, visible or not, in menu order; the first match is clicked if
// it and all its parents are enabled, and the key is then taken, also when the item has no command.
// So a hidden item's shortcut works, and a key of a hidden item without a command does nothing, in
// whatever control has the focus. The menus show the shortcut text after a tab in the caption, the
// way QMenu draws a shortcut column.
#pragma once

#include <QKeyCombination>
#include <QKeySequence>
#include <QObject>
#include <QString>
#include <memory>
#include <vector>

class QAction;
class QMainWindow;
class QMenu;
class QMenuBar;

class TMenuItem : public QObject {
  Q_OBJECT

 public:
  TMenuItem(const QString& name, const QString& caption, QKeyCombination shortCut,
            TMenuItem* parentItem, QAction* action, QMenu* subMenu);

  const QString& Caption() const { return fCaption; }
  QKeyCombination ShortCut() const { return fShortCut; }
  bool HasShortCut() const { return HasKey(fShortCut); }
  // A default QKeyCombination holds Qt::Key_unknown, which stands for no shortcut.
  static bool HasKey(QKeyCombination key) {
    return key.key() != Qt::Key_unknown && key.key() != Qt::Key(0);
  }
  bool IsSeparator() const { return fCaption == "-"; }
  bool Visible() const { return fVisible; }
  bool Enabled() const { return fEnabled; }
  void SetVisible(bool visible);
  void SetEnabled(bool enabled);

  TMenuItem* ParentItem() const { return fParentItem; }
  const std::vector<TMenuItem*>& Children() const { return fChildren; }
  QAction* Action() const { return fAction; }
  QMenu* SubMenu() const { return fSubMenu; }  // for items that open a menu

  // Enabled, and so is every parent: the shortcut may click it.
  bool EnabledWithParents() const;
  // Runs the item's command, if it has one.
  void Click() { emit Clicked(); }

 signals:
  void Clicked();

 private:
  friend class TMainMenu;

  QString fCaption;
  QKeyCombination fShortCut;
  bool fVisible = true;
  bool fEnabled = true;
  TMenuItem* fParentItem;
  std::vector<TMenuItem*> fChildren;
  QAction* fAction;
  QMenu* fSubMenu;
};

class TMainMenu : public QObject {
  Q_OBJECT

 public:
  explicit TMainMenu(QMainWindow* window);
  ~TMainMenu() override;

  // A menu that opens below `parent` (nullptr: on the menu bar).
  TMenuItem* AddMenu(TMenuItem* parent, const QString& name, const QString& caption);
  // A command item; a caption of "-" makes a separator.
  TMenuItem* AddItem(TMenuItem* parent, const QString& name, const QString& caption,
                     QKeyCombination shortCut = QKeyCombination());

  TMenuItem* Find(const QString& name) const;
  // Every item in menu order: each item, then the items of its menu.
  std::vector<TMenuItem*> AllItems() const;

  // The framework's shortcut rule for one key press; true when the key was taken.
  bool IsShortCut(QKeyCombination key);

 signals:
  // An item was clicked by a shortcut (before its command runs).
  void ShortCutClicked(TMenuItem* item);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  TMenuItem* NewItem(TMenuItem* parent, const QString& name, const QString& caption,
                     QKeyCombination shortCut, QAction* action, QMenu* subMenu);

  QMainWindow* fWindow;
  QMenuBar* fBar;
  std::vector<TMenuItem*> fTopItems;
  std::vector<TMenuItem*> fItems;  // owned through QObject parenthood
};
