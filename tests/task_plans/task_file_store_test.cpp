// The file task store: the task-file transaction (guard, organisation and incarnation checks),
// creation from plans and drafts with dedupe and pruning, operations through the file, failed
// and torn writes, recovery from backups, and concurrent drivers.

#include "task_plans/task_file_store.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/org_fixture.hpp"
#include "json/json.hpp"
#include "registry/origin_guards.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "store/identity.hpp"
#include "support/crash_harness.hpp"
#include "support/error_text.hpp"
#include "support/file_bytes.hpp"
#include "tasks/task_rules.hpp"
#include "workspace/paths.hpp"

namespace zorv::task_plans {
namespace {

using tasks::TaskRecord;
using tasks::task_store::TaskOrigin;
using test::message_of;

// Checks a task store that keeps a project's tasks as one JSON list in a file. The tests call the
// store with an origin, made of an account generation and an organisation, and then read the file
// to compare what was written with what was answered. Some plant a list or raw bytes first, to
// give the store foreign, ambiguous or damaged content. Comparing bytes before and after shows
// that refused and no-change calls leave the file alone. The last tests make writes fail, crash an
// operation midway and let eight threads work on three shared tasks.
constexpr std::string_view kCreated = "2026-01-01T00:00:00Z";
// The task block sits inside prose, as in a chat reply. Several tests address its three steps by
// index, so their number and order matter.
const std::string kPlan =
    R"(Here is the plan. <task>{"title":"Launch","steps":[{"title":"Look","action":"create_look"},)"
    R"({"title":"Render","action":"render","blocking":true},{"title":"Shots","action":"add_shots"}]}</task>)";
// One text covers each kind of ownership mismatch, so it does not tell whether the project, the
// organisation or the creation time differed.
const std::string kForeign = "request rejected (409): That task belongs to a different workspace or project incarnation.";

// Works on the task file directly as well as through the store: on_disk parses what was written,
// and plant replaces the whole list in the store's own pretty form, so a test can start from
// records that no store call made.
class TaskFileStoreTest : public test::OrgFixture {
 protected:
  TaskFileStoreTest() { arrange("o1"); }

  static TaskOrigin o1() { return {kGeneration, "o1"}; }
  static std::filesystem::path file(const std::string& project = "p1") {
    auto p = task_file_path(project);
    EXPECT_TRUE(p);
    return *p;
  }
  // Content that does not parse is reported as a test failure and then answered as an empty list,
  // so the test carries on.
  static std::vector<TaskRecord> on_disk(const std::string& project = "p1") {
    auto t = json::from_text<std::vector<TaskRecord>>(test::slurp(file(project)));
    EXPECT_TRUE(t) << test::slurp(file(project));
    return t ? *t : std::vector<TaskRecord>{};
  }
  // By default the record belongs to p1 in o1 with the matching creation time, so it passes the
  // ownership check until a test changes a field. It names no source message, so no protected turn
  // can cover it.
  static TaskRecord done_task(int i, const std::string& project = "p1",
                              std::optional<std::string> org = "o1") {
    TaskRecord t;
    t.id = "old" + std::to_string(i);
    t.project_id = project;
    t.org_id = std::move(org);
    t.project_created_at = std::string(kCreated);
    t.title = "Old";
    t.status = "done";
    t.created_at = t.updated_at = "2026-01-02T00:00:00+00:00";
    return t;
  }
  static void plant(const std::vector<TaskRecord>& list, const std::string& project = "p1") {
    test::spit(file(project), json::to_pretty(list));
  }

