/*
 * Stores a project's workflow runs as one JSON document and converts them between structs and
 * JSON. Reading is strict: one malformed run makes the whole document an error, while
 * load_unlocked turns an absent store into an empty one. append_run checks the run's size first,
 * then loads, appends, trims and saves under one mutex, and emits the event after releasing it.
 * list_runs works on its own loaded copy and turns the stored order round.
 */
#include "workflows/workflow_runs.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "json/json.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"

namespace zorv::workflows {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Created on first use, which the language makes thread-safe. The mutex is not recursive: code
// that holds it must call load_unlocked, because load_store would lock it again.
std::mutex& store_lock() {
  static std::mutex m;
  return m;
}

AppError bad(std::string_view key, std::string_view what) {
  return AppError::json(fmt::format("`{}` {}", key, what));
}

// A null counts as present but of the wrong type, so `"id": null` gives "`id` is not text" and not
// "`id` is missing".
std::expected<std::string, AppError> required_text(const json& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end()) return std::unexpected(bad(key, "is missing"));
  if (!it->is_string()) return std::unexpected(bad(key, "is not text"));
  return it->get<std::string>();
}

// The outer expected carries a type error, the inner optional an absent or null key; callers must
// test the outer one first.
std::expected<std::optional<std::string>, AppError> optional_text(const json& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::unexpected(bad(key, "is not text"));
  return std::optional<std::string>(it->get<std::string>());
}

// An absent value leaves no key at all, which optional_text reads back as absent, so a round trip
// keeps the struct equal.
void put_optional(ordered_json& o, const char* key, const std::optional<std::string>& value) {
  if (value) o[key] = *value;
}

std::filesystem::path store_path(std::string_view project_id) {
  return registry::project_dir_path(project_id) / kRunsFile;
}

// Passed to load_or_recover as the parser, so an error here rejects the content it was given.
std::expected<RunStore, AppError> parse_store(std::string_view bytes) {
  const json doc = zorv::json::parse_value_or_discarded(bytes);
  if (doc.is_discarded() || !doc.is_object())
    return std::unexpected(AppError::json("run history is not an object"));
  RunStore store;
  const auto runs = doc.find("runs");
  // `{}` is a valid empty history, but `{"runs": {}}` is an error.
  if (runs == doc.end()) return store;
  if (!runs->is_array()) return std::unexpected(bad("runs", "is not a list"));
  for (const json& value : *runs) {
    auto run = run_from_json(value);
    // Skipping a bad run instead would let the next append save the list without it and lose it
    // for good.
    if (!run) return std::unexpected(std::move(run.error()));
    store.runs.push_back(std::move(*run));
  }
  return store;
}

std::string serialise(const RunStore& store) {
  ordered_json doc = ordered_json::object();
  ordered_json runs = ordered_json::array();
  for (const WorkflowRun& run : store.runs) runs.push_back(to_json(run));
  doc["runs"] = std::move(runs);
  // dump throws on text that is not valid UTF-8; callers see that as a Json AppError.
  try {
    return doc.dump(2);
  } catch (const ordered_json::exception& e) {
    throw AppError::json(e.what());
  }
}

// The caller holds store_lock(). A load error is thrown, so append_run stops before saving and
// does not replace an unreadable history with a new one.
RunStore load_unlocked(std::string_view project_id) {
  auto loaded = fsutil::load_or_recover(store_path(project_id), parse_store);
  if (!loaded) throw std::move(loaded.error());
  // Two layers are unwrapped: the expected was tested above, and an empty optional inside it means
  // there is no store yet.
  return *loaded ? std::move(**loaded) : RunStore{};
}

}  // namespace

// The times and the duration are kept as given; the duration is not worked out from the two times.
WorkflowRun WorkflowRun::make(std::string trigger, std::string started_at,
                              std::string finished_at, std::uint64_t duration_ms) {
  WorkflowRun run;
  run.id = ids::short_id();
  run.kind = "ad_hoc";
  run.trigger = std::move(trigger);
  run.started_at = std::move(started_at);
  run.finished_at = std::move(finished_at);
  run.duration_ms = duration_ms;
  run.status = "ok";
  return run;
}

std::expected<RunNodeOutcome, AppError> outcome_from_json(const json& value) {
  if (!value.is_object()) return std::unexpected(AppError::json("a node outcome is not an object"));
  RunNodeOutcome out;
  // The five keys are read first and tested in the same order, so with both node_id and status
  // missing the error names node_id.
  auto node_id = required_text(value, "node_id");
  auto label = optional_text(value, "label");
  auto kind = optional_text(value, "kind");
  auto status = required_text(value, "status");
  auto error = optional_text(value, "error");
  if (!node_id) return std::unexpected(std::move(node_id.error()));
  if (!label) return std::unexpected(std::move(label.error()));
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (!status) return std::unexpected(std::move(status.error()));
  if (!error) return std::unexpected(std::move(error.error()));
  out.node_id = std::move(*node_id);
  out.label = std::move(*label);
  out.kind = std::move(*kind);
  out.status = std::move(*status);
  out.error = std::move(*error);
  return out;
}

