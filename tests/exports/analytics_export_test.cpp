// export_analytics against a fake clock: the entity and window arguments, the empty exports and
// their note rows, instants inside and outside the windows, the previous and change rows, the
// channel, format, client, project, audience, week and post sections, the file name's slug, the
// result against the file written, the file byte for byte, the file as Python's csv module and
// npm csv-parse read it, the formula guard on every text field, and a crash sweep over the
// write onto an older file of the same name.

#include "exports/analytics_export.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/org_fixture.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/time.hpp"
#include "memory/entity_files.hpp"
#include "memory/profile.hpp"
#include "platform/process.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/mcp_peer.hpp"
#include "support/python_oracle.hpp"
#include "types/profile.hpp"

namespace zorv::first_party_mcp::export_analytics_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A Monday: the current week starts on this day.
constexpr const char* kNow = "2025-03-31T12:00:00Z";

// Runs the export in process, with the clock held at kNow, and checks both its JSON result and the
// CSV it wrote. A test stores posts in a project's planner.json, calls h_export_analytics, mostly
// through exported(), and parses the file into rows that section() and labels() look up by column
// name. This list is the expected header and the index for those lookups, so its order must match
// the file's columns. The registry, profiles and planner files are shared state on disk: a later
// posts() or rename() within a test changes what the next export sees.
const std::vector<std::string> kColumns = {
    "scope_kind", "scope_id",  "scope_name", "window", "window_start", "window_end",      "pulled_at",
    "metrics_updated_at", "section", "label", "platform", "posts", "views", "likes", "comments", "shares",
    "saves", "reach", "engagement", "engagement_rate", "followers", "followers_delta"};

// A published post of `date` (and `published_at` when given) with one snapshot per entry.
Json post(const std::string& id, const std::string& date, const std::optional<std::string>& published,
          const Json& per_platform = nullptr, const std::string& platform = "tiktok") {
  // The project defaults to pa, so a post meant for another project must have project_id replaced
  // after this call, whichever planner file it is stored in.
  Json p = {{"id", id}, {"date", date}, {"project_id", "pa"}, {"platform", platform},
            {"caption", "caption " + id}, {"status", "published"}, {"created_at", ""}};
  // With no value the key is left out altogether, which differs from a blank string. Either way
  // the export has to take the post's instant from its date.
  if (published) p["published_at"] = *published;
  if (!per_platform.is_null()) p["metrics"] = {{"per_platform", per_platform}};
  return p;
}

// The file as Python's csv module reads it (strict quoting, no newline translation).
Json python_rows(const std::string& csv) {
  const std::string out = test::python_oracle(
      "import csv, io, json, sys\n"
      "rows = list(csv.reader(io.TextIOWrapper(sys.stdin.buffer, encoding='utf-8', newline=''), strict=True))\n"
      "print(json.dumps(rows))\n",
      csv);
  // An empty output becomes an empty array, so a failed run shows up as a row mismatch instead of
  // a parse exception.
  return out.empty() ? Json::array() : Json::parse(out);
}

// The file as npm csv-parse reads it (strict quoting, 22 fields on every record).
Json csv_parse_rows(const std::string& csv) {
  const std::string node = test::node_path();
  const std::string script = test::peer_file("analytics_csv_peer.mjs");
  // These are EXPECT checks because gtest's ASSERT macros return without a value and cannot be
  // used in a function that returns Json.
  EXPECT_FALSE(node.empty()) << "node is not installed (scripts/setup)";
  EXPECT_FALSE(test::peer_file("node_modules/csv-parse/package.json").empty())
      << "the npm peers are not installed (tests/peers)";
  auto run = process::run(node, process::Options{.args = {script}, .stdin_data = csv});
  if (!run) {
    ADD_FAILURE() << run.error().what();
    return Json::array();
  }
  EXPECT_TRUE(run->ok()) << run->err;
  return run->ok() ? Json::parse(run->out) : Json::array();
}

// An unknown name records a failure and returns 0, so the caller goes on with the scope_kind
// column and the test still fails.
std::size_t column(const std::string& name) {
  for (std::size_t i = 0; i < kColumns.size(); ++i)
    if (kColumns[i] == name) return i;
  ADD_FAILURE() << "no column " << name;
  return 0;
}

// The data rows of one section, each as a map from column name to field.
std::vector<std::map<std::string, std::string>> section(const Json& rows, const std::string& name) {
  std::vector<std::map<std::string, std::string>> out;
  // Row 0 is the header. An empty array from a failed reader skips the loop and gives no rows, but
  // a record shorter than kColumns must not reach the indexing below, which has no bounds check of
  // its own.
  for (std::size_t r = 1; r < rows.size(); ++r) {
    if (rows[r][column("section")] != name) continue;
    std::map<std::string, std::string> row;
    for (std::size_t i = 0; i < kColumns.size(); ++i) row[kColumns[i]] = rows[r][i].get<std::string>();
    out.push_back(std::move(row));
  }
  return out;
}

// Keeps the order of the file, so comparing the result with a list also checks how the section is
// sorted.
std::vector<std::string> labels(const Json& rows, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& row : section(rows, name)) out.push_back(row.at("label"));
  return out;
}

