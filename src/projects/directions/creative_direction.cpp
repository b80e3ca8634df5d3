/*
 * Turns JSON text into a checked CreativeDirection, and cuts a JSON candidate out of a model's
 * free text. parse_and_validate parses, reads the record and runs validate() in that order,
 * stopping at the first stage that fails, so broken rules are reported only for text that already
 * reads as a direction. extract_json_object tracks braces and strings without parsing, which
 * leaves validity to its caller, and output_snippet bounds the text its problems quote.
 */
#include "directions/creative_direction.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace zorv::direction {

namespace {

constexpr std::string_view kEmDash = "\xE2\x80\x94";
constexpr std::string_view kFence = "```";
constexpr std::size_t kSnippetChars = 120;

bool is_ascii_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Checks the shape alone: after trimming, exactly one colon with something on both sides. "16:9"
// passes; "16:", ":9" and "1:2:3" do not.
bool looks_like_aspect_ratio(std::string_view stored) {
  std::string_view t = text::trim(stored);
  std::size_t colon = t.find(':');
  if (colon == std::string_view::npos || t.find(':', colon + 1) != std::string_view::npos)
    return false;
  return colon > 0 && colon + 1 < t.size();
}

std::string quoted_problem(std::string_view lead, std::string_view searched) {
  std::string out(lead);
  out += kEmDash;
  out += " output began \"";
  out += output_snippet(searched);
  out += '"';
  return out;
}

}  // namespace

std::expected<void, std::vector<std::string>> CreativeDirection::validate() const {
  std::vector<std::string> problems;
  // Each rule skips parts that are absent, and appends its problem rather than returning, so one
  // call gathers them all.
  if (color_palette) {
    if (color_palette->accent && color_palette->accent->hex &&
        !is_valid_hex(*color_palette->accent->hex))
      problems.emplace_back("color_palette.accent.hex is not a valid #RRGGBB");
    if (color_palette->dominant && color_palette->dominant->hex &&
        !is_valid_hex(*color_palette->dominant->hex))
      problems.emplace_back("color_palette.dominant.hex is not a valid #RRGGBB");
  }
  // A section that is present but holds nothing is refused only here. `{"environment": {}}` breaks
  // this rule but not the empty-direction rule below, which looks at presence.
  if (environment && environment->locations.empty() && !environment->atmosphere &&
      !environment->time_of_day)
    problems.emplace_back("environment is empty (no locations, atmosphere, or time_of_day)");
  if (composition && composition->aspect_ratio &&
      !looks_like_aspect_ratio(*composition->aspect_ratio))
    problems.push_back("composition.aspect_ratio '" + *composition->aspect_ratio +
                       "' does not look like 'W:H' (e.g. '16:9')");
  if (lighting && lighting->temperature && lighting->temperature->kelvin_range) {
    const std::string& range = *lighting->temperature->kelvin_range;
    // One hyphen left after trimming is enough: "3200-5600" passes, "5600K" does not.
    if (text::trim(range).find('-') == std::string_view::npos)
      problems.push_back("lighting.temperature.kelvin_range '" + range +
                         "' should look like 'NNNN-NNNN'");
  }
  // Sections count by presence, not content, except that an empty artist list counts as absent.
  if (!texture && !lighting && !composition && !environment && !color_palette &&
      !subject_direction && (!reference_artists || reference_artists->empty())) {
    std::string problem = "direction is empty ";
    problem += kEmDash;
    problem += " at least one section must be populated";
    problems.push_back(std::move(problem));
  }
  if (problems.empty()) return {};
  return std::unexpected(std::move(problems));
}

std::expected<CreativeDirection, std::string> read_direction(const nlohmann::json& value) {
  auto read = json::from_value<CreativeDirection>(value);
  if (!read) return std::unexpected(read.error().message());
  return std::move(*read);
}

nlohmann::json to_json_value(const CreativeDirection& direction) {
  return json::to_value(direction);
}

