#include "agent/internal/claims_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>

#include "core/text.hpp"
#include "core/unicode.hpp"

namespace zorv::agent {
namespace {

// text::next_code_point through a copy of the position, so that the byte loops below, which
// decode only the non-ASCII characters, keep their own position in a register.
char32_t claims_text_decode(std::string_view s, std::size_t& pos, bool* valid = nullptr) {
  std::size_t next = pos;
  const char32_t c = text::next_code_point(s, next, valid);
  pos = next;
  return c;
}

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
    claims_text_mask_block(out.prose, at, text.size());
    return text.size();
  }
  const std::size_t end = closing + close.size();
  claims_text_mask_block(out.prose, at, end);
  out.pending.push_back(text.substr(at, end - at));
  return end;
}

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

// text::trim, decoding characters only where an end is not ASCII.
std::string_view claims_text_trim(std::string_view s) {
  auto white = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t begin = 0;
  while (begin < s.size() && white(s[begin])) ++begin;
  if (begin < s.size() && static_cast<unsigned char>(s[begin]) >= 0x80) return text::trim(s);
  std::size_t end = s.size();
  while (end > begin && white(s[end - 1])) --end;
  if (end > begin && static_cast<unsigned char>(s[end - 1]) >= 0x80) {
    return text::trim_end(s.substr(begin, end - begin));
  }
  return s.substr(begin, end - begin);
}

// Trims a clause and strips leading list bullets, heading and quote marks.
std::string_view claims_text_clean_clause(std::string_view clause) {
  clause = claims_text_trim(clause);
  for (;;) {
    // A first token that starts with an ASCII byte other than a mark is no marker.
    if (clause.empty()) return clause;
    const char first = clause[0];
    if (static_cast<unsigned char>(first) < 0x80 && first != '#' && first != '*' &&
        first != '+' && first != '-' && first != '>') {
      return clause;
    }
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
    if (token_end == clause.size() || token_end == 0) return clause;
    if (!claims_text_is_marker_token(clause.substr(0, token_end))) return clause;
    clause.remove_prefix(token_end);
    clause.remove_prefix(claims_text_white_prefix(clause));
  }
}

// Byte classes of the phrase machine: letters (either case) 1..26, the apostrophe 27, the blank
// 28, the question mark 29; every other byte, all of multi-byte UTF-8 included, 0, which no phrase
// contains.
constexpr int kClaimsPhraseClasses = 30;
constexpr std::array<std::uint8_t, 256> kClaimsPhraseClassOf = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 26; ++c) {
    t['a' + c] = static_cast<std::uint8_t>(c + 1);
    t['A' + c] = static_cast<std::uint8_t>(c + 1);
  }
  t['\''] = 27;
  t[' '] = 28;
  t['?'] = 29;
  return t;
}();

// What the clause cut needs of an ASCII byte: white space, or kept in a conjunction's core
// (alphanumeric or the apostrophe).
enum : std::uint8_t { kClaimsWhite = 1, kClaimsKept = 2 };
constexpr std::array<std::uint8_t, 128> kClaimsAsciiCut = [] {
  std::array<std::uint8_t, 128> t{};
  for (char c : {'\t', '\n', '\v', '\f', '\r', ' '}) t[static_cast<unsigned char>(c)] = kClaimsWhite;
  for (int c = 0; c < 26; ++c) t['a' + c] = t['A' + c] = kClaimsKept;
  for (int c = 0; c < 10; ++c) t['0' + c] = kClaimsKept;
  t['\''] = kClaimsKept;
  return t;
}();

bool claims_text_ascii_alnum(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
}

enum : std::uint8_t {
  kClaimsHedge = 1,
  kClaimsFuture = 2,
  kClaimsState = 4,
  kClaimsQuestion = 8,
  kClaimsAside = 16,     // a phrase that artifact_classes_in blanks out before reading words
  kClaimsShotList = 32,  // the phrases of artifact_classes_in that name a class
  kClaimsMoodBoard = 64,
};
constexpr std::string_view kClaimsQuestionMark[] = {"?"};
constexpr std::string_view kClaimsAsidePhrases[] = {"take a look", "have a look", "look at",
                                                    "note that", "worth noting"};
constexpr std::string_view kClaimsShotListPhrases[] = {"shot list", "shot lists"};
constexpr std::string_view kClaimsMoodBoardPhrases[] = {"moodboard", "moodboards", "mood board",
                                                        "mood boards"};

// An automaton (Aho-Corasick) over lists of phrases, so that one walk over a text finds every
// phrase of the lists, ASCII letters matched without regard to case. Each state carries a small
// payload about the phrases that end there (suffixes included): the groups of their lists, or the
// length of the shortest.
class ClaimsPhraseMachine {
 public:
  struct List {
    std::span<const std::string_view> phrases;
    std::uint8_t group;
  };
  enum class Payload { groups, shortest };

