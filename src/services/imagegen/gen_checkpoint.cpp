/*
 * Keeps a generation run's checkpoint on disk and lets a run replace or remove it only while it is
 * still the stored one. Saving and clearing follow the same path: take the lock, read the file,
 * compare its ids, then write or remove, so no other save or clear can slip in between the
 * comparison and the change. A mismatch is answered with false, while storage and format failures
 * are thrown.
 */
#include "imagegen/gen_checkpoint.hpp"

#include <cerrno>
#include <expected>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "json/json.hpp"
#include "store/fsutil.hpp"

namespace zorv::imagegen::gen_checkpoint {

namespace {

using nlohmann::ordered_json;

std::expected<ordered_json, AppError> parse(std::string_view bytes) {
  ordered_json value = zorv::json::parse_ordered_value_or_discarded(bytes);
  if (value.is_discarded()) return std::unexpected(AppError::json("checkpoint is not JSON"));
  return value;
}

std::optional<ordered_json> read(const std::filesystem::path& file) {
  auto loaded = fsutil::load_or_recover(file, parse);
  if (!loaded) throw std::move(loaded.error());
  return std::move(*loaded);
}

std::string pretty(const ordered_json& value) {
  try {
    // dump throws on text that is not valid UTF-8; that becomes an AppError like the other
    // failures.
    return value.dump(2);
  } catch (const ordered_json::exception& e) {
    throw AppError::json(e.what());
  }
}

}  // namespace

// One mutex for all projects in the process. It is not recursive, so a thread that holds it must
// not call save or clear.
std::mutex& checkpoint_lock() {
  static std::mutex m;
  return m;
}

bool ids_match(const ordered_json& stored, std::string_view run_id,
               std::optional<std::string_view> quote_id) {
  if (!stored.is_object()) return false;
  const auto run = stored.find("runId");
  if (run == stored.end() || !run->is_string() || run->get_ref<const std::string&>() != run_id)
    return false;
  const auto quote = stored.find("quoteId");
  // A stored quote "q1" matches only a given "q1"; with none given it is a mismatch, so a run
  // without a quote cannot replace a quoted one.
  if (quote != stored.end() && quote->is_string())
    return quote_id && quote->get_ref<const std::string&>() == *quote_id;
  return !quote_id;
}

std::optional<ordered_json> load(const std::filesystem::path& file) { return read(file); }

bool save(const std::filesystem::path& file, const ordered_json& checkpoint,
          std::optional<std::string_view> run_id, std::optional<std::string_view> quote_id) {
  // Serialised and measured before the lock, so an oversized value touches no file. The
  // indentation counts towards the limit.
  const std::string bytes = pretty(checkpoint);
  if (bytes.size() > kMaxCheckpointBytes) {
    throw AppError::client(
        413, fmt::format("A run checkpoint holds at most {} MiB.", kMaxCheckpointBytes >> 20));
  }
  std::lock_guard lock(checkpoint_lock());
  // Without `run_id` the stored file is not read and `quote_id` is ignored.
  if (run_id) {
    const std::optional<ordered_json> stored = read(file);
    if (!stored || !ids_match(*stored, *run_id, quote_id)) return false;
  }
  if (auto ok = fsutil::write_atomic(file, bytes); !ok) throw std::move(ok.error());
  return true;
}

bool clear(const std::filesystem::path& file, std::string_view run_id,
           std::optional<std::string_view> quote_id) {
  std::lock_guard lock(checkpoint_lock());
  const std::optional<ordered_json> stored = read(file);
  if (!stored || !ids_match(*stored, run_id, quote_id)) return false;
  std::error_code ec;
  // remove also returns false, with no error set, when the file is already gone; only a real error
  // throws.
  if (!std::filesystem::remove(file, ec) && ec && ec != std::errc::no_such_file_or_directory)
    throw AppError::from_error_code(ec);
  // Makes the removal itself durable. A failure here throws although the file is already removed.
  if (auto ok = fsutil::sync_parent_directory(file); !ok) throw std::move(ok.error());
  return true;
}

}  // namespace zorv::imagegen::gen_checkpoint
