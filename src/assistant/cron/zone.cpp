// The zones of cron/zone.hpp, forwarded to the zone module beside the running program, opened
// once, on the first lookup. A module that cannot be opened knows no zone (its failure logged
// once): named zones are unknown and the computer's zone is UTC.

#include "cron/zone.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "cron/internal/zone_module.hpp"
#include "platform/shared_library.hpp"

namespace zorv::cron {
namespace {

struct Module {
  internal::NamedZoneEntry named = nullptr;
  internal::ComputerZoneEntry computer = nullptr;
  internal::InfoAtEntry info_at = nullptr;
  internal::LocalInfoEntry local_info = nullptr;
};

const Module& module() {
  static const Module loaded = [] {
    Module m;
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::string path = (exe.parent_path() / internal::kZoneModule).string();
    void* named = nullptr;
    void* computer = nullptr;
    void* info_at = nullptr;
    void* local_info = nullptr;
    const platform::LibrarySymbol symbols[] = {{internal::kNamedZoneEntry, &named},
                                               {internal::kComputerZoneEntry, &computer},
                                               {internal::kInfoAtEntry, &info_at},
                                               {internal::kLocalInfoEntry, &local_info}};
    if (std::optional<std::string> failure = platform::load_library(path.c_str(), symbols)) {
      log::logger("zorv_lib::cron")->warn("time zones unavailable: {}", *failure);
      return m;
    }
    m.named = reinterpret_cast<internal::NamedZoneEntry>(named);
    m.computer = reinterpret_cast<internal::ComputerZoneEntry>(computer);
    m.info_at = reinterpret_cast<internal::InfoAtEntry>(info_at);
    m.local_info = reinterpret_cast<internal::LocalInfoEntry>(local_info);
    return m;
  }();
  return loaded;
}

ZoneInfo info_of(const internal::ModuleZoneInfo& in) {
  return {in.begin, in.end, in.offset, in.save_minutes, std::string(in.abbrev)};
}

}  // namespace

const Zone* named_zone(std::string_view name) {
  const Module& m = module();
  if (!m.named) return nullptr;
  return static_cast<const Zone*>(m.named(name.data(), name.size()));
}

const Zone* computer_zone() {
  const Module& m = module();
  if (!m.computer) return nullptr;
  return static_cast<const Zone*>(m.computer());
}

// A Zone exists only when the module answered it, so the module is open here.
ZoneInfo zone_info_at(const Zone& zone, std::int64_t utc_seconds) {
  internal::ModuleZoneInfo out{};
  module().info_at(&zone, utc_seconds, &out);
  return info_of(out);
}

LocalZoneInfo local_zone_info(const Zone& zone, std::int64_t local_seconds) {
  internal::ModuleZoneInfo first{};
  internal::ModuleZoneInfo second{};
  const int result = module().local_info(&zone, local_seconds, &first, &second);
  return {LocalZoneInfo::Result(result), info_of(first), info_of(second)};
}

}  // namespace zorv::cron
