// The default exception handling at the handler boundary. Every menu handler and slot of a window
// runs through RunHandler: whatever it throws (an EPatternError, a file error, anything) is shown
// in the standard error box and the handler returns normally to the message loop. No exception may
// leave a slot, because Qt's event loop is not built to be unwound. EAbort is the one exception it
// passes over without a word: a command that stops on purpose throws it to unwind.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "Dialogs.h"

// A command stopped on purpose (the window is closing); no error box.
class EAbort : public std::exception {
 public:
  const char* what() const noexcept override { return "Operation aborted"; }
};

// The text the error box shows for an exception in flight.
std::string ExceptionMessage(const std::exception_ptr& error);

// Shows `error` through `ui` unless it is an EAbort; an error while showing it is dropped, since
// there is no one left to tell.
void ShowException(IUserInteraction& ui, const std::exception_ptr& error) noexcept;

template <class Handler>
void RunHandler(IUserInteraction& ui, Handler&& handler) noexcept {
  try {
    std::forward<Handler>(handler)();
  } catch (...) {
    ShowException(ui, std::current_exception());
  }
}
