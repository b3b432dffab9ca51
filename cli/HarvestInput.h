// Reading an input of velloran-harvest into the subject text the window would search.
//
// The bytes come in with one read into a buffer that already has room for the subject rewrite
// (MakeSubjectText, the window's own rule, only grows the text), so the file is held once and moves
// on into the engine. On this kind of machine the page faults of a fresh buffer cost more than the
// search of an HTML file, so the buffer asks the kernel for huge pages, and only the bytes the file
// fills are touched: the end of the file is found with a small probe read, not by doubling the
// buffer.
#pragma once

#include <string>
#include <system_error>

// The subject text of `fileName`. Throws std::system_error with the system's reason.
std::string ReadSubjectOfFile(const std::string& fileName);
// The subject text of what standard input holds. Throws std::system_error.
std::string ReadSubjectOfStandardInput();