// Client c1 (o1) owns pa ("Spring") and pb ("Summer"); talent t1 is booked on pb and on pc, a
// project of no client; client c2 (o2) owns nothing. c1 has a tiktok channel on file.
class ExportAnalyticsTest : public test::OrgFixture {
 protected:
  // The clock is replaced before the registry and the profile are arranged, and the one it
  // replaces is kept for the destructor. Window bounds, week rows and the date in file names can
  // therefore be written as constants in the tests.
  ExportAnalyticsTest() : clock_(std::make_shared<FakeClock>(*timefmt::parse_rfc3339(kNow))) {
    previous_clock_ = set_clock(clock_);
    arrange_with_clients("o1");
    types::Registry r = registry::load_registry_current();
    for (const auto& [id, title] : {std::pair{"pa", "Spring"}, std::pair{"pb", "Summer"}, std::pair{"pc", "Solo"}}) {
      // Copies the first arranged project so that the fields not set here keep valid values. The
      // copy is also what makes the push_back below correct, since a reference into the vector
      // could dangle when it grows.
      types::Project p = r.projects.front();
      p.id = id;
      p.title = title;
      p.client_id = std::string(id) == "pc" ? std::nullopt : std::optional<std::string>("c1");
      // Only pb and pc book t1, so a talent export must leave out whatever is stored under pa.
      if (p.id != "pa") p.talent_ids = {"t0", "t1"};
      r.projects.push_back(p);
    }
    types::Talent t;
    t.id = "t1";
    t.name = "Talent One";
    t.org_id = "o1";
    r.talents.push_back(t);
    registry::save_registry_unchecked(r);
    profile("c1", {"tiktok"});
  }
  // The clock is global to the process, so leaving the fake one in place would freeze time for
  // tests that run later.
  ~ExportAnalyticsTest() override { set_clock(previous_clock_); }

  // Each key becomes one fact on the profile. Not every key is a channel: website is a fact but
  // does not raise the channel count in the notes.
  static void profile(const char* id, const std::vector<std::string>& keys) {
    types::ClientProfile p;
    for (const std::string& key : keys)
      p.facts.push_back(types::ProfileFact::create(key, "@x", "user", false, "2025-01-01T00:00:00Z"));
    ASSERT_TRUE(memory::save_profile(id, p));
  }
  static void posts(const char* project, const Json& list) {
    test::spit(registry::project_dir_path(project) / "planner.json", list.dump(2));
  }
  static void rename(const char* client_id, const std::string& name) {
    types::Registry r = registry::load_registry_current();
    for (types::Client& c : r.clients)
      if (c.id == client_id) c.name = name;
    registry::save_registry_unchecked(r);
  }
  // Passing {} gives a null Json, which turns into an object when clientId is assigned. The
  // default applies unless clientId, talentId or client_id is present; the cases that use
  // talent_id call h_export_analytics directly, because clientId beside it would be refused as two
  // entities.
  static Json exported(Json args) {
    if (!args.contains("clientId") && !args.contains("talentId") && !args.contains("client_id"))
      args["clientId"] = "c1";
    return h_export_analytics(args);
  }
  // The export's file as Python reads it, after checking the result against the file.
  static Json rows_of(const Json& result) {
    const std::string csv = test::slurp(result["path"].get<std::string>());
    EXPECT_EQ(result["bytes"], csv.size());
    // Each record ends in a newline and the header is not counted as a row, so a file with 12
    // newlines has 11 rows. Tests whose labels contain newlines read the file themselves instead
    // of calling this helper.
    EXPECT_EQ(result["rows"], std::count(csv.begin(), csv.end(), '\n') - 1);  // no field here holds a break
    const Json rows = python_rows(csv);
    EXPECT_EQ(rows.size(), result["rows"].get<std::size_t>() + 1);
    for (const Json& row : rows) EXPECT_EQ(row.size(), 22u) << row;
    return rows;
  }

  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<Clock> previous_clock_;
};

// Turns a refusal into one comparable string: status and text for a client error, the plain
// message for other AppErrors. A call that succeeds gives "(no error)", which matches no expected
// refusal. Exceptions of other types pass through and fail the test.
std::string refusal(const Json& args) {
  try {
    h_export_analytics(args);
  } catch (const AppError& e) {
    const auto* c = e.get<app_error::Client>();
    return c ? std::to_string(c->status) + " " + c->text : e.message();
  }
  return "(no error)";
}

TEST_F(ExportAnalyticsTest, EntityAndWindowArguments) {
  const std::string two = "400 Pass clientId OR talentId - one export answers for one entity.";
  const std::string none = "400 Analytics is a tab on a client and on a talent, never global.";
  const auto window_refusal = [](const char* got) {
    return std::string("400 window must be 30, 60, 90 or \"all\" (got \"") + got + "\").";
  };
  // Taken before the refused calls so that the comparison after them shows whether one left a file
  // or folder behind.
  const auto before = test::file_tree(fsutil::data_root());
  struct Refused {
    Json args;
    std::string want;
  };
  // Blank strings and values that are not strings count as not given, so "  " with 5 is refused
  // for having no entity. Ids and windows are quoted after trimming, as in t9 and ALL, and ALL is
  // refused because the match is case-sensitive. An id is looked up only among its own kind: the
  // talent t1 is no client.
  const Refused refused[] = {
      {{{"clientId", "c1"}, {"talent_id", "t1"}}, two},
      {Json::object(), none},
      {{{"clientId", "  "}, {"talentId", 5}}, none},
      {{{"clientId", "c1"}, {"window", "7"}}, window_refusal("7")},
      {{{"clientId", "c1"}, {"window", " ALL "}}, window_refusal("ALL")},
      {{{"clientId", "c1"}, {"window", "30d"}}, window_refusal("30d")},
      {{{"talentId", " t9 "}}, "404 No talent \"t9\" in this workspace."},
      {{{"clientId", "t1"}}, "404 No client \"t1\" in this workspace."},
  };
  for (const Refused& c : refused) EXPECT_EQ(refusal(c.args), c.want) << c.args.dump();
  EXPECT_EQ(test::file_tree(fsutil::data_root()), before) << "a refused export wrote something";

  struct Case {
    Json args;
    std::string window, start, file;
  };
  // A blank clientId lets client_id answer. The number 60 and an empty window both fall back to 30
  // days, while the string " 60 " is trimmed and accepted. The start is the clock's instant less
  // the whole days: 30 days before 31 March 12:00 is 1 March 12:00, and 60 days before is 30
  // January 12:00. The all window has an empty start.
  const Case cases[] = {
      {{{"clientId", "  "}, {"client_id", " c1 "}}, "30d", "2025-03-01T12:00:00+00:00", "analytics-client-c1-30d-2025-03-31.csv"},
      {{{"clientId", "c1"}, {"window", 60}}, "30d", "2025-03-01T12:00:00+00:00", "analytics-client-c1-30d-2025-03-31.csv"},
      {{{"clientId", "c1"}, {"window", ""}}, "30d", "2025-03-01T12:00:00+00:00", "analytics-client-c1-30d-2025-03-31.csv"},
      {{{"clientId", "c1"}, {"window", " 60 "}}, "60d", "2025-01-30T12:00:00+00:00", "analytics-client-c1-60d-2025-03-31.csv"},
      {{{"clientId", "c1"}, {"window", "90"}}, "90d", "2024-12-31T12:00:00+00:00", "analytics-client-c1-90d-2025-03-31.csv"},
      {{{"clientId", "c1"}, {"window", "all"}}, "all", "", "analytics-client-c1-all-2025-03-31.csv"},
      {{{"talent_id", "t1"}, {"window", "all"}}, "all", "", "analytics-talent-one-all-2025-03-31.csv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const Json r = h_export_analytics(c.args);
    EXPECT_EQ(r["window"], c.window);
    EXPECT_EQ(r["windowStart"], c.start);
    EXPECT_EQ(r["windowEnd"], "2025-03-31T12:00:00+00:00");
    EXPECT_EQ(r["pulledAt"], "2025-03-31T12:00:00+00:00");
    // The exports folder comes from memory::client_dir for a talent's id as well as a client's.
    const std::string id = c.args.contains("talent_id") ? "t1" : "c1";
    EXPECT_EQ(fs::path(r["path"].get<std::string>()), *memory::client_dir(id) / "exports" / c.file);
    const Json rows = rows_of(r);
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[1][column("window")], c.window);
    EXPECT_EQ(rows[1][column("window_start")], c.start);
    EXPECT_EQ(rows[1][column("scope_id")], id);
  }
}