  FileTaskStore store_;
};

// A project without a task file reads as an empty list, and a turn without a record as no
// execution keys; neither is an error.
TEST_F(TaskFileStoreTest, EmptyProjectsAndTheFileForm) {
  EXPECT_TRUE(store_.load_tasks("p1", o1()).empty());
  EXPECT_FALSE(store_.execution_keys_for_source("p1", "m1", std::nullopt, o1()));
  EXPECT_FALSE(std::filesystem::exists(file())) << "reading creates no file";
  EXPECT_EQ(file().filename(), "tasks.json");
  EXPECT_EQ(file().parent_path(), workspace::chat_history_path("p1")->parent_path());

  auto made = store_.create_task("p1", kPlan, "m1", std::nullopt, o1());
  ASSERT_TRUE(made);
  EXPECT_EQ(made->org_id, "o1");
  EXPECT_EQ(made->project_created_at, kCreated);
  // Comparing bytes rather than parsed records makes a change of indentation or key order fail
  // here, although the list would still load.
  EXPECT_EQ(test::slurp(file()), json::to_pretty(std::vector<TaskRecord>{*made})) << "pretty, two spaces";
  EXPECT_EQ(store_.load_tasks("p1", o1()), std::vector<TaskRecord>{*made});

  // A project outside any organisation: nothing active, no orgId in its records.
  arrange(std::nullopt);
  auto free = store_.create_task("p3", kPlan, "m1", std::nullopt, {kGeneration, std::nullopt});
  ASSERT_TRUE(free);
  EXPECT_FALSE(free->org_id);
  EXPECT_EQ(store_.load_tasks("p3", {kGeneration, std::nullopt}).size(), 1u);
}

// For each bad origin the expected text comes from the registry's own guard, and the store must
// answer the same words, so it may neither wrap nor reword a refusal.
TEST_F(TaskFileStoreTest, GuardRefusalsPassUnchanged) {
  const std::string stale = account_boundary::kRefusal;
  const std::string session = "request rejected (403): " + std::string(registry::kSessionWorkspaceChanged);
  const struct {
    const char* what;
    std::string project;
    TaskOrigin origin;
  } cases[] = {
      {"generation moved", "p1", {kGeneration - 1, "o1"}},
      {"organisation switched", "p1", {kGeneration, "o2"}},
      {"no organisation expected", "p1", {kGeneration, std::nullopt}},
      {"project in another organisation", "p2", {kGeneration, "o1"}},
      {"unknown project", "p9", {kGeneration, "o1"}},
  };
  for (const auto& c : cases) {
    const std::string want = message_of([&] {
      auto w = registry::begin_project_origin_command_at(c.project, c.origin.generation,
                                                         c.origin.org_id ? std::optional<std::string_view>(*c.origin.org_id) : std::nullopt);
      // The guard returns its error while message_of reads a thrown one, so it is thrown here to
      // get its text.
      if (!w) throw w.error();
    });
    // This checks the table itself: if the guard accepted a case, the comparisons below would also
    // hold for calls that all succeeded.
    ASSERT_NE(want, "(no error)") << c.what;
    EXPECT_EQ(message_of([&] { store_.load_tasks(c.project, c.origin); }), want) << c.what;
    EXPECT_EQ(message_of([&] { store_.create_task(c.project, kPlan, "m", std::nullopt, c.origin); }), want) << c.what;
    EXPECT_EQ(message_of([&] { store_.advance(c.project, "t", c.origin); }), want) << c.what;
    // A refused call must not leave an account write open behind it.
    EXPECT_EQ(account_boundary::active_writes_for_testing(), 0u) << c.what;
  }
  // The loop takes its expected texts from the guard, so two of them are also held against the
  // named constants.
  EXPECT_EQ(message_of([&] { store_.load_tasks("p1", {kGeneration - 1, "o1"}); }), stale);
  EXPECT_EQ(message_of([&] { store_.load_tasks("p1", {kGeneration, "o2"}); }), session);
  EXPECT_FALSE(std::filesystem::exists(file()));
}

// One record that fails a single ownership check blocks the whole file, including work on the
// intact task beside it.
TEST_F(TaskFileStoreTest, ForeignRecordRefusesEveryOperationAndKeepsTheBytes) {
  auto made = store_.create_task("p1", kPlan, "m1", std::nullopt, o1());
  ASSERT_TRUE(made);
  std::vector<TaskRecord> list = on_disk();
  const struct {
    const char* what;
    void (*change)(TaskRecord&);
  } foreign[] = {
      {"another incarnation", [](TaskRecord& t) { t.project_created_at = "2026-03-03T00:00:00Z"; }},
      {"another project", [](TaskRecord& t) { t.project_id = "p2"; }},
      {"another organisation", [](TaskRecord& t) { t.org_id = "o2"; }},
      {"no organisation", [](TaskRecord& t) { t.org_id.reset(); }},
  };
  for (const auto& f : foreign) {
    std::vector<TaskRecord> planted = list;
    // The intact task stays first and the foreign record goes last, so a check that looked only at
    // the requested task would miss it.
    planted.push_back(done_task(1));
    f.change(planted.back());
    plant(planted);
    const std::string bytes = test::slurp(file());
    const std::string& id = made->id;
    const std::string& step = made->steps[0].id;
    // The ids belong to the intact task, so a "not found" error cannot take the place of the
    // refusal. The two reads are held to the same rule as the changes.
    for (auto op : std::vector<std::function<void()>>{
             [&] { store_.load_tasks("p1", o1()); },
             [&] { store_.execution_keys_for_source("p1", "m1", std::nullopt, o1()); },
             [&] { store_.create_task("p1", kPlan, "m2", std::nullopt, o1()); },
             [&] { store_.create_task_from_draft("p1", {"T", {}}, "swarm", o1()); },
             [&] { store_.advance("p1", id, o1()); },
             [&] { store_.start_step("p1", id, step, o1()); },
             [&] { store_.complete_step("p1", id, step, true, "", std::nullopt, o1()); },
             [&] { store_.interrupt_task("p1", id, o1()); },
             [&] { store_.request_cancel("p1", id, o1()); },
             [&] { store_.delete_task("p1", id, o1()); },
         })
      EXPECT_EQ(message_of(op), kForeign) << f.what;
    EXPECT_EQ(test::slurp(file()), bytes) << f.what;
  }
  // Without a source and without a plan the file is not even read.
  EXPECT_FALSE(store_.create_task("p1", "no plan here", std::nullopt, std::nullopt, o1()));
}

// A turn is a message id together with a thread id. Once a record holds that pair it decides the
// answer to later creates, whether it is live, invalid or dismissed.
TEST_F(TaskFileStoreTest, CreateDedupesByTurnAndRecordsInvalidPlansOnce) {
  auto first = store_.create_task("p1", kPlan, "m1", std::nullopt, o1());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->steps.size(), 3u);
  // The same turn answers its record whatever the text says now; "general" is the absent thread.
  EXPECT_EQ(store_.create_task("p1", "something else", "m1", "general", o1()), first);
  EXPECT_EQ(on_disk().size(), 1u);
  // Another thread is another turn; a bare JSON object is a plan too.
  auto second = store_.create_task("p1", R"({"title":"Bare","steps":[{"title":"A","action":"a"}]})", "m1", "th", o1());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->title, "Bare");
  EXPECT_EQ(second->source_thread_id, "th");