  ClaimsPhraseMachine(std::initializer_list<List> lists, Payload payload) {
    add_state();
    for (const List& list : lists) {
      for (std::string_view p : list.phrases) add(p, list.group);
    }
    // Breadth first, so a state's fallback is complete before the state is.
    std::vector<std::uint16_t> fallback(groups_.size(), 0);
    std::vector<std::uint16_t> queue;
    for (int c = 0; c < kClaimsPhraseClasses; ++c) {
      std::uint16_t& to = next_[c];
      if (to == kNone) {
        to = 0;
      } else {
        queue.push_back(to);
      }
    }
    for (std::size_t q = 0; q < queue.size(); ++q) {
      const std::uint16_t s = queue[q];
      groups_[s] |= groups_[fallback[s]];
      shortest_[s] = shortest_of(shortest_[s], shortest_[fallback[s]]);
      for (int c = 0; c < kClaimsPhraseClasses; ++c) {
        std::uint16_t& to = next_[s * kClaimsPhraseClasses + c];
        const std::uint16_t via_fallback = next_[fallback[s] * kClaimsPhraseClasses + c];
        if (to == kNone) {
          to = via_fallback;
        } else {
          fallback[to] = via_fallback;
          queue.push_back(to);
        }
      }
    }
    // A state is kept as the offset of its row, an even number, so a step is one load; the low
    // bit tells whether it has a payload.
    if (groups_.size() * kClaimsPhraseClasses > 0xFFFE) std::abort();
    payload_.resize(groups_.size());
    for (std::size_t i = 0; i < groups_.size(); ++i) {
      payload_[i] = payload == Payload::groups ? groups_[i] : shortest_[i];
    }
    for (std::uint16_t& to : next_) {
      to = static_cast<std::uint16_t>(to * kClaimsPhraseClasses | (payload_[to] != 0 ? 1 : 0));
    }
  }

  // The next state; the start state is 0.
  std::uint16_t step(std::uint16_t s, unsigned char b) const {
    return next_[(s & ~1u) + kClaimsPhraseClassOf[b]];
  }
  // The groups, or the length of the shortest phrase, that end at the state; 0: none.
  std::uint8_t payload(std::uint16_t s) const {
    return (s & 1) != 0 ? payload_[s / kClaimsPhraseClasses] : 0;
  }

 private:
  static constexpr std::uint16_t kNone = 0xFFFF;

  static std::uint8_t shortest_of(std::uint8_t a, std::uint8_t b) {
    if (a == 0) return b;
    if (b == 0) return a;
    return std::min(a, b);
  }

  std::uint16_t add_state() {
    groups_.push_back(0);
    shortest_.push_back(0);
    next_.resize(next_.size() + kClaimsPhraseClasses, kNone);
    return static_cast<std::uint16_t>(groups_.size() - 1);
  }

  void add(std::string_view phrase, std::uint8_t group) {
    std::uint16_t s = 0;
    for (char ch : phrase) {
      const std::size_t slot =
          s * kClaimsPhraseClasses + kClaimsPhraseClassOf[static_cast<unsigned char>(ch)];
      if (next_[slot] == kNone) {
        const std::uint16_t fresh = add_state();
        next_[slot] = fresh;
      }
      s = next_[slot];
    }
    groups_[s] |= group;
    shortest_[s] = shortest_of(shortest_[s], static_cast<std::uint8_t>(phrase.size()));
  }

  std::vector<std::uint16_t> next_;
  std::vector<std::uint8_t> groups_;
  std::vector<std::uint8_t> shortest_;
  std::vector<std::uint8_t> payload_;
};

// The claim test's phrases: payload the groups found.
const ClaimsPhraseMachine& claims_sign_phrases() {
  static const ClaimsPhraseMachine machine(
      {{HEDGE_PHRASES, kClaimsHedge},
       {FUTURE_PHRASES, kClaimsFuture},
       {STATE_PHRASES, kClaimsState},
       {kClaimsQuestionMark, kClaimsQuestion},
       {kClaimsAsidePhrases, kClaimsAside},
       {kClaimsShotListPhrases, kClaimsShotList},
       {kClaimsMoodBoardPhrases, kClaimsMoodBoard}},
      ClaimsPhraseMachine::Payload::groups);
  return machine;
}

// The clause cut's phrases: payload the length of the shortest one ending here.
const ClaimsPhraseMachine& claims_cut_phrases() {
  static const ClaimsPhraseMachine machine(
      {{HEDGE_PHRASES, kClaimsHedge}, {FUTURE_PHRASES, kClaimsFuture}},
      ClaimsPhraseMachine::Payload::shortest);
  return machine;
}

enum : std::uint16_t { kClaimsModal = 1, kClaimsCompletion = 2, kClaimsDone = 4 };
// Above the class bits (claims_class_bit).
constexpr std::uint16_t kClaimsNumber = 1u << 12;
// The words image_count_in reads after a number: those it skips and those that name images; and
// the verbs of a placement.
constexpr std::uint16_t kClaimsSkipped = 1u << 13;
constexpr std::uint16_t kClaimsImageWord = 1u << 14;
constexpr std::uint16_t kClaimsPlaced = 1u << 15;
constexpr std::string_view kClaimsSkippedWords[] = {"new", "real", "matching", "selected"};
constexpr std::string_view kClaimsImageWords[] = {"image", "images", "photo",     "photos",
                                                  "tile",  "tiles",  "reference", "references"};
