// The shared analytics figures: snapshot sums, CSV fields and lines, instants and week keys,
// channels of format keys, the ranking of groups, channels on file, the post instant, the
// windows' inclusive ends, format keys and the group and audience updates of one post.

#include "exports/analytics.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/org_fixture.hpp"
#include "brand_analyzer/brand_records.hpp"
#include "core/time.hpp"
#include "memory/entity_files.hpp"
#include "memory/profile.hpp"
#include "store/fsutil.hpp"
#include "types/profile.hpp"
#include "support/file_bytes.hpp"

namespace zorv::first_party_mcp {
namespace {

using Json = nlohmann::json;
using nlohmann::ordered_json;

// The parse result is dereferenced with no check, so the text must be a full, valid instant with
// an offset.
SystemTime at(const char* text) { return *timefmt::parse_rfc3339(text); }

TEST(AnalyticsFigures, SnapshotsAddOnlyPositiveNumbers) {
  AnalyticsTotals t;
  t.add_snapshot(Json::parse(R"({"views": 120, "likes": -3, "shares": "7", "saves": 2.5, "reach": null})"));
  EXPECT_EQ(t.views, 120);
  EXPECT_EQ(t.likes, 0);
  EXPECT_EQ(t.shares, 0);
  EXPECT_EQ(t.saves, 2.5);
  EXPECT_EQ(t.reach, 0);
  t.add_snapshot(Json::object());
  ordered_json more = ordered_json::parse(R"({"comments": 4, "likes": 10})");
  // JSON text has no literal for infinity, so it is set in code. It must be skipped like the null
  // before it, which leaves reach at 0 for the rate below.
  more["reach"] = std::numeric_limits<double>::infinity();
  t.add_snapshot(more);
  EXPECT_EQ(t.comments, 4);
  EXPECT_EQ(t.likes, 10);
  // Likes 10, comments 4 and saves 2.5 make 16.5; views and reach are no part of engagement.
  EXPECT_EQ(t.engagement(), 16.5);
  EXPECT_DOUBLE_EQ(t.engagement_rate(), 16.5 / 120 * 100);  // no reach: per 100 views
  // Once reach is above zero it replaces views as the divisor: 16.5 / 50 * 100 = 33, although
  // views is still 120.
  t.reach = 50;
  EXPECT_DOUBLE_EQ(t.engagement_rate(), 33);
  // With neither reach nor views the rate is 0 rather than a division by zero.
  EXPECT_EQ(AnalyticsTotals{}.engagement_rate(), 0);
}

TEST(AnalyticsFigures, NumbersRoundHalfAwayFromZeroAndSaturate) {
  EXPECT_EQ(analytics_whole(2.5), 3);
  EXPECT_EQ(analytics_whole(-2.5), -3);
  EXPECT_EQ(analytics_whole(-12.5), -13);
  // A double beyond the 64-bit range cannot be cast without undefined behaviour, so it is clamped
  // to the nearest limit, and NaN becomes 0.
  EXPECT_EQ(analytics_whole(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(analytics_whole(-1e300), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(analytics_whole(std::nan("")), 0);
  EXPECT_EQ(analytics_two_decimals(3.456), 3.46);
  // -0.125 is exact in binary, so this is a true tie: -12.5 hundredths go away from zero to -13.
  // Infinity gives 0 here instead of saturating.
  EXPECT_EQ(analytics_two_decimals(-0.125), -0.13);
  EXPECT_EQ(analytics_two_decimals(std::numeric_limits<double>::infinity()), 0);
}

TEST(AnalyticsFigures, CsvFieldsAndLines) {
  EXPECT_EQ(analytics_csv_field("Café Noir"), "Café Noir");
  // A comma, quote or line break, even a lone carriage return, puts the field in quotes, and each
  // inner quote is doubled. Other text, accents included, passes unchanged.
  EXPECT_EQ(analytics_csv_field("a,\"b\""), "\"a,\"\"b\"\"\"");
  EXPECT_EQ(analytics_csv_field("\n"), "\"\n\"");
  EXPECT_EQ(analytics_csv_field("a\rb"), "\"a\rb\"");
  AnalyticsRow row;
  row.section = "format";
  row.label = "ig_reel";
  row.platform = "a,b";
  row.posts = 2.5;
  row.totals = AnalyticsTotals{10.4, 1, 2, 3, 4.5, 0};
  row.engagement = 10.5;
  row.engagement_rate = 3.456;
  row.followers_delta = -12.5;
  // The prefix is copied as it stands, so the caller must have escaped it already; a second
  // escaping would double its quotes. Rounding happens on output: posts 2.5 prints 3, views 10.4
  // prints 10, engagement 10.5 prints 11. The unset followers leaves an empty field before -13.
  EXPECT_EQ(row.line("\"c1\""), "\"c1\",format,ig_reel,\"a,b\",3,10,1,2,3,5,0,11,3.46,,-13");
  AnalyticsRow empty;
  empty.section = "totals";
  empty.engagement_rate = 3.5;
  empty.followers = std::numeric_limits<double>::quiet_NaN();
  // Unset figures print as empty fields, not as 0, so the line keeps its 15 columns. NaN is also
  // left empty, and the rate keeps two decimals, 3.50.
  EXPECT_EQ(empty.line("p"), "p,totals,,,,,,,,,,,3.50,,");
}

TEST(AnalyticsFigures, InstantsAndWeeks) {
  struct Case {
    const char* text;
    std::optional<const char*> want;
  };
  // Outer blanks are trimmed, a bare date means midnight UTC, and an offset is converted, 10:00 at
  // +02:00 being 08:00Z. A day that does not exist, such as 30 February, is refused rather than
  // rolled into March.
  const Case cases[] = {
      {" 2025-03-07 ", "2025-03-07T00:00:00Z"},
      {"2025-03-07T10:00:00+02:00", "2025-03-07T08:00:00Z"},
      {"2025/03/07", std::nullopt},
      {"2025-3-7", std::nullopt},
      {"yesterday", std::nullopt},
      {"2025-02-30", std::nullopt},
      {"  ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = analytics_instant(c.text);
    // This has to stop the test on a mismatch, since the next line dereferences the wanted value
    // whenever an instant was parsed.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) EXPECT_EQ(*got, at(*c.want));
  }
  // Weeks start on Monday at 00:00 UTC, so one second separates the week of 3 March from that of
  // 10 March.
  EXPECT_EQ(analytics_week_start(at("2025-03-09T23:59:59Z")), "2025-03-03");
  EXPECT_EQ(analytics_week_start(at("2025-03-10T00:00:00Z")), "2025-03-10");
  // Monday 01:00 at +02:00 is Sunday 23:00 in UTC: the earlier week.
  EXPECT_EQ(analytics_week_start(at("2025-03-10T01:00:00+02:00")), "2025-03-03");
  // Before 1970 the count of days is negative; this Wednesday must still go back to its Monday.
  EXPECT_EQ(analytics_week_start(at("1969-12-31T12:00:00Z")), "1969-12-29");
}

TEST(AnalyticsFigures, ChannelsOfFormatKeysAndTheOrderOfGroups) {
  EXPECT_EQ(analytics_brand("ig_reel"), "instagram");
  EXPECT_EQ(analytics_brand("ig_carousel"), "instagram");
  EXPECT_EQ(analytics_brand("youtube_short"), "youtube");
  // Matching is exact and case-sensitive, and an unknown key comes back unchanged, so keys need
  // lower-casing first, as analytics_format_key does.
  for (const char* same : {"IG_Reel", "instagram_reel", "youtube", "tiktok", ""}) EXPECT_EQ(analytics_brand(same), same);

  // Likes is the one interaction set here, so it equals the group's engagement.
  const auto group = [](double likes, double views, double posts) {
    AnalyticsGroup g;
    g.totals.likes = likes;
    g.totals.views = views;
    g.posts = posts;
    return g;
  };
  // Each neighbour in the ranking is decided by a different rule: facebook leads on 6 likes
  // despite no views, instagram follows on 200 views, x on 3 posts, and the full tie of tiktok and
  // youtube falls to the key. Without that last rule the order would depend on the hash map.
  std::unordered_map<std::string, AnalyticsGroup> groups = {
      {"youtube", group(5, 100, 2)}, {"tiktok", group(5, 100, 2)}, {"x", group(5, 100, 3)},
      {"instagram", group(5, 200, 1)}, {"facebook", group(6, 0, 0)}};
  std::vector<std::string> order;
  for (const auto& [key, g] : analytics_sorted(groups)) order.push_back(key);
  EXPECT_EQ(order, (std::vector<std::string>{"facebook", "instagram", "x", "tiktok", "youtube"}));
}

TEST(AnalyticsFigures, PostInstantsWindowsAndFormatKeys) {
  const auto post = [](const char* published, const char* date, const char* created) {
    ordered_json p = {{"id", "x"}, {"date", date}, {"created_at", created}, {"platform", " TikTok "}};
    if (published) p["published_at"] = published;
    return p;
  };
  // The first non-blank field of published_at, date and created_at is taken; blanks count as
  // absent, but a chosen value that does not parse ends the search with no instant.
  EXPECT_EQ(analytics_post_instant(post("  ", "2025-03-07", "")), at("2025-03-07T00:00:00Z"));
  EXPECT_EQ(analytics_post_instant(post("2025-03-08T10:00:00Z", "2025-03-07", "")), at("2025-03-08T10:00:00Z"));
  EXPECT_EQ(analytics_post_instant(post(nullptr, " ", "2025-01-01T00:00:00Z")), at("2025-01-01T00:00:00Z"));
  EXPECT_EQ(analytics_post_instant(post("", "", "")), std::nullopt);
  EXPECT_EQ(analytics_post_instant(post("soon", "2025-03-07", "")), std::nullopt);  // published_at chosen

  // Thirty days back from 31 March is 1 March, and the previous window reaches back to 30 January.
  // Both ends are inclusive, so an instant exactly at the start lies in both windows.
  const AnalyticsWindow window{30, at("2025-03-31T00:00:00Z")};
  const SystemTime start = at("2025-03-01T00:00:00Z");
  EXPECT_EQ(window.start(), start);
  EXPECT_TRUE(window.inside(start));
  EXPECT_TRUE(window.in_previous(start));
  EXPECT_TRUE(window.inside(window.now));
  EXPECT_FALSE(window.inside(window.now + std::chrono::seconds(1)));
  EXPECT_TRUE(window.in_previous(at("2025-01-30T00:00:00Z")));
  EXPECT_FALSE(window.in_previous(at("2025-01-29T23:59:59Z")));
  EXPECT_FALSE(window.inside(std::nullopt));
  // Without a day count the window takes everything, even a post with no instant, and there is no
  // previous window to compare with.
  const AnalyticsWindow all{std::nullopt, window.now};
  EXPECT_TRUE(all.inside(std::nullopt));
  EXPECT_FALSE(all.in_previous(start));

  const ordered_json p = post(nullptr, "2025-03-07", "");
  EXPECT_EQ(analytics_format_key(" IG_Reel ", p), "ig_reel");
  // "aggregator" and a blank key name no format, so the post's platform is used, trimmed and
  // lower-cased; if that is blank too, the key is "other".
  EXPECT_EQ(analytics_format_key("Aggregator", p), "tiktok");
  EXPECT_EQ(analytics_format_key("  ", p), "tiktok");
  EXPECT_EQ(analytics_format_key("aggregator", ordered_json{{"platform", " "}}), "other");
}

TEST(AnalyticsFigures, OnePostCountsOncePerChannelAndEveryEntryPerFormat) {
  const ordered_json post = ordered_json::parse(R"({
      "id": "p", "platform": "TikTok", "published_at": "2025-03-02T10:00:00Z",
      "metrics": {"at": "2025-03-05T00:00:00Z", "per_platform": {
        "tiktok": {"views": 100, "likes": 10, "followers": 900, "followers_delta": 10},
        "aggregator": {"views": 50, "likes": 5},
        "ig_reel": {"views": 10, "saves": 1},
        "ig_story": {"views": 5},
        "junk": 7}}})");
  // 100 + 50 + 10 + 5; the "junk" entry is not an object and is dropped here and from the entries,
  // which come out sorted by key.
  EXPECT_EQ(analytics_post_totals(post).views, 165);
  std::vector<std::string> keys;
  for (const auto& [key, value] : analytics_entries(post)) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"aggregator", "ig_reel", "ig_story", "tiktok"}));

  AnalyticsBreakdown b;
  b.count_post(post);
  // The aggregator entry falls under the post's platform, so the tiktok format gets two entries
  // and 150 views, while the tiktok channel still counts one post.
  EXPECT_EQ(b.formats["tiktok"].posts, 2);
  EXPECT_EQ(b.formats["tiktok"].totals.views, 150);
  EXPECT_EQ(b.channels["tiktok"].posts, 1);
  EXPECT_EQ(b.channels["instagram"].posts, 1);
  // The reel's 10 views and the story's 5 meet in one channel.
  EXPECT_EQ(b.channels["instagram"].totals.views, 15);
  EXPECT_EQ(b.formats["ig_reel"].posts, 1);
  EXPECT_EQ(b.formats.size(), 3u);
  EXPECT_EQ(b.metrics_stamp, "2025-03-05T00:00:00Z");
  EXPECT_EQ(b.audiences.size(), 1u);

  // An older observation only adds its change; its count and stamp are not taken.
  ordered_json older = post;
  older["metrics"] = ordered_json::parse(
      R"({"at": "2025-03-01", "per_platform": {"tiktok": {"followers": 850, "followers_delta": 5}}})");
  b.count_post(older);
  // 850 followers from 1 March do not replace 900 from 5 March, but the changes add up: 10 + 5 =
  // 15.
  const AnalyticsAudience& a = b.audiences["tiktok"];
  EXPECT_EQ(a.followers, 900);
  EXPECT_EQ(a.followers_delta, 15);
  EXPECT_EQ(a.at, "2025-03-05T00:00:00Z");
  // An unreadable stamp is never the metrics stamp.
  ordered_json unreadable = post;
  // As plain text this would sort after the stored stamp, so it must be parsed before it can win.
  unreadable["metrics"]["at"] = "2099-99-99";
  b.count_post(unreadable);
  EXPECT_EQ(b.metrics_stamp, "2025-03-05T00:00:00Z");
}

class ChannelsOnFileTest : public test::OrgFixture {
 protected:
  ChannelsOnFileTest() { arrange_with_clients("o1"); }
  // Saves a fresh profile holding just these keys, replacing the earlier one. ASSERT_TRUE needs a
  // void function, and its failure leaves this helper, not the calling test.
  static void profile(const char* id, const std::vector<std::string>& keys) {
    types::ClientProfile p;
    for (const std::string& key : keys)
      p.facts.push_back(types::ProfileFact::create(key, "x", "user", false, "2025-01-01T00:00:00Z"));
    ASSERT_TRUE(memory::save_profile(id, p));
  }
};

TEST_F(ChannelsOnFileTest, FactsFirstThenTheBrandInputOfAClient) {
  EXPECT_EQ(analytics_channels_on_file("client", "c1"), 0);  // no profile, no brand input
  profile("c1", {"instagram", "x", "website"});
  EXPECT_EQ(analytics_channels_on_file("client", "c1"), 2);
  // The capitalised key is not counted, so the brand input decides, and neither pinterest nor
  // website counts there.
  profile("c1", {"Instagram"});
  test::spit(*memory::client_dir("c1") / brand_analyzer::kBrandInputFile,
             R"({"name": "Noir", "pinterest": "@noir", "website": "noir.example"})");
  EXPECT_EQ(analytics_channels_on_file("client", "c1"), 0);
  // tiktok and linkedin count; the blank youtube does not.
  test::spit(*memory::client_dir("c1") / brand_analyzer::kBrandInputFile,
             R"({"name": "Noir", "tiktok": "@noir", "youtube": "  ", "linkedin": "noir"})");
  EXPECT_EQ(analytics_channels_on_file("client", "c1"), 2);
  // A talent counts facts only.
  test::spit(*memory::client_dir("t1") / brand_analyzer::kBrandInputFile, R"({"name": "T", "tiktok": "@t"})");
  EXPECT_EQ(analytics_channels_on_file("talent", "t1"), 0);
  // A profile that cannot be read: unknown.
  const auto file = *memory::client_dir("c1") / "profile.json";
  for (const auto& backup : fsutil::newest_backups(file)) std::filesystem::remove(backup);
  std::filesystem::remove(file);
  // A missing profile counts as 0, as the first check shows, so deleting it is not enough. A
  // directory at its path exists but cannot be read as a file, and that must give no number at
  // all.
  std::filesystem::create_directories(file);
  EXPECT_EQ(analytics_channels_on_file("client", "c1"), std::nullopt);
}

}  // namespace
}  // namespace zorv::first_party_mcp
