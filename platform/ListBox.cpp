// The list control and its model (see ListBox.h).
#include "ListBox.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMetaObject>
#include <QMouseEvent>
#include <QStyledItemDelegate>

#include "TextCodec.h"

void TListBoxModel::Add(std::string_view entry) {
  fEntries.Add(entry);
  if (fFlushPosted) return;
  fFlushPosted = true;
  QMetaObject::invokeMethod(this, &TListBoxModel::FlushPendingRows, Qt::QueuedConnection);
}

void TListBoxModel::FlushPendingRows() {
  fFlushPosted = false;
  if (fShownRows == fEntries.Count()) return;
  beginInsertRows(QModelIndex(), fShownRows, fEntries.Count() - 1);
  fShownRows = fEntries.Count();
  endInsertRows();
}

void TListBoxModel::Delete(int index) {
  FlushPendingRows();
  beginRemoveRows(QModelIndex(), index, index);
  fEntries.Delete(index);
  fShownRows = fEntries.Count();
  endRemoveRows();
}

void TListBoxModel::Clear() {
  beginResetModel();
  fEntries.Clear();
  fShownRows = 0;
  endResetModel();
}

int TListBoxModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : fShownRows;
}

QVariant TListBoxModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole || !index.isValid() || index.row() >= fShownRows) return {};
  return DisplayText(fEntries.Get(index.row()));
}

namespace {

// Draws an entry without the focus frame unless it is selected.
class FrameOnlySelected : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    if (!(option->state & QStyle::State_Selected)) option->state &= ~QStyle::State_HasFocus;
  }
};

}  // namespace

TListBox::TListBox(QWidget* parent) : QTableView(parent), fModel(new TListBoxModel(this)) {
  setModel(fModel);
  setItemDelegate(new FrameOnlySelected(this));
  setSelectionMode(QAbstractItemView::SingleSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setTextElideMode(Qt::ElideNone);
  setWordWrap(false);
  setShowGrid(false);
  setTabKeyNavigation(false);
  setContextMenuPolicy(Qt::NoContextMenu);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  horizontalHeader()->hide();
  horizontalHeader()->setStretchLastSection(true);
  verticalHeader()->hide();
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  verticalHeader()->setMinimumSectionSize(1);
  FitRowsToFont();
  // The selection keeps its colours when the list loses the focus.
  QPalette colours = palette();
  for (QPalette::ColorRole role : {QPalette::Highlight, QPalette::HighlightedText}) {
    colours.setColor(QPalette::Inactive, role, colours.color(QPalette::Active, role));
  }
  setPalette(colours);
}

int TListBox::ItemIndex() const {
  const QModelIndexList rows = selectionModel()->selectedRows();
  return rows.isEmpty() ? -1 : rows.front().row();
}

void TListBox::SetItemIndex(int index) {
  fModel->FlushPendingRows();
  if (index < 0 || index >= fModel->Count()) {
    selectionModel()->clearSelection();
    return;
  }
  const QModelIndex row = fModel->index(index);
  selectionModel()->setCurrentIndex(row, QItemSelectionModel::ClearAndSelect);
  scrollTo(row);
}

bool TListBox::Selected(int index) const {
  return index >= 0 && selectionModel()->isRowSelected(index, QModelIndex());
}

int TListBox::SelCount() const {
  return static_cast<int>(selectionModel()->selectedRows().size());
}

void TListBox::mouseDoubleClickEvent(QMouseEvent* event) {
  QTableView::mouseDoubleClickEvent(event);
  emit DblClick();
}

// With no entry selected, a move starts from nowhere: Qt keeps a current row without a selection
// (the first row, once the list has had the focus), and a move onto it would select nothing.
void TListBox::keyPressEvent(QKeyEvent* event) {
  if (ItemIndex() < 0) selectionModel()->clearCurrentIndex();
  QTableView::keyPressEvent(event);
}

QModelIndex TListBox::moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) {
  // Entries appended since the last flush are entries of the list: End reaches them during a load.
  fModel->FlushPendingRows();
  const int count = fModel->Count();
  if (count == 0) return {};
  // A list's Home and End move to its ends (the table's move within the row); any other move
  // with no entry selected selects the first, as a list box's does.
  if (cursorAction == MoveEnd) return fModel->index(count - 1);
  if (cursorAction == MoveHome || ItemIndex() < 0) return fModel->index(0);
  return QTableView::moveCursor(cursorAction, modifiers);
}

void TListBox::rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) {
  const int selected = ItemIndex();
  QTableView::rowsAboutToBeRemoved(parent, start, end);
  if (selected >= start && selected <= end) selectionModel()->clear();
}

void TListBox::FitRowsToFont() {
  verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 2);
}

void TListBox::changeEvent(QEvent* event) {
  QTableView::changeEvent(event);
  if (event->type() == QEvent::FontChange) FitRowsToFont();
}
