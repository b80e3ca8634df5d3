/*
 * Reads loosely typed JSON and raw model replies into trimmed strings, and assembles such strings
 * into a labelled description of a client. Lookups test the JSON type before they read, so a
 * missing or mistyped member ends as an empty result instead of an exception. A reply loses its
 * fence first, is then cut to its outer brackets, parsed and filtered element by element. The
 * description picks each value by a fallback order, gathers details in a list of their own and
 * applies the overall cap last, to the joined lines.
 */
#include "brand_analyzer/brand_text.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "json/json.hpp"

namespace zorv::brand_analyzer {

namespace {

constexpr std::string_view kFence = "```";
// Begins with the plain fence, so it has to be tested first; otherwise "json" would stay at the
// front of the inside.
constexpr std::string_view kJsonFence = "```json";

// The inside of `t` after an opening fence of `open` bytes, when a closing fence ends it.
std::optional<std::string_view> inside_fence(std::string_view t, std::size_t open) {
  // The opening fence is cut off before the closing one is looked for, so a lone "```" cannot
  // serve as both. With "```json\n[1]\n```" and open = 7, the rest is "[1]\n```" and the result
  // "[1]".
  const std::string_view rest = text::trim(t.substr(open));
  if (rest.size() < kFence.size() || !rest.ends_with(kFence)) return std::nullopt;
  return text::trim(rest.substr(0, rest.size() - kFence.size()));
}

// json_trimmed_str of value[section][key], when both lookups find an object member.
std::optional<std::string> member_str(const nlohmann::json& value, std::string_view section,
                                      std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  const auto s = value.find(section);
  if (s == value.end() || !s->is_object()) return std::nullopt;
  const auto m = s->find(key);
  if (m == s->end()) return std::nullopt;
  return json_trimmed_str(*m);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  return fmt::format("{}", fmt::join(parts, separator));
}

}  // namespace

bool json_value_has_meaningful_content(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return false;
    case nlohmann::json::value_t::string: {
      const std::string_view t = text::trim(value.get_ref<const std::string&>());
      return !t.empty() && text::to_ascii_lowercase(t) != "null";
    }
    case nlohmann::json::value_t::array:
      // Recursion stops at the first meaningful element, and an empty array falls through to
      // false. So [" ", {"b": "NULL"}] is false, while [" ", [0]] is true.
      for (const nlohmann::json& element : value)
        if (json_value_has_meaningful_content(element)) return true;
      return false;
    case nlohmann::json::value_t::object:
      for (const auto& [name, member] : value.items())
        if (json_value_has_meaningful_content(member)) return true;
      return false;
    default:  // booleans and numbers
      return true;
  }
}

