#pragma once
// zorv::registry trash: moving a project's folder into the trash root ("trash" in the data root)
// and back, the marker ".trash-meta.json" written beside the trashed project, the trash listing
// and the expiry pass run at start-up.
//
// delete_project and restore_project hold the registry ownership lock for their whole cycle and
// throw AppError (Client 404, Config, Io, Json and whatever the registry and the sync journal
// refuse with). On a failed registry commit the folder is moved back; a failed move back leaves
// the folder where the start-up repair (startup_repairs.hpp) finds it. Any thread may call these.
// list_trash_filtered takes no lock and never fails.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "types/rows.hpp"

namespace zorv::registry {

inline constexpr std::string_view kTrashMarker = ".trash-meta.json";

// data_root() / "trash". Creates nothing.
std::filesystem::path trash_root();

// The instant from which a project never expires. Instants at or after it are written as
// "9999-01-01T00:00:00+00:00" (the clock cannot hold year 9999, so this is its latest instant).
SystemTime far_future();
// The marker text of an expiry: the far-future literal for far_future() and later.
std::string expiry_text(SystemTime expiry);
// An expiry read from a marker: the parsed instant, or far_future() when the text does not
// parse (the literal "9999-01-01T00:00:00Z" does not fit the clock and reads as never too).
SystemTime parse_expiry(std::string_view text);

void delete_project(std::string_view id);
void restore_project(std::string_view id);

// No filter: every entry. A filter value: entries whose project's organisation equals it (both
// absent or byte-equal); an entry without a readable project has no organisation.
using OrgFilter = std::optional<std::optional<std::string>>;
std::vector<types::TrashEntry> list_trash_filtered(const OrgFilter& filter);

// Purges every trashed project whose expiry has passed, when auto cleanup is on. Answers the
// count; the first failing purge ends the pass with its error (thrown).
std::uint32_t purge_expired_trash();

}  // namespace zorv::registry
