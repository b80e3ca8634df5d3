// A claim of a project over a media cache of 2,000 files, with a 4 MB "board.json", a
// "planner.json" and 50 chat transcripts, beside a reference written here that reads each of
// those documents exactly once and then runs the same per-file tests and the same copies. The
// board names 100 cached files (20 of them already in the project), the planner 10 "planner-"
// ones and the transcripts 40, so every claim copies 130 files; the copies are removed between
// iterations, untimed. Target: the claim at most 1.2 times the reference, with the same count
// (a different count fails the run).
//
// The data root is a fresh folder under $ZORV_BENCH_DIR, else $TMPDIR, else /tmp.
// Run: build/release/media_claim_bench --benchmark_repetitions=5 \
//        --benchmark_enable_random_interleaving=true

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench_root.hpp"
#include "media_workspace.hpp"

#include "media_sync/placement.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"
#include "workspace/paths.hpp"

namespace {

using namespace zorv;  // NOLINT(google-build-using-namespace)
namespace fs = std::filesystem;

constexpr int kCachedFiles = 2000;
constexpr int kTranscripts = 50;
constexpr std::size_t kBoardBytes = 4'000'000;
constexpr std::size_t kCachedFileBytes = 16u << 10;
constexpr std::size_t kClaimed = 130;

std::string cached_name(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "IMG_%04d.jpg", i);
  return buf;
}
std::string planner_name(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "planner-post-%02d.jpg", i);
  return buf;
}

void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

struct Fixture {
  fs::path project;
  fs::path cache;
  std::vector<fs::path> claimed_paths;  // what a claim adds, removed between iterations
};

// Cached IMG_0000 .. IMG_1989 and planner-post-00 .. -09. The board's items name photos that
// are not cached ("photo-…") and IMG_0000 .. IMG_0099, of which IMG_0000 .. IMG_0019 are in the
// project already; the transcripts name IMG_0100 .. IMG_0139 among names that are not cached.
const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    bench::make_media_workspace("http://127.0.0.1:9", {"p1"});
    out.project = registry::project_dir_path("p1");
    out.cache = fsutil::media_cache_dir("w1");
    fs::create_directories(out.cache);
    const std::string bytes(kCachedFileBytes, 'x');
    for (int i = 0; i < kCachedFiles - 10; ++i) write_text(out.cache / cached_name(i), bytes);
    for (int i = 0; i < 10; ++i) write_text(out.cache / planner_name(i), bytes);
    const fs::path images = out.project / workspace::kImagesDir;
    for (int i = 0; i < 20; ++i) write_text(images / cached_name(i), bytes);

    nlohmann::json items = nlohmann::json::array();
    std::size_t size = 0;
    for (int i = 0; size < kBoardBytes; ++i) {
      nlohmann::json item = {{"id", "item-" + std::to_string(i)},
                             {"type", "image"},
                             {"x", i % 97 * 13},
                             {"y", i % 89 * 17},
                             {"note", "a look for the spring campaign, second pass"}};
      item["src"] = i < 100 ? cached_name(i) : "photo-" + std::to_string(i) + ".jpg";
      size += item.dump().size() + 1;
      items.push_back(std::move(item));
    }
    write_text(out.project / "board.json", nlohmann::json{{"items", items}}.dump());
    nlohmann::json posts = nlohmann::json::array();
    for (int i = 0; i < 10; ++i) posts.push_back({{"id", i}, {"image", planner_name(i)}});
    write_text(out.project / "planner.json", nlohmann::json{{"posts", posts}}.dump());

    const fs::path chats = out.project / workspace::kChatsDir;
    for (int t = 0; t < kTranscripts; ++t) {
      nlohmann::json messages = nlohmann::json::array();
      for (int m = 0; m < 20; ++m) {
        nlohmann::json msg = {{"role", m % 2 ? "assistant" : "user"},
                              {"content", std::string(400, 'w')}};
        if (m == 3) {
          msg["images"] = nlohmann::json::array(
              {"upload-" + std::to_string(t) + ".png",
               t < 40 ? nlohmann::json(cached_name(100 + t)) : nlohmann::json("other.png")});
        }
        messages.push_back(std::move(msg));
      }
      write_text(chats / ("chat-" + std::to_string(t) + ".json"), messages.dump());
    }

    for (int i = 20; i < 140; ++i) out.claimed_paths.push_back(images / cached_name(i));
    for (int i = 0; i < 10; ++i) out.claimed_paths.push_back(images / "planner" / planner_name(i));
    return out;
  }();
  return f;
}

void remove_claimed(const Fixture& f) {
  for (const auto& p : f.claimed_paths) {
    std::error_code ec;
    fs::remove(p, ec);
  }
}

bool present(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The claim with every document read once up front: the yardstick of the real one.
std::size_t reference_claim(const Fixture& f) {
  const auto board = read_text(f.project / "board.json");
  const auto planner = read_text(f.project / "planner.json");
  std::unordered_set<std::string> chat_names;
  for (const auto& entry : fs::directory_iterator(f.project / workspace::kChatsDir)) {
    if (entry.path().extension() != ".json") continue;
    auto text = read_text(entry.path());
    if (!text) continue;
    auto value = nlohmann::json::parse(*text, nullptr, false);
    if (!value.is_array()) continue;
    for (const auto& message : value) {
      if (!message.is_object()) continue;
      auto images = message.find("images");
      if (images == message.end() || !images->is_array()) continue;
      for (const auto& image : *images) {
        if (image.is_string()) chat_names.insert(image.get<std::string>());
      }
    }
  }
  const fs::path images = f.project / workspace::kImagesDir;
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(f.cache)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    const fs::path dest = name.starts_with(media_sync::kPlannerPrefix)
                              ? images / "planner" / name
                              : images / name;
    if (present(dest)) continue;
    const bool referenced = present(images / name) || present(images / "planner" / name) ||
                            (board && board->find(name) != std::string::npos) ||
                            (planner && planner->find(name) != std::string::npos) ||
                            chat_names.contains(name);
    if (!referenced) continue;
    if (fsutil::copy_atomic(entry.path(), dest)) ++count;
  }
  return count;
}

void BM_Claim(benchmark::State& state) {
  const Fixture& f = fixture();
  remove_claimed(f);
  for (auto _ : state) {
    const std::size_t n = media_sync::claim_referenced_from_cache("p1");
    if (n != kClaimed) state.SkipWithError(("claimed " + std::to_string(n)).c_str());
    state.PauseTiming();
    remove_claimed(f);
    state.ResumeTiming();
  }
}

void BM_ReadOnceReference(benchmark::State& state) {
  const Fixture& f = fixture();
  remove_claimed(f);
  for (auto _ : state) {
    const std::size_t n = reference_claim(f);
    if (n != kClaimed) state.SkipWithError(("claimed " + std::to_string(n)).c_str());
    state.PauseTiming();
    remove_claimed(f);
    state.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(BM_Claim)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadOnceReference)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
