// TListBox: the list of collected addresses, a one-column QTableView over TListBoxModel.
//
// The model keeps the entries (bytes, in insertion order, packed by TCompactStringList) and is
// itself a TStrings, so a command reads and changes the window's list as it does any string list.
// Appends are announced to the view in batches: Add only stores the entry and posts one flush,
// which tells the view about every entry added since with a single beginInsertRows; a million Adds
// cost one view update. Every other change (delete, clear, selection) flushes first, so the view
// and the entries never disagree about the rows they share.
//
// The view shows entries as plain text, never as markup, clipped at the list's width as the
// original list clips them; it allows one selected entry and keeps the selection highlighted
// without the focus. Home and End select the first and the last entry, as Ctrl+Home and Ctrl+End
// do, and any move with no entry selected selects the first, in every state of the list (after a
// load, during one, after Clear All); the focus frame is drawn only around a selected entry, since
// a frame on an entry that is not selected looks like a selection that Del would then ignore. It is
// a table view with hidden headers and rows of one fixed height rather than a QListView: QListView
// lays out every row again whenever rows are appended, which costs about 40 ms per append at a
// million rows, while the table's fixed rows cost nothing per row (about 1 ms per append and flush,
// and under 1 ms per scroll step, at a million rows).
#pragma once

#include <QAbstractListModel>
#include <QTableView>

#include "StringList.h"

class TListBoxModel : public QAbstractListModel, public TStrings {
  Q_OBJECT

 public:
  explicit TListBoxModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

  // TStrings
  int Count() const override { return fEntries.Count(); }
  std::string_view Get(int index) const override { return fEntries.Get(index); }
  void Add(std::string_view entry) override;
  void Delete(int index) override;
  void Clear() override;

  // Tells the view about entries added since the last flush.
  void FlushPendingRows();

  // The entries' store, for figures of what the list holds.
  const TCompactStringList& Entries() const { return fEntries; }

  // QAbstractListModel
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;

 private:
  TCompactStringList fEntries;
  int fShownRows = 0;  // rows the view knows about; the rest are pending
  bool fFlushPosted = false;
};

class TListBox : public QTableView {
  Q_OBJECT

 public:
  explicit TListBox(QWidget* parent = nullptr);

  TStrings& Items() { return *fModel; }
  const TStrings& Items() const { return *fModel; }
  TListBoxModel& Model() { return *fModel; }

  // The selected entry's index, or -1.
  int ItemIndex() const;
  // Selects entry `index` (and makes it current), or clears the selection for -1.
  void SetItemIndex(int index);
  bool Selected(int index) const;
  int SelCount() const;

 signals:
  // A double-click anywhere on the list, on an entry or not.
  void DblClick();

 protected:
  void changeEvent(QEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;
  // Deleting the selected entry leaves no entry selected; Qt's view would select a neighbour,
  // which a delete loop over the selected entries would then delete too.
  void rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) override;

 private:
  void FitRowsToFont();

  TListBoxModel* fModel;
};
