#pragma once
// The disposable files under the data root: get_cache_info counts and measures them (regular
// files whose own name begins with ".", ends with ".bak", or contains ".partial" or
// ".telemetry"), clear_cache empties the ".partial" folder of every direct entry of the data
// root. Neither keeps state or reports a failure.
//
// The walk follows links to folders but never enters a folder already on its path, so link
// cycles end. Clearing never goes through a link: an entry of the data root that is a link is
// passed over, and a ".partial" that is a link is removed as a link, so nothing outside the data
// root is deleted.
// Threads: any; no lock (the totals are a snapshot taken while others may write).

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "json/json.hpp"

namespace zorv::usage {

struct CacheInfo {
  std::uint32_t file_count = 0;
  double size_mb = 0;  // bytes / 1048576
};

struct ScanTotals {
  std::uint64_t bytes = 0;
  std::uint32_t files = 0;  // wraps at 2^32
};

// True for a cache file's own name (valid UTF-8 and one of the four forms above).
bool is_cache_file_name(std::string_view name);

// The cache files under `dir`; (0, 0) when it cannot be listed.
ScanTotals scan_dir(const std::filesystem::path& dir);

CacheInfo get_cache_info();

void clear_cache();

}  // namespace zorv::usage

template <>
struct zorv::json::Describe<zorv::usage::CacheInfo> {
  using T = zorv::usage::CacheInfo;
  static constexpr std::string_view name = "CacheInfo";
  static constexpr auto fields =
      ::zorv::json::field_table(field("file_count", &T::file_count), field("size_mb", &T::size_mb));
};
