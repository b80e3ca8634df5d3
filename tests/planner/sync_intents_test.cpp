/*
 * Checks that a local planner write reaches the sync outbox even if the process stops half way or
 * nobody is signed in. A write records an intent file for its post, changes the buckets, queues
 * the change and then removes the intent. reconcile_sync_intents_at finishes the intents that were
 * left, provided its account generation is still the current one. The tests therefore look at
 * three places together: the buckets, the intent folder and the outbox. Crash sweeps and a test
 * with many threads cover the states between these steps.
 */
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
#include "store/fsutil.hpp"
#include "sync/outbox.hpp"
#include "sync/pending_changes.hpp"
#include "sync/push.hpp"
#include "planner/post_fixtures.hpp"
#include "support/crash_harness.hpp"
#include "support/error_text.hpp"
#include "support/file_bytes.hpp"
#include "support/python_oracle.hpp"
#include "support/signed_in.hpp"
#include "support/temp_root.hpp"
#include "types/registry.hpp"

namespace zorv::planner {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using nlohmann::ordered_json;
using zorv::test::message_of;

using test_posts::ids_of;
using test_posts::make_post;
std::string slurp_file(const fs::path& p) { return zorv::test::slurp(p); }

// Saves a registry made only of o1, o2 and the given projects. Calling it again with another
// organisation for a project is how a test moves that project.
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

// q1 is a real project that is foreign to o1, which lets tests tell a wrong organisation from an
// unknown project.
const std::vector<std::pair<std::string, std::string>> kProjects = {
    {"p1", "o1"}, {"p2", "o1"}, {"q1", "o2"}};

// A data root with organisations o1 (projects p1, p2) and o2 (q1), signed in to sync (nothing
// answers at the server address: changes are queued, never sent).
class SyncIntentsTest : public test::SignedInTest {
 protected:
  SyncIntentsTest() { save_org_registry(kProjects); }
  // Both hooks are process-wide. A test may install a lambda that refers to its own local
  // variables, so the hook must be gone before another test writes a post.
  ~SyncIntentsTest() override {
    set_new_id_source_for_testing(nullptr);
    set_bucket_write_hook_for_testing(nullptr);
  }