TEST_F(ExportAnalyticsTest, EmptyExportsGetOneNoteRow) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    Json args;
    std::string note;
    int outside;
  };
  // The cases run in order on the same data, so each sees what earlier ones left behind. The draft
  // stays in the planner until the last case replaces it, and the unreadable profile of the fourth
  // case also holds for the fifth, whose note gives no channel count.
  const Case cases[] = {
      {"no projects, nothing on file", [] {}, {{"clientId", "c2"}},
       "No channels on file for Client c2 and no published posts. There is nothing to attribute performance to yet.", 0},
      {"a draft only, one channel on file",
       [] {
         Json draft = post("d1", "2025-03-20", std::nullopt);
         draft["status"] = "draft";
         posts("pa", Json::array({draft}));
       },
       {{"clientId", "c1"}},
       "Client c1 has 1 channel on file and no published posts. These are not zeros - nothing has been measured yet.", 0},
      {"two channels on file", [] { profile("c1", {"tiktok", "instagram", "website"}); }, {{"clientId", "c1"}},
       "Client c1 has 2 channels on file and no published posts. These are not zeros - nothing has been measured yet.", 0},
      {"a profile that cannot be read",
       [] {
         const auto file = *memory::client_dir("c1") / "profile.json";
         // The backups go first and a folder then takes the file's place, leaving neither a file
         // nor a backup to read the profile from. The note must then avoid claiming that no
         // channels are on file, because that is not known.
         for (const auto& backup : fsutil::newest_backups(file)) fs::remove(backup);
         fs::remove(file);
         fs::create_directories(file);
       },
       {{"clientId", "c1"}, {"window", "90"}}, "No published posts for Client c1 in the last 90 days.", 0},
      {"published posts only before the window, or later than now, or without an instant",
       [] {
         // Three ways to miss the window: a date months before its start, an instant one second
         // after now, and a blank date beside a published_at that does not parse. All three count
         // as outside, which gives the 3 below.
         posts("pa", Json::array({post("old", "2024-12-01", std::nullopt, Json{{"tiktok", {{"views", 5}}}}),
                                  post("later", "2025-04-02", "2025-03-31T12:00:01Z"),
                                  post("none", "  ", "someday")}));
       },
       {{"clientId", "c1"}},
       "No published posts for Client c1 in the last 30 days - published posts for Client c1 fall outside this "
       "window.",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    const Json r = h_export_analytics(c.args);
    EXPECT_EQ(r["note"], c.note);
    EXPECT_EQ(r["posts"], 0);
    EXPECT_EQ(r["postsOutsideWindow"], c.outside);
    EXPECT_EQ(r["metricsUpdatedAt"], nullptr);
    EXPECT_EQ(r["rows"], 1);
    const Json rows = rows_of(r);
    ASSERT_EQ(rows.size(), 2u);
    // Starts with 22 empty strings. The scope, window and pulled_at fields are copied from the row
    // itself, so what this comparison proves is that only section and label are filled besides
    // them: the figures must be empty, not 0.
    Json want = Json(std::vector<std::string>(kColumns.size()));
    for (const std::string& name : {"scope_kind", "scope_id", "scope_name", "window", "window_start", "window_end",
                                    "pulled_at"})
      want[column(name)] = rows[1][column(name)];
    want[column("section")] = "note";
    want[column("label")] = c.note;
    EXPECT_EQ(rows[1], want);
  }
}

