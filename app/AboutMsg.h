// TfrmAbout: the About window. It names the program and its version, credits the developer, links
// to the maker's pages and mail, and advertises four other products; every address and text of the
// maker comes from TMakerSettings. Each showing builds a fresh window, so the links always start
// unvisited. "Ok" (also Enter, as the default button) and the title-bar close button end it.
#pragma once

#include <QDialog>

#include "MakerSettings.h"

class IUserInteraction;
class QGroupBox;
class QLabel;
class QPushButton;
class THTLabel;
class TProUrlLabel;

class TfrmAbout : public QDialog {
  Q_OBJECT

 public:
  TfrmAbout(IUserInteraction& ui, const TMakerSettings& maker, QWidget* owner);

  QGroupBox* GroupBox1;
  QLabel* lbProgramName;
  QLabel* Label1;
  TProUrlLabel* ProUrlLabel1;
  TProUrlLabel* ProUrlLabel3;
  QLabel* lbFullversionInfo;
  THTLabel* lbBuyURL;
  THTLabel* ProUrlLabel4;
  THTLabel* JvHTLabel1;
  THTLabel* JvHTLabel2;
  QLabel* Label2;
  TProUrlLabel* ProUrlLabel2;
  QPushButton* btThanks;

 public slots:
  void btThanksClick();

 protected:
  // The window has no Cancel button, so Escape does not close it.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void CreateLabels(IUserInteraction& ui, const TMakerSettings& maker);
  void CreateProductAds(IUserInteraction& ui, const TMakerSettings& maker);
  void CreateButton();
};

// The markup of one advertisement: the product's name in bold as a link to its page, a hyphen,
// and the description on a line of its own.
QString ProductAdMarkup(const TProductAd& product);
