// Byte-level text rules of Windows-1252, the code page entries and file contents are read in: the
// case pairs (toggle and fold), whole-string comparison with case ignored, and the Unicode
// character of every byte. UTF-8 validity lives here too, since a text is shown as UTF-8 when it is
// valid and as Windows-1252 otherwise. Standard library only: the engine, the harvest, the window
// and the command line all stand on these tables.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace text {

// The case partner of `c`: upper case if that differs, else lower case, else `c` itself.
uint8_t ToggleCase(uint8_t c);

// One representative per case pair: equal folds mean equal letters, case ignored.
const std::array<uint8_t, 256>& FoldTable();

// Whole-string equality with letter case ignored.
bool SameTextIgnoringCase(std::string_view a, std::string_view b);

// The Unicode character of a Windows-1252 byte. The five unassigned bytes of 0x80 to 0x9F stand
// for the C1 control of the same value, as Windows' own conversion does, so every byte has one.
char16_t Windows1252Char(uint8_t c);

// Length of the valid UTF-8 sequence that starts at `text[i]`, or 0 when the bytes there are not
// one (overlong forms, surrogates and values past U+10FFFF included). ASCII counts as 1.
size_t Utf8SequenceLength(std::string_view text, size_t i);
bool IsValidUtf8(std::string_view text);
// Appends `c` (a character of the Basic Multilingual Plane) in UTF-8.
void AppendUtf8(std::string& out, char16_t c);

}  // namespace text
