#pragma once
// Content Credentials detection: whether the bytes of an image file hold a C2PA manifest store
// (a JUMBF box in a JPEG APP11 segment, a PNG "caBX" chunk, a WebP "C2PA" chunk, or the
// manifest-store UUID anywhere), and the refusal of re-encoding such an image.

#include <cstddef>
#include <filesystem>
#include <span>

#include "core/error.hpp"

namespace zorv::delivery {

// True when the whole file in `bytes` carries a manifest store. Pure; reads only inside `bytes`
// and never fails, whatever the bytes.
bool contains_c2pa_box(std::span<const std::byte> bytes);

// The client error (status 400) naming the file's last component in double quotes.
AppError c2pa_reencode_error(const std::filesystem::path& source);

// The last component of `path` as display text (invalid UTF-8 replaced), or the whole path when
// it has none.
std::string display_file_name(const std::filesystem::path& path);

}  // namespace zorv::delivery
