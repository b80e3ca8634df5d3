/*
 * Cuts an agent's reply into clauses and decides which artifact classes and image counts a clause
 * claims as finished work. prose_and_pending_actions blanks code, action blocks and link targets
 * without changing the byte length, and split_sentences cuts such prose into clauses.
 * claim_classes_in then judges one clause, using placement_count_in and artifact_classes_in.
 * Clauses, words and pending blocks are views into the caller's text, which must outlive them. No
 * state is shared between calls.
 */
#include "agent/internal/claims_text.hpp"

#include <algorithm>
#include <charconv>

#include "core/text.hpp"
#include "core/unicode.hpp"

namespace zorv::agent {
namespace {

bool claims_text_has_word(const std::vector<std::string_view>& words, const auto& list) {
  for (std::string_view w : words) {
    if (std::find(std::begin(list), std::end(list), w) != std::end(list)) return true;
  }
  return false;
}

bool claims_text_is_one_of(std::string_view w, const auto& list) {
  return std::find(std::begin(list), std::end(list), w) != std::end(list);
}

// Overwrites [from, to) of the prose with blanks whose first and last byte are line feeds, so the
// span also ends a sentence.
void claims_text_mask_block(std::string& prose, std::size_t from, std::size_t to) {
  // The span keeps its length, so offsets in the prose still match the original text. It must not
  // be empty, because its last byte is written too; a one-byte span becomes a single line feed.
  std::fill(prose.begin() + static_cast<std::ptrdiff_t>(from),
            prose.begin() + static_cast<std::ptrdiff_t>(to), ' ');
  prose[from] = '\n';
  prose[to - 1] = '\n';
}

// Masks a tagged block opening at `at`; answers the end of what was masked.
std::size_t claims_text_mask_tagged(std::string_view text, ProseAndPending& out, std::size_t at,
                                    std::string_view open, std::string_view close) {
  const std::size_t closing = text.find(close, at + open.size());
  if (closing == std::string_view::npos) {
    // An unclosed block hides the rest of the text and is not recorded as pending.
    claims_text_mask_block(out.prose, at, text.size());
    return text.size();
  }
  const std::size_t end = closing + close.size();
  claims_text_mask_block(out.prose, at, end);
  // The recorded view includes both tags and points into the original text, not into the masked
  // copy.
  out.pending.push_back(text.substr(at, end - at));
  return end;
}

// A token passes when every character is a mark, so "##" and "-" pass and "-5" does not. An empty
// token would pass as well, which is why the caller rules it out first.
bool claims_text_is_marker_token(std::string_view token) {
  for (std::size_t pos = 0; pos < token.size();) {
    const char32_t c = text::next_code_point(token, pos);
    if (c != U'#' && c != U'*' && c != U'+' && c != U'-' && c != U'>' && c != U'\u2022') {
      return false;
    }
  }
  return true;
}

// Length in bytes of the leading run of white-space characters.
std::size_t claims_text_white_prefix(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    if (!text::is_white_space(text::next_code_point(s, next))) break;
    pos = next;
  }
  return pos;
}

// Trims a clause and strips leading list bullets, heading and quote marks.
std::string_view claims_text_clean_clause(std::string_view clause) {
  clause = text::trim(clause);
  // Each pass removes one marker token and the white space after it: "> - Added it" becomes "-
  // Added it", then "Added it". The loop ends because every further pass works on a shorter
  // clause.
  for (;;) {
    std::size_t pos = 0;
    std::size_t token_end = clause.size();
    while (pos < clause.size()) {
      std::size_t next = pos;
      if (text::is_white_space(text::next_code_point(clause, next))) {
        token_end = pos;
        break;
      }
      pos = next;
    }
    // A clause of a single token is returned as it is, so a lone "-" stays. An empty clause also
    // ends here.
    if (token_end == clause.size() || token_end == 0) return clause;
    if (!claims_text_is_marker_token(clause.substr(0, token_end))) return clause;
    clause.remove_prefix(token_end);
    clause.remove_prefix(claims_text_white_prefix(clause));
  }
}

// Byte offsets into the piece, not into the whole prose; `end` is one past the last byte.
struct ClaimsTextWord {
  std::size_t begin;
  std::size_t end;
};

// The word with leading and trailing characters that are neither alphanumeric nor an apostrophe
// removed, ASCII lower-cased.
std::string claims_text_conjunction_form(std::string_view word) {
  auto keeps = [](char32_t c) { return c == U'\'' || unicode::is_alphanumeric(c); };
  std::size_t first = word.size();
  std::size_t last = 0;
  // Only the outer bounds move, so marks inside the word stay: "(But," gives "but", while "and/or"
  // stays whole and is not taken for "and".
  for (std::size_t pos = 0; pos < word.size();) {
    const std::size_t at = pos;
    if (keeps(text::next_code_point(word, pos))) {
      first = std::min(first, at);
      last = pos;
    }
  }
  // A word made of punctuation alone gives an empty string, which matches no conjunction.
  if (first >= last) return {};
  return text::to_ascii_lowercase(word.substr(first, last - first));
}

// Cuts one piece (a terminated stretch of the prose) into clauses and appends them.
void claims_text_clauses_of_piece(std::string_view prose, std::size_t piece_begin,
                                  std::size_t piece_end, std::vector<std::string_view>& out) {
  // A clause ends before "but", "yet", "however" or "although", and before "and" only when the
  // words after it hold a hedge, a future phrase or a modal word. This keeps a finished action
  // apart from a planned one in the same sentence, while a plain list joined by "and" stays one
  // clause.
  const std::string_view piece = prose.substr(piece_begin, piece_end - piece_begin);
  std::vector<ClaimsTextWord> words;
  for (std::size_t pos = 0; pos < piece.size();) {
    const std::size_t at = pos;
    const bool white = text::is_white_space(text::next_code_point(piece, pos));
    if (white) continue;
    // White space leaves a gap between the last end and the next character. In "ab c" the first
    // word is 0 to 2 and "c" starts at 3, so it opens a new word.
    if (words.empty() || words.back().end != at) {
      words.push_back({at, pos});
    } else {
      words.back().end = pos;
    }
  }
  if (words.empty()) return;

  // R of word k is the suffix of `joined` from the start of word k + 1. A phrase occurs in that
  // suffix exactly when its last occurrence in `joined` starts there or later; a modal word of R
  // lies inside one of the later white-space words.
  std::string joined;
  // The extra entry stands for the empty rest after the last word, so reading k + 1 is valid for
  // every word.
  std::vector<std::size_t> joined_at(words.size() + 1);
  std::vector<bool> modal_from(words.size() + 1, false);
  for (std::size_t k = 0; k < words.size(); ++k) {
    // One blank between words lets a phrase of several words match however the piece was spaced.
    if (k > 0) joined += ' ';
    joined_at[k] = joined.size();
    // ASCII lower-casing keeps the byte length. The modal scan below relies on this when it uses a
    // word's length in the piece to cut the same word out of `joined`.
    joined += text::to_ascii_lowercase(piece.substr(words[k].begin, words[k].end - words[k].begin));
  }
  joined_at[words.size()] = joined.size();
  std::size_t last_phrase = std::string::npos;
  auto note_last = [&](const auto& list) {
    for (std::string_view p : list) {
      const std::size_t at = joined.rfind(p);
      if (at != std::string::npos && (last_phrase == std::string::npos || at > last_phrase)) {
        last_phrase = at;
      }
    }
  };
  note_last(HEDGE_PHRASES);
  note_last(FUTURE_PHRASES);
  // Runs backwards so that each entry covers its own word and all later ones. words_of is needed
  // because one white-space word can hold several words, as in "may/might".
  for (std::size_t k = words.size(); k-- > 0;) {
    const std::string_view w =
        std::string_view(joined).substr(joined_at[k], words[k].end - words[k].begin);
    modal_from[k] = modal_from[k + 1] || claims_text_has_word(words_of(w), MODAL_WORDS);
  }

  // Takes offsets within the piece and shifts them to the prose, so the clause is a view into the
  // prose. A clause that is empty after cleaning is dropped.
  auto emit = [&](std::size_t begin, std::size_t end) {
    const std::string_view clause = claims_text_clean_clause(
        prose.substr(piece_begin + begin, end - begin));
    if (!clause.empty()) out.push_back(clause);
  };
  constexpr std::size_t kNoClause = std::string_view::npos;
  std::size_t clause_begin = kNoClause;
  std::size_t clause_words = 0;
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (clause_words >= 1) {
      const std::string w = claims_text_conjunction_form(
          piece.substr(words[k].begin, words[k].end - words[k].begin));
      bool cut = w == "but" || w == "yet" || w == "however" || w == "although";
      // An "and" at the very end has nothing after it to test and does not cut.
      if (!cut && w == "and" && k + 1 < words.size()) {
        // For "a and b" the starts are 0, 2 and 6. At "and" the rest begins at 6, so a phrase
        // whose last start is 6 or later cuts, and one that starts at 2 does not.
        const std::size_t rest = joined_at[k + 1];
        cut = (last_phrase != std::string::npos && last_phrase >= rest) || modal_from[k + 1];
      }
      if (cut) {
        emit(clause_begin, words[k].begin);
        // The conjunction belongs to neither side; the next clause starts at the following word.
        clause_begin = kNoClause;
        clause_words = 0;
        continue;
      }
    }
    if (clause_begin == kNoClause) clause_begin = words[k].begin;
    ++clause_words;
  }
  // The last clause runs to the end of the piece and so keeps its terminator.
  if (clause_begin != kNoClause) emit(clause_begin, piece.size());
}

