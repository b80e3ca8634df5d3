/*
 * Decides from the wording of a message alone whether it asks for local execution or, in
 * coding-agent mode, for coding work. The message is lowercased, checked for its address, and
 * reduced by visible_text and joined_words to one line without quoted material. Refusals are then
 * tested on that whole line, so a single negation outweighs any request beside it. Only after that
 * is the line cut into clauses, and the first one clause_admits accepts makes the answer true. The
 * word lists are lowercase and matched literally, so the order of these steps matters.
 */
#include "orchestrator/execution_request.hpp"

#include <array>
#include <vector>

#include "core/text.hpp"
#include "core/unicode.hpp"

namespace zorv::orchestrator {

namespace {

using Words = std::string_view;

// The spaces make the token a word of its own next to any text, and the name must match the entry
// in kRunObjects, which lets "run `ls`" count as naming something to run.
constexpr Words kSnippet = " execution_snippet ";

// The variants with "the" are needed because a tool term must follow the opener directly: after
// "do not use " the rest of "do not use the terminal" is "the terminal", which starts with no
// term.
constexpr std::array<Words, 8> kNegatingOpeners = {"no ",         "without ",     "do not use ",   "do not use the ",
                                                   "do not run ", "do not run the ", "never use ", "never use the "};
constexpr std::array<Words, 8> kToolTerms = {"shell",         "terminal",   "bash",          "powershell",
                                             "local commands", "commands on my computer", "coding agents",
                                             "external agents"};
constexpr std::array<Words, 5> kExplainOpeners = {"explain ", "review ", "summarize ", "translate ", "what does "};
// Searched in the text whose contractions were not expanded, hence both the "do not" and "don't"
// spellings.
constexpr std::array<Words, 9> kGlobalNegations = {
    "without running",      "without executing",  "do not run any",         "don't run any",
    "do not execute any",   "don't execute any",  "do not run the command", "don't run the command",
    "do not run commands"};
constexpr std::array<Words, 8> kSkippedOpeners = {"do not ", "don't ", "never ", "without ",
                                                  "explain ", "review ", "summarize ", "translate "};
constexpr std::array<Words, 6> kSkippedMentions = {"document says", "website says", "page says",
                                                   "illustration",  "painting",     "mockup"};
constexpr std::array<Words, 17> kVerbs = {"run ",   "execute ", "use ",     "check ",    "inspect ", "fix ",
                                          "install ", "create ", "write ",  "list ",     "find ",    "help me ",
                                          "help with ", "debug ", "test ",  "build ",    "open "};
constexpr std::array<Words, 5> kCodingVerbs = {"implement ", "refactor ", "patch ", "dispatch ", "ask "};
// The spaces around each entry make it match whole words of padded_tokens' output only: " shell "
// is not found in " check shellfish ".
constexpr std::array<Words, 12> kMachineTargets = {
    " shell ",         " terminal ",         " powershell ",    " command line ",
    " local command ", " local script ",     " on my computer ", " on this computer ",
    " on my machine ", " on this machine ",  " bash ",          " cmd "};
constexpr std::array<Words, 3> kRunObjects = {" execution_snippet ", " command ", " script "};
constexpr std::array<Words, 14> kCodingTargets = {
    " code ",   " coding ", " repository ", " repo ",        " script ",       " function ",   " python ",
    " typescript ", " rust ", " codex ",    " claude code ", " cursor agent ", " gemini cli ", " pi agent "};

template <std::size_t N>
bool starts_with_any(std::string_view s, const std::array<Words, N>& list) {
  for (auto w : list)
    if (s.starts_with(w)) return true;
  return false;
}
template <std::size_t N>
bool contains_any(std::string_view s, const std::array<Words, N>& list) {
  for (auto w : list)
    if (s.find(w) != std::string_view::npos) return true;
  return false;
}

// `from` must not be empty, or the search would never advance. Inserted text is not searched again
// within the same call.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out += to;
  }
  out.append(s, pos);
  s = std::move(out);
}

bool is_letter_or_digit(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return unicode::is_alphanumeric(c);
}

// The message after the address check; false when it is addressed to someone else.
bool strip_address(std::string_view& text) {
  // Expects lowercase text without leading white space. "@zorv, run it" leaves "run it", while
  // "@zorvo run it" is refused because a comma or white space must follow the name.
  if (!text.starts_with('@')) return true;
  if (!text.starts_with("@zorv")) return false;
  std::size_t pos = 5;
  // A bare mention has no request in it, so it is refused.
  if (pos >= text.size()) return false;
  {
    std::size_t next = pos;
    const char32_t c = text::next_code_point(text, next);
    if (c != U',' && !text::is_white_space(c)) return false;
  }
  while (pos < text.size()) {
    std::size_t next = pos;
    const char32_t c = text::next_code_point(text, next);
    if (c != U',' && !text::is_white_space(c)) break;
    pos = next;
  }
  text.remove_prefix(pos);
  // A second mention right after the first, as in "@zorv @sam", addresses someone else too.
  return !text.starts_with('@');
}

enum class Span { None, Double, Curly, Single, Backtick };

