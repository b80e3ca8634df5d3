// The planner tools: create_planned_post and update_planned_post with their argument checks in
// order (every refusal leaves the data root as it was), the written form of a new post, how the
// created post is picked out of the store's answer (also when another writer's post lands in the
// same write), the shared lookups (organisation, asset, post of the project), and eight creates
// at once in one organisation.

#include "looks/planner_tools.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/org_fixture.hpp"
#include "core/error.hpp"
#include "looks/looks_planner_handlers.hpp"
#include "planner/sync_intents.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "support/file_bytes.hpp"
#include "tools/dispatch.hpp"

namespace zorv::looks {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using nlohmann::ordered_json;

// Drives the planner tool handlers on a calendar that each fixture builds, and checks both what
// they answer and what they leave behind. Refusal tests take valid or nearly valid arguments,
// spoil them, turn the thrown AppError into a comparable Refusal and compare the data root with a
// snapshot taken beforehand. Success tests take the post id from the answer and read the post back
// through planner::list, so that answer and store are held against each other. One test goes
// through the dispatcher instead, and the write hook and the handler families it needs are reset
// by the tests that set them.
constexpr const char* kPlatformsText =
    "platform must be one of ig_post, ig_story, ig_reel, ig_carousel, tiktok, snapchat, youtube, "
    "youtube_short, facebook, linkedin, x.";
// Expected from both create_planned_post and set_planned_status, so the two tools must keep the
// same list in the same order.
constexpr const char* kStatusText = "status must be one of idea, draft, scheduled, approved, posted.";
// One wording for create, update, set_planned_status and planner_org; a change in any of them
// fails the tests for a project outside every organisation.
constexpr const char* kNoWorkspace =
    "This file isn't in a workspace - planned posts live on the workspace calendar.";

std::string no_asset(const std::string& name) {
  return "No asset named \"" + name + "\" in this file - list_assets shows filenames.";
}
// Used for an unknown id and for a post of another project alike, so a caller cannot tell the two
// apart.
std::string no_post(const std::string& id) {
  return "Planned post \"" + id + "\" not found for this file - call list_planned_posts for the ids.";
}

// The outcome of a call in a form that can be compared and printed. Status is the client error's
// own (400 or 404 here), 0 for an AppError of another kind, and -1 when nothing was thrown.
struct Refusal {
  int status = 0;  // 0: not a client error
  std::string message;
  // Compares status and message together, so an expected refusal must match word for word.
  bool operator==(const Refusal&) const = default;
};
// Lets GoogleTest show the status and text when an EXPECT_EQ on two refusals fails.
std::ostream& operator<<(std::ostream& os, const Refusal& r) { return os << r.status << " " << r.message; }

// Runs the callable, drops its result and reports how it ended. Only AppError is caught; an
// exception of another type passes through and fails the test by itself.
template <class F>
Refusal refusal_of(F&& f) {
  try {
    f();
  } catch (const AppError& e) {
    // get returns a pointer that is null when the error holds no Client part; such an error gets
    // status 0 and so can never equal an expected 400 or 404.
    const auto* client = e.get<app_error::Client>();
    return client ? Refusal{client->status, client->text} : Refusal{0, e.message()};
  }
  // Reached only when the call returned normally. The -1 makes a call that wrongly succeeds fail
  // the comparison with a readable text.
  return Refusal{-1, "(no error)"};
}

// o1 with p1 and p4, o2 with p2, p3 in none (the org fixture, plus p4). p1 has the images
// "launch.jpg" and "Hero.png"; "seed1" is p1's post and "other" p4's.
class PlannerToolsTest : public test::OrgFixture {
 protected:
  PlannerToolsTest() {
    arrange("o1");
    types::Registry r = registry::load_registry_current();
    // A copy of an existing project, so p4 differs from it only in the three fields set below.
    types::Project p4 = r.projects.front();
    p4.id = "p4";
    p4.title = "Title p4";
    p4.org_id = "o1";
    r.projects.push_back(p4);
    registry::save_registry_unchecked(r);
    images_ = registry::project_dir_path("p1") / "images";
    // The bytes are not real pictures; these tests depend on file names and paths alone. One name
    // is in lower case and one has a capital, which gives the case-sensitive lookups something to
    // miss.
    test::spit(images_ / "launch.jpg", "jpeg bytes");
    test::spit(images_ / "Hero.png", "png bytes");
    planner::upsert("o1", post("seed1", "p1", "2026-09-01", "Seed caption"));
    planner::upsert("o1", post("other", "p4", "2026-09-02", "Other caption"));
  }

