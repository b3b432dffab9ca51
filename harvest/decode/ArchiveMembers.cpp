// The members of a compressed file or archive as inputs of the harvest (see ArchiveMembers.h).
#include "ArchiveMembers.h"

#include <exception>
#include <system_error>

#include "ArchiveInput.h"
#include "HarvestPipeline.h"
#include "WarcRecords.h"

namespace {

// Without decoding: a web archive record by record, anything else as it is.
void HarvestStoredTexts(THarvestPipeline& pipeline, IByteSource& source,
                        const std::function<size_t(const TDocumentText&)>& inputFor) {
  const auto texts = MakeStreamTexts(source);
  TDocumentText text;
  try {
    while (texts->Next(text)) pipeline.HarvestSource(inputFor(text), texts->Data());
  } catch (const EInputError&) {
    // inputFor({}) asks for an input for the failure itself, so the texts already queued keep
    // theirs. The exception stops here, and HarvestMembers goes on to the next member.
    pipeline.Fail(inputFor({}), std::current_exception());
  } catch (const std::system_error&) {
    pipeline.Fail(inputFor({}), std::current_exception());
  }
}

// Faults while a member is read are reported by the two harvest functions, so the catch below is
// for NextMember: its EInputError ends the loop, while a std::system_error from it passes to the
// caller.
void HarvestMembers(THarvestPipeline& pipeline, TArchiveInput& archive, bool decode,
                    const TMemberTextNamer& inputFor) {
  TArchiveInput::Member member;
  try {
    while (archive.NextMember(member)) {
      const auto textInput = [&](const TDocumentText& text) { return inputFor(member.name, text); };
      if (member.encrypted) {
        // Handed over without being thrown: a throw would reach the catch below and end the loop,
        // leaving the later members unread.
        pipeline.Fail(textInput({}), std::make_exception_ptr(EInputError("encrypted, skipped")));
      } else if (decode) {
        // Given -1, TDocumentTexts has no file to reopen; the true has archives attached to mail
        // opened too.
        HarvestDocument(pipeline, archive.Data(), -1, textInput, true);
      } else {
        HarvestStoredTexts(pipeline, archive.Data(), textInput);
      }
    }
  } catch (const EInputError&) {
    pipeline.Fail(inputFor({}, {}), std::current_exception());
  }
}

}  // namespace

void HarvestArchiveMembers(THarvestPipeline& pipeline, int fd, bool decode,
                           const TMemberTextNamer& inputFor) {
  TArchiveInput archive(fd);
  HarvestMembers(pipeline, archive, decode, inputFor);
}

void HarvestArchiveMembers(THarvestPipeline& pipeline, IByteSource& source, bool decode,
                           const TMemberTextNamer& inputFor) {
  TArchiveInput archive(source);
  HarvestMembers(pipeline, archive, decode, inputFor);
}