std::optional<std::uint64_t> claims_text_number(std::string_view token) {
  // Expects a lower-cased token, as sentence_tokens gives. Digits must fill the whole token, and a
  // value too large for 64 bits counts as no number.
  if (!token.empty() && std::all_of(token.begin(), token.end(),
                                    [](char c) { return c >= '0' && c <= '9'; })) {
    std::uint64_t v = 0;
    const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
    if (ec != std::errc() || ptr != token.data() + token.size()) return std::nullopt;
    return v;
  }
  static constexpr std::string_view kNumberWords[] = {
      "zero",    "one",     "two",       "three",    "four",     "five",    "six",
      "seven",   "eight",   "nine",      "ten",      "eleven",   "twelve",  "thirteen",
      "fourteen", "fifteen", "sixteen",  "seventeen", "eighteen", "nineteen", "twenty"};
  // The index is the value, so the order of the words matters: "three" stands at index 3.
  for (std::size_t i = 0; i < std::size(kNumberWords); ++i) {
    if (token == kNumberWords[i]) return i;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string_view> words_of(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t begin = 0;
  bool in_word = false;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t at = pos;
    // An apostrophe or a hyphen ends a word, so "don't" gives "don" and "t". Word lists compared
    // with this result must be split the same way.
    const bool alnum = unicode::is_alphanumeric(text::next_code_point(s, pos));
    if (alnum && !in_word) {
      begin = at;
      in_word = true;
    } else if (!alnum && in_word) {
      out.push_back(s.substr(begin, at - begin));
      in_word = false;
    }
  }
  if (in_word) out.push_back(s.substr(begin));
  return out;
}

// Full lower-casing can change the byte length, so offsets in the result do not apply to the
// input.
std::string lower_full(std::string_view s) { return unicode::to_lower_full(s); }

ProseAndPending prose_and_pending_actions(std::string_view text) {
  ProseAndPending out{std::string(text), {}};
  std::string& prose = out.prose;
  const std::size_t n = text.size();
  std::size_t i = 0;
  // One pass from left to right. A construct that opens first hides those inside it, so a tag or a
  // URL within code is skipped with the code.
  while (i < n) {
    const char c = text[i];
    const std::string_view rest = text.substr(i);
    // One backtick is enough to open code, but tildes need three. The code ends at the next run of
    // the same length, or at the end of the text if there is none.
    if (c == '`' || rest.starts_with("~~~")) {
      std::size_t run_end = i;
      while (run_end < n && text[run_end] == c) ++run_end;
      const std::string run(run_end - i, c);
      const std::size_t closing = text.find(run, run_end);
      const std::size_t end = closing == std::string_view::npos ? n : closing + run.size();
      claims_text_mask_block(prose, i, end);
      i = end;
      continue;
    }
    if (rest.starts_with("<action>")) {
      i = claims_text_mask_tagged(text, out, i, "<action>", "</action>");
      continue;
    }
    if (rest.starts_with("<tool_call>")) {
      i = claims_text_mask_tagged(text, out, i, "<tool_call>", "</tool_call>");
      continue;
    }
    if (rest.starts_with("https://") || rest.starts_with("http://")) {
      std::size_t end = i;
      while (end < n) {
        std::size_t next = end;
        if (text::is_white_space(text::next_code_point(text, next))) break;
        end = next;
      }
      // Punctuation right after a URL stays in the prose, so split_sentences still sees a full
      // stop there. The slashes of the scheme stop this loop, so the span is not empty.
      while (end > i && (text[end - 1] == '.' || text[end - 1] == ',' || text[end - 1] == '!' ||
                         text[end - 1] == ';')) {
        --end;
      }
      std::fill(prose.begin() + static_cast<std::ptrdiff_t>(i),
                prose.begin() + static_cast<std::ptrdiff_t>(end), ' ');
      // Unlike the line feeds around code, these marks do not end the sentence, and words_of
      // passes over them.
      prose[i] = '@';
      prose[end - 1] = '@';
      i = end;
      continue;
    }
    if (rest.starts_with("](")) {
      // The link's label stays in the prose; only the target between the parentheses is blanked.
      // Depth counts nested pairs, so "](a(b)c)" closes at its last parenthesis.
      std::size_t j = i + 2;
      int depth = 1;
      bool closed = false;
      while (j < n) {
        if (text[j] == '\\') {
          // Skips the escaped character whole, so an escaped parenthesis does not change the
          // depth.
          ++j;
          if (j < n) text::next_code_point(text, j);
          continue;
        }
        if (text[j] == '(') {
          ++depth;
        } else if (text[j] == ')' && --depth == 0) {
          closed = true;
          break;
        }
        ++j;
      }
      // Without a closing parenthesis nothing is blanked, and the scan moves on by one character.
      if (closed) {
        std::fill(prose.begin() + static_cast<std::ptrdiff_t>(i + 2),
                  prose.begin() + static_cast<std::ptrdiff_t>(j), ' ');
        i = j + 1;
        continue;
      }
    }
    text::next_code_point(text, i);
  }
  return out;
}

std::vector<std::string_view> split_sentences(std::string_view prose) {
  std::vector<std::string_view> out;
  std::size_t piece_begin = 0;
  const std::size_t n = prose.size();
  // Terminators are ASCII, so a byte scan never stops inside a character.
  for (std::size_t i = 0; i < n;) {
    const char c = prose[i];
    // A question mark is not a terminator. It stays in the clause, where claim_classes_in finds it
    // and rejects the claim.
    if (c == '.' || c == '!' || c == ';' || c == '\n') {
      // Closing emphasis goes with the sentence it ends: in "**Added.** Next" the cut falls after
      // the last "**".
      std::size_t end = i + 1;
      if (c != '\n') {
        while (end < n && (prose[end] == '*' || prose[end] == '_' || prose[end] == '~')) ++end;
      }
      claims_text_clauses_of_piece(prose, piece_begin, end, out);
      piece_begin = end;
      i = end;
      continue;
    }
    ++i;
  }
  if (piece_begin < n) claims_text_clauses_of_piece(prose, piece_begin, n, out);
  return out;
}

std::vector<std::string> sentence_tokens(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view w : words_of(text)) out.push_back(lower_full(w));
  return out;
}

