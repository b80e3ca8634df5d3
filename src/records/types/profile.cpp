/*
 * Keeps a fact's current state and its value history in step. Creating, changing and seeding a
 * fact each append an entry holding the same value, source, time and label as the fact itself.
 * These paths take the label from the source through one shared rule.
 */
#include "types/profile.hpp"

#include <utility>

namespace zorv::types {

std::string default_confidence() { return std::string(kConfidenceInferred); }

std::string_view ProfileFact::confidence_for_source(std::string_view source) {
  if (source == "team" || source == "manual" || source == "onboarding") return kConfidenceTeam;
  if (source.starts_with("doc:") || source == "client") return kConfidenceClient;
  return kConfidenceInferred;
}

ProfileFact ProfileFact::create(std::string key, nlohmann::json value, std::string source,
                                bool pinned, std::string updated_at) {
  ProfileFact f;
  f.key = std::move(key);
  f.confidence = std::string(confidence_for_source(source));
  // The entry takes copies, so it must be built before the moves below empty the parameters.
  f.values.push_back(FactValue{value, source, updated_at, f.confidence});
  f.value = std::move(value);
  f.source = std::move(source);
  f.pinned = pinned;
  f.updated_at = std::move(updated_at);
  return f;
}

bool ProfileFact::push_value(nlohmann::json new_value, std::string_view new_source,
                             std::string_view at) {
  // A hand-edited file can leave the last entry and the fact's value apart; the history wins.
  const nlohmann::json& current = values.empty() ? value : values.back().value;
  // `current` may refer into `values`, so it must not be used after the push_back below, which can
  // reallocate.
  if (json::json_equal(current, new_value)) return false;
  std::string label(confidence_for_source(new_source));
  values.push_back(FactValue{new_value, std::string(new_source), std::string(at), label});
  if (values.size() > kFactHistoryCap) {
    // Drops from the front, the oldest end: 20 entries plus the new one lose 1, while a file's 25
    // plus one lose 6.
    values.erase(values.begin(), values.end() - static_cast<std::ptrdiff_t>(kFactHistoryCap));
  }
  value = std::move(new_value);
  source = std::string(new_source);
  updated_at = std::string(at);
  confidence = std::move(label);
  return true;
}

bool ProfileFact::seed_history() {
  if (!values.empty()) return false;
  confidence = std::string(confidence_for_source(source));
  values.push_back(FactValue{value, source, updated_at, confidence});
  return true;
}

bool ClientProfile::migrate_versioned_facts() {
  bool changed = false;
  // The call stands left of || so that it runs for each fact; swapped, the first seeded fact would
  // keep the later ones from being seeded.
  for (ProfileFact& f : facts) changed = f.seed_history() || changed;
  return changed;
}

}  // namespace zorv::types
