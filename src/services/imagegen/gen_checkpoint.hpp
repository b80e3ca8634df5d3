#pragma once
// zorv::imagegen::gen_checkpoint: the one checkpoint of a generation run the front end keeps per
// project, stored as the JSON value it sent in "gen_run_checkpoint.json" of the project folder.
// Only the top-level `runId` and `quoteId` are read, to make replacing and clearing conditional
// on the run still being the one on disk.
//
// Save and clear hold checkpoint_lock() from their read to their write or removal; load takes no
// lock and sees the old or the new file, as writes replace it by rename. The caller resolves the
// project folder and holds its account guard around each call. Any thread may call these;
// failures throw AppError.

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zorv::imagegen::gen_checkpoint {

inline constexpr std::string_view kFileName = "gen_run_checkpoint.json";
// The largest pretty-printed checkpoint stored; far above any run's real state.
inline constexpr std::size_t kMaxCheckpointBytes = std::size_t{4} << 20;

std::mutex& checkpoint_lock();

// The stored `runId` is text equal to `run_id`, and the stored `quoteId` is text equal to a given
// `quote_id`, or is absent, null or not text while none is given.
bool ids_match(const nlohmann::ordered_json& stored, std::string_view run_id,
               std::optional<std::string_view> quote_id);

// The stored value with its keys in stored order, or nothing when there is none (or it is
// damaged and no backup parses).
std::optional<nlohmann::ordered_json> load(const std::filesystem::path& file);

// Writes `checkpoint` (pretty, keys in its own order, atomically) unconditionally without
// `run_id`, else only over a stored checkpoint that matches; answers whether it wrote. A value
// over kMaxCheckpointBytes is Client 413 and writes nothing.
bool save(const std::filesystem::path& file, const nlohmann::ordered_json& checkpoint,
          std::optional<std::string_view> run_id, std::optional<std::string_view> quote_id);

// Removes a stored checkpoint that matches; answers whether it did (a file already gone counts).
bool clear(const std::filesystem::path& file, std::string_view run_id,
           std::optional<std::string_view> quote_id);

}  // namespace zorv::imagegen::gen_checkpoint
