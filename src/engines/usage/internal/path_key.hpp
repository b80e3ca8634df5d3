#pragma once
// Map keys for paths that compare equal component by component ("a/./b" and "a/b/" are "a/b").
// Private to the usage area.

#include <filesystem>
#include <string>

namespace zorv::usage::internal {

std::string path_key(const std::filesystem::path& p);

}  // namespace zorv::usage::internal