  // No usable plan: one invalid-plan record, answered as none, and the turn stays without a task.
  EXPECT_FALSE(store_.create_task("p1", "<task>{\"steps\":[]}</task>", "m2", std::nullopt, o1()));
  ASSERT_EQ(on_disk().size(), 3u);
  const TaskRecord invalid = on_disk().back();
  EXPECT_TRUE(invalid.invalid_plan && invalid.dismissed);
  EXPECT_EQ(invalid.title, "Invalid task plan");
  const std::string bytes = test::slurp(file());
  // Turn m2 already has its invalid-plan record, so even a good plan no longer gets a task there.
  EXPECT_FALSE(store_.create_task("p1", kPlan, "m2", std::nullopt, o1()));
  EXPECT_EQ(test::slurp(file()), bytes) << "nothing written the second time";
  // The lookup does answer here, with the plan marked not valid; a turn without a record gets no
  // answer at all.
  auto keys = store_.execution_keys_for_source("p1", "m2", std::nullopt, o1());
  ASSERT_TRUE(keys);
  EXPECT_FALSE(keys->task_plan_valid);

  // A deleted task still answers for its turn.
  store_.delete_task("p1", first->id, o1());
  // Deleting only marks the record. The same reply therefore finds it by its turn and gets the
  // dismissed task back instead of starting the work again.
  auto again = store_.create_task("p1", kPlan, "m1", std::nullopt, o1());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, first->id);
  EXPECT_TRUE(again->dismissed);

  // No source and no plan: none, nothing written.
  const std::string before = test::slurp(file());
  EXPECT_FALSE(store_.create_task("p1", "just prose", std::nullopt, std::nullopt, o1()));
  EXPECT_EQ(test::slurp(file()), before);

  // Two records of one turn (planted) refuse the execution lookup.
  std::vector<TaskRecord> two = on_disk();
  // The copy keeps the message and thread of the first record and changes only its id, so the file
  // still loads but the turn is ambiguous.
  two.push_back(two.front());
  two.back().id = "copy";
  plant(two);
  EXPECT_EQ(message_of([&] { store_.execution_keys_for_source("p1", "m1", "general", o1()); }),
            "request rejected (409): That assistant turn maps to more than one durable task.");
}

