// The entry points of the zone module (see cron/internal/zone_module.hpp) over date-tz. Everything
// else in the module is hidden. No exception leaves the two finders: a zone the database does not
// know, or a computer that names none, answers nullptr.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include <date/tz.h>

#include "cron/internal/zone_module.hpp"

namespace {

using zorv::cron::internal::ModuleZoneInfo;

void fill(const date::sys_info& info, ModuleZoneInfo* out) {
  out->begin = info.begin.time_since_epoch().count();
  out->end = info.end.time_since_epoch().count();
  out->offset = info.offset.count();
  out->save_minutes = info.save.count();
  const std::size_t n = std::min(info.abbrev.size(), sizeof out->abbrev - 1);
  std::memcpy(out->abbrev, info.abbrev.data(), n);
  out->abbrev[n] = '\0';
}

const date::time_zone* zone_of(const void* zone) { return static_cast<const date::time_zone*>(zone); }

}  // namespace

extern "C" __attribute__((visibility("default"))) const void* zorv_zones_named(const char* name,
                                                                               std::size_t size) {
  try {
    return date::locate_zone(std::string_view(name, size));
  } catch (...) {
    return nullptr;
  }
}

extern "C" __attribute__((visibility("default"))) const void* zorv_zones_computer() {
  try {
    return date::current_zone();
  } catch (...) {
    return nullptr;
  }
}

extern "C" __attribute__((visibility("default"))) void zorv_zones_info_at(const void* zone,
                                                                          std::int64_t utc_seconds,
                                                                          ModuleZoneInfo* out) {
  fill(zone_of(zone)->get_info(date::sys_seconds{std::chrono::seconds{utc_seconds}}), out);
}

extern "C" __attribute__((visibility("default"))) int zorv_zones_local_info(
    const void* zone, std::int64_t local_seconds, ModuleZoneInfo* first, ModuleZoneInfo* second) {
  const date::local_info info =
      zone_of(zone)->get_info(date::local_seconds{std::chrono::seconds{local_seconds}});
  fill(info.first, first);
  fill(info.second, second);
  return info.result;
}
