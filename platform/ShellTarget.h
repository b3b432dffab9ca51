// The safe form of ShellOpen: which texts may be handed to the desktop's default handler.
//
// The original hands any text to the Windows shell, which would also start programs and open local
// files. Here only web and mail addresses pass: http://, https://, ftp://, mailto: (any letter
// case), and a bare www. address, which is opened as http. Anything else, and any text holding a
// control character or a blank, yields nothing and is ignored.
#pragma once

#include <optional>
#include <string>
#include <string_view>

std::optional<std::string> SafeShellTarget(std::string_view text);
