// The one door for every modal interaction of the program: notices, Yes/No questions, the error
// box, the open and save dialogs, and ShellOpen. The window receives an IUserInteraction when it is
// built; the program passes the Qt implementation (QtUserInteraction.h), tests pass the scripted
// one (ScriptedUserInteraction.h), so every command runs headless with its answers given in
// advance.
//
// TOpenDialog and TSaveDialog are the dialog components as the commands see them: their settings,
// the file name kept between uses, and Execute, which asks the user through the interface. They
// hold no Qt, so the rules they add (kept file name, default extension) work the same under test.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct TFileFilter {
  std::string Caption;   // shown in the dialog, e.g. "Text File (*.txt)"
  std::string Patterns;  // blank-separated, e.g. "*.txt"
};

struct TFileDialogSettings {
  std::vector<TFileFilter> Filters;
  int FilterIndex = 0;     // 0-based index of the filter selected when the dialog opens
  std::string FileName;    // the name the dialog starts with; empty for none
  std::string DefaultExt;  // without the dot; empty for none
  bool MultiSelect = false;
  bool FilesMustExist = false;
  bool ConfirmOverwrite = false;
};

class IUserInteraction {
 public:
  virtual ~IUserInteraction() = default;

  // A notice of the information kind with an OK button.
  virtual void ShowNotice(const std::string& text) = 0;
  // A question of the information kind with Yes and No; true only for Yes.
  virtual bool AskYesNo(const std::string& text) = 0;
  // The standard error box of the default exception handling.
  virtual void ShowError(const std::string& message) = 0;
  // The chosen files in the dialog's order; empty when the user cancels.
  virtual std::vector<std::string> ChooseFilesToOpen(const TFileDialogSettings& settings) = 0;
  // The chosen file name as the user gave it, or nothing when the user cancels.
  virtual std::optional<std::string> ChooseFileToSave(const TFileDialogSettings& settings) = 0;
  // Hands a text to the desktop's default handler; the real one opens web and mail addresses only
  // (ShellTarget.h) and reports nothing.
  virtual void ShellOpen(const std::string& text) = 0;
};

// The multi-select open dialog. Its file name is kept between uses (the first chosen file after a
// confirmed Execute) unless a command clears it.
class TOpenDialog {
 public:
  explicit TOpenDialog(IUserInteraction& ui) : fUi(ui) {}

  TFileDialogSettings& Settings() { return fSettings; }
  const std::string& FileName() const { return fSettings.FileName; }
  void SetFileName(std::string name) { fSettings.FileName = std::move(name); }
  // The files of the last confirmed Execute, in the dialog's order.
  const std::vector<std::string>& Files() const { return fFiles; }

  // True when the user confirmed at least one file; a cancel leaves the file name and files as
  // they were.
  bool Execute();
  // Keeps `files` as a confirmed Execute keeps the user's choice: files handed to the program from
  // outside (its command line, a drop) go through the same door. None changes nothing.
  void Choose(std::vector<std::string> files);

 private:
  IUserInteraction& fUi;
  TFileDialogSettings fSettings;
  std::vector<std::string> fFiles;
};

// The save dialog. A chosen name without an extension receives DefaultExt; an existing file is
// not questioned unless ConfirmOverwrite is set.
class TSaveDialog {
 public:
  explicit TSaveDialog(IUserInteraction& ui) : fUi(ui) {}

  TFileDialogSettings& Settings() { return fSettings; }
  const std::string& FileName() const { return fSettings.FileName; }
  void SetFileName(std::string name) { fSettings.FileName = std::move(name); }

  bool Execute();

 private:
  IUserInteraction& fUi;
  TFileDialogSettings fSettings;
};

// `name` with "." + `extension` appended when its last path component has no dot.
std::string WithDefaultExtension(const std::string& name, const std::string& extension);