  // Builds a post to seed the store with. It leaves out keys such as composed_path and metrics, so
  // it is no model of the full written record; that is checked on a post made by the tool.
  static ordered_json post(const std::string& id, const std::string& project, const std::string& date,
                           const std::string& caption) {
    ordered_json p = ordered_json::object();
    p["id"] = id;
    p["date"] = date;
    p["time"] = "09:30";
    p["project_id"] = project;
    p["project_title"] = "Title " + project;
    p["platform"] = "ig_post";
    p["caption"] = caption;
    p["status"] = "draft";
    p["asset_filename"] = nullptr;
    p["asset_path"] = nullptr;
    p["created_at"] = "2026-08-01T00:00:00+00:00";
    p["external_ids"] = ordered_json::object();
    return p;
  }

  // Finds a post by id in all of o1's calendar, whichever project it belongs to, and returns a
  // copy. An unknown id gives nullopt, which callers assert on before reading fields.
  static std::optional<ordered_json> stored(const std::string& id) {
    for (const ordered_json& p : planner::list("o1")) {
      if (p.value("id", "") == id) return p;
    }
    return std::nullopt;
  }

  // Calls the handler directly and fills in p1 only when the case names no project, so a case can
  // still pass an unknown fileId.
  static Json create(Json args) {
    if (!args.contains("fileId")) args["fileId"] = "p1";
    return h_create_planned_post(args);
  }

  // The least that create accepts: project, date and platform. Status, time, caption and asset are
  // absent, so a case that adds one of them tests that one alone.
  static Json base_create() { return {{"fileId", "p1"}, {"date", "2026-09-14"}, {"platform", "ig_reel"}}; }

  // Lays the extra keys over the base, replacing whole values. The text "<drop>" removes a key,
  // which is how a case expresses a missing argument as opposed to a null one. The base is taken
  // by value, so cases do not affect each other.
  static Json with(Json base, const Json& extra) {
    for (const auto& [k, v] : extra.items()) {
      if (v.is_string() && v.get<std::string>() == "<drop>")
        base.erase(k);
      else
        base[k] = v;
    }
    return base;
  }

  // The images folder of p1, set in the constructor; expected asset paths are built from it.
  fs::path images_;
};

// Each row spoils the valid base. The last rows spoil two arguments at once, and only the message
// of the earlier check may come back.
TEST_F(PlannerToolsTest, CreateRefusesBadArgumentsInOrderAndWritesNothing) {
  // Shared by a missing date, a date that is no string and a blank one: all three count as not
  // given, while a text that is no real date gets the other message.
  const std::string date_text = "create_planned_post requires date (YYYY-MM-DD).";
  struct Case {
    const char* name;
    Json extra;
    Refusal want;
  };
  // Messages quote the value after trimming, so " 2026-02-30 " is reported without its blanks. The
  // date check knows the calendar: 2027 is not a leap year, so its 29 February is refused. In the
  // asset rows a blank asset_filename gives way to assetFilename, whose name is then looked up.
  const std::vector<Case> cases = {
      {"no date", {{"date", "<drop>"}}, {400, date_text}},
      {"date a number", {{"date", 20260914}}, {400, date_text}},
      {"date blank", {{"date", " \t "}}, {400, date_text}},
      {"month 13", {{"date", "2026-13-01"}}, {400, "date must be YYYY-MM-DD (got \"2026-13-01\")."}},
      {"30 February, trimmed in the text", {{"date", " 2026-02-30 "}},
       {400, "date must be YYYY-MM-DD (got \"2026-02-30\")."}},
      {"29 February of a common year", {{"date", "2027-02-29"}},
       {400, "date must be YYYY-MM-DD (got \"2027-02-29\")."}},
      {"no platform", {{"platform", "<drop>"}}, {400, "create_planned_post requires platform."}},
      {"platform blank", {{"platform", "  "}}, {400, "create_planned_post requires platform."}},
      {"platform in capitals", {{"platform", "X"}}, {400, kPlatformsText}},
      {"platform by its channel", {{"platform", "instagram"}}, {400, kPlatformsText}},
      {"status in another case", {{"status", "Scheduled"}}, {400, kStatusText}},
      {"status published", {{"status", "published"}}, {400, kStatusText}},
      {"time 24:00", {{"time", "24:00"}}, {400, "time must be HH:MM on the 24h clock (got \"24:00\")."}},
      {"time of one hour digit", {{"time", " 7:30 "}}, {400, "time must be HH:MM on the 24h clock (got \"7:30\")."}},
      {"asset in another case", {{"asset_filename", "hero.png"}}, {404, no_asset("hero.png")}},
      {"camel-case asset unknown", {{"asset_filename", "  "}, {"assetFilename", "nope.png"}},
       {404, no_asset("nope.png")}},
      // Each check in its turn: the first failing one answers.
      {"date before platform", {{"date", "soon"}, {"platform", "X"}},
       {400, "date must be YYYY-MM-DD (got \"soon\")."}},
      {"platform before status", {{"platform", "X"}, {"status", "Scheduled"}}, {400, kPlatformsText}},
      {"status before time", {{"status", "done"}, {"time", "25:00"}}, {400, kStatusText}},
      {"time before asset", {{"time", "25:00"}, {"asset_filename", "nope.png"}},
       {400, "time must be HH:MM on the 24h clock (got \"25:00\")."}},
  };
  // Taken after the fixture has written its projects, images and posts, so any later difference
  // comes from the calls under test.
  const auto before = test::file_tree(fsutil::data_root());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal_of([&] { create(with(base_create(), c.extra)); }), c.want);
    // Compared after each case rather than once at the end, so a stray write is reported under the
    // name of the case that made it.
    EXPECT_EQ(test::file_tree(fsutil::data_root()), before);
  }
  // The project is resolved first of all.
  const Refusal unknown = refusal_of([&] { create({{"fileId", "nope"}, {"date", "bad"}}); });
  // The date is bad as well, yet the answer is 404: an unknown project outranks every argument
  // check. Only the start of the text is compared, because the message goes on after it.
  EXPECT_EQ(unknown.status, 404);
  EXPECT_TRUE(unknown.message.starts_with("Zorv project \"nope\" not found")) << unknown;
  EXPECT_EQ(test::file_tree(fsutil::data_root()), before);
}

