#pragma once
// zorv::json reading over a value: from_text into a record that already holds an earlier read,
// so that the memory of its lists serves again instead of being freed and allocated anew.

#include <optional>
#include <string_view>

#include "json/json.hpp"

namespace zorv::json {

// Reads a whole T from JSON text over `out`, with the rules of from_text: every field is read or
// takes its default (an absent optional is reset), every list and map is emptied before it is
// read and keeps its capacity, so `out` then equals what from_text gives. A field whose type has
// its own read_json must sit inside a list or an optional, where it is read fresh. On failure the
// error, and `out` holds a part of the text: throw it away or read over it again.
template <DescribedRecord T>
[[nodiscard]] std::optional<JsonError> read_text_over(std::string_view text, T& out) {
  return detail::run_text(text, [&](Reader& r) { ::zorv::json::read(r, out); });
}

}  // namespace zorv::json
