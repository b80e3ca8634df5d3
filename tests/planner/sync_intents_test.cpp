#include "planner/sync_intents.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "planner/planner.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "store/change_intents.hpp"
#include "store/fsutil.hpp"
#include "sync/outbox.hpp"
#include "sync/pending_changes.hpp"
#include "sync/push.hpp"
#include "support/crash_harness.hpp"
#include "support/error_text.hpp"
#include "support/file_bytes.hpp"
#include "support/signed_in.hpp"
#include "support/temp_root.hpp"
#include "types/registry.hpp"

namespace zorv::planner {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using nlohmann::ordered_json;
using zorv::test::message_of;

std::string slurp_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> ids_of(const std::vector<PlannedPost>& posts) {
  std::vector<std::string> out;
  for (const PlannedPost& p : posts) out.push_back(p.value("id", std::string("?")));
  return out;
}

PlannedPost make_post(Json fields) {
  for (const auto& [key, value] : {std::pair{"date", "2026-05-01"}, std::pair{"project_id", ""},
                                   std::pair{"platform", "ig_post"}})
    if (!fields.contains(key)) fields[key] = value;
  return read_post(fields);
}

void save_org_registry(const std::vector<std::pair<std::string, std::string>>& projects) {
  types::Registry r;
  for (const char* id : {"o1", "o2"})
    r.orgs.push_back(types::Org{id, id, "2026-01-01T00:00:00Z", {}});
  for (const auto& [id, org] : projects) {
    types::Project p;
    p.id = id;
    p.title = id;
    p.status = "Active";
    p.created_at = "2026-01-01T00:00:00Z";
    p.updated_at = p.created_at;
    if (!org.empty()) p.org_id = org;
    r.projects.push_back(p);
  }
  registry::save_registry_unchecked(r);
}

const std::vector<std::pair<std::string, std::string>> kProjects = {
    {"p1", "o1"}, {"p2", "o1"}, {"q1", "o2"}};

// A data root with organisations o1 (projects p1, p2) and o2 (q1), signed in to sync (nothing
// answers at the server address: changes are queued, never sent).
class SyncIntentsTest : public test::SignedInTest {
 protected:
  SyncIntentsTest() { save_org_registry(kProjects); }
  ~SyncIntentsTest() override {
    set_new_id_source_for_testing(nullptr);
    set_bucket_write_hook_for_testing(nullptr);
  }

