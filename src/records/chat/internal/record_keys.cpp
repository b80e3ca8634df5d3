/*
 * Tracks the keys met in one record as bits of a 64-bit word, where bit i stands for the key at
 * index i of the declared list.
 */
#include "chat/internal/record_keys.hpp"

#include "json/json.hpp"

namespace zorv::chat::internal {

int RecordKeys::find(std::string_view key) const {
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] == key) return static_cast<int>(i);
  }
  return -1;
}

void RecordKeys::mark(int i) {
  // A -1 from find must be turned away before this, since a shift by a negative count is
  // undefined.
  const std::uint64_t bit = std::uint64_t{1} << i;
  if (seen_ & bit) json::fail(json::msg::duplicate_field(keys_[static_cast<std::size_t>(i)]));
  seen_ |= bit;
}

void RecordKeys::require(std::uint64_t required) const {
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (((required >> i) & 1u) && !seen(i)) json::fail(json::msg::missing_field(keys_[i]));
  }
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  return json::msg::unknown_field(key, expected);
}

std::string struct_with_elements(std::string_view name, std::size_t n) {
  // Only 1 takes the singular; 0 gives "0 elements".
  return "struct " + std::string(name) + " with " + std::to_string(n) +
         (n == 1 ? " element" : " elements");
}

}  // namespace zorv::chat::internal
