#pragma once
// zorv::clients outcomes: what a client's brain learns from the studio's verdicts: approvals and
// rejections of looks and board items, the agent's lessons and visual references. Each writer
// keeps at most one feed row per source ("feedback:", "lesson:" or "reference:" and the id): the
// earlier row is dropped and the new one appended in one rewrite under the entity's disk
// barrier, so two writers of one source never leave two rows. A blank text only withdraws.
// After the feed write come, best effort: the profile fold, the brain-sync "outcome_flip"
// operation, the graph records and (outcomes) a row of the data root's outcome ledger
// ("generation-outcomes.jsonl", 2 MiB, 2 backups).
//
// Row texts come from outside and are cut to the feed's item cap at a character boundary.
// Threads: any thread; synchronous. Locks: the feed write holds the disk barrier alone; the
// profile, graph and ledger steps take their own locks afterwards, one at a time.
// Failure: only the feed write's AppError reaches the caller; nothing after it fails the call.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "json/json.hpp"

namespace zorv::clients {

inline constexpr std::string_view kOutcomeLedgerFile = "generation-outcomes.jsonl";
inline constexpr std::uint64_t kOutcomeLedgerCapBytes = 2'097'152;
inline constexpr std::size_t kOutcomeLedgerBackups = 2;
inline constexpr std::string_view kOutcomeFlipReason = "outcome-flip";
// The kind of a lesson whose own kind normalises to nothing.
inline constexpr std::string_view kDefaultLessonKind = "brand_note";

// Optional details of a generation outcome; each is written only when present.
struct OutcomeMeta {
  std::optional<std::string> engine;
  std::optional<std::string> improver;
  std::optional<std::string> source;  // "looks" for the Looks page
  bool operator==(const OutcomeMeta&) const = default;
};

// One row of the outcome ledger.
struct OutcomeEvent {
  std::string at;  // RFC 3339, UTC
  std::string client_id;
  std::string ref_id;
  bool approved = false;
  std::optional<std::string> engine;
  std::optional<std::string> improver;
  std::optional<std::string> source;
  bool operator==(const OutcomeEvent&) const = default;
};

// data root / kOutcomeLedgerFile.
std::filesystem::path outcome_ledger_path();

// The verdict on `reference` ("feedback:" + reference): true when a row was written, false when
// the trimmed description was blank and the earlier verdict was only withdrawn.
[[nodiscard]] std::expected<bool, AppError> record_outcome_meta(
    std::string_view entity_id, std::string_view reference, std::string_view description,
    bool approved, const std::optional<OutcomeMeta>& meta);
// Withdraws the verdict on `reference`.
[[nodiscard]] std::expected<void, AppError> clear_outcome(std::string_view entity_id,
                                                          std::string_view reference);
// A lesson ("lesson:" + lesson id) under its normalised kind; false when the text was blank.
[[nodiscard]] std::expected<bool, AppError> record_lesson(std::string_view entity_id,
                                                          std::string_view lesson_id,
                                                          std::string_view kind,
                                                          std::string_view text);
// A visual reference ("reference:" + reference); false when the caption was blank and there
// were no tags.
[[nodiscard]] std::expected<bool, AppError> record_reference(std::string_view entity_id,
                                                             std::string_view reference,
                                                             std::string_view caption,
                                                             const std::vector<std::string>& tags);

// The Looks page's verdict for the client of `project_id`, with the meta {engine, improver,
// "looks"}; false, and nothing written, for a project without a client.
[[nodiscard]] std::expected<bool, AppError> record_generation_outcome_cmd(
    std::string_view project_id, std::string_view reference, std::string_view description,
    bool approved, const std::optional<std::string>& engine,
    const std::optional<std::string>& improver);

}  // namespace zorv::clients

template <>
struct zorv::json::Describe<zorv::clients::OutcomeEvent> {
  using T = zorv::clients::OutcomeEvent;
  static constexpr std::string_view name = "OutcomeEvent";
  static constexpr auto fields = ::zorv::json::field_table(
      field("at", &T::at), field("client_id", &T::client_id), field("ref_id", &T::ref_id),
      field("approved", &T::approved), field("engine", &T::engine, OmitWhenAbsent()),
      field("improver", &T::improver, OmitWhenAbsent()),
      field("source", &T::source, OmitWhenAbsent()));
};
