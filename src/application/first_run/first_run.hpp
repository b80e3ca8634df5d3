#pragma once
// zorv::first_run: the application's installer files left in the user's Downloads folder
// (list_leftover_installers) and their move to the desktop's Trash, from where they can be put
// back (trash_leftover_installers, through `gio trash`).
//
// Nothing is kept between calls: every call looks at the folder anew. On an isolated data root
// (ZORV_DATA_ROOT naming a folder other than the default) the user's Downloads folder is never
// looked at.
// Failure: listing never fails (what cannot be read is left out); a move that fails is a Config
// error. Threads: any; the calls block on the folder and on `gio` (at most kTrashTimeout per
// attempt, its process group killed after it).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "json/json.hpp"

namespace zorv::first_run {

// One installer found: the path with links resolved (the plain path when that fails) and the
// entry's own name, both as text (bytes that are not UTF-8 become U+FFFD).
struct LeftoverInstaller {
  std::string path;
  std::string name;
  bool operator==(const LeftoverInstaller&) const = default;
};

// A hung desktop service must not hold the caller: each attempt ends here, counted as a failure.
inline constexpr std::chrono::seconds kTrashTimeout{10};
inline constexpr std::chrono::milliseconds kRetryDelay{250};
inline constexpr std::string_view kTrashFailed = "Couldn't move the installer to Trash.";

// ASCII-case-insensitively: starts with "zorv" and ends with ".dmg", ".pkg", ".exe" or ".msi".
bool is_zorv_installer_name(std::string_view name);

// The regular files (links to regular files included) directly in the Downloads folder whose
// names are installer names, that resolve inside that folder and are not the running program,
// sorted stably by ASCII-lower-cased name.
std::vector<LeftoverInstaller> list_leftover_installers();

// Lists again and moves each file to the Trash, trying once more kRetryDelay after a failure
// (a file that fails twice is logged as a warning). Answers the count moved, or, when every file
// failed, the error of the first attempt of the last file that failed.
[[nodiscard]] std::expected<std::uint32_t, AppError> trash_leftover_installers();

// Runs `gio trash PATH`: Config "Couldn't move the installer to Trash. {reason}" when gio cannot
// be started, kTrashFailed when it exits non-zero, dies by a signal or runs past kTrashTimeout.
[[nodiscard]] std::expected<void, AppError> trash_one(const std::filesystem::path& path);

}  // namespace zorv::first_run

template <> struct zorv::json::Describe<zorv::first_run::LeftoverInstaller> {
  static constexpr std::string_view name = "LeftoverInstaller";
  static constexpr auto fields = field_table(field("path", &zorv::first_run::LeftoverInstaller::path),
                                             field("name", &zorv::first_run::LeftoverInstaller::name));
};
