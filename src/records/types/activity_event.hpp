#pragma once
// zorv::types::ActivityEvent: one entry of an organisation's activity log (one compact JSON line
// of `activity/<org id>.jsonl`): who did what to which record, and when.
// `cause_message_id` is always written (null when absent); `payload` is left out when absent.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "json/json.hpp"

namespace zorv::types {

struct ActivityEvent {
  std::string id;
  std::string org_id;
  std::string actor_id;
  std::string actor_name;
  std::string kind;         // dotted name, e.g. "project.created"
  std::string target_type;  // e.g. "org", "project", "client"
  std::string target_id;    // "" when the event concerns no single record
  std::string summary;
  std::optional<std::string> cause_message_id;
  std::optional<nlohmann::json> payload;  // a JSON null reads as absent
  std::string created_at;
};

}  // namespace zorv::types

// Array form: exactly eleven values; elements 9 and 10 may be null.
template <> struct zorv::json::Describe<zorv::types::ActivityEvent> {
  using T = zorv::types::ActivityEvent;
  static constexpr std::string_view name = "ActivityEvent";
  static constexpr auto fields = ::zorv::json::field_table(
      field("id", &T::id), field("org_id", &T::org_id), field("actor_id", &T::actor_id),
      field("actor_name", &T::actor_name), field("kind", &T::kind),
      field("target_type", &T::target_type), field("target_id", &T::target_id),
      field("summary", &T::summary), field("cause_message_id", &T::cause_message_id),
      field("payload", &T::payload, OmitWhenAbsent()), field("created_at", &T::created_at));
};
