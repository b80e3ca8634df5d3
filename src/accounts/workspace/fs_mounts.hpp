#pragma once
// The list of folders the user has granted to the folder tool server, one file per
// organisation: <root>/fs-mounts/<active org id>.json, or fs-mounts/local.json while no
// organisation is active. The list is read and written whole.
//
// No lock: callers that read, change and save the list hold their own lock around that
// sequence, and must read it with load_fs_mounts_checked so that a list that cannot be read is
// never replaced by a shorter one.

#include <expected>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "core/error.hpp"
#include "json/json.hpp"

namespace zorv::workspace {

// One granted folder; all three keys are required.
struct FsMount {
  std::string id;
  std::string path;
  std::string added_at;
  bool operator==(const FsMount&) const = default;
};

// The granted-folder file for `root`. Creates nothing.
std::filesystem::path fs_mounts_path_in(const std::filesystem::path& root);

// The list under the data root; empty when the file is missing, unreadable or unparsable (for
// showing the list only).
std::vector<FsMount> load_fs_mounts();

// The list under the data root for a read-change-save: empty only when there is no file; a
// present file that neither parses nor has a backup that parses is an Io error.
[[nodiscard]] std::expected<std::vector<FsMount>, AppError> load_fs_mounts_checked();

// Replaces the file with the list, pretty-printed ("[]" for an empty list), atomically and
// without a backup. Refuses (with the error of load_fs_mounts_checked) to replace a present file
// that cannot be read, so that grants nobody has seen are never overwritten.
[[nodiscard]] std::expected<void, AppError> save_fs_mounts(const std::vector<FsMount>& mounts);

}  // namespace zorv::workspace

template <>
struct zorv::json::Describe<zorv::workspace::FsMount> {
  using T = zorv::workspace::FsMount;
  static constexpr std::string_view name = "FsMount";
  static constexpr auto fields = ::zorv::json::field_table(field("id", &T::id), field("path", &T::path),
                                                 field("added_at", &T::added_at));
};
