// Small helpers that the forms share: the desktop's equivalents of the fonts the forms were
// designed with, placing a window, the status-label update, and the check-mark picture of buttons.
//
// Sizes and positions are logical pixels (the design's pixels at 96 dots per inch); Qt scales them
// on high-density screens.
#pragma once

#include <QFont>
#include <QIcon>
#include <QString>
#include <string>

class QLabel;
class QWidget;

// "MS Sans Serif" and "Tahoma" become an Arial-metric sans serif when the desktop has one, else
// the desktop's general user-interface font; the height is kept in pixels so the layout fits.
QFont DesktopFont(const QString& designFamily, int pixelHeight, bool bold = false);

void CentreOnScreen(QWidget* window);
// Centred over `owner` when it is visible, else on the screen.
void CentreOver(QWidget* window, const QWidget* owner);

// Sets an auto-sizing label's text and redraws it at once, without waiting for the message loop.
void SetTextAndRepaint(QLabel* label, const std::string& text);

// A 16 x 16 green check mark, drawn rather than shipped so it is crisp at any scale.
QIcon CheckMarkIcon();
