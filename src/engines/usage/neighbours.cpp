#include "usage/neighbours.hpp"

#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <utility>

#include "core/seam.hpp"
#include "core/text.hpp"
#include "json/json.hpp"
#include "store/fsutil.hpp"

namespace zorv::usage::internal_settings {

// The few settings keys the stand-ins read; every other key of the file is skipped.
struct SettingsView {
  std::optional<std::string> user_id;
  std::optional<std::string> user_name;
  std::optional<std::string> active_org_id;
};

}  // namespace zorv::usage::internal_settings

template <>
struct zorv::json::Describe<zorv::usage::internal_settings::SettingsView> {
  using T = zorv::usage::internal_settings::SettingsView;
  static constexpr std::string_view name = "Settings";
  static constexpr auto fields = ::zorv::json::field_table(
      field("user_id", &T::user_id, Default()), field("user_name", &T::user_name, Default()),
      field("active_org_id", &T::active_org_id, Default()));
};

namespace zorv::usage {
namespace {

using internal_settings::SettingsView;

namespace fs = std::filesystem;

// An empty file gives an empty string, not none: inserting zero characters sets failbit on `out`,
// while the check looks at `in`.
std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

// A missing, unreadable or unparsable file gives a view with no values, which the callers turn
// into their fallbacks.
SettingsView read_settings_view() {
  auto text = read_small_file(fsutil::data_root() / "settings.json");
  if (!text) return {};
  auto view = json::from_text<SettingsView>(*text);
  return view ? std::move(*view) : SettingsView{};
}

// Trims only to test for blankness: "  " becomes none, but " ab " is returned with its spaces.
std::optional<std::string> non_empty(std::optional<std::string> s) {
  if (s && text::trim(*s).empty()) return std::nullopt;
  return s;
}

// Guards the pointer `g_current`, not the set behind it. A published set is const and is replaced
// rather than edited, so a caller holding an older one is undisturbed.
std::mutex g_mutex;
std::shared_ptr<const Neighbours> g_current;

}  // namespace

Neighbours default_neighbours() {
  Neighbours n;
  n.active_org_id = []() -> std::optional<std::string> {
    auto id = non_empty(read_settings_view().active_org_id);
    // The id serves as a folder name, so one that is not a single safe path segment counts as no
    // organisation.
    if (!id || !fsutil::safe_segment(*id)) return std::nullopt;
    return id;
  };
  n.current_user = [] {
    // One read supplies both fields, so the id and the name come from the same read of the file.
    SettingsView s = read_settings_view();
    return Actor{non_empty(s.user_id).value_or("local"), non_empty(s.user_name).value_or("You")};
  };
  n.local_account_owner = []() -> std::optional<std::string> {
    auto text = read_small_file(fsutil::data_root() / ".account-owner");
    if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
    std::string_view id = text::trim(*text);
    if (id.empty()) return std::nullopt;
    return std::string(id);
  };
  n.list_projects =
      [](const std::string&) -> std::expected<std::vector<types::ProjectCard>, AppError> {
    return std::unexpected(AppError::config(
        "usage::list_projects: the project list is not installed in this process"));
  };
  return n;
}

std::shared_ptr<const Neighbours> neighbours() {
  std::lock_guard lock(g_mutex);
  if (!g_current) g_current = std::make_shared<const Neighbours>(default_neighbours());
  return g_current;
}

bool neighbours_installed() {
  const std::shared_ptr<const Neighbours> used = neighbours();
  const Neighbours fallback = default_neighbours();
  return seam::replaces(used->active_org_id, fallback.active_org_id) &&
         seam::replaces(used->current_user, fallback.current_user) &&
         seam::replaces(used->local_account_owner, fallback.local_account_owner) &&
         seam::replaces(used->list_projects, fallback.list_projects);
}

// Passing only `current_user` replaces that one and carries the other three over. The returned set
// has all four filled, so passing it back restores each of them. `g_current` is read directly
// because neighbours() would lock the same non-recursive mutex again.
Neighbours set_neighbours(Neighbours n) {
  std::lock_guard lock(g_mutex);
  Neighbours previous = g_current ? *g_current : default_neighbours();
  Neighbours next = previous;
  if (n.active_org_id) next.active_org_id = std::move(n.active_org_id);
  if (n.current_user) next.current_user = std::move(n.current_user);
  if (n.local_account_owner) next.local_account_owner = std::move(n.local_account_owner);
  if (n.list_projects) next.list_projects = std::move(n.list_projects);
  g_current = std::make_shared<const Neighbours>(std::move(next));
  return previous;
}

}  // namespace zorv::usage
