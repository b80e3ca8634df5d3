#pragma once
// The names of delivered files: the output name built from the user's rename pattern, the
// portable-name rule every delivered name passes, and the free path for a name directly inside
// the destination folder.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zorv::delivery {

// The refusal of a name that is not one portable file name (client error, status 400).
inline constexpr std::string_view kNotPortableText =
    "Delivery names must be one portable filename without path separators.";
AppError not_portable_error();

// The output name for the file of `index` (1 for the first found file): the pattern trimmed of
// Unicode white space; empty: "<stem>.<ext>"; else its longest (then leftmost) run of "#"
// replaced by the index zero-padded to the run's length, or, without any "#", "_" and the index
// padded to three digits appended; then "." and the extension, always. Never fails; the pad has
// no width limit (a name too long for the file system fails when the file is made).
std::string apply_rename_pattern(std::string_view pattern, std::uint32_t index, std::string_view stem,
                                 std::string_view extension);

// One file name that any common file system takes as it is: no backslash, one plain path
// component, and unchanged by fsutil::to_safe_segment.
bool is_portable_delivery_name(std::string_view name);

// The first free path for `name` directly inside `dest` ("name", then "stem (2).ext", ...).
// Chooses only; creates and reserves nothing. A name that is not portable, or a path that is not
// exactly one component below `dest`: the client error of kNotPortableText.
[[nodiscard]] std::expected<std::filesystem::path, AppError> delivery_output_path(const std::filesystem::path& dest,
                                                                                std::string_view name);

// The n-th name of the free-path rule for `name` (n >= 2: "stem (n).ext"; 1: the name itself).
std::string numbered_delivery_name(std::string_view name, std::uint64_t n);

}  // namespace zorv::delivery
