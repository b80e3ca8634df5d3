#include "sync/row_quarantine.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "core/time.hpp"
#include "registry/neighbours.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_upkeep.hpp"
#include "sync/batch_apply.hpp"

namespace zorv::sync {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnreachableReason = "unsafe registry entity id";

void row_check(const fsutil::Status& status) {
  if (!status) throw status.error();
}

// Writes the row's quarantine file unless it is there already (an earlier start that stopped
// before the registry was written).
void quarantine_kept_row(std::string_view type, const std::string& id,
                         const std::string& workspace_id, nlohmann::json row) {
  const fs::path dir = pull_quarantine_dir(workspace_id);
  row_check(fsutil::create_dir_all(dir));
  const fs::path file = dir / pull_quarantine_file_name(0, type, id);
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(file, ec))) return;
  const PullQuarantineRecord record{id,
                                    std::string(type),
                                    "upsert",
                                    types::FreeJson(std::move(row)),
                                    timefmt::now_rfc3339(),
                                    std::string(kUnreachableReason),
                                    0,
                                    workspace_id};
  row_check(fsutil::write_atomic(file, json::to_pretty(record)));
  row_check(fsutil::sync_parent_directory(file));
}

// The rows of `rows` whose ids no command takes and whose workspace names a folder.
template <class Row>
std::vector<const Row*> unreachable_rows(std::string_view type, const std::vector<Row>& rows) {
  std::vector<const Row*> out;
  for (const Row& row : rows) {
    if (is_portable_contained_id(row.id)) continue;
    if (!row.org_id || !fsutil::safe_segment(*row.org_id)) {
      log::logger("zorv_lib::sync")
          ->warn("kept {} {} has an id no command takes and no workspace to set it aside in",
                 type, row.id);
      continue;
    }
    out.push_back(&row);
  }
  return out;
}

struct Move {
  std::string type;
  std::string id;
  std::string workspace_id;
};

template <class Row>
void set_aside(std::string_view type, const std::vector<Row>& rows, std::vector<Move>& moves) {
  for (const Row* row : unreachable_rows(type, rows)) {
    quarantine_kept_row(type, row->id, *row->org_id, json::to_value(*row));
    moves.push_back(Move{std::string(type), row->id, *row->org_id});
  }
}

template <class Row>
void erase_moved(std::string_view type, std::vector<Row>& rows, const std::vector<Move>& moves) {
  std::set<std::string_view> ids;
  for (const Move& m : moves)
    if (m.type == type) ids.insert(m.id);
  std::erase_if(rows, [&](const Row& row) { return ids.contains(row.id); });
}

// Written once every kept row with an unusable id has been moved: the pull keeps none since. When
// nothing moved (every start of a data root without such rows) the record is not flushed: a pass
// that runs again finds nothing to do, so a power loss that takes the record back costs nothing,
// and the start does not wait for the disk for it. After moves it is flushed like the moves.
void mark_done(std::size_t moved) {
  const fs::path marker = fsutil::data_root() / std::string(kUnusableRowIdsMarker);
  const std::string text = timefmt::now_rfc3339() + " moved " + std::to_string(moved) + "\n";
  if (auto written = moved == 0 ? fsutil::write_marker(marker, text) : fsutil::write_atomic(marker, text);
      !written)
    log::logger("zorv_lib::sync")
        ->warn("the move of kept rows with unusable ids runs again at the next start: {}",
               written.error().message());
}

}  // namespace

std::size_t quarantine_unreachable_registry_rows() {
  std::error_code ec;
  if (fs::exists(fsutil::data_root() / std::string(kUnusableRowIdsMarker), ec)) return 0;
  auto write = account_boundary::begin_current_write();
  if (!write) throw std::move(write.error());
  const registry::RegistryOwnership owner = registry::lock_registry_ownership();
  {
    // Looked at through the shared parse: a start copies the registry only when it moves rows.
    const std::shared_ptr<const types::Registry> shared = registry::load_registry_shared();
    const auto unusable = [](const auto& row) { return !is_portable_contained_id(row.id); };
    if (std::ranges::none_of(shared->projects, unusable) &&
        std::ranges::none_of(shared->clients, unusable) &&
        std::ranges::none_of(shared->talents, unusable)) {
      mark_done(0);
      return 0;
    }
  }
  types::Registry reg = registry::load_registry();
  std::vector<Move> moves;
  set_aside("project", reg.projects, moves);
  set_aside("client", reg.clients, moves);
  set_aside("talent", reg.talents, moves);
  if (moves.empty()) {
    mark_done(0);
    return 0;
  }
  erase_moved("project", reg.projects, moves);
  erase_moved("client", reg.clients, moves);
  erase_moved("talent", reg.talents, moves);
  registry::save_registry_unchecked(reg);
  for (const Move& m : moves) {
    const std::string text = fmt::format("{} {} could not be applied \u2014 {}", m.type, m.id,
                                         kUnreachableReason);
    log::logger("zorv_lib::sync")
        ->warn("moved kept {} {} of workspace {} to the pull quarantine: {}", m.type, m.id,
               m.workspace_id, kUnreachableReason);
    registry::append_activity(m.workspace_id, "sync.change_rejected", m.type, m.id, text);
  }
  mark_done(moves.size());
  return moves.size();
}

}  // namespace zorv::sync