TEST_F(ExportAnalyticsTest, InstantsAndWindows) {
  // In the 30-day window lie "in", "dated" and "edge": views 10 + 50 = 60 and engagement 2 + 3 =
  // 5. The other three count as outside, including the one with no readable instant.
  posts("pa", Json::array({
                  post("in", "2025-03-20", std::nullopt, Json{{"tiktok", {{"views", 10}, {"likes", 2}}}}),
                  // Blank published_at: the date counts.
                  post("dated", "2025-03-07", " ", Json{{"tiktok", {{"likes", 3}}}}),
                  // Exactly the window start: inside both windows.
                  post("edge", "x", "2025-03-01T12:00:00Z", Json{{"tiktok", {{"views", 50}}}}),
                  post("previous", "2025-02-10", std::nullopt, Json{{"tiktok", {{"views", 7}, {"likes", 1}}}}),
                  post("unreadable", "", "", Json{{"tiktok", {{"likes", 100}}}}),
                  post("future", "2025-04-01", std::nullopt),
              }));
  Json r = exported({});
  EXPECT_EQ(r["posts"], 3);
  EXPECT_EQ(r["postsOutsideWindow"], 3);
  Json rows = rows_of(r);
  const auto totals = section(rows, "totals");
  ASSERT_EQ(totals.size(), 1u);
  EXPECT_EQ(totals[0].at("posts"), "3");
  EXPECT_EQ(totals[0].at("views"), "60");
  EXPECT_EQ(totals[0].at("engagement"), "5");
  // The previous window runs from 30 January to 1 March, both at 12:00, and includes its end. The
  // edge post therefore counts here too: 2 posts, 50 + 7 = 57 views and 1 like.
  const auto previous = section(rows, "previous");
  const auto delta = section(rows, "delta");
  ASSERT_EQ(previous.size(), 1u);
  ASSERT_EQ(delta.size(), 1u);
  EXPECT_EQ(previous[0].at("label"), "previous last 30 days");
  EXPECT_EQ(previous[0].at("posts"), "2");
  EXPECT_EQ(previous[0].at("views"), "57");
  EXPECT_EQ(previous[0].at("engagement_rate"), "1.75");  // 1 per 57 views
  EXPECT_EQ(delta[0].at("label"), "change vs previous last 30 days");
  EXPECT_EQ(delta[0].at("posts"), "1");
  EXPECT_EQ(delta[0].at("views"), "3");
  // Each change is current less previous: likes 5 - 1 = 4, views 60 - 57 = 3. The rate is a
  // difference in percentage points, 8.33 - 1.75 = 6.58, not a relative change.
  EXPECT_EQ(delta[0].at("likes"), "4");
  EXPECT_EQ(delta[0].at("engagement"), "4");
  EXPECT_EQ(delta[0].at("engagement_rate"), "6.58");  // 5/60 - 1/57, per 100
  // The post of 2025-03-07 falls in the week of 2025-03-03; the edge post in the week of 2025-02-24,
  // older than the oldest week row.
  std::map<std::string, std::string> week_posts;
  for (const auto& w : section(rows, "week")) week_posts[w.at("label")] = w.at("posts");
  EXPECT_EQ(week_posts, (std::map<std::string, std::string>{
                            {"2025-03-03", "1"}, {"2025-03-10", "0"}, {"2025-03-17", "1"}, {"2025-03-24", "0"},
                            {"2025-03-31", "0"}}));

  // All time: every published post, the unreadable one too (in no week row); no previous window.
  r = exported({{"window", "all"}});
  EXPECT_EQ(r["posts"], 6);
  EXPECT_EQ(r["postsOutsideWindow"], 0);
  EXPECT_EQ(r["windowStart"], "");
  rows = rows_of(r);
  EXPECT_TRUE(section(rows, "previous").empty());
  EXPECT_TRUE(section(rows, "delta").empty());
  // The six posts include the one dated 1 April, because the all window has no upper bound either;
  // it falls in the week of 31 March. The post of 10 February falls on the first day of the oldest
  // week row, so only the unreadable post is left out of the sum.
  double in_weeks = 0;
  for (const auto& w : section(rows, "week")) in_weeks += std::stod(w.at("posts"));
  EXPECT_EQ(in_weeks, 5);  // every post but the unreadable one lies in the last eight weeks

  // No previous posts: no previous or change rows.
  posts("pa", Json::array({post("in", "2025-03-20", std::nullopt, Json{{"tiktok", {{"views", 10}}}})}));
  rows = rows_of(exported({}));
  EXPECT_TRUE(section(rows, "previous").empty());
  EXPECT_TRUE(section(rows, "delta").empty());
}

