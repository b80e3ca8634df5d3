#pragma once
// zorv::comfy render records shared by every render path: the options of one render
// (RenderOpts), one rendered image in memory (RenderOutput), a render's result (RenderResult),
// the progress record handed to a render's callback (RenderProgress) and the readiness record of
// an engine that the status command answers (ComfyStatus), and one event of a local job's live
// preview stream (ComfyStreamEvent). Plain values: copy, read, drop.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zorv::comfy {

// The options of one render. Every render path counts a `batch` of 0 as 1 and above 4 as 4, and
// uses `width` and `height` only when both are present.
struct RenderOpts {
  std::optional<std::uint64_t> seed;  // absent: a seed is chosen per workflow
  std::string sampler = "euler";
  std::string scheduler = "normal";
  std::optional<std::string> aspect;  // such as "16:9"
  std::optional<std::string> quality;  // the preset the step and cfg defaults came from
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::uint32_t batch = 1;
  std::uint32_t steps = 25;
  float cfg = 7.0f;
};

// All images of one render job together, on every render path that downloads them.
inline constexpr std::size_t kMaxJobImageBytes = std::size_t{256} << 20;

// How long a render that was stopped may spend telling its back end to drop the job, in real
// time: the stop must not wait on a back end that does not answer. A back end that stalls the
// cancel fails it within this time (a Comfy Cloud session of three requests, each bounded by
// what is left, within three times it at worst).
inline constexpr std::chrono::milliseconds kJobCancelLimit{800};

// The real time left of one job cancel's kJobCancelLimit, counted from its construction; at least
// 1 ms, so a request that comes late still has a bound. Real time, not zorv::clock(): a test's
// fake clock must neither stretch nor skip it.
class JobCancelBudget {
 public:
  JobCancelBudget() : end_(std::chrono::steady_clock::now() + kJobCancelLimit) {}
  std::chrono::milliseconds left() const {
    const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
    return std::max(d, std::chrono::milliseconds(1));
  }

 private:
  std::chrono::steady_clock::time_point end_;
};

// One rendered file: its name (with extension) and its bytes exactly as produced.
struct RenderOutput {
  std::string filename;
  std::vector<std::uint8_t> bytes;
};

// The extension a render output is stored under, judged by its content: "png", "jpg", "webp" or
// "gif" for an image whose header reads whole, "mp4" for an ISO "ftyp" box only when the engine
// renders video; nothing otherwise, and the caller refuses the output.
std::optional<std::string_view> output_extension(std::span<const std::uint8_t> bytes,
                                                 bool renders_video);

// The images in render order, and the reference image path when the local driver uploaded one.
struct RenderResult {
  std::vector<RenderOutput> images;
  std::optional<std::filesystem::path> reference_used;
};

// One progress report, handed to the callback by reference for the length of the call.
struct RenderProgress {
  std::string phase;    // "queued", "generating", "downloading" …
  std::string message;  // one line for people
  std::optional<std::string> preview;  // a preview image of the render in progress
  std::optional<float> progress;       // the fraction done

  // A report without preview.
  static RenderProgress make(std::string phase, std::string message,
                             std::optional<float> progress = std::nullopt);
};

// What a render calls with each report: synchronously, on the render's own thread, with a
// record that lives only for the call. The callback cannot influence the render.
using ProgressCallback = std::function<void(const RenderProgress&)>;

// One event of a local job's preview stream: a preview image as a data URL, or the fraction done.
struct ComfyStreamEvent {
  struct Preview {
    std::string data_url;
  };
  struct Progress {
    float fraction = 0;
  };
  std::variant<Preview, Progress> event;
};

// Readiness of one engine as the front end shows it.
struct ComfyStatus {
  bool reachable = false;
  std::optional<std::string> version;
  std::vector<std::string> checkpoints;
  std::string message;
};

// {"reachable","version","checkpoints","message"} in this order; `version` null when absent.
nlohmann::ordered_json to_json(const ComfyStatus& status);

}  // namespace zorv::comfy