constexpr std::string_view kClaimsPlacedWords[] = {"pinned", "placed", "copied",
                                                   "added",  "moved",  "sent"};

char claims_text_ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr std::string_view kClaimsNumberWords[] = {
    "zero",    "one",     "two",       "three",    "four",     "five",    "six",
    "seven",   "eight",   "nine",      "ten",      "eleven",   "twelve",  "thirteen",
    "fourteen", "fifteen", "sixteen",  "seventeen", "eighteen", "nineteen", "twenty"};

struct ClaimsClassWords {
  std::string_view cls;
  std::initializer_list<std::string_view> words;
};
// The words that name each artifact class, in the order classes are reported.
const ClaimsClassWords kClaimsClassWords[] = {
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
// The bit of row `i` of kClaimsClassWords among a word's lists.
constexpr std::uint16_t claims_class_bit(std::size_t i) {
  return static_cast<std::uint16_t>(8u << i);
}

// The words of the modal, completion and done lists, of the class table and the number words.
const WordLists& claims_text_words() {
  static const WordLists table = [] {
    static constexpr std::string_view kDone[] = {"done", "finished"};
    WordLists t;
    t.add(MODAL_WORDS, kClaimsModal);
    t.add(COMPLETION_VERBS, kClaimsCompletion);
    t.add(kDone, kClaimsDone);
    for (std::size_t i = 0; i < std::size(kClaimsClassWords); ++i) {
      t.add(std::span<const std::string_view>(kClaimsClassWords[i].words.begin(),
                                              kClaimsClassWords[i].words.size()),
            claims_class_bit(i));
    }
    t.add(kClaimsNumberWords, kClaimsNumber);
    t.add(kClaimsSkippedWords, kClaimsSkipped);
    t.add(kClaimsImageWords, kClaimsImageWord);
    t.add(kClaimsPlacedWords, kClaimsPlaced);
    return t;
  }();
  return table;
}

std::uint16_t claims_text_word_lists(std::string_view word) {
  return static_cast<std::uint16_t>(claims_text_words().lists_of(word));
}

// Whether full lower case leaves the character `c` (the bytes `utf8`) as it is; an ill-formed
// sequence is not left as it is. Answers are kept per thread.
bool claims_text_lowers_to_itself(char32_t c, bool valid, std::string_view utf8) {
  struct Seen {
    char32_t c = 0;  // 0: empty slot
    bool same = false;
  };
  thread_local std::array<Seen, 256> seen;
  if (!valid) return false;
  Seen& slot = seen[(c * 2654435761u) >> 24 & 0xFF];
  if (slot.c != c) slot = {c, unicode::to_lower_full(utf8) == utf8};
  return slot.same;
}

bool claims_text_is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Full lower case of `s` into `out`, whose memory is reused for ASCII text.
void claims_text_lower_into(std::string& out, std::string_view s) {
  if (!claims_text_is_ascii(s)) {
    out = lower_full(s);
    return;
  }
  out.assign(s);
  for (char& c : out) c = claims_text_ascii_lower(c);
}

// What a clause holds for the claim test, read in one walk over its lower-cased text. The walk
// stops at the first sign that makes the clause no claim (a question mark, a hedge or future
// phrase, a modal word); what it read up to there is what a walk of the lower-cased text reads.
struct ClaimsTextSigns {
  std::uint8_t phrase_groups = 0;      // kClaimsQuestion for a question mark
  std::uint16_t word_lists = 0;        // of all words
  std::uint16_t first_word_lists = 0;  // of the first word
  bool lowered = true;                 // false: full lower case changes a character
};

// The signs of `text`, a lower-cased text or an ASCII one (its letters are matched without regard
// to case); the words are those of words_of. With `check_lowered`, a text that full lower case
// would change other than by ASCII letters is only reported as not lowered.
ClaimsTextSigns claims_text_signs(std::string_view text, bool check_lowered) {
  const ClaimsPhraseMachine& phrases = claims_sign_phrases();
  ClaimsTextSigns out;
  std::uint16_t state = 0;
  bool in_word = false;
  bool first_word = true;
  std::size_t word_begin = 0;
  auto end_word = [&](std::size_t at) {
    std::uint16_t lists = claims_text_word_lists(text.substr(word_begin, at - word_begin));
    // A word of digits may be a number too; so may one of digits and letters, which is no harm.
    if (text[word_begin] >= '0' && text[word_begin] <= '9') lists |= kClaimsNumber;
    out.word_lists |= lists;
    if (first_word) out.first_word_lists = lists;
    first_word = false;
    in_word = false;
    return (lists & kClaimsModal) == 0;
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const auto b = static_cast<unsigned char>(text[pos]);
    bool alnum;
    if (b < 0x80) {
      ++pos;
      state = phrases.step(state, b);
      if (const std::uint8_t groups = phrases.payload(state)) {
        out.phrase_groups |= groups;
        if ((groups & (kClaimsQuestion | kClaimsHedge | kClaimsFuture)) != 0) return out;
      }
      alnum = claims_text_ascii_alnum(b);
    } else {
      bool valid = false;
      const char32_t c = claims_text_decode(text, pos, &valid);
      if (check_lowered && !claims_text_lowers_to_itself(c, valid, text.substr(at, pos - at))) {
        out.lowered = false;
        return out;
      }
      alnum = unicode::is_alphanumeric(c);
      state = 0;
    }
    if (alnum && !in_word) {
      word_begin = at;
      in_word = true;
    } else if (!alnum && in_word && !end_word(at)) {
      return out;
    }
  }
  if (in_word) end_word(text.size());
  return out;
}

// The classes named by words of the lists `named` and by the phrases of `phrases`, in the order of
// artifact_classes_in.
ClassList claims_text_classes(std::uint16_t named, std::uint8_t phrases) {
  ClassList out;
  for (std::size_t i = 0; i < std::size(kClaimsClassWords); ++i) {
    if (named & claims_class_bit(i)) out.push_back(kClaimsClassWords[i].cls);
  }
  auto add = [&](std::string_view cls) {
    if (std::find(out.begin(), out.end(), cls) == out.end()) out.push_back(cls);
  };
  if (phrases & kClaimsShotList) add(kClassShotlist);
  if (phrases & kClaimsMoodBoard) add(kClassMood);
  return out;
}

struct ClaimsTextWord {
  std::size_t begin;  // in the piece
  std::size_t end;
  std::uint8_t conjunction;
};

enum : std::uint8_t { kClaimsNotConjunction, kClaimsCutting, kClaimsAnd };

// A white-space word without the characters at either end that are neither alphanumeric nor an
// apostrophe.
std::string_view claims_text_core(std::string_view word) {
  auto kept = [](char32_t c) { return c == U'\'' || unicode::is_alphanumeric(c); };
  std::size_t first = word.size();
  for (std::size_t pos = 0; pos < word.size();) {
    const std::size_t at = pos;
    const auto b = static_cast<unsigned char>(word[pos]);
    if (b < 0x80 ? (++pos, kClaimsAsciiCut[b] == kClaimsKept)
                 : kept(claims_text_decode(word, pos))) {
      first = at;
      break;
    }
  }
  if (first == word.size()) return {};
  // From the end while the bytes are ASCII; at any other byte, forward from the first kept one.
  std::size_t last = word.size();
  while (last > first) {
    const auto b = static_cast<unsigned char>(word[last - 1]);
    if (b >= 0x80) {
      std::size_t end = first;
      for (std::size_t pos = first; pos < word.size();) {
        if (kept(claims_text_decode(word, pos))) end = pos;
      }
      return word.substr(first, end - first);
    }
    if (kClaimsAsciiCut[b] == kClaimsKept) break;
    --last;
  }
  return word.substr(first, last - first);
}

// The conjunction a white-space word is, once the characters that are neither alphanumeric nor an
// apostrophe are stripped from both ends and ASCII is lower-cased.
std::uint8_t claims_text_conjunction(std::string_view core) {
  auto is = [&](std::string_view lower) {
    for (std::size_t i = 0; i < lower.size(); ++i) {
      if (claims_text_ascii_lower(core[i]) != lower[i]) return false;
    }
    return true;
  };
  switch (core.size()) {
    case 3:
      if (is("and")) return kClaimsAnd;
      return is("but") || is("yet") ? kClaimsCutting : kClaimsNotConjunction;
    case 7:
      return is("however") ? kClaimsCutting : kClaimsNotConjunction;
    case 8:
      return is("although") ? kClaimsCutting : kClaimsNotConjunction;
    default:
      return kClaimsNotConjunction;
  }
}

// Where the last hedge or future phrase of the words joined with one blank (ASCII lower-cased)
// starts, counting from the start of words[from], and the index of the last word with a modal
// word among its words_of pieces; npos for none. Only words from `from` on are read.
struct ClaimsTextRest {
  std::size_t last_phrase = std::string_view::npos;
  std::size_t last_modal_word = std::string_view::npos;
};

ClaimsTextRest claims_text_rest(std::string_view piece, const std::vector<ClaimsTextWord>& words,
                                std::size_t from) {
  const ClaimsPhraseMachine& phrases = claims_cut_phrases();
  ClaimsTextRest out;
  std::size_t joined = 0;
  std::uint16_t state = 0;
  auto feed = [&](unsigned char b) {
    state = phrases.step(state, b);
    ++joined;
    if (const std::uint8_t len = phrases.payload(state)) {
      const std::size_t at = joined - len;
      if (out.last_phrase == std::string_view::npos || at > out.last_phrase) out.last_phrase = at;
    }
  };
  for (std::size_t k = from; k < words.size(); ++k) {
    if (k > from) feed(' ');
    const std::string_view w = piece.substr(words[k].begin, words[k].end - words[k].begin);
    bool modal = false;
    bool in_piece = false;
    std::size_t piece_begin = 0;
    for (std::size_t pos = 0; pos < w.size();) {
      const std::size_t at = pos;
      const auto b = static_cast<unsigned char>(w[pos]);
      bool alnum;
      if (b < 0x80) {
        ++pos;
        alnum = claims_text_ascii_alnum(b);
      } else {
        alnum = unicode::is_alphanumeric(claims_text_decode(w, pos));
      }
      for (std::size_t i = at; i < pos; ++i) feed(static_cast<unsigned char>(w[i]));
      if (alnum && !in_piece) {
        piece_begin = at;
        in_piece = true;
      } else if (!alnum && in_piece) {
        modal |= (claims_text_word_lists(w.substr(piece_begin, at - piece_begin)) & kClaimsModal) != 0;
        in_piece = false;
      }
    }
    if (in_piece) modal |= (claims_text_word_lists(w.substr(piece_begin)) & kClaimsModal) != 0;
    if (modal) out.last_modal_word = k;
  }
  return out;
}

// Cuts one piece (a terminated stretch of the prose) into clauses and appends them. One walk over
// the piece finds its white-space words and the conjunctions among them; only a piece with an
// "and" that might cut has the rest of its words read for hedges, plans and modal words. `words`
// is scratch space kept between pieces.
void claims_text_clauses_of_piece(std::string_view prose, std::size_t piece_begin,
                                  std::size_t piece_end, std::vector<ClaimsTextWord>& words,
                                  std::vector<std::string_view>& out) {
  const std::string_view piece = prose.substr(piece_begin, piece_end - piece_begin);
  words.clear();
  constexpr std::size_t kNone = std::string_view::npos;
  std::size_t first_and = kNone;
  const std::size_t n = piece.size();
  // Whether the character at `pos` is white space; `next` is set past it.
  auto white_at = [&](std::size_t pos, std::size_t& next) {
    const auto b = static_cast<unsigned char>(piece[pos]);
    if (b < 0x80) {
      next = pos + 1;
      return kClaimsAsciiCut[b] == kClaimsWhite;
    }
    next = pos;
    return text::is_white_space(claims_text_decode(piece, next));
  };
  for (std::size_t pos = 0; pos < n;) {
    std::size_t next = pos;
    if (white_at(pos, next)) {
      pos = next;
      continue;
    }
    const std::size_t begin = pos;
    pos = next;
    while (pos < n && !white_at(pos, next)) pos = next;
    const std::uint8_t conjunction = claims_text_conjunction(claims_text_core(piece.substr(begin, pos - begin)));
    if (conjunction == kClaimsAnd && first_and == kNone && !words.empty()) first_and = words.size();
    words.push_back({begin, pos, conjunction});
  }
  if (words.empty()) return;
  // joined_at of words[k] less that of words[from] is the bytes of words[from, k) and a blank
  // after each.
  ClaimsTextRest rest;
  std::size_t rest_from = kNone;
  std::size_t joined_at_next = 0;  // of words[k + 1], counted from words[rest_from]
  if (first_and != kNone && first_and + 1 < words.size()) {
    rest_from = first_and + 1;
    rest = claims_text_rest(piece, words, rest_from);
  }

  auto emit = [&](std::size_t begin, std::size_t end) {
    const std::string_view clause = claims_text_clean_clause(
        prose.substr(piece_begin + begin, end - begin));
    if (!clause.empty()) out.push_back(clause);
  };
  constexpr std::size_t kNoClause = std::string_view::npos;
  std::size_t clause_begin = kNoClause;
  std::size_t clause_words = 0;
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (rest_from != kNone && k + 1 > rest_from && k + 1 < words.size()) {
      joined_at_next += words[k].end - words[k].begin + 1;
    }
    if (clause_words >= 1) {
      bool cut = words[k].conjunction == kClaimsCutting;
      if (!cut && words[k].conjunction == kClaimsAnd && k + 1 < words.size()) {
        // The rest after "and" hedges, plans or holds a modal word.
        cut = (rest.last_phrase != kNone && rest.last_phrase >= joined_at_next) ||
              (rest.last_modal_word != kNone && rest.last_modal_word >= k + 1);
      }
      if (cut) {
        emit(clause_begin, words[k].begin);
        clause_begin = kNoClause;
        clause_words = 0;
        continue;
      }
    }
    if (clause_begin == kNoClause) clause_begin = words[k].begin;
    ++clause_words;
  }
  if (clause_begin != kNoClause) emit(clause_begin, piece.size());
}

