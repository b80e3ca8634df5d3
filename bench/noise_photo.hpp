#pragma once
// A large JPEG that compresses like a detailed photo (gaussian noise, quality 90), for the image
// benchmarks. Aborts when libvips fails: a benchmark without its input means nothing.

#include <cstdlib>
#include <filesystem>

#include <vips/vips.h>

namespace zorv::bench {

inline void write_noise_photo(const std::filesystem::path& path, const char* program, int width,
                              int height) {
  if (VIPS_INIT(program) != 0) std::abort();
  VipsImage *noise = nullptr, *u8 = nullptr, *rgb = nullptr;
  vips_gaussnoise(&noise, width, height, "mean", 128.0, "sigma", 30.0, nullptr);
  vips_cast_uchar(noise, &u8, nullptr);
  VipsImage* bands[3] = {u8, u8, u8};
  vips_bandjoin(bands, &rgb, 3, nullptr);
  if (!rgb || vips_jpegsave(rgb, path.c_str(), "Q", 90, nullptr) != 0) std::abort();
  g_object_unref(rgb);
  g_object_unref(u8);
  g_object_unref(noise);
}

}  // namespace zorv::bench
