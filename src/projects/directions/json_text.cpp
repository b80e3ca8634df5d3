#include "directions/json_text.hpp"

#include <nlohmann/json.hpp>

namespace zorv::prompt {

std::optional<std::string> s(const nlohmann::json* value) {
  if (!value) return std::nullopt;
  if (value->is_number()) return value->dump();
  if (value->is_string() && !value->get_ref<const std::string&>().empty())
    return value->get<std::string>();
  return std::nullopt;
}

}  // namespace zorv::prompt
