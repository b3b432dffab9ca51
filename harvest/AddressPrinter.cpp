// The output lines of accepted addresses (see AddressPrinter.h).
#include "AddressPrinter.h"

#include <charconv>
#include <new>
#include <system_error>

#include "Escapes.h"

bool TAddressPrinter::Add(std::string& out, std::string_view name, std::string_view address,
                          uint64_t offset, uint64_t line, bool decoded) {
  if (!Counts(address)) return false;
  if (!fFormat.countOnly) AppendLine(out, name, address, offset, line, decoded);
  Remember(address);
  return true;
}

// The format is not checked here: under JSON or a bare count this would still write a plain line,
// so callers ask PrintsAddressAsIs first.
bool TAddressPrinter::AddWrittenApart(std::string& out, std::string_view name,
                                      std::string_view address, uint64_t line,
                                      const std::function<void(std::string_view)>& write) {
  if (!Counts(address)) return false;
  AppendPrefix(out, name, line);
  write(address);
  out += LineEnd();
  Remember(address);
  return true;
}

bool TAddressPrinter::Counts(std::string_view address) {
  if (fFormat.unique && fSeen.Contains(address)) return false;
  ++fFound;
  return true;
}

void TAddressPrinter::Remember(std::string_view address) {
  // Without unique nothing is stored, so memory does not grow with the number of addresses.
  if (fFormat.unique) fSeen.Add(std::string(address));
}

void TAddressPrinter::Finish(std::string& out) const {
  if (!fFormat.countOnly) return;
  // With no address found this still gives a line, "0".
  AppendDecimal(out, fFound);
  out += LineEnd();
}

void TAddressPrinter::AppendLine(std::string& out, std::string_view name, std::string_view address,
                                 uint64_t offset, uint64_t line, bool decoded) const {
  if (fFormat.json) {
    out += "{\"file\":";
    // File and line are written whatever fileNames and lineNumbers say.
    text::AppendJsonBytes(out, name);
    out += ",\"line\":";
    AppendDecimal(out, line);
    out += ",\"offset\":";
    AppendDecimal(out, offset);
    out += ",\"address\":";
    text::AppendJsonBytes(out, address);
    if (decoded) out += ",\"decoded\":true";
    out += '}';
  } else {
    AppendPrefix(out, name, line);
    out += address;
  }
  out += LineEnd();
}

void TAddressPrinter::AppendPrefix(std::string& out, std::string_view name, uint64_t line) const {
  if (fFormat.fileNames) {
    out += name;
    out += fFormat.nullAfterName ? '\0' : ':';
  }
  if (fFormat.lineNumbers) {
    AppendDecimal(out, line);
    out += ':';
  }
}

void AppendDecimal(std::string& out, unsigned long long value) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
  char digits[24];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

// `error` must hold an exception, since rethrowing a null pointer is undefined. The std::exception
// handler stays last, or it would take system_error and bad_alloc too; what no handler matches
// passes on to the caller.
std::string FailureReason(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const EPatternError& e) {
    return "error " + std::to_string(e.Code) + ": " + e.Message();
  } catch (const EFileError& e) {
    return e.Reason().message();
  } catch (const std::system_error& e) {
    return e.code().message();
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return e.what();
  }
}
