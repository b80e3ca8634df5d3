#pragma once
// How much page content the text side reads. A content stream of a few hundred KiB on disk can
// inflate to gigabytes of operators that show nothing, so reading a page stops once one of these
// bounds is met and the text shown up to there is kept; a file then costs about what an ordinary
// file of its size costs. Kept to C++17 beside image_rules.hpp, for the PDF engines module.

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace zorv::pdf_ingest {

// One page: decoded bytes of its content streams; operators run (its forms, patterns and
// annotations included; counted as poppler reports them, in steps of up to eleven, so a page of
// text operators counts up to eleven for each); characters shown; and complaints of the reader
// about its content (a run of operands that no operator takes runs no operator, but each one is
// a complaint). Running out of bytes ends the page's streams; any other bound stops the page at
// once.
inline constexpr std::uint64_t kMaxPageContentBytes = std::uint64_t{4} << 20;
inline constexpr std::uint64_t kMaxPageOperators = 500'000;
inline constexpr std::uint64_t kMaxPageChars = 100'000;
inline constexpr std::uint64_t kMaxPageErrors = 1'000;

// The whole file: the larger of a floor and a multiple of the file's own size, so that a large
// ordinary file (whose content deflates a few times over) is read whole while a small file that
// inflates a thousandfold is not.
inline constexpr std::uint64_t kMinFileContentBytes = std::uint64_t{32} << 20;
inline constexpr std::uint64_t kContentBytesPerFileByte = 16;
inline constexpr std::uint64_t kMinFileOperators = 4'000'000;
inline constexpr std::uint64_t kOperatorsPerFileByte = 4;

inline std::uint64_t file_content_budget(std::size_t file_bytes) {
  return std::max(kMinFileContentBytes, kContentBytesPerFileByte * file_bytes);
}
inline std::uint64_t file_operator_budget(std::size_t file_bytes) {
  return std::max(kMinFileOperators, kOperatorsPerFileByte * file_bytes);
}

}  // namespace zorv::pdf_ingest
