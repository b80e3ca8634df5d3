/*
 * Keeps the home chat's pattern lines as one JSON record and gives them back only while fresh. The
 * writer stamps the record with the current time and replaces the file; the reader loads it and
 * judges its age by that stamp, not by the file's own time. Both find the file in the "home" scope
 * folder under workspaces_root().
 */
#include "workspace/home_patterns.hpp"

#include <chrono>

#include "core/clock.hpp"
#include "core/time.hpp"
#include "store/fsutil.hpp"
#include "workspace/internal/files.hpp"
#include "workspace/paths.hpp"

namespace zorv::workspace {

namespace {

std::expected<fs::path, AppError> cache_file() {
  auto root = workspaces_root();
  if (!root) return std::unexpected(root.error());
  auto dir = chat_scope_dir_in(*root, "home");
  if (!dir) return std::unexpected(dir.error());
  return *dir / kHomePatternsFile;
}

}  // namespace

std::expected<void, AppError> write_home_patterns(const std::vector<std::string>& lines) {
  auto root = workspaces_root();
  if (!root) return std::unexpected(root.error());
  HomePatternsCache record{timefmt::now_rfc3339(), lines};
  auto dir = chat_scope_dir_in(*root, "home");
  if (!dir) return std::unexpected(dir.error());
  return fsutil::write_atomic(*dir / kHomePatternsFile, json::to_pretty(record));
}

std::optional<std::vector<std::string>> read_fresh_home_patterns() {
  auto path = cache_file();
  if (!path) return std::nullopt;
  auto loaded = fsutil::load_or_recover(*path, internal::parser<HomePatternsCache>());
  if (!loaded || !*loaded) return std::nullopt;
  auto written = timefmt::parse_rfc3339((*loaded)->generated_at);
  if (!written) return std::nullopt;
  // duration_cast drops the fraction toward zero, as the age in whole seconds must.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(clock().now_utc() - *written);
  // An age of 43200.9 s was cut to 43200 and is still served; 43201 is the first age refused.
  if (age.count() > kHomePatternsFreshSeconds) return std::nullopt;
  return std::move((*loaded)->lines);
}

}  // namespace zorv::workspace
