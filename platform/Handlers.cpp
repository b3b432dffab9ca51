// Turning an exception into the error box text (see Handlers.h).
#include "Handlers.h"

#include <stdexcept>

std::string ExceptionMessage(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown exception.";
  }
}

void ShowException(IUserInteraction& ui, const std::exception_ptr& error) noexcept {
  try {
    try {
      // Rethrowing gives access to the type behind the pointer; this inner try only sorts out
      // EAbort, and everything else falls through to ShowError.
      std::rethrow_exception(error);
    } catch (const EAbort&) {
      return;
    } catch (...) {
    }
    // An exception leaving this noexcept function would end the program.
    ui.ShowError(ExceptionMessage(error));
  } catch (...) {
  }
}
