#pragma once
// zorv::types rows: records the back end derives from the file system for the front end and
// never stores: a client's or talent's documents with their ingest state (ClientDocument,
// DocIngest, DocIngestState), a project's image assets (AssetEntry) and the trash (TrashEntry),
// with the rules that fill them: the ingest-state precedence, the version-head rule of assets,
// the origin and RAW rules of an asset file, and the days left of a trashed project.
//
// Rows are written only (compact JSON, keys in declaration order, every key written, null for
// an absent optional). All functions are pure and thread-safe.

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "json/json.hpp"

namespace zorv::types {

// ---- client documents ----

enum class DocIngestState { Pending, Ingested, Empty, Skipped, Failed };

struct DocIngest {
  DocIngestState state = DocIngestState::Pending;
  std::uint32_t items = 0;            // memory items drawn from the file
  std::optional<std::string> reason;  // for a skipped or failed file, its reason code
  bool operator==(const DocIngest&) const = default;

  // `state` with no items and `reason` as given (skipped and failed files).
  static DocIngest with_reason(DocIngestState state, std::string reason);
};

// The three bookkeeping records of a `documents` folder, keyed by file name:
// `.doc-ingest.json` (items drawn) and the skipped and failed maps of `.doc-status.json`.
struct DocBookkeeping {
  std::map<std::string, std::uint32_t> ingested;
  std::map<std::string, std::string> skipped;
  std::map<std::string, std::string> failed;
};

// The ingest state of file `name`, by the first rule that applies: in the ingest record with N
// items ("ingested" when N > 0, else "empty"); skipped; failed; otherwise "pending".
DocIngest ingest_state_for(std::string_view name, const DocBookkeeping& books);

struct ClientDocument {
  std::string name;
  std::string path;
  std::optional<std::string> doc_type;
  std::uint64_t size_bytes = 0;  // 0 when it cannot be read
  std::int64_t modified_ms = 0;  // 0 when it cannot be read or lies before the epoch
  std::optional<DocIngest> ingest;
  bool operator==(const ClientDocument&) const = default;
};

// ---- project assets ----

struct AssetEntry {
  std::string name;      // the file name up to its last "." (asset_name)
  std::string filename;
  std::string path;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> board_item_id;
  std::string origin;    // "cover", "render", "uploaded" or "board" (asset_origin)
  std::vector<std::string> tags;
  std::vector<std::string> colors;
  std::optional<std::string> description;
  std::optional<std::string> status;
  std::optional<std::string> version_group_id;
  std::optional<std::int64_t> version_no;
  std::optional<bool> client_pick;
  std::optional<std::int64_t> rating;
  std::optional<std::int64_t> modified_ms;
  std::optional<bool> raw;          // true or absent, never false
  std::optional<std::string> raw_preview;
  std::optional<bool> hydrated;     // false or absent, never true
  bool operator==(const AssetEntry&) const = default;
};

// The file name up to its last "." (the whole name when it has none).
std::string asset_name(std::string_view filename);
// "cover" when the name without extension is "cover"; "render" when the file name starts with
// "render_"; else "board" when a photo item of the board shows the file, else "uploaded".
std::string asset_origin(std::string_view filename, bool on_board);
// True for a camera RAW file: extension cr3, arw, nef or dng in any letter case.
bool is_raw_file(std::string_view filename);

// The version rule, applied to a whole list in place: in each version group of two or more
// rows, the head (highest `version_no`, absent counting as 1, the later row winning ties) that
// has no `board_item_id` takes `status` and `client_pick` together from the earlier version with
// the highest number below its own that carries either of them (ties: the later row). The order
// of the rows does not change.
void apply_version_rule(std::vector<AssetEntry>& rows);

// ---- trash ----

// `expires_at` of a project that never leaves the trash, and its `days_left`.
inline constexpr std::string_view kNeverExpires = "9999-01-01T00:00:00Z";
inline constexpr std::uint32_t kDaysLeftNever = std::numeric_limits<std::uint32_t>::max();
// `title` of a trashed project whose record does not read.
inline constexpr std::string_view kUnknownTitle = "Unknown";

struct TrashEntry {
  std::string project_id;
  std::string title;
  std::string deleted_at;
  std::string expires_at;
  std::uint32_t days_left = 0;
  bool operator==(const TrashEntry&) const = default;
};

// Days from `now` until `expires_at`: kDaysLeftNever when it is not an RFC 3339 time or lies at
// or after 9999-01-01T00:00:00Z; else 0 when fewer than one whole second remains, and otherwise
// the whole seconds left divided by 86400, rounded up.
std::uint32_t days_left(std::string_view expires_at, SystemTime now);

}  // namespace zorv::types

// ---- JSON forms (written only) ----

template <> struct zorv::json::Describe<zorv::types::DocIngestState> {
  using E = zorv::types::DocIngestState;
  static constexpr std::pair<E, std::string_view> variants[] = {
      {E::Pending, "pending"}, {E::Ingested, "ingested"}, {E::Empty, "empty"},
      {E::Skipped, "skipped"}, {E::Failed, "failed"}};
};

template <> struct zorv::json::Describe<zorv::types::DocIngest> {
  using T = zorv::types::DocIngest;
  static constexpr std::string_view name = "DocIngest";
  static constexpr auto fields = ::zorv::json::field_table(
      field("state", &T::state), field("items", &T::items), field("reason", &T::reason));
};

template <> struct zorv::json::Describe<zorv::types::ClientDocument> {
  using T = zorv::types::ClientDocument;
  static constexpr std::string_view name = "ClientDocument";
  static constexpr auto fields = ::zorv::json::field_table(
      field("name", &T::name), field("path", &T::path), field("doc_type", &T::doc_type),
      field("size_bytes", &T::size_bytes), field("modified_ms", &T::modified_ms),
      field("ingest", &T::ingest));
};

template <> struct zorv::json::Describe<zorv::types::AssetEntry> {
  using T = zorv::types::AssetEntry;
  static constexpr std::string_view name = "AssetEntry";
  static constexpr auto fields = ::zorv::json::field_table(
      field("name", &T::name), field("filename", &T::filename), field("path", &T::path),
      field("size_bytes", &T::size_bytes), field("board_item_id", &T::board_item_id),
      field("origin", &T::origin), field("tags", &T::tags), field("colors", &T::colors),
      field("description", &T::description), field("status", &T::status),
      field("version_group_id", &T::version_group_id), field("version_no", &T::version_no),
      field("client_pick", &T::client_pick), field("rating", &T::rating),
      field("modified_ms", &T::modified_ms), field("raw", &T::raw),
      field("raw_preview", &T::raw_preview), field("hydrated", &T::hydrated));
};

template <> struct zorv::json::Describe<zorv::types::TrashEntry> {
  using T = zorv::types::TrashEntry;
  static constexpr std::string_view name = "TrashEntry";
  static constexpr auto fields = ::zorv::json::field_table(
      field("project_id", &T::project_id), field("title", &T::title),
      field("deleted_at", &T::deleted_at), field("expires_at", &T::expires_at),
      field("days_left", &T::days_left));
};