TEST_F(ExportAnalyticsTest, ChannelsFormatsProjectsAndAudiences) {
  // One post with entries for two formats of the same channel. It must count once for instagram
  // but once under each of ig_reel and ig_story.
  Json reel = post("reel", "2025-03-20", "2025-03-20T09:00:00Z",
                   Json{{"ig_reel", {{"views", 100}, {"likes", 10}, {"followers", 900}, {"followers_delta", 10}}},
                        {"ig_story", {{"views", 50}, {"likes", 5}}}},
                   "ig_reel");
  reel["metrics"]["at"] = "2025-03-25T00:00:00Z";
  Json older = post("older", "2025-03-10", "2025-03-10T09:00:00Z",
                    Json{{"ig_reel", {{"views", 1}, {"followers", 850}, {"followers_delta", 5}}}}, "ig_reel");
  older["metrics"]["at"] = "2025-03-11T00:00:00Z";
  // The platform is stored with spaces and capitals and still has to group as tiktok. The
  // aggregator entry names no channel of its own, so its figures go to the post's platform.
  Json tok = post("tok", "2025-03-21", std::nullopt,
                  Json{{"tiktok", {{"views", 20}, {"likes", 1}}}, {"aggregator", {{"views", 5}}}}, " TikTok ");
  // With a blank platform the aggregator entry has nowhere to go but "other". Its zero views and
  // reach also exercise the rate when there is nothing to divide by.
  Json bare = post("bare", "2025-03-22", std::nullopt, Json{{"aggregator", {{"views", 0}, {"reach", 0}}}}, "");
  bare["project_id"] = "pb";
  Json lost = post("lost", "2025-03-23", std::nullopt, Json{{"youtube_short", {{"likes", 2}}}}, "youtube_short");
  // No project has this id, although the post is stored in pb's planner file. The post must still
  // be counted, under Unattributed.
  lost["project_id"] = "gone";
  posts("pa", Json::array({reel, older, tok}));
  posts("pb", Json::array({bare, lost}));

  Json r = exported({});
  EXPECT_EQ(r["metricsUpdatedAt"], "2025-03-25T00:00:00Z");
  Json rows = rows_of(r);
  // Sorted by engagement: instagram 10 + 5 = 15, youtube 2, tiktok 1, other 0. Views do not come
  // first, since tiktok has 25 and youtube has none.
  EXPECT_EQ(labels(rows, "channel"), (std::vector<std::string>{"instagram", "youtube", "tiktok", "other"}));
  const auto channels = section(rows, "channel");
  EXPECT_EQ(channels[0].at("posts"), "2");  // two posts, the reel counted once for two entries
  EXPECT_EQ(channels[0].at("platform"), "instagram");
  EXPECT_EQ(channels[2].at("posts"), "1");  // tiktok: two entries of one post
  EXPECT_EQ(channels[3].at("engagement_rate"), "0.00");  // no reach, no views: 0, not empty
  EXPECT_EQ(channels[3].at("reach"), "0");
  const auto formats = section(rows, "format");
  ASSERT_EQ(formats.size(), 5u);
  EXPECT_EQ(formats[0].at("label"), "ig_reel");
  EXPECT_EQ(formats[0].at("posts"), "2");
  EXPECT_EQ(formats[1].at("label"), "ig_story");
  EXPECT_EQ(formats[1].at("posts"), "1");
  EXPECT_EQ(formats[1].at("platform"), "instagram");
  EXPECT_EQ(formats[2].at("label"), "youtube_short");
  EXPECT_EQ(formats[2].at("platform"), "youtube");
  EXPECT_EQ(formats[3].at("label"), "tiktok");
  // Formats count entries while channels count distinct posts, so the same post gives 2 here and 1
  // in the tiktok channel row.
  EXPECT_EQ(formats[3].at("posts"), "2");  // the aggregator entry beside the post's own platform
  EXPECT_EQ(formats[4].at("label"), "other");
  // Engagement decides here as well: Spring has 16 from its three posts, Unattributed 2 and Summer
  // 0.
  EXPECT_EQ(labels(rows, "project"), (std::vector<std::string>{"Spring", "Unattributed", "Summer"}));
  EXPECT_TRUE(section(rows, "client").empty());
  const auto audience = section(rows, "audience");
  ASSERT_EQ(audience.size(), 1u);
  // Followers are a level, so the figure with the newest metrics stamp wins: 900 over 850. Changes
  // are summed instead, 10 + 5 = 15.
  EXPECT_EQ(audience[0].at("followers"), "900");  // the newer stamp's figure
  EXPECT_EQ(audience[0].at("followers_delta"), "15");
  EXPECT_EQ(audience[0].at("posts"), "");

  // A talent on pb: its client groups name the client of each post's project.
  Json solo = post("solo", "2025-03-24", std::nullopt, Json{{"tiktok", {{"likes", 1}}}});
  solo["project_id"] = "pc";
  posts("pc", Json::array({solo}));
  rows = rows_of(exported({{"talentId", "t1"}}));
  // The talent's posts are "bare" and "lost" from pb and "solo" from pc. Unattributed leads with
  // engagement 2 + 1 = 3, and Client c1 has only "bare" with 0.
  EXPECT_EQ(labels(rows, "client"), (std::vector<std::string>{"Unattributed", "Client c1"}));
  const auto clients = section(rows, "client");
  EXPECT_EQ(clients[0].at("posts"), "2");  // "lost" (a project not found) and "solo" (a project of no client)
  EXPECT_EQ(clients[1].at("posts"), "1");
  // By project the two unattributed posts part ways: "lost" stays Unattributed with 2, while
  // "solo" appears under Solo with 1 because its project exists.
  EXPECT_EQ(labels(rows, "project"), (std::vector<std::string>{"Unattributed", "Solo", "Summer"}));
}

TEST_F(ExportAnalyticsTest, AudienceOrder) {
  posts("pa", Json::array({
                  post("a", "2025-03-20", std::nullopt, Json{{"youtube", {{"followers_delta", 4}}}}),
                  post("b", "2025-03-20", std::nullopt, Json{{"tiktok", {{"followers", 900}}}}),
                  post("c", "2025-03-20", std::nullopt, Json{{"facebook", {{"followers_delta", -2.5}}}}),
                  post("d", "2025-03-20", std::nullopt, Json{{"snapchat", {{"followers", 1000}}}}),
                  post("e", "2025-03-20", std::nullopt, Json{{"linkedin", {{"views", 3}}}}),
              }));
  const Json rows = rows_of(exported({}));
  // Channels with a follower count come first, largest first, and those with only a change follow.
  // Facebook precedes youtube although its post is stored later and its change is smaller.
  // Linkedin has views but no follower figures and gets no row.
  EXPECT_EQ(labels(rows, "audience"), (std::vector<std::string>{"snapchat", "tiktok", "facebook", "youtube"}));
  // Halves round away from zero, so -2.5 is written as -3.
  EXPECT_EQ(section(rows, "audience")[2].at("followers_delta"), "-3");
  EXPECT_EQ(section(rows, "audience")[2].at("followers"), "");
}

