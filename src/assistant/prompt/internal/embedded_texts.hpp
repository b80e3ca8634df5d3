#pragma once
// The long prompt texts compiled in from src/assistant/prompt/texts/ (cmake/embed_texts.cmake):
// each is the file's bytes exactly, without a terminating NUL. Constant-initialised, so they may be
// read from any thread at any time, static initialisation included.

#include <string_view>

namespace zorv::master_prompt::embedded {

// The master prompt after its opening sentence (which names the maker's domain).
extern const std::string_view kMasterPromptBody;
extern const std::string_view kProjectSectionsText;
extern const std::string_view kCarouselEditorText;
extern const std::string_view kObjectivesText;
extern const std::string_view kBrainText;
extern const std::string_view kNoClientNote;

}  // namespace zorv::master_prompt::embedded
