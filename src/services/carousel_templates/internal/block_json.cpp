/*
 * Reads loosely typed block JSON and prepares text for splicing. member does the key lookup and
 * the other key readers add a type test to it, so a missing key and a wrong type look the same to
 * callers. Returned pointers and views borrow from the arguments, which must outlive them.
 */
#include "carousel_templates/internal/block_json.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace zorv::carousel_templates::block_json {

std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& v) {
  // Tested first because values above the signed 64-bit maximum fit only here; the second branch
  // serves non-negative numbers stored as signed.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  return std::nullopt;
}

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = member(object, key);
  return v != nullptr && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

bool true_member(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = member(object, key);
  // The type test must precede get, which throws for a value that is not a boolean.
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

LineRange line_range(const nlohmann::json& line) {
  LineRange r;
  const nlohmann::json* range = member(line, "source_range");
  if (range == nullptr || !range->is_array()) return r;
  // The ends are read independently: [5] gives only a start, [-1, 9] only an end. Their order is
  // not checked.
  if (range->size() > 0) r.start = non_negative_integer((*range)[0]);
  if (range->size() > 1) r.end = non_negative_integer((*range)[1]);
  return r;
}

const nlohmann::json* lines_of(const nlohmann::json& block) {
  const nlohmann::json* lines = member(block, "lines");
  return lines != nullptr && lines->is_array() ? lines : nullptr;
}

const nlohmann::json* find_block(std::span<const nlohmann::json> blocks, std::string_view id) {
  for (const nlohmann::json& b : blocks) {
    const std::string* bid = string_member(b, "id");
    if (bid != nullptr && *bid == id) return &b;
  }
  return nullptr;
}

std::string_view edit_mode(const nlohmann::json& block) {
  const std::string* mode = string_member(block, "edit_mode");
  return mode != nullptr ? std::string_view(*mode) : std::string_view("uniform");
}

const Slot* find_slot(std::span<const Slot> slots, std::string_view id) {
  auto it = std::find_if(slots.begin(), slots.end(), [&](const Slot& s) { return s.id == id; });
  return it == slots.end() ? nullptr : &*it;
}

SlotIndex::SlotIndex(std::span<const Slot> slots) {
  by_id_.reserve(slots.size());
  // try_emplace keeps the first slot of a repeated id, as find_slot does. The stored pointers
  // refer to the caller's slots, which must stay in place.
  for (const Slot& s : slots) by_id_.try_emplace(s.id, &s);
}

const Slot* SlotIndex::find(std::string_view id) const {
  const auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

std::u32string chars_of(std::string_view text) {
  std::u32string out;
  // A character takes at least one byte, so the byte count is enough room.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) out.push_back(text::next_code_point(text, pos));
  return out;
}

CharPlaces char_places(std::string_view text) {
  CharPlaces out;
  out.starts.reserve(text.size() + 1);
  for (std::size_t pos = 0; pos < text.size();) {
    out.starts.push_back(pos);
    bool valid = true;
    text::next_code_point(text, pos, &valid);
    out.well_formed = out.well_formed && valid;
  }
  // The closing entry lets character i span starts[i] to starts[i + 1]: "aé" gives 0, 1, 3, and
  // empty text just 0.
  out.starts.push_back(text.size());
  return out;
}

std::size_t start_tag_end(std::string_view source, const xml::Node& element) {
  std::size_t from = element.attributes.empty() ? element.range.begin : element.attributes.back().whole.end;
  const std::size_t gt = source.find('>', from);
  // A ">" found beyond the element is not its own, so the element's end is returned.
  return gt == std::string_view::npos || gt >= element.range.end ? element.range.end : gt + 1;
}

bool has_attribute(const xml::Node& element, std::string_view local) {
  return std::any_of(element.attributes.begin(), element.attributes.end(),
                     [&](const xml::Attribute& a) { return a.local == local; });
}

}  // namespace zorv::carousel_templates::block_json
