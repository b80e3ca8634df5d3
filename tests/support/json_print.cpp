/*
 * Renders both JSON types as compact one-line text; invalid UTF-8 is replaced, since a strict dump
 * would throw.
 */
#include "support/json_print.hpp"

#include <ostream>

#include <nlohmann/json.hpp>

NLOHMANN_JSON_NAMESPACE_BEGIN
void PrintTo(const json& value, std::ostream* os) {
  *os << value.dump(-1, ' ', false, json::error_handler_t::replace);
}
void PrintTo(const ordered_json& value, std::ostream* os) {
  *os << value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}
NLOHMANN_JSON_NAMESPACE_END