std::optional<std::uint64_t> claims_text_number(std::string_view token) {
  if (!token.empty() && std::all_of(token.begin(), token.end(),
                                    [](char c) { return c >= '0' && c <= '9'; })) {
    std::uint64_t v = 0;
    const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
    if (ec != std::errc() || ptr != token.data() + token.size()) return std::nullopt;
    return v;
  }
  for (std::size_t i = 0; i < std::size(kClaimsNumberWords); ++i) {
    if (token == kClaimsNumberWords[i]) return i;
  }
  return std::nullopt;
}

// ASCII `word` equals the lower-case `lower` but for the case of its letters.
bool claims_text_iequals(std::string_view word, std::string_view lower) {
  if (word.size() != lower.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (claims_text_ascii_lower(word[i]) != lower[i]) return false;
  }
  return true;
}

// The lists of a word of words_of, fully lower-cased. A list word is ASCII, so a word whose lower
// case keeps other characters is in none.
std::uint16_t claims_text_lists_of_word(std::string_view word) {
  if (claims_text_is_ascii(word)) return claims_text_word_lists(word);
  return claims_text_word_lists(lower_full(word));
}

// The number a word of sentence_tokens stands for, read from the word before lower-casing;
// `lists` is claims_text_lists_of_word(word).
std::optional<std::uint64_t> claims_text_number_of_word(std::string_view word,
                                                        std::uint16_t lists) {
  if (!claims_text_is_ascii(word)) return claims_text_number(lower_full(word));
  if (!word.empty() && word[0] >= '0' && word[0] <= '9') return claims_text_number(word);
  if (!(lists & kClaimsNumber)) return std::nullopt;
  for (std::size_t i = 0; i < std::size(kClaimsNumberWords); ++i) {
    if (claims_text_iequals(word, kClaimsNumberWords[i])) return i;
  }
  return std::nullopt;
}