TEST_F(TaskFileStoreTest, OversizedPlanIsRefusedBeforeAnythingAndARetryWorks) {
  // The spaces bring the text to 1048577 bytes, one over the cap, without touching the task block.
  // The cap is inclusive: the text of exactly 1048576 bytes below is accepted.
  const std::string big = kPlan + std::string(kMaxPlanBytes + 1 - kPlan.size(), ' ');
  EXPECT_EQ(message_of([&] { store_.create_task("p1", big, "m1", std::nullopt, o1()); }),
            "request rejected (400): Task plan exceeds the 1048576-byte cap.");
  // Refused before the guard: even a stale generation gets the cap refusal.
  EXPECT_EQ(message_of([&] { store_.create_task("p1", big, "m1", std::nullopt, {0, "o1"}); }),
            "request rejected (400): Task plan exceeds the 1048576-byte cap.");
  EXPECT_FALSE(std::filesystem::exists(file()));
  const std::string exact = kPlan + std::string(kMaxPlanBytes - kPlan.size(), ' ');
  // The refusals left no record for turn m1; otherwise this create would be answered from it
  // instead of reading the plan.
  auto made = store_.create_task("p1", exact, "m1", std::nullopt, o1());
  ASSERT_TRUE(made);
  EXPECT_FALSE(made->invalid_plan);
}

// Adding a task trims finished records, oldest first, until the list is back at 12, and passes
// over protected turns. Twelve planted records and one new task make 13, so one must go: old0 is
// protected, which leaves old1.
TEST_F(TaskFileStoreTest, PruningOnAddWithProtectedTurns) {
  std::vector<TaskRecord> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back(done_task(i));
  twelve[0].source_message_id = "kept-turn";
  plant(twelve);

  std::vector<recovery::harness_recovery::ProjectIncarnation> asked;
  // Protection is given as pairs of thread and message. The planted record has no thread, so it
  // has to match under "general".
  FileTaskStore store([&](const recovery::harness_recovery::ProjectIncarnation& inc)
                          -> std::expected<tasks::ProtectedSources, AppError> {
    asked.push_back(inc);
    return tasks::ProtectedSources{{"general", "kept-turn"}};
  });
  // The account owner is part of what the lookup is asked with, so it must be set before the add.
  ASSERT_TRUE(identity::set_local_account_owner("user-9"));
  auto made = store.create_task("p1", kPlan, "m1", std::nullopt, o1());
  ASSERT_TRUE(made);
  std::vector<TaskRecord> now = on_disk();
  ASSERT_EQ(now.size(), 12u);
  EXPECT_EQ(now[0].id, "old0") << "the protected turn stays";
  EXPECT_EQ(now[1].id, "old2") << "the oldest unprotected done record went";
  EXPECT_EQ(now.back(), *made);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], (recovery::harness_recovery::ProjectIncarnation{"user-9", "o1", "p1", std::string(kCreated)}));

  // An invalid-plan record never pushes anything out; a draft's task does.
  EXPECT_FALSE(store.create_task("p1", "nothing", "m2", std::nullopt, o1()));
  // The invalid-plan record brings the list to 13. The draft's task below makes it 14, so that add
  // has to remove two.
  EXPECT_EQ(on_disk().size(), 13u);
  TaskRecord swarm = store.create_task_from_draft(
      "p1", {"Todo", {{"", "", types::FreeJson(nlohmann::json{{"role", "explore"}}), true}}}, "swarm", o1());
  EXPECT_EQ(swarm.driver, "swarm");
  EXPECT_EQ(swarm.steps.at(0).title, "") << "drafts are taken as given";
  EXPECT_FALSE(swarm.source_message_id);
  EXPECT_EQ(on_disk().size(), 12u) << "back to 12: two done records went";
  EXPECT_EQ(on_disk().back(), swarm);

  // A failed lookup fails the add before anything is written; reads never ask.
  const std::string bytes = test::slurp(file());
  // The store cannot tell which records may go without the protected turns, so the add fails with
  // the lookup's own error instead of pruning blindly.
  FileTaskStore failing([](const auto&) -> std::expected<tasks::ProtectedSources, AppError> {
    return std::unexpected(AppError::config("recovery store unreadable"));
  });
  EXPECT_EQ(message_of([&] { failing.create_task("p1", kPlan, "m3", std::nullopt, o1()); }), "recovery store unreadable");
  EXPECT_EQ(test::slurp(file()), bytes);
  EXPECT_EQ(failing.load_tasks("p1", o1()).size(), 12u);

  // A project without organisation never asks.
  arrange(std::nullopt);
  // The store with the failing lookup is used on purpose: had it asked, this create would have
  // failed.
  EXPECT_TRUE(failing.create_task("p3", kPlan, "m1", std::nullopt, {kGeneration, std::nullopt}));
}

