#pragma once
// zorv::brain_graph: the entity's graph edges (".brain-graph.jsonl") and learned decisions
// (".brain-decisions.jsonl") in its folder: their records, tolerant loads, de-duplicating adds
// (snapshot first, one line appended, the whole text replaced atomically, the add announced to
// brain sync), setting both aside when the brain is cleared, and the read-only questions over a
// set of memory ids (hop pairs, contradicted ids). The paths, the lock and the archive live in
// namespace zorv::memory (their first users sit there) and are named here as well.
//
// Threads: any thread. Locks: graph_lock_in is a blocking mutex per data root and entity id,
// held for one read-change-write of either file (both adds and the archive); it is taken after
// the disk barrier when both are needed and never across a wait for anything else. No BrainOps
// member is called while it is held.
// Failure: adds answer AppError (the id check, an unreadable present file, folder or write
// failures; nothing written then); loads never fail. archive_graph_in answers the first failure
// to move a file aside (AppError Io); failed revision snapshots are only logged as warnings.

#include <cstddef>
#include <expected>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "json/json.hpp"
#include "store/fsutil.hpp"

namespace zorv::memory {

inline constexpr std::size_t kGraphBackups = 3;

// root / "clients" / id / ".brain-graph.jsonl" and ".brain-decisions.jsonl"; no check of the id.
std::filesystem::path graph_path_in(const std::filesystem::path& root, std::string_view entity_id);
std::filesystem::path decisions_path_in(const std::filesystem::path& root,
                                        std::string_view entity_id);

// The mutex of one entity's graph files under one data root (created on first use, kept for
// the life of the process).
std::shared_ptr<std::mutex> graph_lock_in(const std::filesystem::path& root,
                                          std::string_view entity_id);

// Under graph_lock_in: snapshots both stores with the reason "clear" (a failure is a warning),
// then moves each file aside as a recoverable backup (3 kept). Missing files are success; a
// failed move is the answer (the other file is still tried). The id must have passed the
// path-segment check.
[[nodiscard]] fsutil::Status archive_graph_in(const std::filesystem::path& root,
                                              std::string_view entity_id);

}  // namespace zorv::memory