// Fenced blocks become one snippet token, quoted lines vanish, quoted and backtick spans are
// blanked (a backtick span leaves a snippet token); an open span carries to the next line.
std::string visible_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 32);
  bool fenced = false;
  Span span = Span::None;
  std::size_t start = 0;
  // The bound is inclusive so that an empty last line still gets its pass; `start` then becomes
  // size + 1 and ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    start = end + 1;

    const std::string_view lead = text::trim_start(line);
    if (lead.starts_with("```") || lead.starts_with("~~~")) {
      // Only the opening fence leaves a token, so a block counts once; a fence that is not closed
      // hides the rest of the message.
      if (!fenced) out += kSnippet;
      fenced = !fenced;
      continue;
    }
    if (fenced || lead.starts_with('>')) continue;

    // Starting each line at 0 lets an apostrophe at the start of a line open a quotation.
    char32_t previous = 0;
    for (std::size_t pos = 0; pos < line.size();) {
      const std::size_t at = pos;
      const char32_t c = text::next_code_point(line, pos);
      if (span != Span::None) {
        // Only the mark matching the open span closes it, so a double quote inside backticks has
        // no effect.
        const bool closes = (span == Span::Double && c == U'"') || (span == Span::Curly && c == U'\u201d') ||
                            (span == Span::Single && c == U'\'') || (span == Span::Backtick && c == U'`');
        if (closes) span = Span::None;
        out += ' ';
      } else if (c == U'"') {
        span = Span::Double;
        out += ' ';
      } else if (c == U'\u201c') {
        span = Span::Curly;
        out += ' ';
      } else if (c == U'\'' && !is_letter_or_digit(previous)) {
        span = Span::Single;
        out += ' ';
      } else if (c == U'`') {
        span = Span::Backtick;
        out += kSnippet;
      } else {
        out.append(line, at, pos - at);
      }
      previous = c;
    }
    out += ' ';
  }
  return out;
}

// The words of `text` (split at white space) joined with single spaces.
std::string joined_words(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_word = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const char32_t c = text::next_code_point(text, pos);
    if (text::is_white_space(c)) {
      in_word = false;
      continue;
    }
    if (!in_word && !out.empty()) out += ' ';
    in_word = true;
    out.append(text, at, pos - at);
  }
  return out;
}

// " " + the clause's tokens (runs of letters, digits and underscores) joined with spaces + " ".
std::string padded_tokens(std::string_view k) {
  std::string out = " ";
  bool in_token = false;
  for (std::size_t pos = 0; pos < k.size();) {
    const std::size_t at = pos;
    const char32_t c = text::next_code_point(k, pos);
    // The underscore counts as part of a token so that execution_snippet stays whole, while other
    // punctuation separates: "repo/code" gives " repo code ".
    if (c == U'_' || is_letter_or_digit(c)) {
      if (!in_token && out.size() > 1) out += ' ';
      in_token = true;
      out.append(k, at, pos - at);
    } else {
      in_token = false;
    }
  }
  out += ' ';
  return out;
}

// A clause must begin with a verb once its polite opening is gone, and must name a target anywhere
// in it. Coding mode adds verbs but accepts only coding targets.
bool clause_admits(std::string_view clause, bool coding_agent) {
  const std::string_view k = strip_polite(clause);
  if (starts_with_any(k, kSkippedOpeners) || contains_any(k, kSkippedMentions)) return false;
  const bool verb = starts_with_any(k, kVerbs) || (coding_agent && starts_with_any(k, kCodingVerbs));
  if (!verb) return false;
  const std::string padded = padded_tokens(k);
  if (coding_agent) return contains_any(padded, kCodingTargets);
  if (contains_any(padded, kMachineTargets)) return true;
  // A bare "script" or "command" is enough only after "run" or "execute": "run the script" passes,
  // "check the script" does not.
  return (k.starts_with("run ") || k.starts_with("execute ")) && contains_any(padded, kRunObjects);
}

}  // namespace

std::string_view strip_polite(std::string_view text) {
  std::string_view s = text::trim(text);
  // "please " is listed twice to catch it on either side of the question: "could you please run
  // it" loses "could you " and then the last "please ".
  for (std::string_view prefix : {"please ", "can you ", "could you ", "would you ", "please "}) {
    if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  }
  return s;
}

bool request_authorizes_execution(std::string_view message, bool coding_agent) {
  const std::string lowered = text::to_ascii_lowercase(message);
  std::string_view text = text::trim_start(lowered);
  if (!strip_address(text)) return false;

  const std::string joined = joined_words(visible_text(text));

  std::string replaced = joined;
  replace_all(replaced, "don't ", "do not ");
  replace_all(replaced, "don\u2019t ", "do not ");
  for (auto opener : kNegatingOpeners) {
    // Each hit is tested and the search moves on by one byte, so a harmless "no " early on does
    // not hide a later negation.
    for (std::size_t pos = 0; (pos = replaced.find(opener, pos)) != std::string::npos; ++pos) {
      const std::string_view rest = std::string_view(replaced).substr(pos + opener.size());
      if (starts_with_any(rest, kToolTerms)) return false;
    }
  }

  // With a colon, what follows is taken as the material to explain, so the whole message is
  // refused. Without one, only the clause with that opener is skipped: "explain the log and run
  // the script" is still admitted by its second clause.
  if (starts_with_any(strip_polite(joined), kExplainOpeners) && joined.find(':') != std::string::npos) return false;
  if (contains_any(joined, kGlobalNegations)) return false;

  std::string clauses = joined;
  // The space kept in ". " lets the next joiner match: "a and then b" becomes "a. then b" and then
  // "a.. b", whose empty middle clause admits nothing.
  for (std::string_view joiner : {" and ", " then ", " but "}) replace_all(clauses, joiner, ". ");
  std::size_t start = 0;
  const std::string_view all(clauses);
  while (start <= all.size()) {
    const std::size_t end = std::min(all.find_first_of(".,!?;", start), all.size());
    if (clause_admits(all.substr(start, end - start), coding_agent)) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace zorv::orchestrator