  fs::path planner_file(const std::string& project) {
    return root() / "projects" / project / "planner.json";
  }
  fs::path journal() { return root() / "activity" / "change-intents.json"; }
  fs::path intent_dir() { return root() / "activity" / "pending-planner-sync"; }
  // The names in the intent folder, sorted.
  std::vector<std::string> intent_files() {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code overload a missing folder gives an empty range, so no folder and an
    // empty folder both return no names.
    for (const auto& e : fs::directory_iterator(intent_dir(), ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The queued changes. `torn_ok`: a line cut short by a failed append (the drain sets it
  // aside) is passed over.
  std::vector<sync::OutboxChange> outbox(const std::string& org = "o1", bool torn_ok = false) {
    std::vector<sync::OutboxChange> out;
    // A file that does not exist gives no lines, so an organisation with nothing queued returns an
    // empty list.
    std::ifstream in(root() / "activity" / (org + ".outbox.jsonl"));
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      auto change = sync::read_outbox_change(line);
      // A line that does not read is left out of the result in both modes. Only without torn_ok
      // does it also fail the test.
      if (!torn_ok) EXPECT_TRUE(change) << line;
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
  // Leaves an intent file as a crashed or signed-out writer would have left it (under the
  // intent's own name unless `name` is given).
  void leave_intent(const SyncIntent& intent, const std::string& name = "") {
    const fs::path at = name.empty() ? intent_path(intent.org_id, intent.id) : intent_dir() / name;
    // A failed ASSERT returns from this helper only, not from the test. Callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE so that they stop as well.
    ASSERT_TRUE(fsutil::write_atomic(at, intent_text(intent)));
  }
};

// Runs create, update, move and delete while signed in, then compares the complete outbox with the
// order of the calls. Signed in, a write finishes its own intent, so the folder must be empty at
// the end.
TEST_F(SyncIntentsTest, EveryWriteQueuesOneChangeAndLeavesNoIntent) {
  // Created: a new id, a creation time, the end of its bucket, one upsert queued, the activity.
  (void)upsert("o1", make_post({{"id", "first"}, {"project_id", "p1"}}));
  const auto created = upsert("o1", make_post({{"id", ""}, {"project_id", "p1"}, {"caption", "New"}}));
  ASSERT_EQ(created.size(), 2u);
  // upsert returns the posts of the organisation after the write. The new one is last because
  // first was already in p1.
  const PlannedPost made = created[1];
  const std::string id = made["id"];
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_FALSE(made["created_at"].get<std::string>().empty());
  EXPECT_EQ(ids_of(list_for_project("p1")), (std::vector<std::string>{"first", id}));
  const auto events = activity();
  // Two posts were written but there is one event. first came with an id of its own, and only the
  // post with an empty id counts as created.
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
  // A local upsert replaces the whole post: the likes of the write before are gone because this
  // one came without metrics. A pulled post would have kept them.
  EXPECT_TRUE(p2[0]["metrics"].is_null());
  // 25:00 is no time of day. The write is accepted and the field is stored as null.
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
  // Six calls give six changes. Deleting an id that no bucket holds still queues its delete, which
  // is the last row.
  ASSERT_EQ(queued.size(), std::size(want));
  for (std::size_t i = 0; i < queued.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(queued[i].workspace_id, "o1");
    EXPECT_EQ(queued[i].entity_type, "planned_post");
    EXPECT_EQ(queued[i].entity_id, want[i].id);
    EXPECT_EQ(queued[i].op, want[i].op);
    EXPECT_EQ(queued[i].summary, want[i].summary);
    // Accepts both forms of an empty payload, none at all and an explicit null.
    if (want[i].op == "delete") EXPECT_FALSE(queued[i].payload && !queued[i].payload->is_null());
  }
  // Entry 3 is the move to p2, after the two creations and the update with metrics. Its payload
  // carries the nulls as stored, not the 25:00 that was passed in.
  EXPECT_EQ(*queued[3].payload, post_value(p2[0])) << "the payload is the stored post";
  EXPECT_EQ(activity().size(), 1u) << "only a created post is recorded as scheduled";
  EXPECT_TRUE(intent_files().empty());
  EXPECT_FALSE(fs::exists(journal())) << "nothing goes through the shared change journal";
}

TEST_F(SyncIntentsTest, AnEmptyOrUnsafeIdChangesNoFile) {
  (void)upsert("o1", make_post({{"id", "a"}, {"project_id", "p1"}}));
  const auto before = test::file_tree(root());
  for (const std::string bad : {"", "..", "a/b", "~x"}) {
    SCOPED_TRACE(bad);
    // rfind with position 0 matches only at the start, so this asks for the prefix and leaves the
    // quoted name open.
    EXPECT_EQ(message_of([&] { (void)delete_post("o1", bad); }).rfind("io: Invalid name: ", 0),
              0u);
    EXPECT_EQ(test::file_tree(root()), before);
  }
  // A refused delete must not leave an account write open.
  EXPECT_EQ(account_boundary::active_writes_for_testing(), 0u);
}

// Signed out, the buckets change at once and only the queueing waits. The test follows two writes
// of a and one of b from their intents to the outbox, through a replay that can do nothing and one
// that can.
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
  // The organisation has to match as well as the project: the intent belongs to o1, so the same
  // project asked for under o2 has none.
  EXPECT_FALSE(has_pending_project_sync_intent("o2", "p2"));
  // The newer write of a post replaces its older intent: one file per post waits, the compact
  // text of the latest write, in five keys.
  const auto names = [](std::vector<std::string> ids) {
    std::vector<std::string> out;
    for (const std::string& id : ids) out.push_back(intent_path("o1", id).filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(intent_files(), names({"a", "b"}));
  const std::optional<SyncIntent> waiting = read_intent(intent_path("o1", "a"));
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->target, "p2");
  // The source list tells the replay which buckets may still hold an old copy. Here the second
  // write found a in p1 and put it in p2.
  EXPECT_EQ(waiting->sources, std::vector<std::string>{"p1"}) << "where the second write found it";
  EXPECT_EQ(waiting->post->at("caption"), "2");
  const std::string written = slurp_file(intent_path("o1", "a"));
  EXPECT_EQ(written, intent_text(*waiting));
  EXPECT_EQ(written.rfind(R"({"org_id":"o1","id":"a","post":{"id":"a","date":"2026-05-01",)", 0), 0u)
      << written;
  // Compares the text from the end of the post onwards, which fixes the order of the last two keys
  // and shows that nothing follows them.
  EXPECT_EQ(written.substr(written.find(R"(},"target")")), R"(},"target":"p2","sources":["p1"]})");

  const std::uint64_t generation = account_boundary::generation();
  // Signed out, the replay reports 0 and keeps the files. It is not an error, so it can be tried
  // again later.
  EXPECT_EQ(reconcile_sync_intents_at(generation), 0u);
  EXPECT_EQ(intent_files(), names({"a", "b"}));
  EXPECT_TRUE(outbox().empty());

  test::sign_in_for_sync();
  // The generation read while signed out still holds after signing in. The result is the number of
  // intents finished, one for a and one for b.
  EXPECT_EQ(reconcile_sync_intents_at(generation), 2u);
  EXPECT_TRUE(intent_files().empty());
  EXPECT_FALSE(has_pending_sync_intent("o1", "a"));
  // The two in the folder's listing order.
  auto queued = outbox();
  ASSERT_EQ(queued.size(), 2u);
  // A directory listing has no fixed order, so the entries are sorted before they are compared by
  // position.
  std::sort(queued.begin(), queued.end(),
            [](const auto& x, const auto& y) { return x.entity_id < y.entity_id; });
  EXPECT_EQ(queued[0].entity_id, "a");
  // a was written twice but one change is queued, with the caption of the second write, because
  // the newer intent had replaced the older one.
  EXPECT_EQ(queued[0].payload->at("caption"), "2");
  EXPECT_EQ(queued[1].entity_id, "b");
  EXPECT_EQ(ids_of(list_for_project("p2")), std::vector<std::string>{"a"});
  EXPECT_EQ(ids_of(list("o1")), (std::vector<std::string>{"a", "b"}));

  // A generation other than the current one is refused with an error, unlike the signed-out case,
  // which returns 0.
  EXPECT_EQ(message_of([&] { (void)reconcile_sync_intents_at(generation + 1); }),
            account_boundary::kRefusal);
}

// The file name is the SHA-256 of the ids' compact JSON pair as Python's json module writes it:
// quotes, backslashes and control characters escaped, everything else as its UTF-8 bytes.
TEST_F(SyncIntentsTest, AnIntentFileIsNamedByTheHashOfItsIds) {
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"o1", "a"},
      {"o\"1", "a\\b\"c"},
      {std::string("c\x01\x1f\x7f", 4), "\b\t\n\f\r"},
      {"Zürich", "日本 🎉 \u2028"},
      {"", ""},
  };
  Json input = Json::array();
  for (const auto& [org, post] : ids) input.push_back(Json::array({org, post}));
  const std::string oracle = test::python_oracle(
      "import hashlib, json, sys\n"
      "for o, p in json.load(sys.stdin):\n"
      "  t = json.dumps([o, p], separators=(',', ':'), ensure_ascii=False)\n"
      "  print(hashlib.sha256(t.encode('utf-8')).hexdigest() + '.json')\n",
      input.dump());
  std::string ours;
  for (const auto& [org, post] : ids) {
    const fs::path at = intent_path(org, post);
    EXPECT_EQ(at.parent_path(), intent_dir());
    // The newline matches what print adds in the script, so both sides are one name per line in
    // the same order.
    ours += at.filename().string() + "\n";
  }
  EXPECT_EQ(ours, oracle);
  // 64 hex digits of the hash and 5 characters for .json.
  EXPECT_EQ(intent_path("o1", "a").filename().string().size(), 64u + 5u);
  EXPECT_FALSE(fs::exists(intent_dir())) << "naming a file makes no folder";
}

// Each row puts one file in a fresh folder and reads it. An intent is accepted only if its text
// parses, its name matches the ids inside, the post has the same id, and the ids, target and
// sources are valid names.
TEST_F(SyncIntentsTest, IntentFilesThatDoNotReadAreRefusedWithTheirText) {
  const PlannedPost a = make_post({{"id", "a"}, {"project_id", "p1"}});
  // The empty string among the sources stands for the unassigned bucket and is valid there, while
  // an empty organisation id is refused in the last row.
  const std::string good = intent_text(SyncIntent{"o1", "a", a, "p1", {"p2", ""}});
  const auto edited = [&](const std::function<void(Json&)>& edit) {
    // Json sorts its keys, so an edited text no longer has the order of intent_text. It must still
    // read, and it is why the expected messages stop before the column number.
    Json b = Json::parse(good);
    edit(b);
    return b.dump();
  };
  const auto with = [&](const char* key, Json value) {
    return edited([&](Json& b) { b[key] = value; });
  };
  const auto without = [&](const char* key) { return edited([&](Json& b) { b.erase(key); }); };
  const fs::path own = intent_path("o1", "a");
  // A file that is missing while its backup exists is an error. Taking it for no intent would
  // silently drop a waiting change.
  const std::string missing = "io: " + own.string() + " is missing while older safety evidence exists";
  // The text that is no JSON has 10 characters, one brace, eight for the quoted key and one colon,
  // hence column 10. The rows with an unsafe id and an empty organisation id use the file name
  // that belongs to those ids, so the naming rule cannot be what refuses them.
  const struct {
    std::string name;
    std::optional<std::string> bytes;  // none: no file
    fs::path at;
    std::string message;  // "": reads
    bool backup = false;
  } cases[] = {
      {"absent", std::nullopt, own, ""},
      {"absent with a backup", std::nullopt, own, missing, true},
      {"good", good, own, ""},
      {"extra key", with("extra", 1), own, ""},
      {"no post", without("post"), own, ""},
      {"not JSON", "{\"org_id\":", own, "json: EOF while parsing a value at line 1 column 10"},
      {"not an object", "7", own, "json: invalid type: integer `7`, expected struct SyncIntent at line 1 column 1"},
      {"no org_id", without("org_id"), own, "json: missing field `org_id` at line 1 column "},
      {"no id", without("id"), own, "json: missing field `id` at line 1 column "},
      {"no target", without("target"), own, "json: missing field `target` at line 1 column "},
      {"no sources", without("sources"), own, "json: missing field `sources` at line 1 column "},
      {"a bad post", with("post", Json{{"id", "a"}}), own, "json: missing field `date`"},
      {"named for another post", good, intent_path("o1", "b"), "Invalid planned-post sync intent"},
      {"named for another organisation", good, intent_path("o2", "a"),
       "Invalid planned-post sync intent"},
      {"named by hand", good, intent_dir() / "x.json", "Invalid planned-post sync intent"},
      {"a post with another id", with("post", Json(make_post({{"id", "b"}}))), own,
       "Invalid planned-post sync intent"},
      {"unsafe target", with("target", "../x"), own, "io: Invalid name: \"../x\""},
      {"unsafe source", with("sources", {"p1", "a/b"}), own, "io: Invalid name: \"a/b\""},
      {"unsafe id", with("id", ".."), intent_path("o1", ".."), "io: Invalid name: \"..\""},
      {"empty org id", with("org_id", ""), intent_path("", "a"), "io: Invalid name: \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(intent_dir(), ec);
    // The folder is made again for each row, so that a backup or an intent from an earlier row
    // cannot decide this one.
    fs::create_directories(intent_dir());
    if (c.bytes) std::ofstream(c.at, std::ios::binary) << *c.bytes;
    if (c.backup) std::ofstream(c.at.string() + ".bak.20260101T000000000") << good;
    std::optional<SyncIntent> got;
    const std::string message = message_of([&] { got = read_intent(c.at); });
    if (c.message.empty()) {
      EXPECT_EQ(message, "(no error)");
      // No file is a normal answer without a value. A file that reads gives a value.
      EXPECT_EQ(got.has_value(), c.bytes.has_value());
    } else {
      // Positions past the first line's start depend on the key order of the edited text.
      EXPECT_EQ(message.substr(0, c.message.size()), c.message) << message;
    }
  }
  // What reads is the intent as written; a missing post is a delete.
  fs::remove_all(intent_dir());
  ASSERT_NO_FATAL_FAILURE(leave_intent(SyncIntent{"o1", "a", a, "p1", {"p2", ""}}));
  const std::optional<SyncIntent> back = read_intent(own);
  ASSERT_TRUE(back);
  EXPECT_EQ(intent_text(*back), good);
  std::ofstream(own, std::ios::binary) << without("post");
  // A text without the post key reads as a delete, the same as the null that intent_text writes
  // for one.
  EXPECT_FALSE(read_intent(own)->post);
  EXPECT_EQ(intent_text(SyncIntent{"o1", "a", std::nullopt, "", {}}),
            R"({"org_id":"o1","id":"a","post":null,"target":"","sources":[]})");
}

// Six good intents and one under a wrong name share the folder. The replay works through the
// listing and throws at the bad one, so what was applied depends on where the listing puts x.json.
TEST_F(SyncIntentsTest, TheReplayFollowsTheListingAndStopsAtTheFirstBadIntent) {
  const std::vector<std::string> ids = {"a", "b", "c", "d", "e", "f"};
  for (const std::string& id : ids) {
    ASSERT_NO_FATAL_FAILURE(leave_intent(
        SyncIntent{"o1", id, make_post({{"id", id}, {"project_id", "p1"}}), "p1", {}}));
  }
  ASSERT_NO_FATAL_FAILURE(
      leave_intent(SyncIntent{"o1", "x", make_post({{"id", "x"}}), "", {}}, "x.json"));
  std::vector<std::string> listed;
  // The folder does not change between this listing and the replay, so both are taken to see the
  // same order.
  for (const auto& e : fs::directory_iterator(intent_dir())) listed.push_back(e.path().filename());
  const auto bad = std::find(listed.begin(), listed.end(), "x.json");
  ASSERT_NE(bad, listed.end());
  // The names listed ahead of x.json. With the listing c, a, x.json, b the set holds the files of
  // c and a.
  const std::set<std::string> before(listed.begin(), bad);

  const std::uint64_t generation = account_boundary::generation();
  EXPECT_EQ(message_of([&] { (void)reconcile_sync_intents_at(generation); }),
            "Invalid planned-post sync intent");
  const auto in_p1 = ids_of(list_for_project("p1"));
  std::vector<std::string> applied;
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    const bool was_before = before.contains(intent_path("o1", id).filename().string());
    // An intent before the bad one is finished completely, with the post in p1 and the file gone.
    // One after it is not begun, with no post and the file still there.
    EXPECT_EQ(std::find(in_p1.begin(), in_p1.end(), id) != in_p1.end(), was_before);
    EXPECT_EQ(fs::exists(intent_path("o1", id)), !was_before);
    if (was_before) applied.push_back(id);
  }
  std::vector<std::string> sent;
  for (const auto& change : outbox()) sent.push_back(change.entity_id);
  std::sort(sent.begin(), sent.end());
  // applied was filled in the order of ids, which is already sorted, so only the outbox side
  // needed sorting.
  EXPECT_EQ(sent, applied);
  EXPECT_TRUE(read_unassigned("o1").empty()) << "the bad intent applied nothing";
  // Every later replay fails the same way.
  EXPECT_EQ(message_of([&] { (void)reconcile_sync_intents_at(generation); }),
            "Invalid planned-post sync intent");
  EXPECT_TRUE(fs::exists(intent_dir() / "x.json"));

  // A damaged intent of a post fails every write and question of that post, writing nothing.
  fs::remove(intent_dir() / "x.json");
  // The file name is right for m but the post inside has the id n. The write of m has to read the
  // waiting intent before it replaces it, and that is where it stops.
  std::ofstream(intent_path("o1", "m"), std::ios::binary)
      << intent_text(SyncIntent{"o1", "m", make_post({{"id", "n"}}), "", {}});
  const auto tree = test::file_tree(root());
  EXPECT_EQ(message_of([] { (void)delete_post("o1", "m"); }),
            "Invalid planned-post sync intent");
  EXPECT_EQ(message_of([] { (void)upsert("o1", make_post({{"id", "m"}})); }),
            "Invalid planned-post sync intent");
  EXPECT_EQ(test::file_tree(root()), tree);
  EXPECT_EQ(message_of([] { (void)has_pending_sync_intent("o1", "m"); }),
            "Invalid planned-post sync intent");
  // No intent names p9. The question has to read every intent in the folder to answer, so one that
  // is damaged makes it fail for any project.
  EXPECT_EQ(message_of([] { (void)has_pending_project_sync_intent("o1", "p9"); }),
            "Invalid planned-post sync intent");
}

TEST_F(SyncIntentsTest, StrayFilesInTheIntentFolderArePassedOver) {
  test::sign_out_of_sync();
  (void)upsert("o1", make_post({{"id", "a"}, {"project_id", "p1"}}));
  // Only names that end in .json in lower case count as intents. The other files are neither read
  // nor removed, so their text causes no error.
  const std::vector<std::string> strays = {"notes.txt", "x.JSON", "y.json.bak", ".tmpab12cd", "README"};
  for (const std::string& name : strays) std::ofstream(intent_dir() / name) << "not an intent";
  EXPECT_TRUE(has_pending_project_sync_intent("o1", "p1"));
  EXPECT_FALSE(has_pending_project_sync_intent("o1", "p2"));
  test::sign_in_for_sync();
  EXPECT_EQ(reconcile_sync_intents_at(account_boundary::generation()), 1u);
  std::vector<std::string> left = strays;
  std::sort(left.begin(), left.end());
  // The one real intent has been finished and removed, and the strays are what remains.
  EXPECT_EQ(intent_files(), left);
  ASSERT_EQ(outbox().size(), 1u);
  EXPECT_EQ(outbox()[0].entity_id, "a");
}

// The waiting intent has p2 as its target and belongs to o1. Once p2 belongs to o2, replaying it
// would write an o1 post into a project of another organisation, so it is refused and kept.
TEST_F(SyncIntentsTest, AProjectMovedToAnotherOrganisationStopsItsIntent) {
  test::sign_out_of_sync();
  (void)upsert("o1", make_post({{"id", "a"}, {"project_id", "p1"}}));
  (void)upsert("o1", make_post({{"id", "a"}, {"project_id", "p2"}}));
  const auto before = slurp_file(planner_file("p2"));
  save_org_registry({{"p1", "o1"}, {"p2", "o2"}, {"q1", "o2"}});
  test::sign_in_for_sync();
  const std::uint64_t generation = account_boundary::generation();
  // The refusal changes nothing, so the second round meets the same intent and gives the same
  // error.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(message_of([&] { (void)reconcile_sync_intents_at(generation); }),
              "Planned-post sync intent owner changed");
  }
  // A new write of the post does not get round the waiting intent, even though it names no project
  // itself.
  EXPECT_EQ(message_of([] { (void)upsert("o1", make_post({{"id", "a"}})); }),
            "Planned-post sync intent owner changed");
  try {
    (void)reconcile_sync_intents_at(generation);
    // Reached only if the replay did not throw. The try block is here because message_of gives the
    // text of an error but not its kind.
    ADD_FAILURE() << "replayed";
  } catch (const AppError& e) {
    EXPECT_STREQ(e.kind(), "config");
  }
  EXPECT_EQ(slurp_file(planner_file("p2")), before);
  // The intent stays, so the change is not lost if the project goes back to o1.
  EXPECT_EQ(intent_files().size(), 1u);
  EXPECT_TRUE(outbox().empty());
}

TEST_F(SyncIntentsTest, PendingProjectQuestionsNameTargetsAndSources) {
  ASSERT_FALSE(fs::exists(intent_dir()));
  EXPECT_FALSE(has_pending_project_sync_intent("o1", "p1")) << "no intent folder";
  EXPECT_FALSE(has_pending_sync_intent("o1", "a")) << "no intent folder";
  ASSERT_NO_FATAL_FAILURE(leave_intent(
      SyncIntent{"o1", "a", make_post({{"id", "a"}, {"project_id", "p2"}}), "p2", {"p1", ""}}));
  // The target p2 and the source p1 both count as pending, since the replay may have to change
  // either bucket. The intent belongs to o1, so o2 gets no for p2 as well.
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
  // p1 is only a source of the intent, yet a pulled change to that project has to see it as
  // pending.
  EXPECT_TRUE(sync::has_pending_change_at(*paths, "o1", "project", "p1", true));
  EXPECT_FALSE(sync::has_pending_change_at(*paths, "o1", "project", "q1", true));
  (void)sync::set_store_intent_slots(previous);
}

TEST_F(SyncIntentsTest, ANewIdNeverReplacesAnotherPost) {
  (void)upsert("o1", make_post({{"id", "aaaaaaaa"}, {"project_id", "p2"}, {"caption", "Keep"}}));
  int draws = 0;
  // The first id drawn is already taken by a post in p2, while the new post goes to p1. Looking in
  // the target bucket alone would miss it and give two posts one id.
  set_new_id_source_for_testing([&] { return ++draws == 1 ? "aaaaaaaa" : "bbbbbbbb"; });
  const auto listed = upsert("o1", make_post({{"id", ""}, {"project_id", "p1"}, {"caption", "New"}}));
  // One draw that was refused and one that was used.
  EXPECT_EQ(draws, 2);
  EXPECT_EQ(ids_of(list_for_project("p1")), std::vector<std::string>{"bbbbbbbb"});
  const auto p2 = list_for_project("p2");
  ASSERT_EQ(p2.size(), 1u);
  EXPECT_EQ(p2[0]["caption"], "Keep");
  // The listing goes by project and not by age, so the newer post in p1 comes first.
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
  // Empty for a create, whose id is drawn during the write. The check then takes the id from p2.
  std::string entity;            // the post whose change is queued
};

class SyncIntentsCrashTest : public SyncIntentsTest {
 protected:
  // Rebuilds the starting state before a run: everything is wiped and a and b are written again
  // through upsert, so the files are ones a real write leaves.
  void base() {
    std::error_code ec;
    fs::remove_all(root() / "projects", ec);
    fs::remove_all(root() / "planner", ec);
    fs::remove_all(root() / "activity", ec);
    (void)upsert("o1", make_post({{"id", "a"}, {"project_id", "p1"}, {"caption", "A"}}));
    (void)upsert("o1", make_post({{"id", "b"}, {"project_id", "p1"}, {"caption", "B"}}));
    // The two writes above queued changes of their own. They are removed so that queued() counts
    // only what the operation and its replay add.
    fs::remove(root() / "activity" / "o1.outbox.jsonl", ec);
    fs::remove(root() / "activity" / "o1.jsonl", ec);
  }
  std::size_t queued(const std::string& id) {
    // A crash or a disk error can cut the last outbox line short, so torn lines are allowed here.
    const auto changes = outbox("o1", true);
    return static_cast<std::size_t>(std::count_if(
        changes.begin(), changes.end(), [&](const sync::OutboxChange& c) { return c.entity_id == id; }));
  }
  // For each write, done and before describe the only two states accepted. A move that left a in
  // both projects, or in p2 with the old caption, matches neither and fails the check.
  std::vector<SweepCase> cases() {
    // The lambdas below copy this one, because they are called after cases() has returned.
    const auto in = [](const char* project) { return ids_of(list_for_project(project)); };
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
  // Turns a case into a sweep. recover runs the replay after a crash, so check sees the state
  // after recovery and not the one the crash left.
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
        // An empty p2 means that the create did not happen. The id is then not used, because the
        // count by entity is made only when the write is done.
        entity = p2.empty() ? "" : p2[0];
      }
      const bool done = c.done();
      EXPECT_TRUE(done || c.before()) << c.name << " step " << at.step << " fault "
                                      << at.fault_step << ": " << Json(list("o1")).dump();
      // A run that reached its end with no disk fault must have written. With a fault the write
      // may have failed and left the files as before.
      if (at.completed && at.fault_step == 0) EXPECT_TRUE(done) << c.name;
      // A temporary of the intent write that a crash cut short is no intent.
      std::vector<std::string> left = intent_files();
      std::erase_if(left, [](const std::string& n) { return fsutil::is_atomic_write_temp(n); });
      EXPECT_TRUE(left.empty()) << c.name << " step " << at.step;
      // At least one and not exactly one: a crash after the change was queued but before the
      // intent was removed makes the replay queue it again. If the write did not happen, nothing
      // may be queued for a or b.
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

// Stops the write at one step after another and lets a single replay finish it. The lower bound on
// the count shows that the sweep really met several steps.
TEST_F(SyncIntentsCrashTest, ACrashAnywhereIsFinishedByTheReplay) {
  for (const SweepCase& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_GT(test::run_crash_sweep(sweep_of(c)), 3u);
  }
}

// Here the replay itself is stopped, so it has to be repeatable from any point it may have
// reached.
TEST_F(SyncIntentsCrashTest, ACrashDuringTheReplayIsFinishedByTheNextOne) {
  for (const SweepCase& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_GT(test::run_recovery_crash_sweep(sweep_of(c), 3), 0u);
  }
}

// A full disk or a failed transfer makes one step of the write fail, and the crash comes while the
// writer deals with that error.
TEST_F(SyncIntentsCrashTest, ADiskErrorThenACrashIsFinishedByTheReplay) {
  for (const SweepCase& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_GT(test::run_fault_crash_sweep(sweep_of(c), 2, {ENOSPC, EIO}), 0u);
  }
}

// Eight writers, a replay loop and a loop that takes the pull's locks run at once. Afterwards each
// post must be there exactly once, no thread may have failed, and no intent may be left.
TEST_F(SyncIntentsTest, WritersReplaysAndThePullsLocksNeverDeadlockOrLoseAPost) {
  constexpr int kWriters = 8;
  constexpr int kRounds = 5;
  std::atomic<bool> stop{false};
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 1200 && !finished; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Threads blocked on each other cannot be joined, so the process ends here without running
    // destructors.
    if (!finished) {
      ADD_FAILURE() << "deadlock: the writers did not finish in two minutes";
      std::_Exit(3);
    }
  });
  // One slot per thread: 0 to 7 for the writers, 8 for the replay and 9 for the pull. The vector
  // is never resized while they run and no two share a slot, so it needs no lock.
  std::vector<std::string> failures(kWriters + 2);
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < kWriters; ++w) {
      // w is copied because the loop goes on changing it while the thread runs. The rest is shared
      // by reference and outlives the threads.
      threads.emplace_back([&, w] {
        try {
          for (int r = 0; r < kRounds; ++r) {
            // An id such as w3r2 belongs to one writer and one round, so a missing post can be
            // traced to its write.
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
          // Taken last, after the account write and the ownership lock. All three are released at
          // the end of each pass, which lets the writers in.
          const auto lock = write_lock();
          (void)list("o1");
        }
      } catch (const std::exception& e) {
        failures[kWriters + 1] = e.what();
      }
    });
    // Only the writers end by themselves. The two loops run until stop is set, so it must be set
    // before the block ends, where the jthreads are joined.
    for (int w = 0; w < kWriters; ++w) threads[w].join();
    stop = true;
  }
  finished = true;
  watchdog.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  std::set<std::string> all;
  for (const PlannedPost& p : list("o1")) {
    // insert reports false for an id already seen, so a post left in two buckets is named here.
    EXPECT_TRUE(all.insert(p["id"]).second) << "twice: " << p["id"];
  }
  // 8 writers times 5 rounds is 40 posts, and the shared one makes 41.
  EXPECT_EQ(all.size(), std::size_t(kWriters * kRounds + 1));
  for (const char* project : {"p1", "p2"})
    EXPECT_TRUE(read_bucket_bytes(slurp_file(planner_file(project))));
  EXPECT_TRUE(intent_files().empty());
}

}  // namespace
}  // namespace zorv::planner
