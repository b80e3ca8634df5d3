/*
 * Writes an AdvanceDirective by hand because the members that appear depend on its kind.
 */
#include "tasks/task_records.hpp"

namespace zorv::json {

void Describe<tasks::AdvanceDirective>::write_json(Writer& w, const tasks::AdvanceDirective& v) {
  using Kind = tasks::AdvanceDirective::Kind;
  w.begin_object();
  w.key("kind");
  w.write_string(v.kind == Kind::Run ? "run" : v.kind == Kind::Done ? "done" : "stopped");
  w.key("task");
  ::zorv::json::write(w, v.task);
  // Testing the optional too means that a Run without a step omits the key and does not
  // dereference an empty value.
  if (v.kind == Kind::Run && v.step) {
    w.key("step");
    ::zorv::json::write(w, *v.step);
  }
  if (v.kind == Kind::Stopped) {
    w.key("reason");
    w.write_string(v.reason);
  }
  w.end_object();
}

}  // namespace zorv::json