// Calls `f` with each word of words_of(s) in order until it answers false.
template <class F>
void claims_text_each_word(std::string_view s, F&& f) {
  std::size_t begin = 0;
  bool in_word = false;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t at = pos;
    const auto b = static_cast<unsigned char>(s[pos]);
    bool alnum;
    if (b < 0x80) {
      ++pos;
      alnum = claims_text_ascii_alnum(b);
    } else {
      alnum = unicode::is_alphanumeric(claims_text_decode(s, pos));
    }
    if (alnum && !in_word) {
      begin = at;
      in_word = true;
    } else if (!alnum && in_word) {
      if (!f(s.substr(begin, at - begin))) return;
      in_word = false;
    }
  }
  if (in_word) f(s.substr(begin));
}

}  // namespace

void WordLists::add(std::span<const std::string_view> words, std::uint32_t bit) {
  for (std::string_view w : words) {
    if (w.size() < kShortest || w.size() > kLongest || w[0] < 'a' || w[0] > 'z') std::abort();
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const Entry& e) { return e.word == w; });
    if (it != entries_.end()) {
      it->lists |= bit;
    } else {
      entries_.push_back({w, bit});
    }
  }
  std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
    return slot(a.word.size(), a.word[0]) < slot(b.word.size(), b.word[0]);
  });
  ranges_.fill({0, 0});
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    auto& [begin, end] = ranges_[slot(entries_[i].word.size(), entries_[i].word[0])];
    if (begin == end) begin = static_cast<std::uint16_t>(i);
    end = static_cast<std::uint16_t>(i + 1);
  }
}

