#pragma once
// What every handler of this area shares about its arguments: the object a handler reads (an
// empty one when the call carried none or not an object), the text-argument rule (a JSON string
// that is not blank after trimming; the trimmed text) and the adapter from a handler over the
// arguments object to a table entry. Included by this area's .cpp files only.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/text.hpp"
#include "tools/dispatch.hpp"

namespace zorv::canvas_tools::internal {

inline const nlohmann::json& args_of(const first_party_mcp::HandlerInput& in) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  return in.arguments && in.arguments->is_object() ? *in.arguments : kEmpty;
}

// The trimmed text under `key` when it is a string that is not blank; else nothing.
inline std::optional<std::string> text_arg(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  const std::string_view trimmed = text::trim(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A table entry for a handler that reads only its arguments object and throws AppError.
template <nlohmann::json (*Handler)(const nlohmann::json&)>
std::expected<nlohmann::json, AppError> entry(const first_party_mcp::HandlerInput& in) {
  return Handler(args_of(in));
}

}  // namespace zorv::canvas_tools::internal
