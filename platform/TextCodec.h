// Bytes of the program's texts as Qt strings. Entries and file contents are bytes; what the list
// shows and the desktop receives is Unicode. A text that is valid UTF-8 is read as UTF-8 (what
// today's files mostly hold), anything else as Windows-1252, the code page the program was built
// around. File names travel as the local 8-bit encoding of the file system.
#pragma once

#include <QString>
#include <string>
#include <string_view>

QString Windows1252ToString(std::string_view bytes);
QString DisplayText(std::string_view bytes);

QString ToQtFileName(const std::string& name);
std::string FromQtFileName(const QString& name);
