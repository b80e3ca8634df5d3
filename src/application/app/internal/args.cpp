/*
 * Reads one JSON argument as a C++ type through the JSON layer and gives back the value or the
 * text of the mismatch, leaving it to the caller how to reject the call.
 */
#include "app/internal/args.hpp"

#include <nlohmann/json.hpp>

#include "json/json.hpp"

namespace zorv::app::internal {

template <class T> std::expected<T, std::string> read_as(const nlohmann::json& v) {
  auto r = zorv::json::from_value<T>(v);
  if (!r) return std::unexpected(std::move(r.error().text));
  return std::move(*r);
}

// The template body is visible only here, so a parameter type needs its own line in this list;
// read_as with a type left out fails at link time.
template std::expected<std::string, std::string> read_as(const nlohmann::json&);
template std::expected<bool, std::string> read_as(const nlohmann::json&);
template std::expected<std::uint16_t, std::string> read_as(const nlohmann::json&);
template std::expected<std::uint32_t, std::string> read_as(const nlohmann::json&);
template std::expected<std::uint64_t, std::string> read_as(const nlohmann::json&);
template std::expected<std::int64_t, std::string> read_as(const nlohmann::json&);
template std::expected<double, std::string> read_as(const nlohmann::json&);
template std::expected<std::vector<std::uint8_t>, std::string> read_as(const nlohmann::json&);
template std::expected<std::vector<std::string>, std::string> read_as(const nlohmann::json&);
template std::expected<std::vector<nlohmann::json>, std::string> read_as(const nlohmann::json&);

// The reader runs only for a value that is no array, to get its wording of the mismatch. The fixed
// text covers the case where it reads such a value after all.
std::expected<void, std::string> read_sequence(const nlohmann::json& v) {
  if (v.is_array()) return {};
  auto r = zorv::json::from_value<std::vector<nlohmann::json>>(v);
  return std::unexpected(r ? std::string("invalid type: expected a sequence") : r.error().text);
}

std::expected<void, std::string> refuse_null(const nlohmann::json& v, std::string_view expected) {
  if (!v.is_null()) return {};
  return std::unexpected(zorv::json::msg::invalid_type("null", expected));
}

}  // namespace zorv::app::internal
