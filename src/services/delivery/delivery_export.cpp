#include "delivery/delivery_export.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <optional>
#include <system_error>

#include "core/ids.hpp"
#include "core/image_header.hpp"
#include "core/text.hpp"
#include "delivery/c2pa.hpp"
#include "delivery/internal/raster.hpp"
#include "delivery/names.hpp"
#include "platform/image_tool.hpp"
#include "registry/sidecars.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_file.hpp"
#include "store/fsutil_mapped.hpp"
#include "store/scratch.hpp"
#include "store/temp_intents.hpp"
#include "video/derivatives.hpp"
#include "video/video.hpp"
#include "workspace/paths.hpp"

namespace zorv::delivery {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyChunk = std::size_t{1} << 20;
constexpr mode_t kOutputMode = 0644;

template <class T> T value_or_throw(std::expected<T, AppError> r) {
  if (!r) throw std::move(r.error());
  return std::move(*r);
}

void ok_or_throw(const fsutil::Status& s) {
  if (!s) throw s.error();
}

// The text after the name's last dot (none without a dot).
std::optional<std::string_view> extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return name.substr(dot + 1);
}

std::string stem_of(std::string_view name) {
  const auto dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit; (hit = s.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(s, at, hit - at);
    out.append(to);
  }
  out.append(s, at, std::string::npos);
  return out;
}

// Today in the machine's local time zone (TZ), taken anew for every file.
std::string local_date() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return std::string(buf, n);
}

bool is_existing_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

AppError undecodable(const fs::path& source) {
  return AppError::config("\"" + display_file_name(source) +
                          "\" couldn't be decoded for delivery. Re-save it as PNG or JPEG and try again.");
}

// A delivered file, written under a hidden name in the destination folder and moved onto its
// delivered name only once it is whole and flushed: a crash or a failure part-way never leaves a
// short file under a name the user sees (at most the hidden file, after a crash).
struct Output {
  fs::path temp;
  Fd fd;
  // The destination is the user's folder, which no start-up sweep visits: the temporary is
  // recorded before it exists, so that the next start removes what a crash left.
  fsutil::TempFileIntent intent;
};

Output create_output(const fs::path& dest) {
  for (;;) {
    std::error_code ec;
    fs::path temp = fs::absolute(dest / (".zorv-delivery-" + ids::uuid_v4() + ".partial"), ec);
    if (ec) throw AppError::from_error_code(ec);
    fsutil::TempFileIntent intent = value_or_throw(fsutil::TempFileIntent::record(temp));
    auto fd = fsutil::create_new_file(temp, kOutputMode);
    if (fd) {
      if (fsutil::Status s = intent.created(fd->get()); !s) {
        (void)fd->close();
        ::unlink(temp.c_str());
        intent.done();
        throw std::move(s.error());
      }
      return Output{std::move(temp), std::move(*fd), std::move(intent)};
    }
    intent.done();
    if (fd.error().io_kind() != IoKind::AlreadyExists) throw std::move(fd.error());
  }
}

// A failed write leaves no file behind.
void discard(Output& out) {
  (void)out.fd.close();
  if (::unlink(out.temp.c_str()) == 0 || errno == ENOENT) out.intent.done();
}

AppError write_error(int e, const fs::path& path) {
  return AppError(app_error::Io{io_kind_from_errno(e), e, "cannot write " + path.string() + ": " + os_error_text(e)});
}

