#pragma once
// The image tool: PNG transcodes, bounded resizes and camera RAW previews, the jobs the
// image intake, the image reader and the thumbnail cache hand to an outside tool. The
// interface is ImageTool; make_vips_image_tool() gives the libvips implementation (RAW
// previews through the optional `exiftool` program), tests use a fake.
//
// Contract of every operation: it succeeds only when the tool succeeded and the output file
// exists afterwards; the base class checks the second half, so no implementation can report
// success without a file. On failure the output path may hold a partial file: callers write
// to a temporary name and remove it on failure. The output's folder must exist. Source and
// output are used as given (no option syntax in names is interpreted).
//
// Threads: an ImageTool may be used from any number of threads at once. Each call blocks
// the calling thread until the work is done.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "core/error.hpp"

namespace zorv::image_tool {

enum class OutputFormat : std::uint8_t { Jpeg, Png };

struct ResizeOptions {
  // The output fits within max_side x max_side pixels, keeping the aspect ratio; an image
  // that already fits keeps its size (never enlarged). Must be > 0.
  std::uint32_t max_side = 0;
  OutputFormat format = OutputFormat::Jpeg;
  // JPEG quality 1..100 (0 is read as 1); ignored for PNG.
  std::uint8_t quality = 85;
};

class ImageTool {
 public:
  virtual ~ImageTool() = default;

  // Any readable image (the first frame or page of an animated or multi-page one) as PNG.
  [[nodiscard]] std::expected<void, AppError> to_png(const std::filesystem::path& src,
                                                     const std::filesystem::path& out);

  // The image shrunk to fit within opts.max_side, written in opts.format. Pixels come out
  // upright (an orientation tag of the source is applied); transparency is flattened onto
  // white for JPEG.
  [[nodiscard]] std::expected<void, AppError> resize(const std::filesystem::path& src,
                                                     const std::filesystem::path& out,
                                                     const ResizeOptions& opts);

  // The preview image embedded in a camera RAW file, written as it is stored (a JPEG).
  // Fails with an Io error of kind Unsupported when no tool for it is available here.
  [[nodiscard]] std::expected<void, AppError> raw_preview(const std::filesystem::path& src,
                                                          const std::filesystem::path& out);

 protected:
  virtual std::expected<void, AppError> do_to_png(const std::filesystem::path& src,
                                                  const std::filesystem::path& out) = 0;
  virtual std::expected<void, AppError> do_resize(const std::filesystem::path& src,
                                                  const std::filesystem::path& out,
                                                  const ResizeOptions& opts) = 0;
  virtual std::expected<void, AppError> do_raw_preview(const std::filesystem::path& src,
                                                       const std::filesystem::path& out) = 0;
};

struct VipsToolOptions {
  // The RAW preview program: a bare name looked up on PATH, or an absolute path.
  std::string exiftool = "exiftool";
  // exiftool is killed, with what it started, after this long.
  std::chrono::milliseconds exiftool_timeout{30000};
};

// The libvips implementation. Starts libvips on first use (once per process); when it
// cannot start, every operation fails with an Io error.
std::unique_ptr<ImageTool> make_vips_image_tool(VipsToolOptions opts = {});

}  // namespace zorv::image_tool
