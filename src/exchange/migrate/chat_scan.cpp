#include "migrate/chat_scan.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "migrate/internal/listing.hpp"
#include "store/fsutil.hpp"

namespace zorv::migrate::migrations {

namespace {

using Json = nlohmann::json;

bool scan_is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool scan_is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The names of the sub-folders of `dir` (links followed), as the folder holds them; nothing when
// it cannot be listed. The type comes from the listing itself where it tells one; a link, or an
// entry of unknown type, is looked up.
std::vector<std::string> scan_subdir_names(const fs::path& dir) {
  std::vector<std::string> out;
  internal::list_folder(dir, [&](const internal::ListedEntry& e) {
    if (e.is_directory()) out.emplace_back(e.name());
  });
  return out;
}

}  // namespace

bool carries_chat_state(const fs::path& dir) {
  return scan_is_dir(dir / "chats") || scan_is_file(dir / "chat-history.json") ||
         scan_is_dir(dir / ".partial") || scan_is_file(dir / ".workspace.json");
}

std::vector<fs::path> scope_dirs(const fs::path& data_root) {
  // Every scope folder lies one or two names below the data root. For paths that share the data
  // root, fs::path's order (component by component, each by its bytes) is the order of those
  // names, a folder before the folders it holds: the first names are sorted, then the second
  // names under each, which costs a fraction of comparing thousands of paths.
  struct Group {
    std::string first;
    bool itself = false;               // data_root / first is a scope
    std::vector<std::string> seconds;  // data_root / first / second are scopes
  };
  std::vector<Group> groups;
  for (const char* holder : {"projects", "clients"})
    groups.push_back({holder, false, scan_subdir_names(data_root / holder)});
  const fs::path home = data_root / "home";
  Group home_group{"home", false, {}};
  for (std::string& name : scan_subdir_names(home)) {
    if (carries_chat_state(home / name)) home_group.seconds.push_back(std::move(name));
  }
  home_group.itself = scan_is_dir(home);
  groups.push_back(std::move(home_group));
  for (std::string& name : scan_subdir_names(data_root)) {
    if (name == "projects" || name == "clients" || name == "home" || name.starts_with('.')) continue;
    if (carries_chat_state(data_root / name)) groups.push_back({std::move(name), true, {}});
  }
  std::sort(groups.begin(), groups.end(),
            [](const Group& a, const Group& b) { return a.first < b.first; });
  std::vector<fs::path> out;
  for (Group& g : groups) {
    const fs::path holder = data_root / g.first;
    if (g.itself) out.push_back(holder);
    std::sort(g.seconds.begin(), g.seconds.end());
    g.seconds.erase(std::unique(g.seconds.begin(), g.seconds.end()), g.seconds.end());
    out.reserve(out.size() + g.seconds.size());
    for (const std::string& name : g.seconds) out.push_back(holder / name);
  }
  return out;
}

std::vector<std::pair<std::string, fs::path>> thread_files(const fs::path& chats_dir) {
  std::vector<std::pair<std::string, fs::path>> out;
  internal::list_folder(chats_dir, [&](const internal::ListedEntry& e) {
    const std::string name = text::from_utf8_lossy(e.name());
    if (name.starts_with('.') || !name.ends_with(".json") || !e.is_regular_file()) return;
    std::string_view id = name;
    while (id.ends_with(".json")) id.remove_suffix(5);
    out.emplace_back(std::string(id), chats_dir / e.name());
  });
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::vector<Json> read_json_array(const fs::path& file) {
  auto bytes = fsutil::read_file_bytes(file);
  if (!bytes || !text::is_valid_utf8(*bytes)) return {};
  Json value = zorv::json::parse_outside_or_discarded(*bytes);
  if (!value.is_array()) return {};
  return std::move(value.get_ref<Json::array_t&>());
}

std::optional<SystemTime> message_timestamp(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  for (const char* key : {"timestamp", "at", "created_at"}) {
    const auto it = message.find(key);
    if (it == message.end() || !it->is_string()) continue;
    const auto& raw = it->get_ref<const std::string&>();
    if (text::trim(raw).empty()) continue;
    if (auto t = timefmt::parse_rfc3339(raw)) return t;
  }
  return std::nullopt;
}

std::string format_ts(SystemTime t) {
  // Every SystemTime lies in a four-digit year, so the conversion always answers.
  return timefmt::to_utc_millis_z(timefmt::rfc3339(t)).value_or(std::string());
}

}  // namespace zorv::migrate::migrations