namespace zorv::brain_graph {

using memory::archive_graph_in;
using memory::decisions_path_in;
using memory::graph_lock_in;
using memory::graph_path_in;

// One labelled link between two ids of a brain; one compact line of ".brain-graph.jsonl".
struct BrainEdge {
  std::string id;  // UUID v4 made by the add that wrote the line
  std::string from_id;
  std::string to_id;
  std::string rel;         // any text, compared byte for byte
  std::string created_at;  // RFC 3339, UTC
  bool operator==(const BrainEdge&) const = default;
};

// One learned decision; one compact line of ".brain-decisions.jsonl".
struct BrainDecision {
  std::string id;  // UUID v4 for a local decision; a pulled one keeps its own
  std::string category;
  std::string scenario;
  std::string reasoning;
  std::string outcome;
  std::vector<std::string> evidence_ids;
  std::string created_at;
  bool operator==(const BrainDecision&) const = default;
};

// The relations the graph questions follow. "REJECTED" and "CONTRADICTS" are not among them.
inline constexpr std::string_view kLinkingRelations[] = {"CAUSED", "APPROVED", "INSPIRED_BY",
                                                         "PRECEDENT_FOR"};
inline constexpr std::string_view kContradicts = "CONTRADICTS";
// Members of one group (a common id and a linking relation) that are paired with each other.
// The pairing is quadratic and the edges may come from other machines; later members keep
// only their direct links.
inline constexpr std::size_t kGroupPairingCap = 64;

// Hashes a text the same whether it is held as a std::string or a view, so that sets of ids
// can be asked with views.
struct IdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
using IdSet = std::unordered_set<std::string, IdHash, std::equal_to<>>;
using HopPair = std::pair<std::string, std::string>;

// The readable lines of the entity's file (feed module's read_jsonl), in file order; empty when
// the file is missing or cannot be read as UTF-8 text. No check of the id.
std::vector<BrainEdge> load_edges_in(const std::filesystem::path& root, std::string_view entity_id);
std::vector<BrainDecision> load_decisions_in(const std::filesystem::path& root,
                                             std::string_view entity_id);
// load_edges_in at the current data root; empty for an id that fails the path-segment check.
std::vector<BrainEdge> load_edges(std::string_view entity_id);

// The stored edge when one with this `rel` joins the two ids in either direction (nothing
// written, no snapshot); otherwise a new edge (fresh id, now) appended after a "graph"
// snapshot ("edge-add"). Every byte already in the file stays, unreadable lines too; a file that
// is present but cannot be read as UTF-8 text is its Io error and is left as it is. Holds
// graph_lock_in from the read to the write.
[[nodiscard]] std::expected<BrainEdge, AppError> add_edge_in(const std::filesystem::path& root,
                                                             std::string_view entity_id,
                                                             std::string_view from_id,
                                                             std::string_view to_id,
                                                             std::string_view rel);
// add_edge_in at the current data root, its brain operation recorded (BrainOps::prepare_change)
// before the line is written and published after it (lock released); an edge stored already is
// sent again with BrainOps::op_edge_add, as before. A failure to record is the add's error.
[[nodiscard]] std::expected<BrainEdge, AppError> add_edge(std::string_view entity_id,
                                                          std::string_view from_id,
                                                          std::string_view to_id,
                                                          std::string_view rel);
// Appends the decision exactly as given after a "decisions" snapshot ("decision-add");
// success without writing when a decision with its `id` is stored. Otherwise as add_edge_in.
[[nodiscard]] std::expected<void, AppError> add_decision_in(const std::filesystem::path& root,
                                                            std::string_view entity_id,
                                                            const BrainDecision& decision);
// Checks the id first (its error: nothing built, written or announced), builds a decision (fresh
// id, now), records its brain operation, add_decision_in at the current data root, then
// publishes the operation.
[[nodiscard]] std::expected<BrainDecision, AppError> record_decision(
    std::string_view entity_id, std::string_view category, std::string_view scenario,
    std::string_view reasoning, std::string_view outcome, std::vector<std::string> evidence_ids);

// Ids of `ids` that are linked: joined directly by a linking relation, or joined by edges of one
// linking relation (either direction) to a common id, inside or outside the set. Each list is
// sorted by bytes; ids without links have no entry. A group of one common id and relation pairs
// only its first kGroupPairingCap distinct members (in edge order).
std::unordered_map<std::string, std::vector<std::string>> adjacency(
    const std::vector<BrainEdge>& edges, const IdSet& ids);
// Every linked pair of adjacency once, smaller id first, sorted.
std::vector<HopPair> hops_among(const std::vector<BrainEdge>& edges, const IdSet& ids);
// The `from_id`s of the "CONTRADICTS" edges that are in `ids`.
IdSet contradicted_ids(const std::vector<BrainEdge>& edges, const IdSet& ids);

}  // namespace zorv::brain_graph

// Array form: the five values in this order.
template <> struct zorv::json::Describe<zorv::brain_graph::BrainEdge> {
  using T = zorv::brain_graph::BrainEdge;
  static constexpr std::string_view name = "BrainEdge";
  static constexpr auto fields = ::zorv::json::field_table(
      field("id", &T::id), field("from_id", &T::from_id), field("to_id", &T::to_id),
      field("rel", &T::rel), field("created_at", &T::created_at));
};

// Array form: the seven values in this order.
template <> struct zorv::json::Describe<zorv::brain_graph::BrainDecision> {
  using T = zorv::brain_graph::BrainDecision;
  static constexpr std::string_view name = "BrainDecision";
  static constexpr auto fields = ::zorv::json::field_table(
      field("id", &T::id), field("category", &T::category), field("scenario", &T::scenario),
      field("reasoning", &T::reasoning), field("outcome", &T::outcome),
      field("evidence_ids", &T::evidence_ids), field("created_at", &T::created_at));
};
