/*
 * Runs the planner's calls for saving, moving, listing, deleting and re-statusing posts against
 * real files below a temporary root. Each test starts from the fixture's registry and fake clock,
 * writes through the calls, then compares what they return with the JSON on disk. A post lands
 * either in its project's planner.json or in the organisation's own file under planner/, and many
 * checks turn on which of the two it is. Damaged files are written directly with write_text, past
 * the planner's writer. The last two tests run two writers at once and stop a status change
 * partway.
 */
#include "planner/planner.hpp"
#include "planner/sync_intents.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/hash.hpp"
#include "core/time.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "support/crash_harness.hpp"
#include "support/error_text.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"
#include "types/registry.hpp"

namespace zorv::planner {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using nlohmann::ordered_json;

// Midnight UTC on 1 May 2026, where the fake clock starts. A fixed instant lets created_at be
// compared exactly.
SystemTime t0() {
  return SystemTime(std::chrono::sys_days(std::chrono::year(2026) / 5 / 1).time_since_epoch());
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, so a check that some text is absent also passes when the file is missing.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces the file without the planner's locks or backups, which is how the tests plant damage.
// The temporary stream closes at the end of the statement, so the next read sees the whole text.
void write_text(const fs::path& p, std::string_view s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

// A post without an id shows up as "?", so a list comparison fails in the right place instead of
// throwing.
std::vector<std::string> ids(const std::vector<PlannedPost>& posts) {
  std::vector<std::string> out;
  for (const PlannedPost& p : posts) out.push_back(p.value("id", std::string("?")));
  return out;
}

// Parses the file itself rather than going through a listing, because a listing may repair a
// damaged file before returning it. Throws if the file is not valid JSON.
std::vector<std::string> file_ids(const fs::path& p) {
  std::vector<std::string> out;
  for (const Json& e : Json::parse(read_text(p))) out.push_back(e.value("id", std::string("?")));
  return out;
}

using zorv::test::message_of;

// Organisations o1 and o2; projects p1 and p2 in o1 (p2 with client c1), q1 in o2, n1 in none.
class PlannerTest : public test::TempRootTest {
 protected:
  // The base class is built first, so the registry saved at the end of this constructor goes below
  // the temporary root. The fake clock is installed before that save.
  PlannerTest() : clock_(std::make_shared<FakeClock>(t0())) {
    previous_clock_ = set_clock(clock_);
    types::Registry r;
    for (const char* id : {"o1", "o2"})
      r.orgs.push_back(types::Org{id, id, "2026-01-01T00:00:00Z", {}});
    for (const auto& [id, org] : {std::pair{"p1", "o1"}, std::pair{"p2", "o1"},
                                  std::pair{"q1", "o2"}, std::pair{"n1", ""}}) {
      types::Project p;
      p.id = id;
      p.title = id;
      p.status = "Active";
      p.created_at = "2026-01-01T00:00:00Z";
      p.updated_at = p.created_at;
      // An empty organisation string leaves org_id unset, which is how n1 comes to belong to no
      // organisation.
      if (*org) p.org_id = org;
      if (p.id == "p2") p.client_id = "c1";
      r.projects.push_back(p);
    }
    registry::save_registry_unchecked(r);
  }
  // The clock is shared by the whole process, so a test that left the fake one in place would
  // change the time seen by later tests.
  ~PlannerTest() override { set_clock(previous_clock_); }

  // A post with the record's required keys filled in where the case leaves them out.
  static PlannedPost post(Json fields) {
    // Looks at the presence of a key, not its value: a null passed by the test stays null and
    // reaches read_post. With no project_id given the post gets "", so it ends up in the
    // organisation's unassigned file.
    for (const auto& [key, value] : {std::pair{"date", "2026-05-01"}, std::pair{"project_id", ""},
                                     std::pair{"platform", "ig_post"}})
      if (!fields.contains(key)) fields[key] = value;
    return read_post(fields);
  }
  fs::path planner_file(const std::string& project) {
    return root() / "projects" / project / "planner.json";
  }
  fs::path bucket(const std::string& org) { return root() / "planner" / (org + ".json"); }

  // Kept so that a test can move time forward between two saves.
  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<Clock> previous_clock_;
};

// An empty id counts as no id: the save makes one, stamps created_at from the clock and records an
// activity event.
TEST_F(PlannerTest, NewPostsGetIdAndTimeAndDropUnknownKeys) {
  const auto listed = upsert("o1", post({{"project_id", "p1"},
                                         {"platform", "linkedin"},
                                         {"caption", "Launch"},
                                         {"metrics", {{"likes", 3}}},
                                         {"vendor_extra", {1, 2}},
                                         {"id", ""}}));
  ASSERT_EQ(listed.size(), 1u);
  const PlannedPost& saved = listed[0];
  const std::string id = saved["id"];
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(saved["created_at"], timefmt::rfc3339(t0()));
  EXPECT_EQ(saved["caption"], "Launch");
  EXPECT_EQ(saved["metrics"], ordered_json({{"likes", 3}}));
  EXPECT_FALSE(saved.contains("vendor_extra"));
  // Every key of the record is present, including those the test never sent, and vendor_extra is
  // not among them.
  EXPECT_EQ(saved.size(), 18u);

  // Stored in the project's own file, pretty-printed; signed out, its intent waits for sync.
  const ordered_json on_disk = ordered_json::parse(read_text(planner_file("p1")));
  // ordered_json compares objects key by key in sequence, so this checks the order of the keys on
  // disk as well as their values.
  EXPECT_EQ(on_disk, ordered_json::array({saved}));
  EXPECT_NE(read_text(planner_file("p1")).find("\n  {\n    \""), std::string::npos);
  EXPECT_TRUE(has_pending_sync_intent("o1", id));
  // Intents are kept per organisation, so the same post id under o2 has none.
  EXPECT_FALSE(has_pending_sync_intent("o2", id));

  // Only a post that arrived without an id is recorded as scheduled.
  (void)upsert("o1", post({{"id", id}, {"project_id", "p1"}, {"caption", "Edited"}}));
  std::vector<Json> events;
  std::ifstream in(root() / "activity" / "o1.jsonl");
  for (std::string line; std::getline(in, line);) events.push_back(Json::parse(line));
  // Two saves have happened by now, but the second one carried the id, so one event is expected.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["kind"], "post.scheduled");
  EXPECT_EQ(events[0]["summary"], "Scheduled a linkedin post");
  EXPECT_EQ(list_for_project("p1")[0]["caption"], "Edited");
  EXPECT_EQ(list_for_project("p1")[0]["created_at"], timefmt::rfc3339(t0())) << "kept as sent";
  // Sent as a raw object, an unknown key is dropped by the writer itself.
  (void)upsert("o1", PlannedPost{{"id", "raw"}, {"date", "d"}, {"project_id", "p2"},
                      {"platform", "tiktok"}, {"color", "red"}});
  EXPECT_FALSE(list_for_project("p2")[0].contains("color"));
  EXPECT_EQ(read_text(planner_file("p2")).find("color"), std::string::npos);
  (void)delete_post("o1", "raw");
}

// A project id counts only when it exactly names a live project of the saving organisation.
// Otherwise the post is still accepted, and goes to the unassigned file instead of being refused.
TEST_F(PlannerTest, PostsWithoutALiveProjectOfTheOrganisationAreUnassigned) {
  const struct {
    Json project_id;
    const char* where;  // project folder, or "" for the unassigned bucket
  } cases[] = {
      {"p2", "p2"},        {nullptr, ""}, {"", ""}, {"q1", ""},  // q1 is o2's
      {"gone", ""},        {" p1", ""},                          // ids are matched exactly
      {"../registry", ""},  // never joined into a path: no such live project
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "post" + std::to_string(n++);
    Json fields{{"id", id}};
    // A null case means the key is left out, and post() then fills in "". Passing null on would
    // fail, since read_post accepts only text for project_id.
    if (!c.project_id.is_null()) fields["project_id"] = c.project_id;
    (void)upsert("o1", post(fields));
    const auto in_project = ids(list_for_project("p2"));
    const bool in_p2 = std::find(in_project.begin(), in_project.end(), id) != in_project.end();
    EXPECT_EQ(in_p2, std::string(c.where) == "p2") << c.project_id.dump();
  }
  // The listing gives the project files first and the unassigned file after them. Here post0 comes
  // from p2, and post1 to post6 follow in the order they were saved.
  EXPECT_EQ(ids(list("o1")), (std::vector<std::string>{"post0", "post1", "post2", "post3", "post4",
                                                       "post5", "post6"}));
  EXPECT_EQ(file_ids(bucket("o1")),
            (std::vector<std::string>{"post1", "post2", "post3", "post4", "post5", "post6"}));
  EXPECT_TRUE(list("o2").empty()) << "a post is filed under the organisation it was saved for";
  // The "../registry" case must not have put a post into the registry file.
  EXPECT_EQ(read_text(registry::registry_path()).find("post"), std::string::npos);
}

// Saving a known id under another project takes the post out of its old file and appends it to the
// new one. Saving it under the same project keeps its position.
TEST_F(PlannerTest, AMovedPostIsKeptOnceAndReplacedInPlace) {
  for (const char* id : {"a", "b", "c"})
    (void)upsert("o1", post({{"id", id}, {"project_id", "p1"}}));
  (void)upsert("o1", post({{"id", "b"}, {"project_id", "p1"}, {"caption", "v2"}}));
  // b was saved again after c and still stands between a and c.
  EXPECT_EQ(ids(list_for_project("p1")), (std::vector<std::string>{"a", "b", "c"}));

  (void)upsert("o1", post({{"id", "b"}, {"project_id", "p2"}}));
  EXPECT_EQ(ids(list_for_project("p1")), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(ids(list_for_project("p2")), (std::vector<std::string>{"b"}));
  (void)upsert("o1", post({{"id", "b"}}));
  // b has now moved from p2 to the unassigned file, so it is listed after everything held in
  // projects.
  EXPECT_EQ(ids(list("o1")), (std::vector<std::string>{"a", "c", "b"}));

  // A file damaged into holding an id twice keeps one copy, at the first one's place.
  write_text(planner_file("p1"),
             to_pretty({post({{"id", "a"}, {"project_id", "p1"}, {"caption", "1"}}),
                        post({{"id", "x"}, {"project_id", "p1"}}),
                        post({{"id", "a"}, {"project_id", "p1"}, {"caption", "2"}})}));
  (void)upsert("o1", post({{"id", "a"}, {"project_id", "p1"}, {"caption", "3"}}));
  const auto p1 = list_for_project("p1");
  // The file held a, x, a. The save puts the new post in the first a's place and drops the second
  // a.
  EXPECT_EQ(ids(p1), (std::vector<std::string>{"a", "x"}));
  EXPECT_EQ(p1[0]["caption"], "3");
}

// A time that is not a two-digit hour from 00 to 23, a colon and a two-digit minute from 00 to 59
// is stored as null. The save itself succeeds, so a caller gets no error for a bad time.
TEST_F(PlannerTest, TimesThatAreNotHoursAndMinutesAreDropped) {
  const struct {
    Json time;  // discarded: no key
    bool kept;
  } cases[] = {
      {"00:00", true},  {"09:30", true}, {"23:59", true},     {"24:00", false},
      {"12:60", false}, {"9:30", false}, {"09:30:00", false}, {"09.30", false},
      {" 9:30", false}, {"", false},     {"٠٩:٣٠", false},  // digits of another script
      {nullptr, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "t" + std::to_string(n++);
    (void)upsert("o1", PlannedPost(ordered_json{
                           {"id", id}, {"date", "d"}, {"project_id", ""}, {"platform", "x"}, {"time", c.time}}));
    // These posts all go to the unassigned file, where a new one is appended, so the post just
    // saved is the last. The id check below stops the test if that order ever changes.
    const auto posts = list("o1");
    const PlannedPost& saved = posts.back();
    ASSERT_EQ(saved["id"], id);
    EXPECT_EQ(!saved["time"].is_null(), c.kept) << c.time.dump();
    if (c.kept) {
      EXPECT_EQ(saved["time"], c.time);
    }
  }
  (void)upsert("o1", post({{"id", "none"}}));
  EXPECT_TRUE(list("o1").back()["time"].is_null());
}

// A damaged planner file is replaced by its newest readable backup. Without one it reads as an
// empty list and the damaged file is moved to .quarantine.
TEST_F(PlannerTest, ReadsRecoverFromBackupsAndNeverFallBackSilentlyOnTheirOwn) {
  (void)upsert("o1", post({{"id", "first"}, {"project_id", "p1"}}));
  clock_->advance(std::chrono::seconds(5));
  (void)upsert("o1", post({{"id", "second"}, {"project_id", "p1"}}));
  // The recovery below needs this backup, which the second save made of the file as it was with
  // one post.
  ASSERT_FALSE(fsutil::newest_backups(planner_file("p1")).empty());

  // Cut off in the middle of a string, like a write that never finished.
  write_text(planner_file("p1"), "[{\"id\": \"sec");
  // The backup predates the second save, so "second" is lost: recovery returns an older state, not
  // a merged one.
  EXPECT_EQ(ids(list_for_project("p1")), (std::vector<std::string>{"first"}));
  EXPECT_EQ(file_ids(planner_file("p1")), (std::vector<std::string>{"first"}))
      << "the backup was copied back";

  // Neither the bucket nor a backup parses: nothing to offer, and the damaged file is set aside
  // before the next save can replace it.
  write_text(bucket("o1"), R"({"not": "a list"})");
  // An object where a list is expected spoils the unassigned file only. The project's posts are
  // still listed.
  EXPECT_EQ(ids(list("o1")), (std::vector<std::string>{"first"}));
  EXPECT_TRUE(fs::exists(root() / ".quarantine" / "planner"));
  // This is valid JSON, yet the whole file is given up because of the 5. Entries are not picked
  // out one by one.
  write_text(planner_file("p2"), R"([{"id": "ok"}, 5])");
  EXPECT_TRUE(list_for_project("p2").empty())
      << "a list holding a non-object is not a list of posts";

  EXPECT_TRUE(list_for_project("  ").empty());
  EXPECT_TRUE(list_for_project("").empty());
}

// The client is looked up on the projects, not on the posts: c1 leads to p2, and p2's file holds
// b.
TEST_F(PlannerTest, ClientListingFollowsTheRegistry) {
  (void)upsert("o1", post({{"id", "a"}, {"project_id", "p1"}}));
  (void)upsert("o1", post({{"id", "b"}, {"project_id", "p2"}}));
  EXPECT_EQ(ids(list_for_client("c1")), std::vector<std::string>{"b"});
  EXPECT_TRUE(list_for_client("c2").empty());
  // The fixture saves the registry once, so there is no earlier copy to restore. A test that saves
  // it several times must first delete the backups to get the same result.
  write_text(registry::registry_path(), "not json");
  EXPECT_TRUE(list_for_client("c1").empty()) << "an unreadable registry counts as no projects";
}

// The delete goes ahead only if the stored post still has the fingerprint the caller saw. In every
// other case it returns false and changes nothing, without an error.
TEST_F(PlannerTest, FingerprintGuardsTheDelete) {
  (void)upsert("o1", post({{"id", "a"}, {"project_id", "p1"}, {"z", 1},
                           {"metrics", {{"y", 2}, {"x", 1.0}}}, {"external_ids", {{"ig", "9"}}}}));
  (void)upsert("o1", post({{"id", "u"}}));
  // Read back from the file, since the save filled in created_at and the defaults, and these are
  // part of the hashed text.
  const PlannedPost stored = list_for_project("p1")[0];
  // The canonical text hashed, cut to the 32 hexadecimal digits of hash_args.
  // All 18 keys sorted, the unknown `z` gone, 1.0 kept as a float.
  const std::string canonical =
      R"({"approved_by":null,"asset_filename":null,"asset_path":null,"caption":"",)"
      R"("composed_path":null,"created_at":")" + timefmt::rfc3339(t0()) +
      R"(","date":"2026-05-01","external_ids":{"ig":"9"},"feed_rank":null,"id":"a",)"
      R"("metrics":{"x":1.0,"y":2},"platform":"ig_post","project_id":"p1","project_title":"",)"
      R"("publish_error":null,"published_at":null,"status":"scheduled","time":null})";
  const std::string expected = hash::sha256_hex(canonical).substr(0, 32);
  EXPECT_EQ(fingerprint(stored), expected);

  EXPECT_FALSE(delete_if_fingerprint("o1", "a", hash::sha256_hex("stale")));
  EXPECT_FALSE(delete_if_fingerprint("o1", "missing", expected));
  EXPECT_FALSE(delete_if_fingerprint("o2", "a", expected)) << "another organisation's post";
  // The three refused deletes left both posts in place.
  EXPECT_EQ(ids(list("o1")), (std::vector<std::string>{"a", "u"}));
  EXPECT_TRUE(delete_if_fingerprint("o1", "a", expected));
  EXPECT_EQ(ids(list("o1")), std::vector<std::string>{"u"});

  // Deleting an unknown id is not an error. It returns the organisation's list as it stands.
  EXPECT_EQ(ids(delete_post("o1", "nothing")), std::vector<std::string>{"u"});
  EXPECT_TRUE(delete_post("o1", "u").empty());
  // Removing the last post leaves an empty list in the file rather than deleting the file.
  EXPECT_EQ(read_text(bucket("o1")), "[]");
}

// Ids become parts of file paths, so one that is not a plain name must be refused before anything
// is read, created or recorded.
TEST_F(PlannerTest, OrganisationAndProjectIdsNeverEscapeTheirFolder) {
  const std::string registry_before = read_text(registry::registry_path());
  // The last entry is built with an explicit length of 3 because a plain literal would end at the
  // zero byte and give just "a", a valid name.
  for (const std::string& bad : std::vector<std::string>{"../registry", "..", "", ".", "a/b", "~x",
                                                         std::string("a\0b", 3)}) {
    // The messages are compared by their start only: rfind with position 0 returns 0 exactly when
    // the text begins with this prefix.
    const std::string invalid = "io: Invalid name: ";
    EXPECT_EQ(message_of([&] { (void)unassigned_file(bad); }).rfind(invalid, 0), 0u);
    EXPECT_EQ(message_of([&] { (void)list(bad); }).rfind(invalid, 0), 0u);
    EXPECT_EQ(message_of([&] { (void)upsert(bad, post({{"id", "x"}})); }).rfind(invalid, 0), 0u);
    EXPECT_EQ(message_of([&] { (void)delete_post(bad, "x"); }).rfind(invalid, 0), 0u);
    EXPECT_EQ(message_of([&] { (void)delete_if_fingerprint(bad, "x", "f"); }).rfind(invalid, 0),
              0u);
    if (!bad.empty()) {  // a blank project id lists nothing
      EXPECT_EQ(message_of([&] { (void)list_for_project(bad); }).rfind(invalid, 0), 0u) << bad;
    }
  }
  // A refused write must not stay counted as active.
  EXPECT_EQ(account_boundary::active_writes_for_testing(), 0u);
  EXPECT_EQ(read_text(registry::registry_path()), registry_before);
  EXPECT_FALSE(fs::exists(root() / "activity" / "pending-planner-sync")) << "no intent recorded";
  // The name is checked before the folder is made, so even list, which creates planner/ for a good
  // id, leaves nothing behind.
  EXPECT_FALSE(fs::exists(root() / "planner"));
}

TEST_F(PlannerTest, WritesRefuseDuringAnAccountTransition) {
  {
    // The transition lasts as long as this object, so writes are accepted again after the closing
    // brace.
    const auto transition = account_boundary::begin_transition();
    EXPECT_EQ(message_of([] {
                (void)upsert("o1", post({{"id", "x"}}));
              }),
              account_boundary::kRefusal);
    EXPECT_EQ(message_of([] { (void)delete_post("o1", "x"); }), account_boundary::kRefusal);
  }
  EXPECT_FALSE(fs::exists(root() / "planner"));
  // The planner lock is free again after a holder failed.
  EXPECT_NE(message_of([] {
              // The lock is held while the exception leaves the function, and unwinding has to
              // release it. If it did not, the upsert that follows could not get the lock.
              const auto lock = write_lock();
              throw AppError::config("boom");
            }),
            "(no error)");
  EXPECT_EQ(ids(upsert("o1", post({{"id", "x"}}))), std::vector<std::string>{"x"});
}

TEST_F(PlannerTest, PostsFromOutsideMustBeObjectsWithTextIds) {
  const struct {
    Json value;
    const char* message;
  } cases[] = {
      {"text", "json: invalid type: string \"text\", expected struct PlannedPost"},
      {Json::array({"a", "p", "t", "c"}),
       "json: invalid type: sequence, expected struct PlannedPost"},
      {{{"id", 5}}, "json: invalid type: integer `5`, expected a string"},
      {{{"project_id", true}}, "json: invalid type: boolean `true`, expected a string"},
      {{{"id", "a"}, {"date", "d"}, {"project_id", ""}, {"platform", "x"}, {"time", 930}},
       "json: invalid type: integer `930`, expected a string"},
  };
  // The objects holding just an id or a project_id also lack required keys, but the wrong type is
  // what gets reported.
  for (const auto& c : cases) EXPECT_EQ(message_of([&] { (void)read_post(c.value); }), c.message);
  // A post built as a raw object skips read_post in the test, so upsert has to check the required
  // keys itself.
  EXPECT_EQ(message_of([] { (void)upsert("o1", PlannedPost{{"id", "a"}}); }),
            "json: missing field `date`");
}

// The post is found by project and id together, and the returned list covers the whole
// organisation, not just the project.
TEST_F(PlannerTest, SetStatusChangesOnlyTheStatusOfThePostOfThatProject) {
  (void)upsert("o1", post({{"id", "a"}, {"project_id", "p1"}, {"caption", "First"}, {"status", "draft"},
                           {"time", "09:30"}, {"vendor_extra", {1, 2}}, {"created_at", "2026-01-01T00:00:00Z"}}));
  (void)upsert("o1", post({{"id", "b"}, {"project_id", "p2"}, {"caption", "Other"}, {"status", "draft"}}));
  const std::string p1_before = read_text(planner_file("p1"));

  const auto listed = set_status("o1", "p1", "a", "approved");
  ASSERT_TRUE(listed);
  EXPECT_EQ(ids(*listed), (std::vector<std::string>{"a", "b"}));
  // The expected post is the stored one with a single value replaced, so any other change to
  // caption, time, created_at or key order fails the comparison.
  ordered_json want = ordered_json::parse(p1_before)[0];
  want["status"] = "approved";
  EXPECT_EQ(ordered_json::parse(read_text(planner_file("p1"))), ordered_json::array({want}));
  EXPECT_EQ((*listed)[0], want);

  // No post of that id in that project: nothing is written.
  const auto before = test::file_tree(root());
  // b lives in p2 and a in p1, so the first two pairs have them swapped. "A" shows that case
  // matters, and q1 belongs to o2.
  for (const auto& [project, id] : {std::pair{"p1", "b"}, std::pair{"p2", "a"}, std::pair{"p1", "A"},
                                    std::pair{"p1", "zz"}, std::pair{"q1", "a"}}) {
    SCOPED_TRACE(std::string(project) + "/" + id);
    // No value means no such post, which a caller can tell apart from an empty list.
    EXPECT_EQ(set_status("o1", project, id, "posted"), std::nullopt);
    EXPECT_EQ(test::file_tree(root()), before);
  }
  // The organisation's files only.
  EXPECT_EQ(set_status("o2", "p1", "a", "posted"), std::nullopt);
  EXPECT_EQ(test::file_tree(root()), before);
}

// Guards against a lost update. If set_status read the post before taking the locks, round 5 could
// go: it reads c4, the other thread saves c5, then it writes c4 back with s5, and the caption
// check fails.
TEST_F(PlannerTest, SetStatusKeepsACaptionWrittenAtTheSameTime) {
  (void)upsert("o1", post({{"id", "a"}, {"project_id", "p1"}, {"caption", "c-1"}, {"status", "s-1"}}));
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    // Both values change each round, so one left over from the round before cannot pass. Both
    // threads write the same status, which makes the expected result the same whichever finishes
    // first.
    const std::string caption = "c" + std::to_string(i);
    const std::string status = "s" + std::to_string(i);
    // The caption writer sends the whole post with this round's status, as the Planner tab
    // would after it saw the status change; the status writer reads the post under the locks.
    std::thread captions([&] {
      (void)upsert("o1", post({{"id", "a"}, {"project_id", "p1"}, {"caption", caption}, {"status", status}}));
    });
    std::thread statuses([&] { EXPECT_TRUE(set_status("o1", "p1", "a", status)); });
    captions.join();
    statuses.join();
    const auto stored = list_for_project("p1");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["caption"], caption);
    EXPECT_EQ(stored[0]["status"], status);
  }
}

TEST_F(PlannerTest, SetStatusLeavesTheOldOrTheNewPostAfterACrash) {
  const ordered_json old_post = post(Json::parse(R"({"id":"a","project_id":"p1","caption":"Keep me",
      "status":"draft","created_at":"2026-01-01T00:00:00Z"})"));
  ordered_json new_post = old_post;
  new_post["status"] = "approved";
  test::CrashSweep sweep;
  sweep.setup = [&] {
    std::error_code ec;
    // Removing the folder also removes backups lying beside the file. A backup from an earlier run
    // could otherwise be restored and hide a loss. The error code keeps a failed removal from
    // throwing.
    fs::remove_all(root() / "projects" / "p1", ec);
    (void)upsert("o1", post(Json(old_post)));
  };
  sweep.operation = [] {
    // Turns a missing post into a failure, so a broken setup cannot pass for a finished status
    // change.
    if (!set_status("o1", "p1", "a", "approved")) throw std::runtime_error("no post");
  };
  sweep.check = [&](const test::CrashPoint& at) {
    // Reads through the listing, so a file that needs recovering from its backup counts as intact
    // if the old or the new post comes back.
    const auto stored = list_for_project("p1");
    ASSERT_EQ(stored.size(), 1u) << at.step;
    // Converted to the key-sorted form, so the comparison is about values and not key order.
    const Json got(stored[0]);
    if (at.completed) EXPECT_EQ(got, Json(new_post));
    else EXPECT_TRUE(got == Json(old_post) || got == Json(new_post)) << at.step << ": " << got.dump();
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 1u);
}

}  // namespace
}  // namespace zorv::planner
