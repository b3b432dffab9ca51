// The main menu and its shortcut rule (see MainMenu.h).
#include "MainMenu.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>

namespace {

QString ActionText(const QString& caption, QKeyCombination shortCut) {
  if (!TMenuItem::HasKey(shortCut)) return caption;
  // The key is only text here: the QAction is given no shortcut of its own, so a key press reaches
  // the item through IsShortCut alone.
  return caption + '\t' + QKeySequence(shortCut).toString(QKeySequence::NativeText);
}

// The key as the menu compares it: the keypad flag does not count, so the keypad's Del is Del.
QKeyCombination KeyOf(const QKeyEvent& event) {
  return QKeyCombination(event.modifiers() & ~Qt::KeypadModifier, Qt::Key(event.key()));
}

bool IsModifierOnly(int key) {
  // Pressing Ctrl on the way to Ctrl+C arrives as a key press of its own; it is ruled out before
  // the menu is searched.
  return key == Qt::Key_Control || key == Qt::Key_Shift || key == Qt::Key_Alt ||
         key == Qt::Key_Meta || key == Qt::Key_AltGr || key == Qt::Key_unknown || key == 0;
}

void CollectInMenuOrder(const std::vector<TMenuItem*>& items, std::vector<TMenuItem*>& out) {
  for (TMenuItem* item : items) {
    // An item goes in before its children, so menus File (Open, Save) and Edit (Copy) give File,
    // Open, Save, Edit, Copy. IsShortCut relies on this order when two items share a key.
    out.push_back(item);
    CollectInMenuOrder(item->Children(), out);
  }
}

}  // namespace

TMenuItem::TMenuItem(const QString& name, const QString& caption, QKeyCombination shortCut,
                     TMenuItem* parentItem, QAction* action, QMenu* subMenu)
    : fCaption(caption),
      fShortCut(shortCut),
      fParentItem(parentItem),
      fAction(action),
      fSubMenu(subMenu) {
  setObjectName(name);
}

void TMenuItem::SetVisible(bool visible) {
  fVisible = visible;
  fAction->setVisible(visible);
}

void TMenuItem::SetEnabled(bool enabled) {
  fEnabled = enabled;
  fAction->setEnabled(enabled);
}

bool TMenuItem::EnabledWithParents() const {
  // Disabling a menu leaves the fEnabled flags of its items untouched, so the whole chain up to
  // the menu bar has to be checked.
  for (const TMenuItem* item = this; item; item = item->fParentItem) {
    if (!item->fEnabled) return false;
  }
  return true;
}

TMainMenu::TMainMenu(QMainWindow* window)
    : QObject(window), fWindow(window), fBar(window->menuBar()) {
  fBar->setObjectName("MainMenu1");
  fBar->setNativeMenuBar(false);
  // Key presses go to whichever widget has the focus; a filter on the application sees them before
  // that widget does.
  qApp->installEventFilter(this);
}

TMainMenu::~TMainMenu() {
  qApp->removeEventFilter(this);
}

TMenuItem* TMainMenu::NewItem(TMenuItem* parent, const QString& name, const QString& caption,
                              QKeyCombination shortCut, QAction* action, QMenu* subMenu) {
  action->setObjectName(name);
  auto* item = new TMenuItem(name, caption, shortCut, parent, action, subMenu);
  // The menu owns the item from here on; fTopItems, fItems and fChildren hold plain pointers and
  // delete nothing.
  item->setParent(this);
  connect(action, &QAction::triggered, item, &TMenuItem::Click);
  (parent ? parent->fChildren : fTopItems).push_back(item);
  fItems.push_back(item);
  return item;
}

TMenuItem* TMainMenu::AddMenu(TMenuItem* parent, const QString& name, const QString& caption) {
  QMenu* menu = parent ? parent->fSubMenu->addMenu(caption) : fBar->addMenu(caption);
  menu->setObjectName(name);
  // The menu's own action stands for the item, so SetVisible and SetEnabled act on the menu as a
  // whole.
  return NewItem(parent, name, caption, QKeyCombination(), menu->menuAction(), menu);
}

TMenuItem* TMainMenu::AddItem(TMenuItem* parent, const QString& name, const QString& caption,
                              QKeyCombination shortCut) {
  // The parent must come from AddMenu: items made here have no submenu, and nullptr does not mean
  // the menu bar as it does there.
  QAction* action = caption == "-" ? parent->fSubMenu->addSeparator()
                                   : parent->fSubMenu->addAction(ActionText(caption, shortCut));
  return NewItem(parent, name, caption, shortCut, action, nullptr);
}

TMenuItem* TMainMenu::Find(const QString& name) const {
  for (TMenuItem* item : fItems) {
    if (item->objectName() == name) return item;
  }
  return nullptr;
}

std::vector<TMenuItem*> TMainMenu::AllItems() const {
  std::vector<TMenuItem*> items;
  CollectInMenuOrder(fTopItems, items);
  return items;
}

bool TMainMenu::IsShortCut(QKeyCombination key) {
  for (TMenuItem* item : AllItems()) {
    if (!item->HasShortCut() || item->ShortCut() != key) continue;
    // A disabled first match ends the search: a later item with the same key is not tried, and the
    // key goes on to the focused control.
    if (!item->EnabledWithParents()) return false;
    emit ShortCutClicked(item);
    item->Click();
    return true;
  }
  return false;
}

bool TMainMenu::eventFilter(QObject* watched, QEvent* event) {
  // Qt also passes a key press through the QWindow behind the widgets; skipping objects that are
  // not widgets keeps one press from clicking an item twice.
  if (event->type() != QEvent::KeyPress || !watched->isWidgetType()) return false;
  // Keys typed in another window, such as a dialog, do not reach this menu.
  if (static_cast<QWidget*>(watched)->window() != fWindow) return false;
  const auto& keyEvent = static_cast<const QKeyEvent&>(*event);
  if (IsModifierOnly(keyEvent.key())) return false;
  // Returning true stops the event, so the focused control does not see a key the menu took.
  return IsShortCut(KeyOf(keyEvent));
}
