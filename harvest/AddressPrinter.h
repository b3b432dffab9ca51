// How accepted addresses become output lines: the one formatter of velloran-harvest and of the
// Python module's harvest on a cluster, so both print the same bytes.
//
// Addresses come in input order with their input's name, their offset in its subject text and
// their line. --unique drops an address printed before (letter case ignored, the first occurrence
// as it was written); --count prints nothing per address and one total at the end. A line is the
// address alone, with NAME: (NAME and a 0 byte under -Z) and LINE: prefixes, or one JSON object
// ({"file", "line", "offset", "address"}, and "decoded": true for a text that --decode decoded;
// names and addresses as text::AppendJsonBytes carries them, without loss), ended by LF or, with
// --crlf, CR LF. An input that fails is reported by its name and FailureReason.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "Harvest.h"

struct TAddressFormat {
  bool unique = false;
  bool countOnly = false;
  bool fileNames = false;
  bool lineNumbers = false;
  bool json = false;
  bool nullAfterName = false;  // -Z: a 0 byte after the file name, not a colon
  bool crlf = false;

  // Lines are counted, and offsets worked out, only for the formats that print them.
  bool NeedsLines() const { return lineNumbers || json; }
  bool NeedsOffsets() const { return json; }
};

class TAddressPrinter {
 public:
  explicit TAddressPrinter(const TAddressFormat& format) : fFormat(format) {}

  // Appends the line of an accepted address to `out`; returns false when --unique drops it.
  // `decoded`: the address comes from a text of --decode's, which --json says.
  bool Add(std::string& out, std::string_view name, std::string_view address, uint64_t offset,
           uint64_t line, bool decoded = false);
  // True when a line holds the address's bytes as they are (not JSON, not --count), so that a long
  // one may be written from where it lies (AddWrittenApart).
  bool PrintsAddressAsIs() const { return !fFormat.json && !fFormat.countOnly; }
  // As Add, where PrintsAddressAsIs: the bytes before the address are appended to `out`, then
  // `write` gets the address (after writing out what `out` holds), then `out` gets the line end.
  bool AddWrittenApart(std::string& out, std::string_view name, std::string_view address,
                       uint64_t line, const std::function<void(std::string_view)>& write);
  // Appends what comes after the last address: the total under --count.
  void Finish(std::string& out) const;

  // Addresses printed or counted so far.
  unsigned long long Found() const { return fFound; }

 private:
  // False when --unique drops the address; counts it otherwise.
  bool Counts(std::string_view address);
  // What --unique must remember of a printed address.
  void Remember(std::string_view address);
  void AppendLine(std::string& out, std::string_view name, std::string_view address,
                  uint64_t offset, uint64_t line, bool decoded) const;
  // NAME: and LINE: before an address, as the format asks.
  void AppendPrefix(std::string& out, std::string_view name, uint64_t line) const;
  const char* LineEnd() const { return fFormat.crlf ? "\r\n" : "\n"; }

  TAddressFormat fFormat;
  TFoldedList fSeen;  // what --unique has printed
  unsigned long long fFound = 0;
};

// What the report of an input that failed says after its name: the engine's code and message
// ("error CODE: MESSAGE"), the system's reason, or "out of memory".
std::string FailureReason(const std::exception_ptr& error);

// Appends `value` in decimal.
void AppendDecimal(std::string& out, unsigned long long value);
