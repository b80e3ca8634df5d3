#include "first_party_fs/search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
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
  // link and without blocking, read with one read of the size it has, and anything but a regular
  // text file is left out.
  Json matches_in(int dir, const char* name) const {
    Json matches = Json::array();
    Fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return matches;
    if (static_cast<std::uint64_t>(st.st_size) > kSearchFileCap) return matches;
    // One byte past the size shows a file that grew past the cap since fstat.
    auto bytes = internal::read_up_to(fd.get(), static_cast<std::size_t>(st.st_size) + 1);
    if (!bytes || bytes->size() > kSearchFileCap || internal::has_nul(*bytes, internal::kNulWindow) ||
        !text::is_valid_utf8(*bytes))
      return matches;
    auto add = [&](std::size_t number, std::string_view line) {
      matches.push_back({{"line", number}, {"text", std::string(text::cut_to_chars(text::trim(line), kSearchMatchChars))}});
      return matches.size() == kSearchMatchesPerFile;
    };
    if (needle.empty() || needle.find_first_of("\r\n") != std::string::npos) {
      std::size_t number = 0;
      for (std::string_view line : internal::split_lines(*bytes)) {
        ++number;
        if (fold(line).find(needle) == std::string::npos) continue;
        if (add(number, line)) break;
      }
      return matches;
    }
    // The whole text folded once and searched as bytes. Folding maps characters one to one and
    // keeps every line break, so line k of the folded text holds the needle exactly when line k of
    // the file does (the needle holds no line break); the two are walked side by side.
    const std::string folded_text = case_sensitive ? std::string() : fold(*bytes);
    const std::string_view folded = case_sensitive ? std::string_view(*bytes) : std::string_view(folded_text);
    const std::string_view original(*bytes);
    std::size_t number = 1, folded_line = 0, original_line = 0;
    for (std::size_t from = 0; from < folded.size();) {
      const void* hit = ::memmem(folded.data() + from, folded.size() - from, needle.data(), needle.size());
      if (hit == nullptr) break;
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - folded.data());
      // Move both cursors to the line that holds the hit.
      for (;;) {
        const std::size_t nl = folded.find('\n', folded_line);
        if (nl == std::string_view::npos || nl >= at) break;
        folded_line = nl + 1;
        original_line = original.find('\n', original_line) + 1;
        ++number;
      }
      const std::size_t folded_end = folded.find('\n', folded_line);
      std::size_t end = original.find('\n', original_line);
      const std::size_t next_original = end;
      if (end == std::string_view::npos) end = original.size();
      if (end > original_line && original[end - 1] == '\r') --end;
      if (add(number, original.substr(original_line, end - original_line))) break;
      if (folded_end == std::string_view::npos) break;
      from = folded_line = folded_end + 1;
      original_line = next_original + 1;
      ++number;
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
        // The entry's type from the listing where the file system gives it; a stat only when it
        // does not, or for the size of a listed name.
        struct stat st {};
        bool stated = false;
        unsigned char type = d->d_type;
        if (type == DT_UNKNOWN) {
          if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          stated = true;
          type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type == DT_LNK) continue;
        fs::path path = next.folder / std::string(name);
        if (deny_reason(path) || in_protected_forms(path, protected_forms)) continue;
        if (type == DT_DIR) {
          stack.push_back({std::move(path), next.depth + 1});
          continue;
        }
        if (!content) {
          if (fold(text::from_utf8_lossy(name)).find(needle) == std::string::npos) continue;
          if (!stated && ::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          if (S_ISLNK(st.st_mode)) continue;
          if (S_ISDIR(st.st_mode)) {
            stack.push_back({std::move(path), next.depth + 1});
            continue;
          }
          results.push_back({{"path", internal::path_text(path)}, {"size", static_cast<std::uint64_t>(st.st_size)}});
          ++hits;
          continue;
        }
        // Only regular files can hold text; matches_in checks the size and the type again on
        // what it opened.
        if (type != DT_REG) continue;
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
