/*
 * Wraps payloads as MCP tool results and reads typed values out of call arguments. Each result
 * carries its payload as printed text, and successful ones carry it a second time as structured
 * data. The argument readers share one member lookup and answer unusable input with nothing or an
 * empty list instead of throwing, leaving the handler to decide what a missing value means. Two
 * further helpers shorten text to a summary and gather colours from a nested payload into a list
 * the caller owns.
 */
#include "tools/results.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "first_party_mcp/tables.hpp"
#include "json/json.hpp"

namespace zorv::first_party_mcp {

namespace {

using Json = nlohmann::json;

constexpr std::size_t kSummaryChars = 140;

Json text_content_of(const Json& payload) {
  Json part = Json::object();
  part["type"] = "text";
  part["text"] = zorv::json::dump_pretty(payload);
  // Json::array fixes the type: a bare braced list with one element can be taken as a copy of that
  // element.
  return Json::array({std::move(part)});
}

// Errors carry their payload as text alone, without the structuredContent that ok_result adds.
Json error_with_payload(const Json& payload) {
  Json out = Json::object();
  out["content"] = text_content_of(payload);
  out["isError"] = true;
  return out;
}

// The member under `key` when `args` is an object that has it.
const Json* result_args_member(const Json& args, std::string_view key) {
  // The pointer refers into `args` and is valid only while that stays alive and unchanged. A
  // member holding null still counts as present.
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::optional<float> finite_f32(double value) {
  // Beyond the largest float the conversion is undefined; such values are out of range anyway.
  if (!std::isfinite(value) || std::fabs(value) > std::numeric_limits<float>::max())
    return std::nullopt;
  // Precision is lost silently: 0.1 becomes the nearest float and 1e-60 becomes 0.
  return static_cast<float>(value);
}

std::optional<float> decimal_f32(std::string_view text) {
  text = zorv::text::trim(text);
  // A leading '+' is allowed once, and not before a '-'.
  if (text.starts_with('+')) {
    // from_chars accepts '-' but not '+', so the plus is removed by hand. Without the next test
    // "+-5" would read as -5; "++5" fails in from_chars itself.
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  // Decimal only: from_chars in the general format takes no "0x" prefix; "inf" and "nan" parse
  // but are refused as not finite, and a value beyond the float range is an error.
  float value = 0;
  const char* last = text.data() + text.size();
  const auto [end, ec] = std::from_chars(text.data(), last, value, std::chars_format::general);
  // The whole text must be consumed: "12px" stops at 'p' and "1,5" at the comma, and both are
  // refused.
  if (ec != std::errc() || end != last || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

Json ok_result(Json value) {
  Json out = Json::object();
  // The text has to be printed before the next statement moves `value` away.
  out["content"] = text_content_of(value);
  out["structuredContent"] = std::move(value);
  return out;
}

Json err_result(std::string_view code, std::string message) {
  Json payload = Json::object();
  payload["error"] = std::string(code);
  payload["message"] = std::move(message);
  return error_with_payload(payload);
}

Json not_wired_result(std::string_view server, std::string_view tool) {
  Json implemented = Json::array();
  for (std::string_view name : implemented_tools(server)) implemented.push_back(std::string(name));
  Json payload = Json::object();
  payload["error"] = "not_implemented";
  payload["implementedTools"] = std::move(implemented);
  payload["message"] = "\"" + std::string(tool) + "\" is part of the " + std::string(server) +
                       " surface but is not wired to an in-process handler in this build. "
                       "Nothing was executed or changed.";
  payload["reason"] = nullptr;
  payload["server"] = std::string(server);
  payload["tool"] = std::string(tool);
  return error_with_payload(payload);
}

std::string summarize_text(std::string_view text) {
  std::string joined;
  std::size_t pos = 0;
  bool pending_blank = false;
  while (pos < text.size()) {
    const std::size_t start = pos;
    // Advances `pos` past the code point, so start to pos is the exact byte range to copy.
    const char32_t cp = zorv::text::next_code_point(text, pos);
    if (zorv::text::is_white_space(cp)) {
      // A blank is only noted here and written when more text follows, which drops blanks at both
      // ends: "  a \n b " gives "a b".
      pending_blank = !joined.empty();
      continue;
    }
    if (pending_blank) joined += ' ';
    pending_blank = false;
    joined.append(text.substr(start, pos - start));
  }
  // Cutting after the collapse keeps long white-space runs from using up the limit.
  return zorv::text::truncate_chars_ellipsis_included(joined, kSummaryChars,
                                                      zorv::text::CutEnd::trim_white_space);
}

namespace {

constexpr std::size_t kMaxPayloadHexes = 4;
// With the first call at depth 0, a colour inside six nested lists is still found and one inside
// seven is not.
constexpr unsigned kPayloadHexDepth = 7;

bool is_colour_value(std::string_view s) {
  // The length test comes first, which makes s[0] valid for an empty string. Short "#fff" and
  // eight-digit forms fail it.
  if (s.size() != 7 || s[0] != '#') return false;
  for (char c : s.substr(1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter because std::tolower is undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

void payload_hexes(const Json& value, std::vector<std::string>& found, unsigned depth) {
  if (depth >= kPayloadHexDepth || found.size() >= kMaxPayloadHexes) return;
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (!is_colour_value(s)) return;
    // The first spelling wins: after "#FFAA00", a later "#ffaa00" is dropped and does not use up a
    // place.
    for (const std::string& f : found) {
      if (equal_ignoring_ascii_case(f, s)) return;
    }
    found.push_back(s);
  } else if (value.is_array()) {
    // The loop does not stop at the fourth colour; the remaining calls return at once through the
    // test at the top.
    for (const Json& element : value) payload_hexes(element, found, depth + 1);
  } else if (value.is_object()) {
    // The members of a nlohmann::json object are held in ascending byte order of their keys.
    for (const Json& member : value) payload_hexes(member, found, depth + 1);
  }
}

std::optional<std::string> arg_str(const Json& args, std::string_view key) {
  const Json* member = result_args_member(args, key);
  if (!member || !member->is_string()) return std::nullopt;
  // A view into the member's own string, copied on return so that the result does not depend on
  // `args`.
  const std::string_view trimmed = zorv::text::trim(member->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::vector<std::string> arg_str_array(const Json& args, std::string_view key) {
  std::vector<std::string> out;
  const Json* member = result_args_member(args, key);
  if (!member || !member->is_array()) return out;
  for (const Json& element : *member) {
    // Unlike arg_str, this neither trims nor drops blanks: ["a", 3, " "] gives "a" and " ".
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

std::optional<float> arg_f32(const Json& args, std::string_view primary,
                             std::string_view alternate) {
  const Json* member = result_args_member(args, primary);
  // Absence alone opens the alternate. A primary that is null or unparsable gives nothing, even
  // when the alternate holds a good number.
  if (!member) member = result_args_member(args, alternate);
  if (!member) return std::nullopt;
  if (member->is_number()) return finite_f32(member->get<double>());
  if (member->is_string()) return decimal_f32(member->get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace zorv::first_party_mcp
