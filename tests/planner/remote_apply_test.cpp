/*
 * Checks how planned posts that come from sync are written into the local planner buckets. Most
 * tests put posts straight on disk through the fixture, call apply_remote_upsert or
 * apply_remote_delete, and compare the buckets or the whole file tree afterwards. The second
 * fixture sends the changes through sync_engine::apply_pull_response instead, where the outcome
 * also depends on the process-wide slots installed and on changes parked by an earlier pull. The
 * last two tests run the apply against local writes and stop it part way, and expect one copy of
 * the post to remain.
 */
#include "planner/remote_apply.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/services.hpp"
#include "core/error.hpp"
#include "net/http.hpp"
#include "planner/planner.hpp"
#include "planner/sync_intents.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "planner/post_fixtures.hpp"
#include "support/crash_harness.hpp"
#include "support/error_text.hpp"
#include "support/file_bytes.hpp"
#include "support/signed_in.hpp"
#include "support/temp_root.hpp"
#include "sync/batch_apply.hpp"
#include "sync/config.hpp"
#include "sync/parked_changes.hpp"
#include "sync/pulled_documents.hpp"
#include "sync/push.hpp"
#include "sync/wire.hpp"
#include "sync_engine/pull.hpp"
#include "sync_engine/slots.hpp"
#include "types/registry.hpp"

