/*
 * Builds the lease that identifies the project life a chat turn runs in, and tests finished
 * replies for action markup. The markup test is a plain text scan that depends on no lease or
 * store. Nothing here keeps shared state.
 */
#include "recovery/turn_lease.hpp"

#include <array>
#include <string>

namespace zorv::recovery::harness_recovery {

std::expected<ActiveTurnLease, AppError> begin_active_turn(
    std::string_view project_id, const std::optional<std::string>& project_created_at,
    const std::optional<std::string>& account_owner, const std::optional<std::string>& org_id) {
  // A missing organisation or creation time becomes "", so none and "" give equal incarnations.
  // The account owner stays optional, and there none and "" differ.
  return ActiveTurnLease(ProjectIncarnation{account_owner, org_id.value_or(std::string()),
                                            std::string(project_id),
                                            project_created_at.value_or(std::string())});
}

bool contains_harness_candidate(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::array<std::string_view, 4> kMarkers = {"<action", "<tool_call", "<invoke",
                                                               "<task"};
  const auto ends_tag_name = [](char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '/' || c == '>';
  };
  for (std::string_view marker : kMarkers) {
    // A hit that fails the test below does not end the search: in "<tasks> <task/>" the first is
    // followed by "s", the second by "/" and counts. Resuming after the whole marker skips no
    // match, since "<" occurs only at a marker's start.
    for (std::size_t at = lower.find(marker); at != std::string::npos;
         at = lower.find(marker, at + marker.size())) {
      const std::size_t end = at + marker.size();
      // The end of the text counts as a tag end, so a reply cut off right after "<action" is still
      // a candidate.
      if (end == lower.size() || ends_tag_name(lower[end])) return true;
    }
  }
  return false;
}

std::expected<void, AppError> stage(const ActiveTurnLease& /*lease*/,
                                    std::string_view /*thread_id*/,
                                    std::string_view /*request_id*/,
                                    const std::optional<chat::HarnessActionAuthority>& /*authority*/,
                                    const chat::Message& /*message*/) {
  return {};
}

}  // namespace zorv::recovery::harness_recovery