bool is_valid_hex(std::string_view text) {
  std::string_view t = text::trim(text);
  // The size test comes first, so t[0] is never read from an empty view. "#1A2b3C" passes, "#FFF"
  // fails.
  return t.size() == 7 && t[0] == '#' && std::all_of(t.begin() + 1, t.end(), is_ascii_hex_digit);
}

std::expected<CreativeDirection, AppError> parse_and_validate(std::string_view text) {
  auto value = json::parse_value(text);
  if (!value) return std::unexpected(value.error().to_app_error());
  auto direction = read_direction(*value);
  if (!direction)
    return std::unexpected(AppError(app_error::InvalidDirection{{std::move(direction.error())}}));
  if (auto valid = direction->validate(); !valid)
    return std::unexpected(AppError(app_error::InvalidDirection{std::move(valid.error())}));
  return std::move(*direction);
}

std::expected<std::string, std::vector<std::string>> extract_json_object(std::string_view raw) {
  std::string_view t = text::trim(raw);
  if (t.starts_with(kFence)) {
    // The whole opening line goes, language tag included. A fence with no line break after it
    // stays, and the search for the first brace steps over it.
    if (std::size_t nl = t.find('\n'); nl != std::string_view::npos) {
      t = text::trim_end(t.substr(nl + 1));
      if (t.ends_with(kFence)) t = text::trim_end(t.substr(0, t.size() - kFence.size()));
    }
  }
  std::size_t open = t.find('{');
  if (open == std::string_view::npos)
    return std::unexpected(std::vector{
        quoted_problem("model output contains no JSON object (no '{') ", t)});

  // One pass from the first brace; quotation marks before it play no part.
  std::size_t depth = 0;
  // Braces inside strings must not change the depth, and `escaped` covers just the one character
  // after a backslash. In `{"a":"\"}"}` the escaped quotation mark does not end the string, so the
  // first closing brace is ignored and the last one ends the object.
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = open; i < t.size(); ++i) {
    char c = t[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '"') in_string = false;
      else if (c == '\\') escaped = true;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      // The scan starts on the opening brace, so depth is at least 1 before a closing brace is
      // counted and the unsigned decrement cannot wrap.
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return std::string(t.substr(open, i - open + 1));
    }
  }
  // Never closed: the span up to the last closing brace, when one follows the opening one.
  std::size_t close = t.rfind('}');
  // `{"a":{"b":1} and so on` only gets back to depth 1, so the cut is `{"a":{"b":1}`, which the
  // caller's JSON parser then refuses.
  if (close != std::string_view::npos && close > open)
    return std::string(t.substr(open, close - open + 1));
  return std::unexpected(
      std::vector{quoted_problem("model output has an unterminated JSON object ", t)});
}

std::string output_snippet(std::string_view text) {
  // A blank is written only before the character that follows its run, so runs at either end
  // vanish; the walk ends as soon as the line is known to be longer than the limit.
  std::string out;
  std::size_t chars = 0;
  bool pending_blank = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    // The call moves `pos` past one code point, so start to pos are the bytes to copy. The limit
    // counts code points, not bytes.
    char32_t cp = text::next_code_point(text, pos);
    if (text::is_white_space(cp)) {
      pending_blank = chars > 0;
      continue;
    }
    // A pending blank takes up a character too. With 119 written, a blank and the next character
    // would make 121, so the blank becomes the 120th and the ellipsis follows. A text of exactly
    // 120 characters gets no ellipsis.
    if (chars + (pending_blank ? 2 : 1) > kSnippetChars) {
      if (pending_blank && chars < kSnippetChars) out += ' ';
      out += text::kEllipsis;
      return out;
    }
    if (pending_blank) {
      out += ' ';
      ++chars;
      pending_blank = false;
    }
    out.append(text.substr(start, pos - start));
    ++chars;
  }
  return out;
}

}  // namespace zorv::direction
