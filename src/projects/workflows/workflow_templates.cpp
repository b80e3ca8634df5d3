/*
 * Copies chosen workflow nodes of a board, with the edges between them, into named templates that
 * gain a version on each repeated save. save_template builds the graph through serialize_subgraph
 * first, then takes the store lock, loads the project's store, changes it in memory and writes it
 * back whole; delete_template runs the same cycle. The helpers ending in _unlocked do the file
 * work and expect the lock to be held already. The field tables fix the JSON keys, and the
 * Describe methods at the end connect them to the JSON reader and writer.
 */
#include "workflows/workflow_templates.hpp"

#include <algorithm>
#include <expected>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "board/board.hpp"
#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"
#include "types/board_records.hpp"

namespace zorv::workflows {

namespace {

// zorv::json spelled out: a unity batch of this area also sees `using nlohmann::json`.
using zorv::json::field;
using zorv::json::KeyDefault;
using zorv::json::OmitWhenAbsent;

// The quoted names here and in the tables below are the keys in the stored file, so changing one
// changes the file format, while a C++ member can be renamed without touching stored data.
struct TemplateNodeTable {
  using T = TemplateNode;
  static constexpr std::string_view name = "TemplateNode";
  static constexpr auto fields = ::zorv::json::field_table(
      field("id", &T::id), field("dx", &T::dx), field("dy", &T::dy),
      field("text", &T::text, OmitWhenAbsent()), field("src", &T::src, OmitWhenAbsent()),
      field("node", &T::node));
};

struct TemplateGraphTable {
  using T = TemplateGraph;
  static constexpr std::string_view name = "TemplateGraph";
  static constexpr auto fields =
      ::zorv::json::field_table(field("nodes", &T::nodes), field("edges", &T::edges));
};

struct TemplateVersionTable {
  using T = TemplateVersion;
  static constexpr std::string_view name = "TemplateVersion";
  static constexpr auto fields =
      ::zorv::json::field_table(field("version", &T::version), field("created_at", &T::created_at),
                      field("graph", &T::graph),
                      field("dropped_edges", &T::dropped_edges, KeyDefault()));
};

struct WorkflowTemplateTable {
  using T = WorkflowTemplate;
  static constexpr std::string_view name = "WorkflowTemplate";
  static constexpr auto fields = ::zorv::json::field_table(
      field("id", &T::id), field("name", &T::name),
      field("description", &T::description, OmitWhenAbsent()),
      field("category", &T::category, OmitWhenAbsent()), field("created_at", &T::created_at),
      field("versions", &T::versions));
};

// Root of the file. Nested values go through the Describe of their own type, from here down to
// WorkflowTemplate, TemplateVersion, TemplateGraph and TemplateNode, so a new field belongs in the
// table of its own type alone.
struct TemplateStoreTable {
  using T = TemplateStore;
  static constexpr std::string_view name = "TemplateStore";
  static constexpr auto fields =
      ::zorv::json::field_table(field("templates", &T::templates, KeyDefault()));
};

// Held by every load and every read-change-write of any project's file: the load may write a
// recovered backup back, and two saves must not both start from the same old store.
std::mutex& template_store_lock() {
  // A std::mutex is not recursive: code that already holds it must use the _unlocked helpers,
  // because calling load_template_store or save_template_store there would lock it twice on one
  // thread.
  static std::mutex m;
  return m;
}

std::filesystem::path templates_path(std::string_view project_id) {
  return registry::project_dir_path(project_id) / kTemplatesFile;
}

// Passed to load_or_recover as the test of whether a file's bytes are usable; a JSON failure is
// turned into an AppError so that it travels like a file error.
std::expected<TemplateStore, AppError> parse_template_store(std::string_view bytes) {
  auto store = zorv::json::from_text<TemplateStore>(bytes);
  if (!store) return std::unexpected(store.error().to_app_error());
  return std::move(*store);
}

// The result has two layers: an error is thrown, while a success that holds no value means nothing
// was stored yet and becomes an empty store. The caller must hold the store lock.
TemplateStore load_templates_unlocked(std::string_view project_id) {
  auto loaded = fsutil::load_or_recover(templates_path(project_id), parse_template_store);
  if (!loaded) throw std::move(loaded.error());
  return *loaded ? std::move(**loaded) : TemplateStore{};
}

// The caller must hold the store lock, and for a change it must have held it since the load, or
// another save in between would be overwritten.
void save_templates_unlocked(std::string_view project_id, const TemplateStore& store) {
  const std::string bytes = zorv::json::to_pretty(store);
  // The size is checked on the finished text before the file is touched, so a refused save leaves
  // the old file in place. A text of exactly the limit still passes; the shift turns bytes back
  // into MiB, 16777216 >> 20 = 16.
  if (bytes.size() > kMaxTemplateStoreBytes) {
    throw AppError::client(413, fmt::format("A project's workflow templates hold at most {} MiB.",
                                            kMaxTemplateStoreBytes >> 20));
  }
  if (auto ok = fsutil::save_with_backup(templates_path(project_id), bytes); !ok)
    throw std::move(ok.error());
}

// Trimmed; absent when nothing is left.
std::optional<std::string> given_text(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// ASCII lower-casing keeps the length, so names of different size are rejected without building
// the two lowered copies. Letters outside ASCII must match exactly.
bool same_template_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::to_ascii_lowercase(a) == text::to_ascii_lowercase(b);
}

}  // namespace

// Works in three passes: copy the nodes with their board positions, shift them so that the
// smallest x and y become 0, then sort the edges into kept and dropped. Node ids stay as they are
// on the board, which keeps the from and to of the copied edges valid inside the graph.
Subgraph serialize_subgraph(const types::Board& board, const std::vector<std::string>& node_ids) {
  if (node_ids.empty()) throw AppError::client(400, std::string(kTemplateNeedsNodes));
  Subgraph out;
  std::vector<std::string> rejected;
  for (const std::string& id : node_ids) {
    const auto item = std::find_if(board.items.begin(), board.items.end(),
                                   [&](const types::BoardItem& i) { return i.id == id; });
    if (item == board.items.end() || item->kind != "node" || !item->node) {
      // Bad ids are collected instead of thrown at once, so that one error names all of them.
      rejected.push_back(id);
      continue;
    }
    // dx and dy hold absolute board coordinates until the shift below.
    out.graph.nodes.push_back(
        TemplateNode{item->id, item->x, item->y, item->text, item->src, *item->node});
  }
  if (!rejected.empty()) {
    throw AppError::client(
        400, fmt::format("These ids are not workflow nodes on the board: {}.",
                         fmt::join(rejected, ", ")));
  }
  // At least one node exists here, since an empty list and rejected ids have both thrown, so the
  // infinities are replaced by real coordinates. Nodes at (100, 40) and (160, 10) give minima 100
  // and 10 and become (0, 30) and (60, 0). Each axis has its own minimum, so no node need sit at
  // (0, 0).
  float min_x = std::numeric_limits<float>::infinity();
  float min_y = std::numeric_limits<float>::infinity();
  for (const TemplateNode& n : out.graph.nodes) {
    min_x = std::min(min_x, n.dx);
    min_y = std::min(min_y, n.dy);
  }
  for (TemplateNode& n : out.graph.nodes) {
    n.dx -= min_x;
    n.dy -= min_y;
  }
  // The set holds views into node_ids, which outlives it, and spares a scan of the list for both
  // ends of every edge.
  const std::set<std::string_view> chosen(node_ids.begin(), node_ids.end());
  for (const types::BoardEdge& edge : board.edges) {
    const bool from = chosen.contains(edge.from);
    const bool to = chosen.contains(edge.to);
    if (from && to) {
      types::BoardEdge copy = edge;
      copy.id = ids::short_id();
      out.graph.edges.push_back(std::move(copy));
    } else if (from || to) {
      // Exactly one end is chosen here; an edge with neither end chosen is not counted.
      ++out.dropped_edges;
    }
  }
  return out;
}

TemplateStore load_template_store(std::string_view project_id) {
  std::lock_guard lock(template_store_lock());
  return load_templates_unlocked(project_id);
}

void save_template_store(std::string_view project_id, const TemplateStore& store) {
  std::lock_guard lock(template_store_lock());
  save_templates_unlocked(project_id, store);
}

// Name, selection and board are checked before the lock is taken, so bad input fails without
// loading the store and the lock is not held during the board read. Load, change and save then
// happen under one lock, and a failed save discards only the local copy of the store.
WorkflowTemplate save_template(std::string_view project_id, std::string_view name,
                               std::optional<std::string_view> description,
                               std::optional<std::string_view> category,
                               const std::vector<std::string>& node_ids) {
  const std::string trimmed(text::trim(name));
  if (trimmed.empty()) throw AppError::client(400, std::string(kTemplateNeedsName));
  Subgraph sub = serialize_subgraph(board::load_board(project_id), node_ids);
  const std::string now = timefmt::now_rfc3339();
  std::optional<std::string> new_description = given_text(description);
  std::optional<std::string> new_category = given_text(category);

  std::lock_guard lock(template_store_lock());
  TemplateStore store = load_templates_unlocked(project_id);
  TemplateVersion version{1, now, std::move(sub.graph), sub.dropped_edges};
  const auto found =
      std::find_if(store.templates.begin(), store.templates.end(),
                   [&](const WorkflowTemplate& t) {
                     return same_template_name(t.name, trimmed);
                   });
  if (found != store.templates.end()) {
    WorkflowTemplate& t = *found;
    // Numbering continues from the last version and not from the count, so trimming never causes a
    // number to be reused: with versions 2 to 11 kept, the next is 12.
    if (!t.versions.empty()) version.version = t.versions.back().version + 1;
    t.versions.push_back(std::move(version));
    // Drops from the front, where the oldest versions are. With 11 versions the range ends at
    // begin + 1 and one goes; a longer list read from the file is cut to the newest 10 in the same
    // step.
    if (t.versions.size() > kMaxTemplateVersions)
      t.versions.erase(t.versions.begin(),
                       t.versions.end() - static_cast<long>(kMaxTemplateVersions));
    // A blank or missing value leaves the stored one alone, so a save cannot clear a description
    // or category. The name also keeps the spelling of the first save.
    if (new_description) t.description = std::move(new_description);
    if (new_category) t.category = std::move(new_category);
    WorkflowTemplate saved = t;
    save_templates_unlocked(project_id, store);
    return saved;
  }

  WorkflowTemplate t;
  // Draws again until the id is unused in this project's store, because delete_template removes by
  // id alone and would take both of two equal ones.
  do {
    t.id = ids::short_id();
  } while (std::any_of(store.templates.begin(), store.templates.end(),
                       [&](const WorkflowTemplate& other) { return other.id == t.id; }));
  t.name = trimmed;
  t.description = std::move(new_description);
  t.category = std::move(new_category);
  t.created_at = now;
  t.versions.push_back(std::move(version));
  store.templates.push_back(t);
  save_templates_unlocked(project_id, store);
  return t;
}

// The lock is released once the store is loaded; sorting works on a private copy. Small key and
// index pairs are sorted instead of whole templates, and each template is then moved once into its
// place.
std::vector<WorkflowTemplate> list_templates(std::string_view project_id) {
  std::vector<WorkflowTemplate> templates = load_template_store(project_id).templates;
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(templates.size());
  for (std::size_t i = 0; i < templates.size(); ++i)
    keys.emplace_back(unicode::to_lower_full(templates[i].name), i);
  // The index breaks ties, so equal lower-cased names keep their stored order.
  std::sort(keys.begin(), keys.end());
  std::vector<WorkflowTemplate> sorted;
  sorted.reserve(templates.size());
  for (const auto& [key, i] : keys) sorted.push_back(std::move(templates[i]));
  return sorted;
}

void delete_template(std::string_view project_id, std::string_view template_id) {
  std::lock_guard lock(template_store_lock());
  TemplateStore store = load_templates_unlocked(project_id);
  // The count of removed templates tells a successful delete from an unknown id, which throws
  // before anything is written.
  const std::size_t removed = std::erase_if(
      store.templates, [&](const WorkflowTemplate& t) { return t.id == template_id; });
  if (removed == 0) {
    throw AppError::client(
        404, fmt::format("Custom workflow template \"{}\" not found.", template_id));
  }
  save_templates_unlocked(project_id, store);
}

}  // namespace zorv::workflows

