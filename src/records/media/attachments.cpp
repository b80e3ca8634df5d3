/*
 * Decides whether a file may be attached by comparing what its extension claims with its metadata
 * and first bytes. validate_attachment starts from a path: attachment_name derives the display
 * name, extension and kind code, and check_attachment_file then tests type, size and a header
 * sample on the open descriptor. The kind code picks both the size limit and the content test, so
 * the code table, the limit rows and the switch must agree. Refusals are thrown as AppError; the
 * code is returned on success. The replaceable sample read is the one piece of shared state, under
 * its own mutex.
 */
#include "media/attachments.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <string>
#include <utility>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/image_header.hpp"
#include "core/text.hpp"

namespace zorv::attachments {

namespace {

struct KindRow {
  std::string_view label;
  std::uint64_t limit;
};

// Indexed by kind code, so the order must follow kind_code: 0 image, 1 document, 2 video, 3 audio.
constexpr std::array<KindRow, 4> kKindRows = {{
    {"image", kImageLimitBytes},
    {"document", kDocumentLimitBytes},
    {"video", kVideoLimitBytes},
    {"audio", kAudioLimitBytes},
}};

constexpr std::array<std::string_view, 12> kHeifBrands = {
    "heic", "heix", "heim", "heis", "hevc", "hevx", "hevm", "hevs", "mif1", "msf1", "avif", "avis"};

// The length is tested first, so a sample too short for the signature gives false and substr never
// starts past the end.
bool at(std::string_view sample, std::size_t offset, std::string_view bytes) {
  return sample.size() >= offset + bytes.size() && sample.substr(offset, bytes.size()) == bytes;
}

// The 12 bytes cover the size field, "ftyp" and the brand at bytes 8 to 11 that is_heif_brand
// reads next.
bool is_iso_media(std::string_view sample) { return sample.size() >= 12 && at(sample, 4, "ftyp"); }

// HEIF images share this container with mp4, mov and m4a, so the brand is what keeps a renamed
// photo from passing as video or audio.
bool is_iso_non_heif(std::string_view sample) { return is_iso_media(sample) && !is_heif_brand(sample); }

constexpr std::string_view kEbml = "\x1a\x45\xdf\xa3";

std::mutex& seam_mu() {
  static std::mutex mu;
  return mu;
}
SampleRead& seam() {
  static SampleRead read;
  return read;
}

std::string sample_of(int fd) {
  SampleRead read;
  {
    // The function is copied under the lock and called after it is released, so a slow read
    // doesn't hold up other checks.
    std::lock_guard lock(seam_mu());
    read = seam();
  }
  std::string buffer(kHeaderSampleBytes, '\0');
  ssize_t n;
  do {
    n = read ? read(fd, buffer.data(), buffer.size()) : ::read(fd, buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  // A failed read and an empty file both end as the empty sample. A short read is not continued;
  // the tests see just the bytes it returned.
  buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return buffer;
}

bool content_test(std::uint8_t code, std::string_view sample, std::string_view ext) {
  // The cases use the numbers kind_code gives out; a new kind needs a case here and a row in
  // kKindRows.
  switch (code) {
    case 0: return image_magic_matches(sample, ext);
    case 1: return looks_like_document(sample, ext);
    case 2: return looks_like_video(sample);
    case 3: return looks_like_audio(sample);
    default: return false;
  }
}

std::string in_quotes(std::string_view name) { return "\"" + std::string(name) + "\""; }

// The file's metadata: a regular file, within its kind's size limit.
void check_metadata(const AttachmentName& named, const struct stat& st) {
  // Tested before the size, since st_size means the content length only for a regular file.
  if (!S_ISREG(st.st_mode)) throw AppError::config(in_quotes(named.name) + " is not a file.");
  const KindRow& row = kKindRows.at(named.code);
  // Strictly greater, so an image of exactly 26214400 bytes passes. The division turns that limit
  // back into the "25 MB" of the message.
  if (static_cast<std::uint64_t>(st.st_size) > row.limit) {
    throw AppError::config(in_quotes(named.name) + " is larger than the " +
                           std::to_string(row.limit / (1024 * 1024)) + " MB limit for " +
                           std::string(row.label) + " attachments.");
  }
}

// The content test: the sample's bytes match the kind the extension names.
std::uint8_t check_sample(const AttachmentName& named, std::string_view sample) {
  if (!content_test(named.code, sample, named.ext)) {
    throw AppError::config(in_quotes(named.name) + " doesn't look like a real " +
                           std::string(kKindRows.at(named.code).label) +
                           " file (its contents don't match the ." + named.ext + " extension).");
  }
  return named.code;
}

}  // namespace

AttachmentKind kind_for_ext(std::string_view ext) {
  using K = AttachmentKind;
  static constexpr std::array<std::pair<std::string_view, K>, 24> kKindTable = {{
      {"jpeg", K::Image},    {"jpg", K::Image},      {"png", K::Image},   {"gif", K::Image},
      {"webp", K::Image},    {"heic", K::Image},     {"heif", K::Image},  {"avif", K::Image},
      {"tiff", K::Image},    {"tif", K::Image},      {"bmp", K::Image},   {"txt", K::Document},
      {"pdf", K::Document},  {"md", K::Document},    {"mp4", K::Video},   {"mov", K::Video},
      {"m4v", K::Video},     {"webm", K::Video},     {"mkv", K::Video},   {"avi", K::Video},
      {"mp3", K::Audio},     {"m4a", K::Audio},      {"wav", K::Audio},   {"", K::Unsupported},
  }};
  // ASCII only: a Unicode lower-casing turns the Kelvin sign into "k", so "M\u212AV" would pass.
  const std::string lower = text::to_ascii_lowercase(ext);
  for (const auto& [name, kind] : kKindTable) {
    if (name == lower) return kind;
  }
  return K::Unsupported;
}

std::uint8_t kind_code(AttachmentKind kind) {
  switch (kind) {
    case AttachmentKind::Image: return 0;
    case AttachmentKind::Document: return 1;
    case AttachmentKind::Video: return 2;
    case AttachmentKind::Audio: return 3;
    case AttachmentKind::Unsupported: break;
  }
  return kUnsupportedCode;
}

bool content_matches_name(std::string_view file_name, const std::filesystem::path& file) {
  const std::size_t dot = file_name.rfind('.');
  // Taken after the last dot, so "a.tar.JPG" claims an image. A name such as ".png" does too,
  // whereas attachment_name finds no extension in it, because std::filesystem treats a leading dot
  // as part of the stem.
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : file_name.substr(dot + 1);
  if (kind_for_ext(ext) != AttachmentKind::Image) return true;
  return image_header::read_image_header_file(file).has_value();
}

bool is_heif_brand(std::string_view sample) {
  if (sample.size() < 12) return false;
  const std::string_view brand = sample.substr(8, 4);
  for (std::string_view b : kHeifBrands) {
    if (brand == b) return true;
  }
  return false;
}

bool image_magic_matches(std::string_view sample, std::string_view ext) {
  // Tested before the extension, so HEIF content passes under any image extension, such as a photo
  // named .jpg. For heic, heif and avif this is the only way to pass.
  if (is_iso_media(sample) && is_heif_brand(sample)) return true;
  if (ext == "png") return at(sample, 0, "\x89PNG\r\n\x1a\n");
  if (ext == "jpg" || ext == "jpeg") return at(sample, 0, "\xff\xd8\xff");
  if (ext == "gif") return at(sample, 0, "GIF87a") || at(sample, 0, "GIF89a");
  if (ext == "tif" || ext == "tiff") {
    // The explicit length 4 is needed because both signatures contain a zero byte, at which a
    // plain literal would be cut short.
    return at(sample, 0, std::string_view("II*\0", 4)) || at(sample, 0, std::string_view("MM\0*", 4));
  }
  if (ext == "bmp") return at(sample, 0, "BM");
  // Bytes 4 to 7 hold the RIFF chunk size, which varies from file to file and is skipped.
  if (ext == "webp") return sample.size() >= 12 && at(sample, 0, "RIFF") && at(sample, 8, "WEBP");
  return false;
}

bool looks_like_document(std::string_view sample, std::string_view ext) {
  if (ext == "pdf") return at(sample, 0, "%PDF-");
  // Text has no signature, so a zero byte is what marks txt and md content as binary. An empty
  // sample passes here but fails the pdf test above.
  return sample.find('\0') == std::string_view::npos;
}

bool looks_like_video(std::string_view sample) {
  // The extension plays no part: any of these containers passes under any video extension. Shorter
  // samples can still match the four EBML bytes that open webm and mkv files.
  if (sample.size() >= 12) {
    return is_iso_non_heif(sample) || at(sample, 0, kEbml) ||
           (at(sample, 0, "RIFF") && at(sample, 8, "AVI "));
  }
  return at(sample, 0, kEbml);
}

bool looks_like_audio(std::string_view sample) {
  if (at(sample, 0, "ID3")) return true;
  // An mp3 without an ID3 tag opens with a frame sync of eleven set bits: FF FB passes, while a
  // JPEG's FF D8 doesn't because D8 is below E0.
  if (sample.size() >= 2 && static_cast<unsigned char>(sample[0]) == 0xFF &&
      static_cast<unsigned char>(sample[1]) >= 0xE0)
    return true;
  if (sample.size() >= 12 && at(sample, 0, "RIFF") && at(sample, 8, "WAVE")) return true;
  return is_iso_non_heif(sample);
}

AttachmentName attachment_name(std::string_view path) {
  const std::filesystem::path p{std::string(path)};
  const std::filesystem::path last = p.filename();
  if (last.empty() || last == "." || last == "..") {
    throw AppError::config("Not a file: " + text::from_utf8_lossy(path));
  }
  AttachmentName named;
  named.path = std::string(path);
  named.name = text::from_utf8_lossy(last.native());
  const std::string ext = text::from_utf8_lossy(last.extension().native());
  // The dot is dropped only when there is an extension, as substr(1) on empty text would throw.
  // "docs/Notes.MD" gives name "Notes.MD", ext "md" and code 1.
  named.ext = text::to_ascii_lowercase(ext.empty() ? std::string_view() : std::string_view(ext).substr(1));
  named.code = kind_code(kind_for_ext(named.ext));
  if (named.code == kUnsupportedCode) {
    throw AppError::config(in_quotes(named.name) +
                           " can't be attached. Chat takes images, documents (md, txt, pdf), "
                           "video, and audio.");
  }
  return named;
}

// The caller keeps ownership of fd, and the sample is read from its current offset, so it must
// stand at the start of the file.
std::uint8_t check_attachment_file(const AttachmentName& named, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw AppError::from_errno(errno);
  check_metadata(named, st);
  return check_sample(named, sample_of(fd));
}

std::uint8_t validate_attachment(std::string_view path) {
  const AttachmentName named = attachment_name(path);
  struct stat st {};
  // Checking the path first refuses a folder or FIFO before it is opened. The descriptor is
  // checked again afterwards, because the path may name another file by then, and O_NONBLOCK keeps
  // such an open from waiting on a FIFO.
  if (::stat(named.path.c_str(), &st) != 0) throw AppError::from_errno(errno);
  check_metadata(named, st);
  const Fd fd(::open(named.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return check_sample(named, {});
  return check_attachment_file(named, fd.get());
}

void set_sample_read_for_testing(SampleRead read) {
  // A check already under way keeps the copy it took; the new function applies from the next
  // sample on.
  std::lock_guard lock(seam_mu());
  seam() = std::move(read);
}

}  // namespace zorv::attachments
