#include "platform/user_dirs.hpp"

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace zorv::user_dirs {

namespace {

namespace fs = std::filesystem;

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  return std::nullopt;
}

fs::path config_home(const fs::path& home) {
  // The base-directory rules ignore a relative value.
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c == '/') return fs::path(c);
  return home / ".config";
}

// The value of XDG_DOWNLOAD_DIR in user-dirs.dirs: a double-quoted "$HOME/..." or absolute path,
// with backslash escapes. Anything else (and "$HOME" itself, which the desktop uses to switch a
// folder off) is none.
std::optional<fs::path> configured_downloads(const fs::path& home) {
  std::ifstream in(config_home(home) / "user-dirs.dirs");
  if (!in) return std::nullopt;
  std::optional<fs::path> found;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view s(line);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
    if (!s.starts_with(kKey)) continue;
    s.remove_prefix(kKey.size());
    if (s.size() < 2 || s.front() != '"') continue;
    s.remove_prefix(1);
    std::string value;
    bool closed = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\\' && i + 1 < s.size()) {
        value += s[++i];
      } else if (s[i] == '"') {
        closed = true;
        break;
      } else {
        value += s[i];
      }
    }
    if (!closed) continue;
    std::optional<fs::path> path;
    if (value.starts_with("$HOME/")) {
      const std::string rest = value.substr(6);
      if (!rest.empty() && rest.find_first_not_of('/') != std::string::npos) path = home / rest;
    } else if (value.starts_with('/')) {
      path = fs::path(value);
    }
    found = path;  // the last assignment wins, as in a shell
  }
  return found;
}

// Where the Downloads folder is, whether or not it exists.
std::optional<fs::path> downloads_location() {
  const std::optional<fs::path> home = home_dir();
  if (!home) return std::nullopt;
  return configured_downloads(*home).value_or(*home / "Downloads");
}

}  // namespace

std::optional<fs::path> downloads_dir() {
  const std::optional<fs::path> dir = downloads_location();
  if (!dir) return std::nullopt;
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec || !fs::is_directory(*dir, ec)) return std::nullopt;
  return dir;
}

std::optional<fs::path> downloads_dir_if_exists() {
  const std::optional<fs::path> dir = downloads_location();
  std::error_code ec;
  if (!dir || !fs::is_directory(*dir, ec)) return std::nullopt;
  return dir;
}

}  // namespace zorv::user_dirs
