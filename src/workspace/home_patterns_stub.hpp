#pragma once
// Temporary stand-in for the home patterns cache until its module is merged: no patterns.

#include <optional>
#include <string>
#include <vector>

namespace zorv::workspace {

inline std::optional<std::vector<std::string>> read_fresh_home_patterns() { return std::nullopt; }

}  // namespace zorv::workspace
