/*
 * Stores feedback, lessons and visual references as memory rows, one per source key, so recording
 * the same source again replaces its earlier row. Each recorder builds a key and a row, and an
 * empty text removes the source's row instead. The feed write comes first and decides success; the
 * profile, the graph and the ledger follow, and their failures are not reported. A result of true
 * means a row was stored, false that none was.
 */
#include "clients/outcomes.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "memory/brain_graph.hpp"
#include "memory/brain_ops.hpp"
#include "memory/feed.hpp"
#include "memory/memory_text.hpp"
#include "memory/reconcile.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"
#include "types/memory_item.hpp"

namespace zorv::clients {

namespace {

using types::MemoryItem;

// The source key goes into source_chat_id, and the same key is what replace_row later passes to
// find the earlier row. The id is new on each call, so graph edges must be made from the row that
// was actually stored.
MemoryItem source_row(std::string_view entity_id, std::string_view kind, std::string_view text,
                      const std::string& source_key) {
  MemoryItem row;
  row.id = ids::uuid_v4();
  row.client_id = std::string(entity_id);
  row.kind = std::string(kind);
  row.text = memory::cut_memory_text(text);
  row.source_chat_id = source_key;
  row.created_at = timefmt::now_rfc3339();
  return row;
}

// Drops the source's earlier row and appends `row` (when given) in one feed write; then the
// brain-sync operation, outside the barrier.
std::expected<void, AppError> replace_row(std::string_view entity_id, const std::string& source_key,
                                          const std::optional<MemoryItem>& row) {
  const std::shared_ptr<memory::BrainOps> ops = memory::brain_ops();
  // Lessons and references pass through here under the same change kind; the key's prefix tells
  // them apart. An empty `row` describes a plain removal.
  const memory::BrainChange change{.kind = "outcome_flip", .item = row, .key = source_key};
  // Prepared before the feed is touched, so a failure here leaves the feed as it was.
  auto prepared = ops->prepare_change(entity_id, change);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (auto written = memory::replace_source_row(entity_id, source_key, row, kOutcomeFlipReason);
      !written) {
    // The feed did not change, so the prepared operation must not be published.
    prepared->withdraw();
    return written;
  }
  ops->publish_change(entity_id, change, std::move(*prepared));
  return {};
}

// The result is dropped because the row is already in the feed, and a failed profile update must
// not turn a stored outcome into an error.
void fold_into_profile(std::string_view entity_id, const MemoryItem& row) {
  (void)memory::reconcile_profile(entity_id, {row});
}

// Without `meta` the event keeps the default engine, improver and source. The ledger gains a line
// per call, so a changed verdict adds an event where the feed replaces its row.
void append_ledger_row(std::string_view entity_id, std::string_view reference, bool approved,
                       const std::optional<OutcomeMeta>& meta) {
  OutcomeEvent event;
  event.at = timefmt::now_rfc3339();
  event.client_id = std::string(entity_id);
  event.ref_id = std::string(reference);
  event.approved = approved;
  if (meta) {
    event.engine = meta->engine;
    event.improver = meta->improver;
    event.source = meta->source;
  }
  // Covers building the path and the JSON as well as the append, since an exception from here
  // would escape after the outcome was stored.
  try {
    (void)fsutil::append_jsonl_capped(outcome_ledger_path(), json::to_compact(event),
                                      kOutcomeLedgerCapBytes, kOutcomeLedgerBackups);
  } catch (const std::exception&) {  // the ledger is best effort
  }
}

// Recording and clearing must build the same key, or clearing would miss the row. Reference
// "img-7" gives "feedback:img-7", apart from the "lesson:" and "reference:" keys.
std::string outcome_key(std::string_view reference) {
  return fmt::format("feedback:{}", reference);
}

}  // namespace

std::filesystem::path outcome_ledger_path() { return fsutil::data_root() / kOutcomeLedgerFile; }

// Steps after the row write need the stored row's id, so their order matters: row, profile,
// verdict edge, decision, edge from the decision to the row, ledger. A blank description takes
// back an earlier verdict and writes no ledger line.
std::expected<bool, AppError> record_outcome_meta(std::string_view entity_id,
                                                  std::string_view reference,
                                                  std::string_view description, bool approved,
                                                  const std::optional<OutcomeMeta>& meta) {
  const std::string key = outcome_key(reference);
  const std::string_view trimmed = text::trim(description);
  if (trimmed.empty()) {
    if (auto done = replace_row(entity_id, key, std::nullopt); !done)
      return std::unexpected(done.error());
    return false;
  }
  const std::string_view verdict = approved ? "approved" : "rejected";
  // The verdict serves as the row's kind. In the texts, the space after \x94 also ends the hex
  // escape; without it the following "d" or "a" would be read as another hex digit.
  const MemoryItem row = source_row(
      entity_id, verdict,
      approved ? fmt::format("Approved for this brand \xE2\x80\x94 do more like this: {}", trimmed)
               : fmt::format("Rejected as off-brand \xE2\x80\x94 avoid this: {}", trimmed),
      key);
  if (auto written = replace_row(entity_id, key, row); !written)
    return std::unexpected(written.error());
  fold_into_profile(entity_id, row);
  (void)brain_graph::add_edge(entity_id, row.id, reference, approved ? "APPROVED" : "REJECTED");
  // The decision gets the bare description and, separately, the row's full sentence, and is linked
  // to both the row and the reference.
  auto decision =
      brain_graph::record_decision(entity_id, "look_approval", memory::cut_memory_text(trimmed),
                                   row.text, verdict, {row.id, std::string(reference)});
  // The edge needs the decision's id, so it is skipped when no decision was recorded.
  if (decision) (void)brain_graph::add_edge(entity_id, decision->id, row.id, "CAUSED");
  append_ledger_row(entity_id, reference, approved, meta);
  return true;
}

// Removes the feed row alone; ledger lines already written stay. Profile and graph are not updated
// from here.
std::expected<void, AppError> clear_outcome(std::string_view entity_id,
                                            std::string_view reference) {
  return replace_row(entity_id, outcome_key(reference), std::nullopt);
}

std::expected<bool, AppError> record_lesson(std::string_view entity_id, std::string_view lesson_id,
                                            std::string_view kind, std::string_view text) {
  const std::string key = fmt::format("lesson:{}", lesson_id);
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) {
    if (auto done = replace_row(entity_id, key, std::nullopt); !done)
      return std::unexpected(done.error());
    return false;
  }
  // A kind that normalize_kind does not accept falls back to the default, so the lesson is still
  // stored.
  const MemoryItem row =
      source_row(entity_id, memory::normalize_kind(kind).value_or(std::string(kDefaultLessonKind)),
                 trimmed, key);
  if (auto written = replace_row(entity_id, key, row); !written)
    return std::unexpected(written.error());
  fold_into_profile(entity_id, row);
  return true;
}