TEST_F(TaskFileStoreTest, OperationsThroughTheFile) {
  auto made = store_.create_task("p1", kPlan, "m1", std::nullopt, o1());
  ASSERT_TRUE(made);
  const std::string id = made->id;
  auto run = store_.advance("p1", id, o1());
  ASSERT_EQ(run.kind, tasks::AdvanceDirective::Kind::Run);
  EXPECT_EQ(on_disk().at(0), run.task) << "the answer is the state written";
  // The step's start and the task's update must carry one timestamp; two separate readings of the
  // clock could differ.
  EXPECT_EQ(run.task.updated_at, run.step->started_at);

  // The third step is started by its id while the first is still running, so a task can have more
  // than one running step.
  TaskRecord started = store_.start_step("p1", id, made->steps[2].id, o1());
  EXPECT_EQ(started.steps[2].status, "running");
  TaskRecord failed = store_.complete_step("p1", id, made->steps[0].id, true, "ok", std::nullopt, o1());
  EXPECT_EQ(failed.steps[0].status, "done");
  EXPECT_EQ(on_disk().at(0), failed);
  EXPECT_EQ(store_.advance("p1", id, o1()).step->id, made->steps[1].id) << "steps 2 and 3 run now";

  // No-change paths leave the file's bytes alone.
  const std::string bytes = test::slurp(file());
  // The first cancel request is a real change, and its bytes become the new baseline. Repeating
  // it, or deleting an unknown task, must leave them as they are.
  EXPECT_EQ(store_.request_cancel("p1", id, o1()).cancel_requested, true);
  const std::string cancelled = test::slurp(file());
  EXPECT_NE(cancelled, bytes);
  store_.request_cancel("p1", id, o1());
  store_.delete_task("p1", "unknown", o1());
  EXPECT_EQ(test::slurp(file()), cancelled);
  EXPECT_EQ(message_of([&] { store_.advance("p1", "nope", o1()); }), "task nope not found");
  EXPECT_EQ(message_of([&] { store_.start_step("p1", id, "nope", o1()); }), "step nope not found in task " + id);
  // The second and third steps are both running, and advance does not choose between them: it
  // throws and writes nothing.
  EXPECT_EQ(message_of([&] { store_.advance("p1", id, o1()); }), "task " + id + " has multiple running steps");
  EXPECT_EQ(test::slurp(file()), cancelled);
  // With two steps running and a cancel requested, interrupting hands the task back as it was,
  // still running.
  EXPECT_EQ(store_.interrupt_task("p1", id, o1())->status, "running") << "answered unchanged";
  EXPECT_EQ(test::slurp(file()), cancelled);
}

// Holds the answer against the file at each fault point: success must go with a finished step, and
// an error that left the old bytes must go with a pending one.
TEST_F(TaskFileStoreTest, FailedWriteAnswersItsErrorAndKeepsTheOldList) {
  auto made = store_.create_task("p1", kPlan, "m1", std::nullopt, o1());
  ASSERT_TRUE(made);
  const std::string id = made->id;
  const std::string step = made->steps[0].id;
  std::string old_bytes;
  std::size_t failures = 0;
  test::FaultSweep sweep;
  sweep.setup = [&] {
    // The whole folder goes, not just the file, so nothing an earlier run left beside it carries
    // over.
    std::filesystem::remove_all(file().parent_path());
    ASSERT_TRUE(store_.create_task("p1", kPlan, "m1", std::nullopt, o1()));
    // Keep the same ids for every run.
    std::vector<TaskRecord> list = on_disk();
    // The operation uses the ids captured before the sweep, while each create makes new ones;
    // without this it would fail with "not found" and never reach the write.
    list[0].id = id;
    list[0].steps[0].id = step;
    plant(list);
    // Taken after planting, because the check tells the old file from the new one by exactly these
    // bytes.
    old_bytes = test::slurp(file());
  };
  sweep.operation = [&] { store_.complete_step("p1", id, step, true, "ok", std::nullopt, o1()); };
  sweep.check = [&](const test::FaultPoint& at, const std::optional<AppError>& failure) {
    const std::vector<TaskRecord> seen = store_.load_tasks("p1", o1());
    ASSERT_EQ(seen.size(), 1u);
    if (failure) {
      // The error is answered; the file holds the old list, or the new one only when the write
      // got as far as its rename (a failed flush of the folder afterwards is still reported).
      if (test::slurp(file()) == old_bytes) {
        ++failures;
        EXPECT_EQ(seen[0].steps[0].status, "pending") << "the next operation sees the old list";
      } else {
        EXPECT_EQ(seen[0].steps[0].status, "done") << "step " << at.step;
      }
    } else {
      EXPECT_EQ(seen[0].steps[0].status, "done") << "step " << at.step;
    }
  };
  test::run_fault_sweep(sweep);
  // At least one fault must have struck before the file was replaced, or the sweep would have
  // shown nothing about keeping the old list.
  EXPECT_GT(failures, 0u);
}

