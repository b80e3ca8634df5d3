#pragma once
// zorv::brain_sync BrainOp: one change of a client's or talent's brain as it travels to the other
// members of the owning workspace (the payload of a "brain_op" outbox change) and as it waits in
// a pending-removal record. Fifteen fields; `op_id`, `kind` and `created_at` are required, every
// other field is absent unless the kind uses it.
//
// JSON: written in field order with absent fields left out (never null); read member by member
// in any order, unknown keys skipped, a repeated key refused, null read as absent, or as the
// array of all fifteen values in field order. Kinds are not restricted to the known ones: an
// operation of another kind reads and writes like any other.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "types/memory_item.hpp"
#include "types/profile.hpp"

namespace zorv::brain_sync {

inline constexpr std::string_view kMemoryAdd = "memory_add";
inline constexpr std::string_view kMemoryRemove = "memory_remove";
inline constexpr std::string_view kFactSet = "fact_set";
inline constexpr std::string_view kFactPin = "fact_pin";
inline constexpr std::string_view kFactUnpin = "fact_unpin";
inline constexpr std::string_view kFactDelete = "fact_delete";
inline constexpr std::string_view kDecisionAdd = "decision_add";
inline constexpr std::string_view kOutcomeFlip = "outcome_flip";
inline constexpr std::string_view kEdgeAdd = "edge_add";
inline constexpr std::string_view kDocAdd = "doc_add";
inline constexpr std::string_view kDocRemove = "doc_remove";
inline constexpr std::string_view kIngestMark = "ingest_mark";
inline constexpr std::string_view kClear = "clear";

struct BrainOp {
  std::string op_id;  // lower-case UUID v4, made with the operation
  std::string kind;
  std::optional<types::MemoryItem> item;
  std::optional<std::string> item_id;
  std::optional<std::string> marker;
  std::optional<types::ProfileFact> fact;
  std::optional<std::string> fact_key;
  std::optional<std::string> doc_name;
  std::optional<std::string> doc_type;
  std::optional<std::vector<std::string>> doc_names;
  std::optional<std::string> media_id;
  std::optional<std::uint32_t> ingested_items;
  std::optional<nlohmann::json> payload;
  std::optional<std::string> actor;
  std::string created_at;  // RFC 3339 UTC with "+00:00"

  // A fresh op_id, `kind`, created_at now, nothing else. Never fails.
  static BrainOp make(std::string_view kind);
};

}  // namespace zorv::brain_sync

template <> struct zorv::json::Describe<zorv::brain_sync::BrainOp> {
  using T = zorv::brain_sync::BrainOp;
  static constexpr std::string_view name = "BrainOp";
  static constexpr auto fields = ::zorv::json::field_table(
      field("op_id", &T::op_id), field("kind", &T::kind),
      field("item", &T::item, OmitWhenAbsent()), field("item_id", &T::item_id, OmitWhenAbsent()),
      field("marker", &T::marker, OmitWhenAbsent()), field("fact", &T::fact, OmitWhenAbsent()),
      field("fact_key", &T::fact_key, OmitWhenAbsent()),
      field("doc_name", &T::doc_name, OmitWhenAbsent()),
      field("doc_type", &T::doc_type, OmitWhenAbsent()),
      field("doc_names", &T::doc_names, OmitWhenAbsent()),
      field("media_id", &T::media_id, OmitWhenAbsent()),
      field("ingested_items", &T::ingested_items, OmitWhenAbsent()),
      field("payload", &T::payload, OmitWhenAbsent()), field("actor", &T::actor, OmitWhenAbsent()),
      field("created_at", &T::created_at));
};
