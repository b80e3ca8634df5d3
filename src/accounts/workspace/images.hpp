#pragma once
// Intake of chat images and other media into a scope's image folder, and the conversions the
// intake and the image reader share: PNG transcodes of formats outside the web-ready list,
// bounded JPEG resizes, camera RAW previews, all kept in the conversion cache
// data_root()/".cache"/"converted" (entries named by a 64-bit key of source path, size,
// modification time and kind; pruned once 30 days old).
//
// Image work is done by the process's image tool (image_tool(); tests install a fake with
// set_image_tool). Every stored file's upload is recorded with media sync before the file is
// written and handed over after it (the recorder and the spawner installed at start-up). No locks: two conversions of one source each write their own temporary
// entry and rename it onto the same final entry. Every call blocks the calling thread while the
// tool runs. Failures are AppError values: Io for names that fail fsutil::safe_segment and for
// the file system, Config for a transcode that fails, the scope errors of chat_images_dir.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zorv::image_tool {
class ImageTool;
}
namespace zorv::change_intents {
class Prepared;
}

namespace zorv::workspace {

namespace fs = std::filesystem;

// Conversion cache entries older than this are deleted by the next slot request.
inline constexpr std::int64_t kDerivedMaxAgeSeconds = 2592000;

// The image tool every conversion here uses (the libvips tool unless replaced).
std::shared_ptr<image_tool::ImageTool> image_tool();
// Test and start-up hook: installs a tool (nullptr restores the default); returns the previous.
// Call it while no conversion runs.
std::shared_ptr<image_tool::ImageTool> set_image_tool(std::shared_ptr<image_tool::ImageTool> tool);

// Media sync's entry for a stored file. Called on the intake's thread; must not block long and
// must report nothing back (exceptions are caught and logged).
using UploadSpawner = std::function<void(std::string_view scope_id, const fs::path& stored)>;
// Installs the spawner (empty: uploads are skipped); returns the previous one. Call at start-up.
UploadSpawner set_upload_spawner(UploadSpawner spawner);
// Media sync's write-ahead record of a file's upload, taken before the file is written (an empty
// handle where nothing would be uploaded). Its error is the writer's: nothing is written.
using UploadRecorder = std::function<std::expected<change_intents::Prepared, AppError>(
    std::string_view scope_id, const fs::path& file)>;
// Installs the recorder (empty: nothing is recorded); returns the previous one. Call at start-up.
UploadRecorder set_upload_recorder(UploadRecorder recorder);
// Before `file` is written into a scope's folder: the installed recorder's handle (empty without
// one). Include store/change_intents.hpp to use it.
[[nodiscard]] std::expected<change_intents::Prepared, AppError> prepare_upload(
    std::string_view scope_id, const fs::path& file);
// After the write: a recorded upload is queued now (a failure leaves it to the next sync pass);
// without one the spawner starts it.
void publish_upload(std::string_view scope_id, const fs::path& file,
                    change_intents::Prepared prepared) noexcept;
// Queues the upload of a file already in a scope's folder, recorded first, before the caller
// goes on to the change that uses the file: a failure to record is the caller's error.
[[nodiscard]] std::expected<void, AppError> queue_upload(std::string_view scope_id,
                                                         const fs::path& stored);

// Stores image bytes in the scope's image folder (its "planner" subfolder for names beginning
// "planner-") and starts their upload. Returns the stored path as text.
[[nodiscard]] std::expected<std::string, AppError> save_image(std::string_view scope_id,
                                                              std::string_view file_name,
                                                              std::string_view bytes);
// Stores image bytes in `folder` (created): web-ready images (png, jpg, jpeg, gif, webp, and not
// an ISO media container) byte for byte, everything else converted to PNG. The name is the
// intake name (see intake_file_name) made unique in the folder and claimed without replacing: the
// bytes go to a flushed temporary in the folder that is renamed only onto a free name, and a name
// another intake took meanwhile moves on to the next free one. Uploads nothing. `before_write`,
// when given, learns each name just before the rename onto it (the last name it learns is the
// one stored); its error ends the save with nothing written.
[[nodiscard]] std::expected<std::string, AppError> save_image_in(
    const fs::path& folder, std::string_view file_name, std::string_view bytes,
    const std::function<std::expected<void, AppError>(const fs::path&)>& before_write = {});
// Copies any media file into the scope's image folder under its intake name, unconverted; every
// intake below claims its name as save_image_in does.
[[nodiscard]] std::expected<std::string, AppError> save_media_file_from_path(
    std::string_view scope_id, const fs::path& source, std::string_view file_name);
// Copies a camera RAW file under its own name (made unique) and, for a project scope, writes
// its embedded JPEG preview to "<project>/.raw-previews/<stored name>.jpg" (a missing preview is
// logged, not an error).
[[nodiscard]] std::expected<std::string, AppError> save_raw_from_path(std::string_view scope_id,
                                                                      const fs::path& source,
                                                                      std::string_view file_name);
// The same intakes from a file the caller opened and checked: its whole content from the first
// byte is copied (the descriptor's offset ends at the end of the file).
[[nodiscard]] std::expected<std::string, AppError> save_media_file_from_fd(
    std::string_view scope_id, int source, std::string_view file_name);
[[nodiscard]] std::expected<std::string, AppError> save_raw_from_fd(std::string_view scope_id,
                                                                    int source,
                                                                    std::string_view file_name);

// Test hook: called with each intake name after it is chosen and before the rename onto it
// (empty: none). Set while no intake runs.
void set_intake_claim_hook_for_testing(std::function<void(const fs::path&)> hook);

// The source as PNG in the conversion cache (made once per source version). A failed
// conversion is the Config error naming `display_name`.
[[nodiscard]] std::expected<fs::path, AppError> transcode_to_png_as(const fs::path& source,
                                                                    std::string_view display_name);
// JPEG of the source whose longer side is at most `max_side`, at `quality`, written to `dest`.
// True only when the tool succeeded and `dest` exists.
bool resize_jpeg_file(const fs::path& source, const fs::path& dest, std::uint32_t max_side,
                      std::uint8_t quality);
// The embedded preview of a RAW file written to `dest`; true only when `dest` exists after it.
bool extract_raw_preview(const fs::path& raw, const fs::path& dest);

struct CacheSlot {
  fs::path final_entry;  // "<16 hex digits>.<ext>"
  fs::path temp_entry;   // "<16 hex digits>.<tag>.tmp.<ext>", unique per request
};
// The cache entries for a source and kind ("png", "shrink"); creates and prunes the cache
// folder. An Io error when the source's metadata cannot be read or the folder not made.
[[nodiscard]] std::expected<CacheSlot, AppError> conversion_cache_slot(const fs::path& source,
                                                                       std::string_view kind,
                                                                       std::string_view ext);
// Deletes the files (never folders) of `folder` whose modification time is more than 30 days
// before now. Reports nothing.
void prune_stale_conversions(const fs::path& folder);

// data_root()/".cache"/"converted". Creates nothing.
fs::path conversion_cache_dir();

// The stored name of an intake: the stem ("<stem> (upload)" for "cover" in any case and for
// stems beginning "render_"), then "." and the lower-cased extension when there is one.
std::string intake_file_name(std::string_view file_name);
// The extension of the last path component, lower-cased; none without one.
std::optional<std::string> ext_lower(const fs::path& name_or_path);

}  // namespace zorv::workspace
