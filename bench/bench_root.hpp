#pragma once
// A fresh data root for one benchmark program: a folder under $ZORV_BENCH_DIR, else $TMPDIR,
// else /tmp, named zorv-bench-XXXXXX, exported as ZORV_DATA_ROOT and removed at exit.

#include <cstdlib>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <stdlib.h>

namespace zorv::bench {

inline const std::filesystem::path& bench_root() {
  static const std::filesystem::path root = [] {
    const char* base = std::getenv("ZORV_BENCH_DIR");
    if (!base || !*base) base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/zorv-bench-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) std::abort();
    ::setenv("ZORV_DATA_ROOT", buf.data(), 1);
    std::filesystem::path p(buf.data());
    static struct Cleanup {
      std::filesystem::path p;
      ~Cleanup() {
        std::error_code ec;
        std::filesystem::remove_all(p, ec);
      }
    } cleanup{p};
    return p;
  }();
  return root;
}

// A file of `bytes` bytes (a whole number of MiB) whose content differs every 4 KiB, so that
// neither compression nor a page cache of zeros flatters what reads it.
inline void write_patterned_file(const std::filesystem::path& path, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::string chunk(std::size_t{1} << 20, '\0');
  for (std::size_t i = 0; i < bytes / chunk.size(); ++i) {
    for (std::size_t j = 0; j < chunk.size(); j += 4096) chunk[j] = static_cast<char>(i + j);
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
}

}  // namespace zorv::bench
