// Fonts, placement, the status update and the check mark (see Forms.h).
#include "Forms.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

#include "TextCodec.h"

QFont DesktopFont(const QString& designFamily, int pixelHeight, bool bold) {
  Q_UNUSED(designFamily);  // the design's fonts all map to the same desktop font
  QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  // The layout was measured in the narrow Windows user-interface fonts; an Arial-metric font keeps
  // every caption within its designed width, where wider desktop fonts would clip them.
  font.setFamilies({"Liberation Sans", "Arimo", "Arial", font.family()});
  font.setPixelSize(pixelHeight);
  font.setBold(bold);
  return font;
}

void CentreOnScreen(QWidget* window) {
  QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  window->move(area.center() - window->rect().center());
}

void CentreOver(QWidget* window, const QWidget* owner) {
  if (!owner || !owner->isVisible()) {
    CentreOnScreen(window);
    return;
  }
  const QRect over = owner->window()->frameGeometry();
  window->move(over.center() - window->rect().center());
}

void SetTextAndRepaint(QLabel* label, const std::string& text) {
  label->setText(DisplayText(text));
  label->adjustSize();
  label->repaint();
}

QIcon CheckMarkIcon() {
  QIcon icon;
  for (int scale : {1, 2, 3}) {
    QPixmap picture(16 * scale, 16 * scale);
    picture.setDevicePixelRatio(scale);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath tick;
    tick.moveTo(2.5, 8.5);
    tick.lineTo(6.0, 12.5);
    tick.lineTo(13.5, 3.5);
    painter.setPen(QPen(QColor(0, 128, 0), 2.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPath(tick);
    painter.end();
    icon.addPixmap(picture);
  }
  return icon;
}
