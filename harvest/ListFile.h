// Saving a list of addresses as a text file, every entry followed by CR LF, without ever leaving
// the user's file half written.
//
// The entries go into a new file beside the target, which is flushed to the disk and then renamed
// over the target in one step: a save that fails at any point (the folder refuses a new file, the
// disk fills, the size limit is reached) removes its own file and leaves the old one as it was. An
// existing target keeps its permission bits, and one the user may not write is refused; symbolic
// links are followed, so the file at the end of their chain is the one replaced, or made if it is
// not there yet, and the links stay. A pipe or a device is written into, not replaced. There is no
// overwrite question.
#pragma once

#include <string>

#include "StringList.h"

// Writes `entries` to `fileName` as above. Throws EFCreateError, naming the file and giving the
// system's reason, when the file cannot be created or written.
void SaveListFile(const TStrings& entries, const std::string& fileName);