// Covers input that create accepts and then stores in another form, or fills in itself. All cases
// run on one calendar, which grows by a post each time; looking posts up by id keeps them apart.
TEST_F(PlannerToolsTest, CreateReadsDefaultsAndTrimsAsTheArgumentRulesSay) {
  struct Case {
    const char* name;
    Json extra;
    // Only the keys listed here are compared, so a row names just what its argument should affect.
    Json want;  // stored values of these keys
  };
  const std::string launch_path = (images_ / "launch.jpg").string();
  // A status that is blank or no string falls back to "scheduled" instead of being refused, unlike
  // an unknown word. "2026-5-1" passes the date check and is stored unpadded, so stored dates need
  // not sort as text: "2026-5-1" comes after "2026-10-01" there.
  const std::vector<Case> cases = {
      {"status a number", {{"status", 7}}, {{"status", "scheduled"}}},
      {"status blank", {{"status", "  "}}, {{"status", "scheduled"}}},
      {"status trimmed", {{"status", " approved "}}, {{"status", "approved"}}},
      {"platform x", {{"platform", "x"}}, {{"platform", "x"}}},
      {"date trimmed", {{"date", " 2026-05-01 "}}, {{"date", "2026-05-01"}}},
      {"date kept as written", {{"date", "2026-5-1"}}, {{"date", "2026-5-1"}}},
      {"time empty is none", {{"time", ""}}, {{"time", nullptr}}},
      {"time trimmed", {{"time", " 18:30 "}}, {{"time", "18:30"}}},
      {"no caption", {}, {{"caption", ""}}},
      {"caption trimmed", {{"caption", "  Autumn drop\n"}}, {{"caption", "Autumn drop"}}},
      {"blank asset is none", {{"asset_filename", "   "}}, {{"asset_filename", nullptr}, {"asset_path", nullptr}}},
      {"camel-case asset after a blank one", {{"asset_filename", " "}, {"assetFilename", "launch.jpg"}},
       {{"asset_filename", "launch.jpg"}, {"asset_path", launch_path}}},
      {"asset name trimmed", {{"asset_filename", " launch.jpg "}},
       {{"asset_filename", "launch.jpg"}, {"asset_path", launch_path}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json result = create(with(base_create(), c.extra));
    // Stops the test here if the id is no string; the get below would otherwise throw and hide the
    // result that was returned.
    ASSERT_TRUE(result["postId"].is_string()) << result;
    const auto post = stored(result["postId"].get<std::string>());
    ASSERT_TRUE(post) << result;
    // The store drops a time that is null: absent either way.
    const auto field = [&](const char* key) { return post->contains(key) ? Json(post->at(key)) : Json(nullptr); };
    for (const auto& [key, value] : c.want.items()) EXPECT_EQ(field(key.c_str()), value) << key;
    // The answer must repeat what was stored, not what was passed: for the date " 2026-05-01 "
    // both hold the trimmed form.
    EXPECT_EQ(result["status"], field("status"));
    EXPECT_EQ(result["date"], field("date"));
    EXPECT_EQ(result["time"], field("time"));
  }
}

// Checks one new post in three ways: the answer as a whole, the order of the keys in the file, and
// the values under them.
TEST_F(PlannerToolsTest, ANewPostHasTheRecordsKeysInOrderAndTheResultNamesIt) {
  const Json result = create({{"fileId", "p1"},
                              {"date", "2026-09-14"},
                              {"time", "18:30"},
                              {"platform", "ig_reel"},
                              {"caption", "Autumn drop, part one"},
                              {"asset_filename", "Hero.png"}});
  ASSERT_TRUE(result["postId"].is_string()) << result;
  const std::string id = result["postId"];
  // Ids are eight characters long, all lower-case hexadecimal digits.
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  // Compares the whole object, so a key added to the answer fails here too.
  EXPECT_EQ(result, (Json{{"fileId", "p1"},
                          {"orgId", "o1"},
                          {"postId", id},
                          {"date", "2026-09-14"},
                          {"time", "18:30"},
                          {"platform", "ig_reel"},
                          {"status", "scheduled"},
                          {"note", "On the workspace calendar - the Planner tab shows it under this file."}}));
  // The project's own file holds it in the record's written form.
  const ordered_json file = ordered_json::parse(test::slurp(registry::project_dir_path("p1") / "planner.json"));
  // Points into the parsed file, which therefore has to stay alive and unchanged while it is used.
  // The search is needed because seed1 lies in the same file.
  const ordered_json* written = nullptr;
  for (const ordered_json& p : file) {
    if (p["id"] == id) written = &p;
  }
  ASSERT_NE(written, nullptr);
  std::vector<std::string> keys;
  for (const auto& [k, v] : written->items()) keys.push_back(k);
  // The order is part of the check. Keys without a value, such as feed_rank and metrics, are
  // written as well.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "date", "time", "project_id", "project_title", "platform",
                                            "caption", "status", "asset_filename", "asset_path", "composed_path",
                                            "feed_rank", "created_at", "approved_by", "published_at",
                                            "publish_error", "external_ids", "metrics"}));
  // A copy without the two values that differ from run to run, id and created_at; the rest can
  // then be compared exactly.
  ordered_json rest = *written;
  EXPECT_FALSE(rest["created_at"].get<std::string>().empty());
  rest.erase("id");
  rest.erase("created_at");
  // Converting to Json drops the key order, which was checked above, so only the values count
  // here.
  EXPECT_EQ(Json(rest), (Json{{"date", "2026-09-14"},
                              {"time", "18:30"},
                              {"project_id", "p1"},
                              {"project_title", "Title p1"},
                              {"platform", "ig_reel"},
                              {"caption", "Autumn drop, part one"},
                              {"status", "scheduled"},
                              {"asset_filename", "Hero.png"},
                              {"asset_path", (images_ / "Hero.png").string()},
                              {"composed_path", nullptr},
                              {"feed_rank", nullptr},
                              {"approved_by", nullptr},
                              {"published_at", nullptr},
                              {"publish_error", nullptr},
                              {"external_ids", Json::object()},
                              {"metrics", nullptr}}));
}

