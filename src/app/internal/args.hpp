#pragma once
// Readers of single command-argument values. A mismatch is described the way the front end's
// JSON reader words it for an already parsed value (no position): "invalid type: string \"x\",
// expected u64", "invalid value: integer `-1`, expected u64", "invalid type: null, expected a
// string". Pure functions; safe from any thread.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zorv::app::internal {

// The value as a mismatch names it: "null", "boolean `true`", "integer `-1`",
// "floating point `2.5`", "string \"x\"", "sequence", "map".
std::string describe_unexpected(const nlohmann::json& v);

// "invalid type: {described value}, expected {expected}".
std::string invalid_type(const nlohmann::json& v, std::string_view expected);

// Shortest text that reads back as `v`, laid out as "2.0", "0.001", "1e20", "1.5e-7".
std::string format_float(double v);

std::expected<std::string_view, std::string> read_text(const nlohmann::json& v);
std::expected<bool, std::string> read_bool(const nlohmann::json& v);
// An integer from 0 to `max`; `type` names the expected type in the mismatch ("u16", "u64").
std::expected<std::uint64_t, std::string> read_unsigned(const nlohmann::json& v, std::uint64_t max,
                                                        std::string_view type);
std::expected<std::int64_t, std::string> read_i64(const nlohmann::json& v);
// Any JSON number.
std::expected<double, std::string> read_f64(const nlohmann::json& v);
std::expected<std::vector<std::uint8_t>, std::string> read_bytes(const nlohmann::json& v);
std::expected<std::vector<std::string>, std::string> read_texts(const nlohmann::json& v);
// Accepts any array, elements unread.
std::expected<void, std::string> read_sequence(const nlohmann::json& v);

}  // namespace zorv::app::internal
