// Recording and answering of the scripted interaction (see ScriptedUserInteraction.h).
#include "ScriptedUserInteraction.h"

namespace {

// Takes the oldest queued item, or nullopt when none is left, so each caller supplies its own
// default through value_or.
template <class T>
std::optional<T> TakeFront(std::deque<T>& queue) {
  if (queue.empty()) return std::nullopt;
  T front = std::move(queue.front());
  queue.pop_front();
  return front;
}

}  // namespace

std::vector<std::string> TScriptedUserInteraction::Texts(TInteractionKind kind) const {
  std::vector<std::string> texts;
  for (const auto& shown : fShown) {
    if (shown.Kind == kind) texts.push_back(shown.Text);
  }
  return texts;
}

// The entry is stored before OnShow runs, so the callback already finds it in Shown(). If OnShow
// throws, the entry stays and no queued answer has been used up.
void TScriptedUserInteraction::Record(TInteractionKind kind, std::string text,
                                      TFileDialogSettings settings) {
  fShown.push_back({kind, std::move(text), std::move(settings)});
  // A copy: OnShow may show something else, which grows fShown.
  const TInteraction shown = fShown.back();
  if (OnShow) OnShow(shown);
}

void TScriptedUserInteraction::ShowNotice(const std::string& text) {
  Record(TInteractionKind::Notice, text);
}

bool TScriptedUserInteraction::AskYesNo(const std::string& text) {
  // Recording comes first, so OnShow can still queue the answer to this very question.
  Record(TInteractionKind::Question, text);
  return TakeFront(fAnswers).value_or(false);
}

void TScriptedUserInteraction::ShowError(const std::string& message) {
  Record(TInteractionKind::Error, message);
}

std::vector<std::string> TScriptedUserInteraction::ChooseFilesToOpen(
    const TFileDialogSettings& settings) {
  Record(TInteractionKind::OpenDialog, {}, settings);
  return TakeFront(fOpenChoices).value_or(std::vector<std::string>{});
}

std::optional<std::string> TScriptedUserInteraction::ChooseFileToSave(
    const TFileDialogSettings& settings) {
  Record(TInteractionKind::SaveDialog, {}, settings);
  // The queue holds optionals, so TakeFront returns a nested one: outer empty means nothing was
  // queued, inner empty a queued cancel. value_or turns both into nullopt.
  return TakeFront(fSaveChoices).value_or(std::nullopt);
}

void TScriptedUserInteraction::ShellOpen(const std::string& text) {
  // Keeps the text as given, without the address check.
  Record(TInteractionKind::ShellOpen, text);
}