std::uint32_t WordLists::lists_of(std::string_view word) const {
  if (word.size() < kShortest || word.size() > kLongest) return 0;
  const char first = claims_text_ascii_lower(word[0]);
  if (first < 'a' || first > 'z') return 0;
  const auto [begin, end] = ranges_[slot(word.size(), first)];
  for (std::size_t i = begin; i < end; ++i) {
    const std::string_view w = entries_[i].word;
    std::size_t k = 1;
    while (k < w.size() && claims_text_ascii_lower(word[k]) == w[k]) ++k;
    if (k == w.size()) return entries_[i].lists;
  }
  return 0;
}

std::vector<std::string_view> words_of(std::string_view s) {
  std::vector<std::string_view> out;
  claims_text_each_word(s, [&](std::string_view w) {
    out.push_back(w);
    return true;
  });
  return out;
}

std::string lower_full(std::string_view s) { return unicode::to_lower_full(s); }

namespace {

// The first bytes of what prose_and_pending_actions masks: code, action and tool-call blocks,
// URLs and link targets.
constexpr std::array<bool, 256> kClaimsProseMarkStart = [] {
  std::array<bool, 256> t{};
  for (char c : {'`', '~', '<', 'h', ']'}) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

}  // namespace

ProseAndPending prose_and_pending_actions(std::string_view text) {
  ProseAndPending out{std::string(text), {}};
  std::string& prose = out.prose;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    const std::string_view rest = text.substr(i);
    // 'h' starts many words; most are no URL.
    if (c == 'h' && !rest.starts_with("http")) {
      ++i;
      while (i < n && !kClaimsProseMarkStart[static_cast<unsigned char>(text[i])]) ++i;
      continue;
    }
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
      while (end > i && (text[end - 1] == '.' || text[end - 1] == ',' || text[end - 1] == '!' ||
                         text[end - 1] == ';')) {
        --end;
      }
      std::fill(prose.begin() + static_cast<std::ptrdiff_t>(i),
                prose.begin() + static_cast<std::ptrdiff_t>(end), ' ');
      prose[i] = '@';
      prose[end - 1] = '@';
      i = end;
      continue;
    }
    if (rest.starts_with("](")) {
      std::size_t j = i + 2;
      int depth = 1;
      bool closed = false;
      while (j < n) {
        if (text[j] == '\\') {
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
      if (closed) {
        std::fill(prose.begin() + static_cast<std::ptrdiff_t>(i + 2),
                  prose.begin() + static_cast<std::ptrdiff_t>(j), ' ');
        i = j + 1;
        continue;
      }
    }
    // Every mark above starts with an ASCII byte, and no UTF-8 sequence, not even an ill-formed
    // one, holds an ASCII byte inside: the next one that can start a mark is the next candidate.
    ++i;
    while (i < n && !kClaimsProseMarkStart[static_cast<unsigned char>(text[i])]) ++i;
  }
  return out;
}

std::vector<std::string_view> split_sentences(std::string_view prose) {
  std::vector<std::string_view> out;
  for_each_sentence(prose, [&](std::string_view sentence) {
    out.push_back(sentence);
    return true;
  });
  return out;
}

namespace {

// The bytes that end a piece of the prose; all ASCII, so a byte scan never stops inside a
// character.
constexpr std::array<bool, 256> kClaimsPieceEnd = [] {
  std::array<bool, 256> t{};
  for (char c : {'.', '!', ';', '\n'}) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// Whether the claim test (claim_classes_in) of any clause of `piece` could find a claim. A clause
// is a stretch of the piece's words, and the test reads a claim only with a word of the
// completion or done lists or, for a mutation, a number and a word that names images: a piece
// with none of them holds no claim. The words are those claims_text_signs reads; a piece with a
// character that full lower case changes (read by the test in lower case) may always claim.
bool claims_piece_may_claim(std::string_view piece, bool mutation) {
  if (!claims_text_is_ascii(piece)) {
    for (std::size_t pos = 0; pos < piece.size();) {
      const std::size_t at = pos;
      if (static_cast<unsigned char>(piece[pos]) < 0x80) {
        ++pos;
        continue;
      }
      bool valid = false;
      const char32_t c = claims_text_decode(piece, pos, &valid);
      if (!claims_text_lowers_to_itself(c, valid, piece.substr(at, pos - at))) return true;
    }
  }
  constexpr std::uint16_t kCount = kClaimsNumber | kClaimsImageWord;
  std::uint16_t lists = 0;
  claims_text_each_word(piece, [&](std::string_view word) {
    lists |= claims_text_word_lists(word);
    if (word[0] >= '0' && word[0] <= '9') lists |= kClaimsNumber;
    return true;
  });
  if ((lists & (kClaimsCompletion | kClaimsDone)) != 0) return true;
  return mutation && (lists & kCount) == kCount;
}

// The sentences of the prose in order, piece by piece; with `may_claim`, pieces that answer
// false are passed over.
void claims_each_sentence(std::string_view prose, const std::optional<bool>& mutation,
                          const std::function<bool(std::string_view)>& on_sentence) {
  std::vector<ClaimsTextWord> words;
  std::vector<std::string_view> clauses;
  std::size_t piece_begin = 0;
  const std::size_t n = prose.size();
  // Each piece's clauses go out before the next piece is read, while its bytes are in cache.
  auto piece = [&](std::size_t end) {
    if (mutation &&
        !claims_piece_may_claim(prose.substr(piece_begin, end - piece_begin), *mutation)) {
      piece_begin = end;
      return true;
    }
    clauses.clear();
    claims_text_clauses_of_piece(prose, piece_begin, end, words, clauses);
    piece_begin = end;
    // A loop rather than std::all_of, which would copy the callback for every piece.
    for (std::string_view clause : clauses) {
      if (!on_sentence(clause)) return false;
    }
    return true;
  };
  for (std::size_t i = 0; i < n;) {
    while (i < n && !kClaimsPieceEnd[static_cast<unsigned char>(prose[i])]) ++i;
    if (i == n) break;
    std::size_t end = i + 1;
    if (prose[i] != '\n') {
      while (end < n && (prose[end] == '*' || prose[end] == '_' || prose[end] == '~')) ++end;
    }
    if (!piece(end)) return;
    i = end;
  }
  if (piece_begin < n) piece(n);
}

}  // namespace

void for_each_sentence(std::string_view prose,
                       const std::function<bool(std::string_view)>& on_sentence) {
  claims_each_sentence(prose, std::nullopt, on_sentence);
}

void for_each_claim_sentence(std::string_view prose, bool mutation,
                             const std::function<bool(std::string_view)>& on_sentence) {
  claims_each_sentence(prose, mutation, on_sentence);
}

std::vector<std::string> sentence_tokens(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view w : words_of(text)) out.push_back(lower_full(w));
  return out;
}

bool token_is_one_of(std::string_view word, std::span<const std::string_view> list) {
  if (!claims_text_is_ascii(word)) return claims_text_is_one_of(lower_full(word), list);
  return std::any_of(list.begin(), list.end(),
                     [&](std::string_view w) { return claims_text_iequals(word, w); });
}

bool tokens_have(std::string_view text, std::span<const std::string_view> list) {
  const std::vector<std::string_view> words = words_of(text);
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return token_is_one_of(w, list); });
}

