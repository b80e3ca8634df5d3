/*
 * Reads settings.json under the data root afresh on every call and derives from it the settings,
 * the active organisation id and the user's identity. A load that yields no value gives the
 * default settings. A load error is passed on by get_settings, ends active_org_in with no id, and
 * makes current_user fall back to the defaults.
 */
#pragma once
// Temporary stand-ins for the settings store and the current user until those modules land;
// only registry/internal/outside.cpp includes this file. Removed once they are merged.

#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/fsutil.hpp"
#include "core/text.hpp"
#include "types/registry.hpp"
#include "types/settings.hpp"

namespace zorv::registry::stub {

inline std::expected<types::Settings, AppError> get_settings() {
  auto loaded = fsutil::load_or_recover(fsutil::data_root() / "settings.json", [](std::string_view b) {
    auto s = types::settings_from_text(b);
    return s ? std::expected<types::Settings, AppError>(std::move(*s))
             : std::unexpected(s.error().to_app_error());
  });
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return loaded->value_or(types::default_settings());
}

inline std::optional<std::string> active_org_in(const std::filesystem::path& root) {
  std::optional<std::string> candidate;
  auto settings = fsutil::load_or_recover(root / "settings.json", [](std::string_view b) {
    auto s = types::settings_from_text(b);
    return s ? std::expected<types::Settings, AppError>(std::move(*s))
             : std::unexpected(s.error().to_app_error());
  });
  if (!settings) return std::nullopt;
  // A set id wins without being looked up in registry.json; a missing or empty one falls through
  // to the first organisation there.
  if (*settings && (*settings)->active_org_id && !(*settings)->active_org_id->empty()) {
    candidate = (*settings)->active_org_id;
  } else {
    auto reg = fsutil::load_or_recover(root / "registry.json", [](std::string_view b) {
      auto r = json::from_text<types::Registry>(b);
      return r ? std::expected<types::Registry, AppError>(std::move(*r))
               : std::unexpected(r.error().to_app_error());
    });
    if (!reg || !*reg || (*reg)->orgs.empty()) return std::nullopt;
    candidate = (*reg)->orgs.front().id;
  }
  // A configured id that fails this check gives no organisation at all; the registry is not tried
  // as a second choice.
  if (!fsutil::safe_segment(*candidate)) return std::nullopt;
  return candidate;
}

struct User {
  std::string id;
  std::string name;
};

inline User current_user() {
  auto s = get_settings();
  const types::Settings settings = s ? *s : types::default_settings();
  User u;
  u.id = settings.user_id && !settings.user_id->empty() ? *settings.user_id : "local";
  const std::string name(text::trim(settings.user_name.value_or("")));
  const std::string first(text::trim(settings.user_first_name.value_or("")));
  const std::string role(text::trim(settings.role_or_title.value_or("")));
  // The full name wins outright. Without it, first name "Sam" and role "Editor" give "Sam ·
  // Editor", while a role alone still gives "You".
  if (!name.empty()) u.name = name;
  else if (first.empty()) u.name = "You";
  else if (!role.empty()) u.name = first + " \xC2\xB7 " + role;
  else u.name = first;
  return u;
}

}  // namespace zorv::registry::stub
