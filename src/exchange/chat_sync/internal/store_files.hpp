#pragma once
// File helpers shared by the chat store's modules: AppError-throwing wrappers over the durable
// file store and the present-or-error read of a JSON array document.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "store/fsutil.hpp"

namespace zorv::chat_sync::internal {

namespace fs = std::filesystem;

inline void check(const fsutil::Status& s) {
  if (!s) throw s.error();
}

template <class T> T value_or_throw(std::expected<T, AppError> v) {
  if (!v) throw std::move(v.error());
  return std::move(*v);
}

// The whole file; Io on failure.
std::string read_file_bytes(const fs::path& path);
// Creates the folder with its parents; Io on failure.
void make_dirs(const fs::path& dir);
// Whether anything of the given kind is there; a failure to tell is Io.
bool is_file(const fs::path& path);
bool is_dir(const fs::path& path);

// The present-or-error read of a JSON array of values: empty when the file is missing.
std::vector<nlohmann::json> load_json_array(const fs::path& path);

// True when `path` lies under the data root (its index then goes through the stamp lock).
bool under_data_root(const fs::path& path);

}  // namespace zorv::chat_sync::internal
