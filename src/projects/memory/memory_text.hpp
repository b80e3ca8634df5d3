#pragma once
// zorv::memory text helpers: the vocabulary of memory kinds, the weight of a memory item, the
// token set of overlap tests, the provenance markers that consolidation appends to merged items,
// the shortened and printed forms of memory texts and fact values, and whether an entity is a
// client or a talent.
//
// Pure functions that never fail and may run on any thread, except entity_kind_of, which reads
// the registry. Lower-casing is Unicode's full mapping (core/unicode); characters are Unicode
// scalar values.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/text.hpp"
#include "types/profile.hpp"

namespace zorv::memory {

// The pieces of `s` between characters for which `separates` (given each code point) holds,
// empty pieces left out; `each` sees each piece in order.
template <class Separates, class Each>
void for_each_piece(std::string_view s, Separates separates, Each each) {
  std::size_t start = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t at = pos;
    if (separates(text::next_code_point(s, pos))) {
      if (at > start) each(s.substr(start, at - start));
      start = pos;
    }
  }
  if (start < s.size()) each(s.substr(start));
}

// Memory kinds: trimmed; each alphanumeric character (Unicode alphabetic or numeric) lower-cased
// on its own, every run of other characters one "_" (none at either end); at most 40
// characters; none when nothing is left.
std::optional<std::string> normalize_kind(std::string_view text);

// The kind given to an item whose kind is missing or normalises to nothing.
inline constexpr std::string_view kDefaultMemoryKind = "notes";

// The weight of an item of a stored kind (compared exactly: "Identity" is not "identity") and a
// text of `text_bytes` bytes: the kind's base plus min(bytes / 200, 0.2), in float arithmetic.
float signal_of(std::string_view kind, std::size_t text_bytes);

// The distinct pieces of the lower-cased text between non-alphanumeric characters that are
// longer than 3 bytes and are not among the 32 stop words.
std::unordered_set<std::string> sig_tokens(std::string_view text);

// The text before its trailing parenthesised groups ("(...)" groups at the end, separated by
// white space), with trailing white space removed; a slice of `text`.
std::string_view body_without_markers(std::string_view text);
// Those groups, left to right, each trimmed; a group with nothing before it is not a marker.
std::vector<std::string> provenance_markers(std::string_view text);
// body_without_markers with its white-space runs made single spaces, lower-cased: the form in
// which consolidation compares items.
std::string normalize_body(std::string_view text);

// Characters kept by truncate_chars before the "…".
inline constexpr std::size_t kTruncateChars = 140;
// Unchanged up to 140 characters; else the first 140 without trailing white space, then "…".
// (Not workspace::truncate_chars, which counts bytes for its own rule.)
std::string truncate_chars(std::string_view text);

// The one text of a fact's value: a JSON string as it is, any other value as compact JSON.
std::string fact_text(const types::ProfileFact& fact);

enum class EntityKind { Client, Talent };
// Talent when the registry's talent list has a row with exactly this id (a talent wins over a
// client of the same id); client otherwise, also when the registry cannot be read. Reads the
// registry through workspace::neighbours; any thread.
EntityKind entity_kind_of(std::string_view entity_id);

}  // namespace zorv::memory
