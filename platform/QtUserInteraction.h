// The real IUserInteraction: Qt message boxes and file dialogs, modal to the active window, and
// ShellOpen through QDesktopServices (xdg-open on the desktop) for web and mail addresses only.
#pragma once

#include <string>

#include "Dialogs.h"

class QUrl;

// The address ShellOpen hands to the desktop for `text`; an invalid QUrl when it opens nothing.
QUrl ShellOpenUrl(const std::string& text);

class TQtUserInteraction : public IUserInteraction {
 public:
  // `errorTitle` is the error box's caption: the application's title.
  explicit TQtUserInteraction(std::string errorTitle) : fErrorTitle(std::move(errorTitle)) {}

  void ShowNotice(const std::string& text) override;
  bool AskYesNo(const std::string& text) override;
  void ShowError(const std::string& message) override;
  std::vector<std::string> ChooseFilesToOpen(const TFileDialogSettings& settings) override;
  std::optional<std::string> ChooseFileToSave(const TFileDialogSettings& settings) override;
  void ShellOpen(const std::string& text) override;

 private:
  std::string fErrorTitle;
};
