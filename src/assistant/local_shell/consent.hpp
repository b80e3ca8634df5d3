#pragma once
// The user's approval of local commands, once per workspace: the record and its file, granting
// it for the folders granted now, withdrawing it, the status the settings page shows (with the
// prompt that says what is approved), and the gap between an approval and the current folders.
//
// The approval names folder ids, so a folder granted later leaves it stale until approved again.
// Threads: any thread; no lock. The file is replaced atomically, so a reader sees the old or the
// new record; of two grants at once the later write wins. Paths follow the active organisation
// at each call.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "json/json.hpp"
#include "workspace/fs_mounts.hpp"

namespace zorv::local_shell {

// One workspace's approval; both keys required when read, other keys ignored.
struct ShellConsent {
  std::string granted_at;              // RFC 3339, UTC
  std::vector<std::string> mount_ids;  // the granted folders' ids at the approval, in file order
  bool operator==(const ShellConsent&) const = default;
};

// What the settings page shows.
struct ShellConsentStatus {
  bool granted = false;  // a record covers every current folder
  bool stale = false;    // a record misses at least one current folder
  std::optional<std::string> granted_at;
  std::string prompt;
  std::vector<std::string> mounts;  // the current folders' paths
  bool operator==(const ShellConsentStatus&) const = default;
};

// <data root>/local-shell-consent/<active organisation id>.json, or local.json while none is
// active. Creates nothing.
std::filesystem::path shell_consent_path();

// The active workspace's record; none when there is no file or it cannot be read or parsed
// (the file is then left as it is).
std::optional<ShellConsent> load_shell_consent();

// Approves the folders granted now (their ids in file order; none is allowed) and replaces the
// record atomically. Io error when the folder cannot be made, the write's error otherwise;
// nothing changes on failure.
[[nodiscard]] std::expected<ShellConsent, AppError> grant_shell_consent();

// Removes the record: true when a file was removed, false when there was none, Io for any other
// failure.
[[nodiscard]] std::expected<bool, AppError> revoke_shell_consent();

// The status of the active workspace; never fails.
ShellConsentStatus shell_consent_status();

// The prompt for `folders`, and for the folders granted now.
std::string shell_consent_prompt(const std::vector<workspace::FsMount>& folders);
std::string shell_consent_prompt();

// The paths of the folders whose ids the record does not name, in the folders' order.
std::vector<std::string> shell_consent_gap(const ShellConsent& consent,
                                           const std::vector<workspace::FsMount>& folders);

}  // namespace zorv::local_shell

template <>
struct zorv::json::Describe<zorv::local_shell::ShellConsent> {
  using T = zorv::local_shell::ShellConsent;
  static constexpr std::string_view name = "ShellConsent";
  static constexpr auto fields =
      ::zorv::json::field_table(field("granted_at", &T::granted_at), field("mount_ids", &T::mount_ids));
};

template <>
struct zorv::json::Describe<zorv::local_shell::ShellConsentStatus> {
  using T = zorv::local_shell::ShellConsentStatus;
  static constexpr std::string_view name = "ShellConsentStatus";
  static constexpr auto fields = ::zorv::json::field_table(
      field("granted", &T::granted), field("stale", &T::stale), field("granted_at", &T::granted_at),
      field("prompt", &T::prompt), field("mounts", &T::mounts));
};
