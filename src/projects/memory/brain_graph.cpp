/*
 * Stores graph edges and decisions as one JSON line each, and answers which memory ids are linked.
 * Both kinds of add share one path: under the entity's graph lock the file is read, searched for a
 * match, snapshotted and rewritten with one more line. The calls that announce a change prepare
 * its sync operation before that and publish it after the lock is released. The link questions
 * work on edges already loaded: they reduce ids to small indices, collect neighbours, and turn the
 * result back into sorted text.
 */
#include "memory/brain_graph.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "memory/brain_ops.hpp"
#include "memory/entity_files.hpp"
#include "memory/feed.hpp"
#include "memory/revisions.hpp"
#include "store/fsutil_upkeep.hpp"

namespace zorv::memory {

namespace fs = std::filesystem;

namespace {

// The inner mutex guards only the map. Entity mutexes are shared pointers, so a caller can wait on
// one after the map is unlocked, without holding up other entities.
struct GraphLocks {
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<std::mutex>> locks;
};

GraphLocks& graph_locks() {
  static GraphLocks locks;
  return locks;
}

// Best effort: a failed snapshot is logged and the clear continues, because the move that follows
// keeps a backup of its own.
void snapshot_or_warn(const fs::path& root, std::string_view entity_id, MemoryStore store,
                      std::string_view what) {
  auto taken = snapshot_before_write_in(root, entity_id, store, "clear");
  if (!taken) {
    log::logger(kMemoryLogTarget)->warn("{} revision snapshot failed before clear for {}: {}", what,
                                  entity_id, taken.error().message());
  }
}

}  // namespace

fs::path graph_path_in(const fs::path& root, std::string_view entity_id) {
  return client_dir_in(root, entity_id) / std::string(kGraphFile);
}

fs::path decisions_path_in(const fs::path& root, std::string_view entity_id) {
  return client_dir_in(root, entity_id) / std::string(kDecisionsFile);
}

std::shared_ptr<std::mutex> graph_lock_in(const fs::path& root, std::string_view entity_id) {
  GraphLocks& all = graph_locks();
  std::lock_guard lock(all.mu);
  // Spellings of one root must give one key, or two writers would hold different mutexes for the
  // same file. "/data/./" normalises to "/data/", whose empty file name is then cut, giving
  // "/data". Only the text is compared; the file system is not asked.
  fs::path normal = root.lexically_normal();
  if (!normal.has_filename() && normal.has_parent_path()) normal = normal.parent_path();
  auto key = std::pair(normal.string(), std::string(entity_id));
  auto& slot = all.locks[std::move(key)];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

fsutil::Status archive_graph_in(const fs::path& root, std::string_view entity_id) {
  const std::shared_ptr<std::mutex> mutex = graph_lock_in(root, entity_id);
  std::lock_guard lock(*mutex);
  snapshot_or_warn(root, entity_id, kGraphStore, "graph");
  snapshot_or_warn(root, entity_id, kDecisionsStore, "decision");
  fsutil::Status graph = fsutil::remove_recoverable(graph_path_in(root, entity_id), kGraphBackups);
  // Both moves run before either result is looked at, so a failure on the graph file does not keep
  // the decisions in place. When both fail, the graph's error is the one answered.
  fsutil::Status decisions =
      fsutil::remove_recoverable(decisions_path_in(root, entity_id), kGraphBackups);
  if (!graph) return graph;
  return decisions;
}

}  // namespace zorv::memory

namespace zorv::brain_graph {

namespace fs = std::filesystem;

namespace {

// The whole file text, under the caller's hold of the graph lock. Missing is the empty text; a
// present file that cannot be read or is not UTF-8 is its error, so that an add never replaces
// content it could not read.
std::expected<std::string, AppError> read_for_add(const fs::path& path) {
  return memory::read_feed_with_retry(path);
}

void snapshot_or_warn(const fs::path& root, std::string_view entity_id, memory::MemoryStore store,
                      std::string_view reason, std::string_view what) {
  auto taken = memory::snapshot_before_write_in(root, entity_id, store, reason);
  if (!taken) {
    log::logger(memory::kMemoryLogTarget)
        ->warn("{} revision snapshot failed for {}: {}", what, entity_id, taken.error().message());
  }
}

// The old text (a missing last "\n" supplied) with one more line.
fsutil::Status append_line(const fs::path& path, std::string text, std::string_view line) {
  if (auto made = fsutil::create_dir_all(path.parent_path()); !made) return made;
  // Without this, a last line lacking its newline would fuse with the new record and spoil both:
  // "a" plus "b" must become "a\nb\n", not "ab\n".
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += line;
  text += '\n';
  return fsutil::write_atomic(path, text);
}

// Adds one record unless is_stored accepts one already in the file. An empty optional means the
// record was written; a filled one holds the stored match, with nothing written. The lock spans
// the read and the write, so two threads adding the same record cannot both miss it.
template <class Record, class IsStored>
std::expected<std::optional<Record>, AppError> add_record_in(
    const fs::path& root, std::string_view entity_id, const fs::path& path,
    memory::MemoryStore store, std::string_view reason, std::string_view what,
    IsStored is_stored, const std::function<Record()>& build) {
  if (auto safe = fsutil::safe_segment(entity_id); !safe) return std::unexpected(safe.error());
  const std::shared_ptr<std::mutex> mutex = graph_lock_in(root, entity_id);
  std::lock_guard lock(*mutex);
  auto text = read_for_add(path);
  if (!text) return std::unexpected(std::move(text.error()));
  for (Record& stored : memory::parse_jsonl<Record>(*text))
    if (is_stored(stored)) return std::optional<Record>(std::move(stored));
  // Build and snapshot come after the search, so a duplicate add costs neither a new record nor a
  // revision.
  Record record = build();
  snapshot_or_warn(root, entity_id, store, reason, what);
  if (auto written = append_line(path, std::move(*text), json::to_compact(record)); !written)
    return std::unexpected(std::move(written.error()));
  return std::optional<Record>();
}

bool is_linking(std::string_view rel) {
  return std::find(std::begin(kLinkingRelations), std::end(kLinkingRelations), rel) !=
         std::end(kLinkingRelations);
}

// Names a group by the id its members share and the relation that joins them. The views point into
// the edge list, which must outlive the map.
struct GroupKey {
  std::string_view common;
  std::string_view rel;
  bool operator==(const GroupKey&) const = default;
};

struct GroupKeyHash {
  std::size_t operator()(const GroupKey& k) const {
    const std::size_t a = std::hash<std::string_view>()(k.common);
    // The first hash is shifted into the mix, so swapping the two texts generally changes the
    // result. Collisions are harmless, as equality compares both fields.
    return a ^ (std::hash<std::string_view>()(k.rel) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

// The linked ids as indices into `names` (the set's ids that take part, in first-seen order),
// each neighbour list sorted by index and free of repeats.
struct Links {
  // The views point into the caller's id set, so the set must outlive this object. Both vectors
  // have the same length: neighbours[i] belongs to names[i].
  std::vector<std::string_view> names;
  std::vector<std::vector<std::uint32_t>> neighbours;
};

// Finds direct links and links through a common id in one pass over the edges, then pairs up the
// groups. With the set {A, B} and the edges A CAUSED X and B CAUSED X, X is outside and gets -1,
// the group (X, CAUSED) collects A and B, and the two become neighbours although no edge joins
// them.
Links links_among(const std::vector<BrainEdge>& edges, const IdSet& ids) {
  Links out;
  if (ids.empty()) return out;
  // Every id met so far, in the set or not (-1), so that each is looked up in the set once.
  std::unordered_map<std::string_view, std::int64_t> index;
  index.reserve(ids.size() * 2);
  auto index_of = [&](std::string_view id) -> std::int64_t {
    auto [slot, fresh] = index.try_emplace(id, -1);
    if (!fresh) return slot->second;
    auto member = ids.find(id);
    if (member == ids.end()) return -1;
    slot->second = static_cast<std::int64_t>(out.names.size());
    // The view is taken from the set's own string, not from the edge, so the result does not
    // depend on the edges staying alive.
    out.names.push_back(*member);
    out.neighbours.emplace_back();
    return slot->second;
  };
  auto link = [&](std::uint32_t a, std::uint32_t b) {
    // An edge from an id to itself would otherwise make the id its own neighbour.
    if (a == b) return;
    out.neighbours[a].push_back(b);
    out.neighbours[b].push_back(a);
  };
  std::unordered_map<GroupKey, std::vector<std::uint32_t>, GroupKeyHash> groups;
  auto join_group = [&](std::string_view common, std::string_view rel, std::uint32_t member) {
    std::vector<std::uint32_t>& group = groups[GroupKey{common, rel}];
    // The cap bounds the linear search below as well as the pairing: 64 members give at most 64 *
    // 63 / 2 = 2016 pairs for each group.
    if (group.size() >= kGroupPairingCap) return;
    if (std::find(group.begin(), group.end(), member) == group.end()) group.push_back(member);
  };
  for (const BrainEdge& edge : edges) {
    if (!is_linking(edge.rel)) continue;
    const std::int64_t from = index_of(edge.from_id);
    const std::int64_t to = index_of(edge.to_id);
    if (from >= 0 && to >= 0) link(static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to));
    // Each end joins the group of the opposite end, whichever way the edge points. A CAUSED X and
    // X CAUSED B therefore land in the same group (X, CAUSED) and link A with B. This also happens
    // when both ends are in the set, so a chain links its outer ids too.
    if (from >= 0) join_group(edge.to_id, edge.rel, static_cast<std::uint32_t>(from));
    if (to >= 0) join_group(edge.from_id, edge.rel, static_cast<std::uint32_t>(to));
  }
  for (const auto& [key, group] : groups)
    for (std::size_t i = 0; i < group.size(); ++i)
      for (std::size_t j = i + 1; j < group.size(); ++j) link(group[i], group[j]);
  // A pair may be found directly and again through several groups, and the map's order is
  // unspecified. Sorting and removing repeats makes each list independent of both.
  for (std::vector<std::uint32_t>& list : out.neighbours) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  return out;
}

}  // namespace

std::vector<BrainEdge> load_edges_in(const fs::path& root, std::string_view entity_id) {
  return memory::read_jsonl<BrainEdge>(graph_path_in(root, entity_id));
}

std::vector<BrainDecision> load_decisions_in(const fs::path& root, std::string_view entity_id) {
  return memory::read_jsonl<BrainDecision>(decisions_path_in(root, entity_id));
}

std::vector<BrainEdge> load_edges(std::string_view entity_id) {
  if (!fsutil::safe_segment(entity_id)) return {};
  return load_edges_in(fsutil::data_root(), entity_id);
}

namespace {

// Stores `made` unless an edge with its relation joins the two ids already: the stored one is
// answered then, and nothing is written.
std::expected<std::optional<BrainEdge>, AppError> store_edge_in(const fs::path& root,
                                                               std::string_view entity_id,
                                                               const BrainEdge& made) {
  return add_record_in<BrainEdge>(
      root, entity_id, graph_path_in(root, entity_id), memory::kGraphStore, "edge-add", "graph",
      [&](const BrainEdge& e) {
        // Direction is ignored: a stored B to A matches a new A to B of the same relation. The id
        // and the time are not compared, since a new edge always brings fresh ones.
        return e.rel == made.rel && ((e.from_id == made.from_id && e.to_id == made.to_id) ||
                                     (e.from_id == made.to_id && e.to_id == made.from_id));
      },
      [&] { return made; });
}

// Built once and passed on, so that the recorded operation and the stored line carry the same id
// and time.
BrainEdge new_edge(std::string_view from_id, std::string_view to_id, std::string_view rel) {
  return BrainEdge{ids::uuid_v4(), std::string(from_id), std::string(to_id), std::string(rel),
                   timefmt::now_rfc3339()};
}

}  // namespace

std::expected<BrainEdge, AppError> add_edge_in(const fs::path& root, std::string_view entity_id,
                                               std::string_view from_id, std::string_view to_id,
                                               std::string_view rel) {
  const BrainEdge made = new_edge(from_id, to_id, rel);
  auto stored = store_edge_in(root, entity_id, made);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored) return std::move(**stored);
  return made;
}

std::expected<BrainEdge, AppError> add_edge(std::string_view entity_id, std::string_view from_id,
                                            std::string_view to_id, std::string_view rel) {
  if (auto safe = fsutil::safe_segment(entity_id); !safe) return std::unexpected(safe.error());
  // The edge's operation is recorded before the line is written, so that a crash in between
  // still sends what this device keeps.
  const BrainEdge made = new_edge(from_id, to_id, rel);
  const std::shared_ptr<memory::BrainOps> ops = memory::brain_ops();
  const memory::BrainChange change{.kind = "edge_add", .record = json::to_compact(made)};
  auto prepared = ops->prepare_change(entity_id, change);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto stored = store_edge_in(fsutil::data_root(), entity_id, made);
  if (!stored) {
    prepared->withdraw();
    return std::unexpected(std::move(stored.error()));
  }
  if (*stored) {
    // Nothing written: the edge stored before is sent again, as an add of it always was.
    prepared->discard();
    // Sends the stored edge and not the new one, whose id never reached the file.
    ops->publish_change(entity_id,
                        {.kind = "edge_add", .record = json::to_compact(**stored)},
                        change_intents::Prepared{});
    return std::move(**stored);
  }
  ops->publish_change(entity_id, change, std::move(*prepared));
  return made;
}

std::expected<void, AppError> add_decision_in(const fs::path& root, std::string_view entity_id,
                                              const BrainDecision& decision) {
  // Only the id decides a match, so receiving the same decision twice succeeds and the first
  // stored text stays, even if the second differs.
  auto stored = add_record_in<BrainDecision>(
      root, entity_id, decisions_path_in(root, entity_id), memory::kDecisionsStore,
      "decision-add", "decision", [&](const BrainDecision& d) { return d.id == decision.id; },
      [&] { return decision; });
  if (!stored) return std::unexpected(std::move(stored.error()));
  return {};
}

std::expected<BrainDecision, AppError> record_decision(
    std::string_view entity_id, std::string_view category, std::string_view scenario,
    std::string_view reasoning, std::string_view outcome, std::vector<std::string> evidence_ids) {
  if (auto safe = fsutil::safe_segment(entity_id); !safe) return std::unexpected(safe.error());
  BrainDecision decision{ids::uuid_v4(),          std::string(category), std::string(scenario),
                         std::string(reasoning),  std::string(outcome),  std::move(evidence_ids),
                         timefmt::now_rfc3339()};
  const std::shared_ptr<memory::BrainOps> ops = memory::brain_ops();
  const memory::BrainChange change{.kind = "decision_add", .record = json::to_compact(decision)};
  auto prepared = ops->prepare_change(entity_id, change);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // The operation is prepared before this write and withdrawn if it fails, so a decision that was
  // not stored is not published.
  if (auto added = add_decision_in(fsutil::data_root(), entity_id, decision); !added) {
    prepared->withdraw();
    return std::unexpected(std::move(added.error()));
  }
  ops->publish_change(entity_id, change, std::move(*prepared));
  return decision;
}

std::unordered_map<std::string, std::vector<std::string>> adjacency(
    const std::vector<BrainEdge>& edges, const IdSet& ids) {
  const Links links = links_among(edges, ids);
  std::unordered_map<std::string, std::vector<std::string>> out;
  for (std::size_t i = 0; i < links.names.size(); ++i) {
    // An id can be known yet unlinked, for example when it is the only member of its group; it
    // gets no entry.
    if (links.neighbours[i].empty()) continue;
    std::vector<std::string> list;
    list.reserve(links.neighbours[i].size());
    for (std::uint32_t n : links.neighbours[i]) list.emplace_back(links.names[n]);
    // The neighbours are ordered by index, which follows the edge order, so they are sorted again
    // by text.
    std::sort(list.begin(), list.end());
    out.emplace(std::string(links.names[i]), std::move(list));
  }
  return out;
}

std::vector<HopPair> hops_among(const std::vector<BrainEdge>& edges, const IdSet& ids) {
  const Links links = links_among(edges, ids);
  std::vector<std::pair<std::string_view, std::string_view>> views;
  for (std::size_t i = 0; i < links.names.size(); ++i)
    for (std::uint32_t n : links.neighbours[i])
      if (links.names[i] < links.names[n]) views.emplace_back(links.names[i], links.names[n]);
  std::sort(views.begin(), views.end());
  std::vector<HopPair> out;
  out.reserve(views.size());
  for (const auto& [a, b] : views) out.emplace_back(std::string(a), std::string(b));
  return out;
}

IdSet contradicted_ids(const std::vector<BrainEdge>& edges, const IdSet& ids) {
  IdSet out;
  if (ids.empty()) return out;
  for (const BrainEdge& edge : edges)
    if (edge.rel == kContradicts && ids.contains(edge.from_id)) out.insert(edge.from_id);
  return out;
}

}  // namespace zorv::brain_graph