TEST_F(ExportAnalyticsTest, WeekRowsRunFromTheOldestWeekToTheCurrentOne) {
  // Weeks run Monday to Sunday in UTC: a Monday elsewhere that is a Sunday in UTC is the week before.
  posts("pa", Json::array({post("p", "2025-03-31", "2025-03-31T08:00:00Z", Json{{"tiktok", {{"likes", 4}}}}),
                           post("sun", "2025-03-30", "2025-03-30T23:59:59Z", Json{{"tiktok", {{"likes", 2}}}}),
                           post("east", "2025-03-31", "2025-03-31T01:00:00+02:00", Json{{"tiktok", {{"likes", 1}}}})}));
  struct Case {
    const char* window;
    std::size_t weeks;
    const char* oldest;
  };
  // The partial week in which a window starts gets no row. The 30-day window starts on Saturday 1
  // March, so its rows begin on Monday 3 March and reach 31 March in 5 steps. The all window has
  // no start to count from and shows 8 weeks.
  for (const Case& c : {Case{"30", 5, "2025-03-03"}, Case{"60", 9, "2025-02-03"}, Case{"90", 13, "2025-01-06"},
                        Case{"all", 8, "2025-02-10"}}) {
    SCOPED_TRACE(c.window);
    const auto weeks = section(rows_of(exported({{"window", c.window}})), "week");
    ASSERT_EQ(weeks.size(), c.weeks);
    EXPECT_EQ(weeks.front().at("label"), c.oldest);
    EXPECT_EQ(weeks.back().at("label"), "2025-03-31");
    EXPECT_EQ(weeks.back().at("posts"), "1");
    EXPECT_EQ(weeks.back().at("engagement"), "4");
    EXPECT_EQ(weeks[weeks.size() - 2].at("label"), "2025-03-24");
    // The Sunday post and the one stamped 01:00+02:00 on Monday, which is 23:00 UTC on Sunday,
    // share this week: likes 2 + 1 = 3.
    EXPECT_EQ(weeks[weeks.size() - 2].at("posts"), "2");
    EXPECT_EQ(weeks[weeks.size() - 2].at("engagement"), "3");
    EXPECT_EQ(weeks.front().at("posts"), "0");
    EXPECT_EQ(weeks.front().at("engagement"), "0");
    // Week rows carry only posts and engagement. A quiet week shows 0 in both, while the other
    // figures stay empty as not reported.
    EXPECT_EQ(weeks.front().at("views"), "");
    for (std::size_t i = 1; i < weeks.size(); ++i)
      EXPECT_TRUE(*timefmt::parse_date_ymd(weeks[i].at("label")) - *timefmt::parse_date_ymd(weeks[i - 1].at("label")) ==
                  std::chrono::days(7))
          << weeks[i].at("label");
  }
}

TEST_F(ExportAnalyticsTest, TheEightBestPostsWithTheTieOnPublishedAt) {
  // Engagement runs from 10 for p0 to 19 for p9. With the two posts of 30 that makes twelve
  // candidates for eight rows, so p0 to p3 drop out.
  Json list = Json::array();
  for (int i = 0; i < 10; ++i)
    list.push_back(post("p" + std::to_string(i), "2025-03-2" + std::to_string(i % 10), std::nullopt,
                        Json{{"tiktok", {{"likes", 10 + i}}}}));
  // Equal engagement and views: the later published_at first, whatever the file order.
  list.push_back(post("early", "2025-03-05", "2025-03-05T08:00:00Z", Json{{"tiktok", {{"likes", 30}, {"views", 9}}}}));
  // Stored after "early", so keeping the file order on a tie would put the two the wrong way
  // round.
  list.push_back(post("late", "2025-03-05", "2025-03-05T09:00:00Z", Json{{"tiktok", {{"likes", 30}, {"views", 9}}}}));
  // A caption of only spaces counts as none, so the label falls back to the asset's file name, and
  // to the id when that is absent too.
  list[8]["caption"] = "  ";
  list[8]["asset_filename"] = "shot.jpg";
  posts("pa", list);
  const Json rows = rows_of(exported({}));
  EXPECT_EQ(labels(rows, "post"), (std::vector<std::string>{"caption late", "caption early", "caption p9",
                                                             "shot.jpg", "caption p7", "caption p6", "caption p5",
                                                             "caption p4"}));
  list[9]["caption"] = "";
  list[9].erase("asset_filename");
  posts("pa", list);
  const auto top = section(rows_of(exported({})), "post");
  ASSERT_EQ(top.size(), 8u);
  EXPECT_EQ(top[2].at("label"), "p9");  // no caption, no asset: the id
  EXPECT_EQ(top[2].at("platform"), "tiktok");
  EXPECT_EQ(top[2].at("posts"), "1");
  EXPECT_EQ(top[2].at("likes"), "19");
}

TEST_F(ExportAnalyticsTest, NameSlugs) {
  struct Case {
    const char* name;
    const char* kind;
    const char* slug;
  };
  // Letters are lowercased and each run of characters outside a-z and 0-9 becomes one hyphen, with
  // none left at the ends. The é is dropped, not turned into e, so it merges with the following
  // space: caf-noir-co. A name that leaves nothing gives the kind instead.
  const Case cases[] = {
      {"Café Noir & Co.", "client", "caf-noir-co"}, {"Acme Co", "client", "acme-co"},
      {"--  !!", "client", "client"},               {"...", "talent", "talent"},
      {"", "client", "client"},                     {"A1_B2--c3", "talent", "a1-b2-c3"},
      {"日本 Tokyo 2", "client", "tokyo-2"},
  };
  for (const Case& c : cases) EXPECT_EQ(analytics_name_slug(c.name, c.kind), c.slug) << c.name;
  rename("c1", "Café Noir & Co.");
  EXPECT_EQ(fs::path(exported({})["path"].get<std::string>()).filename(), "analytics-caf-noir-co-30d-2025-03-31.csv");
  rename("c1", "?!");
  EXPECT_EQ(fs::path(exported({{"window", "all"}})["path"].get<std::string>()).filename(),
            "analytics-client-all-2025-03-31.csv");
}

