#pragma once
// Checks of single command-argument values against their parameter's type, worded by the JSON
// record layer's reader for an already parsed value (no position): "invalid type: string \"x\",
// expected u64", "invalid value: integer `-1`, expected u64", "invalid type: null, expected a
// string". Pure functions; safe from any thread.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zorv::app::internal {

// The value read as T (string, bool, the integer and float types, vectors of them), or the
// reader's description of the mismatch.
template <class T> std::expected<T, std::string> read_as(const nlohmann::json& v);

// Accepts any array, elements unread.
std::expected<void, std::string> read_sequence(const nlohmann::json& v);
// "invalid type: null, expected {expected}" when `v` is null, else nothing.
std::expected<void, std::string> refuse_null(const nlohmann::json& v, std::string_view expected);

}  // namespace zorv::app::internal