// The order under test is post id, then the post itself, then whether any field was given, then
// date, platform and asset.
TEST_F(PlannerToolsTest, UpdateRefusesInOrderAndWritesNothing) {
  const std::string nothing =
      "update_planned_post changes nothing unless you pass date, platform, caption and/or asset_filename.";
  struct Case {
    const char* name;
    Json args;
    Refusal want;
  };
  // Asset names are treated differently from create: update does not trim them, and a blank one is
  // looked up and not found instead of meaning none. In the last row a good caption comes with an
  // unknown asset, and the caption must not be saved either.
  const std::vector<Case> cases = {
      {"no post id", {{"caption", "x"}}, {400, "update_planned_post requires postId."}},
      {"blank post ids", {{"postId", " "}, {"post_id", 5}, {"caption", "x"}},
       {400, "update_planned_post requires postId."}},
      {"another project's post", {{"postId", "other"}, {"caption", "x"}}, {404, no_post("other")}},
      {"unknown post", {{"postId", "zzzz"}, {"caption", "x"}}, {404, no_post("zzzz")}},
      {"post before the fields", {{"postId", "zzzz"}, {"date", "bad"}}, {404, no_post("zzzz")}},
      {"no field", {{"postId", "seed1"}}, {400, nothing}},
      {"blank caption cannot empty it", {{"postId", "seed1"}, {"caption", "  "}}, {400, nothing}},
      {"fields of other types are ignored", {{"postId", "seed1"}, {"date", 5}, {"platform", false}}, {400, nothing}},
      {"bad date", {{"postId", "seed1"}, {"date", "2026-02-30"}}, {400, "date must be YYYY-MM-DD (got \"2026-02-30\")."}},
      {"date before platform", {{"postId", "seed1"}, {"date", "x"}, {"platform", "X"}},
       {400, "date must be YYYY-MM-DD (got \"x\")."}},
      {"platform in capitals", {{"postId", "seed1"}, {"platform", "X"}}, {400, kPlatformsText}},
      {"asset name used untrimmed", {{"postId", "seed1"}, {"asset_filename", " launch.jpg "}},
       {404, no_asset(" launch.jpg ")}},
      {"blank asset name looked up", {{"postId", "seed1"}, {"asset_filename", "   "}}, {404, no_asset("   ")}},
      {"asset after a good caption", {{"postId", "seed1"}, {"caption", "New"}, {"assetFilename", "Launch.jpg"}},
       {404, no_asset("Launch.jpg")}},
  };
  const auto before = test::file_tree(fsutil::data_root());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is const, so the project id is added to a copy.
    Json args = c.args;
    args["fileId"] = "p1";
    EXPECT_EQ(refusal_of([&] { h_update_planned_post(args); }), c.want);
    EXPECT_EQ(test::file_tree(fsutil::data_root()), before);
  }
}