namespace zorv::planner {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using nlohmann::ordered_json;
using zorv::test::message_of;

using test_posts::ids_of;
std::string slurp_bytes(const fs::path& p) { return zorv::test::slurp(p); }
std::vector<std::string> post_ids(const std::vector<PlannedPost>& posts) { return ids_of(posts); }
Json fields_with_defaults(Json fields) { return test_posts::with_post_defaults(std::move(fields)); }
PlannedPost pulled_post(Json fields) { return test_posts::make_post(std::move(fields)); }

// Builds the registry from nothing on each call, so a project left out of the list is absent from
// what is saved. A test that adds a project has to name the earlier ones again. An empty
// organisation leaves org_id unset.
void save_projects(const std::vector<std::pair<std::string, std::string>>& projects) {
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

// o1 with projects p1 and p2, o2 with q1.
class RemoteApplyTest : public test::SignedInTest {
 protected:
  RemoteApplyTest() { save_projects({{"p1", "o1"}, {"p2", "o1"}, {"q1", "o2"}}); }
  fs::path bucket_file(const std::string& project) {
    return root() / "projects" / project / "planner.json";
  }
  // Stores posts as they are, without the writers' rules.
  void store(const std::string& project, std::vector<PlannedPost> posts) {
    // An empty project name means o1's unassigned bucket, planner/o1.json. The organisation is
    // fixed here, so a test that needs o2's file writes it itself.
    const fs::path f = project.empty() ? root() / "planner" / "o1.json" : bucket_file(project);
    fs::create_directories(f.parent_path());
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // next read sees the whole file. Posts stored earlier in the same bucket are replaced.
    std::ofstream(f, std::ios::binary) << to_pretty(posts);
  }
};

// The flags tell a key that is present with null from a key that is missing, because the apply
// clears the stored value in the first case and keeps it in the second. A payload that is no
// object has no keys: the word metrics as an array element or as a bare string sets nothing.
TEST_F(RemoteApplyTest, PayloadFlagsCountKeysHoldingNull) {
  EXPECT_FALSE(PayloadHas::of(Json::array({"metrics"})).metrics);
  EXPECT_FALSE(PayloadHas::of(Json("metrics")).metrics);
  const PayloadHas some = PayloadHas::of(Json{{"metrics", nullptr}, {"time", "09:00"}});
  EXPECT_TRUE(some.metrics);
  EXPECT_TRUE(some.time);
  EXPECT_FALSE(some.composed_path);
  EXPECT_FALSE(some.feed_rank);
}

// Takes the eight carried fields one at a time and applies the same post twice, first without the
// key and then with the key emptied. For metrics, the stored {"likes":3} must survive the first
// apply and be gone after the second.
TEST_F(RemoteApplyTest, CarriedFieldsSurviveAPayloadThatLacksThemAndNullClears) {
  const Json stored_fields = {{"id", "a"},
                              {"project_id", "p1"},
                              {"composed_path", "/x/images/planner/planner-1.png"},
                              {"approved_by", "Ann"},
                              {"published_at", "2026-05-01T10:00:00Z"},
                              {"publish_error", "rate limited"},
                              {"external_ids", {{"ig", "9"}}},
                              {"metrics", {{"likes", 3}}},
                              {"time", "09:30"},
                              {"feed_rank", 4}};
  for (const char* key : {"composed_path", "approved_by", "published_at", "publish_error",
                          "external_ids", "metrics", "time", "feed_rank"}) {
    SCOPED_TRACE(key);
    const PlannedPost stored = pulled_post(stored_fields);
    // Stored anew for each key, since the round before ended with one field cleared.
    store("p1", {stored});
    const ordered_json before = list_for_project("p1")[0];
    // Absent: the stored value stays (nothing else changed, so nothing is written).
    Json absent = stored_fields;
    absent.erase(key);
    // The flags are taken from the raw payload and not from the built post. A post built without
    // metrics holds null there, so from the post alone a missing key could not be told from a
    // cleared one.
    EXPECT_FALSE(apply_remote_upsert("o1", pulled_post(absent), PayloadHas::of(absent)));
    EXPECT_EQ(list_for_project("p1")[0], before);
    // Null: cleared.
    Json cleared = stored_fields;
    cleared[key] = nullptr;
    // The empty form of external_ids is an object, so {"ig":"9"} is cleared by {} and not by null.
    // The comma keeps both steps under the one condition.
    if (std::string(key) == "external_ids") cleared.erase(key), cleared[key] = Json::object();
    EXPECT_TRUE(apply_remote_upsert("o1", pulled_post(cleared), PayloadHas::of(cleared)));
    const ordered_json after = list_for_project("p1")[0];
    EXPECT_NE(after[key], before[key]);
  }
  // Fields outside the eight come from the payload: no caption is an empty caption.
  store("p1", {pulled_post({{"id", "a"}, {"project_id", "p1"}, {"caption", "Old"}})});
  // The defaults supply the fields a post cannot be read without. The caption Old is not among the
  // carried fields, so it gives way to the payload's empty one.
  const Json bare = fields_with_defaults({{"id", "a"}, {"project_id", "p1"}});
  EXPECT_TRUE(apply_remote_upsert("o1", read_post(bare), PayloadHas::of(bare)));
  EXPECT_EQ(list_for_project("p1")[0]["caption"], "");
}

// The return value says whether anything was written. An equal post must give false and leave the
// tree as it was, so pulling the same change again costs no write.
TEST_F(RemoteApplyTest, AnEqualPostWritesNothingUnlessItHasCopiesToCollapse) {
  const PlannedPost a = pulled_post({{"id", "a"}, {"project_id", "p1"}, {"caption", "Same"}});
  store("p1", {a});
  fs::create_directories(root() / "planner");  // made by every read of the unassigned bucket
  const auto before = test::file_tree(root());
  EXPECT_FALSE(apply_remote_upsert("o1", a, PayloadHas::of(Json(a))));
  EXPECT_EQ(test::file_tree(root()), before);

  store("", {a});  // a damaged state: the unassigned bucket holds a second copy
  // The post still equals the copy in p1, but the copy in planner/o1.json has to go, so this
  // counts as a change. list reads the organisation's buckets together: a copy left behind would
  // show as a, a.
  EXPECT_TRUE(apply_remote_upsert("o1", a, PayloadHas::of(Json(a))));
  EXPECT_EQ(post_ids(list("o1")), std::vector<std::string>{"a"});
  EXPECT_EQ(post_ids(list_for_project("p1")), std::vector<std::string>{"a"});
}

// Follows posts through the choice of bucket, which depends on the pulled project_id and on the
// projects the registry holds at that moment. The steps build on each other: the delete at the end
// looks for a post that the first step moved.
TEST_F(RemoteApplyTest, PostsMoveBetweenBucketsAsTheirProjectsGoLive) {
  store("p1", {pulled_post({{"id", "a"}, {"project_id", "p1"}}),
               pulled_post({{"id", "b"}, {"project_id", "p1"}})});
  // A move from p1 to p2.
  const Json moved = fields_with_defaults({{"id", "a"}, {"project_id", "p2"}});
  EXPECT_TRUE(apply_remote_upsert("o1", read_post(moved), PayloadHas::of(moved)));
  // The move has to rewrite p1 as well as p2. That b is still there shows that only the moved post
  // was taken out.
  EXPECT_EQ(post_ids(list_for_project("p1")), std::vector<std::string>{"b"});
  EXPECT_EQ(post_ids(list_for_project("p2")), std::vector<std::string>{"a"});

  // A project this machine does not have yet: unassigned, its project_id kept.
  const Json early = fields_with_defaults({{"id", "c"}, {"project_id", "p3"}});
  EXPECT_TRUE(apply_remote_upsert("o1", read_post(early), PayloadHas::of(early)));
  EXPECT_EQ(post_ids(read_unassigned("o1")), std::vector<std::string>{"c"});
  // The kept project_id is what lets a later apply find the right bucket. Without it the post
  // would stay unassigned after p3 arrives.
  EXPECT_EQ(read_unassigned("o1")[0]["project_id"], "p3");
  // Once p3 is live, the next pulled change of the organisation that writes files it there.
  save_projects({{"p1", "o1"}, {"p2", "o1"}, {"p3", "o1"}, {"q1", "o2"}});
  const Json other = fields_with_defaults({{"id", "d"}, {"project_id", "p1"}});
  EXPECT_TRUE(apply_remote_upsert("o1", read_post(other), PayloadHas::of(other)));
  // The change just applied was for d in p1, so c can have reached p3 only because that write also
  // filed the waiting posts of the organisation.
  EXPECT_EQ(post_ids(list_for_project("p3")), std::vector<std::string>{"c"});
  EXPECT_TRUE(read_unassigned("o1").empty());

  // A delete: every copy goes; an id no live bucket holds (only a trashed project's) is no change.
  store("t1", {pulled_post({{"id", "t"}, {"project_id", "t1"}})});
  // t1 has a bucket on disk but no entry in the registry, so its post must be neither found nor
  // touched by the deletes below.
  const auto before = test::file_tree(root());
  EXPECT_FALSE(apply_remote_delete("o1", "t"));
  EXPECT_FALSE(apply_remote_delete("o1", "nowhere"));
  EXPECT_EQ(test::file_tree(root()), before);
  // The delete gets just an id. It has to find a in p2, where the first step of this test put it.
  EXPECT_TRUE(apply_remote_delete("o1", "a"));
  EXPECT_TRUE(list_for_project("p2").empty());
  EXPECT_EQ(post_ids(list_for_project("t1")), std::vector<std::string>{"t"});
}

TEST_F(RemoteApplyTest, AReplacedCompositeGoesButNeverAnotherOrganisationsOne) {
  const fs::path planner_dir = root() / "projects" / "p1" / "images" / "planner";
  fs::create_directories(planner_dir);
  for (const char* name : {"planner-1.png", "planner-2.png"})
    std::ofstream(planner_dir / name) << "png";
  const std::string one = (planner_dir / "planner-1.png").string();
  const std::string two = (planner_dir / "planner-2.png").string();
  // The composed path lies inside this data root, so the apply can tell that the picture is one of
  // its own project files.
  store("p1", {pulled_post({{"id", "a"}, {"project_id", "p1"}, {"composed_path", one}})});
  const Json next = fields_with_defaults({{"id", "a"}, {"project_id", "p1"}, {"composed_path", two}});
  EXPECT_TRUE(apply_remote_upsert("o1", read_post(next), PayloadHas::of(next)));
  // planner-1.png was named by the stored post and is not named by the new one, so it is removed.
  // planner-2.png is the picture now in use and has to stay.
  EXPECT_FALSE(fs::exists(one));
  EXPECT_TRUE(fs::exists(two));

  // o2's pulled post names o1's picture: an o2 change never removes it.
  const fs::path o2_file = root() / "planner" / "o2.json";
  // Opening a stream makes no folder. This relies on planner/ being there already, made when the
  // upsert above read the unassigned bucket.
  std::ofstream(o2_file) << to_pretty({pulled_post({{"id", "z"}, {"composed_path", two}})});
  // The delete itself succeeds and takes z out of o2's bucket. The picture stays because it lies
  // in p1, a project of o1.
  EXPECT_TRUE(apply_remote_delete("o2", "z"));
  EXPECT_TRUE(fs::exists(two));
}

TEST_F(RemoteApplyTest, MediaPathsOfAnotherMachineMapToThisMachinesFiles) {
  const fs::path folder = root() / "projects" / "p1";
  // The candidates are built from the part of the path after images/. A bare planner-N.png is also
  // looked for in images/planner, a single dot is dropped, and a double dot or an empty rest gives
  // no candidate. Backslashes count as separators only after a drive or a server prefix.
  const struct {
    const char* path;
    std::vector<std::string> candidates;  // relative to the project folder
  } cases[] = {
      {R"(C:\Users\x\projects\p1\images\planner\planner-7.png)", {"images/planner/planner-7.png"}},
      {R"(\\server\share\images\shot.jpg)", {"images/shot.jpg"}},
      {"/Users/x/images/planner-7.png", {"images/planner-7.png", "images/planner/planner-7.png"}},
      {"/Users/x/images/a/./b.jpg", {"images/a/b.jpg"}},
      {"/Users/x/images/../secret", {}},
      {"/Users/x/images/", {}},
      {"/Users/x/pictures/a.jpg", {}},
      {R"(relative\images\a.jpg)", {}},  // no drive: backslashes stay
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<fs::path> want;
    for (const std::string& r : c.candidates) want.push_back(folder / r);
    // Vectors compare in order, so the order of the candidates is checked too: planner-7.png is
    // expected in images/ before images/planner/. The files are made further down, so the list
    // comes from the text of the path alone.
    EXPECT_EQ(peer_local_candidates(folder, c.path), want);
  }

  fs::create_directories(folder / "images" / "planner");
  std::ofstream(folder / "images" / "planner" / "planner-9.png") << "png";
  std::ofstream(folder / "images" / "kept.jpg") << "jpg";
  const std::string local_kept = (folder / "images" / "kept.jpg").string();
  PlannedPost p = pulled_post({{"id", "a"},
                               {"project_id", "p1"},
                               {"composed_path", R"(D:\x\images\planner\planner-9.png)"},
                               {"asset_path", local_kept}});
  // Changes the post in place. The project folder comes from its project_id, and a path is
  // replaced when a candidate in that folder exists, as planner-9.png does.
  remap_peer_paths(p);
  EXPECT_EQ(p["composed_path"], (folder / "images" / "planner" / "planner-9.png").string());
  EXPECT_EQ(p["asset_path"], local_kept) << "a path that exists here is kept";
  PlannedPost missing = pulled_post({{"id", "b"}, {"project_id", "p1"},
                                     {"composed_path", R"(D:\x\images\planner\planner-404.png)"}});
  // planner-404.png gives a candidate but there is no such file, so the other machine's path is
  // kept and not replaced by one that leads nowhere.
  remap_peer_paths(missing);
  EXPECT_EQ(missing["composed_path"], R"(D:\x\images\planner\planner-404.png)");
  PlannedPost unsafe = pulled_post({{"id", "c"}, {"project_id", "../p1"},
                                    {"composed_path", R"(D:\x\images\planner\planner-9.png)"}});
  // A project_id that steps out of projects/ must not lead to a folder outside it. The path stays
  // as it came and nothing is thrown.
  remap_peer_paths(unsafe);
  EXPECT_EQ(unsafe["composed_path"], R"(D:\x\images\planner\planner-9.png)");

  // A local name that is not UTF-8 is written with U+FFFD.
  const std::string odd = "planner-\xff.png";
  std::ofstream(folder / "images" / "planner" / odd) << "png";
  PlannedPost bytes = pulled_post({{"id", "d"}, {"project_id", "p1"}});
  // The byte 0xFF never occurs in UTF-8, and nlohmann's dump throws on such a string by default.
  // The file has to be found by its raw name, while the path put into the post carries the three
  // bytes EF BF BD in place of that one.
  bytes["composed_path"] = "/far/images/planner/" + odd;
  remap_peer_paths(bytes);
  EXPECT_EQ(bytes["composed_path"],
            (folder / "images" / "planner").string() + "/planner-\xef\xbf\xbd.png");
}

// The upsert would move a to p2 and the delete would remove it, so an apply that went on after the
// check threw would show in the tree. The error has to reach the caller with its text unchanged.
TEST_F(RemoteApplyTest, ARefusingCheckStopsTheApplyBeforeAnyRead) {
  store("p1", {pulled_post({{"id", "a"}, {"project_id", "p1"}})});
  const auto before = test::file_tree(root());
  const auto refuse = [] {
    throw AppError::config("Sync replay is waiting for pending local document edits");
  };
  const Json next = fields_with_defaults({{"id", "a"}, {"project_id", "p2"}});
  EXPECT_EQ(message_of([&] {
              (void)apply_remote_upsert_checked("o1", read_post(next), PayloadHas::of(next), refuse);
            }),
            "Sync replay is waiting for pending local document edits");
  EXPECT_EQ(message_of([&] { (void)apply_remote_delete_checked("o1", "a", refuse); }),
            "Sync replay is waiting for pending local document edits");
  EXPECT_EQ(test::file_tree(root()), before);
}

// The pull's own walk, with the slots the application installs.
class PulledPlannerTest : public RemoteApplyTest {
 protected:
  // The setters swap a process-wide value and return the one before. The test body starts with
  // empty slots, so a test chooses by calling install() whether the planner takes part in the
  // pull.
  PulledPlannerTest() {
    previous_ = sync::set_store_intent_slots({});
    previous_engine_ = sync_engine::set_slots({});
    previous_appliers_ = sync::set_pulled_appliers(sync::pulled_store_appliers());
  }
  // Puts the earlier values back, or the next test in this process would run with the slots of
  // this one.
  ~PulledPlannerTest() override {
    (void)sync::set_store_intent_slots(previous_);
    (void)sync_engine::set_slots(previous_engine_);
    (void)sync::set_pulled_appliers(previous_appliers_);
  }
  // The slots as the application installs them at start-up.
  void install() { app::install_sync_engine_slots(); }
  // Runs one pull for o1. The cursor becomes the highest seq, so changes 2 to 7 give 7. A refused
  // pull is recorded as a test failure and returns an empty Applied, so a test that expects a
  // refusal has to call apply_pull_response itself.
  sync::Applied pull(std::int64_t since, std::vector<sync::RemoteChange> changes) {
    sync::PullResponse response;
    response.changes = std::move(changes);
    // Reads response.changes because the parameter was moved from in the line above.
    for (const auto& c : response.changes) response.cursor = std::max(response.cursor, c.seq);
    const http::Client client;
    auto applied = sync_engine::apply_pull_response(sync::config().value(), client, "o1", since,
                                                    std::move(response));
    EXPECT_TRUE(applied) << applied.error().message();
    return applied ? *applied : sync::Applied{};
  }
  static sync::RemoteChange change(std::int64_t seq, std::string op, std::string id,
                                   std::optional<Json> payload) {
    return sync::RemoteChange{seq, "o1", "planned_post", std::move(id), std::move(op),
                              std::move(payload), "u-other", "Teammate"};
  }
  sync::StoreIntentSlots previous_;
  sync_engine::Slots previous_engine_;
  sync::PulledAppliers previous_appliers_;
};

TEST_F(PulledPlannerTest, ATeammatesChangesAreAppliedAndParkedOnesFirst) {
  // Pulled before the planner's appliers were installed: parked.
  const Json early = fields_with_defaults({{"id", "e"}, {"project_id", "p1"}, {"caption", "Early"}});
  sync::Applied first = pull(0, {change(1, "upsert", "e", early)});
  // With no planner applier the change is not lost or counted as applied. It waits in the parked
  // list until a later pull.
  EXPECT_EQ(first.total, 0u);
  EXPECT_EQ(sync::load_parked("o1").size(), 1u);
  EXPECT_TRUE(list("o1").empty());

  install();
  const Json a = fields_with_defaults({{"id", "a"}, {"project_id", "p1"}, {"caption", "A"}});
  const Json a_moved = fields_with_defaults({{"id", "a"}, {"project_id", "p2"}, {"caption", "A"}});
  const Json b = fields_with_defaults({{"id", "b"}, {"project_id", "p1"}});
  sync::Applied applied = pull(1, {change(2, "upsert", "a", a), change(3, "upsert", "a", a_moved),
                                   change(4, "upsert", "b", b), change(5, "delete", "b", std::nullopt),
                                   change(6, "upsert", "u", Json{{"id", "u"}}),  // unreadable
                                   change(7, "upsert", "n", std::nullopt)});     // no payload
  // The total is 1 for the parked e, 2 for a and 2 for b. The unreadable u and the empty n add
  // nothing, and they do not stop the pull either.
  EXPECT_EQ(applied.total, 5u) << "the parked one, a twice, b twice";
  EXPECT_TRUE(applied.planner_changed);
  EXPECT_TRUE(sync::load_parked("o1").empty());
  EXPECT_EQ(post_ids(list_for_project("p1")), std::vector<std::string>{"e"});
  EXPECT_EQ(post_ids(list_for_project("p2")), std::vector<std::string>{"a"});
  // p1 is listed before p2, which puts e ahead of a.
  EXPECT_EQ(post_ids(list("o1")), (std::vector<std::string>{"e", "a"}));
  EXPECT_FALSE(fs::exists(root() / "activity" / "o1.outbox.jsonl")) << "nothing is sent back";
  EXPECT_FALSE(fs::exists(root() / "activity" / "o1.jsonl")) << "no activity line";

  // The same changes pulled again change nothing.
  sync::Applied again = pull(7, {change(8, "upsert", "a", a_moved)});
  // The change has the new seq 8, but a already lies in p2 with the same content, so there is
  // nothing to write or to count.
  EXPECT_EQ(again.total, 0u);
  EXPECT_FALSE(again.planner_changed);
}

// A local write made while signed out leaves an intent that has not been queued. Applying the
// teammate's version over it would lose the caption Mine, so the whole pull is refused. install()
// is needed first: the pull learns of the waiting intent through the slots.
TEST_F(PulledPlannerTest, APulledPostWithALocalWriteWaitingIsRefused) {
  install();
  test::sign_out_of_sync();
  (void)upsert("o1", pulled_post({{"id", "a"}, {"project_id", "p1"}, {"caption", "Mine"}}));
  test::sign_in_for_sync();
  ASSERT_TRUE(has_pending_sync_intent("o1", "a"));
  const std::string before = slurp_bytes(bucket_file("p1"));
  sync::PullResponse response;
  const Json theirs = fields_with_defaults({{"id", "a"}, {"project_id", "p1"}, {"caption", "Theirs"}});
  response.changes = {change(1, "upsert", "a", theirs)};
  response.cursor = 1;
  const http::Client client;
  // Called directly and not through pull(), which would count the expected refusal as a failure.
  auto applied = sync_engine::apply_pull_response(sync::config().value(), client, "o1", 0,
                                                  std::move(response));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), "Sync replay is waiting for pending local document edits");
  EXPECT_EQ(slurp_bytes(bucket_file("p1")), before);
}

