// read_analytics against a fake clock: the entity and window arguments, the 404, the empty
// answers and their absences, the previous window's change rows, best posts with their `why`,
// captions, links, channels with formats, the audience order, freshness, and the best-time slots
// in the machine's local zone as TZ sets it (winter and summer time).

#include "exports/read_analytics.hpp"

#include <stdlib.h>
#include <time.h>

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
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "support/file_bytes.hpp"
#include "types/profile.hpp"

namespace zorv::first_party_mcp {
namespace {

using Json = nlohmann::json;

// Pins the clock at this instant, writes posts into the planner files of client c1's two projects
// and compares what `h_read_analytics` returns with figures worked out by hand. `posts` sets a
// project's planner, `read` asks with c1 as the default entity, and `refusal` turns a thrown error
// into text. Since 30 days back from here is 2025-03-01T12:00:00Z, the post dates are chosen to
// fall inside, before or exactly on that edge. The zone fixture adds a changeable TZ on top.
constexpr const char* kNow = "2025-03-31T12:00:00Z";

// A published post of `date` (and `published_at` when given) with one snapshot per entry.
Json post(const std::string& id, const std::string& date, const std::optional<std::string>& published,
          const Json& per_platform = nullptr, const std::string& platform = "tiktok") {
  // `project_id` is "pa" even for a post that a test stores in pb's planner, so there the folder
  // and the field differ.
  Json p = {{"id", id}, {"date", date}, {"project_id", "pa"}, {"platform", platform},
            {"caption", "caption " + id}, {"status", "published"}, {"created_at", ""}};
  if (published) p["published_at"] = *published;
  // Null leaves out the metrics key entirely, which is a different input from a platform entry
  // holding an empty object; the tests use both.
  if (!per_platform.is_null()) p["metrics"] = {{"per_platform", per_platform}};
  return p;
}

// Client c1 (o1) owns pa and pb; talent t1 is booked on pb; client c2 (o2) owns nothing.
class ReadAnalyticsTest : public test::OrgFixture {
 protected:
  ReadAnalyticsTest() : clock_(std::make_shared<FakeClock>(*timefmt::parse_rfc3339(kNow))) {
    // The clock is global to the process, so the one it replaces is kept for the destructor to put
    // back.
    previous_clock_ = set_clock(clock_);
    arrange_with_clients("o1");
    types::Registry r = registry::load_registry_current();
    for (const char* id : {"pa", "pb"}) {
      // Both projects are copies of the first one the base fixture arranged, so the registry must
      // already hold a project at this point.
      types::Project p = r.projects.front();
      p.id = id;
      p.client_id = "c1";
      // t1 stands second in the list, so finding the talent's projects can't depend on the first
      // entry alone.
      if (p.id == "pb") p.talent_ids = {"t0", "t1"};
      r.projects.push_back(p);
    }
    types::Talent t;
    t.id = "t1";
    t.name = "Talent One";
    t.org_id = "o1";
    r.talents.push_back(t);
    registry::save_registry_unchecked(r);
    types::ClientProfile profile;
    // This one fact gives c1 a channel on file. c2 gets none, and that difference decides which
    // absence an empty answer reports.
    profile.facts.push_back(types::ProfileFact::create("tiktok", "@c1", "user", false, "2025-01-01T00:00:00Z"));
    // EXPECT rather than ASSERT, because a fatal assertion returns from its function and can't be
    // used in a constructor.
    EXPECT_TRUE(memory::save_profile("c1", profile));
  }
  ~ReadAnalyticsTest() override { set_clock(previous_clock_); }

