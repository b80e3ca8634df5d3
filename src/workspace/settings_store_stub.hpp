#pragma once
// TEMPORARY STAND-IN, to be deleted when the settings store is merged: the one settings-store
// operation the workspace paths need, `active_org_in`, with the behaviour the settings store
// gives it. Only this area's own files include it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/fsutil.hpp"
#include "core/json.hpp"
#include "types/registry.hpp"
#include "types/settings.hpp"

namespace zorv::workspace {

inline std::optional<std::string> active_org_in(const std::filesystem::path& root) {
  auto settings = fsutil::load_or_recover(
      root / "settings.json", [](std::string_view b) -> std::expected<types::Settings, AppError> {
        auto r = json::from_text<types::Settings>(b);
        if (!r) return std::unexpected(r.error().to_app_error());
        return std::move(*r);
      });
  if (!settings) return std::nullopt;
  if (*settings && (*settings)->active_org_id && !(*settings)->active_org_id->empty()) {
    const std::string& id = *(*settings)->active_org_id;
    if (fsutil::safe_segment(id)) return id;
    return std::nullopt;
  }
  auto registry = fsutil::load_or_recover(
      root / "registry.json", [](std::string_view b) -> std::expected<types::Registry, AppError> {
        auto r = json::from_text<types::Registry>(b);
        if (!r) return std::unexpected(r.error().to_app_error());
        return std::move(*r);
      });
  if (!registry || !*registry || (*registry)->orgs.empty()) return std::nullopt;
  const std::string& first = (*registry)->orgs.front().id;
  if (fsutil::safe_segment(first)) return first;
  return std::nullopt;
}

}  // namespace zorv::workspace
