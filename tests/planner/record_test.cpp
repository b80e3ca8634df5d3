// The planned-post record, the bucket rules and the superseded-composite clean-up.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "planner/buckets.hpp"
#include "planner/composite.hpp"
#include "planner/planner.hpp"
#include "planner/post.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"
#include "support/crash_harness.hpp"
#include "support/error_text.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/temp_root.hpp"
#include "types/registry.hpp"

namespace zorv::planner::record_tests {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using nlohmann::ordered_json;
using zorv::test::message_of;

// Reads the bytes unchanged. A missing file gives an empty string, not an error.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Writes past the planner, without locks or backups, and makes missing folders first. That also
// lets a test create a folder under a name where a file is expected.
void write_text(const fs::path& p, std::string_view s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

// The smallest object read_post accepts: the four required keys and nothing else, so the other
// fourteen show their defaults.
Json four(std::string id = "a", std::string project = "p1") {
  return {{"id", id}, {"date", "2026-05-04"}, {"project_id", project}, {"platform", "ig_reel"}};
}

// Works on a copy, so the base stays usable for further cases. It adds the key or replaces its
// value, and a null is stored as null rather than removing the key.
Json with(Json base, const char* key, Json value) {
  base[key] = std::move(value);
  return base;
}

// Requires an id on each post: reading a missing key with [] from a const object is undefined in
// this JSON library. Posts from read_post meet this, since they cannot be built without one.
std::vector<std::string> ids(const std::vector<PlannedPost>& posts) {
  std::vector<std::string> out;
  for (const PlannedPost& p : posts) out.push_back(p["id"]);
  return out;
}

// What four() looks like once read and written. It fixes the order of the keys and the defaults:
// "scheduled" for the status, "" for the title, caption and created_at, and null for the rest.
constexpr const char* kFourCompact =
    R"({"id":"a","date":"2026-05-04","time":null,"project_id":"p1","project_title":"",)"
    R"("platform":"ig_reel","caption":"","status":"scheduled","asset_filename":null,)"
    R"("asset_path":null,"composed_path":null,"feed_rank":null,"created_at":"",)"
    R"("approved_by":null,"published_at":null,"publish_error":null,"external_ids":null,)"
    R"("metrics":null})";

// Each broken input must give exactly the expected text, so a change of wording in the reader
// shows up here.
TEST(PlannedPostRecord, ReadingErrorsUseTheRecordLayerTexts) {
  struct Case {
    const char* name;
    Json value;
    // Null marks the missing-field cases, whose expected text is built from the name. For those
    // cases the name must therefore be the key itself.
    const char* message;
  };
  std::vector<Case> cases;
  for (const char* key : {"id", "date", "project_id", "platform"}) {
    Json v = four();
    v.erase(key);
    cases.push_back({key, v, nullptr});
  }
  // Null is not the same as absent. project_title, caption, status and created_at may be left out
  // and then get a default, but an explicit null is refused for them as well.
  for (const char* key : {"id", "date", "project_id", "project_title", "platform", "caption",
                          "status", "created_at"})
    cases.push_back({key, with(four(), key, nullptr), "json: invalid type: null, expected a string"});
  cases.push_back({"fractional rank", with(four(), "feed_rank", 2.5),
                   "json: invalid type: floating point `2.5`, expected i32"});
  // One above the largest 32-bit value, 2147483647. A whole number out of range is reported as an
  // invalid value, while a fraction is an invalid type.
  cases.push_back({"rank above i32", with(four(), "feed_rank", 2147483648LL),
                   "json: invalid value: integer `2147483648`, expected i32"});
  cases.push_back({"rank below i32", with(four(), "feed_rank", -2147483649LL),
                   "json: invalid value: integer `-2147483649`, expected i32"});
  cases.push_back({"external id not text", with(four(), "external_ids", {{"ig", 5}}),
                   "json: invalid type: integer `5`, expected a string"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want =
        c.message ? c.message : std::string("json: missing field `") + c.name + "`";
    EXPECT_EQ(message_of([&] { (void)read_post(c.value); }), want);
  }
  // The extremes of the range read.
  EXPECT_EQ(read_post(with(four(), "feed_rank", -2147483648LL))["feed_rank"], -2147483648LL);
  EXPECT_EQ(read_post(with(four(), "feed_rank", 2147483647))["feed_rank"], 2147483647);
}

// A post has three written forms: compact and pretty, both in record order, and a value with
// sorted keys.
TEST(PlannedPostRecord, WrittenFormsHoldAllEighteenKeysInOrder) {
  const PlannedPost post = read_post(with(four(), "color", "red"));
  EXPECT_FALSE(post.contains("color"));
  EXPECT_EQ(to_compact(post), kFourCompact);
  EXPECT_EQ(post.dump(), kFourCompact) << "the post itself is the record form";
  const std::string pretty = to_pretty({post});
  EXPECT_TRUE(pretty.starts_with("[\n  {\n    \"id\": \"a\",\n    \"date\": ")) << pretty;
  EXPECT_EQ(pretty.back(), ']');
  // Taking the white space out of the pretty form gives the compact one, so the two cannot differ
  // in content.
  EXPECT_EQ(json::compact_of_pretty(pretty), std::string("[") + kFourCompact + "]");
  EXPECT_EQ(to_pretty({}), "[]");
  // The value form is key-sorted.
  const Json value = post_value(post);
  EXPECT_EQ(value.size(), 18u);
  // The record form begins with id. Sorting puts approved_by first.
  EXPECT_EQ(value.begin().key(), "approved_by");

  // metrics: null reads as absent, nested kept, 1.0 stays a float.
  EXPECT_TRUE(read_post(with(four(), "metrics", nullptr))["metrics"].is_null());
  // Keys inside metrics come out sorted, so list precedes views although it is given second. 1.0
  // must not be shortened to 1, because the fingerprint treats the two as different.
  const Json nested = {{"per_platform", {{"ig", {{"views", 1.0}, {"list", {1, "two"}}}}}}};
  EXPECT_TRUE(to_compact(read_post(with(four(), "metrics", nested)))
                  .ends_with(R"("metrics":{"per_platform":{"ig":{"list":[1,"two"],"views":1.0}}}})"));
}

// A bucket with a repeated key or a missing required field is refused as a whole, with an error
// instead of a partial list.
TEST(PlannedPostRecord, BucketBytesAreReadStrictly) {
  const std::string good = std::string("[") + kFourCompact + "]";
  ASSERT_TRUE(read_bucket_bytes(good));
  EXPECT_EQ(read_bucket_bytes(good)->at(0).dump(), kFourCompact);
  // An ordinary parse would accept this and silently keep "b", so the reader has to look for
  // repeated keys itself.
  const auto repeated = read_bucket_bytes(R"([{"id":"a","id":"b","date":"","project_id":"","platform":""}])");
  ASSERT_FALSE(repeated);
  // Only the start of the message is compared, which leaves the reader free to add detail after
  // it.
  EXPECT_EQ(repeated.error().message().rfind("json: duplicate field `id`", 0), 0u)
      << repeated.error().message();
  const auto no_platform = read_bucket_bytes(R"([{"id":"a","date":"","project_id":""}])");
  ASSERT_FALSE(no_platform);
  EXPECT_EQ(no_platform.error().message().rfind("json: missing field `platform`", 0), 0u);
}

// The texts reader gives what the full reader's posts hold, null texts as absent, and refuses
// what it refuses with the same text.
TEST(PlannedPostRecord, BucketTextsAreThePostsTexts) {
  // Sets each text compared below, so none of them is checked by its default alone. The spaces
  // around the date must survive, since neither reader trims.
  const Json full = {{"id", "f"},          {"date", " 2026-05-04 "}, {"time", "09:30"},
                     {"project_id", "p1"}, {"project_title", "Spring"}, {"platform", "tiktok"},
                     {"caption", "Hi\nthere"}, {"status", "draft"},  {"asset_filename", "a.jpg"},
                     {"created_at", "2026-01-01T00:00:00Z"}, {"feed_rank", 3}, {"external_ids", {{"ig", "1"}}}};
  // Three shapes of optional text: keys absent, keys filled in, and a time given as an explicit
  // null.
  const std::string bytes = Json::array({four(), full, with(four("n"), "time", nullptr)}).dump();
  const auto posts = read_bucket_bytes(bytes);
  const auto texts = read_bucket_texts(bytes);
  ASSERT_TRUE(posts && texts);
  ASSERT_EQ(texts->size(), posts->size());
  // A full post holds null where the texts reader holds no value, so an empty optional is turned
  // into JSON null before comparing.
  const auto text_or_null = [](const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(); };
  for (std::size_t i = 0; i < posts->size(); ++i) {
    SCOPED_TRACE(i);
    const PlannedPost& post = (*posts)[i];
    const PostTexts& t = (*texts)[i];
    EXPECT_EQ(post["id"], t.id);
    EXPECT_EQ(post["date"], t.date);
    EXPECT_EQ(post["time"], text_or_null(t.time));
    EXPECT_EQ(post["project_id"], t.project_id);
    EXPECT_EQ(post["project_title"], t.project_title);
    EXPECT_EQ(post["platform"], t.platform);
    EXPECT_EQ(post["caption"], t.caption);
    EXPECT_EQ(post["status"], t.status);
    EXPECT_EQ(post["asset_filename"], text_or_null(t.asset_filename));
    EXPECT_EQ(post["created_at"], t.created_at);
  }
  // The texts reader fills in the default status too, not just texts that are present.
  EXPECT_EQ((*texts)[0].status, "scheduled");
  // A repeated key, a missing field, an object where the list should be, and a list entry that is
  // not an object.
  for (const char* bad : {R"([{"id":"a","id":"b","date":"","project_id":"","platform":""}])",
                          R"([{"id":"a","date":"","project_id":""}])", R"({"id":"a"})", "[1]"}) {
    const auto want = read_bucket_bytes(bad);
    const auto got = read_bucket_texts(bad);
    ASSERT_FALSE(want) << bad;
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), want.error().message()) << bad;
  }
}

// same_post and fingerprint must agree on each pair: a delete guarded by a fingerprint is only as
// good as the notion of equality behind it.
TEST(PlannedPostRecord, EqualityAndFingerprint) {
  const Json ab = with(four(), "external_ids", {{"a", "1"}, {"b", "2"}});
  const Json ba = with(four(), "external_ids", Json::parse(R"({"b":"2","a":"1"})"));
  struct Case {
    const char* name;
    Json a, b;
    bool same;
  };
  // The JSON library's own == takes 1 and 1.0 as equal, so same_post cannot simply compare the two
  // objects. The caption pair is an accented e written as two code points and as one: they look
  // alike but the bytes differ, and no normalisation is applied.
  const Case cases[] = {
      {"external id order", ab, ba, true},
      {"unknown key", four(), with(four(), "extra", 1), true},
      {"absent against present", four(), with(four(), "approved_by", "me"), false},
      {"absent against empty", four(), with(four(), "time", ""), false},
      {"metrics 1 against 1.0", with(four(), "metrics", 1), with(four(), "metrics", 1.0), false},
      {"metrics key order", with(four(), "metrics", Json::parse(R"({"x":1,"y":2})")),
       with(four(), "metrics", Json::parse(R"({"y":2,"x":1})")), true},
      {"caption bytes", with(four(), "caption", "e\xCC\x81"), with(four(), "caption", "\xC3\xA9"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(same_post(read_post(c.a), read_post(c.b)), c.same);
    EXPECT_EQ(fingerprint(read_post(c.a)) == fingerprint(read_post(c.b)), c.same);
  }
  const std::string f = fingerprint(read_post(four()));
  EXPECT_EQ(f.size(), 32u);
  EXPECT_EQ(f.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(PlannedPostRecord, ValidTimes) {
  for (const char* t : {"00:00", "23:59", "09:30", "19:59"}) EXPECT_TRUE(is_valid_time(t)) << t;
  // Most of these fail by shape or range. "-1:00" and "0:000" have the right length of five but
  // not two digits before the colon, and "07:30 " shows that no trimming is done.
  for (const char* t : {"24:00", "19:60", "1:00", "01:000", "ab:cd", "23:60", "7:30", "07.30",
                        "07:30 ", "", "-1:00", "0:000"})
    EXPECT_FALSE(is_valid_time(t)) << t;
  EXPECT_EQ(default_status(), "scheduled");
}

// Organisations o1 and o2; projects p1 and p2 in o1 (both of client c1), q1 in o2 (client c1).
class BucketTest : public test::TempRootTest {
 protected:
  // Puts projects of two organisations under the same client, so client listings can be told apart
  // from organisation listings.
  BucketTest() { save_projects({{"p1", "o1", "c1"}, {"p2", "o1", "c1"}, {"q1", "o2", "c1"}}); }

  struct Row {
    const char* id;
    const char* org;
    const char* client;
  };
  // Replaces the whole registry, so a project left out of the rows is gone from it while its
  // folder and posts stay on disk. Tests use this to trash a project and bring it back.
  static void save_projects(const std::vector<Row>& rows) {
    types::Registry r;
    for (const char* id : {"o1", "o2"})
      r.orgs.push_back(types::Org{id, id, "2026-01-01T00:00:00Z", {}});
    for (const Row& row : rows) {
      types::Project p;
      p.id = row.id;
      p.title = row.id;
      p.status = "Active";
      p.created_at = p.updated_at = "2026-01-01T00:00:00Z";
      p.org_id = row.org;
      p.client_id = row.client;
      r.projects.push_back(p);
    }
    registry::save_registry_unchecked(r);
  }
  static PlannedPost post(std::string id, std::string project) {
    return read_post(four(std::move(id), std::move(project)));
  }
  // Asks the registry for the folder rather than spelling out the path, so the tests follow
  // wherever projects are kept.
  fs::path project_bucket(const std::string& id) {
    return registry::project_dir_path(id) / "planner.json";
  }
  fs::path org_bucket(const std::string& org) { return root() / "planner" / (org + ".json"); }
};

// save_all takes one flat list and splits it by project id, keeping the given order within each
// file.
TEST_F(BucketTest, PostsGoWhereTheBucketRuleSays) {
  // a and g go to p1 and f to p2. b fails on its spaces, c names a project of o2, d names none and
  // e names an unknown one, so these four are unassigned.
  save_all("o1", {post("a", "p1"), post("b", " p1 "), post("c", "q1"), post("d", ""),
                  post("e", "gone"), post("f", "p2"), post("g", "p1")});
  EXPECT_EQ(ids(list_for_project("p1")), (std::vector<std::string>{"a", "g"}));
  EXPECT_EQ(ids(list_for_project("p2")), (std::vector<std::string>{"f"}));
  EXPECT_EQ(ids(read_unassigned("o1")), (std::vector<std::string>{"b", "c", "d", "e"}));
  EXPECT_EQ(ids(list("o1")), (std::vector<std::string>{"a", "g", "f", "b", "c", "d", "e"}));
  // c names q1 but was saved for o1, and must not reach a project of another organisation.
  EXPECT_FALSE(fs::exists(project_bucket("q1")));
  EXPECT_TRUE(is_live_project("o1", "p1"));
  for (const char* id : {" p1", "p1 ", "", "  ", "q1", "gone"})
    EXPECT_FALSE(is_live_project("o1", id)) << id;
  // Every file holds the record form, pretty, without a final line break.
  const std::string text = read_text(project_bucket("p1"));
  // The file equals to_pretty byte for byte, so two writes of the same posts give the same
  // content.
  EXPECT_EQ(text, to_pretty({post("a", "p1"), post("g", "p1")}));
  EXPECT_NE(text.back(), '\n');
}

// Listing is not wholly free of side effects: for an organisation it creates the planner folder,
// though no file in it.
TEST_F(BucketTest, BlankListingsCreateNothingAndTheOrgListingOnlyItsFolder) {
  const auto before = test::file_tree(root());
  EXPECT_TRUE(list_for_project("").empty());
  EXPECT_TRUE(list_for_project(" \t").empty());
  EXPECT_TRUE(list_for_client("nobody").empty());
  EXPECT_EQ(test::file_tree(root()), before);
  EXPECT_TRUE(list("o1").empty());
  EXPECT_TRUE(fs::is_directory(root() / "planner"));
  EXPECT_TRUE(fs::is_empty(root() / "planner"));
  EXPECT_FALSE(fs::exists(project_bucket("p1")));
  // A bad org id: the error, and no folder for it.
  EXPECT_EQ(message_of([] { (void)unassigned_path("../x"); }).rfind("io: Invalid name: ", 0), 0u);
}

// Writing no posts depends on what is there: an absent file stays absent, and an existing one
// becomes "[]".
TEST_F(BucketTest, EmptyWritesAndSaveAll) {
  const fs::path file = root() / "deep" / "er" / "b.json";
  // Neither the file nor its missing parent folders are created for an empty list.
  write_bucket(file, {});
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(file.parent_path()));
  write_bucket(file, {post("a", "")});
  EXPECT_TRUE(fs::exists(file)) << "the missing folder is created";
  write_bucket(file, {});
  EXPECT_EQ(read_text(file), "[]");

  save_bucket("o1", "p2", {post("x", "p2")});
  save_bucket("o1", "", {post("y", "")});
  // Emptying: files holding posts become "[]", absent files stay absent.
  save_all("o1", {});
  EXPECT_EQ(read_text(project_bucket("p2")), "[]");
  EXPECT_EQ(read_text(org_bucket("o1")), "[]");
  // p1 never held a post, so emptying the organisation does not give it a file.
  EXPECT_FALSE(fs::exists(project_bucket("p1")));
}

// The search goes by the file a post lies in, not by the project_id written in it. Live projects
// come first, the unassigned file last.
TEST_F(BucketTest, BucketOfSearchesLiveProjectsThenTheUnassignedBucket) {
  save_bucket("o1", "p2", {post("twice", "p2")});
  // This copy of "twice" names p2 but lies in the unassigned file, so it is found only when p2 is
  // not searched.
  save_bucket("o1", "", {post("twice", "p2"), post("loose", "")});
  save_bucket("o1", "p1", {post("one", "p1")});
  save_bucket("o2", "q1", {post("other", "q1")});
  EXPECT_EQ(bucket_of("o1", "twice"), std::optional<std::string>("p2"));
  // An empty string means the unassigned file, while no value means the post was not found at all.
  EXPECT_EQ(bucket_of("o1", "loose"), std::optional<std::string>(""));
  EXPECT_EQ(bucket_of("o1", "one"), std::optional<std::string>("p1"));
  EXPECT_EQ(bucket_of("o1", "other"), std::nullopt);
  EXPECT_EQ(bucket_of("o1", ""), std::nullopt);
  // The plain listing does not remove duplicates: both copies of "twice" appear.
  EXPECT_EQ(ids(list("o1")), (std::vector<std::string>{"one", "twice", "twice", "loose"}));

  // Trashed (out of the registry) and restored.
  save_projects({{"p1", "o1", "c1"}, {"q1", "o2", "c1"}});
  // p2's file is still on disk, but the project is no longer registered, so the search falls
  // through to the unassigned copy.
  EXPECT_EQ(bucket_of("o1", "twice"), std::optional<std::string>(""));
  EXPECT_EQ(ids(list("o1")), (std::vector<std::string>{"one", "twice", "loose"}));
  save_projects({{"p1", "o1", "c1"}, {"p2", "o1", "c1"}, {"q1", "o2", "c1"}});
  EXPECT_EQ(bucket_of("o1", "twice"), std::optional<std::string>("p2"));

  // Clients span organisations; an unreadable registry gives no projects and no error.
  EXPECT_EQ(ids(list_for_client("c1")), (std::vector<std::string>{"one", "twice", "other"}));
  // The registry has been saved three times by now, and a backup left behind would be restored in
  // place of the damaged file.
  for (const fs::path& b : fsutil::newest_backups(registry::registry_path())) fs::remove(b);
  write_text(registry::registry_path(), "not json");
  EXPECT_TRUE(list_for_client("c1").empty());
  EXPECT_FALSE(is_live_project("o1", "p1"));
  // Without a readable registry no project is live, so the listing shrinks to the unassigned file.
  // The posts in project files are hidden, not deleted.
  EXPECT_EQ(ids(list("o1")), (std::vector<std::string>{"twice", "loose"}));
  EXPECT_EQ(bucket_of("o1", "one"), std::nullopt);
}

// The same damaged content is read twice, first with no backup and then with one, to show both
// outcomes.
TEST_F(BucketTest, ADamagedBucketIsRestoredFromABackupOrReadAsEmpty) {
  const fs::path file = project_bucket("p1");
  const std::string repeated = R"([{"id":"a","id":"a","date":"","project_id":"p1","platform":""}])";
  write_text(file, repeated);
  EXPECT_TRUE(list_for_project("p1").empty());
  EXPECT_TRUE(fs::exists(root() / ".quarantine")) << "set aside before the next write replaces it";

  const std::string good = to_pretty({post("kept", "p1")});
  // The backup is planted by hand: it lies beside the file and is named after it, with ".bak." and
  // a timestamp added.
  write_text(fs::path(file.string() + ".bak.20260101T000000000"), good);
  // Written again because the first read moved the damaged file away.
  write_text(file, repeated);
  EXPECT_EQ(ids(list_for_project("p1")), std::vector<std::string>{"kept"});
  EXPECT_EQ(read_text(file), good) << "the backup was copied back";
}

// The promise holds for each file alone, not for the whole save: after a crash p1 may hold the new
// posts while p2 still holds the old ones.
TEST_F(BucketTest, SaveAllLeavesEachBucketOldOrNewAfterACrash) {
  const std::vector<PlannedPost> before = {post("a", "p1"), post("b", "p2"), post("c", "")};
  // a and b swap projects under new ids, so each project file changes. d names o2's project and
  // must end up among o1's unassigned posts.
  const std::vector<PlannedPost> after = {post("b2", "p1"), post("a2", "p2"), post("d", "q1"),
                                          post("e", "")};
  const std::vector<PlannedPost> before_o2 = {post("q", "q1")};
  // Picks posts by their literal project_id and knows nothing of the bucket rule. It therefore
  // misses d when asked for "", which is why the new unassigned list is written out by hand below.
  const auto split = [](const std::vector<PlannedPost>& posts, const std::string& project) {
    std::vector<PlannedPost> out;
    for (const PlannedPost& p : posts)
      if (p["project_id"] == project) out.push_back(p);
    return out;
  };
  test::CrashSweep sweep;
  // Both folders are removed before each run, together with any backups beside the files, so the
  // check cannot be met by something from an earlier run.
  sweep.setup = [&] {
    std::error_code ec;
    fs::remove_all(root() / "projects", ec);
    fs::remove_all(root() / "planner", ec);
    save_all("o1", before);
    save_all("o2", before_o2);
  };
  sweep.operation = [&] { save_all("o1", after); };
  sweep.check = [&](const test::CrashPoint& at) {
    SCOPED_TRACE(at.step);
    const auto old_or_new = [&](const std::vector<PlannedPost>& got,
                                const std::vector<PlannedPost>& old_posts,
                                const std::vector<PlannedPost>& new_posts) {
      // A run that completed must show the new posts. One that was stopped may show either
      // version, but not a mixture or an empty list.
      if (at.completed) EXPECT_EQ(to_pretty(got), to_pretty(new_posts));
      else EXPECT_TRUE(to_pretty(got) == to_pretty(old_posts) || to_pretty(got) == to_pretty(new_posts))
          << to_pretty(got);
    };
    old_or_new(list_for_project("p1"), split(before, "p1"), split(after, "p1"));
    old_or_new(list_for_project("p2"), split(before, "p2"), split(after, "p2"));
    std::vector<PlannedPost> unassigned_after = {post("d", "q1"), post("e", "")};
    old_or_new(read_unassigned("o1"), split(before, ""), unassigned_after);
    // q1 is checked at each stop because d carries its id.
    EXPECT_EQ(to_pretty(list_for_project("q1")), to_pretty(before_o2)) << "another org's bucket";
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 3u);
}

class CompositeTest : public BucketTest {
 protected:
  // The content need not be a real image, since these tests look only at whether the file exists.
  fs::path make(const fs::path& p) {
    write_text(p, "png");
    return p;
  }
  // The post goes to p1, the default of four(), wherever the composite path points.
  static PlannedPost composed(std::string id, const fs::path& path) {
    return read_post(with(four(std::move(id)), "composed_path", path.string()));
  }
};

// A composite is deleted when its name starts with "planner-", it lies in a project or home folder
// of the organisation, and none of the given posts still names it. Otherwise it stays.
TEST_F(CompositeTest, OnlyUnreferencedPlannerFilesOfTheOrganisationGo) {
  const fs::path images = registry::project_dir_path("p1") / "images" / "planner";
  struct Case {
    const char* name;
    fs::path path;
    std::vector<PlannedPost> posts;
    bool removed;
  };
  // The process id keeps test runs going on at the same time out of each other's folder.
  const fs::path outside = fs::temp_directory_path() / ("zorv-outside-" + std::to_string(::getpid())) /
                           "planner-1.png";
  // The files are created while this list is built, so each exists before the first clean-up runs.
  const std::vector<Case> cases = {
      {"unreferenced", make(images / "planner-1.png"), {}, true},
      {"still named", make(images / "planner-2.png"), {composed("b", images / "planner-2.png")}, false},
      {"no prefix", make(images / "cover.png"), {}, false},
      {"home folder", make(root() / "home" / "o1" / "planner-h.png"), {}, true},
      {"outside the root", make(outside), {}, false},
      {"dot-dot", make(images / "planner-3.png"), {}, false},
      {"other org project", make(registry::project_dir_path("q1") / "planner-q.png"), {}, false},
      {"other org home", make(root() / "home" / "o2" / "planner-o.png"), {}, false},
      {"root itself", make(root() / "planner-r.png"), {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string given = c.path.string();
    // The spelling leads back to the very same file. It is kept because the path contains "..",
    // not because of where it ends up.
    if (std::string(c.name) == "dot-dot") given = (images / ".." / "planner" / "planner-3.png").string();
    cleanup_composite("o1", c.posts, given);
    EXPECT_EQ(fs::exists(c.path), !c.removed);
  }
  // This folder is not below the temporary root, so the test has to remove it itself.
  fs::remove_all(outside.parent_path());
  cleanup_composite("o1", {}, std::nullopt);
}

TEST_F(CompositeTest, MissingFilesAreSilentAndFailuresOnlyWarn) {
  const fs::path images = registry::project_dir_path("p1") / "images";
  test::LogCapture log("zorv_lib::planner", spdlog::level::warn);
  cleanup_composite("o1", {}, (images / "planner-gone.png").string());
  EXPECT_EQ(log.text(), "");
  // A folder with something in it cannot be removed as a file.
  const fs::path stuck = images / "planner-stuck.png";
  // Creates a folder with the name of a composite. A plain, non-recursive remove fails on a folder
  // that is not empty, which gives a failure on demand.
  write_text(stuck / "inside", "x");
  cleanup_composite("o1", {}, stuck.string());
  EXPECT_TRUE(fs::exists(stuck));
  EXPECT_NE(log.text().find("planner: couldn't remove superseded composite " + stuck.string() + ": "),
            std::string::npos)
      << log.text();
}

// Follows the clean-up through the real writers: upsert when a composite is replaced or cleared,
// and both kinds of delete. It has to look at the posts as they are after the change, or the old
// reference would keep the file alive.
TEST_F(CompositeTest, WritersHandOverTheReplacedClearedOrDeletedComposite) {
  const fs::path images = registry::project_dir_path("p1") / "images" / "planner";
  const fs::path one = make(images / "planner-1.png");
  const fs::path two = make(images / "planner-2.png");
  const fs::path three = make(images / "planner-3.png");
  (void)upsert("o1", composed("a", one));
  (void)upsert("o1", composed("b", one));
  (void)upsert("o1", composed("a", two));
  // Sharing is allowed: the file goes only when the last post naming it lets go.
  EXPECT_TRUE(fs::exists(one)) << "b still names it";
  (void)upsert("o1", composed("b", two));
  EXPECT_FALSE(fs::exists(one)) << "replaced";
  (void)upsert("o1", read_post(four("b")));
  EXPECT_TRUE(fs::exists(two)) << "cleared, but a still names it";
  (void)upsert("o1", composed("a", two));
  // Saving a post again with an unchanged path must not delete its own image.
  EXPECT_TRUE(fs::exists(two)) << "the same composite is not superseded";
  (void)delete_post("o1", "a");
  EXPECT_FALSE(fs::exists(two)) << "deleted";
  (void)upsert("o1", composed("c", three));
  // c was appended last to p1, so back() is the post just saved. Its fingerprint must come from
  // the stored form, with created_at filled in.
  const std::string f = fingerprint(list_for_project("p1").back());
  EXPECT_TRUE(delete_if_fingerprint("o1", "c", f));
  EXPECT_FALSE(fs::exists(three));
  // Its file already gone by hand: nothing logged, the delete succeeds.
  test::LogCapture log("zorv_lib::planner", spdlog::level::warn);
  (void)upsert("o1", composed("d", three));
  // b is the one post left. The missing image neither stops the delete nor logs a warning.
  EXPECT_EQ(ids(delete_post("o1", "d")), std::vector<std::string>{"b"});
  EXPECT_EQ(log.text(), "");
  // An unremovable composite: the warning, and the write still succeeds.
  write_text(images / "planner-4.png" / "inside", "x");
  (void)upsert("o1", composed("e", images / "planner-4.png"));
  // The clean-up fails here, but that must not undo the delete or reach the caller as an error.
  EXPECT_EQ(ids(delete_post("o1", "e")), std::vector<std::string>{"b"});
  EXPECT_NE(log.text().find("couldn't remove superseded composite"), std::string::npos);
}

}  // namespace
}  // namespace zorv::planner::record_tests