TEST_F(TaskFileStoreTest, CrashDuringCompleteLeavesOldOrNewAndBackupsRecover) {
  auto made = store_.create_task("p1", kPlan, "m1", std::nullopt, o1());
  ASSERT_TRUE(made);
  const std::string seed = test::slurp(file());
  const std::string id = made->id;
  const std::string step = made->steps[0].id;
  test::CrashSweep sweep;
  sweep.setup = [&] {
    std::filesystem::remove_all(file().parent_path());
    // Putting the same bytes back keeps the task and step ids, so the captured ones stay valid for
    // each run.
    test::spit(file(), seed);
  };
  sweep.operation = [&] { store_.complete_step("p1", id, step, false, "boom", std::nullopt, o1()); };
  sweep.check = [&](const test::CrashPoint& at) {
    const std::vector<TaskRecord> seen = store_.load_tasks("p1", o1());
    ASSERT_EQ(seen.size(), 1u) << "step " << at.step;
    const std::string& status = seen[0].steps[0].status;
    // The step is completed with ok set to false, so "error" is the new state and "pending" the
    // old. A crash may leave either, but not a list that fails to load; an operation that
    // completed leaves only the new one.
    EXPECT_TRUE(status == "pending" || status == "error") << "step " << at.step;
    if (at.completed) EXPECT_EQ(status, "error");
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 0u);

  // A damaged file with a readable backup is restored by the next read.
  test::spit(file(), seed);
  // Saving the seed over an identical file makes sure a good backup exists before the file is
  // torn.
  ASSERT_TRUE(fsutil::save_with_backup(file(), seed));
  test::spit(file(), "[{\"torn");
  EXPECT_EQ(store_.load_tasks("p1", o1()).size(), 1u);
  EXPECT_EQ(test::slurp(file()), seed);
  // With no backup the operation fails with the loader's error.
  for (const auto& b : fsutil::newest_backups(file())) std::filesystem::remove(b);
  test::spit(file(), "[{\"torn");
  // A torn file without a backup must be an error and not an empty list: taken as empty, the next
  // write would wipe out the project's tasks.
  EXPECT_EQ(message_of([&] { store_.advance("p1", id, o1()); }),
            message_of([&] { throw AppError::io(IoKind::InvalidData, file().string() + " is present but could not be read"); }));
}