// Flushes and closes the written file and gives it the free path for `name` in `dest`. A name
// taken between the choice and the move (a file or a link placed there meanwhile) moves on to
// the next free name of the same rule; nothing is ever replaced and no link followed.
// `flush` false (a folder to be archived and removed): the file is only closed.
fs::path publish(Output& out, const fs::path& dest, std::string_view name, bool flush) {
  fsutil::Status s = flush ? fsutil::sync_file(out.fd, out.temp) : fsutil::Status{};
  if (s) {
    if (const int e = out.fd.close()) s = std::unexpected(write_error(e, out.temp));
  }
  if (!s) {
    discard(out);
    throw std::move(s.error());
  }
  auto first = delivery_output_path(dest, name);
  if (!first) {
    discard(out);
    throw std::move(first.error());
  }
  fs::path path = std::move(*first);
  std::uint64_t n = 1;
  for (;;) {
    fsutil::Status moved = fsutil::rename_no_replace(out.temp, path);
    if (moved) {
      out.intent.done();
      return path;
    }
    if (moved.error().io_kind() != IoKind::AlreadyExists) {
      discard(out);
      throw std::move(moved.error());
    }
    // lstat: a dangling link counts as taken, though the free-path rule (stat) sees none.
    for (;;) {
      path = dest / numbered_delivery_name(name, ++n);
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) break;
    }
  }
}

// The source's bytes copied into the output.
void copy_into(const fs::path& source, Output& out, const CancelToken& cancel) {
  Fd in = value_or_throw(fsutil::open_for_reading(source));
  std::string buf(kCopyChunk, '\0');
  for (;;) {
    cancel.check();
    const ssize_t got = ::read(in.get(), buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      throw AppError(app_error::Io{io_kind_from_errno(e), e, "cannot read " + source.string() + ": " + os_error_text(e)});
    }
    if (got == 0) break;
    ok_or_throw(fsutil::write_whole(out.fd, std::string_view(buf.data(), static_cast<std::size_t>(got)), out.temp));
  }
}

// The source hard-linked into `dest` under the free name for `name`, or nothing when it cannot be
// (another file system, a link or no regular file at the source, a refusal of the file system):
// for a folder that is archived and removed, where the same inode serves as well as a copy.
std::optional<fs::path> link_as(const fs::path& source, const fs::path& dest, std::string_view name) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto first = delivery_output_path(dest, name);
  if (!first) throw std::move(first.error());
  fs::path path = std::move(*first);
  std::uint64_t n = 1;
  for (;;) {
    if (::link(source.c_str(), path.c_str()) == 0) return path;
    if (errno != EEXIST) return std::nullopt;
    path = dest / numbered_delivery_name(name, ++n);
  }
}

fs::path copy_as(const fs::path& source, const fs::path& dest, const std::string& name, bool for_archive,
                 const CancelToken& cancel) {
  if (for_archive) {
    if (auto linked = link_as(source, dest, name)) return std::move(*linked);
  }
  Output out = create_output(dest);
  try {
    copy_into(source, out, cancel);
  } catch (...) {
    discard(out);
    throw;
  }
  return publish(out, dest, name, !for_archive);
}

std::optional<image_tool::Loader> loader_for_extension(std::string_view name) {
  const auto ext = extension_of(name);
  if (!ext) return std::nullopt;
  const std::string e = text::to_ascii_lowercase(*ext);
  if (e == "png") return image_tool::Loader::Png;
  if (e == "jpg" || e == "jpeg") return image_tool::Loader::Jpeg;
  if (e == "webp") return image_tool::Loader::Webp;
  if (e == "gif") return image_tool::Loader::Gif;
  if (e == "tif" || e == "tiff") return image_tool::Loader::Tiff;
  return std::nullopt;
}

// The refusal of a header beyond the decode limits; nothing within them or without a header.
bool beyond_limits(std::span<const std::byte> bytes) {
  const auto header = image_header::read_image_header(bytes);
  if (!header) return false;
  return header->width > kMaxDeliverySide || header->height > kMaxDeliverySide ||
         std::uint64_t{header->width} * header->height > kMaxDeliveryPixels;
}

std::optional<image_tool::Picture> decode_bounded(std::span<const std::byte> bytes, image_tool::Loader loader) {
  const image_tool::DecodeLimits limits{kMaxDeliverySide, kMaxDeliveryPixels, kMaxDeliveryPixels * 8};
  auto picture = image_tool::decode_picture(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), loader,
      limits);
  if (!picture) return std::nullopt;
  return std::move(*picture);
}


image_tool::ImageTool& converter() {
  static const std::unique_ptr<image_tool::ImageTool> tool = image_tool::make_vips_image_tool();
  return *tool;
}

