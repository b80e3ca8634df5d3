/*
 * Derives values for rows from stored records: a document's ingest state, an asset's origin and
 * raw kind, the status a newest version takes over, and the days until an expiry. The functions
 * keep no state between calls. Only apply_version_rule changes its argument, in place.
 */
#include "types/rows.hpp"

#include <algorithm>
#include <cstddef>

#include "core/text.hpp"
#include "core/time.hpp"

namespace zorv::types {

// ---- client documents ----

DocIngest DocIngest::with_reason(DocIngestState state, std::string reason) {
  DocIngest d;
  d.state = state;
  d.items = 0;
  d.reason = std::move(reason);
  return d;
}

DocIngest ingest_state_for(std::string_view name, const DocBookkeeping& books) {
  const std::string key(name);
  // The ingest record wins: a file that was ingested after an earlier failure stays ingested.
  if (auto it = books.ingested.find(key); it != books.ingested.end()) {
    DocIngest d;
    // A file listed with 0 items is Empty, which differs from a file in none of the three maps:
    // that one gets the default DocIngest.
    d.state = it->second > 0 ? DocIngestState::Ingested : DocIngestState::Empty;
    d.items = it->second;
    return d;
  }
  if (auto it = books.skipped.find(key); it != books.skipped.end()) {
    return DocIngest::with_reason(DocIngestState::Skipped, it->second);
  }
  if (auto it = books.failed.find(key); it != books.failed.end()) {
    return DocIngest::with_reason(DocIngestState::Failed, it->second);
  }
  return DocIngest{};
}

// ---- project assets ----

std::string asset_name(std::string_view filename) {
  // Only the last dot counts: "a.b.png" gives "a.b", ".png" gives an empty name, and a name
  // without a dot stays whole.
  const std::size_t dot = filename.rfind('.');
  return std::string(dot == std::string_view::npos ? filename : filename.substr(0, dot));
}

std::string asset_origin(std::string_view filename, bool on_board) {
  // The file name is tested before the board, so "cover.png" placed on the board is still "cover".
  if (asset_name(filename) == "cover") return "cover";
  if (filename.starts_with("render_")) return "render";
  return on_board ? "board" : "uploaded";
}

bool is_raw_file(std::string_view filename) {
  const std::size_t dot = filename.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = text::to_ascii_lowercase(filename.substr(dot + 1));
  return ext == "cr3" || ext == "arw" || ext == "nef" || ext == "dng";
}

void apply_version_rule(std::vector<AssetEntry>& rows) {
  std::map<std::string, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].version_group_id) groups[*rows[i].version_group_id].push_back(i);
  }
  // A row without a version number counts as version 1.
  auto number = [&](std::size_t i) { return rows[i].version_no.value_or(1); };
  for (const auto& [group, members] : groups) {
    if (members.size() < 2) continue;
    // Members are in list order, so ">=" lets the later row win a tie.
    std::size_t head = members.front();
    for (std::size_t i : members) {
      if (number(i) >= number(head)) head = i;
    }
    AssetEntry& h = rows[head];
    // A head that is on the board keeps its own status and pick.
    if (h.board_item_id) continue;
    std::optional<std::size_t> donor;
    for (std::size_t i : members) {
      // Donors need a lower number than the head and a status or pick of their own. With version 1
      // marked, 2 unmarked and 3 as head, version 1 donates; were 2 marked too, it would win.
      if (number(i) >= number(head)) continue;
      if (!rows[i].status && !rows[i].client_pick) continue;
      if (!donor || number(i) >= number(*donor)) donor = i;
    }
    if (donor) {
      h.status = rows[*donor].status;
      h.client_pick = rows[*donor].client_pick;
    }
  }
}

// ---- trash ----

std::uint32_t days_left(std::string_view expires_at, SystemTime now) {
  // 9999-01-01T00:00:00Z: a never-expiring entry and the stand-in for an unreadable time.
  constexpr std::int64_t kNeverSeconds = 253'370'764'800;
  const std::optional<timefmt::WideInstant> t = timefmt::parse_rfc3339_wide(expires_at);
  if (!t || t->seconds >= kNeverSeconds) return kDaysLeftNever;

  const std::int64_t now_ns = now.time_since_epoch().count();
  std::int64_t now_s = now_ns / 1'000'000'000;
  std::int64_t now_n = now_ns % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1.5 s
  // splits into -1 and -0.5, corrected here to -2 and +0.5.
  if (now_n < 0) {
    now_n += 1'000'000'000;
    --now_s;
  }
  // Whole seconds of the difference, the fraction dropped toward zero.
  std::int64_t secs = t->seconds - now_s;
  const std::int64_t nanos = t->nanos - now_n;
  // For example, 10 s with -0.3 s of nanos is 9.7 s and becomes 9.
  if (secs > 0 && nanos < 0) --secs;
  else if (secs < 0 && nanos > 0) ++secs;
  if (secs < 1) return 0;
  // A started day counts as whole: 1 s gives 1, 86,400 s gives 1 and 86,401 s gives 2.
  const std::int64_t days = secs / 86'400 + (secs % 86'400 != 0 ? 1 : 0);
  return static_cast<std::uint32_t>(std::min<std::int64_t>(days, kDaysLeftNever));
}

}  // namespace zorv::types
