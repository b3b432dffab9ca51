// The link labels (see Labels.h).
#include "Labels.h"

#include <QMouseEvent>

#include "Dialogs.h"
#include "Handlers.h"

namespace {

bool IsOpenableLinkTarget(const QString& target) {
  return target.contains("://") || target.startsWith("mailto:", Qt::CaseInsensitive);
}

QColor StateColour(TProUrlLabel::State state) {
  switch (state) {
    case TProUrlLabel::State::Pressed:
      return Qt::red;
    case TProUrlLabel::State::Visited:
      return QColor(0, 0, 128);  // navy
    case TProUrlLabel::State::Normal:
      break;
  }
  return Qt::blue;
}

}  // namespace

THTLabel::THTLabel(IUserInteraction& ui, QWidget* parent) : QLabel(parent), fUi(ui) {
  setTextFormat(Qt::RichText);
  setWordWrap(true);
  setAttribute(Qt::WA_TranslucentBackground);
  setCursor(Qt::PointingHandCursor);
  setTextInteractionFlags(Qt::LinksAccessibleByMouse);
  // With this off, QLabel emits linkActivated instead of opening the address itself, so
  // LinkClicked decides what gets opened.
  setOpenExternalLinks(false);
  QPalette colours = palette();
  colours.setColor(QPalette::WindowText, Qt::black);
  // Rich text draws links in the Link colour, so it must be set along with WindowText for links to
  // match the rest of the caption.
  colours.setColor(QPalette::Link, Qt::black);
  setPalette(colours);
  QFont underlined = font();
  underlined.setUnderline(true);
  setFont(underlined);
  connect(this, &QLabel::linkActivated, this, &THTLabel::LinkClicked);
}

void THTLabel::SetCaption(const QString& markup) {
  setText(markup);
}

void THTLabel::LinkClicked(const QString& target) {
  if (!IsOpenableLinkTarget(target)) return;
  RunHandler(fUi, [&] { fUi.ShellOpen(target.toStdString()); });
}

TProUrlLabel::TProUrlLabel(IUserInteraction& ui, QWidget* parent) : QLabel(parent), fUi(ui) {
  setTextFormat(Qt::PlainText);
  setCursor(Qt::PointingHandCursor);
  QFont underlined = font();
  underlined.setUnderline(true);
  setFont(underlined);
  SetState(State::Normal);
}

void TProUrlLabel::SetState(State state) {
  fState = state;
  QPalette colours = palette();
  colours.setColor(QPalette::WindowText, StateColour(state));
  setPalette(colours);
}

void TProUrlLabel::mousePressEvent(QMouseEvent* event) {
  // A press while already Pressed must not be recorded, or fStateBeforePress would become Pressed
  // and a release elsewhere would leave the label red. A visited label goes Visited, Pressed, and
  // back to Visited when the button is released outside.
  if (event->button() == Qt::LeftButton && fState != State::Pressed) {
    fStateBeforePress = fState;
    SetState(State::Pressed);
  }
  QLabel::mousePressEvent(event);
}

void TProUrlLabel::mouseReleaseEvent(QMouseEvent* event) {
  QLabel::mouseReleaseEvent(event);
  // Releasing another button while the left one is held leaves the label Pressed, waiting for the
  // left release.
  if (event->button() != Qt::LeftButton || fState != State::Pressed) return;
  // Qt sends the release to the widget that took the press, even when the pointer has left it, so
  // the position can lie outside rect().
  if (!rect().contains(event->position().toPoint())) {
    SetState(fStateBeforePress);
    return;
  }
  // Set before ShellOpen, so the link counts as visited even if opening it throws.
  SetState(State::Visited);
  const std::string target = fTarget.empty() ? text().toStdString() : fTarget;
  RunHandler(fUi, [&] { fUi.ShellOpen(target); });
}
