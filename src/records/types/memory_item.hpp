#pragma once
// zorv::types::MemoryItem: one remembered statement in the brain of a client or talent, one line
// of the entity's `memory.jsonl` feed (compact JSON, one item per line).
// Every key is always written; `source_chat_id` is null when absent and `project_id` is the
// empty text (never null) for an item of no project. Reading checks no format.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/json.hpp"

namespace zorv::types {

struct MemoryItem {
  std::string id;  // a whole version-4 UUID text
  std::string client_id;
  std::string project_id;  // "" for none, "compacted" for items made by a compaction
  std::string kind;
  std::string text;
  std::optional<std::string> source_chat_id;
  std::string created_at;
  bool operator==(const MemoryItem&) const = default;
};

}  // namespace zorv::types

// Array form: exactly seven values (`source_chat_id` may be null but not left off).
template <> struct zorv::json::Describe<zorv::types::MemoryItem> {
  using T = zorv::types::MemoryItem;
  static constexpr std::string_view name = "MemoryItem";
  static constexpr auto fields = ::zorv::json::field_table(
      field("id", &T::id), field("client_id", &T::client_id), field("project_id", &T::project_id),
      field("kind", &T::kind), field("text", &T::text),
      field("source_chat_id", &T::source_chat_id), field("created_at", &T::created_at));
};
