#include "delivery/names.hpp"

#include <optional>

#include "core/text.hpp"
#include "store/fsutil.hpp"

namespace zorv::delivery {

namespace fs = std::filesystem;

AppError not_portable_error() { return AppError::client(400, std::string(kNotPortableText)); }

std::string apply_rename_pattern(std::string_view pattern, std::uint32_t index, std::string_view stem,
                                 std::string_view extension) {
  const std::string_view t = text::trim(pattern);
  std::string out;
  if (t.empty()) {
    out.append(stem);
  } else {
    // The longest run of "#" counted in scalar values ("#" is one byte, so a run's length in
    // bytes is its length in characters); the first of equal runs wins.
    std::size_t best_at = std::string_view::npos;
    std::size_t best_len = 0;
    for (std::size_t i = 0; i < t.size();) {
      if (t[i] != '#') {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < t.size() && t[j] == '#') ++j;
      if (j - i > best_len) {
        best_at = i;
        best_len = j - i;
      }
      i = j;
    }
    const std::string digits = std::to_string(index);
    if (best_at != std::string_view::npos) {
      out.append(t.substr(0, best_at));
      if (digits.size() < best_len) out.append(best_len - digits.size(), '0');
      out.append(digits);
      out.append(t.substr(best_at + best_len));
    } else {
      out.append(t);
      out.push_back('_');
      if (digits.size() < 3) out.append(3 - digits.size(), '0');
      out.append(digits);
    }
  }
  out.push_back('.');
  out.append(extension);
  return out;
}

bool is_portable_delivery_name(std::string_view name) {
  if (name.find('\\') != std::string_view::npos) return false;
  if (!fsutil::is_host_contained_segment(name)) return false;
  return fsutil::to_safe_segment(name) == name;
}

std::string numbered_delivery_name(std::string_view name, std::uint64_t n) {
  if (n <= 1) return std::string(name);
  // The split of fsutil::unique_path: the last dot, unless it is the first character.
  const std::string text = text::from_utf8_lossy(name);
  std::string stem = text;
  std::optional<std::string> ext;
  if (auto dot = text.rfind('.'); dot != std::string::npos && dot != 0) {
    stem = text.substr(0, dot);
    ext = text.substr(dot + 1);
  }
  std::string candidate = stem + " (" + std::to_string(n) + ")";
  if (ext) candidate += "." + *ext;
  return candidate;
}

std::expected<fs::path, AppError> delivery_output_path(const fs::path& dest, std::string_view name) {
  if (!is_portable_delivery_name(name)) return std::unexpected(not_portable_error());
  fs::path chosen = fsutil::unique_path(dest, name);
  // The chosen path must be one component directly below the folder.
  const fs::path rel = chosen.lexically_relative(dest);
  if (rel.empty() || std::distance(rel.begin(), rel.end()) != 1 || *rel.begin() == "." || *rel.begin() == ".." ||
      !fsutil::same_path(chosen.parent_path(), dest)) {
    return std::unexpected(not_portable_error());
  }
  return chosen;
}

}  // namespace zorv::delivery
