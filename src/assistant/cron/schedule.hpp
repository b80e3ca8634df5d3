#pragma once
// When a scheduled job fires: the `Schedule` record (a cron expression, a fixed interval or one
// instant) with its JSON forms, and the three operations the job operations use on it: the check
// and normalisation of a schedule given by the user or the agent, the next instant at which it is
// due, and its one-line English text.
//
// JSON: an object tagged by "kind" ("cron", "every_ms", "fire_at") with the variant's one member
// ("expr" text, "ms" unsigned 64-bit integer, "at" text), or the array [kind, member]. Read with
// json::from_text / from_bytes (the job inside the store) or json::from_value (a tool's argument),
// by the same rules: "kind" may stand anywhere and must be one of the three texts exactly; the
// variant's member is required, every other member (those of the other variants too) is skipped,
// and a member given twice fails. Nothing else is checked: any expression, interval (0 included)
// or text as instant reads. Written with "kind" first (json::to_pretty, to_compact); the value
// form (json::to_value) has its keys sorted, as every JSON value does.
//
// Instants are timefmt::WideInstant (years 0000 to 9999), so a one-shot instant after 2262 is
// accepted like any other. The operations are pure: they read no file except the time-zone
// database, take no lock of ours and may be called from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "core/error.hpp"
#include "core/time.hpp"
#include "json/json.hpp"

namespace zorv::cron {

struct Schedule {
  struct Cron {
    std::string expr;
    bool operator==(const Cron&) const = default;
  };
  struct EveryMs {
    std::uint64_t ms = 0;
    bool operator==(const EveryMs&) const = default;
  };
  struct FireAt {
    std::string at;
    bool operator==(const FireAt&) const = default;
  };
  std::variant<Cron, EveryMs, FireAt> v;
  bool operator==(const Schedule&) const = default;
};

// The shortest interval: smaller ones are raised to it.
inline constexpr std::uint64_t kMinIntervalMs = 60'000;

// Checks a schedule the user or the agent gave and normalises it in place: an interval raised to
// one minute, an instant rewritten in UTC, a cron expression's fields joined by single spaces.
// Throws the client AppError (status 400) "invalid_cron: ..." or "invalid_fire_at: ..."; the
// schedule may then be partly rewritten and is to be discarded. A cron expression's never-fires
// check searches strictly after `now` in UTC, whatever the job's zone.
void validate_schedule(Schedule& s, timefmt::WideInstant now);

// The first instant strictly after `after` at which the schedule is due, or nothing when it never
// is again: a one-shot instant that is not later than `after`, or an interval that would pass the
// end of the year 9999. A cron expression is evaluated in `zone` (an IANA name, matched exactly)
// or, without one, in the computer's own zone (UTC when the computer names none). Errors are config AppErrors about stored data that
// no longer passes: an instant or expression that does not parse, a zone the database does not
// know, a cron expression with no next occurrence.
[[nodiscard]] std::expected<std::optional<timefmt::WideInstant>, AppError> next_fire_after(
    const Schedule& s, const std::optional<std::string>& zone, timefmt::WideInstant after);

// "every 2 hours", "once at 2030-01-01T08:00:00+00:00", "At 09:00, on Monday-Friday
// (Europe/Berlin)", "... (system time)". Never fails: an expression that does not parse is shown
// as itself, and a zone the database does not know is still printed.
std::string humanize_schedule(const Schedule& s, const std::optional<std::string>& zone);

// True when the IANA time-zone database has a zone (or link) of exactly this name: no trimming,
// no case folding.
bool known_zone(const std::string& name);

// For tests: replaces the computer's own zone (an IANA name; nullopt restores the real one, from
// computer_zone()) and answers the replacement it replaces.
std::optional<std::string> replace_system_zone(std::optional<std::string> name);

}  // namespace zorv::cron

template <> struct zorv::json::Describe<zorv::cron::Schedule> {
  static void read_json(Reader& r, zorv::cron::Schedule& out);
  static void write_json(Writer& w, const zorv::cron::Schedule& v);
};
