#pragma once
// The IANA time zones the schedules are computed in: a zone found by its exact name or the
// computer's own, and the two lookups of the cron search (the UTC offset at an instant, and the
// instants of a wall-clock time). The zone database (date-tz) lives in a module of our own,
// libzorv_zones.so beside each program, opened on the first lookup, so that a start that computes
// no schedule in a zone loads neither. Without the module every named zone is unknown and the
// computer's zone is UTC (its failure is logged once). Any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace zorv::cron {

// A zone of the database, kept as long as the process runs.
class Zone;

// The zone (or link) of exactly this name: no trimming, no case folding; nullptr when the
// database has none.
const Zone* named_zone(std::string_view name);

// The computer's own zone; nullptr (UTC, as the C library takes it) on a computer that names
// none, such as a container without /etc/localtime.
const Zone* computer_zone();

// One stretch of a zone's time with one UTC offset; instants in seconds since 1970-01-01 UTC.
struct ZoneInfo {
  std::int64_t begin = 0;   // its first second
  std::int64_t end = 0;     // the first second after it
  std::int64_t offset = 0;  // seconds east of UTC
  std::int64_t save = 0;    // the minutes of daylight saving in the offset
  std::string abbrev;       // e.g. "CEST"
};

// The stretch holding the instant `utc_seconds`.
ZoneInfo zone_info_at(const Zone& zone, std::int64_t utc_seconds);

// The instants of a wall-clock time (seconds since 1970-01-01 on the zone's clock): unique (the
// stretch holding it in `first`), nonexistent (inside a gap: the stretches before and after it)
// or ambiguous (inside a repeated hour: the earlier and the later stretch).
struct LocalZoneInfo {
  enum Result { unique, nonexistent, ambiguous };
  Result result = unique;
  ZoneInfo first;
  ZoneInfo second;
};
LocalZoneInfo local_zone_info(const Zone& zone, std::int64_t local_seconds);

}  // namespace zorv::cron