std::optional<std::string> json_trimmed_str(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  // A view into the JSON value's own string; the copy returned below lets the result outlive that
  // value.
  const std::string_view t = text::trim(value.get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::vector<std::string> json_str_list(const nlohmann::json& value, std::string_view key) {
  std::vector<std::string> out;
  if (!value.is_object()) return out;
  const auto it = value.find(key);
  if (it == value.end()) return out;
  if (it->is_string()) {
    if (auto t = json_trimmed_str(*it)) out.push_back(std::move(*t));
  } else if (it->is_array()) {
    // Unusable elements are skipped without ending the list, and duplicates stay: ["a", 3, " ",
    // "a"] gives "a", "a".
    for (const nlohmann::json& element : *it)
      if (auto t = json_trimmed_str(element)) out.push_back(std::move(*t));
  }
  return out;
}

std::string cap_chars(std::string_view text, std::size_t max_chars) {
  return text::truncate_chars_ellipsis_included(text, max_chars);
}

std::string_view strip_json_fence(std::string_view reply) {
  const std::string_view t = text::trim(reply);
  std::optional<std::string_view> inside;
  if (t.starts_with(kJsonFence)) inside = inside_fence(t, kJsonFence.size());
  // Any other word after the backticks stays in the inside: "```js\n[1]\n```" gives "js\n[1]". The
  // optional keeps an empty fence, which gives an empty view, apart from no closed fence, which
  // gives the trimmed reply.
  if (!inside && t.starts_with(kFence)) inside = inside_fence(t, kFence.size());
  return inside.value_or(t);
}

std::vector<KindText> parse_kind_text_array(std::string_view reply) {
  std::string_view t = strip_json_fence(reply);
  const std::size_t open = t.find('[');
  const std::size_t close = t.rfind(']');
  // In "Here: [1] ok" the brackets are at 6 and 8, so 3 bytes are kept. The order test matters for
  // text such as "] [", where the unsigned length would wrap around.
  if (open != std::string_view::npos && close != std::string_view::npos && open < close)
    t = t.substr(open, close - open + 1);
  const nlohmann::json value = json::parse_outside_or_discarded(t);
  std::vector<KindText> out;
  if (!value.is_array()) return out;
  for (const nlohmann::json& element : value) {
    if (!element.is_object()) continue;  // no text
    const auto text_it = element.find("text");
    if (text_it == element.end() || !text_it->is_string()) continue;
    // This view and the kind below point into the parsed value, which lives until the function
    // returns; the entry pushed holds copies.
    const std::string_view body = text::trim(text_it->get_ref<const std::string&>());
    if (body.empty()) continue;
    std::string_view kind;
    if (const auto kind_it = element.find("kind"); kind_it != element.end() && kind_it->is_string())
      kind = text::trim(kind_it->get_ref<const std::string&>());
    out.push_back({std::string(kind.empty() ? "note" : kind), std::string(body)});
  }
  return out;
}

std::string compose_identity_text(const nlohmann::json& brand, const IdentitySources& sources) {
  std::vector<std::string> lines;

  // A name in the JSON wins over the one given by the user; when both are blank the name is empty
  // and the whole "Who" line is dropped, descriptor included.
  const std::string name = member_str(brand, "brand_info", "name")
                               .value_or(std::string(text::trim(sources.fallback_name)));
  // Category comes before positioning, and the talent label is used only when neither is there.
  std::optional<std::string> descriptor = member_str(brand, "brand_info", "category");
  if (!descriptor) descriptor = member_str(brand, "brand_info", "positioning");
  if (!name.empty()) {
    if (descriptor) {
      lines.push_back(fmt::format("Who: {} — {}", name, *descriptor));
    } else if (sources.is_talent) {
      lines.push_back(fmt::format("Who: {} — talent", name));
    } else {
      lines.push_back(fmt::format("Who: {}", name));
    }
  }

  // The first non-blank of three members wins, from the most personal to the most general; they
  // are never combined.
  std::optional<std::string> background = member_str(brand, "who", "background");
  if (!background) background = member_str(brand, "brand_info", "origin_story");
  if (!background) background = member_str(brand, "brand_info", "mission");
  if (background) lines.push_back(fmt::format("Background: {}", *background));

  std::vector<std::string> details;
  // The test comes first because at() throws on a missing member. A "who" that is not an object
  // passes it but adds nothing, as both helpers check the type again.
  if (brand.is_object() && brand.contains("who")) {
    const nlohmann::json& who = brand.at("who");
    if (auto now = member_str(brand, "who", "working_on_now"))
      lines.push_back(fmt::format("Working on now: {}", *now));
    if (const auto recent = json_str_list(who, "recent_projects"); !recent.empty())
      lines.push_back(fmt::format("Recent projects: {}", join(recent, "; ")));
    // This assignment replaces the list, so it has to run before the other details are appended.
    details = json_str_list(who, "details");
  }
  if (const std::string_view extra = text::trim(sources.extra_detail); !extra.empty())
    details.emplace_back(extra);
  std::vector<std::string> titles;
  for (const std::string& title : sources.product_titles)
    if (const std::string_view t = text::trim(title); !t.empty()) titles.emplace_back(t);
  if (!titles.empty()) details.push_back(fmt::format("Products: {}", join(titles, "; ")));
  // The summary has a cap of its own, so a long one cannot use up the room of the whole text.
  if (const std::string_view summary = text::trim(sources.site_summary); !summary.empty())
    details.push_back(fmt::format("From site: {}", cap_chars(summary, kSiteSummaryChars)));
  if (!details.empty()) lines.push_back(fmt::format("Details: {}", join(details, " · ")));

  // Tested before the date is added, so a date alone never makes an identity text.
  if (lines.empty()) return {};
  if (const std::string_view as_of = text::trim(sources.as_of); !as_of.empty())
    lines.push_back(fmt::format("As of: {}", as_of));
  // The cap cuts from the end, so the order of the lines decides what survives in a long text.
  return cap_chars(join(lines, "\n"), kIdentityTextChars);
}

}  // namespace zorv::brand_analyzer