ClassList claim_classes_in(std::string_view sentence, bool mutation,
                           const ClassList& request_classes) {
  // The refusals come first, so a question, hedge, future phrase or modal word outweighs a
  // completion verb in the same clause. State phrases refuse only when `mutation` is false.
  const std::string lower = lower_full(sentence);
  if (lower.find('?') != std::string::npos || contains_any(lower, HEDGE_PHRASES) ||
      contains_any(lower, FUTURE_PHRASES)) {
    return {};
  }
  if (!mutation && contains_any(lower, STATE_PHRASES)) return {};
  const std::vector<std::string_view> words = words_of(lower);
  if (claims_text_has_word(words, MODAL_WORDS)) return {};
  bool claim = claims_text_has_word(words, COMPLETION_VERBS);
  if (!claim) {
    static constexpr std::string_view kDone[] = {"done", "finished"};
    if (mutation) {
      // With `mutation`, "done" or "finished" may stand anywhere, and an image count with a
      // placement or board total is a claim without any completion verb.
      claim = claims_text_has_word(words, kDone) ||
              placement_count_in(sentence).kind != PlacementKind::none;
    } else {
      // Here "done" or "finished" must open the clause; a later one is not enough by itself.
      claim = !words.empty() && claims_text_is_one_of(words.front(), kDone);
    }
  }
  if (!claim) return {};
  ClassList classes = artifact_classes_in(sentence);
  // A claim that names no artifact, such as a bare "Done.", takes the classes of the request.
  // Without `mutation` it gives an empty list, the same as no claim.
  if (mutation && classes.empty()) return request_classes;
  return classes;
}

