/*
 * Reads style-update arguments into (node id, styles) pairs and single style values into lengths.
 * board_style_updates checks and collects in one pass; a refusal discards the pairs gathered so
 * far, so a caller gets the whole list or none of it. style_len stands apart and works on one
 * value, with style_finite as the last gate for both numbers and strings.
 */
#include "tools/style_updates.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace zorv::first_party_mcp {

namespace {

using Json = nlohmann::json;

std::optional<double> style_finite(double v) {
  // The range test matters beside isfinite: 1e39 is a finite double but has no finite float value.
  if (!std::isfinite(v) || std::fabs(v) > std::numeric_limits<float>::max()) return std::nullopt;
  return v;
}

bool style_node_id_ok(const Json& id) {
  // Trimming serves the test only. The id is stored as given, so " a " passes and keeps its
  // spaces.
  return id.is_string() && !text::trim(id.get_ref<const std::string&>()).empty();
}

}  // namespace

std::expected<std::vector<StyleUpdate>, AppError> board_style_updates(const Json& args) {
  const auto refuse = [] {
    return std::unexpected(AppError::client(400, std::string(kStyleUpdatesRefusal)));
  };
  if (!args.is_object()) return refuse();
  const auto updates = args.find("updates");
  if (updates == args.end() || !updates->is_array() || updates->empty()) return refuse();
  std::vector<StyleUpdate> out;
  out.reserve(updates->size());
  for (const Json& update : *updates) {
    if (!update.is_object()) return refuse();
    const auto styles = update.find("styles");
    if (styles == update.end() || !styles->is_object()) return refuse();
    // A present nodeIds decides, also beside a nodeId: it must be a non-empty array.
    const auto ids = update.find("nodeIds");
    if (ids != update.end()) {
      if (!ids->is_array() || ids->empty()) return refuse();
      for (const Json& id : *ids) {
        if (!style_node_id_ok(id)) return refuse();
        // Pairs from one update share the same styles object.
        out.push_back({id.get<std::string>(), &*styles});
      }
      continue;
    }
    const auto id = update.find("nodeId");
    if (id == update.end() || !style_node_id_ok(*id)) return refuse();
    out.push_back({id->get<std::string>(), &*styles});
  }
  return out;
}

std::optional<double> style_len(const Json& value) {
  if (value.is_number()) return style_finite(value.get<double>());
  if (!value.is_string()) return std::nullopt;
  // Traced: " +12 px " becomes "+12 px", "+12 ", "+12", then "12", and reads as 12.
  std::string_view s = text::trim(value.get_ref<const std::string&>());
  while (s.ends_with("px")) s.remove_suffix(2);
  s = text::trim(s);
  // One leading '+' is taken, as a sign and not before another one.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('+') || s.starts_with('-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  const char* last = s.data() + s.size();
  const auto [end, ec] = std::from_chars(s.data(), last, v, std::chars_format::general);
  // Text left over refuses the value, so "12em" gives nothing, while "1e3" is read whole as 1000.
  if (ec != std::errc() || end != last) return std::nullopt;
  return style_finite(v);
}

}  // namespace zorv::first_party_mcp