std::expected<bool, AppError> record_reference(std::string_view entity_id,
                                               std::string_view reference, std::string_view caption,
                                               const std::vector<std::string>& tags) {
  const std::string key = fmt::format("reference:{}", reference);
  const std::string_view trimmed = text::trim(caption);
  // Tags alone are enough to keep a reference; the row is removed when both caption and tags are
  // empty.
  if (trimmed.empty() && tags.empty()) {
    if (auto done = replace_row(entity_id, key, std::nullopt); !done)
      return std::unexpected(done.error());
    return false;
  }
  std::string body = fmt::format("Visual reference in the brand's world: {}", trimmed);
  // Caption "dusk" with the tags warm and grain ends the text as "dusk [warm, grain]"; without
  // tags there are no brackets.
  if (!tags.empty()) {
    body += " [";
    for (std::size_t i = 0; i < tags.size(); ++i) {
      if (i) body += ", ";
      body += tags[i];
    }
    body += ']';
  }
  const MemoryItem row = source_row(entity_id, "reference", body, key);
  if (auto written = replace_row(entity_id, key, row); !written)
    return std::unexpected(written.error());
  fold_into_profile(entity_id, row);
  (void)brain_graph::add_edge(entity_id, row.id, reference, "INSPIRED_BY");
  return true;
}

// Finds the client behind a project first. A project without one gives false and writes nothing,
// the same answer as for a blank description, so callers cannot tell the two apart.
std::expected<bool, AppError> record_generation_outcome_cmd(
    std::string_view project_id, std::string_view reference, std::string_view description,
    bool approved, const std::optional<std::string>& engine,
    const std::optional<std::string>& improver) {
  const std::optional<std::string> client_id = registry::client_for_project(project_id);
  if (!client_id) return false;
  return record_outcome_meta(*client_id, reference, description, approved,
                             OutcomeMeta{engine, improver, std::string("looks")});
}

}  // namespace zorv::clients
