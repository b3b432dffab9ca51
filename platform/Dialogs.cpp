// Execute of the two file dialogs: ask through the interface, then keep what the user chose.
#include "Dialogs.h"

bool TOpenDialog::Execute() {
  std::vector<std::string> chosen = fUi.ChooseFilesToOpen(fSettings);
  if (chosen.empty()) return false;
  Choose(std::move(chosen));
  return true;
}

void TOpenDialog::Choose(std::vector<std::string> files) {
  // front() below needs at least one element.
  if (files.empty()) return;
  fFiles = std::move(files);
  fSettings.FileName = fFiles.front();
}

bool TSaveDialog::Execute() {
  std::optional<std::string> chosen = fUi.ChooseFileToSave(fSettings);
  if (!chosen || chosen->empty()) return false;
  fSettings.FileName = WithDefaultExtension(*chosen, fSettings.DefaultExt);
  return true;
}

std::string WithDefaultExtension(const std::string& name, const std::string& extension) {
  if (extension.empty()) return name;
  const size_t slash = name.find_last_of('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  // The search starts after the last slash, so dots in directory names do not count: "/a.b/list"
  // with "txt" becomes "/a.b/list.txt", while "list.old", ".list" and "list." are returned
  // unchanged because their last component holds a dot.
  if (name.find('.', nameStart) != std::string::npos) return name;
  return name + "." + extension;
}
