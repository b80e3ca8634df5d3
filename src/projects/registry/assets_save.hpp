#pragma once
// zorv::registry asset saving: the one write path through which the system's image producers
// store a new file in a project's "images" folder. The requested name keeps only ASCII letters,
// digits, "-", "." and "_"; a file of that name is replaced atomically and the file is queued
// for media upload. Takes no lock and opens no account-boundary write. Throws AppError.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zorv::registry {

// The file name a requested name is stored under.
std::string filter_asset_name(std::string_view requested);
// Answers the full path of the stored file as text.
std::string save_asset_with_name(std::string_view project_id, std::string_view requested_name,
                                 std::span<const std::uint8_t> bytes);

// The same save in two halves, for a producer that must record the new name elsewhere before the
// file may appear under it: a crash in between leaves no listed asset that the record lacks.
struct StagedAsset {
  std::string project_id;
  std::string name;                 // the stored name (filtered)
  std::filesystem::path staged;     // the hidden write temporary in the images folder
};
// Checks the texts and writes the bytes under a hidden write temporary in the images folder
// (fsutil::write_staged): asset listings skip it and the start-up sweep removes it after a crash.
// A file of the stored name is not looked at yet.
StagedAsset stage_asset_with_name(std::string_view project_id, std::string_view requested_name,
                                  std::span<const std::uint8_t> bytes);
// Renames the staged file into place (replacing a file of that name), queues its media upload and
// answers the stored path as text. On failure the staged file is removed.
std::string publish_staged_asset(const StagedAsset& staged);
// The publish for a producer whose name must not take another file's place: renames the staged
// file into place only while no file has the stored name (fsutil::rename_no_replace), queues its
// media upload and answers the stored path as text. When the name is taken, nothing moves and
// none is answered: the staged file stays, for another try under a changed `name` or for
// discard_staged_asset. On any other failure the staged file is removed and the error thrown.
// Several threads may publish under one name at once: exactly one gets it.
std::optional<std::string> publish_staged_asset_no_replace(const StagedAsset& staged);
// Removes the staged file; failures are ignored (the start-up sweep takes what is left).
void discard_staged_asset(const StagedAsset& staged) noexcept;

}  // namespace zorv::registry
