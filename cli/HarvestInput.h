// Reading standard input into the subject text the window would search for a file of the same
// bytes. Files are read by the harvest library's ReadSubjectText; standard input has no name to
// open, so it is read here from its descriptor, where it stands, and turned into the subject text
// by the library's MakeSubjectText.
//
// The bytes come in with one read into a buffer that already has room for the subject rewrite
// (which only grows the text) when standard input is a regular file; a pipe is read in growing
// pieces. The buffer asks the kernel for huge pages: on this kind of machine the page faults of a
// fresh buffer cost more than the search of an HTML file.
#pragma once

#include <string>
#include <system_error>

// The subject text of what standard input holds. Throws std::system_error.
std::string ReadSubjectOfStandardInput();
