#pragma once
// zorv::carousel_templates pack_import: a template pack folder from outside brought into the
// templates root. The whole pack is verified before anything is written; a new pack is copied
// file by file into a private staging folder (".import-" and a version-4 UUID) and renamed into
// place in one step, and a pack already installed may only have its manifest refreshed, when
// nothing but its verification record, its pages' text blocks and its formatting changed and
// every font and page file is byte-identical. Installed packs are never overwritten.
//
// Every source and installed file is reached through pack_file and read from the descriptor it
// opened: no link inside the pack is followed and no FIFO blocks the import. Synchronous; any
// thread. Takes no lock: two imports of one new pack both stage, one rename wins.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include "carousel_templates/manifest.hpp"
#include "core/error.hpp"
#include "core/test_override.hpp"

namespace zorv::carousel_templates {

// The most bytes the files of a new pack may hold together.
inline constexpr std::uint64_t kPackTotalLimit = 1ull << 30;

// The pack at `source` (a folder path; resolved to its canonical path first, so a folder reached
// through a link is accepted) installed under its pack_id, or that pack's manifest refreshed.
// Answers the manifest as verified from the source. Refusals (client errors, status 400): those
// of load_at, fonts and validate_page, "Linked packs are not allowed.", "This pack is already
// imported. Existing packs are preserved.", "Metadata refresh cannot change existing page, slot
// or font identities.", "Existing source artwork differs. Import revisions under a new pack ID."
// and "Template pack exceeds 1 GiB."; pages that are not UTF-8 and file-system failures are Io.
// A failed new import leaves no staging folder and no pack; a failed refresh leaves the installed
// manifest as it was.
[[nodiscard]] std::expected<Manifest, AppError> import_pack(std::string_view source);

// Tests only: the total limit of a new pack in place of kPackTotalLimit.
inline constinit TestOverride<std::uint64_t> pack_total_limit_for_testing;
// Tests only: called with the canonical source folder once the pack is verified, before the
// first file is copied or compared.
inline constinit TestOverride<std::function<void(const std::filesystem::path&)>> import_verified_hook;

}  // namespace zorv::carousel_templates
