#pragma once
// zorv::carousel_templates block_json: key-by-key readers of a source text block's JSON shared by
// the block readers, block edits and the rich rewrite, and the character and tag helpers they
// splice with. A key that is missing or of the wrong JSON type reads as absent. Pure functions.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "carousel_templates/internal/xml_doc.hpp"
#include "carousel_templates/manifest.hpp"

namespace zorv::carousel_templates::block_json {

// A JSON number written as an integer that is not negative; fractional and negative numbers,
// and every other type, are nothing.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& v);

// The member `key` of `object`; nullptr when `object` is not an object or has no such key.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);

// The member as a string, nullptr when it is missing or no string.
const std::string* string_member(const nlohmann::json& object, std::string_view key);

// True only when the member is the JSON value true.
bool true_member(const nlohmann::json& object, std::string_view key);

// A line's `source_range`: element 0 the start, element 1 the end, each only when a
// non-negative integer.
struct LineRange {
  std::optional<std::uint64_t> start;
  std::optional<std::uint64_t> end;
};
LineRange line_range(const nlohmann::json& line);

// The block's `lines` when it is an array, else nullptr.
const nlohmann::json* lines_of(const nlohmann::json& block);

// The first block whose `id` is the string `id`; nullptr when none.
const nlohmann::json* find_block(std::span<const nlohmann::json> blocks, std::string_view id);

// The block's `edit_mode` when it is a string, else "uniform".
std::string_view edit_mode(const nlohmann::json& block);

// The first slot of the page with that id; nullptr when none.
const Slot* find_slot(std::span<const Slot> slots, std::string_view id);

// find_slot over many ids of the same slots: the first slot of each id, looked up by hash.
class SlotIndex {
 public:
  explicit SlotIndex(std::span<const Slot> slots);
  const Slot* find(std::string_view id) const;

 private:
  std::unordered_map<std::string_view, const Slot*> by_id_;
};

// The characters (Unicode scalar values) of UTF-8 text.
std::u32string chars_of(std::string_view text);

// The characters of UTF-8 text by place: the byte each one starts at, then the text's size; and
// whether every sequence in it is well formed (else an ill-formed one reads as one U+FFFD, as in
// chars_of).
struct CharPlaces {
  std::vector<std::size_t> starts;
  bool well_formed = true;
  std::size_t count() const { return starts.size() - 1; }
};
CharPlaces char_places(std::string_view text);

// The end of an element's start tag: the byte just past its ">" (found after the last attribute,
// so that a ">" inside an attribute value is not taken for it).
std::size_t start_tag_end(std::string_view source, const xml::Node& element);

// True when the element has an attribute with that local name, in any namespace.
bool has_attribute(const xml::Node& element, std::string_view local);

}  // namespace zorv::carousel_templates::block_json
