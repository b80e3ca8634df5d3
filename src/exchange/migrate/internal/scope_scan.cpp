#include "migrate/internal/scope_scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "core/text.hpp"
#include "migrate/internal/listing.hpp"
#include "migrate/internal/parallel_scan.hpp"

namespace zorv::migrate::migrations::internal {

namespace {

namespace fs = std::filesystem;
using zorv::migrate::internal::list_open_folder;
using zorv::migrate::internal::ListedEntry;
using zorv::migrate::internal::OpenFolder;

// The candidates of the open "chats" folder of `scope`. Names are tested as bytes: the lossy
// decoding of a name keeps its ASCII bytes as they are, so ".", ".json", "general" and the
// UUID shape read the same on the bytes as on the text, and the text is made only for a candidate.
void scan_threads(int chats_fd, const fs::path& scope, ScopeScan& out) {
  fs::path chats;
  (void)list_open_folder(chats_fd, [&](const ListedEntry& e) {
    const std::string_view name = e.name();
    if (name.starts_with('.') || !name.ends_with(".json")) return;
    std::string_view id = name;
    while (id.ends_with(".json")) id.remove_suffix(5);
    if (id == "general" || uuid_shaped(id) || !e.is_regular_file()) return;
    if (chats.empty()) chats = scope / "chats";
    out.candidates.push_back({text::from_utf8_lossy(id), chats / name});
  });
  std::sort(out.candidates.begin(), out.candidates.end(),
            [](const SourceThread& a, const SourceThread& b) { return a.id < b.id; });
}

ScopeScan scan_scope(const fs::path& scope) {
  ScopeScan out;
  const OpenFolder folder(scope);
  bool chats_listed = false;
  bool listed_whole = false;
  if (folder.fd() >= 0) {
    listed_whole = list_open_folder(folder.fd(), [&](const ListedEntry& e) {
      const std::string_view name = e.name();
      if (name == "chat-history.json") {
        out.has_history = true;
      } else if (name == ".partial") {
        out.has_partial = true;
      } else if (name == "chats") {
        chats_listed = e.is_directory();
      } else if (name.starts_with("chat-history.json.bak")) {
        out.backups.push_back(scope / name);
      }
    });
  }
  // A scope folder that could not be listed to its end may still hold a "chats" folder that
  // opens by its path.
  if (chats_listed || !listed_whole) {
    const OpenFolder chats = folder.fd() >= 0 ? OpenFolder(folder.fd(), "chats")
                                              : OpenFolder(scope / "chats");
    if (chats.fd() >= 0) scan_threads(chats.fd(), scope, out);
  }
  if (out.has_partial) {
    struct stat st {};
    if (::fstatat(folder.fd(), ".partial/current.txt", &st, 0) == 0 && S_ISREG(st.st_mode))
      out.draft_modified = SystemTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  }
  return out;
}

}  // namespace

bool uuid_shaped(std::string_view id) noexcept {
  return id.size() >= 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                  c == '-';
         });
}

std::vector<ScopeScan> scan_scopes(const std::vector<fs::path>& scopes) {
  std::vector<ScopeScan> out(scopes.size());
  zorv::migrate::internal::scan_in_parallel(scopes.size(), [&](std::size_t i) { out[i] = scan_scope(scopes[i]); });
  return out;
}

}  // namespace zorv::migrate::migrations::internal