ClassList claim_classes_in(std::string_view sentence, bool mutation,
                           const ClassList& request_classes) {
  // The signs match ASCII letters of either case, so only a sentence with other characters that
  // lower case changes needs its lower-cased copy.
  ClaimsTextSigns signs = claims_text_signs(sentence, true);
  const bool as_is = signs.lowered;
  if (!as_is) signs = claims_text_signs(lower_full(sentence), false);
  if ((signs.phrase_groups & (kClaimsQuestion | kClaimsHedge | kClaimsFuture)) != 0) return {};
  if (!mutation && (signs.phrase_groups & kClaimsState) != 0) return {};
  if (signs.word_lists & kClaimsModal) return {};
  bool claim = (signs.word_lists & kClaimsCompletion) != 0;
  if (!claim) {
    if (mutation) {
      // A sentence read as is states no count of images unless it holds a number and a word
      // that names images.
      constexpr std::uint16_t kCount = kClaimsNumber | kClaimsImageWord;
      claim = (signs.word_lists & kClaimsDone) != 0 ||
              ((!as_is || (signs.word_lists & kCount) == kCount) &&
               placement_count_in(sentence).kind != PlacementKind::none);
    } else {
      claim = (signs.first_word_lists & kClaimsDone) != 0;
    }
  }
  if (!claim) return {};
  // The walk above read what artifact_classes_in reads, unless an aside phrase must first be
  // blanked out of the text.
  ClassList classes = (signs.phrase_groups & kClaimsAside) != 0
                          ? artifact_classes_in(sentence)
                          : claims_text_classes(signs.word_lists, signs.phrase_groups);
  if (mutation && classes.empty()) return request_classes;
  return classes;
}

