/*
 * Builds the key from the path's text alone, so ".." and links stay unresolved.
 */
#include "usage/internal/path_key.hpp"

namespace zorv::usage::internal {

std::string path_key(const std::filesystem::path& p) {
  std::string key;
  key.reserve(p.native().size());
  for (const auto& part : p) {
    const std::string& s = part.native();
    // A trailing slash yields an empty last component.
    if (s.empty() || s == ".") continue;
    if (s == "/") {
      key.clear();
      key.push_back('/');
      continue;
    }
    if (!key.empty() && key.back() != '/') key.push_back('/');
    key += s;
  }
  return key;
}

}  // namespace zorv::usage::internal
