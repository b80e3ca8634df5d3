#pragma once
// Shared by the pack store tests: files written into a pack, and outcomes as a user reads them.

#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/error.hpp"

namespace zorv::carousel_templates::testing {

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// "ok", or the error's display text.
template <class T> std::string outcome(const std::expected<T, AppError>& r) {
  return r ? "ok" : r.error().message();
}

// The display text of a refusal.
inline std::string refused(const std::string& message) {
  return "request rejected (400): " + message;
}

}  // namespace zorv::carousel_templates::testing