  fs::path planner_file(const std::string& project) {
    return root() / "projects" / project / "planner.json";
  }
  fs::path journal() { return root() / "activity" / "change-intents.json"; }
  // The planned-post intents recorded, in order.
  std::vector<change_intents::ChangeIntent> intents() {
    auto recorded = change_intents::recorded();
    EXPECT_TRUE(recorded) << recorded.error().message();
    std::vector<change_intents::ChangeIntent> out;
    if (!recorded) return out;
    for (auto& i : *recorded)
      if (i.kind == kSyncIntentKind) out.push_back(i);
    return out;
  }
  std::vector<sync::OutboxChange> outbox(const std::string& org = "o1") {
    std::vector<sync::OutboxChange> out;
    std::ifstream in(root() / "activity" / (org + ".outbox.jsonl"));
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      auto change = sync::read_outbox_change(line);
      EXPECT_TRUE(change) << line;
      if (change) out.push_back(*change);
    }
    return out;
  }
  std::vector<Json> activity(const std::string& org = "o1") {
    std::vector<Json> out;
    std::ifstream in(root() / "activity" / (org + ".jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  // Records an intent as a crashed writer would have left it.
  void leave_intent(const std::string& org, const std::string& id, Json body) {
    change_intents::ChangeIntent i;
    i.kind = std::string(kSyncIntentKind);
    i.workspace_id = org;
    i.entity_id = id;
    i.body = std::move(body);
    auto prepared = change_intents::prepare(std::move(i));
    ASSERT_TRUE(prepared) << prepared.error().message();
    // A handle that goes unpublished leaves its intent waiting.
  }
  static Json body(const SyncIntent& intent) { return Json::parse(intent_text(intent)); }
};

TEST_F(SyncIntentsTest, EveryWriteQueuesOneChangeAndLeavesNoIntent) {
  // Created: a new id, a creation time, the end of its bucket, one upsert queued, the activity.
  (void)upsert("o1", make_post({{"id", "first"}, {"project_id", "p1"}}));
  const auto created = upsert("o1", make_post({{"id", ""}, {"project_id", "p1"}, {"caption", "New"}}));
  ASSERT_EQ(created.size(), 2u);
  const PlannedPost made = created[1];
  const std::string id = made["id"];
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_FALSE(made["created_at"].get<std::string>().empty());
  EXPECT_EQ(ids_of(list_for_project("p1")), (std::vector<std::string>{"first", id}));
  const auto events = activity();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["kind"], "post.scheduled");
  EXPECT_EQ(events[0]["target_id"], id);
  EXPECT_EQ(events[0]["summary"], "Scheduled a ig_post post");

  // Moved from p1 to p2, stored without the fields it came without.
  (void)upsert("o1", make_post({{"id", "first"}, {"project_id", "p1"}, {"metrics", {{"likes", 1}}}}));
  (void)upsert("o1", make_post({{"id", "first"}, {"project_id", "p2"}, {"time", "25:00"}}));
  EXPECT_EQ(ids_of(list_for_project("p1")), std::vector<std::string>{id});
  const auto p2 = list_for_project("p2");
  ASSERT_EQ(ids_of(p2), std::vector<std::string>{"first"});
  EXPECT_TRUE(p2[0]["metrics"].is_null());
  EXPECT_TRUE(p2[0]["time"].is_null());

  // Deleted, also an id that no bucket holds.
  (void)delete_post("o1", id);
  (void)delete_post("o1", "nowhere");
  EXPECT_EQ(ids_of(list("o1")), std::vector<std::string>{"first"});

  const auto queued = outbox();
  const struct {
    std::string id, op, summary;
  } want[] = {
      {"first", "upsert", "Updated planned post"}, {id, "upsert", "Updated planned post"},
      {"first", "upsert", "Updated planned post"}, {"first", "upsert", "Updated planned post"},
      {id, "delete", "Removed planned post"},      {"nowhere", "delete", "Removed planned post"},
  };
  ASSERT_EQ(queued.size(), std::size(want));
  for (std::size_t i = 0; i < queued.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(queued[i].workspace_id, "o1");
    EXPECT_EQ(queued[i].entity_type, "planned_post");
    EXPECT_EQ(queued[i].entity_id, want[i].id);
    EXPECT_EQ(queued[i].op, want[i].op);
    EXPECT_EQ(queued[i].summary, want[i].summary);
    if (want[i].op == "delete") EXPECT_FALSE(queued[i].payload && !queued[i].payload->is_null());
  }
  EXPECT_EQ(*queued[3].payload, post_value(p2[0])) << "the payload is the stored post";
  EXPECT_EQ(activity().size(), 1u) << "only a created post is recorded as scheduled";
  EXPECT_TRUE(intents().empty());
  EXPECT_FALSE(fs::exists(journal()));
}

TEST_F(SyncIntentsTest, AnEmptyOrUnsafeIdChangesNoFile) {
  (void)upsert("o1", make_post({{"id", "a"}, {"project_id", "p1"}}));
  const auto before = test::file_tree(root());
  for (const std::string bad : {"", "..", "a/b", "~x"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(message_of([&] { (void)delete_post("o1", bad); }).rfind("io: Invalid name: ", 0),
              0u);
    EXPECT_EQ(test::file_tree(root()), before);
  }
  EXPECT_EQ(account_boundary::active_writes_for_testing(), 0u);
}

TEST_F(SyncIntentsTest, SignedOutAWriteWaitsAsAnIntentUntilAReplayCanQueueIt) {
  test::sign_out_of_sync();
  (void)upsert("o1", make_post({{"id", "a"}, {"project_id", "p1"}, {"caption", "1"}}));
  (void)upsert("o1", make_post({{"id", "a"}, {"project_id", "p2"}, {"caption", "2"}}));
  (void)upsert("o1", make_post({{"id", "b"}}));
  EXPECT_EQ(ids_of(list_for_project("p2")), std::vector<std::string>{"a"});
  EXPECT_TRUE(list_for_project("p1").empty());
  EXPECT_TRUE(has_pending_sync_intent("o1", "a"));
  EXPECT_FALSE(has_pending_sync_intent("o2", "a"));
  EXPECT_FALSE(has_pending_sync_intent("o1", "c"));
  EXPECT_TRUE(has_pending_project_sync_intent("o1", "p2"));
  EXPECT_FALSE(has_pending_project_sync_intent("o2", "p2"));
  // The newer write of a post covers its older intent: one intent per post waits.
  const auto waiting = intents();
  ASSERT_EQ(waiting.size(), 2u);
  EXPECT_EQ(waiting[0].entity_id, "a");
  EXPECT_EQ(read_intent(waiting[0]).target, "p2");
  EXPECT_EQ(read_intent(waiting[0]).post->at("caption"), "2");

  const std::uint64_t generation = account_boundary::generation();
  EXPECT_EQ(reconcile_sync_intents_at(generation), 0u);
  EXPECT_EQ(intents().size(), 2u);
  EXPECT_TRUE(outbox().empty());

  test::sign_in_for_sync();
  EXPECT_EQ(reconcile_sync_intents_at(generation), 2u);
  EXPECT_TRUE(intents().empty());
  EXPECT_FALSE(has_pending_sync_intent("o1", "a"));
  const auto queued = outbox();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].entity_id, "a");
  EXPECT_EQ(queued[0].payload->at("caption"), "2");
  EXPECT_EQ(queued[1].entity_id, "b");
  EXPECT_EQ(ids_of(list_for_project("p2")), std::vector<std::string>{"a"});
  EXPECT_EQ(ids_of(list("o1")), (std::vector<std::string>{"a", "b"}));

  EXPECT_EQ(message_of([&] { (void)reconcile_sync_intents_at(generation + 1); }),
            account_boundary::kRefusal);
}

TEST_F(SyncIntentsTest, IntentsThatDoNotReadAreRefusedWithTheirText) {
  const PlannedPost a = make_post({{"id", "a"}, {"project_id", "p1"}});
  const Json good = body(SyncIntent{"o1", "a", a, "p1", {"p2", ""}});
  const auto with = [&](const char* key, Json value) {
    Json b = good;
    b[key] = std::move(value);
    return b;
  };
  const auto without = [&](const char* key) {
    Json b = good;
    b.erase(key);
    return b;
  };
  const struct {
    std::string name;
    Json body;
    std::string org = "o1", id = "a";
    std::string message;  // "" reads
  } cases[] = {
      {"good", good, "o1", "a", ""},
      {"extra key", with("extra", 1), "o1", "a", ""},
      {"no post", without("post"), "o1", "a", ""},
      {"not an object", Json::array({1}), "o1", "a",
       "json: invalid type: sequence, expected struct SyncIntent"},
      {"no org_id", without("org_id"), "o1", "a", "json: missing field `org_id`"},
      {"no id", without("id"), "o1", "a", "json: missing field `id`"},
      {"no target", without("target"), "o1", "a", "json: missing field `target`"},
      {"no sources", without("sources"), "o1", "a", "json: missing field `sources`"},
      {"another post's intent", good, "o1", "b", "Invalid planned-post sync intent"},
      {"another organisation's", good, "o2", "a", "Invalid planned-post sync intent"},
      {"a post with another id", with("post", Json(make_post({{"id", "b"}}))), "o1", "a",
       "Invalid planned-post sync intent"},
      {"unsafe target", with("target", "../x"), "o1", "a", "io: Invalid name: \"../x\""},
      {"unsafe source", with("sources", {"p1", "a/b"}), "o1", "a", "io: Invalid name: \"a/b\""},
      {"unsafe id", with("id", ".."), "o1", "..", "io: Invalid name: \"..\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    change_intents::ChangeIntent recorded{"1", std::string(kSyncIntentKind), c.org, c.id, c.body};
    const std::string got = message_of([&] { (void)read_intent(recorded); });
    EXPECT_EQ(got, c.message.empty() ? "(no error)" : c.message);
  }
  // The written form: five keys in order, the post in its 18-key form, no line break.
  const std::string text = intent_text(SyncIntent{"o1", "a", a, "p1", {"p2", ""}});
  EXPECT_EQ(text.rfind(R"({"org_id":"o1","id":"a","post":{"id":"a","date":)", 0), 0u) << text;
  EXPECT_NE(text.find(R"(},"target":"p1","sources":["p2",""]})"), std::string::npos) << text;
  EXPECT_EQ(ordered_json::parse(text)["post"].size(), 18u);
  EXPECT_EQ(intent_text(SyncIntent{"o1", "a", std::nullopt, "", {}}),
            R"({"org_id":"o1","id":"a","post":null,"target":"","sources":[]})");
}

TEST_F(SyncIntentsTest, ABadIntentStopsTheReplayAfterTheOnesBeforeIt) {
  ASSERT_NO_FATAL_FAILURE(
      leave_intent("o1", "a", body(SyncIntent{"o1", "a", make_post({{"id", "a"}, {"project_id", "p1"}}),
                                              "p1", {}})));
  ASSERT_NO_FATAL_FAILURE(leave_intent("o1", "b", body(SyncIntent{"o1", "c", std::nullopt, "", {}})));
  ASSERT_NO_FATAL_FAILURE(
      leave_intent("o1", "d", body(SyncIntent{"o1", "d", make_post({{"id", "d"}}), "", {}})));
  const std::uint64_t generation = account_boundary::generation();
  EXPECT_EQ(message_of([&] { (void)reconcile_sync_intents_at(generation); }),
            "Invalid planned-post sync intent");
  EXPECT_EQ(ids_of(list_for_project("p1")), std::vector<std::string>{"a"}) << "applied before it";
  EXPECT_EQ(ids_of(list("o1")), std::vector<std::string>{"a"}) << "nothing after it";
  const auto left = intents();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].entity_id, "b");
  EXPECT_EQ(left[1].entity_id, "d");
  ASSERT_EQ(outbox().size(), 1u);
  EXPECT_EQ(outbox()[0].entity_id, "a");
  // A write of the damaged post fails the same way and writes nothing.
  EXPECT_EQ(message_of([] { (void)delete_post("o1", "b"); }),
            "Invalid planned-post sync intent");
  EXPECT_TRUE(has_pending_sync_intent("o1", "d"));
  EXPECT_EQ(message_of([] { (void)has_pending_project_sync_intent("o1", "p1"); }),
            "Invalid planned-post sync intent");
}

