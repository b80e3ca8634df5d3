#pragma once
// zorv::types profile records: the versioned profile facts of a client's or talent's brain
// (`ProfileFact` with its `FactValue` history), the profile document `profile.json`
// (`ClientProfile`) and the upgrade of facts written before histories and confidence labels.
//
// The history of a fact is capped at kFactHistoryCap entries by every push_value that changes
// it. Values compare as JSON values: same type and content, 1 and 1.0 differ, object key order
// does not matter (zorv::json::json_equal).
// Plain values; none of the operations fails except by exhaustion of memory.

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/json.hpp"

namespace zorv::types {

// The confidence labels of brain facts and history entries.
inline constexpr std::string_view kConfidenceTeam = "team";
inline constexpr std::string_view kConfidenceClient = "client";
inline constexpr std::string_view kConfidenceInferred = "inferred";

// The label of a fact or history entry read without one: "inferred".
std::string default_confidence();

// Most history entries a fact keeps after a change.
inline constexpr std::size_t kFactHistoryCap = 20;

// One entry of a fact's value history.
struct FactValue {
  nlohmann::json value;  // any JSON value, null included
  std::string source;
  std::string at;
  std::string confidence;  // stored as read; never derived from `source` on reading
};

struct ProfileFact {
  std::string key;
  nlohmann::json value;  // any JSON value, null included
  std::string source;
  bool pinned = false;
  std::string updated_at;
  std::vector<FactValue> values;  // oldest first
  std::string confidence;

  // A new fact whose history holds the one entry of its value (the C++ name of the record's
  // `new` operation).
  static ProfileFact create(std::string key, nlohmann::json value, std::string source,
                            bool pinned, std::string updated_at);

  // Sets a new value and records it in the history. The value is compared with the last history
  // entry's value (the fact's own value when the history is empty); an equal value changes
  // nothing, not even source or time, and gives false. Otherwise appends the entry, cuts the
  // history to its kFactHistoryCap newest entries, moves value, source, updated_at (= at) and
  // confidence to the new state and gives true; key and pinned never change.
  bool push_value(nlohmann::json value, std::string_view source, std::string_view at);

  // Gives an empty history its one entry from the fact's current state, with the confidence
  // label recomputed from the source (replacing the stored one). True when it did; a fact with
  // a history is left alone. The seeding that the migration and the fact updates share.
  bool seed_history();

  // "team" for exactly "team", "manual" or "onboarding"; "client" for "client" and any text
  // beginning "doc:"; "inferred" for everything else. Exact, case-sensitive comparisons.
  static std::string_view confidence_for_source(std::string_view source);
};

// The content of `profile.json`.
struct ClientProfile {
  std::vector<ProfileFact> facts;

  // Seeds the history of every fact that has none (ProfileFact::seed_history), in list order.
  // True when at least one fact changed; a second run gives false.
  bool migrate_versioned_facts();
};

}  // namespace zorv::types

// ---- JSON forms ----

// Array form: 3 or 4 values.
template <> struct zorv::json::Describe<zorv::types::FactValue> {
  using T = zorv::types::FactValue;
  static constexpr std::string_view name = "FactValue";
  static constexpr auto fields = ::zorv::json::field_table(
      field("value", &T::value), field("source", &T::source), field("at", &T::at),
      field("confidence", &T::confidence, Default(&zorv::types::default_confidence)));
};

// Array form: 5 to 7 values.
template <> struct zorv::json::Describe<zorv::types::ProfileFact> {
  using T = zorv::types::ProfileFact;
  static constexpr std::string_view name = "ProfileFact";
  static constexpr auto fields = ::zorv::json::field_table(
      field("key", &T::key), field("value", &T::value), field("source", &T::source),
      field("pinned", &T::pinned), field("updated_at", &T::updated_at),
      field("values", &T::values, Default()),
      field("confidence", &T::confidence, Default(&zorv::types::default_confidence)));
};

// Array form: exactly one value, the list of facts.
template <> struct zorv::json::Describe<zorv::types::ClientProfile> {
  using T = zorv::types::ClientProfile;
  static constexpr std::string_view name = "ClientProfile";
  static constexpr auto fields = ::zorv::json::field_table(field("facts", &T::facts));
};
