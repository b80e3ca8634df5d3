// The task operations on a list in memory: a state table over advance, start_step, complete_step,
// interrupt_task, request_cancel and delete_task (statuses before and after, summary, answer,
// whether the list must be written), then pruning and the lookups by source turn.

#include "tasks/task_rules.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "json/json.hpp"

namespace zorv::tasks {
namespace {

// Differs from kThen, the time that task_of gives its records, so a changed updatedAt or startedAt
// can be told from one left alone.
constexpr std::string_view kNow = "2026-05-01T10:00:00.5+00:00";
constexpr std::string_view kThen = "2026-04-01T09:00:00+00:00";

// One letter per step status keeps the table rows short. A status outside the five gives '?',
// which no expected text contains, so it shows up as a mismatch.
char code(const std::string& status) {
  if (status == "pending") return 'p';
  if (status == "running") return 'r';
  if (status == "done") return 'd';
  if (status == "error") return 'e';
  if (status == "skipped") return 's';
  return '?';
}
// The inverse of code() for the five letters. Any other letter falls to the default and becomes
// "skipped", so a mistyped letter in a row's starting steps isn't reported.
std::string status_of(char c) {
  switch (c) {
    case 'p': return "pending";
    case 'r': return "running";
    case 'd': return "done";
    case 'e': return "error";
    default: return "skipped";
  }
}

// Task "t" with one step per code ("s1", "s2" ...; titles "Step 1" ...), `blocking` marks 'b'.
TaskRecord task_of(const std::string& status, bool cancel, const std::string& steps,
                   const std::string& blocking = "") {
  TaskRecord t;
  t.id = "t";
  t.project_id = "p";
  t.title = "T";
  t.status = status;
  t.cancel_requested = cancel;
  t.created_at = t.updated_at = std::string(kThen);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    TaskStepRecord s;
    s.id = "s" + std::to_string(i + 1);
    s.n = static_cast<std::uint32_t>(i + 1);
    // The second step gets a title of its own, so that "Stopped at step 2 (Render): timeout" shows
    // both the number and the title being used.
    s.title = i == 1 ? "Render" : "Step " + std::to_string(i + 1);
    s.action = "a";
    s.status = status_of(steps[i]);
    // A running step carries a start time, as it would after advance, which gives interrupt
    // something to clear.
    if (s.status == "running") s.started_at = std::string(kThen);
    // The marks may be shorter than the steps, and steps beyond them don't block: "-b" on "drpp"
    // marks only the second step.
    s.blocking = i < blocking.size() && blocking[i] == 'b';
    t.steps.push_back(s);
  }
  return t;
}

// Reads the steps back as letters, so a row can compare all statuses at once, in step order.
std::string codes(const TaskRecord& t) {
  std::string out;
  for (const TaskStepRecord& s : t.steps) out += code(s.status);
  return out;
}

enum class Op { Advance, Start, CompleteOk, CompleteFail, Interrupt, Cancel, Delete };

struct Outcome {
  std::string answer;  // "run s2", "done", "stopped: <reason>", "task", "none", "error: <text>"
  bool write = false;
};

// Calls one operation on task "t" and reduces its differing answers to an Outcome, so that a
// single table can cover them all. The step argument matters only to the start and complete
// operations; the others ignore it.
Outcome run(Op op, std::vector<TaskRecord>& list, const std::string& step) {
  try {
    switch (op) {
      case Op::Advance: {
        auto c = advance(list, "t", kNow);
        using K = AdvanceDirective::Kind;
        // The step is looked at only for the Run kind; the other two kinds are told apart before
        // the reason is used.
        if (c.answer.kind == K::Run) return {"run " + c.answer.step->id, c.write};
        if (c.answer.kind == K::Done) return {"done", c.write};
        // The reason can be empty, which leaves the bare "stopped: " seen in rows where a step is
        // still running or the task had been cancelled before.
        return {"stopped: " + c.answer.reason, c.write};
      }
      case Op::Start: return {"task", start_step(list, "t", step, kNow).write};
      case Op::CompleteOk: return {"task", complete_step(list, "t", step, true, "fine", std::nullopt, kNow).write};
      case Op::CompleteFail:
        return {"task", complete_step(list, "t", step, false, "timeout", std::nullopt, kNow).write};
      case Op::Interrupt: {
        auto c = interrupt_task(list, "t", kNow);
        // Interrupt may answer with no task, as it does for a task that is already interrupted or
        // done; that is distinct from a task returned without a need to write.
        return {c.answer ? "task" : "none", c.write};
      }
      case Op::Cancel: return {"task", request_cancel(list, "t", kNow).write};
      // Unlike the other operations, delete_task returns only whether the list must be written, so
      // "task" here is just a filler.
      case Op::Delete: return {"task", delete_task(list, "t", kNow)};
    }
  } catch (const AppError& e) {
    // The false is supplied here and not by the operation, but it still makes the table check that
    // a refused call left the record as it was.
    return {"error: " + e.message(), false};
  }
  return {};
}

// Without a cancel request, advance starts the next pending step even while another runs. With
// one, it starts nothing new: it repeats the single running step, refuses if two are running, and
// otherwise settles the task as cancelled, turning pending steps into skipped ones and clearing
// the request. A blocking failure skips the pending steps and settles as error, unless a cancel
// was requested, which wins.
TEST(TaskOperations, StateTable) {
  // An empty want_summary means the summary must stay as it was. The counts in a summary follow
  // the step letters: "dess" gives 1 of 4 completed, 1 failed and 2 skipped, while "ded", with
  // nothing skipped, gets the "Finished with" wording. In a cancelled summary a failed step is in
  // neither count, so "es" reads 0 of 2 completed, 1 skipped.
  const struct {
    const char* what;
    std::string status;
    bool cancel;
    std::string steps, blocking;
    Op op;
    std::string step;
    std::string want_status, want_steps, want_summary;
    bool want_cancel;
    Outcome want;
  } cases[] = {
      {"advance starts the first pending step", "running", false, "ppp", "", Op::Advance, "", "running", "rpp", "", false, {"run s1", true}},
      {"advance again starts the next one too", "running", false, "rpp", "", Op::Advance, "", "running", "rrp", "", false, {"run s2", true}},
      {"advance resumes an interrupted task", "interrupted", false, "dpp", "", Op::Advance, "", "running", "drp", "", false, {"run s2", true}},
      {"advance settles all done", "running", false, "ddd", "", Op::Advance, "", "done", "ddd", "All 3 steps completed.", false, {"done", true}},
      {"advance with the last step running writes anyway", "running", false, "ddr", "", Op::Advance, "", "running", "ddr", "", false, {"stopped: ", true}},
      {"advance settles with a failure", "running", false, "ded", "", Op::Advance, "", "error", "ded", "Finished with 1 of 3 steps failing.", false, {"stopped: Finished with 1 of 3 steps failing.", true}},
      {"advance settles failed and skipped", "running", false, "dess", "", Op::Advance, "", "error", "dess", "Stopped early: 1 of 4 steps completed, 1 failed, 2 skipped.", false, {"stopped: Stopped early: 1 of 4 steps completed, 1 failed, 2 skipped.", true}},
      {"advance on a task without steps", "running", false, "", "", Op::Advance, "", "done", "", "All 0 steps completed.", false, {"done", true}},
      {"advance on done writes nothing", "done", false, "dd", "", Op::Advance, "", "done", "dd", "", false, {"done", false}},
      {"advance on cancelled writes nothing", "cancelled", false, "ds", "", Op::Advance, "", "cancelled", "ds", "", false, {"stopped: ", false}},
      {"advance with cancel and one running step", "running", true, "drp", "", Op::Advance, "", "running", "drp", "", true, {"run s2", false}},
      {"advance with cancel and two running steps", "running", true, "rrp", "", Op::Advance, "", "running", "rrp", "", true, {"error: task t has multiple running steps", false}},
      {"advance with cancel and nothing running", "running", true, "dpp", "", Op::Advance, "", "cancelled", "dss", "Cancelled: 1 of 3 steps completed, 2 skipped.", false, {"stopped: Cancelled: 1 of 3 steps completed, 2 skipped.", true}},
      {"start_step of a pending step", "interrupted", false, "pp", "", Op::Start, "s2", "interrupted", "pr", "", false, {"task", true}},
      {"start_step of a done step writes anyway", "running", false, "dp", "", Op::Start, "s1", "running", "dp", "", false, {"task", true}},
      {"start_step of an unknown step", "running", false, "dp", "", Op::Start, "s9", "running", "dp", "", false, {"error: step s9 not found in task t", false}},
      {"complete the running step", "running", false, "drp", "", Op::CompleteOk, "s2", "running", "ddp", "", false, {"task", true}},
      {"complete the last step settles", "running", false, "ddr", "", Op::CompleteOk, "s3", "done", "ddd", "All 3 steps completed.", false, {"task", true}},
      {"complete a skipped step", "running", false, "sr", "", Op::CompleteOk, "s1", "running", "dr", "", false, {"task", true}},
      {"complete under cancel settles cancelled", "running", true, "drp", "", Op::CompleteOk, "s2", "cancelled", "dds", "Cancelled: 2 of 3 steps completed, 1 skipped.", false, {"task", true}},
      {"blocking failure stops the task", "running", false, "drpp", "-b", Op::CompleteFail, "s2", "error", "dess", "Stopped at step 2 (Render): timeout", false, {"task", true}},
      {"blocking failure on a settled task", "cancelled", false, "drs", "-b", Op::CompleteFail, "s2", "error", "des", "Stopped at step 2 (Render): timeout", false, {"task", true}},
      {"non-blocking failure leaves the rest", "running", false, "drpp", "", Op::CompleteFail, "s2", "running", "depp", "", false, {"task", true}},
      {"non-blocking failure of the last step", "running", false, "dr", "", Op::CompleteFail, "s2", "error", "de", "Finished with 1 of 2 steps failing.", false, {"task", true}},
      {"blocking failure under cancel is a cancel", "running", true, "rp", "b", Op::CompleteFail, "s1", "cancelled", "es", "Cancelled: 0 of 2 steps completed, 1 skipped.", false, {"task", true}},
      {"complete an error step writes nothing", "running", false, "ep", "", Op::CompleteOk, "s1", "running", "ep", "", false, {"task", false}},
      {"complete a done step without spec writes nothing", "running", false, "dp", "", Op::CompleteFail, "s1", "running", "dp", "", false, {"task", false}},
      {"complete on an unknown step", "running", false, "p", "", Op::CompleteOk, "x", "running", "p", "", false, {"error: step x not found in task t", false}},
      {"interrupt puts running steps back", "running", false, "drr", "", Op::Interrupt, "", "interrupted", "dpp", "", false, {"task", true}},
      {"interrupt twice", "interrupted", false, "dp", "", Op::Interrupt, "", "interrupted", "dp", "", false, {"none", false}},
      {"interrupt a done task", "done", false, "d", "", Op::Interrupt, "", "done", "d", "", false, {"none", false}},
      {"interrupt under cancel with a running step", "running", true, "rr", "", Op::Interrupt, "", "running", "rr", "", true, {"task", false}},
      {"interrupt under cancel settles", "running", true, "dp", "", Op::Interrupt, "", "cancelled", "ds", "Cancelled: 1 of 2 steps completed, 1 skipped.", false, {"task", true}},
      {"cancel a running task", "running", false, "rp", "", Op::Cancel, "", "running", "rp", "", true, {"task", true}},
      {"cancel twice", "running", true, "rp", "", Op::Cancel, "", "running", "rp", "", true, {"task", false}},
      {"cancel an interrupted task", "interrupted", false, "pp", "", Op::Cancel, "", "interrupted", "pp", "", false, {"task", false}},
      {"cancel a done task", "done", false, "d", "", Op::Cancel, "", "done", "d", "", false, {"task", false}},
      {"delete a live task", "running", false, "rp", "", Op::Delete, "", "running", "rp", "", true, {"task", true}},
      {"delete a settled task", "done", false, "d", "", Op::Delete, "", "done", "d", "", false, {"task", true}},
  };
  for (const auto& c : cases) {
    // A settled record stands in front of the one under test, so an operation that took the first
    // record instead of matching the id would be caught.
    std::vector<TaskRecord> list{task_of("done", false, "d"), task_of(c.status, c.cancel, c.steps, c.blocking)};
    list[0].id = "other";
    // A full copy taken before the call. It gives the summary to expect when none is named, and
    // shows whether an operation touched the record. Some calls ask for a write without a change,
    // such as start_step on a done step, and the date is not checked for those.
    const TaskRecord before = list[1];
    const Outcome got = run(c.op, list, c.step);
    EXPECT_EQ(got.answer, c.want.answer) << c.what;
    EXPECT_EQ(got.write, c.want.write) << c.what;
    const TaskRecord& after = list[1];
    EXPECT_EQ(after.status, c.want_status) << c.what;
    EXPECT_EQ(codes(after), c.want_steps) << c.what;
    EXPECT_EQ(after.summary.value_or(""), c.want_summary.empty() ? before.summary.value_or("") : c.want_summary) << c.what;
    EXPECT_EQ(after.cancel_requested, c.want_cancel) << c.what;
    TaskRecord untouched = task_of("done", false, "d");
    untouched.id = "other";
    // Compares the whole neighbour record, dates included, so no operation may touch a task other
    // than its own.
    EXPECT_EQ(list[0], untouched) << c.what;
    // A change that is not written must not have touched the record; a written one is dated now.
    if (!c.want.write) EXPECT_EQ(after, before) << c.what;
    else if (after != before) EXPECT_EQ(after.updated_at, kNow) << c.what;
  }
}

// Follows the fields that the letters of the table can't show: start and finish times, empty
// details, and when an undo spec is taken.
TEST(TaskOperations, TimesDetailsAndUndoSpecs) {
  std::vector<TaskRecord> list{task_of("running", false, "ppp")};
  auto run1 = advance(list, "t", kNow);
  EXPECT_EQ(run1.answer.step->started_at, kNow);
  EXPECT_EQ(run1.answer.task.updated_at, kNow) << "updatedAt equals the startedAt it sets";
  // The answer must show the step after the change. A copy made before the status and start time
  // were set would differ from the list here.
  EXPECT_EQ(*run1.answer.step, list[0].steps[0]) << "the directive shows the written state";

  const types::ActionUndoSpec spec{"delete_note", types::FreeJson(), "Note removed"};
  // Passes a spec together with a failure, to show that only a successful step keeps one. The step
  // isn't blocking, so s2 stays pending and can be completed below.
  auto failed = complete_step(list, "t", "s1", false, "", spec, kNow);
  EXPECT_EQ(failed.answer.steps[0].detail, "") << "an empty detail is present";
  EXPECT_FALSE(failed.answer.steps[0].undo_spec) << "a failure drops the undo spec";
  EXPECT_EQ(failed.answer.steps[0].finished_at, kNow);

  // A done step takes an undo spec once, later than its outcome.
  ASSERT_TRUE(complete_step(list, "t", "s2", true, "ok", std::nullopt, kNow).write);
  EXPECT_FALSE(list[0].steps[1].undo_spec);
  // A second completion of a done step is let through for one purpose, to add the undo spec it
  // lacks. The record is dated anew, but the step keeps its first finish time.
  EXPECT_TRUE(complete_step(list, "t", "s2", true, "ok", spec, "later").write);
  EXPECT_EQ(list[0].steps[1].undo_spec, spec);
  EXPECT_EQ(list[0].updated_at, "later");
  EXPECT_EQ(list[0].steps[1].finished_at, kNow) << "the outcome's time stays";
  const types::ActionUndoSpec other{"x", types::FreeJson(), "y"};
  // Once a spec is there, a different one is ignored and nothing is written, so repeating a
  // completion can't replace how the step is undone.
  EXPECT_FALSE(complete_step(list, "t", "s2", true, "ok", other, "later2").write);
  EXPECT_EQ(list[0].steps[1].undo_spec, spec);

  // Interrupt clears startedAt; advance restarts the step.
  std::vector<TaskRecord> two{task_of("running", false, "dr")};
  interrupt_task(two, "t", kNow);
  EXPECT_FALSE(two[0].steps[1].started_at);
  // The interrupted step is pending again, so advance picks it and gives it a new start time, and
  // the task returns to running.
  EXPECT_EQ(advance(two, "t", "again").answer.step->started_at, "again");
  EXPECT_EQ(two[0].status, "running");

  // A task id matches exactly, the first in file order; unknown ids.
  std::vector<TaskRecord> dup{task_of("running", false, "p"), task_of("running", false, "p")};
  advance(dup, "t", kNow);
  // Both records have the id "t", but only the first moves on: "r" from the first and "p" from the
  // second.
  EXPECT_EQ(codes(dup[0]) + codes(dup[1]), "rp");
  // The unary plus turns each lambda into a plain function pointer. Without it the three would
  // have different types, and the braced list could not be deduced. "T" is in the list because ids
  // are matched with regard to case.
  for (auto call : {+[](std::vector<TaskRecord>& l) { (void)advance(l, "T", kNow); },
                    +[](std::vector<TaskRecord>& l) { (void)interrupt_task(l, "nope", kNow); },
                    +[](std::vector<TaskRecord>& l) { (void)request_cancel(l, "nope", kNow); }}) {
    try {
      call(dup);
      // Reached only when the call returns normally. It records a failure without throwing, so the
      // loop goes on to the next call.
      ADD_FAILURE() << "an unknown task must fail";
    } catch (const AppError& e) {
      EXPECT_TRUE(e.message().starts_with("task ")) << e.message();
      EXPECT_TRUE(e.message().ends_with(" not found")) << e.message();
    }
  }
  // Delete differs here from the three calls above, which throw for an unknown id: the task being
  // gone already is the wanted result, so there is just nothing to write.
  EXPECT_FALSE(delete_task(dup, "nope", kNow)) << "deleting an unknown task succeeds unchanged";
  EXPECT_TRUE(delete_task(dup, "t", kNow));
  // The task was still running, so deleting hides it and also requests a cancel. The record stays
  // in the list; removal is left to pruning.
  EXPECT_TRUE(dup[0].dismissed && dup[0].cancel_requested);
  EXPECT_FALSE(delete_task(dup, "t", kNow)) << "a second delete changes nothing";
}

// A record without steps, for tests that look only at status, source turn and dismissal. All of
// them get the same dates, so their age is told by their place in the list alone.
TaskRecord sourced(std::string id, std::string status, std::optional<std::string> message,
                   std::optional<std::string> thread, bool dismissed = false) {
  TaskRecord t = task_of(status, false, "");
  t.id = std::move(id);
  t.source_message_id = std::move(message);
  t.source_thread_id = std::move(thread);
  t.dismissed = dismissed;
  return t;
}

// The list is cut down towards 12 records, oldest first, but only settled ones that are neither
// dismissed nor protected may go. If too few qualify, the list stays longer than 12.
TEST(TaskPruning, KeepsLiveDismissedAndProtectedRecords) {
  std::vector<TaskRecord> list;
  // Thirteen records are one over the limit, so exactly d0 has to go.
  for (int i = 0; i < 13; ++i) list.push_back(sourced("d" + std::to_string(i), "done", std::nullopt, std::nullopt));
  prune_terminal_tasks(list, {});
  EXPECT_EQ(list.size(), 12u);
  EXPECT_EQ(list.front().id, "d1") << "the oldest done record goes";

  // Protected turns (an absent thread counts as "general"), dismissed and live records stay.
  std::vector<TaskRecord> kept{sourced("a", "done", "m1", std::nullopt), sourced("b", "error", "m2", "th"),
                               sourced("c", "cancelled", std::nullopt, std::nullopt, true),
                               sourced("d", "running", std::nullopt, std::nullopt),
                               sourced("e", "interrupted", std::nullopt, std::nullopt)};
  for (int i = 0; i < 8; ++i) kept.push_back(sourced("x" + std::to_string(i), "done", std::nullopt, std::nullopt, true));
  // Each pair is thread first, then message. Record "a" has no thread and is matched by the
  // "general" pair.
  const ProtectedSources protected_set{{"general", "m1"}, {"th", "m2"}};
  prune_terminal_tasks(kept, protected_set);
  // Five named records and eight dismissed ones make 13, one too many, yet each is live, dismissed
  // or protected.
  EXPECT_EQ(kept.size(), 13u) << "nothing qualifies";
  kept.push_back(sourced("young", "done", "m3", std::nullopt));
  prune_terminal_tasks(kept, protected_set);
  // Of the 14 records only "young" may go, so pruning stops at 13. Twelve of the 14 are settled,
  // which alone wouldn't exceed the limit, so live records count towards it too.
  EXPECT_EQ(kept.size(), 13u);
  EXPECT_EQ(kept.back().id, "x7") << "the younger unprotected record went, the protected one stayed";
  kept.push_back(sourced("live", "running", std::nullopt, std::nullopt));
  prune_terminal_tasks(kept, protected_set);
  // The added record is live, so nothing qualifies and the list grows to 14.
  EXPECT_EQ(kept.size(), 14u);
  // The same message in another thread is not protected.
  std::vector<TaskRecord> other = kept;
  // Message "m1" stays the same and only the thread changes, which is enough to lose the
  // protection; "a" is then the one record that may go.
  other[0].source_thread_id = "elsewhere";
  prune_terminal_tasks(other, protected_set);
  EXPECT_EQ(other.size(), 13u);
  EXPECT_EQ(other.front().id, "b");
}

TEST(TaskSources, LookupAndExecutionKeys) {
  TaskRecord t = task_of("running", false, "dpes");
  t.source_message_id = "m";
  // Keys are given for the done and the failed step but not for the pending s2 or the skipped s4.
  // The number in a key comes from the step's id, so the gap stays.
  EXPECT_EQ(task_execution_keys(t), (std::vector<std::string>{"task:t:s1", "task:t:s3"}));
  EXPECT_TRUE(task_execution_keys(task_of("running", false, "pp")).empty());

  // Both records have message "m" but different threads, so the thread has to decide between them.
  const std::vector<TaskRecord> list{t, sourced("u", "error", "m", "th2")};
  const struct {
    std::string message;
    std::optional<std::string> thread;
    std::optional<std::size_t> want;
  } cases[] = {
      {"m", std::nullopt, 0}, {"m", "general", 0}, {"m", "th2", 1}, {"m", "other", std::nullopt},
      {"M", std::nullopt, std::nullopt},
  };
  // The result is a position in the list, or nothing. An absent thread and "general" find the same
  // record, and "M" finds none because case counts.
  for (const auto& c : cases) EXPECT_EQ(find_for_source(list, c.message, c.thread), c.want) << c.message << c.thread.value_or("-");

  // Two records share the message, yet this isn't refused as ambiguous, since only the first is in
  // the general thread.
  auto found = execution_for_source(list, "m", std::nullopt);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->task_plan_valid);
  EXPECT_EQ(found->execution_keys, task_execution_keys(t));
  EXPECT_FALSE(execution_for_source(list, "none", std::nullopt));
  TaskRecord invalid = sourced("i", "error", "mi", std::nullopt, true);
  invalid.invalid_plan = true;
  // The record is found although it is dismissed, so a turn whose plan was invalid can be told
  // from a turn that never had a task, which gives an empty result.
  auto invalid_found = execution_for_source({invalid}, "mi", "general");
  ASSERT_TRUE(invalid_found);
  EXPECT_FALSE(invalid_found->task_plan_valid);
  EXPECT_TRUE(invalid_found->execution_keys.empty());
  try {
    (void)execution_for_source({t, t}, "m", "general");
    ADD_FAILURE() << "two records of one turn must refuse";
  } catch (const AppError& e) {
    // Two matches are refused instead of the first being taken, unlike the operations that look a
    // task up by its id.
    EXPECT_EQ(e.message(), "request rejected (409): That assistant turn maps to more than one durable task.");
  }
}

}  // namespace
}  // namespace zorv::tasks
