#pragma once
// Folder listing of the repairs: the entries of one folder, tolerant as the repairs read (a
// folder that cannot be listed gives nothing; the listing stops at an entry that cannot be read).

#include <filesystem>
#include <system_error>
#include <vector>

namespace zorv::migrate::internal {

inline std::vector<std::filesystem::path> folder_entries(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return out;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  return out;
}

}  // namespace zorv::migrate::internal