TEST_F(TaskFileStoreTest, ConcurrentDriversNeverInterleave) {
  // p1 holds two tasks; p4, another project of o1, one.
  types::Registry r = registry::load_registry_current();
  types::Project p4 = r.projects.front();
  p4.id = "p4";
  r.projects.push_back(p4);
  registry::save_registry_unchecked(r);
  std::string many = R"(<task>{"title":"Many","steps":[)";
  // The comma goes before each step except the first, which keeps the array valid JSON. Twelve
  // steps in each of three tasks give the 36 counted at the end.
  for (int i = 0; i < 12; ++i) many += std::string(i ? "," : "") + R"({"title":"S","action":"a"})";
  many += "]}</task>";
  const std::vector<std::pair<std::string, std::string>> targets{
      {"p1", store_.create_task("p1", many, "a", std::nullopt, o1())->id},
      {"p1", store_.create_task("p1", many, "b", std::nullopt, o1())->id},
      {"p4", store_.create_task("p4", many, "c", std::nullopt, o1())->id}};

  // What the answers claimed: (task, step) -> the settled status a completion answered, and the
  // steps an advance answered as started (each at most once: nothing puts a step back here).
  struct Claims {
    std::mutex m;
    std::map<std::pair<std::string, std::string>, std::string> settled;
    std::set<std::pair<std::string, std::string>> started;
  } claims;
  constexpr int kThreads = 8;
  constexpr int kRounds = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // The sum of thread and round picks both the task and the action. Thread 2 in round 3
        // gives 5: 5 % 3 is 2, the task in p4, and 5 is odd, so it completes a step. As 2 and 3
        // share no factor, each task gets both actions.
        const auto& [project, id] = targets[static_cast<std::size_t>((t + round) % 3)];
        try {
          if ((t + round) % 2 == 0) {
            tasks::AdvanceDirective d = store_.advance(project, id, o1());
            // Any other answer started no step, so there is nothing to claim.
            if (d.kind != tasks::AdvanceDirective::Kind::Run) continue;
            EXPECT_EQ(d.step->status, "running");
            // The lock covers only the test's own records and is taken after the store call, so
            // the store calls can really overlap.
            const std::lock_guard lock(claims.m);
            EXPECT_TRUE(claims.started.insert({id, d.step->id}).second) << "a step was started twice";
          } else {
            const std::vector<TaskRecord> seen = store_.load_tasks(project, o1());
            const TaskRecord& task = *std::ranges::find(seen, id, &TaskRecord::id);
            auto running = std::ranges::find(task.steps, "running", &tasks::TaskStepRecord::status);
            if (running == task.steps.end()) continue;
            // Reading and completing are separate operations, so another thread may settle the
            // step in between. This call must then answer the recorded outcome and not its own.
            // Rounds divisible by 5 report a failure, so rival completions can disagree and an
            // overwritten outcome would show.
            const TaskRecord after =
                store_.complete_step(project, id, running->id, round % 5 != 0, "r", std::nullopt, o1());
            const auto& mine = *std::ranges::find(after.steps, running->id, &tasks::TaskStepRecord::id);
            EXPECT_TRUE(mine.status == "done" || mine.status == "error") << mine.status;
            const std::lock_guard lock(claims.m);
            // An existing entry is left alone by emplace, so the first recorded outcome stays and
            // later answers for the same step are compared with it.
            auto [it, fresh] = claims.settled.emplace(std::pair{id, mine.id}, mine.status);
            EXPECT_EQ(it->second, mine.status) << "a settled step changed its outcome";
          }
        } catch (const AppError& e) {
          // An exception that left the thread function would end the whole program, so it is
          // turned into a test failure. None of these calls may be refused.
          ADD_FAILURE() << e.message();
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  // Drive every task to its end, then every answer must still hold in the file.
  for (const auto& [project, id] : targets) {
    // The bound is far above the 12 steps of a task, so it only stops a task that keeps answering
    // Run without coming to an end.
    for (int guard = 0; guard < 100; ++guard) {
      tasks::AdvanceDirective d = store_.advance(project, id, o1());
      if (d.kind != tasks::AdvanceDirective::Kind::Run) break;
      store_.complete_step(project, id, d.step->id, true, "end", std::nullopt, o1());
    }
  }
  std::size_t steps_seen = 0;
  for (const char* project : {"p1", "p4"}) {
    for (const TaskRecord& task : on_disk(project)) {
      EXPECT_TRUE(tasks::is_terminal(task.status)) << task.status;
      for (const auto& s : task.steps) {
        ++steps_seen;
        EXPECT_TRUE(s.status == "done" || s.status == "error") << s.status;
        auto claimed = claims.settled.find({task.id, s.id});
        // A step settled only by the closing loop has no claim and is passed over; a claimed one
        // must still have the outcome its caller was told.
        if (claimed != claims.settled.end()) EXPECT_EQ(s.status, claimed->second) << "a completion was lost";
      }
    }
  }
  // A list written back from a stale read could drop a whole task, which the check of each step
  // alone would not notice.
  EXPECT_EQ(steps_seen, 36u);
  // Without a single claim the comparisons above would have checked nothing.
  EXPECT_FALSE(claims.settled.empty());
}

}  // namespace
}  // namespace zorv::task_plans
