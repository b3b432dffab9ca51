// Bytes written so that a reader sees every one of them: hexadecimal digits, the \xNN form of the
// engine's listings, Base64 and JSON. Entries and file names are bytes, JSON is Unicode text: bytes
// that are valid UTF-8 go out as they are; any other text is either read as Windows-1252, as the
// window shows it, or carried whole in Base64.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace text {

// Two hexadecimal digits of `c`, upper or lower case.
void AppendHexByte(std::string& out, uint8_t c, bool upperCase = true);
// `c` itself when it is a visible ASCII character other than a backslash or an apostrophe, else
// \xNN: how listings show a byte.
std::string PrintableByte(uint8_t c);
// `bytes` as a JSON string, quotes included; bytes that are not UTF-8 read as Windows-1252.
void AppendJsonString(std::string& out, std::string_view bytes);
// `bytes` in standard Base64, with padding.
void AppendBase64(std::string& out, std::string_view bytes);
// `bytes` without loss, as ripgrep's JSON carries them: {"text":STRING} when they are UTF-8, else
// {"bytes":BASE64}.
void AppendJsonBytes(std::string& out, std::string_view bytes);

}  // namespace text