// The source decoded by the codec of its extension, else converted to PNG by the image tool and
// that decoded. `mapped` holds the source's bytes when they could be mapped.
image_tool::Picture decode_source(const fs::path& source, const fsutil::MappedFile* mapped) {
  if (mapped) {
    if (beyond_limits(mapped->bytes())) throw undecodable(source);
    if (const auto loader = loader_for_extension(source.filename().native())) {
      if (auto picture = decode_bounded(mapped->bytes(), *loader)) return std::move(*picture);
    }
  }
  const fsutil::ScratchDir temp = fsutil::new_scratch_dir("delivery");
  const fs::path png = temp.path() / "decode.png";
  if (!converter().to_png(source, png)) throw undecodable(source);
  auto bytes = fsutil::MappedFile::open(png);
  if (!bytes || beyond_limits(bytes->bytes())) throw undecodable(source);
  auto picture = decode_bounded(bytes->bytes(), image_tool::Loader::Png);
  if (!picture) throw undecodable(source);
  return std::move(*picture);
}

// `what` names the format in a Config error of the write; nullptr: the write's Io error.
void write_output(const fs::path& dest, const std::string& name, std::string_view bytes, const char* what,
                  std::vector<fs::path>& written, bool for_archive) {
  Output out = create_output(dest);
  if (fsutil::Status w = fsutil::write_whole(out.fd, bytes, out.temp); !w) {
    discard(out);
    if (!what) throw std::move(w.error());
    throw AppError::config(std::string(what) + " encode failed: " + w.error().message());
  }
  written.push_back(publish(out, dest, name, !for_archive));
}

bool has_watermark(const DeliveryPreset& preset) {
  return preset.watermark_text && !text::trim(*preset.watermark_text).empty();
}

void export_image(const fs::path& source, const fs::path& dest, const std::string& name,
                  const DeliveryPreset& preset, std::vector<fs::path>& written, bool for_archive,
                  const CancelToken& cancel) {
  if (passthrough_preserves_c2pa(source, preset)) {
    written.push_back(copy_as(source, dest, name, for_archive, cancel));
    return;
  }
  // Mapped, not read onto the heap: the credentials check and the decoder read the same pages.
  auto mapped = fsutil::MappedFile::open(source);
  if (mapped && contains_c2pa_box(mapped->bytes())) throw c2pa_reencode_error(source);
  internal::Rgba image = internal::to_rgba8(decode_source(source, mapped ? &*mapped : nullptr));
  mapped = fsutil::MappedFile();
  if (preset.max_px && *preset.max_px != 0) {
    const auto [w, h] = internal::fitted_size(image.width, image.height, *preset.max_px);
    if (w != image.width || h != image.height) image = internal::area_average(image, w, h);
  }
  if (has_watermark(preset)) internal::draw_watermark(image, text::trim(*preset.watermark_text));
  image_tool::Picture picture;
  picture.width = image.width;
  picture.height = image.height;
  picture.bands = 4;
  picture.depth = image_tool::SampleDepth::U8;
  picture.samples = std::move(image.pixels);
  if (preset.format == "webp") {
    auto encoded = image_tool::encode_picture(picture, image_tool::EncodeFormat::WebpLossless, 0);
    if (!encoded) throw AppError::config("WebP encode failed: " + encoded.error());
    write_output(dest, name, *encoded, "WebP", written, for_archive);
  } else if (preset.format == "png") {
    auto encoded = image_tool::encode_picture(picture, image_tool::EncodeFormat::Png, 0);
    if (!encoded) throw AppError::config("PNG encode failed: " + encoded.error());
    write_output(dest, name, *encoded, "PNG", written, for_archive);
  } else {
    // The alpha band is dropped by the encoder, with no compositing.
    auto encoded = image_tool::encode_picture(picture, image_tool::EncodeFormat::Jpeg,
                                              std::clamp<int>(preset.quality, 1, 100));
    if (!encoded) throw AppError::config("JPEG encode failed: " + encoded.error());
    write_output(dest, name, *encoded, nullptr, written, for_archive);
  }
}

