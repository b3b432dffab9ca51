// The About window's components and their places (see AboutMsg.h).
#include "AboutMsg.h"

#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <algorithm>

#include "Forms.h"
#include "Labels.h"

namespace {

// Builds the About dialog in code, placing each widget at fixed pixel coordinates. The constructor
// makes the group box first, because the labels and product ads are created as its children, and
// then adds the button to the dialog itself. Link captions, targets and product texts come from
// the maker settings, and the clickable labels also receive the user interaction object. Qt's
// parent ownership frees the widgets along with the dialog.
const char* const kDesignFont = "MS Sans Serif";

QLabel* NewLabel(QWidget* parent, const char* name, const QString& text, QRect place,
                 bool bold = false) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setFont(DesktopFont(kDesignFont, 11, bold));
  label->setGeometry(place);
  return label;
}

// Caption and target are set separately, so the same support mail link can sit behind both the
// developer's name and the mail address.
TProUrlLabel* NewUrlLabel(IUserInteraction& ui, QWidget* parent, const char* name,
                          const std::string& caption, const std::string& target, QRect place,
                          Qt::Alignment alignment) {
  auto* label = new TProUrlLabel(ui, parent);
  label->setObjectName(name);
  QFont font = DesktopFont(kDesignFont, 11);
  font.setUnderline(true);
  label->setFont(font);
  label->setText(QString::fromStdString(caption));
  label->SetTarget(target);
  label->setAlignment(alignment);
  label->setGeometry(place);
  return label;
}

// Two auto-sized labels on one line: desktop fonts run wider than the design's, so each takes the
// width its text needs and the second starts no earlier than designed, clear of the first.
void FitSideBySide(QLabel* first, QLabel* second) {
  const int designedStart = second->x();
  first->adjustSize();
  second->adjustSize();
  // QRect::right() is x + width - 1, so adding 5 leaves four free pixels. A first label at x 16
  // that grows to 200 wide has its right edge at 215 and pushes the second from 194 to 220; at 172
  // wide the sum is 192, so 194 stands.
  second->move(std::max(designedStart, first->geometry().right() + 5), second->y());
}

}  // namespace

// The multi-argument arg() fills all places in one pass, so a "%1" inside a product's name stays
// plain text. Escaping keeps a quote in the URL from ending the href, and "A&B" becomes "A&amp;B".
QString ProductAdMarkup(const TProductAd& product) {
  return QString("<a href=\"%1\"><b>%2</b></a> -<br>%3")
      .arg(QString::fromStdString(product.Url).toHtmlEscaped(),
           QString::fromStdString(product.Name).toHtmlEscaped(),
           QString::fromStdString(product.Description).toHtmlEscaped());
}

// CustomizeWindowHint turns off the default title bar decorations, leaving just the ones listed
// here.
TfrmAbout::TfrmAbout(IUserInteraction& ui, const TMakerSettings& maker, QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                         Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
  setObjectName("frmAbout");
  setWindowTitle("About Velloran");
  setFont(DesktopFont("Tahoma", 11));
  setFixedSize(396, 355);
  GroupBox1 = new QGroupBox(this);
  GroupBox1->setObjectName("GroupBox1");
  GroupBox1->setGeometry(8, 8, 377, 307);
  CreateLabels(ui, maker);
  CreateProductAds(ui, maker);
  CreateButton();
}

void TfrmAbout::CreateLabels(IUserInteraction& ui, const TMakerSettings& maker) {
  lbProgramName = NewLabel(GroupBox1, "lbProgramName", "Velloran 1.0", {16, 16, 349, 13}, true);
  lbProgramName->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  Label1 = NewLabel(GroupBox1, "Label1", "Program designed and developed by", {10, 35, 364, 17});
  Label1->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  ProUrlLabel1 = NewUrlLabel(ui, GroupBox1, "ProUrlLabel1", maker.Developer,
                             maker.SupportMailLink(), {16, 48, 337, 13}, Qt::AlignHCenter);
  ProUrlLabel3 = NewUrlLabel(ui, GroupBox1, "ProUrlLabel3", maker.HomeCaption, maker.HomePage,
                             {3, 67, 362, 18}, Qt::AlignHCenter);
  lbFullversionInfo = NewLabel(GroupBox1, "lbFullversionInfo", "Checkout Other Marbrisk Products",
                               {72, 107, 225, 17}, true);
  lbFullversionInfo->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  lbFullversionInfo->setWordWrap(true);
  Label2 = NewLabel(GroupBox1, "Label2", "Send Comments and Suggestions to", {16, 284, 172, 13});
  ProUrlLabel2 = NewUrlLabel(ui, GroupBox1, "ProUrlLabel2", maker.SupportMail,
                             maker.SupportMailLink(), {194, 284, 120, 13}, Qt::AlignLeft);
  // Must come after both labels have their font and text, since the fit measures them.
  FitSideBySide(Label2, ProUrlLabel2);
}

void TfrmAbout::CreateProductAds(IUserInteraction& ui, const TMakerSettings& maker) {
  struct Place {
    // Address of the dialog's member pointer, through which the loop stores the widget it creates.
    THTLabel** label;
    const char* name;
    QRect rect;
  };
  // Row order matters: row i shows maker.Products[i], so Products needs an entry for every row.
  const Place places[] = {{&lbBuyURL, "lbBuyURL", {16, 130, 349, 27}},
                          {&ProUrlLabel4, "ProUrlLabel4", {16, 169, 349, 26}},
                          {&JvHTLabel1, "JvHTLabel1", {16, 207, 349, 26}},
                          {&JvHTLabel2, "JvHTLabel2", {16, 246, 349, 25}}};
  for (size_t i = 0; i < std::size(places); ++i) {
    auto* label = new THTLabel(ui, GroupBox1);
    label->setObjectName(places[i].name);
    QFont font = DesktopFont(kDesignFont, 11);
    font.setUnderline(true);
    label->setFont(font);
    label->SetCaption(ProductAdMarkup(maker.Products[i]));
    label->setGeometry(places[i].rect);
    *places[i].label = label;
  }
}

void TfrmAbout::CreateButton() {
  btThanks = new QPushButton(CheckMarkIcon(), "Ok", this);
  btThanks->setObjectName("btThanks");
  // Coordinates are the dialog's: the group box ends at y 315, so the button sits just below it.
  btThanks->setGeometry(305, 321, 80, 24);
  btThanks->setDefault(true);
  btThanks->setFocus();
  connect(btThanks, &QPushButton::clicked, this, &TfrmAbout::btThanksClick);
}

void TfrmAbout::btThanksClick() {
  accept();
}

// Escape is consumed here because QDialog's own handler would reject the dialog; other keys, such
// as Enter for the default button, still reach it.
void TfrmAbout::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}
