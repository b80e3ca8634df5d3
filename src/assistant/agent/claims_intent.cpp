// The request tests of the claim checks and of the turn's tool list.

#include <algorithm>

#include "agent/claims_verify.hpp"
#include "agent/internal/claims_text.hpp"
#include "core/text.hpp"

namespace zorv::agent {
namespace {

// Sorts a request by its wording into a wish for a change, a wish for a recap, or a question about
// progress. Each public test lower-cases the request in full, then looks for phrases as
// substrings; the change test also reads single words. The recap test is shared and runs first: a
// recap never counts as a change and always forbids a new team. No state is kept between calls.
constexpr std::string_view intent_mutation_verbs[] = {
    "add",     "apply",    "build",     "change",    "compile",   "create",   "delete",
    "duplicate", "edit",   "export",    "fix",       "generate",  "make",     "move",
    "organize", "pin",     "publish",   "remove",    "render",    "rename",   "reorder",
    "save",    "schedule", "set",       "update",    "upload",    "write",    "added",
    "built",   "applied",  "changed",   "compiled",  "created",   "deleted",  "duplicated",
    "edited",  "exported", "fixed",     "generated", "made",      "moved",    "organized",
    "pinned",  "published", "rendered", "saved",     "scheduled", "updated",  "removed",
    "renamed", "reordered", "tag",      "tagged",    "uploaded",  "written"};
// The array's size is deduced, so adding or dropping a verb fails the build until this count is
// changed too.
static_assert(std::size(intent_mutation_verbs) == 55);

// Matches a whole lower-case word exactly, so "tagged" is found only because it is listed beside
// "tag".
bool intent_is_mutation_verb(std::string_view w) {
  return std::find(std::begin(intent_mutation_verbs), std::end(intent_mutation_verbs), w) !=
         std::end(intent_mutation_verbs);
}

bool intent_starts_with_any(std::string_view s, std::initializer_list<std::string_view> list) {
  return std::any_of(list.begin(), list.end(), [&](std::string_view p) { return s.starts_with(p); });
}

bool intent_contains_any(std::string_view s, std::initializer_list<std::string_view> list) {
  return contains_any(s, list);
}

// The facts line is enough by itself, while "recap" also needs one of the listed phrases. The
// caller must pass lower-cased text.
bool intent_is_recap_lower(std::string_view lower) {
  return lower.find("facts \u2014 do not change these numbers") != std::string_view::npos ||
         (lower.find("recap") != std::string_view::npos &&
          intent_contains_any(lower, {"what landed", "status recap", "the job is finished",
                                      "write a short recap", "this recap means"}));
}

}  // namespace

bool request_is_status_recap(std::string_view request) {
  return intent_is_recap_lower(lower_full(request));
}

bool request_asks_for_mutation(std::string_view request) {
  const std::string lower = lower_full(request);
  // Must precede the verb search: "write a short recap" opens with the listed verb "write" and
  // would otherwise count as a change.
  if (intent_is_recap_lower(lower)) return false;
  if (intent_starts_with_any(text::trim_start(lower),
                             {"did you", "have you", "has it", "has the", "was it", "was the",
                              "were the", "what happened", "what did", "when did", "history",
                              "previously", "earlier"})) {
    return false;
  }
  if (intent_contains_any(lower,
                          {"how to", "i need to know", "i want to know", "tell me", "whether"})) {
    return false;
  }
  const bool asks_for_artifact =
      !artifact_classes_in(request).empty() &&
      intent_contains_any(lower, {"give me", "get me", "i need", "i want"});
  // The words are views into `lower`, which must stay alive and unchanged while they are used.
  const std::vector<std::string_view> words = words_of(lower);
  if (words.empty()) return asks_for_artifact;
  const bool searches = std::find(words.begin(), words.end(), "find") != words.end() ||
                        std::find(words.begin(), words.end(), "search") != words.end();
  // In "find the photos and add them", "find" is no opener, so the checks further down would miss
  // the "add" after "and".
  if (searches && words.size() >= 2) {
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
      if ((words[i] == "and" || words[i] == "then") && intent_is_mutation_verb(words[i + 1])) {
        return true;
      }
    }
  }
  const auto verb = std::find_if(words.begin(), words.end(), intent_is_mutation_verb);
  if (verb == words.end()) return asks_for_artifact;
  static constexpr std::string_view kOpeners[] = {"also", "and",    "go",  "just",
                                                  "now",  "please", "then"};
  // A verb in first place leaves an empty range, which passes, so "rename the board" is a change;
  // "the board was renamed" fails at "the".
  if (std::all_of(words.begin(), verb, [](std::string_view w) {
        return std::find(std::begin(kOpeners), std::end(kOpeners), w) != std::end(kOpeners);
      })) {
    return true;
  }
  if (intent_contains_any(lower, {"can you", "could you", "would you", "will you", "please",
                                  "i want you to", "i need you to", "go ahead"})) {
    return true;
  }
  // Searches the text because words_of drops the slash.
  return lower.find("/task") != std::string::npos || asks_for_artifact;
}

bool request_forbids_new_team(std::string_view request) {
  const std::string lower = lower_full(request);
  return intent_is_recap_lower(lower) ||
         intent_contains_any(lower, {"did you finish", "are you done", "are you finished",
                                     "is it done", "is it finished", "is that done",
                                     "is the job done", "is the job finished", "what's left",
                                     "what is left", "what's the status", "what is the status",
                                     "what landed"});
}

}  // namespace zorv::agent