ClassList artifact_classes_in(std::string_view text) {
  // A claim of a long reply reads its classes here; the lower-cased copy reuses the thread's
  // buffer.
  thread_local std::string lower;
  claims_text_lower_into(lower, text);
  for (std::string_view phrase : kClaimsAsidePhrases) {
    std::size_t at = lower.find(phrase);
    if (at == std::string::npos) continue;
    std::string replaced;
    std::size_t from = 0;
    for (; at != std::string::npos; at = lower.find(phrase, from)) {
      replaced.append(lower, from, at - from);
      replaced += ' ';
      from = at + phrase.size();
    }
    replaced.append(lower, from);
    lower = std::move(replaced);
  }
  std::uint16_t named = 0;
  claims_text_each_word(lower, [&](std::string_view w) {
    named |= claims_text_word_lists(w);
    return true;
  });
  std::uint8_t phrases = 0;
  if (contains_any(lower, kClaimsShotListPhrases)) phrases |= kClaimsShotList;
  if (contains_any(lower, kClaimsMoodBoardPhrases)) phrases |= kClaimsMoodBoard;
  return claims_text_classes(named, phrases);
}

std::optional<std::uint64_t> image_count_in(std::string_view text) {
  // The last number read, while only skipped words follow it.
  std::optional<std::uint64_t> number;
  std::optional<std::uint64_t> found;
  claims_text_each_word(text, [&](std::string_view w) {
    const std::uint16_t lists = claims_text_lists_of_word(w);
    if (number) {
      if (lists & kClaimsSkipped) return true;
      if (lists & kClaimsImageWord) {
        found = number;
        return false;
      }
    }
    number = claims_text_number_of_word(w, lists);
    return true;
  });
  return found;
}

PlacementCount placement_count_in(std::string_view sentence) {
  const auto count = image_count_in(sentence);
  if (!count) return {};
  thread_local std::string lower;
  claims_text_lower_into(lower, sentence);
  static constexpr std::string_view kTotalPhrases[] = {"now holds", "board holds", "board has",
                                                       "board contains", "there are"};
  if (lower.find("board") != std::string::npos && contains_any(lower, kTotalPhrases)) {
    return {*count, PlacementKind::board_total};
  }
  bool placed = false;
  claims_text_each_word(sentence, [&](std::string_view w) {
    placed = (claims_text_lists_of_word(w) & kClaimsPlaced) != 0;
    return !placed;
  });
  if (placed) return {*count, PlacementKind::placement};
  return {*count, PlacementKind::none};
}

}  // namespace zorv::agent
