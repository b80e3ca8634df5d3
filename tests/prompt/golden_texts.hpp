#pragma once
// The golden files of tests/prompt/golden, compiled into prompt_tests (cmake/embed_texts.cmake).
// The .json files hold the three long texts as JSON string literals; "{domain}" in
// search_guidance.txt stands for the build's maker domain.

#include <string_view>

namespace zorv::test::golden {

extern const std::string_view kMasterPromptBodyJson;
extern const std::string_view kProjectSectionsJson;
extern const std::string_view kCarouselEditorJson;
extern const std::string_view kObjectives;
extern const std::string_view kBrain;
extern const std::string_view kNoClientNote;
extern const std::string_view kResearchBlock;
extern const std::string_view kLongRunningBlock;
extern const std::string_view kUntrustedDataRule;
extern const std::string_view kEmojiRule;
extern const std::string_view kSkillsPreamble;
extern const std::string_view kSearchGuidance;

}  // namespace zorv::test::golden
