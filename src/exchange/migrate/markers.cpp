#include "migrate/markers.hpp"

#include <string>
#include <system_error>

#include "core/clock.hpp"
#include "core/time.hpp"
#include "store/fsutil.hpp"

namespace zorv::migrate {

namespace {

void marker_write(const std::filesystem::path& marker, std::string_view outcome) noexcept {
  try {
    (void)fsutil::write_marker(marker, migrations::marker_line(outcome));
  } catch (...) {
    // Out of memory while building one line: the repair runs again next time.
  }
}

}  // namespace

void write_marker(const std::filesystem::path& marker, std::string_view outcome) noexcept {
  std::error_code ec;
  fsutil::create_private_dirs(marker.parent_path(), ec);
  marker_write(marker, outcome);
}

namespace migrations {

std::string marker_line(std::string_view outcome) {
  std::string line = timefmt::rfc3339(clock().now_utc());
  line += ' ';
  line += outcome;
  line += '\n';
  return line;
}

void write_marker(const std::filesystem::path& marker, std::string_view outcome) noexcept {
  // The store's writer makes missing folders; this one leaves a missing folder missing.
  std::error_code ec;
  const std::filesystem::path parent = marker.parent_path();
  if (!parent.empty() && !std::filesystem::is_directory(parent, ec)) return;
  marker_write(marker, outcome);
}

}  // namespace migrations

}  // namespace zorv::migrate
