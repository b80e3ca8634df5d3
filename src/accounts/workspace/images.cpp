/*
 * Takes images, media and RAW files into a scope's folder and hands the stored file to the upload
 * side. Incoming bytes are first written to a temporary file in the target folder; claim_name then
 * renames it to a free name, after the upload for that name has been prepared. publish_upload
 * follows once the file is stored, through the prepared record or, without a recorder, through the
 * spawner. Image tool, spawner and recorder are process-wide and replaceable, share one mutex, and
 * are called outside it. Conversion helpers and the pruning of old cached results complete the
 * work.
 */
#include "workspace/images.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/clock.hpp"
#include "core/fd.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "platform/image_tool.hpp"
#include "store/change_intents.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_staged.hpp"
#include "workspace/internal/derived.hpp"
#include "workspace/internal/files.hpp"
#include "workspace/paths.hpp"

namespace zorv::workspace {

namespace {

// `mu` guards the three slots, not the calls made through them: users copy a slot under the lock
// and call the copy after it.
struct Hooks {
  std::mutex mu;
  std::shared_ptr<image_tool::ImageTool> tool;
  UploadSpawner spawner;
  UploadRecorder recorder;
};

Hooks& hooks() {
  static Hooks h;
  return h;
}

void spawn_upload_for_scope(std::string_view scope_id, const fs::path& stored) {
  UploadSpawner spawner;
  {
    // Copied so that the spawner runs unlocked; one that calls a setter here would otherwise wait
    // on a mutex its own thread holds.
    std::lock_guard lock(hooks().mu);
    spawner = hooks().spawner;
  }
  if (!spawner) return;
  // The caller publish_upload is noexcept, so a std::exception leaving here would end the process;
  // the file is stored by then and a warning is enough.
  try {
    spawner(scope_id, stored);
  } catch (const std::exception& e) {
    log::logger("zorv_lib::workspace")
        ->warn("upload of {} not started: {}", path_text(stored), e.what());
  }
}

// The same five extensions as web_media_type in image_read.cpp. One listed only here would be
// stored as it is and then converted at reading.
constexpr std::array<std::string_view, 5> kWebReady = {"png", "jpg", "jpeg", "gif", "webp"};

struct NameParts {
  std::string stem;
  std::optional<std::string> ext;
};

// Stem and extension of a file name: the extension follows the last dot, unless that dot is
// the first character.
NameParts split_name(std::string_view name) {
  // Invalid UTF-8 is replaced first, so stem and extension are valid text for the names built from
  // them. "a.tar.gz" gives "a.tar" and "gz", ".jpg" stays a stem without extension, and "a." has
  // an empty extension.
  const std::string text = text::from_utf8_lossy(name);
  if (text != "..") {
    if (auto dot = text.rfind('.'); dot != std::string::npos && dot != 0) {
      return {text.substr(0, dot), text.substr(dot + 1)};
    }
  }
  return {text, std::nullopt};
}

// A stem the system gives its own files (a project cover, a render) gets " (upload)".
std::string intake_stem(std::string stem) {
  // "Cover" is caught in any ASCII case, "render_" only in lower case and with whatever follows:
  // "render_2" becomes "render_2 (upload)".
  if (text::to_ascii_lowercase(stem) == "cover" || stem.starts_with("render_")) stem += " (upload)";
  return stem;
}

// ISO media files (HEIC, AVIF, MP4) start with a 4-byte box size and then "ftyp". The size test
// comes first because substr throws when its start lies past the end.
bool is_iso_media(std::string_view bytes) {
  return bytes.size() >= 12 && bytes.substr(4, 4) == "ftyp";
}

bool is_web_ready(const std::optional<std::string>& ext) {
  if (!ext) return false;
  for (auto e : kWebReady) {
    if (*ext == e) return true;
  }
  return false;
}

// A private temporary folder, removed with its content when the object goes.
class ScratchDir {
 public:
  static std::expected<ScratchDir, AppError> make() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "zorv-intake-XXXXXX").native();
    // mkdtemp replaces the X's in place, so `pattern` holds the real name afterwards, and it makes
    // the folder open to its owner only.
    if (!::mkdtemp(pattern.data())) return std::unexpected(internal::os_error(errno));
    return ScratchDir(fs::path(pattern));
  }
  // The moved-from object is left with an empty path, which its destructor skips; otherwise its
  // end would delete the folder the new object still uses.
  ScratchDir(ScratchDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  ScratchDir& operator=(ScratchDir&&) = delete;
  ~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit ScratchDir(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

// The preview path of a RAW file stored for a project: <project folder>/".raw-previews"/
// <name>.jpg, where the project folder is projects/<id> when that exists, else the legacy
// folder <id> when that exists, else projects/<id>.
std::expected<fs::path, AppError> raw_preview_path_for(std::string_view project_id,
                                                       std::string_view file_name) {
  if (auto ok = fsutil::safe_segment(project_id); !ok) return std::unexpected(ok.error());
  const fs::path root = fsutil::data_root();
  if (auto made = internal::create_dirs(root / "projects"); !made)
    return std::unexpected(made.error());
  fs::path folder = root / "projects" / project_id;
  if (!internal::path_exists(folder) && internal::path_exists(root / project_id))
    folder = root / project_id;
  // The RAW name keeps its own extension, so a.cr2 and a.nef get a.cr2.jpg and a.nef.jpg instead
  // of sharing one preview.
  return folder / ".raw-previews" / (std::string(file_name) + ".jpg");
}

// Whatever is not home, a client or a talent counts as a project, so a new kind of scope prefix
// has to be added here.
bool is_project_scope(std::string_view scope_id) {
  return scope_id != "home" && !scope_id.starts_with("client:") && !scope_id.starts_with("talent:");
}

// The checked image folder of a scope, created.
std::expected<fs::path, AppError> intake_dir(std::string_view scope_id,
                                             std::string_view file_name) {
  if (auto ok = fsutil::safe_segment(scope_id); !ok) return std::unexpected(ok.error());
  if (auto ok = fsutil::safe_segment(file_name); !ok) return std::unexpected(ok.error());
  auto dir = chat_images_dir(scope_id);
  if (!dir) return dir;
  if (auto made = internal::create_dirs(*dir); !made) return std::unexpected(made.error());
  return dir;
}

using Announce = std::function<std::expected<void, AppError>(const fs::path&)>;

std::mutex& claim_hook_mu() {
  static std::mutex mu;
  return mu;
}
std::function<void(const fs::path&)>& claim_hook() {
  static std::function<void(const fs::path&)> hook;
  return hook;
}

// Moves the flushed temporary `staged` of `folder` to the first free form of `name`
// (unique_path) without replacing anything: when another intake took that name meanwhile, the
// next free one is tried. `announce` learns each name just before its rename (the last one it
// learns is the one claimed); its error ends the claim. The temporary is gone afterwards either
// way.
std::expected<fs::path, AppError> claim_name(const fs::path& folder, std::string_view name,
                                             const fs::path& staged, const Announce& announce) {
  auto drop_staged = [&] {
    std::error_code ec;
    fs::remove(staged, ec);
  };
  for (;;) {
    // The name is only a guess until the rename: if two intakes both pick a.jpg, the second rename
    // fails with AlreadyExists and the loop asks for a free name again.
    const fs::path target = fsutil::unique_path(folder, name);
    if (announce) {
      // The upload is prepared before the file appears under its final name; an error here
      // therefore leaves nothing stored.
      if (auto a = announce(target); !a) {
        drop_staged();
        return std::unexpected(a.error());
      }
    }
    std::function<void(const fs::path&)> hook;
    {
      std::lock_guard lock(claim_hook_mu());
      hook = claim_hook();
    }
    // Runs between choosing and claiming the name, where a test can create `target` itself and
    // force another round.
    if (hook) hook(target);
    auto moved = fsutil::rename_no_replace(staged, target);
    if (moved) return target;
    if (moved.error().io_kind() == IoKind::AlreadyExists) continue;
    drop_staged();
    return std::unexpected(moved.error());
  }
}

// Stores `bytes` in `folder` under the free form of `name`, claimed without replacing.
std::expected<fs::path, AppError> store_new(const fs::path& folder, std::string_view name,
                                            std::string_view bytes, const Announce& announce) {
  // Staged in the target folder itself, because a rename works only within one file system.
  auto staged = fsutil::write_staged(folder, bytes);
  if (!staged) return std::unexpected(staged.error());
  return claim_name(folder, name, *staged, announce);
}

// Copies the open file `source` (from its first byte) into `folder` the same way.
std::expected<fs::path, AppError> copy_new(const fs::path& folder, std::string_view name,
                                           int source, const Announce& announce) {
  auto staged = fsutil::copy_staged(folder, source);
  if (!staged) return std::unexpected(staged.error());
  return claim_name(folder, name, *staged, announce);
}

// An announce that records the upload of each name tried, keeping only the last record: a
// record of a name lost to another intake is withdrawn unwritten.
Announce recording_into(std::string_view scope_id, change_intents::Prepared& upload) {
  // The result holds `scope_id` as a view and `upload` by reference, so both must outlive the
  // claim; the callers keep them as locals or parameters of the saving function.
  return [scope_id, &upload](const fs::path& target) -> std::expected<void, AppError> {
    // On a second round `upload` still belongs to the name that was lost, and it is dropped before
    // the next one is prepared.
    if (upload) upload.discard();
    auto prepared = prepare_upload(scope_id, target);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    upload = std::move(*prepared);
    return {};
  };
}

}  // namespace

void set_intake_claim_hook_for_testing(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(claim_hook_mu());
  claim_hook() = std::move(hook);
}

// The default tool is made under the lock, so that two first callers share one. After
// set_image_tool(nullptr) the next call makes a new default.
std::shared_ptr<image_tool::ImageTool> image_tool() {
  std::lock_guard lock(hooks().mu);
  if (!hooks().tool) hooks().tool = image_tool::make_vips_image_tool();
  return hooks().tool;
}

std::shared_ptr<image_tool::ImageTool> set_image_tool(std::shared_ptr<image_tool::ImageTool> tool) {
  std::lock_guard lock(hooks().mu);
  return std::exchange(hooks().tool, std::move(tool));
}

UploadSpawner set_upload_spawner(UploadSpawner spawner) {
  std::lock_guard lock(hooks().mu);
  return std::exchange(hooks().spawner, std::move(spawner));
}

UploadRecorder set_upload_recorder(UploadRecorder recorder) {
  std::lock_guard lock(hooks().mu);
  return std::exchange(hooks().recorder, std::move(recorder));
}

std::expected<change_intents::Prepared, AppError> prepare_upload(std::string_view scope_id,
                                                                 const fs::path& file) {
  UploadRecorder recorder;
  {
    std::lock_guard lock(hooks().mu);
    recorder = hooks().recorder;
  }
  // Without a recorder the empty Prepared is a success, and it is what later sends publish_upload
  // to the spawner.
  if (!recorder) return change_intents::Prepared{};
  return recorder(scope_id, file);
}

void publish_upload(std::string_view scope_id, const fs::path& file,
                    change_intents::Prepared prepared) noexcept {
  // One route only: a prepared record is published and the spawner stays out, so the same file is
  // not handed over twice.
  if (prepared) {
    (void)prepared.publish();
    return;
  }
  spawn_upload_for_scope(scope_id, file);
}

std::expected<void, AppError> queue_upload(std::string_view scope_id, const fs::path& stored) {
  auto prepared = prepare_upload(scope_id, stored);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  publish_upload(scope_id, stored, std::move(*prepared));
  return {};
}


std::expected<std::string, AppError> save_image(std::string_view scope_id,
                                                std::string_view file_name,
                                                std::string_view bytes) {
  if (auto ok = fsutil::safe_segment(scope_id); !ok) return std::unexpected(ok.error());
  if (auto ok = fsutil::safe_segment(file_name); !ok) return std::unexpected(ok.error());
  auto dir = chat_images_dir(scope_id);
  if (!dir) return std::unexpected(dir.error());
  if (file_name.starts_with("planner-")) *dir /= "planner";
  change_intents::Prepared upload;
  auto stored = save_image_in(*dir, file_name, bytes, recording_into(scope_id, upload));
  if (!stored) return stored;
  publish_upload(scope_id, fs::path(*stored), std::move(upload));
  return stored;
}

std::expected<std::string, AppError> save_image_in(
    const fs::path& folder, std::string_view file_name, std::string_view bytes,
    const std::function<std::expected<void, AppError>(const fs::path&)>& before_write) {
  // The name becomes a file name in `folder` and in a scratch folder; callers that pick the
  // folder themselves pass names from outside too.
  if (auto ok = fsutil::safe_segment(file_name); !ok) return std::unexpected(ok.error());
  if (auto made = internal::create_dirs(folder); !made) return std::unexpected(made.error());
  NameParts parts = split_name(file_name);
  const std::string stem = intake_stem(parts.stem);
  const auto ext = ext_lower(fs::path(std::string(file_name)));

  // "Photo.JPG" keeps its bytes and is stored as Photo.jpg. The bytes are looked at too, so that a
  // HEIC photo named .jpg is converted and not stored under a false type.
  if (is_web_ready(ext) && !is_iso_media(bytes)) {
    auto target = store_new(folder, stem + "." + *ext, bytes, before_write);
    if (!target) return std::unexpected(target.error());
    return path_text(*target);
  }

  auto scratch = ScratchDir::make();
  if (!scratch) return std::unexpected(scratch.error());
  const fs::path original = scratch->path() / std::string(file_name);
  if (auto w = internal::write_plain(original, bytes); !w) return std::unexpected(w.error());
  auto png = transcode_to_png_as(original, file_name);
  if (!png) return std::unexpected(png.error());
  // Read before the cached PNG is removed, and the result tested only afterwards, so that a failed
  // read does not skip the removal.
  auto png_bytes = internal::read_file(*png);
  {
    std::error_code ec;
    fs::remove(*png, ec);  // keyed by a scratch path, so never looked up again
  }
  if (!png_bytes) return std::unexpected(png_bytes.error());
  auto target = store_new(folder, stem + ".png", *png_bytes, before_write);
  if (!target) return std::unexpected(target.error());
  return path_text(*target);
}

std::expected<std::string, AppError> save_media_file_from_path(std::string_view scope_id,
                                                               const fs::path& source,
                                                               std::string_view file_name) {
  const Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::unexpected(internal::os_error(errno));
  return save_media_file_from_fd(scope_id, in.get(), file_name);
}

std::expected<std::string, AppError> save_media_file_from_fd(std::string_view scope_id,
                                                             int source,
                                                             std::string_view file_name) {
  auto dir = intake_dir(scope_id, file_name);
  if (!dir) return std::unexpected(dir.error());
  change_intents::Prepared upload;
  // Media is copied as it is, without conversion, and only the name is adapted: "Clip.MOV" becomes
  // "Clip.mov". The descriptor is not closed here; that stays with the caller.
  auto target = copy_new(*dir, intake_file_name(file_name), source, recording_into(scope_id, upload));
  if (!target) return std::unexpected(target.error());
  publish_upload(scope_id, *target, std::move(upload));
  return path_text(*target);
}

std::expected<std::string, AppError> save_raw_from_path(std::string_view scope_id,
                                                        const fs::path& source,
                                                        std::string_view file_name) {
  const Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::unexpected(internal::os_error(errno));
  return save_raw_from_fd(scope_id, in.get(), file_name);
}

std::expected<std::string, AppError> save_raw_from_fd(std::string_view scope_id, int source,
                                                      std::string_view file_name) {
  auto dir = intake_dir(scope_id, file_name);
  if (!dir) return std::unexpected(dir.error());
  // The upload is recorded before the copy is named and handed over once the preview is made.
  change_intents::Prepared upload;
  // Unlike other media, a RAW file keeps the given name, with neither a lower-cased extension nor
  // " (upload)".
  auto target = copy_new(*dir, file_name, source, recording_into(scope_id, upload));
  if (!target) return std::unexpected(target.error());
  // The name actually claimed, which differs from `file_name` when that was taken; the preview has
  // to match it.
  const std::string stored_name =
      target->has_filename() ? target->filename().native() : std::string(file_name);

  // Only projects have a place for previews; home, client and talent scopes go without.
  if (is_project_scope(scope_id)) {
    if (auto preview = raw_preview_path_for(scope_id, stored_name)) {
      std::error_code ec;
      fsutil::create_private_dirs(preview->parent_path(), ec);
      // A missing preview is only logged: the RAW file is already stored, and its upload still
      // goes out below. A folder that could not be made shows up here as well.
      if (!extract_raw_preview(*target, *preview)) {
        log::logger("zorv_lib::workspace")
            ->warn(
                "raw ingest: no preview extractable for {} (sips/exiftool both unavailable or "
                "failed)",
                text::from_utf8_lossy(stored_name));
      }
    }
  }
  publish_upload(scope_id, *target, std::move(upload));
  return path_text(*target);
}

std::expected<fs::path, AppError> transcode_to_png_as(const fs::path& source,
                                                      std::string_view display_name) {
  auto src = internal::source_at(source);
  if (!src) return std::unexpected(src.error());
  return internal::transcode_to_png(*src, display_name);
}

bool resize_jpeg_file(const fs::path& source, const fs::path& dest, std::uint32_t max_side,
                      std::uint8_t quality) {
  image_tool::ResizeOptions opts;
  opts.max_side = max_side;
  opts.format = image_tool::OutputFormat::Jpeg;
  opts.quality = quality;
  return image_tool()->resize(source, dest, opts).has_value();
}

bool extract_raw_preview(const fs::path& raw, const fs::path& dest) {
  if (!image_tool()->raw_preview(raw, dest)) return false;
  return internal::path_exists(dest);
}

std::expected<CacheSlot, AppError> conversion_cache_slot(const fs::path& source,
                                                         std::string_view kind,
                                                         std::string_view ext) {
  auto src = internal::source_at(source);
  if (!src) return std::unexpected(src.error());
  return internal::cache_slot(*src, kind, ext);
}

// Removes what is older than kDerivedMaxAgeSeconds, leaving subfolders and an entry exactly at the
// cutoff. It does its best and reports nothing: an unlistable folder ends it, and an entry that
// cannot be examined is passed over.
void prune_stale_conversions(const fs::path& folder) {
  const auto cutoff = clock().now_utc() - std::chrono::seconds(kDerivedMaxAgeSeconds);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path& p = it->path();
    struct stat st {};
    // lstat looks at a link itself, so a link is aged and removed as such and its target is not
    // touched.
    if (::lstat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    const SystemTime mtime{std::chrono::seconds(st.st_mtim.tv_sec) +
                           std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
    if (mtime < cutoff) ::unlink(p.c_str());
  }
}

fs::path conversion_cache_dir() { return fsutil::data_root() / ".cache" / "converted"; }

// "Cover.PNG" becomes "Cover (upload).png"; a name without extension gets none.
std::string intake_file_name(std::string_view file_name) {
  NameParts parts = split_name(file_name);
  std::string name = intake_stem(std::move(parts.stem));
  if (auto ext = ext_lower(fs::path(std::string(file_name)))) name += "." + *ext;
  return name;
}

// Only the last path component counts, so a dot in a folder name is not taken for an extension:
// "/a.b/c" gives nothing.
std::optional<std::string> ext_lower(const fs::path& name_or_path) {
  const fs::path name = name_or_path.filename();
  if (name.empty()) return std::nullopt;
  NameParts parts = split_name(name.native());
  if (!parts.ext) return std::nullopt;
  return unicode::to_lower_full(*parts.ext);
}

}  // namespace zorv::workspace
