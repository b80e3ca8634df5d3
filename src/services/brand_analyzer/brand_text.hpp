#pragma once
// zorv::brand_analyzer brand text: the small JSON and text rules every brand step shares (the
// emptiness test of a compiled value, trimmed strings and string lists, the character cap, the
// code-fence rule of model replies), the observation lists of a deep-dive reply and the short
// identity text of a client made from its brand identity JSON.
// Pure functions: any thread, no lock, nothing read or written, no failure.
//
// "Trimmed" means Unicode white space removed at both ends (text::trim); "blank" means empty once
// trimmed. Characters are Unicode scalar values.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zorv::brand_analyzer {

// False for null, a blank string, a string that trims to "null" in any ASCII case, and arrays
// and objects none of whose elements or member values is meaningful (member names do not
// count); true for every boolean and number (false and 0 included) and any other string.
bool json_value_has_meaningful_content(const nlohmann::json& value);

// The trimmed text of a string value that is not blank; nothing for anything else.
std::optional<std::string> json_trimmed_str(const nlohmann::json& value);

// The texts under `key` of an object: a string gives itself trimmed (none when blank), an array
// gives json_trimmed_str of each element that has one, in order; a missing key, another type of
// value or a value that is no object gives none.
std::vector<std::string> json_str_list(const nlohmann::json& value, std::string_view key);

// `text` when it has at most `max_chars` characters, else its first max_chars - 1 characters and
// "…" (U+2026), exactly `max_chars` characters in all.
std::string cap_chars(std::string_view text, std::size_t max_chars);

// A model reply trimmed and, when it is wrapped in a code fence ("```json" or "```" at the start
// and "```" at the end, both present), the inside of the fence trimmed. A reply with an opening
// fence and no closing one keeps its fence. Points into `reply`.
std::string_view strip_json_fence(std::string_view reply);

// One observation of a deep-dive reply.
struct KindText {
  std::string kind;
  std::string text;
  bool operator==(const KindText&) const = default;
};

// The observations of a reply that holds a JSON array of {"kind", "text"} objects, possibly
// fenced (strip_json_fence) and with prose around it (the span from the first "[" to the last
// "]"). Kinds and texts are trimmed; a kind that is no string or blank is "note"; an element
// whose text is no string or blank is left out. A reply that is not such an array gives none.
std::vector<KindText> parse_kind_text_array(std::string_view reply);

// The most characters of an identity text, and of the site summary inside it.
inline constexpr std::size_t kIdentityTextChars = 1500;
inline constexpr std::size_t kSiteSummaryChars = 280;

// What an identity text is made from beside the brand identity JSON.
struct IdentitySources {
  std::string_view fallback_name;  // the name the user gave, used when the JSON names none
  bool is_talent = false;          // the entity is a talent, not a client
  std::string_view extra_detail;   // research excerpts
  std::span<const std::string> product_titles;  // the shop catalogue's titles
  std::string_view site_summary;   // the start of the web site's research summary
  std::string_view as_of;          // the day the text describes, "%Y-%m-%d"
};

// The client's identity text: the lines "Who: …", "Background: …", "Working on now: …",
// "Recent projects: …", "Details: …" and "As of: …", each only when it has something to say,
// joined with "\n" and capped at kIdentityTextChars (cap_chars). Empty when no line but the
// as-of line would be written.
std::string compose_identity_text(const nlohmann::json& brand, const IdentitySources& sources);

}  // namespace zorv::brand_analyzer
