#pragma once
// zorv::cut render: one cut rendered by a single ffmpeg run (conform, join, mix, burn the
// captions, encode) in a scratch folder of its own under the data root, then filed into the project's Assets folder
// through the workspace's media intake, which also queues its upload for the organisation.
//
// Blocking: the caller's thread waits while ffmpeg runs. ffmpeg leads its own process group and
// gets the caller's cancel token; a cancelled or timed-out token stops the whole group and the
// call throws Cancelled, with nothing saved and the scratch folder removed. Several renders
// may run at once: each has its own scratch folder.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "cut/audio.hpp"
#include "cut/captions.hpp"
#include "cut/intake.hpp"
#include "cut/plan.hpp"

namespace zorv::cut {

// The most of ffmpeg's standard error that is kept (and quoted in a failure).
inline constexpr std::size_t kMaxFfmpegErrorBytes = std::size_t{64} << 10;

// The encode preset of a render.
struct CutEncode {
  std::string note;
  std::string ext;  // "mp4" or "mov"
  bool prores = false;
};

// The preset for `preset` (absent: "h264"), trimmed and ASCII lower-cased: "", "h264" and
// "h.264" are H.264 in an MP4, "prores" ProRes 422 HQ in a MOV. Anything else is the refusal
// text, naming the preset as given.
[[nodiscard]] std::expected<CutEncode, std::string> encode_preset(std::optional<std::string_view> preset);

// The name the cut is saved under: every character but ASCII letters, digits, space, "_" and "-"
// made "_", white space runs collapsed to one space and trimmed ("cut" when nothing is left),
// then " cut." and `ext`.
std::string cut_file_name(std::string_view name, std::string_view ext);

// What a render made and how; the reply of render_look_cut.
struct CutResult {
  std::string file_name;
  std::string path;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double fps = 0;
  double length_s = 0;
  std::size_t clip_count = 0;
  std::string audio;  // "scratch", "clips" or "silence"
  std::optional<std::string> scratch;
  std::string audio_note;
  std::string captions;  // "edl" for the clips' names, else "file"
  std::optional<std::string> caption_file;
  std::string caption_note;
  std::string encode;  // "h264" or "prores"
  std::string encode_note;
};

// The fifteen keys in declaration order, null for an absent value.
nlohmann::ordered_json to_json(const CutResult& result);

// Runs ffmpeg once for the plan, writing `output` (its folder receives "captions.ass" and the
// "fonts" folder, and is ffmpeg's working folder). The problem text on failure. Standard output
// is dropped, standard error kept up to kMaxFfmpegErrorBytes. Throws Cancelled when `cancel`
// ended while ffmpeg ran, and the Io error naming the face when a caption face cannot be written
// (nothing is run then).
[[nodiscard]] std::expected<void, std::string> run_concat(const std::filesystem::path& ffmpeg,
                                                          const CutPlan& plan, const CutAudioPlan& audio,
                                                          const CaptionPlan& captions, bool prores,
                                                          const std::filesystem::path& output,
                                                          const CancelToken& cancel = {});

// Plans, renders and saves the cut of `intake` (whose refusals the caller has already turned
// away) under the name of `name` (the assembly's). The save opens an account write for
// `generation`: a moved generation or a running transition is the boundary's error and nothing
// is saved. Planning and rendering refusals are Stream errors with their texts; the save's
// errors come unchanged. Throws Cancelled (see above).
[[nodiscard]] std::expected<CutResult, AppError> render_cut_to_project(
    std::string_view project_id, std::string_view name, CutIntake intake,
    std::optional<std::string_view> preset, std::uint64_t generation, const CancelToken& cancel = {});

// Tests: when true, writing a caption face into a render's "fonts" folder fails with EIO.
void fail_font_writes_for_test(bool fail);

}  // namespace zorv::cut
