/*
 * Works out from the wording of a request which pages it concerns and which it may change, then
 * answers whether a given tool or action fits. `tokens` reduces the text to lower-case words and
 * clause marks, and `PageScope::for_request` walks them with a ClauseState that starts fresh at
 * each clause end. The resulting lists and flags feed `prompt`, which states the scope to the
 * model, and the `permits_` methods, which map a tool or action to the page it writes.
 * `effective_request` puts earlier messages in front of a bare follow-up such as "continue", so
 * that the scope can be read from them.
 */
#include "agent/page_scope.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <initializer_list>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/unicode.hpp"

namespace zorv::agent {
namespace {

using Words = std::initializer_list<std::string_view>;

// PageScope keeps string_views to these literals, which is sound because literals live as long as
// the program.
constexpr std::string_view kExplore = "explore";
constexpr std::string_view kBoard = "board";
constexpr std::string_view kLooks = "looks";
constexpr std::string_view kShotlist = "shotlist";
constexpr std::string_view kAssets = "assets";
constexpr std::string_view kPlanner = "planner";
constexpr std::string_view kBrain = "brain";
// The order here is the order in which `for_request` sorts the requested pages.
constexpr std::array<std::string_view, 7> kCanonicalPages{kExplore, kBoard,   kLooks, kShotlist,
                                                          kAssets,  kPlanner, kBrain};
// Must stay byte for byte what `tokens` emits for an arrow, because it is compared as a word.
constexpr std::string_view kArrow = "\u2192";

// Exact, case-sensitive comparison; it relies on `tokens` having lowered the words and on the
// lists being in lower case.
bool one_of(std::string_view word, std::span<const std::string_view> list) {
  return std::ranges::find(list, word) != list.end();
}
bool one_of(std::string_view word, Words list) {
  return one_of(word, std::span<const std::string_view>(list.begin(), list.size()));
}

// There is no stemming, so an inflected form counts only when it is listed itself, as "pinned" is
// beside "pin".
constexpr std::string_view kWriteVerbs[] = {
    "add", "pin", "put", "set", "fix", "make", "send", "save", "edit", "move", "fill", "give", "need",
    "want", "sent", "made", "build", "place", "draft", "write", "saved", "built", "added", "moved",
    "fixed", "wrote", "create", "render", "upload", "update", "change", "rename", "delete", "remove",
    "design", "insert", "resize", "finish", "resume", "pinned", "placed", "edited", "filled", "making",
    "adding", "compile", "arrange", "reorder", "prepare", "produce", "created", "drafted", "updated",
    "changed", "renamed", "deleted", "removed", "resized", "written", "editing", "generate",
    "schedule", "organize", "remember", "continue", "compiled", "rendered", "designed", "inserted",
    "uploaded", "produced", "prepared", "creating", "building", "drafting", "updating", "duplicate",
    "generated", "reordered", "rendering", "compiling", "duplicated", "generating"};
constexpr std::string_view kReadVerbs[] = {"use",     "see",     "read",    "show",     "find",     "check",
                           "search",  "review",  "browse",  "inspect",  "explain",  "compare",
                           "summary", "describe", "overview", "summarize", "explanation"};
// Several of these are read verbs too. Being here also marks the clause as a question, which keeps
// the pages after them from being authorized for changes even if a write verb follows.
constexpr std::string_view kQuestionWords[] = {"what", "how", "why", "review", "explain", "describe", "summarize"};
// Pages named after one of these are material to draw from, not places to change.
constexpr std::string_view kSourceWords[] = {"from", "with", "using", "based", "via", "inspired"};
// Spelled with the plain apostrophe, to which `tokens` converts the typographic one.
constexpr std::string_view kNegationWords[] = {"don't", "dont", "never", "avoid", "without", "skip", "no", "not"};
constexpr std::string_view kChangeVerbs[] = {"edit", "editing", "write", "writing", "change", "changing", "modify",
                             "modifying"};
constexpr std::string_view kChangeNouns[] = {"changes", "edits", "modifications"};
constexpr std::string_view kTeamWords[] = {"team", "swarm", "agents", "designers"};
constexpr std::string_view kExportWords[] = {"export", "download"};
constexpr std::string_view kMediaWords[] = {"image", "images", "video", "videos", "clip", "clips", "audio", "music"};
constexpr std::string_view kNoteVerbs[] = {"add", "create", "insert", "write", "draft", "make", "prepare", "produce"};
constexpr std::string_view kMediaVerbs[] = {"create", "render", "generate", "make"};
constexpr std::string_view kBoardWords[] = {"board",  "canvas", "whiteboard", "moodboard", "artboard", "workflow",
                            "carousel", "carousels", "frame", "frames", "styles", "tokens",
                            "note",   "notes",  "nodes",      "html",      "pin"};
// Words before "look" that show it is a noun, as in "another look", and not the verb of "look at
// this".
constexpr std::string_view kLookPrefixes[] = {"a",     "the",    "new",   "one",     "two", "first",
                              "second", "third", "another", kArrow};
constexpr std::string_view kContinuations[] = {"continue",  "go ahead",   "yes",       "do it", "finish it",
                               "keep going", "try again", "retry",     "resume"};

// ASCII digits only, at most 4294967295.
bool is_small_number(std::string_view word) {
  // The empty check is needed because all_of is true for an empty range.
  if (word.empty() || !std::ranges::all_of(word, [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  // Out-of-range input such as "4294967296" sets `ec` and is rejected.
  return ec == std::errc{} && end == word.data() + word.size();
}

bool is_note_word(std::string_view word) { return word == "note" || word == "notes"; }

// A position in the word list with access to its neighbours. Past either end `at` gives an empty
// view, which matches no list entry, so callers can look around without bounds checks. The span
// refers to the caller's vector, which must stay alive.
struct WordAt {
  std::span<const std::string> words;
  std::size_t i;
  std::string_view at(std::ptrdiff_t offset) const {
    // Signed arithmetic, so that offset -1 at index 0 gives -1 and is caught below instead of
    // wrapping around.
    auto j = static_cast<std::ptrdiff_t>(i) + offset;
    if (j < 0 || j >= static_cast<std::ptrdiff_t>(words.size())) return {};
    return words[static_cast<std::size_t>(j)];
  }
  std::string_view word() const { return at(0); }
  std::string_view prev() const { return at(-1); }
  std::string_view next() const { return at(1); }
};

// The page a word names, apart from media words (which depend on the clause).
std::optional<std::string_view> page_of_word(const WordAt& w) {
  std::string_view word = w.word();
  if (one_of(word, kBoardWords) || (word == "landing" && w.next() == "page")) return kBoard;
  if (word == "looks") return kLooks;
  // Ambiguous word: "the look", "3 look" and "look page" name the page, while "look at this" at
  // the start of a request does not.
  if (word == "look") {
    std::string_view prev = w.prev();
    if (one_of(prev, kLookPrefixes) || is_small_number(prev) || is_write(prev) ||
        w.next() == "tab" || w.next() == "page") {
      return kLooks;
    }
  }
  if (one_of(word, {"shotlist", "shotlists", "shots", "callsheet", "callsheets"})) return kShotlist;
  if (word == "shot" && (one_of(w.next(), {"list", "lists"}) || w.prev() == "one" ||
                         is_small_number(w.prev()))) {
    return kShotlist;
  }
  if (word == "call" && one_of(w.next(), {"sheet", "sheets"})) return kShotlist;
  // "upload" is also a write verb. Since `for_request` handles verbs before pages, "upload this"
  // alone authorizes changes to Assets.
  if (one_of(word, {"assets", "uploads", "upload"})) return kAssets;
  if (one_of(word, {"planner", "calendar", "posts"})) return kPlanner;
  if (one_of(word, {"brain", "memory", "facts"})) return kBrain;
  // "remember the client's size" concerns the Brain; "remember to add shots" is just a reminder.
  if (word == "remember" && w.next() != "to") return kBrain;
  if (one_of(word, {"explore", "references", "inspiration", "inspo"})) return kExplore;
  return std::nullopt;
}

// A comma separates clauses only if a verb or a negation follows within three words. In "add
// notes, shots and looks" it does not, so "add" still governs the whole list; in "make a look,
// then pin it" the word "pin" makes it an end. A comma before "or" keeps the clause going, so a
// negation reaches over it.
bool ends_clause(const WordAt& w) {
  std::string_view word = w.word();
  if (word == ";" || word == "then" || word == "but") return true;
  if (word != "," || w.next() == "or") return false;
  for (int k = 1; k <= 3; ++k) {
    std::string_view ahead = w.at(k);
    if (is_write(ahead) || is_read(ahead) || ahead == "don't" || ahead == "never" || ahead == "do") {
      return true;
    }
  }
  return false;
}

void add_once(std::vector<std::string_view>& list, std::string_view page) {
  if (std::ranges::find(list, page) == list.end()) list.push_back(page);
}

void remove_page(std::vector<std::string_view>& list, std::string_view page) {
  std::erase(list, page);
}

// What has been read so far in the current clause. Replacing it at a clause end is what stops a
// negation or verb from governing the next clause. `write_verb` views into the word vector of
// `for_request`.
struct ClauseState {
  // Stays set to the end of the clause, so it affects the words after it and not those before.
  bool negated = false;
  bool read_only = false;
  // Remembers a change verb after a negation, so that a later "anything" can turn the clause
  // read-only.
  bool negated_change = false;
  bool write_intent = false;
  std::string_view write_verb;
  bool media_verb = false;
  bool question = false;
  bool source = false;
  // Lets the clause end tell "read only" about particular pages from "read only" about the whole
  // request.
  bool named_page = false;
};

// Whether the clause's note verb asks for a note: "set" only with "text" or "content" among the
// three words after the note word.
bool note_verb_asks(std::string_view verb, const WordAt& w) {
  if (one_of(verb, kNoteVerbs)) return true;
  if (verb != "set") return false;
  for (int k = 1; k <= 3; ++k) {
    if (one_of(w.at(k), {"text", "content"})) return true;
  }
  return false;
}

// An empty list gives an empty string, which is why `prompt` supplies "none" for the write pages
// itself.
std::string join_pages(std::span<const std::string_view> pages) {
  return fmt::format("{}", fmt::join(pages, ", "));
}

// Scope words: the clause and section marks are not part of a phrase.
std::string phrase_words(std::string_view text) {
  std::string out;
  for (const auto& word : tokens(text)) {
    if (word == "," || word == ";") continue;
    if (!out.empty()) out.push_back(' ');
    out += word;
  }
  return out;
}

}  // namespace

bool is_write(std::string_view word) { return one_of(word, kWriteVerbs); }
bool is_read(std::string_view word) { return one_of(word, kReadVerbs); }

// Builds a cleaned string in which marks are set off by spaces, then splits it at the spaces. "Add
// 2 looks, don't render!" becomes: add, 2, looks, comma, don't, render, semicolon. Quoted text,
// fenced blocks and lines starting with ">" are left out, so words in pasted material can't widen
// the scope.
std::vector<std::string> tokens(std::string_view input) {
  std::string out;
  out.reserve(input.size() + 16);
  // Kept across lines, so a quotation may span several; one that is not closed drops the words up
  // to the end of the input.
  char32_t closing_quote = 0;  // the quote that ends the open quotation; 0: none open
  bool fenced = false;

  std::string_view rest = input;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

    std::string_view t = text::trim_start(line);
    if (t.starts_with("```")) {
      // The fence line itself is dropped as well. Without a closing fence the rest of the input is
      // skipped.
      fenced = !fenced;
      continue;
    }
    if (fenced || t.starts_with(">")) continue;
    // Blank lines and list items start a new clause; a plain line break does not, so a wrapped
    // sentence stays whole.
    if (t.empty() || t.starts_with("- ") || t.starts_with("* ")) out += " ; ";

    std::optional<char32_t> prev;
    std::size_t pos = 0;
    while (pos < line.size()) {
      const std::size_t start = pos;
      const char32_t c = text::next_code_point(line, pos);
      const std::optional<char32_t> p = prev;
      prev = c;
      if (closing_quote != 0) {
        if (c == closing_quote) closing_quote = 0;
        continue;
      }
      const bool after_alnum = p && unicode::is_alphanumeric(*p);
      // Must be tested before the quote branch: after a letter or digit the mark is an apostrophe,
      // as in "don't", and elsewhere it opens a quotation.
      if (c == U'\'' && after_alnum) {
        out.push_back('\'');
      } else if (c == U'\'' || c == U'"' || c == U'`' || c == U'\u201C') {
        out.push_back(' ');
        // The left curly quote closes with its right counterpart, the others with the same
        // character.
        closing_quote = c == U'\u201C' ? U'\u201D' : c;
      } else if (c == U'\u2192' || (c == U'>' && p == U'-')) {
        // For "->" the hyphen has already been written as a space, so adding the arrow at ">" is
        // enough.
        out += " \u2192 ";
      } else if (c == U'.' || c == U'!' || c == U'?' || c == U';') {
        // Applies inside numbers too: "v1.5" becomes "v1", ";" and "5".
        out += " ; ";
      } else if (c == U',') {
        out += " , ";
      } else if (c == U'\u2019') {
        out.push_back('\'');
      } else if (unicode::is_alphanumeric(c)) {
        if (c < 0x80) {
          out.push_back(static_cast<char>(c >= U'A' && c <= U'Z' ? c + 32 : c));
        } else {
          out += unicode::to_lower_full(line.substr(start, pos - start));
        }
      } else {
        // Other characters separate words, so "call-sheet" arrives as "call" and "sheet", a pair
        // that `page_of_word` recognizes.
        out.push_back(' ');
      }
    }
    // Keeps the last word of this line apart from the first word of the next.
    out.push_back(' ');
  }

  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < out.size()) {
    while (i < out.size() && out[i] == ' ') ++i;
    std::size_t j = i;
    while (j < out.size() && out[j] != ' ') ++j;
    if (j > i) words.emplace_back(out, i, j - i);
    i = j;
  }
  return words;
}

// Reads the words once, left to right, so a verb governs the pages after it until another verb or
// a clause end. "Use the board to make a look": "use" marks Board as a source and it is not
// listed, then "make" ends the source and sets write intent, so Looks goes into both lists.
// Removals wait until the loop is done.
PageScope PageScope::for_request(std::string_view request) {
  const std::vector<std::string> words = tokens(request);
  PageScope scope;
  std::vector<std::string_view> excluded;
  bool read_only_request = false;
  ClauseState clause;

  // A read-only clause without a page, such as "don't change anything", applies to the whole
  // request; with a page it excludes just the pages named.
  auto finish_clause = [&] {
    if (clause.read_only && !clause.named_page) read_only_request = true;
    clause = ClauseState{};
  };

  for (std::size_t i = 0; i < words.size(); ++i) {
    const WordAt w{words, i};
    const std::string_view word = w.word();
    // The word that ends a clause is consumed here and takes no part in the steps below.
    if (ends_clause(w)) {
      finish_clause();
      continue;
    }
    // 1. Negation.
    if (one_of(word, kNegationWords)) clause.negated = true;
    // 2. Read-only wording.
    if ((word == "read" && w.next() == "only") || (word == "only" && is_read(w.next()))) {
      clause.read_only = true;
    }
    // "No changes" makes the clause read-only at once. "Don't change anything" needs the verb
    // first and "anything" after it, and "anything else" is let through because it leaves the
    // requested changes standing.
    if (clause.negated) {
      if (one_of(word, kChangeVerbs)) clause.negated_change = true;
      if (one_of(word, kChangeNouns)) clause.read_only = true;
      if (word == "anything" && w.next() != "else" && clause.negated_change) clause.read_only = true;
    }
    // 3. Verbs.
    if (is_write(word)) {
      // The latest verb wins: a write verb ends an earlier source, and a read verb further down
      // withdraws the write intent.
      clause.write_intent = true;
      clause.write_verb = word;
      clause.media_verb = one_of(word, kMediaVerbs);
      clause.source = false;
    } else if (word == kArrow) {
      // An arrow counts as a write towards what follows it, as in "assets → board".
      clause.write_intent = true;
      clause.source = false;
    } else if (is_read(word) || (word == "look" && w.next() == "at")) {
      clause.write_intent = false;
      clause.write_verb = {};
      clause.media_verb = false;
      // Among the read verbs only "use" turns the pages after it into sources.
      clause.source = word == "use";
    }
    // 4. Questions and sources.
    if (one_of(word, kQuestionWords)) clause.question = true;
    if (one_of(word, kSourceWords)) clause.source = true;
    // 5. Pages.
    std::optional<std::string_view> page = page_of_word(w);
    // Media words mean Looks only after a verb that produces media: "make a video" does, "add a
    // video" does not.
    if (!page && one_of(word, kMediaWords) && clause.media_verb && !clause.negated && !clause.source) {
      page = kLooks;
    }
    if (page) {
      clause.named_page = true;
      if (clause.negated || clause.read_only) {
        // Collected and not applied yet, so the exclusion also beats a mention of the same page
        // later in the request.
        add_once(excluded, *page);
        if (is_note_word(word)) scope.board_note = false;
      } else if (clause.source) {
        // Explore is the one source that remains a requested page; others are just material.
        if (*page == kExplore) add_once(scope.pages, kExplore);
      } else if (clause.write_intent && !clause.question) {
        add_once(scope.pages, *page);
        // Explore can be requested but is not entered among the pages to change.
        if (*page != kExplore) add_once(scope.write_pages, *page);
        if (is_note_word(word) && note_verb_asks(clause.write_verb, w)) scope.board_note = true;
      } else if (*page != kBrain) {
        add_once(scope.pages, *page);
      }
    }
    // 6. Flags.
    if (one_of(word, kTeamWords) && !clause.negated && !clause.source) scope.team = true;
    if (one_of(word, kExportWords) && !clause.negated && !clause.question) scope.export_ = true;
    // Needs the negation earlier in the same clause, as in "without images" or "don't render".
    if ((one_of(word, kMediaWords) || word == "render" || word == "rendering") && clause.negated) {
      scope.no_render = true;
    }
  }
  // The last clause usually has no end mark, so its read-only wording would be lost without this
  // call.
  finish_clause();

  for (std::string_view page : excluded) {
    remove_page(scope.pages, page);
    remove_page(scope.write_pages, page);
  }
  if (read_only_request) {
    scope.write_pages.clear();
    scope.export_ = false;
  } else if (!scope.write_pages.empty()) {
    // Once something may be changed, pages that were just mentioned drop out, apart from Explore.
    // For "assets → board" Assets is added first as a plain mention and removed here, which leaves
    // Board.
    std::erase_if(scope.pages, [&](std::string_view page) {
      return page != kExplore && std::ranges::find(scope.write_pages, page) == scope.write_pages.end();
    });
  }
  // The pages come from the constants above, so the search finds each one and its index serves as
  // the sort key. `write_pages` is not sorted and keeps the order of mention.
  std::ranges::stable_sort(scope.pages, {}, [](std::string_view page) {
    return std::ranges::find(kCanonicalPages, page) - kCanonicalPages.begin();
  });
  return scope;
}

// Starts and ends with a newline so that it stands apart from the text around it.
std::string PageScope::prompt() const {
  std::string out = fmt::format(
      "\nRequested pages: {}. Pages authorized for changes: {}. Work only toward the user's "
      "requested outcome. Do not create extra Looks, shots, posts, or agents. Search-only requests "
      "do not authorize pinning or page edits. Read client and talent context without changing "
      "their Brain unless asked. ",
      join_pages(pages), write_pages.empty() ? std::string("none") : join_pages(write_pages));
  if (no_render) {
    out += "Do not render or generate images, video or audio. Local template creation remains "
           "allowed on requested pages.";
  }
  out += "\n";
  return out;
}

// The page a tool changes, or nothing for a tool that isn't listed. `permits_tool` lets unlisted
// tools through, so a new tool that changes a page has to be added here to be held to the scope.
std::optional<std::string_view> write_page(std::string_view server, std::string_view tool) {
  if (server == "zorv-media") {
    if (one_of(tool, {"execute", "run_technique", "inspo_send_to_board", "explore_send_to_board"})) return kBoard;
    if (tool == "generate") return kLooks;
    if (one_of(tool, {"set_fact", "add_memory"})) return kBrain;
    if (one_of(tool, {"tag_assets", "untag_assets", "upload_asset", "update_asset"})) return kAssets;
    return std::nullopt;
  }
  if (server == "zorv-canvas") {
    if (one_of(tool, {"execute", "add_note", "create_page", "organize_board", "run_board_node",
                      "add_board_edge", "create_board_node", "update_board_node", "delete_board_edge",
                      "cancel_board_render", "save_workflow_template"})) {
      return kBoard;
    }
    return std::nullopt;
  }
  if (server == "zorv-design") {
    if (one_of(tool, {"create_look", "update_look", "render_look", "delete_look", "compile_look"})) return kLooks;
    if (one_of(tool, {"add_shots", "move_shot", "update_shot", "set_call_sheet"})) return kShotlist;
    if (one_of(tool, {"set_planned_status", "create_planned_post", "update_planned_post"})) return kPlanner;
    if (one_of(tool, {"move_nodes", "write_html", "mcp__write_html", "set_tokens", "create_page",
                      "delete_nodes", "rename_nodes", "update_styles", "create_tokens",
                      "duplicate_nodes", "create_artboard", "create_carousel", "set_text_content",
                      "add_carousel_slides", "update_carousel_slide", "create_board_carousel",
                      "render_carousel_slides", "reorder_carousel_slides", "place_carousel_on_board",
                      "render_carousel_template"})) {
      return kBoard;
    }
  }
  return std::nullopt;
}

// Tools stopped by a request for no rendering, even when their page may be changed.
bool is_render_tool(std::string_view server, std::string_view tool) {
  return (server == "zorv-media" && one_of(tool, {"generate", "run_technique"})) ||
         (server == "zorv-canvas" && tool == "run_board_node") ||
         (server == "zorv-design" &&
          one_of(tool, {"render_look", "render_carousel_slides", "render_carousel_template"}));
}

bool PageScope::permits_tool(std::string_view server, std::string_view tool) const {
  // Comes before the page check so that it overrides it. "Make a look without images" authorizes
  // Looks and sets `no_render`, so create_look passes and render_look is refused.
  if (no_render && is_render_tool(server, tool)) return false;
  auto page = write_page(server, tool);
  if (!page) return true;
  return std::ranges::find(write_pages, *page) != write_pages.end();
}

// Most actions are judged through a tool that writes the same page, which keeps page and rendering
// rules in one place. Unlike `permits_tool`, an unknown name is refused.
bool PageScope::permits_action(std::string_view action) const {
  if (one_of(action, {"use_in_chat", "search_brain", "explore_deal", "explore_search",
                      "get_carousel_template", "list_carousel_templates"})) {
    return true;
  }
  // Needs a page to change and either a second requested page or wording such as "team". "Make
  // looks and a shotlist" qualifies by its two pages; Explore counts as one of them too.
  if (action == "spawn_agents") {
    if (write_pages.empty()) return false;
    return pages.size() > 1 || team;
  }
  if (action == "export_carousel") return export_;
  if (action == "export_call_sheet") {
    // Permission to change the Shotlist also covers exporting its call sheet, without the word
    // "export".
    return export_ || std::ranges::find(write_pages, kShotlist) != write_pages.end();
  }
  // Both need Board, for which add_note stands in.
  if (one_of(action, {"add_note", "set_item_status"})) return permits_tool("zorv-canvas", "add_note");
  if (action == "set_fact") return permits_tool("zorv-media", "set_fact");
  if (action == "add_memory") return permits_tool("zorv-media", "add_memory");
  if (action == "tag_asset") return permits_tool("zorv-media", "tag_assets");
  if (one_of(action, {"add_image_to_board", "explore_send_to_board"})) {
    return permits_tool("zorv-media", "explore_send_to_board");
  }
  if (one_of(action, {"create_look", "compile_look", "apply_template"})) {
    return permits_tool("zorv-design", "create_look");
  }
  if (one_of(action, {"schedule_post", "queue_publish"})) {
    return permits_tool("zorv-design", "create_planned_post");
  }
  if (one_of(action, {"add_shots", "update_shot", "set_call_sheet", "create_carousel",
                      "add_carousel_slides", "update_carousel_slide", "create_board_carousel",
                      "render_carousel_slides", "reorder_carousel_slides", "place_carousel_on_board",
                      "render_carousel_template"})) {
    // These actions carry the same names as the tools, so the name is passed on as it is and the
    // render ones also obey `no_render`.
    return permits_tool("zorv-design", action);
  }
  return false;
}

bool PageScope::requested_board_note() const {
  // The flag alone is not enough: an exclusion or a read-only request may have removed Board after
  // the note was recognized.
  return board_note && std::ranges::find(write_pages, kBoard) != write_pages.end();
}

// True when the text starts with one of the phrases as whole words. "Yes, go ahead!" becomes "yes
// go ahead" and matches "yes", while "yesterday" does not, since the next character must be a
// space.
bool continuation(std::string_view text) {
  const std::string words = phrase_words(text);
  return std::ranges::any_of(kContinuations, [&](std::string_view phrase) {
    return words == phrase || (words.size() > phrase.size() && words.starts_with(phrase) &&
                               words[phrase.size()] == ' ');
  });
}

// `earlier` is read from its end, so it must run from oldest to newest. With earlier messages
// "make two looks" and "continue", the message "go ahead" becomes all three in that order.
std::string effective_request(std::string_view message, std::span<const std::string> earlier) {
  // A message that is no follow-up, or that names a page itself, stands on its own.
  if (!continuation(message) || !PageScope::for_request(message).pages.empty()) {
    return std::string(message);
  }
  constexpr std::size_t kMaxLookBack = 8;
  std::vector<std::string_view> collected;
  bool anchored = false;
  for (std::size_t k = 0; k < earlier.size() && k < kMaxLookBack; ++k) {
    const std::string& m = earlier[earlier.size() - 1 - k];
    collected.push_back(m);
    // The search stops at the first message that can carry a scope: one that names a page or is
    // more than a follow-up.
    if (!PageScope::for_request(m).pages.empty() || !continuation(m)) {
      anchored = true;
      break;
    }
  }
  // If the messages looked at are all bare follow-ups, or there are none, there is nothing to
  // continue from.
  if (!anchored) return std::string(message);
  std::string out;
  // Collected newest first, so walked backwards to restore the order. The blank line between
  // messages becomes a clause end in `tokens`, which keeps a negation in one from reaching into
  // the next.
  for (auto it = collected.rbegin(); it != collected.rend(); ++it) {
    out += *it;
    out += "\n\n";
  }
  out += message;
  return out;
}

}  // namespace zorv::agent
