#pragma once
// Whole-file reads and writes for tests, byte for byte.

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

namespace zorv::test {

// The whole file; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the file with `bytes`, creating its folders.
inline void spit(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every entry below `root` by its path relative to it: a file with its bytes, a folder with a
// trailing "/" and no bytes. Compared before and after an operation that must write nothing.
inline std::map<std::string, std::string> file_tree(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string name = std::filesystem::relative(e.path(), root).generic_string();
    if (e.is_directory()) {
      out[name + "/"];
    } else {
      out[name] = slurp(e.path());
    }
  }
  return out;
}

}  // namespace zorv::test
