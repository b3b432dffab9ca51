// Message boxes, file dialogs and the desktop hand-off on Qt (see QtUserInteraction.h).
#include "QtUserInteraction.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QStringList>
#include <QUrl>

#include "ShellTarget.h"
#include "TextCodec.h"

namespace {

// Message boxes of the information kind carry the caption "Information".
const char* const kInformationCaption = "Information";

// Turns each filter into Qt's "Caption (patterns)" form: Caption "Text files" with Patterns
// "*.txt" gives "Text files (*.txt)". The order of settings.Filters is kept, so FilterIndex is
// valid for the returned list too.
QStringList NameFilters(const TFileDialogSettings& settings) {
  QStringList filters;
  for (const auto& filter : settings.Filters) {
    filters << QString::fromStdString(filter.Caption) + " (" +
                   QString::fromStdString(filter.Patterns) + ")";
  }
  return filters;
}

// One dialog set up from the settings; the kept file name preselects its folder and name.
void Configure(QFileDialog& dialog, const TFileDialogSettings& settings) {
  const QStringList filters = NameFilters(settings);
  dialog.setNameFilters(filters);
  // FilterIndex counts from 0. With two filters, 0 and 1 preselect one, while -1 or 2 fails the
  // range test and leaves the dialog's own default.
  if (settings.FilterIndex >= 0 && settings.FilterIndex < filters.size()) {
    dialog.selectNameFilter(filters[settings.FilterIndex]);
  }
  // Qt appends this suffix to a chosen name that has none; left unset, the name comes back as
  // typed.
  if (!settings.DefaultExt.empty()) {
    dialog.setDefaultSuffix(QString::fromStdString(settings.DefaultExt));
  }
  if (!settings.FileName.empty()) dialog.selectFile(ToQtFileName(settings.FileName));
  // Qt's option is the negative of the setting, hence the inversion: ConfirmOverwrite true clears
  // DontConfirmOverwrite, so the dialog asks.
  dialog.setOption(QFileDialog::DontConfirmOverwrite, !settings.ConfirmOverwrite);
  dialog.setSizeGripEnabled(true);
}

}  // namespace

// Blocks until the box is closed. DisplayText lets a message that is not valid UTF-8 still show as
// readable text.
void TQtUserInteraction::ShowNotice(const std::string& text) {
  QMessageBox::information(QApplication::activeWindow(), kInformationCaption, DisplayText(text),
                           QMessageBox::Ok);
}

bool TQtUserInteraction::AskYesNo(const std::string& text) {
  QMessageBox box(QMessageBox::Information, kInformationCaption, DisplayText(text),
                  QMessageBox::Yes | QMessageBox::No, QApplication::activeWindow());
  // Enter answers Yes by default, while Escape or closing the window counts as No, so dismissing
  // the question can't be taken for consent.
  box.setDefaultButton(QMessageBox::Yes);
  box.setEscapeButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

void TQtUserInteraction::ShowError(const std::string& message) {
  QMessageBox::critical(QApplication::activeWindow(), QString::fromStdString(fErrorTitle),
                        DisplayText(message), QMessageBox::Ok);
}

std::vector<std::string> TQtUserInteraction::ChooseFilesToOpen(
    const TFileDialogSettings& settings) {
  QFileDialog dialog(QApplication::activeWindow());
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  // Both modes accept existing files only; they differ in whether several may be picked at once.
  dialog.setFileMode(settings.MultiSelect ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  Configure(dialog, settings);
  std::vector<std::string> chosen;
  // Cancelling returns the empty vector, which is how a caller tells that nothing was chosen.
  if (dialog.exec() != QDialog::Accepted) return chosen;
  for (const QString& file : dialog.selectedFiles()) chosen.push_back(FromQtFileName(file));
  return chosen;
}

std::optional<std::string> TQtUserInteraction::ChooseFileToSave(
    const TFileDialogSettings& settings) {
  QFileDialog dialog(QApplication::activeWindow());
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  // AnyFile lets the user type the name of a file that does not exist yet.
  dialog.setFileMode(QFileDialog::AnyFile);
  Configure(dialog, settings);
  // The isEmpty test guards the front() below, which needs at least one entry.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return FromQtFileName(dialog.selectedFiles().front());
}

QUrl ShellOpenUrl(const std::string& text) {
  const std::optional<std::string> target = SafeShellTarget(text);
  if (!target) return {};
  QUrl url(DisplayText(*target), QUrl::TolerantMode);
  // Checks the address again as Qt parsed it. Each refusal returns a default QUrl, which is
  // invalid, and ShellOpen relies on that to open nothing.
  if (!url.isValid() || url.isLocalFile() || url.scheme().isEmpty()) return {};
  return url;
}

void TQtUserInteraction::ShellOpen(const std::string& text) {
  const QUrl url = ShellOpenUrl(text);
  if (url.isValid()) QDesktopServices::openUrl(url);
}
