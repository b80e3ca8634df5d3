/*
 * Turns an image reference into a base64 data URL. A reference is admitted under the allowed
 * roots, opened, and described as a Current; a format outside the web types replaces that Current
 * by its cached PNG, and then one of three ways ends the read: shrink, clean copy or the bytes
 * unchanged. Both copies go through jpeg_copy, which reuses a finished file when the cache slot
 * holds one. The path helpers further down rebase references recorded under another data root and
 * name the folders from which reading is admitted.
 */
#include "workspace/image_read.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/hash.hpp"
#include "core/image_header.hpp"
#include "platform/image_tool.hpp"
#include "store/fsutil.hpp"
#include "workspace/images.hpp"
#include "workspace/internal/admission.hpp"
#include "workspace/internal/derived.hpp"
#include "workspace/internal/files.hpp"
#include "workspace/paths.hpp"

namespace zorv::workspace {

namespace {

// Tried in this order: a path with both folders in it is rebased at "/clients/" only when the
// "/projects/" candidate does not exist.
constexpr std::string_view kRebaseMarkers[] = {"projects", "clients"};

// Judges by extension alone and expects it in lower case, as ext_lower gives it. Nothing means the
// image has to become a PNG first, so a type added here is sent on without conversion.
std::optional<std::string_view> web_media_type(const std::optional<std::string>& ext) {
  if (!ext) return std::nullopt;
  if (*ext == "jpg" || *ext == "jpeg") return "image/jpeg";
  if (*ext == "png") return "image/png";
  if (*ext == "gif") return "image/gif";
  if (*ext == "webp") return "image/webp";
  return std::nullopt;
}

std::string data_url(std::string_view media_type, std::string_view bytes) {
  return "data:" + std::string(media_type) + ";base64," + hash::base64_encode(bytes);
}

// The image being read: first the admitted file itself (read through its descriptor), then,
// after a PNG conversion, the cached PNG.
struct Current {
  internal::Source source;
  std::optional<int> fd;  // the admitted file's descriptor while it is the current image
  fs::path display_path;
};

// Reading through the descriptor keeps the bytes those of the file that was admitted, even if its
// path names another file by now.
std::expected<std::string, AppError> read_current(const Current& c) {
  if (c.fd) return internal::read_fd(*c.fd);
  return internal::read_file(c.source.read_path);
}

// Both limits are inclusive: with the model limits 3145728 bytes and 1792 px pass, while 3145729
// bytes or 1793 px shrink. An unreadable header leaves the byte size to decide.
bool needs_shrink(const Current& c, const ImageReadLimits& limits) {
  const bool over_bytes = c.source.meta.size > limits.max_bytes;
  if (!limits.max_side_px) return over_bytes;
  auto header = image_header::read_image_header_file(c.source.read_path);
  if (!header) return over_bytes;
  return over_bytes || std::max(header->width, header->height) > *limits.max_side_px;
}

// A JPEG copy of the current image, cached under `kind`: within `side` pixels, upright and
// without the source's metadata (the image tool writes none). `failure` ends the error text.
std::expected<std::string, AppError> jpeg_copy(const Current& c, std::string_view kind, std::uint32_t side,
                                               std::uint8_t quality, std::string_view failure) {
  const std::string display = display_name_of(c.display_path);
  // The slot is asked for by source, kind and extension only, so a new side or quality needs a new
  // kind; otherwise copies made with the old values would still be served.
  auto slot = internal::cache_slot(c.source, kind, "jpg");
  if (!slot) return std::unexpected(slot.error());
  if (!internal::path_exists(slot->final_entry)) {
    if (!resize_jpeg_file(c.source.read_path, slot->temp_entry, side, quality)) {
      std::error_code ec;
      fs::remove(slot->temp_entry, ec);
      return std::unexpected(AppError::config("\"" + display + "\": " + std::string(failure)));
    }
    // The copy gets its final name only when complete, so that path_exists above does not take a
    // half-written file for a finished one.
    if (auto moved = internal::rename_entry(slot->temp_entry, slot->final_entry); !moved) {
      return std::unexpected(moved.error());
    }
  }
  auto bytes = internal::read_file(slot->final_entry);
  if (!bytes) return std::unexpected(bytes.error());
  return data_url("image/jpeg", *bytes);
}

std::expected<std::string, AppError> shrink(const Current& c) {
  return jpeg_copy(c, "shrink", kImageShrinkSide, kImageShrinkQuality,
                   "this image is too large to send and couldn't be resized. Re-save it as a smaller PNG or JPEG.");
}

// A photo's EXIF, XMP and IPTC blocks (its GPS position among them) never leave with it: a JPEG
// that carries any is read as a copy of the same size without them. A file whose header cannot
// be read is copied too, so that nothing unchecked goes out.
constexpr std::uint8_t kCleanCopyQuality = 92;

bool carries_metadata(const Current& c) {
  auto carries = image_tool()->carries_metadata(c.source.read_path);
  return !carries || *carries;
}

std::expected<std::string, AppError> clean_copy(const Current& c) {
  return jpeg_copy(c, "clean", std::numeric_limits<std::uint32_t>::max(), kCleanCopyQuality,
                   "this photo's metadata couldn't be removed before sending. Re-save it as a PNG or JPEG.");
}

}  // namespace

std::expected<std::string, AppError> read_image_base64(std::string_view path) {
  const auto roots = allowed_image_roots();
  return read_image_base64_in(path, roots, kFrontEndImageLimits);
}

std::expected<std::string, AppError> read_image_base64_for_ai(std::string_view path) {
  const auto roots = allowed_image_roots();
  return read_image_base64_in(path, roots, kModelImageLimits);
}

std::expected<std::string, AppError> read_image_base64_in(std::string_view path,
                                                          std::span<const fs::path> roots,
                                                          const ImageReadLimits& limits) {
  auto admitted = internal::admit(path, roots);
  if (!admitted) return std::unexpected(admitted.error());
  // `file` owns the descriptor that `current` borrows, so it must live until the last read below.
  auto file = internal::open_admitted(admitted->canonical);
  if (!file) return std::unexpected(file.error());

  Current current{file->source(admitted->canonical.native()), file->fd.get(), admitted->canonical};
  std::string_view media_type;
  if (auto known = web_media_type(ext_lower(admitted->canonical))) {
    media_type = *known;
  } else {
    auto png = internal::transcode_to_png(current.source, display_name_of(admitted->canonical));
    if (!png) return std::unexpected(png.error());
    auto src = internal::source_at(*png);
    if (!src) return std::unexpected(src.error());
    // The PNG is not the admitted file, so the descriptor is dropped and read_current goes by path
    // from here on.
    current = Current{std::move(*src), std::nullopt, *png};
    media_type = "image/png";
  }

  // Shrinking comes first because its JPEG already carries no metadata; testing for metadata first
  // would return a full-size copy that ignores the limits.
  if (needs_shrink(current, limits)) return shrink(current);
  if (media_type == "image/jpeg" && carries_metadata(current)) return clean_copy(current);
  auto bytes = read_current(current);
  if (!bytes) return std::unexpected(bytes.error());
  return data_url(media_type, *bytes);
}

std::expected<fs::path, AppError> admit_media_path(std::string_view reference) {
  const auto roots = allowed_image_roots();
  auto admitted = internal::admit(reference, roots);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  if (!admitted->canonical.is_absolute()) return std::unexpected(internal::outside_roots());
  std::error_code ec;
  if (!fs::is_regular_file(admitted->canonical, ec))
    return std::unexpected(AppError::io(IoKind::NotFound, "media file not found"));
  return std::move(admitted->canonical);
}

fs::path resolve_image_path(std::string_view path) {
  const fs::path as_written{std::string(path)};
  if (internal::path_exists(as_written)) return as_written;
  for (std::string_view marker : kRebaseMarkers) {
    const std::string needle = "/" + std::string(marker) + "/";
    const auto pos = path.find(needle);
    if (pos == std::string_view::npos) continue;
    fs::path candidate = fsutil::data_root();
    // Skips the slash in front of the marker, since appending an absolute path would replace the
    // data root. For "/old/projects/p1/a.png" the tail is "projects/p1/a.png" and the candidate
    // <data root>/projects/p1/a.png.
    std::string_view tail = path.substr(pos + 1);
    for (;;) {
      const auto slash = tail.find('/');
      candidate /= std::string(tail.substr(0, slash));
      if (slash == std::string_view::npos) break;
      tail.remove_prefix(slash + 1);
    }
    if (internal::path_exists(candidate)) return candidate;
  }
  return as_written;
}

fs::path resolve_chat_image_ref(std::string_view scope_id, std::string_view reference) {
  if (fsutil::is_path_shaped(reference) ||
      internal::path_exists(fs::path(std::string(reference)))) {
    return resolve_image_path(reference);
  }
  auto dir = chat_images_dir(scope_id);
  if (!dir) return fs::path(std::string(reference));
  return *dir / std::string(reference);
}

std::vector<fs::path> allowed_image_roots() {
  std::vector<fs::path> roots{fsutil::data_root()};
  const fs::path canonical = fsutil::canonical_data_root();
  if (canonical.is_absolute()) {
    const fs::path support = canonical.parent_path();
    roots.push_back(support / "ZORV");
    roots.push_back(support / "Quillmora");
  }
  return roots;
}

fs::path canonicalize_existing_prefix(const fs::path& path) {
  std::vector<fs::path> missing;
  fs::path current = path;
  for (;;) {
    std::error_code ec;
    fs::path canonical = fs::canonical(current, ec);
    if (!ec) {
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) canonical /= *it;
      return canonical;
    }
    // A ".." put back after links are resolved could lead to another folder than the one written,
    // so such names end the walk.
    const fs::path name = current.filename();
    if (!current.has_parent_path() || current.parent_path() == current || name.empty() ||
        name == "." || name == "..") {
      return path;
    }
    missing.push_back(name);
    current = current.parent_path();
  }
}

}  // namespace zorv::workspace
