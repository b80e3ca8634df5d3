#pragma once
// Reading a model reply for the claim checks: the prose without code, links and action blocks,
// its sentences, and what a sentence (or a request) claims: artifact classes, completed work,
// image counts. English word lists over lower-cased text; no grammar, no model. Pure functions.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv::agent {

// The artifact classes, static texts; lists of classes hold these views.
inline constexpr std::string_view kClassBoard = "board";
inline constexpr std::string_view kClassLook = "look";
inline constexpr std::string_view kClassShotlist = "shotlist";
inline constexpr std::string_view kClassSlide = "slide";
inline constexpr std::string_view kClassImage = "image";
inline constexpr std::string_view kClassFile = "file";
inline constexpr std::string_view kClassNote = "note";
inline constexpr std::string_view kClassCarousel = "carousel";
inline constexpr std::string_view kClassPost = "post";
inline constexpr std::string_view kClassMood = "mood";

using ClassList = std::vector<std::string_view>;

// Substrings of lower-cased text that hedge a statement or refer to earlier turns.
inline constexpr std::string_view HEDGE_PHRASES[] = {
    "couldn't", "could not", "can't",     "cannot",        "didn't",        "did not",
    "don't",    "do not",    "won't",     "wouldn't",      "wasn't",        "weren't",
    "haven't",  "hasn't",    "hadn't",    "isn't",         "aren't",        "unable",
    "not able", "failed",    "failure",   "error",         "blocked",       "unfortunately",
    "nothing",  "no changes", "tried",    "earlier",       "previously",    "last time",
    "last turn", "previous turn", "last message", "previous message", "yesterday"};
// Substrings that speak of work still to come.
inline constexpr std::string_view FUTURE_PHRASES[] = {
    "going to", "let me", "about to", "want me", "should i", "shall i",
    "how to",   "i'll",   "we'll",    "plan to", "planning to", "if you"};
// Substrings that describe a state rather than an action of this turn.
inline constexpr std::string_view STATE_PHRASES[] = {
    "is done",      "is finished",  "are done",     "are finished", "is compiled",
    "is generated", "is created",   "is saved",     "is pinned",    "is uploaded",
    "is added",     "is scheduled", "are scheduled", "is published", "are published",
    "was ",         "were ",        "has been",     "have been",    "already",
    "is updated",   "is edited",    "is rendered",  "is exported",  "is moved",
    "is organized", "is applied",   "is tagged",    "is deleted",   "is removed",
    "is renamed",   "is reordered", "are updated",  "are edited",   "are rendered",
    "are exported", "are moved",    "are organized", "are applied", "are tagged",
    "are deleted",  "are removed",  "are renamed",  "are reordered"};
// Whole words.
inline constexpr std::string_view MODAL_WORDS[] = {"can",   "may",  "will", "would",
                                                   "could", "shall", "might"};
// Whole words that report work as done.
inline constexpr std::string_view COMPLETION_VERBS[] = {
    "generated", "added",  "created",  "compiled",  "pinned",     "uploaded", "saved",
    "scheduled", "published", "updated", "edited",  "rendered",   "exported", "moved",
    "organized", "applied", "tagged",  "deleted",   "removed",    "changed",  "duplicated",
    "written",   "built",  "fixed",    "renamed",   "reordered"};

// The words of a text: the pieces between characters that are neither alphabetic nor numeric
// (Unicode), empty pieces dropped. Views into `s`.
std::vector<std::string_view> words_of(std::string_view s);
// Lists of lower-case ASCII words, each list a bit: which lists a word is in, its ASCII letters
// compared without regard to case. A word is compared only with the list words of its length and
// first letter. Build once, then read from any thread.
class WordLists {
 public:
  // Words of 3 to 12 bytes that start with a letter.
  void add(std::span<const std::string_view> words, std::uint32_t bit);
  std::uint32_t lists_of(std::string_view word) const;

 private:
  static constexpr std::size_t kShortest = 3;
  static constexpr std::size_t kLongest = 12;
  static std::size_t slot(std::size_t size, char first) {
    return (size - kShortest) * 26 + static_cast<std::size_t>(first - 'a');
  }
  struct Entry {
    std::string_view word;
    std::uint32_t lists;
  };
  std::vector<Entry> entries_;
  std::array<std::pair<std::uint16_t, std::uint16_t>, (kLongest - kShortest + 1) * 26> ranges_{};
};

// Full Unicode lower case.
std::string lower_full(std::string_view s);
// True when `haystack` contains any of the phrases.
bool contains_any(std::string_view haystack, const auto& phrases) {
  for (std::string_view p : phrases) {
    if (haystack.find(p) != std::string_view::npos) return true;
  }
  return false;
}

struct ProseAndPending {
  // The text with code spans, action blocks, URLs and link targets overwritten; same byte length
  // and offsets as the text.
  std::string prose;
  // The complete `<action>` and `<tool_call>` blocks, tags included: views into the text.
  std::vector<std::string_view> pending;
};
ProseAndPending prose_and_pending_actions(std::string_view text);
// The sentences (clauses) of the prose, in order: views into `prose`.
std::vector<std::string_view> split_sentences(std::string_view prose);
// The same sentences handed one by one to `on_sentence` until it answers false; the prose is
// read as far as the sentences handed out.
void for_each_sentence(std::string_view prose,
                       const std::function<bool(std::string_view)>& on_sentence);
// The same, without the sentences in which claim_classes_in (with `mutation`) can find no claim
// for want of a word it needs: pieces of the prose without any such word are passed over unread.
// Every sentence of for_each_sentence that it leaves out has no claim.
void for_each_claim_sentence(std::string_view prose, bool mutation,
                             const std::function<bool(std::string_view)>& on_sentence);
// The words of the text, each fully lower-cased.
std::vector<std::string> sentence_tokens(std::string_view text);
// Whether a word of words_of, fully lower-cased, is in the list (of lower-case words).
bool token_is_one_of(std::string_view word, std::span<const std::string_view> list);
// Whether one of sentence_tokens(text) is in the list.
bool tokens_have(std::string_view text, std::span<const std::string_view> list);
// The classes a sentence claims as completed work; empty: no claim.
ClassList claim_classes_in(std::string_view sentence, bool mutation,
                           const ClassList& request_classes);
// The artifact classes a text mentions, in the fixed order of the class table, each once.
ClassList artifact_classes_in(std::string_view text);
// The first stated number of images.
std::optional<std::uint64_t> image_count_in(std::string_view text);

enum class PlacementKind { none, placement, board_total };
struct PlacementCount {
  std::uint64_t count = 0;  // meaningless when kind is none
  PlacementKind kind = PlacementKind::none;
  friend bool operator==(const PlacementCount&, const PlacementCount&) = default;
};
PlacementCount placement_count_in(std::string_view sentence);

}  // namespace zorv::agent
