/*
 * Locates the media programs, measures files with ffprobe, classifies paths by extension and hands
 * out a video's still frames. For a measurement, find_tool supplies the program, probe_meta runs
 * it under size and time limits, and read_probe picks the fields out of its JSON. Frame requests
 * go through frames_for_model to an installed function or, without one, to llm_frame_paths. Two
 * pieces of state live as long as the process, the found tools and the installed function, each
 * behind its own mutex. Neither mutex is held while folders are searched or programs run.
 */
#include "video/video.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "json/json.hpp"
#include "platform/process.hpp"
#include "video/derivatives.hpp"

namespace zorv::video {

namespace {

std::mutex g_frames_mutex;
// Null means the default extraction. A shared pointer lets a running call keep its function alive
// while another thread replaces it.
std::shared_ptr<const FramePaths> g_frames;

std::mutex g_found_mutex;
// The caller must hold g_found_mutex for as long as it uses the returned reference. A key with an
// empty value means "searched and not found", which differs from a missing key, "not searched
// yet".
std::map<std::string, std::optional<std::filesystem::path>, std::less<>>& found_tools() {
  static std::map<std::string, std::optional<std::filesystem::path>, std::less<>> found;
  return found;
}

std::optional<std::filesystem::path> search_tool(std::string_view name) {
  static constexpr std::array<std::string_view, 3> kFolders = {"/opt/homebrew/bin",
                                                               "/usr/local/bin", "/usr/bin"};
  // The fixed folders win over PATH, so a copy in /usr/bin is chosen even if PATH lists another
  // one first.
  for (const std::string_view folder : kFolders) {
    std::filesystem::path candidate = std::filesystem::path(folder) / std::string(name);
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::status(candidate, ec))) return candidate;
  }
  auto on_path = process::find_program(name);
  if (!on_path) return std::nullopt;
  return *on_path;
}

// A whole text read as a decimal number (no sign of "+", no blanks around it).
std::optional<double> read_decimal(std::string_view s) {
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The number must use up the whole text: "12.5" is read, while "12.5s" and "N/A" give nothing.
  // from_chars also accepts "inf" and "nan", so callers that calculate with the result must test
  // it.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

double round3(double v) { return std::round(v * 1000.0) / 1000.0; }

// "num/den" with both halves positive and a quotient within 0.1..480.
std::optional<double> read_rate(const nlohmann::json& stream, const char* key) {
  const auto it = stream.find(key);
  if (it == stream.end() || !it->is_string()) return std::nullopt;
  const std::string& rate = it->get_ref<const std::string&>();
  const std::size_t slash = rate.find('/');
  if (slash == std::string::npos) return std::nullopt;
  const auto num = read_decimal(text::trim(std::string_view(rate).substr(0, slash)));
  const auto den = read_decimal(text::trim(std::string_view(rate).substr(slash + 1)));
  // Written as !(x > 0) so that NaN is refused too. The "0/0" that ffprobe reports for an unknown
  // rate also ends here, before the division.
  if (!num || !den || !(*num > 0) || !(*den > 0)) return std::nullopt;
  const double q = *num / *den;
  if (!std::isfinite(q) || q < 0.1 || q > 480) return std::nullopt;
  // "30000/1001" is 29.97002997..., kept as 29.97.
  return round3(q);
}

// A value that does not fit 32 bits is dropped, not truncated: 4294967296 would otherwise become
// 0. Fractions and numbers written as text also give nothing.
std::optional<std::uint32_t> read_dimension(const nlohmann::json& stream, const char* key) {
  const auto it = stream.find(key);
  if (it == stream.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  }
  const auto v = it->get<std::int64_t>();
  if (v < 0 || v > INT64_C(0xFFFFFFFF)) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// Each field is read on its own, so a missing or mistyped one stays absent without spoiling the
// rest. The duration comes from the container and survives even when there are no streams.
VideoMeta read_probe(const nlohmann::json& doc) {
  VideoMeta meta;
  if (!doc.is_object()) return meta;
  if (const auto format = doc.find("format"); format != doc.end() && format->is_object()) {
    if (const auto d = format->find("duration"); d != format->end() && d->is_string())
      meta.duration_s = read_decimal(d->get_ref<const std::string&>());
  }
  const auto streams = doc.find("streams");
  if (streams == doc.end() || !streams->is_array() || streams->empty()) return meta;
  // Points into doc, so it is valid only while doc lives.
  const nlohmann::json* chosen = nullptr;
  bool any_type = false;
  bool audio = false;
  for (const auto& stream : *streams) {
    if (!stream.is_object()) continue;
    const auto type = stream.find("codec_type");
    if (type == stream.end() || !type->is_string()) continue;
    any_type = true;
    if (*type == "audio") audio = true;
    if (!chosen && *type == "video") chosen = &stream;
  }
  // False means that typed streams were seen and none was audio; when no stream states its type,
  // the field stays absent.
  if (any_type) meta.has_audio = audio;
  // Without a video stream the first one is described, so for a file with sound alone the codec is
  // that of the audio.
  if (!chosen) chosen = &streams->front();
  if (!chosen->is_object()) return meta;
  meta.width = read_dimension(*chosen, "width");
  meta.height = read_dimension(*chosen, "height");
  if (const auto c = chosen->find("codec_name"); c != chosen->end() && c->is_string())
    meta.codec = c->get<std::string>();
  meta.fps = read_rate(*chosen, "avg_frame_rate");
  // The average rate is preferred; r_frame_rate serves only when that is missing, "0/0" or out of
  // range.
  if (!meta.fps) meta.fps = read_rate(*chosen, "r_frame_rate");
  return meta;
}

}  // namespace

std::optional<std::filesystem::path> find_tool(std::string_view name) {
  {
    std::lock_guard lock(g_found_mutex);
    const auto& found = found_tools();
    if (const auto it = found.find(name); it != found.end()) return it->second;
  }
  // Searched without the lock, so a slow disk does not hold up other threads. Two threads may both
  // search for the same name; the later answer is the one kept.
  std::optional<std::filesystem::path> result = search_tool(name);
  std::lock_guard lock(g_found_mutex);
  found_tools().insert_or_assign(std::string(name), result);
  return result;
}

void set_found_tool_for_test(std::string_view name, std::optional<std::filesystem::path> path) {
  std::lock_guard lock(g_found_mutex);
  // An empty path is stored as well, which makes find_tool answer "not found" without searching.
  found_tools().insert_or_assign(std::string(name), std::move(path));
}

void forget_found_tool_for_test(std::string_view name) {
  std::lock_guard lock(g_found_mutex);
  auto& found = found_tools();
  if (const auto it = found.find(name); it != found.end()) found.erase(it);
}

VideoMeta probe_meta(const std::filesystem::path& path, const CancelToken& cancel) {
  const auto ffprobe = find_tool("ffprobe");
  if (!ffprobe) return {};
  std::error_code ec;
  // ec is set only by the conversion of a relative path, which fails when the working folder
  // cannot be determined.
  std::filesystem::path absolute = path.is_absolute() ? path : std::filesystem::absolute(path, ec);
  if (ec) return {};
  process::Options opts;
  opts.args = {"-v",          "error",
               "-show_entries", "stream=codec_type,codec_name,width,height,avg_frame_rate,r_frame_rate:format=duration",
               "-of",         "json",
               process::path_argument(absolute)};
  opts.max_capture_bytes = kMaxProbeOutput;
  opts.cancel = cancel;
  opts.timeout = kProbeTimeout;
  const auto run = process::run(ffprobe->string(), opts);
  // Truncated output is refused even after a successful exit, since JSON cut short cannot be
  // relied on.
  if (!run || !run->ok() || run->out_truncated) return {};
  const nlohmann::json doc = zorv::json::parse_outside_or_discarded(text::from_utf8_lossy(run->out));
  if (doc.is_discarded()) return {};
  return read_probe(doc);
}

namespace {

// The last component is the text after the last "/" once trailing ones are dropped.
bool extension_in(std::string_view path, std::span<const std::string_view> list) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  // The dot is looked for only in the last component, so "cuts.mp4/readme" has no extension, while
  // "a/Clip.MP4/" is tested as "mp4".
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return false;
  const std::string lower = text::to_lower(text::from_utf8_lossy(name.substr(dot + 1)));
  return std::ranges::find(list, lower) != list.end();
}

}  // namespace