TEST_F(RemoteApplyTest, LocalWritesRacingPulledOnesKeepOneCopy) {
  std::atomic<bool> finished{false};
  // Waits at most 1200 times 100 ms, two minutes. Threads stuck on locks can never be joined, so
  // the process is ended at once without running destructors.
  std::thread watchdog([&] {
    for (int i = 0; i < 1200 && !finished; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!finished) {
      ADD_FAILURE() << "deadlock";
      std::_Exit(3);
    }
  });
  std::string local_failure, pulled_failure;
  {
    // A jthread joins when it is destroyed, so the closing brace of this block waits for both
    // threads. An exception that left a thread would end the process, so its text is kept and
    // checked after the join.
    std::jthread local([&] {
      try {
        // Odd rounds write to p1 here and to p2 in the other thread, so the two keep pulling the
        // post in opposite directions.
        for (int i = 0; i < 20; ++i)
          (void)upsert("o1", pulled_post({{"id", "a"}, {"project_id", i % 2 ? "p1" : "p2"},
                                          {"caption", "local " + std::to_string(i)}}));
      } catch (const std::exception& e) {
        local_failure = e.what();
      }
    });
    std::jthread pulled([&] {
      try {
        for (int i = 0; i < 20; ++i) {
          // The pull's locks around the apply.
          auto write = account_boundary::begin_current_write();
          if (!write) throw std::move(write.error());
          // The order matters: the account write first, then registry ownership, and the apply
          // takes the planner's own lock last. Taking them in another order could deadlock with a
          // thread that follows this one.
          const auto ownership = registry::lock_registry_ownership();
          const Json p = fields_with_defaults(
              {{"id", "a"}, {"project_id", i % 2 ? "p2" : "p1"}, {"caption", "pulled " + std::to_string(i)}});
          (void)apply_remote_upsert("o1", read_post(p), PayloadHas::of(p));
        }
      } catch (const std::exception& e) {
        pulled_failure = e.what();
      }
    });
  }
  finished = true;
  watchdog.join();
  EXPECT_EQ(local_failure, "");
  EXPECT_EQ(pulled_failure, "");
  // Either thread may have written last, so the bucket is not fixed. That there is exactly one
  // copy is.
  EXPECT_EQ(post_ids(list("o1")), std::vector<std::string>{"a"});
  for (const char* project : {"p1", "p2"}) {
    if (fs::exists(bucket_file(project)))
      EXPECT_TRUE(read_bucket_bytes(slurp_bytes(bucket_file(project))));
  }
}