  static void posts(const char* project, const Json& list) {
    // The whole planner is written each time, so a second call for the same project replaces its
    // earlier posts instead of adding to them.
    test::spit(registry::project_dir_path(project) / "planner.json", list.dump(2));
  }
  static Json read(Json args) {
    // A key that is present but blank still counts as given here, so a test can send an empty
    // clientId without c1 being filled in over it.
    if (!args.contains("clientId") && !args.contains("talentId") && !args.contains("client_id"))
      args["clientId"] = "c1";
    return h_read_analytics(args);
  }

  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<Clock> previous_clock_;
};

// Calls the handler without the default client of `read`, so that missing ids can be tested. A
// client error reads as "404 text", another AppError as its message alone.
std::string refusal(const Json& args) {
  try {
    h_read_analytics(args);
  } catch (const AppError& e) {
    const auto* c = e.get<app_error::Client>();
    return c ? std::to_string(c->status) + " " + c->text : e.message();
  }
  return "(no error)";
}

TEST_F(ReadAnalyticsTest, EntityAndWindowArguments) {
  const std::string two = "400 Pass clientId OR talentId - one read answers for one entity.";
  const std::string none =
      "400 Analytics is a tab on a client and on a talent, never global. Pass clientId or talentId (ids come from "
      "list_clients / list_talents). A cross-client rollup averages every client into a figure nobody acts on, "
      "which is why it was removed.";
  const auto window_refusal = [](const char* got) {
    return std::string("400 window must be 30, 60, 90 or \"all\" (got \"") + got + "\").";
  };
  // The two spellings are mixed on purpose: camelCase clientId and snake_case talent_id still
  // count as two entities.
  EXPECT_EQ(refusal({{"clientId", "c1"}, {"talent_id", "t1"}}), two);
  EXPECT_EQ(refusal(Json::object()), none);
  // A blank string and a number are both treated as no id, giving the same refusal as empty
  // arguments.
  EXPECT_EQ(refusal({{"clientId", "  "}, {"talentId", 5}}), none);
  EXPECT_EQ(refusal({{"clientId", "c1"}, {"window", "7"}}), window_refusal("7"));
  // The window is trimmed but its case is kept: " ALL " is quoted back as "ALL" and is not taken
  // for "all".
  EXPECT_EQ(refusal({{"clientId", "c1"}, {"window", " ALL "}}), window_refusal("ALL"));
  EXPECT_EQ(refusal({{"clientId", "c1"}, {"window", "all time"}}), window_refusal("all time"));
  EXPECT_EQ(refusal({{"talentId", " t9 "}}), "404 No talent \"t9\" in this workspace.");
  // t1 exists, but as a talent; an id is looked up only among entities of the kind its key names.
  EXPECT_EQ(refusal({{"clientId", "t1"}}), "404 No client \"t1\" in this workspace.");

  // A blank clientId does not block the other spelling: client_id is read next and trimmed to c1.
  EXPECT_EQ(read({{"clientId", "  "}, {"client_id", " c1 "}})["scope"],
            (Json{{"id", "c1"}, {"kind", "client"}, {"name", "Client c1"}}));
  EXPECT_EQ(read({{"talentId", "t1"}})["scope"], (Json{{"id", "t1"}, {"kind", "talent"}, {"name", "Talent One"}}));
  struct Case {
    Json window;
    Json want;
  };
  // The number 60 and the empty string fall back to 30 days without a refusal, whereas the string
  // " 60 " is trimmed and honoured. For "90", the 31 days of March, 28 of February and 31 of
  // January lead back to 2024-12-31.
  const Case windows[] = {
      {nullptr, {{"days", 30}, {"from", "2025-03-01T12:00:00+00:00"}, {"label", "last 30 days"}, {"to", "2025-03-31T12:00:00+00:00"}}},
      {60, {{"days", 30}, {"from", "2025-03-01T12:00:00+00:00"}, {"label", "last 30 days"}, {"to", "2025-03-31T12:00:00+00:00"}}},
      {"", {{"days", 30}, {"from", "2025-03-01T12:00:00+00:00"}, {"label", "last 30 days"}, {"to", "2025-03-31T12:00:00+00:00"}}},
      {" 60 ", {{"days", 60}, {"from", "2025-01-30T12:00:00+00:00"}, {"label", "last 60 days"}, {"to", "2025-03-31T12:00:00+00:00"}}},
      {"90", {{"days", 90}, {"from", "2024-12-31T12:00:00+00:00"}, {"label", "last 90 days"}, {"to", "2025-03-31T12:00:00+00:00"}}},
      {"all", {{"days", nullptr}, {"from", nullptr}, {"label", "all time"}, {"to", "2025-03-31T12:00:00+00:00"}}},
  };
  for (const Case& c : windows) {
    SCOPED_TRACE(c.window.dump());
    Json args = {{"clientId", "c1"}};
    // A null case means that the window key is left out, not sent as null.
    if (!c.window.is_null()) args["window"] = c.window;
    EXPECT_EQ(read(args)["window"], c.want);
  }
}

TEST_F(ReadAnalyticsTest, EmptyAnswersAreToldApart) {
  // No projects, nothing on file.
  const Json empty = read({{"clientId", "c2"}});
  EXPECT_EQ(empty["posts"], 0);
  for (const char* list : {"topPosts", "channels", "bestTimes", "audience"}) EXPECT_EQ(empty[list], Json::array()) << list;
  EXPECT_EQ(empty["change"], nullptr);
  EXPECT_EQ(empty["freshness"], "No metrics have been reported for these posts yet.");
  EXPECT_EQ(empty["absences"],
            (Json{"No channels on file for this client - nothing says where they post, so there is nothing to attribute "
                  "performance to.",
                  "Nothing has been published for Client c2 yet."}));
  // Channels on file, nothing published (a draft does not count).
  Json draft = post("d1", "2025-03-20", std::nullopt);
  // `post` marks everything published, so the draft status has to be set afterwards.
  draft["status"] = "draft";
  posts("pa", Json::array({draft}));
  EXPECT_EQ(read({})["absences"],
            (Json{"Channels are on file but nothing has been published yet - this is an empty Planner, not a weak client."}));
  // Published, but only before the window.
  posts("pa", Json::array({post("old", "2024-12-01", std::nullopt)}));
  // The old post precedes even the previous 30 days, which begin on 2025-01-30, yet it still
  // changes the message from nothing published to nothing published in this window.
  EXPECT_EQ(read({})["absences"],
            (Json{"Nothing was published inside the last 30 days; Client c1 does have published posts outside it. Widen "
                  "the window before concluding anything."}));
  // All time counts every published post, readable instant or not.
  posts("pa", Json::array({post("a", "someday", "later", nullptr), post("b", "", std::nullopt)}));
  const Json all = read({{"window", "all"}});
  EXPECT_EQ(all["posts"], 2);
  // All time has no earlier window to compare with, so there is no change at all rather than rows
  // of zeros.
  EXPECT_EQ(all["change"], nullptr);
  EXPECT_EQ(all["window"]["days"], nullptr);
  // Published without figures.
  posts("pa", Json::array({post("n1", "2025-03-20", std::nullopt), post("n2", "2025-03-21", std::nullopt),
                           post("n3", "2025-03-22", std::nullopt, Json{{"tiktok", Json::object()}})}));
  const Json bare = read({});
  EXPECT_EQ(bare["posts"], 3);
  // Missing figures add up to zeros, not nulls; the absences below are what tell a reader that
  // nothing was measured. n3, with an empty tiktok entry, counts as unmeasured like the other two.
  EXPECT_EQ(bare["totals"], (Json{{"comments", 0}, {"engagement", 0}, {"engagementRate", 0.0}, {"likes", 0},
                                  {"reach", 0}, {"saves", 0}, {"shares", 0}, {"views", 0}}));
  EXPECT_EQ(bare["absences"],
            (Json{"3 posts published in this window and no performance numbers have come back for any of them yet. "
                  "Nothing below is measured.",
                  "No reach reported, so engagement rate is per 100 views rather than per 100 accounts reached.",
                  "No post in this window carries a publish time (only a calendar day), so there is no best-time signal.",
                  "No audience count came back for any channel, so follower growth is unknown."}));
  for (const Json& top : bare["topPosts"]) EXPECT_EQ(top["why"], "no metrics reported for this post");
}

TEST_F(ReadAnalyticsTest, ThePreviousWindowGivesChangeRowsOnlyWhenItHeldPosts) {
  posts("pa", Json::array({post("now", "2025-03-20", std::nullopt, Json{{"tiktok", {{"views", 100}, {"likes", 10}}}}),
                           post("before", "2025-02-10", std::nullopt, Json{{"tiktok", Json::object()}}),
                           // Exactly the window start: inside both windows.
                           post("edge", "2025-03-01T12:00:00Z", std::nullopt, Json{{"tiktok", {{"views", 50}}}})}));
  // The edge post counts on both sides: now holds "now" and "edge", previous holds "before" and
  // "edge", so posts are 2 against 2.
  const Json r = read({});
  EXPECT_EQ(r["posts"], 2);
  // Views are 100 + 50 = 150 against 50, a rise of 100 or 200%. Engagement and its rate were 0
  // before, so their rows have no pct key instead of a division by zero. With no reach reported
  // the rate is per views: 10 / 150 * 100.
  EXPECT_EQ(r["change"], (Json::array({
                              {{"delta", 0.0}, {"metric", "posts"}, {"now", 2.0}, {"pct", 0.0}, {"previous", 2.0}},
                              {{"delta", 100.0}, {"metric", "views"}, {"now", 150.0}, {"pct", 200.0}, {"previous", 50.0}},
                              {{"delta", 10.0}, {"metric", "engagement"}, {"now", 10.0}, {"previous", 0.0}},
                              {{"delta", 10.0 / 150 * 100}, {"metric", "engagementRate"}, {"now", 10.0 / 150 * 100},
                               {"previous", 0.0}},
                          })));
  // With the previous window empty, change is null even though this window has views.
  posts("pa", Json::array({post("now", "2025-03-20", std::nullopt, Json{{"tiktok", {{"views", 100}}}})}));
  EXPECT_EQ(read({})["change"], nullptr);
}

TEST_F(ReadAnalyticsTest, BestPostsWithWhyCaptionsLinksAndChannels) {
  const std::string long_caption(140, 'a');
  // Engagement is 40 + 40 + 10 = 90. Likes and saves tie at 40, and saves is the one expected as
  // leader, with 40 / 90 = 44%. The rate uses the reach: 90 / 500 * 100 = 18.
  Json tied = post("tied", "2025-03-20", "2025-03-20T09:00:00Z",
                   Json{{"tiktok", {{"views", 1000}, {"likes", 40}, {"saves", 40}, {"comments", 10}, {"reach", 500}}},
                        {"aggregator", {{"views", 10}}}},
                   "TikTok");
  tied["caption"] = "  Spring\n\n is   here  ";
  // The Json object keeps its keys sorted, so a comes first, but "post-7" is no link and is passed
  // over; b then wins over c, although c was written first.
  tied["external_ids"] = {{"c", "http-page-c"}, {"a", "post-7"}, {"b", "http-page-b"}};
  Json views_only = post("views", "2025-03-21", std::nullopt, Json{{"ig_reel", {{"views", 70}}}}, "ig_reel");
  // Exactly 140 characters, the longest caption that is expected back uncut.
  views_only["caption"] = long_caption;
  Json cut = post("cut", "2025-03-22", std::nullopt, Json{{"ig_story", {{"views", 5}, {"likes", 10}}}}, "ig_story");
  // 142 characters, two over the limit: the result is 139 of them plus the ellipsis, so the cut
  // caption is again 140 long.
  cut["caption"] = long_caption + "bé";
  posts("pa", Json::array({views_only, tied}));
  // Stored under the client's other project, so the ranking below has to merge both planners.
  posts("pb", Json::array({cut}));
  const Json r = read({});
  ASSERT_EQ(r["topPosts"].size(), 3u) << r.dump(2);
  const Json& first = r["topPosts"][0];
  // Engagement 90 over the window's average of 100 / 3: 2.7 times.
  EXPECT_EQ(first["why"], "saves led (44% of engagement) \u00b7 2.7\u00d7 the window average");
  EXPECT_EQ(first["caption"], "Spring is here");
  EXPECT_EQ(first["url"], "http-page-b");
  EXPECT_EQ(first["channel"], "TikTok");
  EXPECT_EQ(first["format"], "TikTok");
  EXPECT_EQ(first["at"], "2025-03-20T09:00:00Z");
  EXPECT_EQ(first["engagementRate"], 18.0);
  // Engagement orders the list: 90, then 10, then 0. The last post's 70 views don't lift it over
  // this one's 5.
  EXPECT_EQ(r["topPosts"][1]["id"], "cut");
  EXPECT_EQ(r["topPosts"][1]["why"], "likes led (100% of engagement) \u00b7 0.3\u00d7 the window average");
  EXPECT_EQ(r["topPosts"][1]["caption"], std::string(139, 'a') + "\u2026");
  EXPECT_EQ(r["topPosts"][2]["why"], "no engagement reported; ranked on views");
  EXPECT_EQ(r["topPosts"][2]["caption"], long_caption);
  EXPECT_EQ(r["topPosts"][2]["url"], nullptr);
  // Without a publish time, `at` falls back to the post's calendar day.
  EXPECT_EQ(r["topPosts"][2]["at"], "2025-03-21");

  ASSERT_EQ(r["channels"].size(), 2u) << r["channels"].dump(2);
  // The channel name is lower-cased, while the top post above keeps "TikTok" as it was written.
  EXPECT_EQ(r["channels"][0]["channel"], "tiktok");
  EXPECT_EQ(r["channels"][0]["posts"], 1);
  // The post has two entries under per_platform, tiktok and aggregator. The channel counts it as 1
  // post, but the format row is expected to say 2.
  EXPECT_EQ(r["channels"][0]["formats"],
            (Json::array({{{"engagement", 90}, {"engagementRate", 18.0}, {"format", "tiktok"}, {"posts", 2}}})));
  // Reels and stories fold into one instagram channel and stay apart only as formats. ig_story,
  // with engagement 10, precedes ig_reel, with 0, though the reel sits in the first project.
  EXPECT_EQ(r["channels"][1]["channel"], "instagram");
  EXPECT_EQ(r["channels"][1]["posts"], 2);
  std::vector<std::string> formats;
  for (const Json& f : r["channels"][1]["formats"]) formats.push_back(f["format"]);
  EXPECT_EQ(formats, (std::vector<std::string>{"ig_story", "ig_reel"}));
}

TEST_F(ReadAnalyticsTest, AudienceOrderAndFreshness) {
  const auto with_at = [](Json p, const char* at) {
    // Needs a post built with figures: the pull time is added beside per_platform in the same
    // metrics object.
    p["metrics"]["at"] = at;
    return p;
  };
  posts("pa", Json::array({
                  with_at(post("a", "2025-03-20", std::nullopt, Json{{"youtube", {{"followers_delta", 4}}}}), "2025-03-29T12:00:00Z"),
                  with_at(post("b", "2025-03-20", std::nullopt, Json{{"tiktok", {{"followers", 900}}}}), "2025-03-30T12:00:00Z"),
                  with_at(post("c", "2025-03-20", std::nullopt, Json{{"facebook", {{"followers_delta", -2.5}}}}), "soon"),
              }));
  const Json r = read({});
  // The channel with a known follower count leads; the two that have just a delta follow, facebook
  // before youtube despite their order in the file. A delta of -2.5 is reported as -3.
  EXPECT_EQ(r["audience"], (Json::array({{{"channel", "tiktok"}, {"delta", nullptr}, {"followers", 900}},
                                         {{"channel", "facebook"}, {"delta", -3}, {"followers", nullptr}},
                                         {{"channel", "youtube"}, {"delta", 4}, {"followers", nullptr}}})));
  // The latest readable pull time wins. "soon" is no instant and is ignored, not treated as an
  // error.
  EXPECT_EQ(r["freshness"], "Metrics last pulled 2025-03-30T12:00:00Z (1 day ago).");
  // One second short of two days still reads as 1 day: ages are cut down to whole days, not
  // rounded.
  clock_->set(*timefmt::parse_rfc3339("2025-04-01T11:59:59Z"));
  EXPECT_EQ(read({})["freshness"], "Metrics last pulled 2025-03-30T12:00:00Z (1 day ago).");
  clock_->set(*timefmt::parse_rfc3339("2025-04-07T11:59:59Z"));
  EXPECT_EQ(read({})["freshness"], "Metrics last pulled 2025-03-30T12:00:00Z (7 days ago).");
  // Exactly eight days old, one second after the last check, is where the plain line turns into
  // the warning.
  clock_->set(*timefmt::parse_rfc3339("2025-04-07T12:00:00Z"));
  EXPECT_EQ(read({{"window", "all"}})["freshness"],
            "Metrics were last pulled 8 days ago - anything published since is not in these numbers, so this window is "
            "shorter than it looks.");
}

// The slots follow TZ: each hour moves by the zone's offset at that instant, the weekday with it
// across midnight, winter and summer time alike.
class ReadAnalyticsZoneTest : public ReadAnalyticsTest {
 protected:
  ReadAnalyticsZoneTest() {
    const char* tz = std::getenv("TZ");
    // Copied into a string because the pointer from getenv may not survive a later setenv. The
    // optional keeps an unset TZ apart from an empty one, so the destructor can restore either.
    saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
  }
  ~ReadAnalyticsZoneTest() override {
    if (saved_tz_) ::setenv("TZ", saved_tz_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  std::optional<std::string> saved_tz_;
};

TEST_F(ReadAnalyticsZoneTest, BestTimesAreInTheMachinesLocalZone) {
  // "day only" has the most likes, 99, but no publish time, so it must yield no slot. "switch"
  // falls half an hour before New York moves to summer time at 07:00 UTC that day.
  posts("pa", Json::array({
                  post("winter", "2025-01-15", "2025-01-15T02:30:00Z", Json{{"tiktok", {{"likes", 30}}}}),
                  post("summer", "2025-07-15", "2025-07-15T02:30:00Z", Json{{"tiktok", {{"likes", 20}}}}),
                  post("switch", "2025-03-09", "2025-03-09T06:30:00Z", Json{{"tiktok", {{"likes", 10}}}}),
                  post("day only", "2025-03-10", std::nullopt, Json{{"tiktok", {{"likes", 99}}}}),
              }));
  struct Case {
    const char* tz;
    std::vector<std::pair<std::string, int>> slots;  // day and hour, best first
  };
  // In New York 02:30 UTC is 21:30 the evening before in January (five hours back) and 22:30 in
  // July (four hours back), so Wed and Tue become Tue and Mon. The switch post is still on winter
  // time: 06:30 becomes 01:30.
  const Case cases[] = {
      {"UTC", {{"Wed", 2}, {"Tue", 2}, {"Sun", 6}}},
      {"Asia/Tokyo", {{"Wed", 11}, {"Tue", 11}, {"Sun", 15}}},
      {"America/New_York", {{"Tue", 21}, {"Mon", 22}, {"Sun", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ::setenv("TZ", c.tz, 1);
    // All time is needed because the summer post lies after the pinned clock. TZ changes between
    // reads within one process, so the zone can't be settled once at the first read.
    const Json r = read({{"window", "all"}});
    ASSERT_EQ(r["bestTimes"].size(), 3u) << r["bestTimes"];
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(r["bestTimes"][i]["day"], c.slots[i].first) << i;
      EXPECT_EQ(r["bestTimes"][i]["hour"], c.slots[i].second) << i;
      EXPECT_EQ(r["bestTimes"][i]["posts"], 1);
    }
    // The slots rank by average engagement, 30, 20 and 10, which no zone alters, so the same post
    // leads in all three cases.
    EXPECT_EQ(r["bestTimes"][0]["avgEngagement"], 30.0);
  }
}

}  // namespace
}  // namespace zorv::first_party_mcp