bool is_video_path(std::string_view path) {
  // Entries must be lower case: extension_in lowers the path's extension, not the list. The file
  // itself is never opened.
  static constexpr std::array<std::string_view, 6> kExts = {"mp4", "mov", "m4v",
                                                            "mkv", "avi", "webm"};
  return extension_in(path, kExts);
}

bool is_audio_path(std::string_view path) {
  static constexpr std::array<std::string_view, 9> kExts = {"wav", "mp3", "aac",  "m4a", "ogg",
                                                            "aif", "flac", "opus", "aiff"};
  return extension_in(path, kExts);
}

bool is_caption_path(std::string_view path) {
  static constexpr std::array<std::string_view, 2> kExts = {"srt", "vtt"};
  return extension_in(path, kExts);
}

std::filesystem::path tmp_in(const std::filesystem::path& folder, std::string_view stem,
                             std::string_view ext) {
  std::string name(stem);
  name += '.';
  // The first 8 characters of a UUID come before its first hyphen, so they are all hex digits.
  // They keep concurrent writers for one stem apart.
  name += ids::uuid_v4().substr(0, 8);
  name += ".tmp.";
  name += ext;
  return folder / name;
}

nlohmann::ordered_json to_json(const VideoMeta& meta) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  auto put = [&out](const char* key, const auto& value) {
    if (value) out[key] = *value;
    else out[key] = nullptr;
  };
  put("duration_s", meta.duration_s);
  put("width", meta.width);
  put("height", meta.height);
  put("codec", meta.codec);
  put("fps", meta.fps);
  put("has_audio", meta.has_audio);
  return out;
}

FramePaths set_llm_frame_paths(FramePaths frames) {
  // An empty function is stored as null, and null is returned as an empty function, so passing the
  // returned value back in restores the earlier state, the default included.
  auto next = frames ? std::make_shared<const FramePaths>(std::move(frames)) : nullptr;
  std::lock_guard lock(g_frames_mutex);
  FramePaths previous = g_frames ? *g_frames : FramePaths();
  g_frames = std::move(next);
  return previous;
}

std::expected<std::vector<std::filesystem::path>, AppError> frames_for_model(
    const std::filesystem::path& path, std::uint32_t count, const CancelToken& cancel) {
  std::shared_ptr<const FramePaths> frames;
  {
    // Only the pointer is copied under the lock. Making frames can take long, and holding the lock
    // meanwhile would block every other request.
    std::lock_guard lock(g_frames_mutex);
    frames = g_frames;
  }
  if (!frames) return llm_frame_paths(path, count, cancel);
  return (*frames)(path, count, cancel);
}

}  // namespace zorv::video