std::expected<WorkflowRun, AppError> run_from_json(const json& value) {
  if (!value.is_object()) return std::unexpected(AppError::json("a run is not an object"));
  WorkflowRun run;
  struct Text {
    const char* key;
    std::string* into;
  };
  // Pairs each required key with the member it fills. The table order decides which key is named
  // when several are wrong.
  for (const Text& t : {Text{"id", &run.id}, Text{"kind", &run.kind}, Text{"trigger", &run.trigger},
                        Text{"started_at", &run.started_at},
                        Text{"finished_at", &run.finished_at}, Text{"status", &run.status}}) {
    auto text = required_text(value, t.key);
    if (!text) return std::unexpected(std::move(text.error()));
    *t.into = std::move(*text);
  }
  struct Optional {
    const char* key;
    std::optional<std::string>* into;
  };
  for (const Optional& o :
       {Optional{"workflow_id", &run.workflow_id}, Optional{"workflow_name", &run.workflow_name},
        Optional{"target_node_id", &run.target_node_id}, Optional{"agent_name", &run.agent_name},
        Optional{"error", &run.error}}) {
    auto text = optional_text(value, o.key);
    if (!text) return std::unexpected(std::move(text.error()));
    *o.into = std::move(*text);
  }
  // A parsed 250 is unsigned and passes, as does a signed 250 built in code; -1 and 250.0 are
  // refused. Without the sign test, -1 would convert to 18446744073709551615.
  const auto duration = value.find("duration_ms");
  if (duration == value.end()) return std::unexpected(bad("duration_ms", "is missing"));
  // A value built in code holds a non-negative count as a signed integer.
  if (!duration->is_number_integer() ||
      (!duration->is_number_unsigned() && duration->get<std::int64_t>() < 0))
    return std::unexpected(bad("duration_ms", "is not an unsigned integer"));
  run.duration_ms = duration->get<std::uint64_t>();
  const auto nodes = value.find("nodes");
  if (nodes == value.end()) return std::unexpected(bad("nodes", "is missing"));
  if (!nodes->is_array()) return std::unexpected(bad("nodes", "is not a list"));
  for (const json& node : *nodes) {
    auto outcome = outcome_from_json(node);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    run.nodes.push_back(std::move(*outcome));
  }
  return run;
}

ordered_json to_json(const RunNodeOutcome& outcome) {
  ordered_json o = ordered_json::object();
  o["node_id"] = outcome.node_id;
  put_optional(o, "label", outcome.label);
  put_optional(o, "kind", outcome.kind);
  o["status"] = outcome.status;
  put_optional(o, "error", outcome.error);
  return o;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the file.
ordered_json to_json(const WorkflowRun& run) {
  ordered_json o = ordered_json::object();
  o["id"] = run.id;
  o["kind"] = run.kind;
  put_optional(o, "workflow_id", run.workflow_id);
  put_optional(o, "workflow_name", run.workflow_name);
  put_optional(o, "target_node_id", run.target_node_id);
  o["trigger"] = run.trigger;
  put_optional(o, "agent_name", run.agent_name);
  o["started_at"] = run.started_at;
  o["finished_at"] = run.finished_at;
  o["duration_ms"] = run.duration_ms;
  o["status"] = run.status;
  put_optional(o, "error", run.error);
  // Written even when empty, because run_from_json refuses a run without "nodes".
  ordered_json nodes = ordered_json::array();
  for (const RunNodeOutcome& n : run.nodes) nodes.push_back(to_json(n));
  o["nodes"] = std::move(nodes);
  return o;
}

RunStore load_store(std::string_view project_id) {
  std::lock_guard lock(store_lock());
  return load_unlocked(project_id);
}

void append_run(std::string_view project_id, WorkflowRun run, const EmitRun& emit) {
  // Built before `run` is moved into the store, and used twice: for the size test here and as the
  // event sent at the end.
  ordered_json payload = ordered_json::object();
  payload["projectId"] = project_id;
  payload["run"] = to_json(run);
  try {
    // The limit is 4 << 20 = 4194304 bytes, and a run of exactly that size passes. The 413 thrown
    // inside this try is not a JSON exception, so the catch below lets it through.
    if (payload["run"].dump(2).size() > kMaxRunBytes) {
      throw AppError::client(413,
                             fmt::format("A workflow run holds at most {} MiB.", kMaxRunBytes >> 20));
    }
  } catch (const ordered_json::exception& e) {
    throw AppError::json(e.what());
  }
  {
    // Load, change and save share one hold of the lock; releasing it in between would let another
    // append be overwritten.
    std::lock_guard lock(store_lock());
    RunStore store = load_unlocked(project_id);
    store.runs.push_back(std::move(run));
    // With 101 runs, end - 100 is the second element, so the oldest one is erased. A longer stored
    // list is cut to 100 in the same step.
    if (store.runs.size() > kMaxRuns)
      store.runs.erase(store.runs.begin(), store.runs.end() - static_cast<long>(kMaxRuns));
    // Encoding finishes before the save starts, so a failure to encode leaves the file as it was.
    const std::string bytes = serialise(store);
    if (auto ok = fsutil::save_with_backup(store_path(project_id), bytes); !ok)
      throw std::move(ok.error());
  }
  // The lock is already released, so a handler that lists the runs does not deadlock. Events of
  // two racing appends may therefore arrive in another order than the file holds them.
  if (emit) emit(kRunEvent, payload);
}

std::vector<WorkflowRun> list_runs(std::string_view project_id,
                                   std::optional<std::uint64_t> limit) {
  std::vector<WorkflowRun> runs = load_store(project_id).runs;
  std::reverse(runs.begin(), runs.end());
  // The comparison is made in 64 bits before the cast, so a huge limit cannot be cut short to a
  // small one. A limit of 0 gives an empty list, and one above the run count changes nothing.
  if (limit && *limit < runs.size()) runs.resize(static_cast<std::size_t>(*limit));
  return runs;
}

}  // namespace zorv::workflows