TEST_F(SyncIntentsTest, AProjectMovedToAnotherOrganisationStopsItsIntent) {
  test::sign_out_of_sync();
  (void)upsert("o1", make_post({{"id", "a"}, {"project_id", "p1"}}));
  (void)upsert("o1", make_post({{"id", "a"}, {"project_id", "p2"}}));
  const auto before = slurp_file(planner_file("p2"));
  save_org_registry({{"p1", "o1"}, {"p2", "o2"}, {"q1", "o2"}});
  test::sign_in_for_sync();
  const std::uint64_t generation = account_boundary::generation();
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(message_of([&] { (void)reconcile_sync_intents_at(generation); }),
              "Planned-post sync intent owner changed");
  }
  EXPECT_EQ(message_of([] { (void)upsert("o1", make_post({{"id", "a"}})); }),
            "Planned-post sync intent owner changed");
  try {
    (void)reconcile_sync_intents_at(generation);
    ADD_FAILURE() << "replayed";
  } catch (const AppError& e) {
    EXPECT_STREQ(e.kind(), "config");
  }
  EXPECT_EQ(slurp_file(planner_file("p2")), before);
  EXPECT_EQ(intents().size(), 1u);
  EXPECT_TRUE(outbox().empty());
}

TEST_F(SyncIntentsTest, PendingProjectQuestionsNameTargetsAndSources) {
  EXPECT_FALSE(has_pending_project_sync_intent("o1", "p1")) << "no intent recorded at all";
  ASSERT_NO_FATAL_FAILURE(
      leave_intent("o1", "a", body(SyncIntent{"o1", "a", make_post({{"id", "a"}, {"project_id", "p2"}}),
                                              "p2", {"p1", ""}})));
  const struct {
    const char* org;
    const char* project;
    bool pending;
  } cases[] = {{"o1", "p2", true}, {"o1", "p1", true}, {"o2", "p2", false},
               {"o1", "q1", false}, {"o2", "q1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.org) + "/" + c.project);
    EXPECT_EQ(has_pending_project_sync_intent(c.org, c.project), c.pending);
  }

  // The pull's pending-change check asks through the slots the application installs.
  sync::StoreIntentSlots slots = sync::store_intent_slots();
  slots.planner_has_pending_intent = &has_pending_sync_intent;
  slots.planner_has_pending_project_intent = &has_pending_project_sync_intent;
  const sync::StoreIntentSlots previous = sync::set_store_intent_slots(slots);
  const auto paths = sync::PendingPaths::for_workspace("o1");
  ASSERT_TRUE(paths);
  EXPECT_TRUE(sync::has_pending_change_at(*paths, "o1", "planned_post", "a", false));
  EXPECT_FALSE(sync::has_pending_change_at(*paths, "o1", "planned_post", "b", false));
  EXPECT_TRUE(sync::has_pending_change_at(*paths, "o1", "project", "p1", true));
  EXPECT_FALSE(sync::has_pending_change_at(*paths, "o1", "project", "q1", true));
  (void)sync::set_store_intent_slots(previous);
}

TEST_F(SyncIntentsTest, ANewIdNeverReplacesAnotherPost) {
  (void)upsert("o1", make_post({{"id", "aaaaaaaa"}, {"project_id", "p2"}, {"caption", "Keep"}}));
  int draws = 0;
  set_new_id_source_for_testing([&] { return ++draws == 1 ? "aaaaaaaa" : "bbbbbbbb"; });
  const auto listed = upsert("o1", make_post({{"id", ""}, {"project_id", "p1"}, {"caption", "New"}}));
  EXPECT_EQ(draws, 2);
  EXPECT_EQ(ids_of(list_for_project("p1")), std::vector<std::string>{"bbbbbbbb"});
  const auto p2 = list_for_project("p2");
  ASSERT_EQ(p2.size(), 1u);
  EXPECT_EQ(p2[0]["caption"], "Keep");
  EXPECT_EQ(ids_of(listed), (std::vector<std::string>{"bbbbbbbb", "aaaaaaaa"}));
}

// The state a crashed write leaves must be either before or after it, once the replay ran: the
// post in its target bucket only (in none after a delete), no intent, and the change queued.
struct SweepCase {
  const char* name;
  std::function<void()> setup;   // on top of p1 holding "a" and "b"
  std::function<void()> operation;
  std::function<bool()> done;    // the write's outcome is on disk
  std::function<bool()> before;  // the files as before the write
  std::string entity;            // the post whose change is queued
};

class SyncIntentsCrashTest : public SyncIntentsTest {
 protected:
  void base() {
    std::error_code ec;
    fs::remove_all(root() / "projects", ec);
    fs::remove_all(root() / "planner", ec);
    fs::remove_all(root() / "activity", ec);
    (void)upsert("o1", make_post({{"id", "a"}, {"project_id", "p1"}, {"caption", "A"}}));
    (void)upsert("o1", make_post({{"id", "b"}, {"project_id", "p1"}, {"caption", "B"}}));
    fs::remove(root() / "activity" / "o1.outbox.jsonl", ec);
    fs::remove(root() / "activity" / "o1.jsonl", ec);
  }
  std::size_t queued(const std::string& id) {
    const auto changes = outbox();
    return static_cast<std::size_t>(std::count_if(
        changes.begin(), changes.end(), [&](const sync::OutboxChange& c) { return c.entity_id == id; }));
  }
  std::vector<SweepCase> cases() {
    const auto in = [this](const char* project) { return ids_of(list_for_project(project)); };
    return {
        {"create",
         [] {},
         [] { (void)upsert("o1", make_post({{"id", ""}, {"project_id", "p2"}, {"caption", "N"}})); },
         [=] { return in("p2").size() == 1; },
         [=] { return in("p2").empty(); },
         ""},
        {"move",
         [] {},
         [] { (void)upsert("o1", make_post({{"id", "a"}, {"project_id", "p2"}, {"caption", "A2"}})); },
         [=] {
           return in("p1") == std::vector<std::string>{"b"} &&
                  in("p2") == std::vector<std::string>{"a"} &&
                  list_for_project("p2")[0]["caption"] == "A2";
         },
         [=] { return in("p1") == (std::vector<std::string>{"a", "b"}) && in("p2").empty(); },
         "a"},
        {"delete",
         [] {},
         [] { (void)delete_post("o1", "a"); },
         [=] { return in("p1") == std::vector<std::string>{"b"} && in("p2").empty(); },
         [=] { return in("p1") == (std::vector<std::string>{"a", "b"}); },
         "a"},
    };
  }
  test::CrashSweep sweep_of(const SweepCase& c) {
    test::CrashSweep sweep;
    sweep.setup = [this, c] {
      base();
      c.setup();
    };
    sweep.operation = c.operation;
    sweep.recover = [](const test::CrashPoint&) {
      (void)reconcile_sync_intents_at(account_boundary::generation());
    };
    sweep.check = [this, c](const test::CrashPoint& at) {
      std::string entity = c.entity;
      if (entity.empty()) {
        const auto p2 = ids_of(list_for_project("p2"));
        entity = p2.empty() ? "" : p2[0];
      }
      const bool done = c.done();
      EXPECT_TRUE(done || c.before()) << c.name << " step " << at.step << " fault "
                                      << at.fault_step << ": " << Json(list("o1")).dump();
      if (at.completed && at.fault_step == 0) EXPECT_TRUE(done) << c.name;
      EXPECT_TRUE(intents().empty()) << c.name << " step " << at.step;
      if (done) EXPECT_GE(queued(entity), 1u) << c.name << " step " << at.step;
      else EXPECT_EQ(queued("a") + queued("b"), 0u) << c.name << " step " << at.step;
      // Every bucket still parses.
      for (const char* project : {"p1", "p2"}) {
        const fs::path f = planner_file(project);
        if (fs::exists(f)) EXPECT_TRUE(read_bucket_bytes(slurp_file(f))) << f;
      }
    };
    return sweep;
  }
};

TEST_F(SyncIntentsCrashTest, ACrashAnywhereIsFinishedByTheReplay) {
  for (const SweepCase& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_GT(test::run_crash_sweep(sweep_of(c)), 3u);
  }
}

TEST_F(SyncIntentsCrashTest, ACrashDuringTheReplayIsFinishedByTheNextOne) {
  for (const SweepCase& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_GT(test::run_recovery_crash_sweep(sweep_of(c), 3), 0u);
  }
}

TEST_F(SyncIntentsCrashTest, ADiskErrorThenACrashIsFinishedByTheReplay) {
  for (const SweepCase& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_GT(test::run_fault_crash_sweep(sweep_of(c), 2, {ENOSPC, EIO}), 0u);
  }
}

TEST_F(SyncIntentsTest, WritersReplaysAndThePullsLocksNeverDeadlockOrLoseAPost) {
  constexpr int kWriters = 8;
  constexpr int kRounds = 5;
  std::atomic<bool> stop{false};
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 1200 && !finished; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!finished) {
      ADD_FAILURE() << "deadlock: the writers did not finish in two minutes";
      std::_Exit(3);
    }
  });
  std::vector<std::string> failures(kWriters + 2);
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        try {
          for (int r = 0; r < kRounds; ++r) {
            const std::string own = "w" + std::to_string(w) + "r" + std::to_string(r);
            (void)upsert("o1", make_post({{"id", own}, {"project_id", r % 2 ? "p1" : "p2"}}));
            // A shared post moved between the projects by everyone.
            (void)upsert("o1", make_post({{"id", "shared"}, {"project_id", (w + r) % 2 ? "p1" : "p2"}}));
          }
        } catch (const std::exception& e) {
          failures[w] = e.what();
        }
      });
    }
    threads.emplace_back([&] {
      try {
        while (!stop) (void)reconcile_sync_intents_at(account_boundary::generation());
      } catch (const std::exception& e) {
        failures[kWriters] = e.what();
      }
    });
    // The pull's apply: account write, ownership lock, then the planner's lock.
    threads.emplace_back([&] {
      try {
        while (!stop) {
          auto write = account_boundary::begin_current_write();
          if (!write) throw std::move(write.error());
          const auto ownership = registry::lock_registry_ownership();
          const auto lock = write_lock();
          (void)list("o1");
        }
      } catch (const std::exception& e) {
        failures[kWriters + 1] = e.what();
      }
    });
    for (int w = 0; w < kWriters; ++w) threads[w].join();
    stop = true;
  }
  finished = true;
  watchdog.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  std::set<std::string> all;
  for (const PlannedPost& p : list("o1")) {
    EXPECT_TRUE(all.insert(p["id"]).second) << "twice: " << p["id"];
  }
  EXPECT_EQ(all.size(), std::size_t(kWriters * kRounds + 1));
  for (const char* project : {"p1", "p2"})
    EXPECT_TRUE(read_bucket_bytes(slurp_file(planner_file(project))));
  EXPECT_TRUE(intents().empty());
}

}  // namespace
}  // namespace zorv::planner
