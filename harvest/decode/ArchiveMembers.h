// -z: the inputs that a compressed file or an archive gives the harvest, the one loop that the
// command line and the Python module share.
//
// TArchiveInput gives the members one by one (a compressed file's one stream is a member without a
// name). Each member is read as its texts: with decoding, the decoding stage's (DocumentTexts.h);
// without, a web archive's records as they are stored, anything else as one text. An encrypted
// member is named as skipped; an archive that cannot be read on ends there, named as the file.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "DocumentTexts.h"

// Gives the input number of a text of member `member` (empty for a compressed stream's one
// member, and for the archive as a whole when it fails) and names it.
using TMemberTextNamer =
    std::function<size_t(const std::string& member, const TDocumentText& text)>;

// Queues every text of every member of the file open as `fd` in `pipeline`, each as the input
// `inputFor` gives it. The members' bytes have been read when it returns.
void HarvestArchiveMembers(THarvestPipeline& pipeline, int fd, bool decode,
                           const TMemberTextNamer& inputFor);
// The same for the bytes of `source`.
void HarvestArchiveMembers(THarvestPipeline& pipeline, IByteSource& source, bool decode,
                           const TMemberTextNamer& inputFor);
