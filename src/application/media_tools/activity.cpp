/*
 * Counts agent reads and writes per project in one small JSON record. A call resolves the project,
 * takes the process-wide lock, loads the stored record, raises one counter, stamps its time and
 * writes the whole record back before the lock is released. The answer carries the same record
 * that was just saved.
 */
#include "media_tools/activity.hpp"

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/time.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"
#include "tools/resolve_project.hpp"

namespace zorv::first_party_mcp {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::mutex& activity_mutex() {
  static std::mutex mu;
  return mu;
}

Json fresh_record() { return Json{{"reads", 0}, {"writes", 0}}; }

Json read_record(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fresh_record();
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fresh_record();
  // Parsing runs without exceptions: broken text gives a discarded value, which the next check
  // turns into zero counters.
  Json stored = Json::parse(text.str(), nullptr, false);
  if (stored.is_discarded()) return fresh_record();
  // A stored null gives {}, so a first write then leaves only "writes" and "writtenAt", with no
  // "reads" of 0.
  if (stored.is_null()) return Json::object();
  if (!stored.is_object()) return fresh_record();
  return stored;
}

// The counter's next value: 41 gives 42, while a missing, negative, fractional or text value
// restarts at 1. The largest 64-bit value stays as it is instead of wrapping to 0.
std::uint64_t raised(const Json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_number_integer()) return 1;
  if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return 1;
  const std::uint64_t n = it->get<std::uint64_t>();
  return n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1;
}

}  // namespace

nlohmann::json h_record_agent_activity(const nlohmann::json& args, bool write) {
  const std::string project_id = resolve_project(args);
  const fs::path folder = registry::project_dir_str(project_id);
  const fs::path file = folder / kActivityFile;

  const std::lock_guard lock(activity_mutex());
  // The atomic write would create a missing folder; a project without one stores nothing.
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) throw AppError::from_errno(ENOENT);

  Json record = read_record(file);
  const char* count_key = write ? "writes" : "reads";
  const char* time_key = write ? "writtenAt" : "readAt";
  record[count_key] = raised(record, count_key);
  record[time_key] = timefmt::now_rfc3339();
  // Saved while the lock is still held, so the next caller counts on from this value.
  if (auto saved = fsutil::write_atomic(file, record.dump(2)); !saved) throw std::move(saved.error());

  Json out = Json::object();
  out["activity"] = record;
  out["fileId"] = project_id;
  return out;
}

}  // namespace zorv::first_party_mcp
