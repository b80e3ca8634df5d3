#pragma once
// The zone module's file name and entry points (extern "C", so that they are found by name), in
// plain types: a zone is an opaque pointer the module answers, never freed.

#include <cstddef>
#include <cstdint>

namespace zorv::cron::internal {

inline constexpr const char* kZoneModule = "libzorv_zones.so";
inline constexpr const char* kNamedZoneEntry = "zorv_zones_named";
inline constexpr const char* kComputerZoneEntry = "zorv_zones_computer";
inline constexpr const char* kInfoAtEntry = "zorv_zones_info_at";
inline constexpr const char* kLocalInfoEntry = "zorv_zones_local_info";

// Zone abbreviations are 3 to 6 characters in the database; longer ones are cut at 31.
struct ModuleZoneInfo {
  std::int64_t begin;
  std::int64_t end;
  std::int64_t offset;        // seconds
  std::int64_t save_minutes;
  char abbrev[32];            // NUL-terminated
};

// The zone of exactly that name, or nullptr.
using NamedZoneEntry = const void* (*)(const char* name, std::size_t size);
// The computer's zone, or nullptr when it names none.
using ComputerZoneEntry = const void* (*)();
using InfoAtEntry = void (*)(const void* zone, std::int64_t utc_seconds, ModuleZoneInfo* out);
// 0 unique, 1 nonexistent, 2 ambiguous (the values of LocalZoneInfo::Result).
using LocalInfoEntry = int (*)(const void* zone, std::int64_t local_seconds, ModuleZoneInfo* first,
                               ModuleZoneInfo* second);

}  // namespace zorv::cron::internal