// The cases run on the same post and build on each other, so their order matters. The second
// attaches launch.jpg and sets 2026-10-01; the third still expects that image and the last still
// expects that date.
TEST_F(PlannerToolsTest, UpdateAppliesTheGivenFieldsAndReportsThemInOrder) {
  const std::string launch_path = (images_ / "launch.jpg").string();
  struct Case {
    const char* name;
    Json args;
    std::vector<std::string> changed;
    Json want;  // fields of the post after the call
  };
  // "changed" follows the fixed order date, platform, caption, asset. Json sorts its keys, so
  // simply walking the arguments would put asset_filename first. A null asset_filename detaches
  // the image, while a number leaves it attached though "asset" is still reported.
  const std::vector<Case> cases = {
      {"caption", {{"caption", " New caption "}}, {"caption"}, {{"caption", "New caption"}}},
      {"everything, reported in field order",
       {{"asset_filename", "launch.jpg"}, {"caption", "c"}, {"platform", " tiktok "}, {"date", " 2026-10-01 "}},
       {"date", "platform", "caption", "asset"},
       {{"date", "2026-10-01"}, {"platform", "tiktok"}, {"caption", "c"}, {"asset_filename", "launch.jpg"},
        {"asset_path", launch_path}}},
      {"asset of another type changes nothing but is reported", {{"asset_filename", 5}}, {"asset"},
       {{"asset_filename", "launch.jpg"}, {"asset_path", launch_path}}},
      {"null detaches", {{"asset_filename", nullptr}}, {"asset"}, {{"asset_filename", nullptr}, {"asset_path", nullptr}}},
      {"camel case attaches", {{"assetFilename", "Hero.png"}}, {"asset"},
       {{"asset_filename", "Hero.png"}, {"asset_path", (images_ / "Hero.png").string()}}},
      {"a present snake-case key wins over camel case", {{"asset_filename", nullptr}, {"assetFilename", "launch.jpg"}},
       {"asset"}, {{"asset_filename", nullptr}, {"asset_path", nullptr}}},
      {"post_id after a blank postId; fields of other types ignored",
       {{"postId", "  "}, {"post_id", " seed1 "}, {"date", 5}, {"caption", "via post_id"}}, {"caption"},
       {{"date", "2026-10-01"}, {"caption", "via post_id"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json args = c.args;
    args["fileId"] = "p1";
    // Filled in only when absent, so the row with a blank postId can show that post_id takes over.
    if (!args.contains("postId")) args["postId"] = "seed1";
    const auto before = stored("seed1");
    ASSERT_TRUE(before);
    const Json result = h_update_planned_post(args);
    EXPECT_EQ(result["fileId"], "p1");
    EXPECT_EQ(result["postId"], "seed1");
    EXPECT_EQ(result["changed"], Json(c.changed));
    const auto after = stored("seed1");
    ASSERT_TRUE(after);
    EXPECT_EQ(result["post"], Json(*after));
    // The expected post is the one before the call with the listed fields laid over it. A change
    // to any field the row does not mention therefore fails as well.
    Json expected = Json(*before);
    for (const auto& [k, v] : c.want.items()) expected[k] = v;
    EXPECT_EQ(Json(*after), expected);
  }
  // The other project's post and the write count: one write per update, nothing else touched.
  EXPECT_EQ(stored("other")->value("caption", ""), "Other caption");
}

TEST_F(PlannerToolsTest, SharedLookupsMatchExactlyAndKeepTheProjectsOwn) {
  EXPECT_EQ(planner_org("p1"), "o1");
  // Only the status is compared, as the wording for an unknown project is checked elsewhere.
  EXPECT_EQ(refusal_of([] { planner_org("nope"); }).status, 404);
  const PlannerAsset found = planner_asset("p1", "launch.jpg");
  EXPECT_EQ(found.filename, "launch.jpg");
  EXPECT_EQ(found.path, (images_ / "launch.jpg").string());
  // Near misses of an existing name: another case, a blank before or after, no extension, and
  // nothing at all. The lookup neither trims nor folds case.
  for (const char* name : {"Launch.jpg", " launch.jpg", "launch.jpg ", "launch", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(refusal_of([&] { planner_asset("p1", name); }), (Refusal{404, no_asset(name)}));
  }
  EXPECT_EQ(planner_post_for_project("o1", "p1", "seed1")["caption"], "Seed caption");
  EXPECT_EQ(planner_post_for_project("o1", "p4", "other")["caption"], "Other caption");
  // The post exists in o1 but belongs to p4, so being in the same organisation is not enough.
  EXPECT_EQ(refusal_of([] { planner_post_for_project("o1", "p1", "other"); }), (Refusal{404, no_post("other")}));
  EXPECT_EQ(refusal_of([] { planner_post_for_project("o1", "p1", "seed1 "); }), (Refusal{404, no_post("seed1 ")}));

  // The date "d" is no real date, which does not matter, as the filter goes by project id. "P1"
  // and "p1 " are not p1, so of the five posts a and c remain, in their given order.
  std::vector<planner::PlannedPost> posts = {post("a", "p1", "d", ""), post("b", "p4", "d", ""),
                                             post("c", "p1", "d", ""), post("d", "P1", "d", ""),
                                             post("e", "p1 ", "d", "")};
  std::vector<std::string> kept;
  for (const auto& p : project_posts(posts, "p1")) kept.push_back(p["id"]);
  EXPECT_EQ(kept, (std::vector<std::string>{"a", "c"}));
}

// Another writer's new post lands in the same organisation while this call writes, ahead of
// this call's post in the planner's order: the answer still names the post this call wrote.
TEST_F(PlannerToolsTest, TheCreatedPostIsTheNewOneHoldingWhatThisCallWrote) {
  // The hook gets the posts of one bucket by reference while they are being written, which lets
  // the test add a foreign post inside the very same write.
  planner::set_bucket_write_hook_for_testing(
      [](std::string_view, std::string_view bucket, std::vector<planner::PlannedPost>& posts) {
        // Leaves other projects' buckets alone, and avoids back() on an empty vector, which is
        // undefined.
        if (bucket != "p1" || posts.empty()) return;
        // Copied before the insert, which may move the vector's contents. The foreign post differs
        // from its source in id and caption alone, so date or platform could not tell them apart.
        planner::PlannedPost other = posts.back();
        other["id"] = "aaaa0000";
        other["caption"] = "Someone else's";
        posts.insert(posts.begin(), other);
      });
  const Json result = create(with(base_create(), {{"caption", "Mine"}}));
  // Cleared before the assertions, because a failing ASSERT leaves the test at once and the hook
  // would still be set.
  planner::set_bucket_write_hook_for_testing(nullptr);
  ASSERT_TRUE(result["postId"].is_string()) << result;
  EXPECT_NE(result["postId"], "aaaa0000");
  EXPECT_EQ(stored(result["postId"].get<std::string>())->value("caption", ""), "Mine");
  EXPECT_EQ(stored("aaaa0000")->value("caption", ""), "Someone else's");
}

TEST_F(PlannerToolsTest, EightCreatesAtOnceEachAnswerTheirOwnPost) {
  constexpr int kCalls = 8;
  // Sized before the threads start, so each thread writes only its own element and the vectors
  // need no lock.
  std::vector<Json> results(kCalls);
  std::vector<std::string> failures(kCalls);
  {
    // Declared in an inner block on purpose: jthread joins in its destructor, so all eight calls
    // have ended at the closing brace, before the results are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kCalls; ++i) {
      // i is captured by value, since the loop changes it while the threads are running.
      threads.emplace_back([&, i] {
        try {
          results[i] = create(with(base_create(), {{"caption", "caption " + std::to_string(i)}}));
        } catch (const AppError& e) {
          failures[i] = e.message();
        }
      });
    }
  }
  std::set<std::string> ids;
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(failures[i], "");
    ASSERT_TRUE(results[i]["postId"].is_string()) << results[i];
    const std::string id = results[i]["postId"];
    ids.insert(id);
    const auto post = stored(id);
    ASSERT_TRUE(post);
    // The caption carries the caller's number, so a call that answered with another thread's post
    // is caught even though that post exists.
    EXPECT_EQ((*post)["caption"], "caption " + std::to_string(i));
  }
  // A set drops duplicates, so eight entries mean that no id was handed out twice.
  EXPECT_EQ(ids.size(), std::size_t(kCalls));
  // The eight new posts plus seed1 and other make ten, so no write was lost to another one running
  // at the same time.
  EXPECT_EQ(planner::list("o1").size(), std::size_t(kCalls + 2));
}

// The tools answer through the dispatcher once the family is installed.
TEST_F(PlannerToolsTest, TheToolsAnswerThroughTheDispatcher) {
  // The tools are unknown to the dispatcher until this registration; the reset at the end takes it
  // back.
  install_looks_planner_carousels_handlers();
  const auto call = [](const char* tool, Json args) {
    auto r = first_party_mcp::call_tool_at_with_design_context("zorv-design", tool, std::move(args),
                                                               account_boundary::generation(), std::nullopt);
    EXPECT_TRUE(r);
    const Json value = r.value_or(Json::object());
    // An answer without isError counts as a success.
    EXPECT_FALSE(value.value("isError", false)) << value;
    // The tool's own result arrives as JSON text inside the first content block, so it is parsed a
    // second time.
    return Json::parse(value["content"][0]["text"].get<std::string>());
  };
  const Json created = call("create_planned_post", base_create());
  ASSERT_TRUE(created["postId"].is_string()) << created;
  const Json updated = call("update_planned_post", {{"fileId", "p1"}, {"postId", created["postId"]}, {"caption", "Hi"}});
  EXPECT_EQ(updated["post"]["caption"], "Hi");
  EXPECT_EQ(call("set_planned_status", {{"fileId", "p1"}, {"postId", created["postId"]}, {"status", "approved"}})["status"],
            "approved");
  // seed1 and the post created above; p4's post is not counted.
  EXPECT_EQ(call("list_planned_posts", {{"fileId", "p1"}})["count"], 2);
  // pending_approvals is served too: its own refusal, not the missing handler's.
  auto r = first_party_mcp::call_tool_at_with_design_context("zorv-design", "pending_approvals", Json::object(),
                                                             account_boundary::generation(), std::nullopt);
  ASSERT_TRUE(r);
  // Called without the helper, because this answer is an expected refusal in plain words, which
  // the helper would report as an error and fail to parse.
  EXPECT_NE((*r)["content"][0]["text"].get<std::string>().find("Approvals sit on a client"), std::string::npos) << *r;
  first_party_mcp::reset_handler_families();
}

// Outside every organisation: the argument checks of create come first, then the workspace
// refusal, before any post is looked at.
class PlannerToolsNoOrgTest : public test::OrgFixture {
 protected:
  PlannerToolsNoOrgTest() { arrange(std::nullopt); }
};

// Listing answers with an empty calendar where setting a status refuses, so a caller can list the
// posts of such a project without handling an error.
TEST_F(PlannerToolsNoOrgTest, OutsideEveryOrganisationNothingIsListedAndNoStatusSet) {
  const auto before = test::file_tree(fsutil::data_root());
  EXPECT_EQ(h_list_planned_posts({{"fileId", "p3"}}), (Json{{"count", 0}, {"fileId", "p3"}, {"posts", Json::array()}}));
  // The status is judged before the workspace.
  EXPECT_EQ(refusal_of([] { h_set_planned_status({{"fileId", "p3"}, {"postId", "a"}, {"status", "done"}}); }),
            (Refusal{400, kStatusText}));
  EXPECT_EQ(refusal_of([] { h_set_planned_status({{"fileId", "p3"}, {"postId", "a"}, {"status", "idea"}}); }),
            (Refusal{400, kNoWorkspace}));
  EXPECT_EQ(test::file_tree(fsutil::data_root()), before);
}

// Create and update differ in order: create reports a bad date before the missing workspace,
// update reports the workspace first. For update only a missing postId comes earlier.
TEST_F(PlannerToolsNoOrgTest, AProjectOutsideEveryOrganisationIsRefusedBeforeThePost) {
  const auto before = test::file_tree(fsutil::data_root());
  const Json good = {{"fileId", "p3"}, {"date", "2026-09-14"}, {"platform", "ig_reel"}};
  EXPECT_EQ(refusal_of([&] { h_create_planned_post(good); }), (Refusal{400, kNoWorkspace}));
  Json bad_date = good;
  bad_date["date"] = "2026-02-30";
  EXPECT_EQ(refusal_of([&] { h_create_planned_post(bad_date); }),
            (Refusal{400, "date must be YYYY-MM-DD (got \"2026-02-30\")."}));
  // Both the post and the date are wrong too, but neither is mentioned.
  EXPECT_EQ(refusal_of([] { h_update_planned_post({{"fileId", "p3"}, {"postId", "nope"}, {"date", "bad"}}); }),
            (Refusal{400, kNoWorkspace}));
  EXPECT_EQ(refusal_of([] { h_update_planned_post({{"fileId", "p3"}}); }),
            (Refusal{400, "update_planned_post requires postId."}));
  EXPECT_EQ(refusal_of([] { planner_org("p3"); }), (Refusal{400, kNoWorkspace}));
  EXPECT_EQ(test::file_tree(fsutil::data_root()), before);
}

TEST_F(PlannerToolsTest, ListPlannedPostsKeepsTheProjectsPostsInOrder) {
  // Dated after seed1, with p4's post of 2026-09-02 between them, so the list must skip one post
  // and still keep the order.
  planner::upsert("o1", post("seed2", "p1", "2026-09-03", "Second"));
  const Json listed = h_list_planned_posts({{"fileId", "p1"}});
  EXPECT_EQ(listed["count"], 2);
  EXPECT_EQ(listed["fileId"], "p1");
  ASSERT_EQ(listed["posts"].size(), 2u);
  EXPECT_EQ(listed["posts"][0]["id"], "seed1");
  EXPECT_EQ(listed["posts"][1]["id"], "seed2");
  EXPECT_EQ(listed["posts"][0], Json(*stored("seed1")));
  // A calendar that cannot be read (here a folder where the file belongs) lists as empty.
  const fs::path file = registry::project_dir_path("p1") / "planner.json";
  // Backups are removed first, so that no readable copy of the calendar is left beside the file.
  for (const auto& backup : fsutil::newest_backups(file)) fs::remove(backup);
  // A folder cannot be created where a file of that name still exists.
  fs::remove(file);
  fs::create_directories(file);
  // Makes sure the store really fails here. Otherwise the empty answer below could come from an
  // empty calendar and would say nothing about how the tool handles the error.
  ASSERT_THROW(planner::list("o1"), AppError);
  EXPECT_EQ(h_list_planned_posts({{"fileId", "p1"}}), (Json{{"count", 0}, {"fileId", "p1"}, {"posts", Json::array()}}));
}

// Covers the refusals first, then every change from one status to another; a refusal must leave
// the files as they were.
TEST_F(PlannerToolsTest, SetPlannedStatusChecksInOrderAndChangesOnlyTheStatus) {
  const std::string requires_status = "set_planned_status requires status.";
  struct Refused {
    const char* name;
    Json args;
    Refusal want;
  };
  // The order is post id, status given, status known, post found. Blank or non-text values count
  // as missing, and the id is trimmed: " nope " is reported as "nope".
  const std::vector<Refused> refused = {
      {"no post id whatever the status", {{"fileId", "p1"}, {"status", "Nope"}}, {400, "set_planned_status requires postId."}},
      {"blank postId and a number post_id", {{"fileId", "p1"}, {"postId", " "}, {"post_id", 4}, {"status", "idea"}},
       {400, "set_planned_status requires postId."}},
      {"no status", {{"fileId", "p1"}, {"postId", "seed1"}}, {400, requires_status}},
      {"a blank status", {{"fileId", "p1"}, {"postId", "seed1"}, {"status", "  "}}, {400, requires_status}},
      {"a status that is no text", {{"fileId", "p1"}, {"postId", "seed1"}, {"status", 3}}, {400, requires_status}},
      {"approved with a capital A", {{"fileId", "p1"}, {"postId", "seed1"}, {"status", "Approved"}}, {400, kStatusText}},
      {"a post of another project of the organisation", {{"fileId", "p1"}, {"postId", "other"}, {"status", "idea"}},
       {404, no_post("other")}},
      {"an unknown post", {{"fileId", "p1"}, {"postId", " nope "}, {"status", "idea"}}, {404, no_post("nope")}},
  };
  const auto before = test::file_tree(fsutil::data_root());
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal_of([&] { h_set_planned_status(c.args); }), c.want);
    EXPECT_EQ(test::file_tree(fsutil::data_root()), before);
  }

  // Every status from every other; the post id from post_id after a blank postId.
  const std::vector<std::string> statuses = {"idea", "draft", "scheduled", "approved", "posted"};
  // Carried through all the rounds with only its status changed, so a side effect on any other
  // field would show in the next comparison.
  ordered_json want = *stored("seed1");
  // Five by five gives 25 pairs, including a status set to itself; no step is refused, not even
  // from "posted" back to "idea".
  for (const std::string& from : statuses) {
    for (const std::string& to : statuses) {
      SCOPED_TRACE(from + " -> " + to);
      // Puts the post into the starting status through the tool itself, so the next call really
      // begins from there.
      EXPECT_EQ(h_set_planned_status({{"fileId", "p1"}, {"postId", "seed1"}, {"status", from}})["status"], from);
      // The status is sent with blanks around it, and both the answer and the stored post must
      // hold it trimmed.
      const Json result = h_set_planned_status({{"fileId", "p1"}, {"postId", "  "}, {"post_id", "seed1"}, {"status", " " + to + " "}});
      EXPECT_EQ(result, (Json{{"fileId", "p1"}, {"postId", "seed1"}, {"status", to}}));
      want["status"] = to;
      EXPECT_EQ(*stored("seed1"), want);
    }
  }
  // The other project's post still has the status it was seeded with.
  EXPECT_EQ(stored("other")->value("status", ""), "draft");
}

}  // namespace
}  // namespace zorv::looks
