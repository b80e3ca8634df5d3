#pragma once
// zorv::json member texts: the members of a JSON object as the text of each value, for a caller
// that reads some members as records straight from the text and builds no free value of the
// others until it needs one (a command's arguments, where one of them can be a whole board).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace zorv::json {

struct MemberText {
  std::string key;
  std::string_view text;  // the value, from its first byte to its last, within the object's text
};

enum class Repeated : std::uint8_t {
  Refused,   // a key given twice fails the read (msg::duplicate_field)
  LastKept,  // the last value of a repeated key is kept, in its first key's place
};

// The members of the object that `text` holds, in the order written. Unless `checked`, the whole
// text is checked with the reader's rules, without building values: it is accepted exactly when
// parse_value accepts it (a failure's error may be placed elsewhere than parse_value places
// it), or fails on a repeated key as Repeated says. `checked`: the text was checked so before (a
// part of a checked message), and values are only skipped over. Any text that is not an object
// fails with the reader's type error ("a map").
[[nodiscard]] std::expected<std::vector<MemberText>, JsonError> member_texts(
    std::string_view text, Repeated repeated, bool checked = false);

// Appends to `out` the text dump_compact(parse_value(text)) gives for the text of an object,
// without building the value: the check member_texts makes, then one pass that writes each
// member with its keys in ascending byte order. False, with `out` as it was, where that pass
// cannot promise the same bytes: text that is not an object or that parse_value refuses, a key
// with an escape or given twice, an integer "-0" or beyond 64 bits, a float out of range.
bool append_sorted_compact(std::string& out, std::string_view text);

}  // namespace zorv::json
