#pragma once
// A watch: one chat thread woken by the output, end or silence of one fire or design session,
// as the scheduler store keeps it in its "watches" list and the watch commands answer it.
//
// JSON (zorv::json): an object by exact keys, or an array of the members in declaration order.
// The first nine members are required; `last_wake_at`, `last_trigger` and `last_detail` read null
// as absent and are written only when present; `wake_count` (at most 4,294,967,295) and `offset`
// default to 0. Unknown keys are skipped; a key given twice in text fails. Texts are kept exactly
// as read: `state` is compared byte for byte by the scheduler, so "Active" is no active watch.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace zorv::cron {

struct WatchRecord {
  std::string id;        // "watch-" and 8 hexadecimal digits
  std::string job_id;    // a fire id, or a design session id beginning "ds-"
  std::string scope_id;
  std::string thread_id;
  std::vector<std::string> patterns;
  std::uint64_t quiet_timeout_ms = 0;
  std::string state;     // "active" or "completed"
  std::string created_at;
  std::string last_activity_at;
  std::optional<std::string> last_wake_at;
  std::uint32_t wake_count = 0;
  std::optional<std::string> last_trigger;  // "match", "exit" or "quiet"
  std::optional<std::string> last_detail;
  std::uint64_t offset = 0;
  bool operator==(const WatchRecord&) const = default;
};

inline constexpr std::string_view kWatchActive = "active";
inline constexpr std::string_view kWatchCompleted = "completed";

}  // namespace zorv::cron

template <> struct zorv::json::Describe<zorv::cron::WatchRecord> {
  using T = zorv::cron::WatchRecord;
  static constexpr std::string_view name = "WatchRecord";
  static constexpr auto fields = ::zorv::json::field_table(
      field("id", &T::id), field("job_id", &T::job_id), field("scope_id", &T::scope_id),
      field("thread_id", &T::thread_id), field("patterns", &T::patterns),
      field("quiet_timeout_ms", &T::quiet_timeout_ms), field("state", &T::state),
      field("created_at", &T::created_at), field("last_activity_at", &T::last_activity_at),
      field("last_wake_at", &T::last_wake_at, Default(), OmitWhenAbsent()),
      field("wake_count", &T::wake_count, Default()),
      field("last_trigger", &T::last_trigger, Default(), OmitWhenAbsent()),
      field("last_detail", &T::last_detail, Default(), OmitWhenAbsent()),
      field("offset", &T::offset, Default()));
};