// One export byte for byte: the header, the scope prefix on every line, the sections in order.
TEST_F(ExportAnalyticsTest, TheFileByteForByte) {
  types::Registry r = registry::load_registry_current();
  // The title holds a comma and quotes, so the expected project row wraps the field in quotes and
  // doubles those inside it.
  for (types::Project& p : r.projects)
    if (p.id == "pa") p.title = "Spring, \"drop\"";
  registry::save_registry_unchecked(r);
  Json one = post("one", "2025-03-20", "2025-03-20T09:00:00Z",
                  Json{{"ig_reel", {{"views", 1000}, {"likes", 40}, {"comments", 10}, {"saves", 5}, {"reach", 500},
                                    {"followers", 1200}, {"followers_delta", -12.5}}}},
                  "ig_reel");
  one["caption"] = "Line one\nline two";
  one["metrics"]["at"] = "2025-03-30T12:00:00Z";
  posts("pa", Json::array({one}));
  const Json result = exported({});
  const std::string prefix =
      "client,c1,Client c1,30d,2025-03-01T12:00:00+00:00,2025-03-31T12:00:00+00:00,2025-03-31T12:00:00+00:00,"
      "2025-03-30T12:00:00Z,";
  // Engagement is 40 + 10 + 0 + 5 = 55. The post has reach, so the rate is 55 / 500 = 11.00 and
  // not 55 over 1000 views. Shares were not given and read 0 here, while the two follower columns
  // stay empty outside the audience row.
  const std::string figures = "1,1000,40,10,0,5,500,55,11.00,,";
  std::string want =
      "scope_kind,scope_id,scope_name,window,window_start,window_end,pulled_at,metrics_updated_at,section,label,"
      "platform,posts,views,likes,comments,shares,saves,reach,engagement,engagement_rate,followers,followers_delta\n";
  // Four group rows, the audience row, five weeks and one post make the 11 rows checked below. No
  // previous or delta row appears because nothing was published before the window. The post row
  // shows the stored platform, ig_reel, where the channel row shows instagram.
  for (const std::string& row : {"totals,Client c1,," + figures, "channel,instagram,instagram," + figures,
                                "format,ig_reel,instagram," + figures, "project,\"Spring, \"\"drop\"\"\",," + figures,
                                std::string("audience,instagram,instagram,,,,,,,,,,1200,-13"),
                                std::string("week,2025-03-03,,0,,,,,,,0,,,"), std::string("week,2025-03-10,,0,,,,,,,0,,,"),
                                std::string("week,2025-03-17,,1,,,,,,,55,,,"), std::string("week,2025-03-24,,0,,,,,,,0,,,"),
                                std::string("week,2025-03-31,,0,,,,,,,0,,,"),
                                "post,\"Line one\nline two\",ig_reel," + figures})
    want += prefix + row + "\n";
  EXPECT_EQ(test::slurp(result["path"].get<std::string>()), want);
  // Counts records, not lines: the line break inside the post's label adds a newline to the file
  // but no row.
  EXPECT_EQ(result["rows"], 11);
  EXPECT_EQ(result["bytes"], want.size());
  EXPECT_EQ(result["posts"], 1);
  EXPECT_EQ(result["note"], nullptr);
  EXPECT_EQ(result["scope"], "client");
  EXPECT_EQ(result["scopeId"], "c1");
  EXPECT_EQ(result["scopeName"], "Client c1");
}

// Labels with commas, quotes and line breaks come back exactly from both readers; numbers parse.
TEST_F(ExportAnalyticsTest, BothReadersReadEveryRow) {
  rename("c1", "Noir, \"the\" client");
  const std::vector<std::string> captions = {"a,b", "say \"hi\"", "two\nlines", "cr\rinside", "crlf\r\nend",
                                             "plain", "Café ✓"};
  Json list = Json::array();
  for (std::size_t i = 0; i < captions.size(); ++i) {
    // Likes rise with the index, so the post section lists the captions in reverse, and seven
    // changes of -7 add up to the -49 checked below. Seven posts also stay under the limit of
    // eight, so no caption is cut off.
    Json p = post("p" + std::to_string(i), "2025-03-2" + std::to_string(i), std::nullopt,
                  Json{{"tiktok", {{"likes", 10 + i}, {"views", 100}, {"followers_delta", -7}}}});
    p["caption"] = captions[i];
    list.push_back(p);
  }
  posts("pa", list);
  for (const char* window : {"30", "all"}) {
    SCOPED_TRACE(window);
    const Json result = exported({{"window", window}});
    const std::string csv = test::slurp(result["path"].get<std::string>());
    const Json py = python_rows(csv);
    const Json js = csv_parse_rows(csv);
    EXPECT_EQ(js, py);
    // The number of parsed records is compared here, since captions with line breaks make a count
    // of newlines too high.
    ASSERT_EQ(py.size(), result["rows"].get<std::size_t>() + 1);
    EXPECT_EQ(py[0], Json(kColumns));
    std::vector<std::string> post_labels;
    for (std::size_t r = 1; r < py.size(); ++r) {
      ASSERT_EQ(py[r].size(), 22u);
      EXPECT_EQ(py[r][column("scope_name")], "Noir, \"the\" client");
      if (py[r][column("section")] == "post") post_labels.push_back(py[r][column("label")]);
      for (const char* number : {"posts", "views", "likes", "comments", "shares", "saves", "reach", "engagement",
                                 "engagement_rate", "followers", "followers_delta"}) {
        const std::string field = py[r][column(number)];
        if (field.empty()) continue;
        std::size_t used = 0;
        EXPECT_NO_THROW((void)std::stod(field, &used)) << number << " " << field;
        // stod stops quietly at the first character it cannot use, so the consumed length must
        // equal the whole field. An apostrophe put before a negative number would make stod throw.
        EXPECT_EQ(used, field.size()) << number << " " << field;
      }
    }
    std::vector<std::string> want(captions.rbegin(), captions.rend());
    EXPECT_EQ(post_labels, want);
    EXPECT_EQ(section(py, "audience")[0].at("followers_delta"), "-49");
    EXPECT_EQ(section(py, "totals")[0].at("label"), "Noir, \"the\" client");
  }
}

