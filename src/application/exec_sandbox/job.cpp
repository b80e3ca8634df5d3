/*
 * Converts a job between its record and compact JSON, and turns the worker's outcome into the one
 * line the parent searches for. A single field table serves both directions: Describe at the end
 * hands it to the JSON reader and writer, and read_job and write_job rest on that. For the
 * outcome, result_line wraps result_object, and the parent's parser depends on the key names and
 * kind strings chosen there.
 */
#include "exec_sandbox/job.hpp"

#include <type_traits>

namespace zorv::exec_sandbox {

namespace {

// Each string is the JSON key of its member, so renaming one changes what the parent and the
// worker must agree on.
struct JobTable {
  static constexpr std::string_view name = "Job";
  static constexpr auto fields = json::field_table(
      json::field("script", &Job::script), json::field("project_id", &Job::project_id),
      json::field("board", &Job::board), json::field("board_error", &Job::board_error),
      json::field("looks", &Job::looks), json::field("looks_error", &Job::looks_error),
      json::field("planner_posts", &Job::planner_posts), json::field("now", &Job::now),
      json::field("budget_ms", &Job::budget_ms));
};

}  // namespace

std::expected<Job, json::JsonError> read_job(std::string_view text) {
  return json::from_text<Job>(text);
}

std::string write_job(const Job& job) { return json::to_compact(job); }

nlohmann::ordered_json result_object(const Outcome& outcome) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Success>) {
          // ordered_json keeps insertion order, so every branch has to insert its keys
          // alphabetically by hand.
          o["logs"] = v.logs;
          o["ok"] = true;
          o["result"] = nlohmann::ordered_json(v.value);
        } else if constexpr (std::is_same_v<T, Timeout>) {
          o["kind"] = "timeout";
          o["ok"] = false;
        } else if constexpr (std::is_same_v<T, ScriptError>) {
          o["kind"] = "script_error";
          o["message"] = v.message;
          o["ok"] = false;
        } else {
          o["kind"] = "output_too_large";
          o["ok"] = false;
          o["size"] = v.size;
        }
      },
      outcome);
  return o;
}

std::string result_line(const Outcome& outcome) {
  std::string line(kResultPrefix);
  line += json::dump_compact(result_object(outcome));
  line += '\n';
  return line;
}

}  // namespace zorv::exec_sandbox

namespace zorv::json {
void Describe<exec_sandbox::Job>::read_json(Reader& r, exec_sandbox::Job& out) {
  read_table<exec_sandbox::JobTable>(r, out);
}
void Describe<exec_sandbox::Job>::write_json(Writer& w, const exec_sandbox::Job& v) {
  write_table<exec_sandbox::JobTable>(w, v);
}
}  // namespace zorv::json
