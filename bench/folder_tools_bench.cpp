// The folder tools' per-call work beside the plain work it cannot avoid, in the same run:
//   UnifiedDiff: the receipt of 3 changed lines (one region) in a 256 KiB file of 8,000 lines, beside
//     SplitAndCompareLines, both texts split into lines and compared line by line (the prefix
//     and suffix strip must keep the table tiny);
//   SearchFileNames: fs_search in file-name mode over a tree of 20,000 entries (nothing matches,
//     so the whole tree is walked), beside LstatWalk, a no-follow recursive walk of the same tree
//     with lstat of every entry;
//   SearchContent19k: fs_search in content mode over 190 folders of 99 text files of about 2 KB
//     (19,000 entries; nothing matches, so every file is read), beside GrepRecursive19k, the
//     whole process `grep -r -l` of the same query over the same tree.
// Release build only:
//   ZORV_JOBS=4 scripts/build release && build/release/folder_tools_bench --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
// The ratios of the medians (targets): UnifiedDiff / SplitAndCompareLines <= 1.5,
// SearchFileNames / LstatWalk <= 2, SearchContent19k / GrepRecursive19k <= 1.5.

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_root.hpp"
#include "first_party_fs/mounts.hpp"
#include "first_party_fs/search.hpp"
#include "first_party_fs/write.hpp"

namespace {

namespace fs = std::filesystem;

// 8,000 lines of 32 bytes: 256,000 bytes.
std::string text_of_lines(int changed_every) {
  std::string out;
  for (int i = 0; i < 8000; ++i) {
    std::string line = "line " + std::to_string(i) + " of the notes";
    if (changed_every > 0 && i >= 4000 && i < 4003) line += " (edited)";
    line.resize(31, '.');
    out += line + "\n";
  }
  return out;
}

const std::string& before_text() {
  static const std::string t = text_of_lines(0);
  return t;
}
const std::string& after_text() {
  static const std::string t = text_of_lines(1);
  return t;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

void UnifiedDiff(benchmark::State& state) {
  for (auto _ : state) {
    auto d = zorv::first_party_fs::unified_diff(before_text(), after_text(), "/w/notes.md");
    benchmark::DoNotOptimize(d.text.data());
  }
}

void SplitAndCompareLines(benchmark::State& state) {
  for (auto _ : state) {
    const auto a = lines_of(before_text());
    const auto b = lines_of(after_text());
    std::size_t equal = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) equal += a[i] == b[i];
    benchmark::DoNotOptimize(equal);
  }
}

// `folders` folders of 99 files named `stem`N`ext` holding `body`, outside the data root under a
// fresh /tmp folder named by `kind`, granted; removed at exit.
fs::path granted_tree(const char* kind, int folders, const char* stem, const std::string& body) {
  zorv::bench::bench_root();
  std::string pattern = std::string("/tmp/zorv-bench-") + kind + "-XXXXXX";
  if (!::mkdtemp(pattern.data())) std::abort();
  const fs::path base = fs::path(pattern) / "tree";
  for (int d = 0; d < folders; ++d) {
    const fs::path dir = base / ("folder" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 99; ++f) std::ofstream(dir / (stem + std::to_string(f) + ".txt")) << body;
  }
  if (!zorv::first_party_fs::add_mount(base.string())) std::abort();
  struct Cleanup {
    std::vector<fs::path> paths;
    ~Cleanup() {
      std::error_code ec;
      for (const auto& p : paths) fs::remove_all(p, ec);
    }
  };
  static Cleanup cleanup;
  cleanup.paths.emplace_back(pattern);
  return base;
}

// 200 folders of 99 files: 20,000 entries.
const fs::path& tree() {
  static const fs::path root = granted_tree("tree", 200, "file", "x");
  return root;
}

void SearchFileNames(benchmark::State& state) {
  const nlohmann::json args = {{"query", "no such name"}, {"path", tree().string()}};
  for (auto _ : state) {
    nlohmann::json r = zorv::first_party_fs::h_fs_search(args);
    if (r["structuredContent"]["visited"] != 20000) state.SkipWithError("the walk did not see the tree");
    benchmark::DoNotOptimize(r);
  }
}

void LstatWalk(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t seen = 0;
    std::vector<std::string> stack{tree().string()};
    while (!stack.empty()) {
      const std::string folder = std::move(stack.back());
      stack.pop_back();
      DIR* dir = ::opendir(folder.c_str());
      if (dir == nullptr) continue;
      while (const dirent* d = ::readdir(dir)) {
        const std::string_view name(d->d_name);
        if (name == "." || name == "..") continue;
        std::string path = folder + "/" + std::string(name);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        ++seen;
        if (S_ISDIR(st.st_mode)) stack.push_back(std::move(path));
      }
      ::closedir(dir);
    }
    if (seen != 20000) state.SkipWithError("the walk did not see the tree");
    benchmark::DoNotOptimize(seen);
  }
}

// 190 folders of 99 files of 40 lines each: 19,000 entries.
const fs::path& text_tree() {
  static const fs::path root = [] {
    std::string body;
    for (int l = 0; l < 40; ++l) body += "Line " + std::to_string(l) + " of a note About the Autumn shoot.\n";
    return granted_tree("text", 190, "note", body);
  }();
  return root;
}

void SearchContent19k(benchmark::State& state) {
  const nlohmann::json args = {{"query", "no such words"}, {"mode", "content"}, {"path", text_tree().string()}};
  for (auto _ : state) {
    nlohmann::json r = zorv::first_party_fs::h_fs_search(args);
    if (r["structuredContent"]["visited"] != 19000) state.SkipWithError("the walk did not see the tree");
    benchmark::DoNotOptimize(r);
  }
}

void GrepRecursive19k(benchmark::State& state) {
  const std::string command = "grep -r -l -i -- 'no such words' " + text_tree().string() + " >/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) == -1) state.SkipWithError("grep did not start");
  }
}

}  // namespace

BENCHMARK(UnifiedDiff)->Unit(benchmark::kMicrosecond);
BENCHMARK(SplitAndCompareLines)->Unit(benchmark::kMicrosecond);
BENCHMARK(SearchFileNames)->Unit(benchmark::kMillisecond);
BENCHMARK(LstatWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(SearchContent19k)->Unit(benchmark::kMillisecond);
BENCHMARK(GrepRecursive19k)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
