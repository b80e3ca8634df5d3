#pragma once
// The two identities of the installation: the local account owner (the user id of the signed-in
// account that owns the data under the data root, kept in ".account-owner") and the current user
// (the person at the keyboard as the settings describe them).
//
// The settings store lives above this module: it hands its reads and its id assignment over with
// set_settings_access (workspace::install_settings_services does so at start-up). Until then
// current_user answers the default user and ensure_identity assigns nothing.
//
// Threads: every function may be called from any thread. The owner file has no lock: it is
// replaced atomically, so readers see the old or the new owner, never part of one.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/error.hpp"
#include "json/json.hpp"

namespace zorv::identity {

inline constexpr std::string_view kAccountOwnerFile = ".account-owner";

// The owner recorded under `root`, trimmed; none when the file is missing, unreadable, not UTF-8
// or blank. Never fails.
std::optional<std::string> local_account_owner_in(const std::filesystem::path& root);
// local_account_owner_in(data_root()).
std::optional<std::string> local_account_owner();
// Writes the trimmed id (no line end) atomically; an id that trims to nothing removes the file
// (a missing file is success; a failed removal is AppError Io).
[[nodiscard]] std::expected<void, AppError> set_local_account_owner(std::string_view user_id);

// The current user as the front end receives it.
struct User {
  std::string id;                     // the local user id, or "local"
  std::string name;                   // display name
  std::optional<std::string> avatar;  // null when there is none
  std::string color;                  // "#" and six lower-case hex digits
  bool operator==(const User&) const = default;
};

// The settings fields the current user is built from.
struct UserSettings {
  std::optional<std::string> user_id;
  std::optional<std::string> user_name;
  std::optional<std::string> user_first_name;
  std::optional<std::string> role_or_title;
  std::optional<std::string> user_avatar;
  std::optional<std::string> user_avatar_orb;
};

// What identity needs of the settings store.
struct SettingsAccess {
  std::function<std::expected<UserSettings, AppError>()> read;           // the tolerant read
  std::function<std::expected<UserSettings, AppError>()> read_retrying;  // the strict read
  // Stores `user_id` unless the settings gained a non-empty one meanwhile.
  std::function<std::expected<void, AppError>(const std::string& user_id)> assign_user_id;
};

// Installs the settings store's access (an empty value removes it). Set at start-up.
void set_settings_access(SettingsAccess access);

// The palette colour of an id: the sum of its UTF-8 bytes modulo 8 ("local" gives "#f59e0b").
std::string user_color(std::string_view id);
// The current user from the given settings fields.
User user_from_settings(const UserSettings& settings);
// The current user from the stored settings; unreadable settings give the default user
// ("local", "You", no avatar, "#f59e0b"). Never fails.
User current_user();
// Gives a fresh installation its user id (eight lower-case hex digits) once. Never fails: an
// unreadable settings file is a logged warning, a failed save is left for the next start.
void ensure_identity();

}  // namespace zorv::identity

template <>
struct zorv::json::Describe<zorv::identity::User> {
  using T = zorv::identity::User;
  static constexpr std::string_view name = "User";
  static constexpr auto fields =
      ::zorv::json::field_table(field("id", &T::id), field("name", &T::name), field("avatar", &T::avatar),
                      field("color", &T::color));
};
