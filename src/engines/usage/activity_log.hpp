#pragma once
// The organisation activity log (module `events`): one append-only JSON-lines file per
// organisation, "activity/<org id>.jsonl" under the data root, one ActivityEvent per line,
// attributed to the current user and stamped with the UTC time; its two readers (`list`: the
// newest events, `list_all`: everything in file order) and its CSV and HTML renderings.
//
// Reading: a line that does not read as one ActivityEvent object (blank, truncated, not UTF-8,
// another shape) is skipped and the rest kept; lines that are not UTF-8 are logged. `list`
// reads the file backwards from its end and stops once it has `limit` events, so its cost
// follows the limit, not the length of the log.
// Exports: every cell of the CSV that would start a spreadsheet formula (= + - @ tab CR) gets a
// leading "'", and every text of the HTML page is escaped.
// Threads: any; no state. Appends go through fsutil::append_jsonl (its one lock for every log),
// so concurrent appenders never mix their lines and a line torn by a crash is never glued onto.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "types/activity_event.hpp"

namespace zorv::usage::events {

// <data root>/activity/<org id>.jsonl, creating the "activity" folder. Fails with the name
// check's error ("Invalid name: ...") or AppError Io.
[[nodiscard]] std::expected<std::filesystem::path, AppError> log_path(std::string_view org_id);

// Appends one event by the current user. An empty organisation id writes nothing and succeeds.
// Failure: the name check's error, AppError Io.
[[nodiscard]] std::expected<void, AppError> append_inner(
    std::string_view org_id, std::string_view kind, std::string_view target_type,
    std::string_view target_id, std::string_view summary, std::optional<nlohmann::json> payload);

// The last `limit` readable events, newest (last line) first. A missing log is an empty list.
// Failure: the name check's error, AppError Io when the file cannot be read.
[[nodiscard]] std::expected<std::vector<types::ActivityEvent>, AppError> list(
    std::string_view org_id, std::size_t limit);

// Every readable event in file order (oldest first). Failures as for `list`.
[[nodiscard]] std::expected<std::vector<types::ActivityEvent>, AppError> list_all(
    std::string_view org_id);

// Header "time,actor,action,target_type,target_id,summary", then one line per event.
std::string to_csv(std::span<const types::ActivityEvent> events);
// One self-contained HTML page listing the events in the order given.
std::string to_html(std::string_view workspace_name, std::span<const types::ActivityEvent> events);

// The text as one CSV field: a leading "'" when it starts with = + - @ tab or CR, then wrapped
// in double quotes (inner quotes doubled) when it holds a comma, a double quote, LF or CR.
std::string csv_field(std::string_view text);
// board_render::esc: & < > and " replaced by their entities (& first).
std::string html_escape(std::string_view text);

}  // namespace zorv::usage::events
