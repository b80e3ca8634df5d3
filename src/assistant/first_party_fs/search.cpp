#include "first_party_fs/search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fd.hpp"
#include "core/text.hpp"
#include "first_party_fs/internal/folder_io.hpp"
#include "first_party_fs/mounts.hpp"
#include "first_party_fs/paths.hpp"
#include "tools/results.hpp"

namespace zorv::first_party_fs {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using first_party_mcp::err_result;
using first_party_mcp::ok_result;

namespace {


struct Pending {
  fs::path folder;
  std::size_t depth = 0;
};

struct Search {
  std::string needle;
  bool content = false;
  bool case_sensitive = false;
  std::vector<fs::path> protected_forms;  // built once per call
  Json results = Json::array();
  std::size_t hits = 0;
  std::size_t visited = 0;
  bool truncated = false;

  std::string fold(std::string_view s) const { return case_sensitive ? std::string(s) : text::to_lower(s); }

  // The lines of one file that hold the needle; the file is opened once, without following a
  // link and without blocking, and anything but a regular text file is left out.
  Json matches_in(int dir, const char* name) const {
    Json matches = Json::array();
    Fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return matches;
    if (static_cast<std::uint64_t>(st.st_size) > kSearchFileCap) return matches;
    auto bytes = internal::read_up_to(fd.get(), kSearchFileCap + 1);
    if (!bytes || bytes->size() > kSearchFileCap || internal::has_nul(*bytes, internal::kNulWindow) ||
        !text::is_valid_utf8(*bytes))
      return matches;
    std::size_t number = 0;
    for (std::string_view line : internal::split_lines(*bytes)) {
      ++number;
      if (fold(line).find(needle) == std::string::npos) continue;
      matches.push_back({{"line", number}, {"text", std::string(text::cut_to_chars(text::trim(line), kSearchMatchChars))}});
      if (matches.size() == kSearchMatchesPerFile) break;
    }
    return matches;
  }

  void walk(std::vector<Pending> stack) {
    while (!stack.empty()) {
      Pending next = std::move(stack.back());
      stack.pop_back();
      if (next.depth > kSearchMaxDepth) continue;
      Fd fd(::open(next.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      DIR* dir = fd ? ::fdopendir(fd.get()) : nullptr;
      if (dir == nullptr) continue;
      fd.release();
      for (;;) {
        const dirent* d = ::readdir(dir);
        if (d == nullptr) break;
        const std::string_view name(d->d_name);
        if (name == "." || name == "..") continue;
        if (visited >= kSearchMaxEntries || hits >= kSearchMaxHits) {
          truncated = true;
          ::closedir(dir);
          return;
        }
        ++visited;
        struct stat st {};
        if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISLNK(st.st_mode)) continue;
        fs::path path = next.folder / std::string(name);
        if (deny_reason(path) || in_protected_forms(path, protected_forms)) continue;
        if (S_ISDIR(st.st_mode)) {
          stack.push_back({std::move(path), next.depth + 1});
          continue;
        }
        if (!content) {
          if (fold(text::from_utf8_lossy(name)).find(needle) == std::string::npos) continue;
          results.push_back({{"path", internal::path_text(path)}, {"size", static_cast<std::uint64_t>(st.st_size)}});
          ++hits;
          continue;
        }
        if (static_cast<std::uint64_t>(st.st_size) > kSearchFileCap) continue;
        Json matches = matches_in(::dirfd(dir), d->d_name);
        if (matches.empty()) continue;
        results.push_back({{"matches", std::move(matches)}, {"path", internal::path_text(path)}});
        ++hits;
      }
      ::closedir(dir);
    }
  }
};

}  // namespace

Json h_fs_search(const Json& args) {
  const auto query = first_party_mcp::arg_str(args, "query");
  if (!query) return err_result("query_required", "fs_search needs a \"query\"");
  Search search;
  if (args.is_object()) {
    if (auto it = args.find("mode"); it != args.end() && it->is_string())
      search.content = text::trim(it->get_ref<const std::string&>()) == "content";
    if (auto it = args.find("case_sensitive"); it != args.end()) search.case_sensitive = *it == true;
  }
  std::vector<Pending> start;
  if (const auto path = first_party_mcp::arg_str(args, "path")) {
    auto resolved = resolve(*path, false);
    if (!resolved) return std::move(resolved.error());
    std::error_code ec;
    if (!fs::is_directory(resolved->real, ec)) {
      return err_result("not_a_directory", fmt::format("\"{}\" is a file \u2014 search a folder", *path));
    }
    start.push_back({resolved->real, 0});
  } else {
    for (auto& live : live_mounts()) start.push_back({std::move(live.canonical), 0});
    if (start.empty()) return err_result("no_mounts", "No folders are granted to this workspace yet.");
  }
  search.needle = search.fold(*query);
  search.protected_forms = protected_root_forms();
  search.walk(std::move(start));
  const std::size_t count = search.results.size();
  return ok_result({{"count", count},
                    {"mode", search.content ? "content" : "filename"},
                    {"query", *query},
                    {"results", std::move(search.results)},
                    {"truncated", search.truncated},
                    {"visited", search.visited}});
}

}  // namespace zorv::first_party_fs
