#include "migrate/chat_scan.hpp"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "store/fsutil.hpp"

namespace zorv::migrate::migrations {

namespace {

using Json = nlohmann::json;

std::string scan_name_of(const fs::path& p) { return text::from_utf8_lossy(p.filename().native()); }

bool scan_is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool scan_is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The sub-folders of `dir` (links followed); nothing when it cannot be listed. The type comes
// from the listing itself where it tells one; a link, or an entry of unknown type, is looked up.
std::vector<fs::path> scan_subdirs(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (it->is_directory(type_ec)) out.push_back(it->path());
  }
  return out;
}

}  // namespace

bool carries_chat_state(const fs::path& dir) {
  return scan_is_dir(dir / "chats") || scan_is_file(dir / "chat-history.json") ||
         scan_is_dir(dir / ".partial") || scan_is_file(dir / ".workspace.json");
}

std::vector<fs::path> scope_dirs(const fs::path& data_root) {
  std::vector<fs::path> out;
  for (const char* holder : {"projects", "clients"}) {
    for (auto& dir : scan_subdirs(data_root / holder)) out.push_back(std::move(dir));
  }
  const fs::path home = data_root / "home";
  for (auto& dir : scan_subdirs(home)) {
    if (carries_chat_state(dir)) out.push_back(std::move(dir));
  }
  if (scan_is_dir(home)) out.push_back(home);
  for (auto& dir : scan_subdirs(data_root)) {
    const std::string name = scan_name_of(dir);
    if (name == "projects" || name == "clients" || name == "home" || name.starts_with('.')) {
      continue;
    }
    if (carries_chat_state(dir)) out.push_back(std::move(dir));
  }
  // fs::path compares component by component, each by its bytes.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::pair<std::string, fs::path>> thread_files(const fs::path& chats_dir) {
  std::vector<std::pair<std::string, fs::path>> out;
  std::error_code ec;
  fs::directory_iterator it(chats_dir, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = scan_name_of(it->path());
    std::error_code type_ec;
    if (name.starts_with('.') || !name.ends_with(".json") || !it->is_regular_file(type_ec)) continue;
    std::string_view id = name;
    while (id.ends_with(".json")) id.remove_suffix(5);
    out.emplace_back(std::string(id), it->path());
  }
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