// The move changes two bucket files, so a crash can fall between them. Setup restores a and b in
// p1 before a run, and check looks at the state the crash left and then applies the same change
// again.
TEST_F(RemoteApplyTest, ACrashedMoveKeepsThePostAndTheNextApplyLeavesOneCopy) {
  test::CrashSweep sweep;
  sweep.setup = [&] {
    std::error_code ec;
    fs::remove_all(root() / "projects", ec);
    fs::remove_all(root() / "planner", ec);
    store("p1", {pulled_post({{"id", "a"}, {"project_id", "p1"}}),
                 pulled_post({{"id", "b"}, {"project_id", "p1"}})});
  };
  sweep.operation = [] {
    const Json moved = fields_with_defaults({{"id", "a"}, {"project_id", "p2"}, {"caption", "M"}});
    (void)apply_remote_upsert("o1", read_post(moved), PayloadHas::of(moved));
  };
  sweep.check = [&](const test::CrashPoint& at) {
    const auto all = post_ids(list("o1"));
    // Two copies are acceptable at this point, none is not. The post must therefore be in p2
    // before it is taken out of p1.
    EXPECT_NE(std::find(all.begin(), all.end(), "a"), all.end()) << "step " << at.step;
    // The pull's cursor did not move past the change: the next pull applies it again.
    const Json moved = fields_with_defaults({{"id", "a"}, {"project_id", "p2"}, {"caption", "M"}});
    (void)apply_remote_upsert("o1", read_post(moved), PayloadHas::of(moved));
    const auto after = post_ids(list("o1"));
    // The second apply may find a in p1, in p2 or in both, and has to end with the same result
    // from all three.
    EXPECT_EQ(std::count(after.begin(), after.end(), "a"), 1) << "step " << at.step;
    EXPECT_EQ(post_ids(list_for_project("p2")), std::vector<std::string>{"a"}) << "step " << at.step;
    EXPECT_EQ(post_ids(list_for_project("p1")), std::vector<std::string>{"b"}) << "step " << at.step;
  };
  // Guards against a sweep that passes because it met hardly any crash points.
  EXPECT_GT(test::run_crash_sweep(sweep), 2u);
}

}  // namespace
}  // namespace zorv::planner
