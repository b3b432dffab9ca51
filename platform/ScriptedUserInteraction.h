// The scripted IUserInteraction of the tests: answers are queued in advance, everything shown is
// recorded in order. A question with no queued answer is answered No and a dialog with no queued
// choice is cancelled, as a user closing the box would. OnShow runs as each interaction is shown,
// before it is answered, so a test can act inside a modal moment (run another command, or throw).
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Dialogs.h"

enum class TInteractionKind { Notice, Question, Error, OpenDialog, SaveDialog, ShellOpen };

struct TInteraction {
  TInteractionKind Kind;
  std::string Text;              // the message, question or shell text; empty for dialogs
  TFileDialogSettings Settings;  // the dialog's settings as it was shown; empty otherwise
};

class TScriptedUserInteraction : public IUserInteraction {
 public:
  void QueueAnswer(bool yes) { fAnswers.push_back(yes); }
  void QueueOpenFiles(std::vector<std::string> files) { fOpenChoices.push_back(std::move(files)); }
  void QueueSaveFile(std::optional<std::string> name) { fSaveChoices.push_back(std::move(name)); }

  const std::vector<TInteraction>& Shown() const { return fShown; }
  // The texts shown of one kind, in order.
  std::vector<std::string> Texts(TInteractionKind kind) const;
  void ClearShown() { fShown.clear(); }
  // Answers and choices queued but never asked for.
  size_t Unused() const { return fAnswers.size() + fOpenChoices.size() + fSaveChoices.size(); }

  std::function<void(const TInteraction&)> OnShow;

  void ShowNotice(const std::string& text) override;
  bool AskYesNo(const std::string& text) override;
  void ShowError(const std::string& message) override;
  std::vector<std::string> ChooseFilesToOpen(const TFileDialogSettings& settings) override;
  std::optional<std::string> ChooseFileToSave(const TFileDialogSettings& settings) override;
  void ShellOpen(const std::string& text) override;

 private:
  void Record(TInteractionKind kind, std::string text, TFileDialogSettings settings = {});

  std::vector<TInteraction> fShown;
  std::deque<bool> fAnswers;
  std::deque<std::vector<std::string>> fOpenChoices;
  std::deque<std::optional<std::string>> fSaveChoices;
};