ClassList artifact_classes_in(std::string_view text) {
  std::string lower = lower_full(text);
  // These idioms contain class words, so they go before the word test: "take a look at the board"
  // must give the board but not the look.
  for (std::string_view phrase :
       {"take a look", "have a look", "look at", "note that", "worth noting"}) {
    std::string replaced;
    std::size_t from = 0;
    for (std::size_t at = lower.find(phrase); at != std::string::npos;
         at = lower.find(phrase, from)) {
      replaced.append(lower, from, at - from);
      // The blank keeps the words on both sides from joining into one.
      replaced += ' ';
      from = at + phrase.size();
    }
    replaced.append(lower, from);
    lower = std::move(replaced);
  }
  struct ClassWords {
    std::string_view cls;
    std::initializer_list<std::string_view> words;
  };
  static const ClassWords kTable[] = {
      {kClassBoard, {"board", "boards"}},
      {kClassLook, {"look", "looks"}},
      {kClassShotlist, {"shot", "shots", "shotlist", "shotlists"}},
      {kClassSlide, {"slide", "slides"}},
      {kClassImage,
       {"image", "images", "photo", "photos", "reference", "references", "tile", "tiles"}},
      {kClassFile, {"file", "files"}},
      {kClassNote, {"note", "notes"}},
      {kClassCarousel, {"carousel", "carousels"}},
      {kClassPost, {"post", "posts"}},
  };
  const std::vector<std::string_view> words = words_of(lower);
  ClassList out;
  // The result follows the order of the table, not the order of the words in the text.
  for (const ClassWords& row : kTable) {
    if (claims_text_has_word(words, row.words)) out.push_back(row.cls);
  }
  auto add = [&](std::string_view cls) {
    if (std::find(out.begin(), out.end(), cls) == out.end()) out.push_back(cls);
  };
  if (contains_any(lower, std::initializer_list<std::string_view>{"shot list", "shot lists"})) {
    add(kClassShotlist);
  }
  if (contains_any(lower, std::initializer_list<std::string_view>{"moodboard", "moodboards",
                                                                  "mood board", "mood boards"})) {
    // "moodboard" is one word and gives the mood class alone, while "mood board" also matches the
    // board row above.
    add(kClassMood);
  }
  return out;
}