std::string missing_message(const std::vector<std::string>& missing) {
  std::string names;
  for (const auto& m : missing) {
    if (!names.empty()) names += ", ";
    names += m;
  }
  if (missing.size() == 1) return "1 file isn't on this Mac yet (download the original first): " + names;
  return std::to_string(missing.size()) + " files aren't on this Mac yet (download originals first): " + names;
}

}  // namespace

bool passthrough_preserves_c2pa(const fs::path& source, const DeliveryPreset& preset) {
  if (preset.max_px && *preset.max_px != 0) {
    const auto header = image_header::read_image_header_file(source);
    if (!header || std::max(header->width, header->height) > *preset.max_px) return false;
  }
  if (has_watermark(preset)) return false;
  const std::string file_name = source.filename().native();
  const auto ext = extension_of(file_name);
  if (!ext || !text::is_valid_utf8(*ext)) return false;
  const std::string e = text::to_ascii_lowercase(*ext);
  std::string_view mapped;
  if (e == "jpg" || e == "jpeg") mapped = "jpeg";
  else if (e == "png") mapped = "png";
  else if (e == "webp") mapped = "webp";
  else return false;
  return mapped == preset.format;
}

namespace {

std::vector<fs::path> export_into(std::string_view project_id, const std::vector<std::string>& names,
                                  const DeliveryPreset& preset, const fs::path& dest, bool for_archive,
                                  const CancelToken& cancel) {
  ok_or_throw(fsutil::safe_segment(project_id));
  {
    std::error_code ec;
    if (!fs::is_directory(dest, ec)) throw AppError::client(400, "That folder doesn't exist anymore.");
  }
  if (preset.format != "png" && preset.format != "jpeg" && preset.format != "webp") {
    throw AppError::client(400, "Unknown delivery format \"" + preset.format + "\"");
  }
  const fs::path source_dir = workspace::workspace_dir_path(project_id) / "images";
  std::vector<fs::path> written;
  if (names.empty()) return written;
  std::vector<std::string> missing;
  std::uint32_t index = 0;
  for (const std::string& name : names) {
    cancel.check();
    ok_or_throw(fsutil::safe_segment(name));
    const fs::path source = source_dir / name;
    if (!is_existing_file(source)) {
      missing.push_back(name);
      continue;
    }
    const std::string stem = stem_of(name);
    const std::string label = preset.project_label.value_or("");
    std::string pattern = replace_all(preset.rename_pattern, "{name}", stem);
    pattern = replace_all(std::move(pattern), "{project}", label);
    pattern = replace_all(std::move(pattern), "{date}", local_date());
    ++index;
    if (registry::is_raw_filename(name) || video::is_video_path(name)) {
      fs::path file = source;
      std::string ext(extension_of(name).value_or(""));
      if (!registry::is_raw_filename(name)) {
        if (auto proxy = video::existing_proxy_path(source.string())) {
          file = *proxy;
          ext = "mp4";
        }
      }
      written.push_back(copy_as(file, dest, apply_rename_pattern(pattern, index, stem, ext), for_archive, cancel));
      continue;
    }
    const std::string ext = preset.format == "jpeg" ? std::string("jpg") : preset.format;
    export_image(source, dest, apply_rename_pattern(pattern, index, stem, ext), preset, written, for_archive,
                 cancel);
  }
  if (!missing.empty()) throw AppError::client(400, missing_message(missing));
  return written;
}

}  // namespace

std::vector<fs::path> export_delivery(std::string_view project_id, const std::vector<std::string>& names,
                                      const DeliveryPreset& preset, const fs::path& dest,
                                      const CancelToken& cancel) {
  return export_into(project_id, names, preset, dest, false, cancel);
}

std::vector<fs::path> export_delivery_for_archive(std::string_view project_id, const std::vector<std::string>& names,
                                                  const DeliveryPreset& preset, const fs::path& dest,
                                                  const CancelToken& cancel) {
  return export_into(project_id, names, preset, dest, true, cancel);
}

}  // namespace zorv::delivery