// A text field that a spreadsheet would run as a formula gets a leading "'"; numbers never do.
TEST_F(ExportAnalyticsTest, FormulaGuardOnEveryTextField) {
  for (const std::string lead : {"=", "+", "-", "@", "\t", "\r"}) {
    SCOPED_TRACE(::testing::PrintToString(lead));
    rename("c1", lead + "Name");
    types::Registry r = registry::load_registry_current();
    for (types::Project& p : r.projects)
      if (p.id == "pa") p.title = lead + "Title";
    registry::save_registry_unchecked(r);
    Json guarded = post("g", "2025-03-20", std::nullopt,
                        Json{{"aggregator", {{"likes", 5}, {"views", 10}, {"followers_delta", -12}}}}, lead + "plat");
    // Besides the leading character the caption holds quotes, so the guard and the CSV quoting
    // must work on the same field. With 5 likes against 1, this post leads the sections sorted by
    // engagement.
    guarded["caption"] = lead + "HYPERLINK(\"https://outside.invalid/?\"&A1)";
    guarded["metrics"]["at"] = lead + "2025-03-30";
    Json inside = post("i", "2025-03-19", std::nullopt, Json{{"tiktok", {{"likes", 1}}}});
    // Holds =, +, @ and - after the first character only, and must come back unchanged.
    inside["caption"] = "total=1+2 @home -ish";
    posts("pa", Json::array({guarded, inside}));
    const Json result = exported({});
    const std::string csv = test::slurp(result["path"].get<std::string>());
    const Json py = python_rows(csv);
    EXPECT_EQ(csv_parse_rows(csv), py);
    ASSERT_GE(py.size(), 2u);
    // Tab and carriage return count as blanks, so trimming removes them from the caption before
    // the guard looks at its first character. The client name, project title and stored post
    // platform keep them and are guarded.
    const bool trimmed = lead == "\t" || lead == "\r";  // captions are trimmed before they label a post
    EXPECT_EQ(py[1][column("scope_name")], "'" + lead + "Name");
    // The stamp is kept as stored; only a blank lead is trimmed away before it is parsed.
    EXPECT_EQ(py[1][column("metrics_updated_at")], trimmed ? "'" + lead + "2025-03-30" : std::string());
    // An unknown platform becomes the channel label as it stands, so text from a post reaches this
    // column too. The check is skipped for the blank leads.
    if (!trimmed) EXPECT_EQ(labels(py, "channel").front(), "'" + lead + "plat");
    if (!trimmed) EXPECT_EQ(labels(py, "audience"), (std::vector<std::string>{"'" + lead + "plat"}));
    EXPECT_EQ(section(py, "totals")[0].at("label"), "'" + lead + "Name");
    EXPECT_EQ(labels(py, "project"), (std::vector<std::string>{"'" + lead + "Title"}));
    const auto top = section(py, "post");
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0].at("label"), (trimmed ? std::string() : "'" + lead) + "HYPERLINK(\"https://outside.invalid/?\"&A1)");
    EXPECT_EQ(top[0].at("platform"), "'" + lead + "plat");
    EXPECT_EQ(top[1].at("label"), "total=1+2 @home -ish");
    const auto audience = section(py, "audience");
    ASSERT_EQ(audience.size(), 1u);
    EXPECT_EQ(audience[0].at("followers_delta"), "-12");
    // Week labels are dates made by the export and start with a digit, so they must carry no
    // apostrophe.
    for (const auto& row : section(py, "week")) EXPECT_EQ(row.at("label").substr(0, 2), "20");
  }
  EXPECT_EQ(analytics_sheet_text("a=b"), "a=b");
  EXPECT_EQ(analytics_sheet_text(""), "");
  // Only the very first character counts: a space before the = means no guard is added.
  EXPECT_EQ(analytics_sheet_text(" =x"), " =x");
  EXPECT_EQ(analytics_sheet_text("=x"), "'=x");
}

// Yesterday's file of the same name in the exports folder, then a crash at every step of the
// export: afterwards the file is yesterday's or the new one, whole.
TEST_F(ExportAnalyticsTest, ACrashLeavesTheOldFileOrTheNewOne) {
  posts("pa", Json::array({post("p", "2025-03-20", std::nullopt, Json{{"tiktok", {{"likes", 4}}}})}));
  const fs::path file = *memory::client_dir("c1") / "exports" / "analytics-client-c1-30d-2025-03-31.csv";
  // The clock stands still, so every later run writes the same bytes to the same name and can be
  // compared with this one.
  const std::string fresh = [&] {
    const Json r = exported({});
    return test::slurp(r["path"].get<std::string>());
  }();
  // Differs from the new file from the header on, so a mix of the two or a partly written file
  // equals neither.
  const std::string old = "scope_kind,yesterday\nclient,c1\n";
  test::CrashSweep sweep;
  sweep.setup = [&] { test::spit(file, old); };
  sweep.operation = [&] { (void)exported({}); };
  sweep.check = [&](const test::CrashPoint& at) {
    const std::string now = test::slurp(file);
    EXPECT_TRUE(now == old || now == fresh) << "step " << at.step << ": " << now;
    // Once the operation has run to its end the old file is no longer an acceptable result.
    if (at.completed) EXPECT_EQ(now, fresh);
  };
  // A sweep that found no steps would pass without testing anything, so at least one is required.
  EXPECT_GT(test::run_crash_sweep(sweep), 0u);
}

}  // namespace
}  // namespace zorv::first_party_mcp::export_analytics_test
