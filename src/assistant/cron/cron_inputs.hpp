#pragma once
// The scheduler commands' input records, read from the command's parsed argument: the job to
// create (`CronJobInput`, argument "input" of cron_create_cmd), the change to a job
// (`CronPatchInput`, argument "patch" of cron_patch_cmd) and the watch to add (`WatchAddInput`,
// argument "input" of cron_watch_add_cmd). Read only, never written.
//
// Reading (json::from_value): an object by exact snake-case keys (no aliases: "jobId" is an
// unknown key, and unknown keys are ignored), or an array of the members in declaration order
// with trailing optional members left off. Required members refuse null; optional members read
// null as absent, except `CronPatchInput::timezone`, where null is kept apart from absent: it
// removes the job's zone. Type errors name "struct CronJobInput", "struct CronPatchInput" and
// "struct WatchAddInput". Texts are kept exactly as read; the operations trim them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cron/schedule.hpp"
#include "json/json.hpp"

namespace zorv::cron {

struct CronJobInput {
  std::string name;
  std::string prompt;
  Schedule schedule;
  std::optional<std::string> timezone;
  std::string scope_id;
  std::optional<std::string> thread_id;
};

struct CronPatchInput {
  std::optional<std::string> name;
  std::optional<std::string> prompt;
  std::optional<Schedule> schedule;
  // Absent: unchanged; null (an empty inner value): the zone removed; a text: the new zone.
  std::optional<std::optional<std::string>> timezone;
  std::optional<bool> enabled;
};

struct WatchAddInput {
  std::string job_id;
  std::optional<std::string> pattern;
  std::optional<std::vector<std::string>> patterns;
  std::optional<std::uint64_t> quiet_timeout_ms;
  std::optional<std::string> scope_id;
  std::optional<std::string> thread_id;
};

namespace detail {
// null as the zone removed, a text as the new zone.
void read_patch_timezone(json::Reader& r, std::optional<std::optional<std::string>>& out);
}  // namespace detail

}  // namespace zorv::cron

template <> struct zorv::json::Describe<zorv::cron::CronJobInput> {
  using T = zorv::cron::CronJobInput;
  static constexpr std::string_view name = "CronJobInput";
  static constexpr auto fields = ::zorv::json::field_table(
      field("name", &T::name), field("prompt", &T::prompt), field("schedule", &T::schedule),
      field("timezone", &T::timezone, Default()), field("scope_id", &T::scope_id),
      field("thread_id", &T::thread_id, Default()));
};

template <> struct zorv::json::Describe<zorv::cron::CronPatchInput> {
  using T = zorv::cron::CronPatchInput;
  static constexpr std::string_view name = "CronPatchInput";
  static constexpr auto fields = ::zorv::json::field_table(
      field("name", &T::name, Default()), field("prompt", &T::prompt, Default()),
      field("schedule", &T::schedule, Default()),
      field("timezone", &T::timezone, Default(),
            ReadWith(&zorv::cron::detail::read_patch_timezone)),
      field("enabled", &T::enabled, Default()));
};

template <> struct zorv::json::Describe<zorv::cron::WatchAddInput> {
  using T = zorv::cron::WatchAddInput;
  static constexpr std::string_view name = "WatchAddInput";
  static constexpr auto fields = ::zorv::json::field_table(
      field("job_id", &T::job_id), field("pattern", &T::pattern, Default()),
      field("patterns", &T::patterns, Default()),
      field("quiet_timeout_ms", &T::quiet_timeout_ms, Default()),
      field("scope_id", &T::scope_id, Default()), field("thread_id", &T::thread_id, Default()));
};
