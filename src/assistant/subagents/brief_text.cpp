/*
 * Compares planned agent prompts with the brief, rewrites the ones that merely repeat it, and
 * handles both ends of the review agent's exchange. The plan steps return new vectors in the
 * original order and leave the caller's entries as they were. On the review side, refine_prompt
 * spells out a JSON shape that parse_refine_output reads back, and a reply that cannot be parsed
 * becomes a plain summary instead of an error. Nothing here keeps state between calls.
 */
#include "subagents/brief_text.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "json/json.hpp"
#include "subagents/roles.hpp"

namespace zorv::subagents {
namespace {

constexpr std::string_view kMarker = "@ZORV";
constexpr std::size_t kCloneCompareBytes = 80;
constexpr std::size_t kCloneMinBytes = 40;
constexpr std::size_t kSpecializedBriefChars = 240;
constexpr std::size_t kFixChars = 300;

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Steps back from n to the start of a UTF-8 character, so a cut there does not split one. In "aé"
// (bytes 61 C3 A9) a cut at 2 lands on A9, a continuation byte, and moves to 1. A position past
// the end becomes the size.
std::size_t floor_char_boundary(std::string_view s, std::size_t n) {
  n = std::min(n, s.size());
  while (n > 0 && n < s.size() && is_continuation(static_cast<unsigned char>(s[n]))) --n;
  return n;
}

std::string trimmed_lower(std::string_view s) { return text::to_ascii_lowercase(text::trim(s)); }

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::to_ascii_lowercase(a) == text::to_ascii_lowercase(b);
}

// A missing key, a value of another type and a blank string all come back empty, so callers need a
// single test.
std::string trimmed_string_member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return std::string(text::trim(it->get_ref<const std::string&>()));
}

// The summary stays unset for a blank answer, which keeps it distinct from a reply with text.
ReviewResult raw_review(std::string_view answer) {
  ReviewResult out;
  auto t = text::trim(answer);
  if (!t.empty()) out.summary = std::string(t);
  return out;
}

}  // namespace

std::string normalize_brief_text(std::string_view input) {
  std::string_view s = text::trim(input);
  while (s.starts_with(kMarker)) s.remove_prefix(kMarker.size());
  std::string out;
  out.reserve(s.size());
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t start = pos;
    char32_t cp = text::next_code_point(s, pos);
    if (text::is_white_space(cp)) {
      // A space is only noted here and written before the next visible character. "@ZORV  Make\n a
      // logo" becomes "make a logo": the run after the marker vanishes because out is still empty.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(s.substr(start, pos - start));
  }
  return text::to_ascii_lowercase(out);
}

bool prompt_is_brief_clone(std::string_view prompt, std::string_view brief) {
  const std::string a = normalize_brief_text(prompt);
  const std::string b = normalize_brief_text(brief);
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  // Long texts count as clones when their first 80 bytes agree, whatever follows. The shorter text
  // lowers that limit: sizes 60 and 500 compare 60 bytes, while sizes 30 and 500 fall under the
  // 40-byte minimum, so a very short prompt is a clone only when it equals the whole brief.
  const std::size_t n0 = std::min({kCloneCompareBytes, a.size(), b.size()});
  const std::size_t n = std::min(floor_char_boundary(a, n0), floor_char_boundary(b, n0));
  if (n < kCloneMinBytes) return false;
  return std::string_view(a).substr(0, n) == std::string_view(b).substr(0, n);
}

// A name is generic when it only restates the role, as "Design" or "design agent" does for the
// role "design". The first generic entry of a role stays and later ones are dropped; an entry with
// a name of its own is kept even when it shares the role.
std::vector<PlanEntry> collapse_generic_clones(const std::vector<PlanEntry>& entries) {
  std::vector<PlanEntry> kept;
  std::vector<std::string> generic_roles;
  for (const auto& entry : entries) {
    const std::string role = trimmed_lower(entry.role);
    const std::string name = trimmed_lower(entry.name);
    const bool generic = name == role || name == role + " agent";
    if (generic) {
      if (std::ranges::find(generic_roles, role) != generic_roles.end()) continue;
      generic_roles.push_back(role);
    }
    kept.push_back(entry);
  }
  return kept;
}

