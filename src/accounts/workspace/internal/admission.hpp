#pragma once
// Path admission shared by image reading and the thumbnail command: the reference is resolved
// and canonicalised, checked against the allowed roots, and then the canonical path itself is
// opened without following any link, so the file read is the file that was checked.

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "workspace/internal/derived.hpp"
#include "workspace/internal/files.hpp"

namespace zorv::workspace::internal {

struct Admitted {
  fs::path resolved;   // resolve_image_path of the reference
  fs::path canonical;  // the path that was admitted
};

// Client 403 with the outside-roots text.
AppError outside_roots();

// Resolves and canonicalises the reference and checks it against the roots (whole components).
// A reference holding a NUL byte is Client 400 kNulPathText before any lookup.
[[nodiscard]] std::expected<Admitted, AppError> admit(std::string_view reference,
                                                      std::span<const fs::path> roots);

// A regular file opened from an admitted canonical path.
struct OpenedFile {
  Fd fd;
  struct stat st {};
  // A name under which other code (the image tool, the header reader) opens this same file.
  fs::path proc_path() const;
  // The file as a cache source whose key is made of `key_text`.
  Source source(std::string key_text) const;
};

// Opens the absolute canonical path one component at a time with O_NOFOLLOW. A link, "." or
// ".." on the way is the 403 refusal; a missing or unreadable file is an Io error; anything but
// a regular file is the Config not_a_file refusal, before any read.
[[nodiscard]] std::expected<OpenedFile, AppError> open_admitted(const fs::path& canonical);

}  // namespace zorv::workspace::internal
