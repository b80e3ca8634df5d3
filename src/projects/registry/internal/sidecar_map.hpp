#pragma once
// Reading the whole-map JSON files beside a project's "images" folder (ratings, versions, the
// deleted-media ledger, hydration markers). Readers take the lenient form, which never fails
// and never writes; writers take the strict form under their file's lock, so that a present
// file that cannot be read is quarantined and refused instead of being replaced by a map built
// from nothing.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "registry/internal/files.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"

namespace zorv::registry::internal {

template <class Map, class Parse>
Map read_map_lenient(std::string_view project_id, std::string_view file, Parse parse) noexcept {
  try {
    const std::filesystem::path path = project_dir_path(project_id) / file;
    std::optional<std::string> text = read_file(path);
    if (!text) return {};
    auto parsed = parse(*text);
    if (!parsed) return {};
    return std::move(*parsed);
  } catch (...) {
    return {};
  }
}

template <class Map, class Parse>
Map read_map_for_write(const std::filesystem::path& path, Parse parse) {
  auto loaded = fsutil::load_present_or_err(path, parse);
  if (!loaded) throw std::move(loaded.error());
  if (!*loaded) return {};
  return std::move(**loaded);
}

}  // namespace zorv::registry::internal
