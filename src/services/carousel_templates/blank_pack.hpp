#pragma once
// zorv::carousel_templates blank_pack: the built-in template pack "zorv-blank" ("Blank canvas"):
// three empty white pages (square, portrait, story) and the program's own fonts, written into
// the templates root the first time a listing or a load needs it, and never changed after.

#include <expected>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zorv::carousel_templates {

inline constexpr std::string_view kBlankPackId = "zorv-blank";

// Writes the blank pack unless its manifest is already there. The pack is built in a ".blank-"
// staging folder beside it, checked as any pack is (manifest and fonts), and moved into place by
// one rename, so no reader ever sees part of it; the staging folder is removed on every failure.
// A "zorv-blank" folder without a manifest fails with "Incomplete blank template directory."
// until it is removed. Serialised by one process-wide lock; any thread.
[[nodiscard]] std::expected<void, AppError> ensure_blank_pack();

// The text of a blank page of width 810 and height `height` (one line, no XML declaration).
std::string blank_page_svg(float height);

}  // namespace zorv::carousel_templates
