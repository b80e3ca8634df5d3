#pragma once
// zorv::carousel store: a project's decks in "carousels.json" in its folder, read whole (with
// recovery from the newest backup and rendered names merged back from up to three backups) and
// rewritten whole through save_with_backup; the one process-wide write lock of the carousel
// files; creating a deck, minting ids and reordering a deck's slides.
//
// Locks and threads: write_lock() guards every read-modify-write of carousels.json and
// carousel-internal-assets.json of every project; the changing operations here take it
// themselves, `list`, `get` and `save` take none (`save`'s callers hold it). The lock is not
// re-entrant. Any thread. Failures throw AppError (Client with an HTTP-style status for caller
// faults, the file store's Io errors, Json).

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "carousel/records.hpp"

namespace zorv::carousel {

inline constexpr std::string_view kCarouselsFile = "carousels.json";
// The largest backup the rendered-name merge reads, and how many of the newest it looks at.
inline constexpr std::size_t kMergeBackupMaxBytes = 16u * 1024u * 1024u;
inline constexpr std::size_t kMergeBackups = 3;

// The lock of both carousel files, for all projects (created on first use, never poisoned).
std::mutex& write_lock();

// Every deck of the project in stored order, each with the rendered names of its copies in the
// newest backups appended (names safe_segment accepts, not yet listed). A blank project id lists
// none without touching the disk; an id that is no path segment fails in project_dir_path. A
// broken file is recovered from its newest parsable backup, else read as no decks; an unreadable
// one with no good backup fails with its Io error.
std::vector<Carousel> list(std::string_view project_id);
// The first deck of `list` whose id is `carousel_id` byte for byte; else the 404 not-found error.
Carousel get(std::string_view project_id, std::string_view carousel_id);
// Writes the whole list (callers hold write_lock()). An empty list with no file writes nothing.
void save(std::string_view project_id, const std::vector<Carousel>& carousels);
// A new empty deck appended to the project's file: the trimmed title (Client 400 "create_carousel
// requires a non-empty title." when blank, before anything is read), the trimmed aspect or "1:1",
// both stamps the time taken before the lock, and an id no deck of the file has.
Carousel create(std::string_view project_id, std::string_view title, std::optional<std::string_view> aspect);
// Eight lowercase hexadecimal digits: the head of a random version-4 UUID.
std::string mint_id();
// mint_id, drawn again while `taken` answers true for the draw. For ids that must be unique
// within a file or a deck.
std::string mint_unused_id(const std::function<bool(std::string_view)>& taken);
// Puts the deck's slides in the order of `order` (slide ids, each exactly once), renumbers them
// from 0 and stamps updatedAt; answers the updated deck. Every refusal comes before the file is
// written.
Carousel reorder(std::string_view project_id, std::string_view carousel_id, const std::vector<std::string>& order);

// Client 404 "Carousel \"<id>\" not found in this file — call list_carousels for the ids."
AppError not_found(std::string_view carousel_id);
// The deck with this id in `carousels` (the first), or nullptr.
Carousel* find(std::vector<Carousel>& carousels, std::string_view carousel_id);

// Test support: replaces the random source of mint_id (nullptr restores it). Set while no
// operation runs.
void set_id_source_for_testing(std::function<std::string()> source);

}  // namespace zorv::carousel