std::optional<std::uint64_t> image_count_in(std::string_view text) {
  static constexpr std::string_view kSkipped[] = {"new", "real", "matching", "selected"};
  static constexpr std::string_view kImageWords[] = {"image", "images", "photo",     "photos",
                                                     "tile",  "tiles",  "reference", "references"};
  // Finds the first number that leads to an image word, with the skipped words allowed between.
  // "Added 3 new images" gives 3; in "2 boards and 5 photos" the 2 fails on "boards" and the
  // result is 5.
  const std::vector<std::string> tokens = sentence_tokens(text);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const auto number = claims_text_number(tokens[i]);
    if (!number) continue;
    std::size_t j = i + 1;
    while (j < tokens.size() && claims_text_is_one_of(tokens[j], kSkipped)) ++j;
    if (j < tokens.size() && claims_text_is_one_of(tokens[j], kImageWords)) return number;
  }
  return std::nullopt;
}

PlacementCount placement_count_in(std::string_view sentence) {
  const auto count = image_count_in(sentence);
  if (!count) return {};
  const std::string lower = lower_full(sentence);
  static constexpr std::string_view kTotalPhrases[] = {"now holds", "board holds", "board has",
                                                       "board contains", "there are"};
  if (lower.find("board") != std::string::npos && contains_any(lower, kTotalPhrases)) {
    return {*count, PlacementKind::board_total};
  }
  static constexpr std::string_view kPlaced[] = {"pinned", "placed", "copied",
                                                 "added",  "moved",  "sent"};
  for (const std::string& t : sentence_tokens(sentence)) {
    if (claims_text_is_one_of(t, kPlaced)) return {*count, PlacementKind::placement};
  }
  // The count is kept, but with this kind claim_classes_in does not take it as a claim.
  return {*count, PlacementKind::none};
}

}  // namespace zorv::agent