namespace zorv::json {

using workflows::TemplateGraph;
using workflows::TemplateNode;
using workflows::TemplateStore;
using workflows::TemplateVersion;
using workflows::WorkflowTemplate;

// The field tables are local to this source file, so other code reads and writes these types
// through the Describe methods, which only pick the matching table.
void Describe<TemplateNode>::read_json(Reader& r, TemplateNode& out) {
  read_table<workflows::TemplateNodeTable>(r, out);
}
void Describe<TemplateNode>::write_json(Writer& w, const TemplateNode& v) {
  write_table<workflows::TemplateNodeTable>(w, v);
}
void Describe<TemplateGraph>::read_json(Reader& r, TemplateGraph& out) {
  read_table<workflows::TemplateGraphTable>(r, out);
}
void Describe<TemplateGraph>::write_json(Writer& w, const TemplateGraph& v) {
  write_table<workflows::TemplateGraphTable>(w, v);
}
void Describe<TemplateVersion>::read_json(Reader& r, TemplateVersion& out) {
  read_table<workflows::TemplateVersionTable>(r, out);
}
void Describe<TemplateVersion>::write_json(Writer& w, const TemplateVersion& v) {
  write_table<workflows::TemplateVersionTable>(w, v);
}
void Describe<WorkflowTemplate>::read_json(Reader& r, WorkflowTemplate& out) {
  read_table<workflows::WorkflowTemplateTable>(r, out);
}
void Describe<WorkflowTemplate>::write_json(Writer& w, const WorkflowTemplate& v) {
  write_table<workflows::WorkflowTemplateTable>(w, v);
}
void Describe<TemplateStore>::read_json(Reader& r, TemplateStore& out) {
  read_table<workflows::TemplateStoreTable>(r, out);
}
void Describe<TemplateStore>::write_json(Writer& w, const TemplateStore& v) {
  write_table<workflows::TemplateStoreTable>(w, v);
}

}  // namespace zorv::json
