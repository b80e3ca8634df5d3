#pragma once
// zorv::attachments: the kind of an attached file by its extension (images, documents, videos,
// audio), whether a file's bytes are what its name claims, and the check a chat attachment passes
// before it is stored. Keeps no state and takes no lock; any thread. The check throws AppError:
// Config with a sentence naming the file for every refusal, Io when the file's metadata cannot
// be read.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace zorv::attachments {

enum class AttachmentKind { Image, Document, Video, Audio, Unsupported };

// Compared lower-cased, without a leading dot. Unsupported for an unknown or empty extension.
AttachmentKind kind_for_ext(std::string_view ext);

// The kind as the front end and the agent turn carry it: 0 image, 1 document, 2 video, 3 audio,
// 255 unsupported.
inline constexpr std::uint8_t kUnsupportedCode = 255;
std::uint8_t kind_code(AttachmentKind kind);

// Largest accepted file per kind, in bytes (a file of exactly the limit passes).
inline constexpr std::uint64_t kImageLimitBytes = std::uint64_t{25} * 1024 * 1024;
inline constexpr std::uint64_t kDocumentLimitBytes = std::uint64_t{25} * 1024 * 1024;
inline constexpr std::uint64_t kVideoLimitBytes = std::uint64_t{2048} * 1024 * 1024;
inline constexpr std::uint64_t kAudioLimitBytes = std::uint64_t{100} * 1024 * 1024;
// The most bytes of a file the content tests ever see.
inline constexpr std::size_t kHeaderSampleBytes = 8192;

// Whether `file_name`'s bytes in `file` are what the name claims. A name whose extension is of
// the Image kind claims an image: its header must read (image_header::read_image_header_file),
// the same test the photo commands make of the bytes they take. Other names claim nothing
// checked here. Reads only the header part of the file; a file that cannot be read fails an
// image name.
bool content_matches_name(std::string_view file_name, const std::filesystem::path& file);

// Content tests over the first bytes of a file. Each reads only bytes the sample holds; a sample
// shorter than a signature fails that signature. `ext` is lower-cased, without the dot.
// Bytes 8 to 11 name a HEIF brand; called only on samples of at least 12 bytes (false otherwise).
bool is_heif_brand(std::string_view sample);
bool image_magic_matches(std::string_view sample, std::string_view ext);
bool looks_like_document(std::string_view sample, std::string_view ext);
bool looks_like_video(std::string_view sample);
bool looks_like_audio(std::string_view sample);

// The part of the check that reads no file: the path's last component (lossy UTF-8), its
// lower-cased extension and the kind code (never 255). Throws Config "Not a file: {path}" for a
// path without a last component and the "can't be attached" sentence for an unsupported
// extension.
struct AttachmentName {
  std::string path;  // as received
  std::string name;  // the last component
  std::string ext;   // lower-cased, "" when there is none
  std::uint8_t code = kUnsupportedCode;
};
AttachmentName attachment_name(std::string_view path);

// The rest of the check on a file already opened for reading: fstat (Io when it fails; a folder,
// device, FIFO or socket is "is not a file."), the kind's size limit, one read of at most
// kHeaderSampleBytes (a failed read is the empty sample) and the kind's content test. Answers
// `named.code`. Leaves the descriptor's offset wherever the read left it.
std::uint8_t check_attachment_file(const AttachmentName& named, int fd);

// attachment_name, then the file at `path` opened read-only (following links, non-blocking) and
// checked by check_attachment_file; a file that cannot be opened is checked on the empty sample
// after its metadata is read through the path.
std::uint8_t validate_attachment(std::string_view path);

// Test seam: replaces the one read of the header sample (an empty function restores read(2)).
using SampleRead = std::function<ssize_t(int fd, char* buffer, std::size_t size)>;
void set_sample_read_for_testing(SampleRead read);

}  // namespace zorv::attachments
