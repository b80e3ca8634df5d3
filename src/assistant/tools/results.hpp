#pragma once
// The MCP tool results that the built-in servers produce (success, error, not wired) and the
// readers the tool handlers take argument values with. Objects hold their keys in sorted order at
// every level; the text part is the value printed as pretty JSON (two-space indent, UTF-8 kept,
// invalid UTF-8 written as U+FFFD, so printing never throws). Pure; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zorv::first_party_mcp {

// {"content": [{"text": <value as pretty JSON>, "type": "text"}], "structuredContent": value}.
nlohmann::json ok_result(nlohmann::json value);

// {"content": [{"text": <{"error": code, "message": message} as pretty JSON>, "type": "text"}],
//  "isError": true}.
nlohmann::json err_result(std::string_view code, std::string message);

// The result for a catalogued tool without a handler: an error result whose text is the payload
// {"error": "not_implemented", "implementedTools": [...], "message", "reason": null, "server",
//  "tool"}.
nlohmann::json not_wired_result(std::string_view server, std::string_view tool);

// White-space runs become one blank, ends trimmed; longer than 140 characters: the first 139,
// trailing white space dropped, then "…".
std::string summarize_text(std::string_view text);

// Appends to `found` the colour values held in `value` ("#" and six ASCII hexadecimal digits,
// exactly seven bytes), depth first: list elements in order, object members in ascending key
// order. A value equal to one already in `found` ignoring ASCII case is skipped; the rest are
// appended as written. Nothing is visited at depth 7 or once `found` holds four values (tested
// before each value). Callers start with an empty list and depth 0. Never fails.
void payload_hexes(const nlohmann::json& value, std::vector<std::string>& found, unsigned depth);

// The member's text trimmed of white space; nothing when the member is missing, not a string,
// blank, or `args` is not an object.
std::optional<std::string> arg_str(const nlohmann::json& args, std::string_view key);

// The string elements of a list member, in order and as they are; empty for anything else.
std::vector<std::string> arg_str_array(const nlohmann::json& args, std::string_view key);

// A number, or a decimal number in text, under `primary` (or `alternate` only when `primary` is
// absent) as a 32-bit float. Nothing for other types, unparsable text, and values that are not
// finite as a 32-bit float (NaN, infinities, out of range, "nan", "inf", hexadecimal text).
std::optional<float> arg_f32(const nlohmann::json& args, std::string_view primary,
                             std::string_view alternate);

}  // namespace zorv::first_party_mcp
