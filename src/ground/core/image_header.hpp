#pragma once
// Image header reader: the format and pixel size of an image from its header bytes, without
// decoding any pixels. Knows PNG, JPEG, GIF, WebP (lossy, lossless, extended), BMP, TIFF
// (classic and BigTIFF), ICO (its largest entry) and HEIC/AVIF (the primary item's size, with a 90/270 degree
// rotation applied).
//
// Input is treated as hostile: every read is bounds-checked and every scan advances, so
// truncated, garbage or crafted data gives nullopt, never a crash or an endless loop.
// Stateless; callable from any thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace zorv::image_header {

enum class ImageFormat : std::uint8_t { Png, Jpeg, Gif, Webp, Bmp, Tiff, Heic, Avif, Ico };

struct ImageHeader {
  ImageFormat format = ImageFormat::Png;
  std::uint32_t width = 0;   // always > 0 in a returned header
  std::uint32_t height = 0;  // always > 0 in a returned header

  bool operator==(const ImageHeader&) const = default;
};

// "png", "jpeg", "gif", "webp", "bmp", "tiff", "heic", "avif", "ico".
std::string_view format_name(ImageFormat f);

// The header of the image held in `bytes` (a whole file or at least its header part);
// nullopt when the format is unknown or the header is missing, cut short or inconsistent.
std::optional<ImageHeader> read_image_header(std::span<const std::byte> bytes);
std::optional<ImageHeader> read_image_header(std::string_view bytes);

// The same for a file. Reads only the parts of the file the header needs (a TIFF or HEIC
// header may sit anywhere in the file). Anything but a readable regular file gives nullopt;
// a FIFO or device is never opened for reading.
std::optional<ImageHeader> read_image_header_file(const std::filesystem::path& path);
// The same for a file already open for reading (read with pread, so its offset stays where it
// was); anything but a regular file gives nullopt.
std::optional<ImageHeader> read_image_header_fd(int fd);

}  // namespace zorv::image_header
