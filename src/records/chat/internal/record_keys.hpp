#pragma once
// Key bookkeeping for the hand-written object readers of the chat records: which keys of a
// record were met, the duplicate-field, missing-field and unknown-field errors, and the
// array-form length error. Used only inside src/chat; every failure goes through json::fail.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zorv::chat::internal {

class RecordKeys {
 public:
  // `keys` in declaration order (at most 64); must outlive this object.
  explicit RecordKeys(std::span<const std::string_view> keys) : keys_(keys) {}

  // Index of `key` among the record's keys, or -1.
  int find(std::string_view key) const;
  // Marks key `i` as met; meeting it a second time fails with the duplicate-field error.
  void mark(int i);
  bool seen(std::size_t i) const { return (seen_ >> i) & 1u; }
  // Fails with the missing-field error of the first key, in declaration order, that is required
  // (its bit set in `required`) and was not met.
  void require(std::uint64_t required) const;

 private:
  std::span<const std::string_view> keys_;
  std::uint64_t seen_ = 0;
};

// "unknown field `k`, expected one of `a`, `b`, ..." (or "expected `a` or `b`").
std::string unknown_field(std::string_view key, std::span<const std::string_view> expected);

// "struct Name with N elements", the expectation of an array form's length error.
std::string struct_with_elements(std::string_view name, std::size_t n);

}  // namespace zorv::chat::internal