std::vector<PlanEntry> specialize_cloned_prompts(const std::vector<PlanEntry>& entries,
                                                 std::string_view brief) {
  if (entries.size() < 2) return entries;
  std::vector<bool> clone(entries.size());
  std::size_t clones = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    clone[i] = prompt_is_brief_clone(entries[i].prompt, brief);
    clones += clone[i] ? 1 : 0;
  }
  // A lone clone keeps its prompt. Rewriting starts at two, where several agents would otherwise
  // work from the same text.
  if (clones < 2) return entries;
  const std::string cut = summarize_text(brief, kSpecializedBriefChars);
  std::vector<PlanEntry> out = entries;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (!clone[i]) continue;
    out[i].prompt = fmt::format("{}: {}.", cut, role_focus(trimmed_lower(out[i].role)));
  }
  return out;
}

std::string refine_prompt(std::string_view brief,
                          const std::vector<std::pair<AgentSpec, AgentReport>>& results,
                          std::string_view layout_snapshot) {
  std::string lines;
  for (const auto& [spec, report] : results) {
    if (!lines.empty()) lines.push_back('\n');
    auto summary = text::trim(report.summary);
    lines += fmt::format("- {} (role: {}, {}): {}", spec.name, spec.role, report.status,
                         summary.empty() ? std::string_view("(no summary)") : summary);
  }
  std::string out = fmt::format(
      "You are the review agent of a parallel design session on one Zorv board, running the final "
      "REFINE wave. The brief was:\n\n{}\n\nThe designer agents report:\n{}\n\nLayout snapshot of "
      "the nodes they claimed (JSON):\n{}\n\n",
      brief, lines, layout_snapshot);
  out +=
      "Use your read tools (snapshot_layout, batch_get, find_nodes, get_children…) to inspect the "
      "board itself: agents' regions overlapping, nodes clipping out of their owner's region, "
      "collapsed or empty sections, style mismatches between the parts. Then answer with ONLY a "
      "JSON object, no prose:\n";
  // parse_refine_output looks up these exact key names. Renaming one here alone would make it lose
  // the summary or the fixes without any error.
  out +=
      "{\"summary\": \"concise session review, under 150 words\", \"fixes\": [{\"agent\": \"<the "
      "agent's exact name>\", \"fix\": \"one precise instruction the agent can apply inside its "
      "own claim\"}]}";
  out +=
      "\nRules: a fix only for a problem you verified on the board, at most one fix per agent, "
      "\"fixes\": [] when the board is coherent.";
  return out;
}

ReviewResult parse_refine_output(std::string_view answer, const std::vector<AgentSpec>& team) {
  // An oversized reply is never parsed: it is kept as the raw review.
  if (answer.size() > kMaxRefineAnswerBytes) return raw_review(answer);
  // Taking the first '{' and the last '}' tolerates prose or a code fence around the object. A
  // stray brace in that prose can make the parse fail, and then the whole answer is kept as the
  // summary.
  const auto open = answer.find('{');
  const auto close = answer.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return raw_review(answer);
  }
  // The outside parser checks nesting before building anything, so a deep reply is a failed
  // parse here rather than an unbounded recursion.
  const nlohmann::json value =
      json::parse_outside_or_discarded(answer.substr(open, close - open + 1));
  if (value.is_discarded() || !value.is_object()) return raw_review(answer);

  ReviewResult out;
  if (auto summary = trimmed_string_member(value, "summary"); !summary.empty()) {
    out.summary = std::move(summary);
  }
  auto fixes = value.find("fixes");
  if (fixes == value.end() || !fixes->is_array() || team.empty()) return out;
  for (const auto& element : *fixes) {
    if (!element.is_object()) continue;
    const std::string agent = trimmed_string_member(element, "agent");
    const std::string fix = trimmed_string_member(element, "fix");
    if (fix.empty()) continue;
    auto member = std::ranges::find_if(team, [&](const AgentSpec& spec) {
      return spec.id == agent || ascii_iequal(spec.name, agent);
    });
    if (member == team.end()) continue;
    // Compared by id, so an agent named once by id and once by name still counts as one. Its first
    // usable fix wins.
    const bool seen = std::ranges::any_of(
        out.fixes, [&](const auto& entry) { return entry.first == member->id; });
    if (seen) continue;
    out.fixes.emplace_back(member->id, summarize_text(fix, kFixChars));
  }
  return out;
}

}  // namespace zorv::subagents
