// The media plan: its inputs (flights, handles, declared and observed channels, audience lines,
// fact texts, the window, organic figures by channel), its Markdown document (headings, the
// window line, table cells, number forms, the empty skeleton byte for byte, the document as
// markdown-it reads it) and export_media_plan on a data root (client and window arguments, the
// client of the active organisation, output paths, counts and omitted parts).

#include "exports/media_plan.hpp"

#include <filesystem>
#include <map>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/org_fixture.hpp"
#include "brand_analyzer/brand_records.hpp"
#include "core/error.hpp"
#include "memory/entity_files.hpp"
#include "memory/profile.hpp"
#include "platform/process.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "support/file_bytes.hpp"
#include "support/mcp_peer.hpp"
#include "types/profile.hpp"
#include "types/registry.hpp"

namespace zorv::first_party_mcp::media_plan::media_plan_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Runs a call and turns its refusal into one string, "status text" for a client error, so tables
// of bad input can be compared line by line. The tests below climb from single helpers through
// build_media_plan(), which makes the text from inputs in memory, to h_export_media_plan(), which
// reads the stores and writes the file. fact() and planned() supply the records for all three
// levels.
std::string refusal_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    const auto* c = e.get<app_error::Client>();
    // Other kinds of AppError have no client part, so their plain message is returned without a
    // status.
    return c ? std::to_string(c->status) + " " + c->text : e.message();
  }
  // A call that succeeds gives this text, so a missing refusal shows up as a readable mismatch.
  return "(no error)";
}

// Key and value are all the tests vary; the remaining arguments are fixed.
types::ProfileFact fact(const std::string& key, const Json& value) {
  return types::ProfileFact::create(key, value, "user", false, "2025-01-01T00:00:00Z");
}

// The id is the date joined to the platform, so two posts with the same date and platform would
// share an id.
OJson planned(const std::string& date, const std::string& platform, const std::string& status,
              const OJson& per_platform = nullptr) {
  OJson p = {{"id", date + platform}, {"date", date}, {"project_id", "p1"}, {"platform", platform}, {"status", status},
             {"project_title", "Launch"}};
  // Null leaves metrics out altogether, while an empty object still gives the post a metrics entry
  // with nothing in it.
  if (!per_platform.is_null()) p["metrics"] = {{"per_platform", per_platform}};
  return p;
}

TEST(MediaPlanInputs, Flights) {
  // A missing or wrongly typed flights value means no flights and is not an error, even when the
  // arguments themselves are not an object.
  for (const Json& args : {Json::object(), Json{{"flights", Json::object()}}, Json{{"flights", "x"}},
                           Json{{"flights", nullptr}}, Json::array()})
    EXPECT_TRUE(parse_flights(args).empty()) << args.dump();
  Json rows = Json::array();
  for (int i = 0; i < 200; ++i) rows.push_back({{"channel", "c" + std::to_string(i)}});
  EXPECT_EQ(parse_flights({{"flights", rows}}).size(), 200u);
  // The 201st row is empty and would be dropped later, yet it breaks the limit: rows are counted
  // before empty ones are removed.
  rows.push_back(Json::object());
  EXPECT_EQ(refusal_of([&] { parse_flights({{"flights", rows}}); }),
            "400 flights is longer than 200 rows - that is a spreadsheet, not a plan.");

  struct Refused {
    Json flights;
    std::string want;
  };
  // Two messages tell bad dates apart. "2025-3-9" is a real day in short form and is told to be "a
  // date as YYYY-MM-DD"; 2025-02-30 does not exist and gets the shorter text. The padded value is
  // quoted trimmed, and order is checked once both dates hold.
  const Refused refused[] = {
      // The dropped all-null row still counts its position.
      {Json::array({{{"channel", nullptr}, {"notes", Json::array()}}, "row"}), "400 flights[1] is not an object."},
      {Json::array({{{"start", "2025-02-30"}}}), "400 flights[0].start must be YYYY-MM-DD (got \"2025-02-30\")."},
      {Json::array({{{"start", "2025-3-9"}}}), "400 flights[0].start must be a date as YYYY-MM-DD (got \"2025-3-9\")."},
      {Json::array({{{"start", "2025-03-01"}, {"end", " 2025/03/09 "}}}),
       "400 flights[0].end must be YYYY-MM-DD (got \"2025/03/09\")."},
      {Json::array({{{"start", "2025-03-01"}, {"end", "2025-02-01"}}}),
       "400 flights[0] start (2025-03-01) is after end (2025-02-01)."},
  };
  for (const Refused& c : refused)
    EXPECT_EQ(refusal_of([&] { parse_flights({{"flights", c.flights}}); }), c.want) << c.flights.dump();

  // Four rows give three flights, since the empty object is dropped. A flight may start and end on
  // the same day. Numbers and booleans become text (1500.5, "yes", "no"), an object counts as
  // blank, and the unknown key is ignored.
  const std::vector<Flight> flights = parse_flights(
      {{"flights", Json::array({{{"notes", " only notes "}},
                                Json::object(),
                                {{"start", "2025-03-01"}, {"end", "2025-03-01"}, {"budget", 1500}},
                                {{"end", "2025-03-09"}, {"budget", 1500.5}, {"reach", true}, {"frequency", false},
                                 {"impressions", Json::object()}, {"channel", 7}, {"unknown", "x"}}})}});
  ASSERT_EQ(flights.size(), 3u);
  // Fields not named here keep their defaults, so the comparison also shows that nothing else was
  // filled in.
  EXPECT_EQ(flights[0], (Flight{.notes = "only notes"}));
  EXPECT_EQ(flights[1], (Flight{.start = "2025-03-01", .end = "2025-03-01", .budget = "1500"}));
  EXPECT_EQ(flights[2], (Flight{.channel = "7", .end = "2025-03-09", .budget = "1500.5", .reach = "yes", .frequency = "no"}));
  EXPECT_EQ(echo_value(nullptr), "");
  EXPECT_EQ(echo_value(Json(-2.25)), "-2.25");
}

// The research jobs' handle rule, with the plan's "@".
TEST(MediaPlanInputs, Handles) {
  // No value in want means the input holds no usable handle.
  struct Case {
    const char* raw;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {" @brand ", "@brand"},
      {"first.last", "@first.last"},
      {"@", std::nullopt},
      {"  ", std::nullopt},
      {"@@Brand", "@Brand"},
      {"Brand", "@Brand"},
      {"https://www.instagram.com/brand/?hl=en", "@brand"},
      {"https://https://instagram.com/brand#top", "@brand"},
      {"http://youtube.com/c/Brand", "@Brand"},
      {"https://youtube.com/channel/UC123/", "@UC123"},
      {"https://tiktok.com/@brand", "@brand"},
      {"https://youtube.com/User/@/x", "@x"},
      {"https://instagram.com/", std::nullopt},
      {"https://instagram.com/?q=1", std::nullopt},
      {"linkedin.com/company/brand", "@brand"},
      {"https://www.linkedin.com/company/acme/", "@acme"},
      {"https://www.linkedin.com/in/Jane-Doe", "@Jane-Doe"},
      {"https://instagram.com/@@brand/", "@brand"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_handle(c.raw), c.want) << c.raw;
}

TEST(MediaPlanInputs, DeclaredSourcesInTheirPrecedence) {
  // Keys are trimmed and matched in any letter case, and the first fact for a channel wins, so
  // "@a" beats "@later". The number, the empty text and "website" give no row.
  const std::vector<types::ProfileFact> facts = {fact(" Instagram ", "@a"), fact("instagram", "@later"),
                                                 fact("X", "xa"),           fact("tiktok", 5),
                                                 fact("snapchat", ""),      fact("website", "site")};
  // "twitter" is filed under x, and the null youtube and pinterest give no row. The rows do not
  // follow this JSON type's alphabetical key order, in which linkedin would come before tiktok.
  const Json brand = {{"instagram", "b"}, {"tiktok", "https://tiktok.com/@tb"}, {"twitter", "tw"},
                      {"youtube", nullptr}, {"linkedin", "li"}, {"pinterest", "pin"}};
  types::Client client;
  client.instagram = "ci";
  client.twitter = "ct";
  client.youtube = "cy";
  // A blank handle counts as none, so the client record adds no tiktok row.
  client.tiktok = "  ";
  const auto from_facts = declared_from_facts(facts);
  EXPECT_EQ(from_facts, (std::vector<ChannelRow>{{"instagram", "@a", "declared", false}, {"x", "@xa", "declared", false}}));
  const auto from_brand = declared_from_map(brand);
  EXPECT_EQ(from_brand, (std::vector<ChannelRow>{{"instagram", "@b", "declared", false},
                                                 {"tiktok", "@tb", "declared", false},
                                                 {"linkedin", "@li", "declared", false},
                                                 {"x", "@tw", "declared", false}}));
  // An array that merely holds a channel's name is not a map of handles.
  EXPECT_TRUE(declared_from_map(Json::array({"instagram"})).empty());
  const auto from_client = declared_from_client(client);
  EXPECT_EQ(from_client, (std::vector<ChannelRow>{{"instagram", "@ci", "declared", false},
                                                  {"x", "@ct", "declared", false},
                                                  {"youtube", "@cy", "declared", false}}));
  // Facts beat the brand input, which beats the client record: instagram has "@a", "@b" and "@ci",
  // and "@a" stays. Rows keep that order too, so youtube, known to the client record alone, comes
  // last.
  const auto joined = declared_channels(from_facts, from_brand, from_client);
  std::vector<std::pair<std::string, std::string>> handles;
  // Declared rows here carry a handle, so reading through the optional is sound; observed rows
  // would have none.
  for (const ChannelRow& r : joined) handles.emplace_back(r.channel, *r.handle);
  EXPECT_EQ(handles, (std::vector<std::pair<std::string, std::string>>{
                         {"instagram", "@a"}, {"x", "@xa"}, {"tiktok", "@tb"}, {"linkedin", "@li"}, {"youtube", "@cy"}}));
  // A fact whose value is empty or not a string leaves the channel to the brand input.
  const auto without_fact = declared_channels(declared_from_facts({fact("instagram", ""), fact("Twitter", 3)}),
                                              from_brand, {});
  EXPECT_EQ(without_fact.front().handle, "@b");
  EXPECT_EQ(declared_from_facts({fact("Twitter", "tt")}).front().channel, "x");
}

TEST(MediaPlanInputs, ObservedChannelsAndTheMerge) {
  // Status is trimmed and matched in any letter case, and both "published" and "posted" count. The
  // scheduled tiktok post does not, and neither does the published one whose platform starts with
  // a space, so tiktok is absent below.
  const std::vector<planner::PlannedPost> posts = {
      planned("2025-01-01", "ig_story", "published"), planned("2025-01-02", "Instagram", "published"),
      planned("2025-01-03", "youtube_short", "Published "), planned("2025-01-04", "tiktok", "scheduled"),
      planned("2025-01-05", "snapchat", "POSTED"),    planned("2025-01-06", "twitter", "posted"),
      planned("2025-01-07", " tiktok", "published"),  planned("2025-01-08", "ig_reel", "published")};
  const std::vector<std::string> observed = observed_channels(posts);
  // Channels appear once each in order of first use, with ig_story and ig_reel both folded into
  // instagram.
  EXPECT_EQ(observed, (std::vector<std::string>{"instagram", "youtube", "snapchat", "x"}));
  // A channel found in both lists keeps its handle and is marked as used; one that was just
  // observed gets a row without a handle. The result is put in a fixed channel order, whatever
  // order the inputs had.
  const auto merged = merge_channels({{"x", "@brand", "declared", false}, {"linkedin", "@li", "declared", false},
                                      {"instagram", "@ig", "declared", false}},
                                     observed);
  EXPECT_EQ(merged, (std::vector<ChannelRow>{{"instagram", "@ig", "declared", true},
                                             {"snapchat", std::nullopt, "observed", true},
                                             {"youtube", std::nullopt, "observed", true},
                                             {"linkedin", "@li", "declared", false},
                                             {"x", "@brand", "declared", true}}));
  EXPECT_EQ(channel_rank("snapchat"), 2);
  EXPECT_EQ(channel_rank("threads"), 7);
  EXPECT_EQ(brand_label("x"), "X");
  // A channel without a label of its own is shown by its id.
  EXPECT_EQ(brand_label("threads"), "threads");
  EXPECT_EQ(platform_label("ig_reel"), "Reel");
  EXPECT_EQ(platform_label("instagram"), "instagram");
  // platform_label does not fold names into channels, so "twitter" stays as it is, although the
  // observed list above turns it into x.
  EXPECT_EQ(platform_label("twitter"), "twitter");
  // Lookup here is sensitive to letter case. The fact key "X" in the earlier test still resolves,
  // so keys are lowered before they get this far.
  EXPECT_EQ(brand_of("X"), std::nullopt);
}

TEST(MediaPlanInputs, AudienceLinesAndFactTexts) {
  // Facts are given out of order to show that the lines have an order of their own, demographics
  // first. "Quality" is supplied twice and "Gen Z" comes both as a fact and as the argument, yet
  // each text appears on one line.
  const std::vector<types::ProfileFact> facts = {
      fact("target_values", "Quality"), fact(" AUDIENCE ", "Quality"),
      fact("target_demographics", Json{{"age_range", "25-34"}, {"regions", {"UK", "US"}}, {"none", nullptr}}),
      fact("target_lifestyle", nullptr), fact("target_lifestyle", "ignored: only the first fact of a key"),
      fact("target_behavior", Json::array({true, 3, Json::array({"a", ""})})), fact("target_audience", "  Gen Z ")};
  // In an object, underscores in keys become spaces, entries are joined with "; " and nulls are
  // left out. Lists are flattened and lose blanks, so true, 3 and ["a", ""] read "yes, 3, a".
  EXPECT_EQ(audience_lines(facts, std::string(" Gen Z ")),
            (std::vector<AudienceLine>{{"Demographics", "age range: 25-34; regions: UK, US"},
                                       {"Values", "Quality"},
                                       {"Behavior", "yes, 3, a"},
                                       {"Audience", "Gen Z"}}));
  EXPECT_EQ(audience_lines({}, std::string("Makers")), (std::vector<AudienceLine>{{"Audience", "Makers"}}));
  EXPECT_TRUE(audience_lines({}, std::string("  ")).empty());
  EXPECT_EQ(fact_text(Json(2.5)), "2.5");
  // A list with nothing printable gives no text at all, not an empty string, so a caller can leave
  // the line out.
  EXPECT_EQ(fact_text(Json::array({nullptr, " "})), std::nullopt);
  EXPECT_EQ(fact_text(Json::object()), std::nullopt);
}

TEST(MediaPlanInputs, WindowAndOrganicFigures) {
  // A blank date counts as no date.
  const OJson undated = planned(" ", "tiktok", "published");
  const OJson dated = planned("2025-03-05", "tiktok", "published");
  EXPECT_TRUE(in_window(undated, "", ""));
  // One bound is enough to shut an undated post out; it belongs to a fully open window alone.
  EXPECT_FALSE(in_window(undated, "", "2025-12-31"));
  EXPECT_TRUE(in_window(dated, "", "2025-03-05"));
  // Both ends are inclusive, so a window of one day holds that day's posts.
  EXPECT_TRUE(in_window(dated, "2025-03-05", "2025-03-05"));
  EXPECT_FALSE(in_window(dated, "2025-03-06", ""));

  // One post with two entries that both belong to Instagram: their views add up to 150.
  const OJson one = planned("2025-03-01", "ig_reel", "published",
                            {{"instagram", {{"views", 100}, {"likes", 3}}}, {"ig_reel", {{"views", 50}, {"reach", 7}}}});
  // The threads entry counts towards Instagram. Its likes are text and are left out, so engagement
  // is 3 likes plus 2 comments, 5. The bare number under "skip" is ignored.
  const OJson two = planned("2025-03-02", "ig_post", "published",
                            {{"threads", {{"likes", "4"}, {"comments", 2}}}, {"skip", 5}});
  // An entry with an empty key falls back to the post's own platform, while "board" keeps a row of
  // its own.
  const OJson three = planned("2025-03-03", "pinterest", "published", {{"board", {{"views", 9.5}}}, {"", {{"saves", 1}}}});
  const OJson none = planned("2025-03-04", "tiktok", "published", OJson::object());
  // Pointers are passed, so the posts have to outlive the call.
  const std::vector<const planner::PlannedPost*> posts = {&one, &two, &three, &none};
  // The first number counts entries and not posts: two from the first post and one from the second
  // make Instagram's 3. Figures nobody reported stay absent and do not become 0.
  EXPECT_EQ(organic_by_channel(posts),
            (std::vector<OrganicRow>{{"Instagram", 3, 150, 7, 5}, {"pinterest", 1, std::nullopt, std::nullopt, 1},
                                     {"board", 1, 9.5, std::nullopt, std::nullopt}}));
}

TEST(MediaPlanDocument, CellsNumbersAndTables) {
  // The ends are trimmed, the backslash is doubled and the pipe gets a backslash. The carriage
  // return and the line feed each become a space, hence two before "d".
  EXPECT_EQ(cell(" a\\b|c\r\nd "), "a\\\\b\\|c  d");
  EXPECT_EQ(cell("approved\n"), "approved");
  EXPECT_EQ(table({"A", "B", "C"}, {{"a", "", "c"}}),
            (std::vector<std::string>{"| A | B | C |", "| --- | --- | --- |", "| a |  | c |"}));
  struct Case {
    std::optional<double> value;
    const char* text;
  };
  // Whole numbers lose their fraction and small ones are written without an exponent. Whole values
  // beyond the 64-bit range stop at its limits, so 1e300 prints the largest such integer. 0.1 +
  // 0.2 keeps all the digits needed to read the same double back.
  for (const Case& c : {Case{std::nullopt, ""}, Case{1200.0, "1200"}, Case{-5, "-5"}, Case{37.5, "37.5"},
                        Case{1234.5, "1234.5"}, Case{0.25, "0.25"}, Case{1e-7, "0.0000001"}, Case{1e300, "9223372036854775807"},
                        Case{-1e300, "-9223372036854775808"}, Case{0.1 + 0.2, "0.30000000000000004"}})
    EXPECT_EQ(fmt_metric(c.value), c.text);
}

TEST(MediaPlanDocument, TheEmptySkeletonByteForByte) {
  // Facts, channels, posts and flights are left unset, which the builder has to accept, and with
  // no window the line of dates disappears.
  MediaPlanInputs in;
  in.client_name = "Acme";
  in.prepared = "2025-06-01";
  // The full text is pinned, blank lines included, so a change of wording in the builder has to be
  // made here as well.
  EXPECT_EQ(build_media_plan(in),
            "# Media plan - Acme\n"
            "Prepared 2025-06-01\n"
            "\n"
            "## What we have measured\n"
            "\n"
            "These figures are from this client's records in Zorv. They are organic results of posts that already "
            "went out. They are not a forecast.\n"
            "\n"
            "### Audience\n"
            "\n"
            "No audience notes on file.\n"
            "\n"
            "### Channels\n"
            "\n"
            "No channels on file.\n"
            "\n"
            "### Organic calendar\n"
            "\n"
            "No planned posts in this range.\n"
            "\n"
            "### Organic performance\n"
            "\n"
            "No organic metrics on file for this range. Empty, not zero.\n"
            "\n"
            "## What you have projected\n"
            "\n"
            "These figures were supplied in the request. Zorv computed none of them. They are not mixed with the "
            "measured table above. Zorv has no paid-media data.\n"
            "\n"
            "None stated. Zorv does not invent reach, frequency, budget or impressions.\n"
            "\n"
            "---\n"
            "\n"
            "Measured figures are from this client's records in Zorv. Projected figures are copied from the request. "
            "Zorv computed none of them.\n");
}

// A full document: its heading and window lines, the calendar in date then time order, escaped
// cells, the organic numbers, the flights; then markdown-it sees four tables, each with its
// header's column count in every row, and the two halves as two h2 sections in order.
TEST(MediaPlanDocument, AFullPlanAsMarkdownItReadsIt) {
  const std::vector<types::ProfileFact> facts = {fact("target_audience", "Makers | doers")};
  const std::vector<ChannelRow> channels = {{"instagram", "@acme", "declared", true},
                                            {"tiktok", std::nullopt, "observed", true}};
  // The status ends in a line break that would split the table row if it were kept. 1200.0 is
  // there to show a whole number printed without its fraction.
  OJson late = planned("2025-04-02", "ig_reel", "published\n", {{"ig_reel", {{"views", 1200.0}, {"likes", 37.5}}}});
  late["time"] = "18:00";
  late["project_title"] = "Spring | Summer";
  OJson early = planned("2025-04-02", "tiktok", "scheduled");
  early["time"] = "09:00";
  OJson untimed = planned("2025-04-02", "x", "draft");
  untimed.erase("time");
  // The posts are passed latest first, so the calendar has to sort them. The last two are left
  // out: one is a day before the window and the other has no date.
  const std::vector<planner::PlannedPost> posts = {late, early, untimed, planned("2025-03-31", "tiktok", "published"),
                                                   planned("", "tiktok", "idea")};
  // The three flights cover both dates, an end date alone and no dates at all.
  const std::vector<Flight> flights = {{.channel = "TikTok", .start = "2025-04-05", .end = "2025-05-15", .budget = "4000",
                                        .notes = "launch | wave 1"},
                                       {.channel = "Meta", .end = "2025-05-31"},
                                       {.channel = "OOH"}};
  MediaPlanInputs in;
  in.client_name = "Acme";
  in.from = "2025-04-01";
  in.prepared = "2025-06-01";
  in.title = "Q3 launch";
  // The inputs hold pointers to these locals, and the same object is built from again further
  // down, so the locals must stay alive and unchanged until then.
  in.facts = &facts;
  in.channels = &channels;
  in.posts = &posts;
  in.flights = &flights;
  const std::string doc = build_media_plan(in);
  // The title replaces "Media plan" in the heading, and a window with one bound prints just that
  // date, without "to".
  EXPECT_TRUE(doc.starts_with("# Q3 launch - Acme\n2025-04-01\nPrepared 2025-06-01\n\n")) << doc;
  EXPECT_TRUE(doc.ends_with("Zorv computed none of them.\n")) << doc;
  // The document ends in exactly one line break.
  EXPECT_FALSE(doc.ends_with("\n\n"));
  // Most fragments begin and end with a line break, so they match whole lines and show which rows
  // stand next to each other. The audience text keeps its bare pipe because it is a list item;
  // inside table cells the pipe is escaped.
  for (const char* line : {"\n- Audience: Makers | doers\n",
                           "\n| Instagram | @acme | handle on file | yes |\n| TikTok |  | posts went out here | yes |\n",
                           "\n| 2025-04-02 |  | X | draft | Launch |\n| 2025-04-02 | 09:00 | TikTok | scheduled | Launch |\n"
                           "| 2025-04-02 | 18:00 | Reel | published | Spring \\| Summer |\n\n",
                           "\nOrganic, already achieved. Empty cells were not reported.\n\n"
                           "| Channel | Posts with numbers | Views | Reach | Engagement |\n| --- | --- | --- | --- | --- |\n"
                           "| Instagram | 1 | 1200 |  | 37.5 |\n",
                           "| TikTok | 2025-04-05 to 2025-05-15 | 4000 |  |  |  | launch \\| wave 1 |\n"
                           "| Meta | 2025-05-31 |  |  |  |  |  |\n| OOH |  |  |  |  |  |  |\n"})
    EXPECT_NE(doc.find(line), std::string::npos) << line << "\n---\n" << doc;
  EXPECT_EQ(doc.find("2025-03-31"), std::string::npos);  // before `from`, and the undated idea too
  // An empty title brings the default heading back. A lone end date prints like a lone start date,
  // and with both set they are joined by " to ".
  in.title = "";
  in.from = "";
  in.to = "2025-04-01";
  EXPECT_TRUE(build_media_plan(in).starts_with("# Media plan - Acme\n2025-04-01\nPrepared")) << build_media_plan(in);
  in.from = "2025-03-01";
  EXPECT_TRUE(build_media_plan(in).starts_with("# Media plan - Acme\n2025-03-01 to 2025-04-01\nPrepared"));

  const std::string node = test::node_path();
  // A missing node or markdown-it fails the test and does not skip it.
  ASSERT_FALSE(node.empty()) << "node is not installed (scripts/setup)";
  ASSERT_FALSE(test::peer_file("node_modules/markdown-it/package.json").empty()) << "the npm peers are not installed";
  // The document goes to the script on standard input, and the headings and tables it read come
  // back as JSON.
  auto run = process::run(node, process::Options{.args = {test::peer_file("media_plan_peer.mjs")}, .stdin_data = doc});
  // Two separate checks: the process could be started, and it then ended without an error.
  ASSERT_TRUE(run) << run.error().what();
  ASSERT_TRUE(run->ok()) << run->err;
  const Json read = Json::parse(run->out);
  std::vector<std::string> h2;
  for (const Json& h : read["headings"])
    if (h["tag"] == "h2") h2.push_back(h["text"]);
  EXPECT_EQ(h2, (std::vector<std::string>{"What we have measured", "What you have projected"}));
  ASSERT_EQ(read["tables"].size(), 4u) << read.dump(2);
  // The tables come in the order channels, calendar, organic figures and flights.
  const std::size_t columns[] = {4, 5, 5, 7};
  // Header rows are counted: two channels make 3 rows, three posts in the window make 4, one
  // organic row makes 2 and three flights make 4.
  const std::size_t rows[] = {3, 4, 2, 4};
  for (std::size_t t = 0; t < 4; ++t) {
    EXPECT_EQ(read["tables"][t].size(), rows[t]) << t;
    for (const Json& row : read["tables"][t]) EXPECT_EQ(row.size(), columns[t]) << t << " " << row.dump();
  }
  // Row 3 is the 18:00 post, after the header, the untimed post and the 09:00 one. The escaped
  // pipe comes back as a plain one inside a single cell.
  EXPECT_EQ(read["tables"][1][3][4], "Spring | Summer");
  EXPECT_EQ(read["tables"][3][1][6], "launch | wave 1");
}

// Client c1 (o1, active) owns p1; client c2 belongs to o2.
class ExportMediaPlanTest : public test::OrgFixture {
 protected:
  // Linking p1 to c1 is a change to the stored registry, so it is loaded, edited and saved again
  // before a test body runs.
  ExportMediaPlanTest() {
    arrange_with_clients("o1");
    types::Registry r = registry::load_registry_current();
    for (types::Project& p : r.projects)
      if (p.id == "p1") p.client_id = "c1";
    registry::save_registry_unchecked(r);
  }
  // Writes the planner file directly and not through a store call, so a test can plant values such
  // as a short date exactly as it wants them.
  static void posts(const OJson& list) {
    test::spit(registry::project_dir_path("p1") / "planner.json", list.dump(2));
  }
  // Fills in the project and the client unless the test names them. Either spelling of the client
  // key turns the default off, so a test of client_id is not hidden by a clientId added here.
  static Json exported(Json args) {
    if (!args.contains("fileId")) args["fileId"] = "p1";
    if (!args.contains("clientId") && !args.contains("client_id")) args["clientId"] = "c1";
    return h_export_media_plan(args);
  }
  // Passes the arguments on as they are, without the defaults exported() adds, so that missing
  // ones can be tested.
  static std::string refusal(const Json& args) {
    return refusal_of([&] { h_export_media_plan(args); });
  }
};

// The files below the data root (the stores' reads may create their empty folders).
std::map<std::string, std::string> files() {
  std::map<std::string, std::string> out = test::file_tree(fsutil::data_root());
  // Folder entries end in "/" and are dropped, which leaves files and their contents to compare.
  std::erase_if(out, [](const auto& entry) { return entry.first.ends_with("/"); });
  return out;
}

TEST_F(ExportMediaPlanTest, ArgumentsAndRefusals) {
  // Taken before the refusals and compared after them, so a refused call that wrote or changed a
  // file would be noticed.
  const auto before = files();
  struct Refused {
    Json args;
    std::string want;
  };
  const std::string no_client = "400 A media plan is for one client. Pass clientId from list_clients.";
  // A blank clientId and a client_id that is a number both count as not given. Client c2 exists
  // but belongs to o2, and it gets the same 404 as an unknown id; a client's name is not accepted
  // in place of its id. Dates follow the rule for flights: "2025-6-31" is no real day and
  // "2026-5-1" is one in short form, so their messages differ.
  const Refused refused[] = {
      {{{"fileId", "p1"}}, no_client},
      {{{"fileId", "p1"}, {"clientId", " "}, {"client_id", 5}}, no_client},
      {{{"fileId", "p1"}, {"clientId", "c1"}, {"from", "2025-13-01"}}, "400 from must be YYYY-MM-DD (got \"2025-13-01\")."},
      {{{"fileId", "p1"}, {"clientId", "c1"}, {"to", " 2025-6-31 "}}, "400 to must be YYYY-MM-DD (got \"2025-6-31\")."},
      {{{"fileId", "p1"}, {"clientId", "c1"}, {"from", "2026-5-1"}}, "400 from must be a date as YYYY-MM-DD (got \"2026-5-1\")."},
      {{{"fileId", "p1"}, {"clientId", "c1"}, {"from", "2025-06-01"}, {"to", "2025-05-31"}},
       "400 from (2025-06-01) is after to (2025-05-31)."},
      {{{"fileId", "p1"}, {"clientId", "c2"}},
       "404 No client \"c2\" in this workspace - call list_clients for the ids. Nothing was written."},
      {{{"fileId", "p1"}, {"clientId", "Client c1"}},
       "404 No client \"Client c1\" in this workspace - call list_clients for the ids. Nothing was written."},
      {{{"fileId", "p1"}, {"clientId", "c1"}, {"flights", Json::array({1})}}, "400 flights[0] is not an object."},
      {{{"fileId", "p1"}, {"clientId", "c1"}, {"outputPath", "../x.md"}},
       "400 \"../x.md\" must be a relative path inside the file's own directory."},
  };
  for (const Refused& c : refused) EXPECT_EQ(refusal(c.args), c.want) << c.args.dump();
  // The project is resolved before the client id is read.
  const std::string project_error = refusal({{"fileId", "nope"}});
  EXPECT_NE(project_error, no_client);
  EXPECT_NE(project_error, "(no error)");
  // Adding a valid client leaves the error unchanged, so it is about the project.
  EXPECT_EQ(refusal({{"fileId", "nope"}, {"clientId", "c1"}}), project_error);
  EXPECT_EQ(files(), before) << "a refused export wrote something";

  // The blank clientId gives way to the padded client_id. A from that is a number is treated as
  // absent and comes back as null, and a title that is a number leaves the default heading.
  const Json r = exported({{"clientId", "  "}, {"client_id", " c1 "}, {"from", 20250101}, {"to", "2025-05-05"},
                           {"title", 7}});
  EXPECT_EQ(r["clientId"], "c1");
  EXPECT_EQ(r["from"], nullptr);
  EXPECT_EQ(r["to"], "2025-05-05");
  EXPECT_TRUE(test::slurp(r["path"].get<std::string>()).starts_with("# Media plan - Client c1\n2025-05-05\n"));
  // Padded dates are trimmed before they are compared, and equal bounds are accepted.
  EXPECT_EQ(exported({{"from", " 2025-05-05"}, {"to", "2025-05-05 "}})["from"], "2025-05-05");
}

TEST_F(ExportMediaPlanTest, AnEmptyClientGetsTheSkeleton) {
  const Json r = exported({});
  // Names the parts that had nothing to show. An empty calendar is not listed here, although the
  // document has a fallback line for it.
  EXPECT_EQ(r["omitted"], (Json{"channels", "audience", "organic metrics", "projected flights"}));
  EXPECT_EQ(r["measured"], (Json{{"channels", 0}, {"posts", 0}, {"postsWithMetrics", 0}}));
  EXPECT_EQ(r["projectedFlights"], 0);
  EXPECT_EQ(r["fileId"], "p1");
  EXPECT_EQ(r["clientName"], "Client c1");
  EXPECT_EQ(r["figuresFrom"], "request");
  EXPECT_EQ(r["groundedFrom"], (Json{"client name", "channels on file", "planner calendar", "brain audience",
                                     "organic metrics already on posts"}));
  EXPECT_EQ(r["provenance"],
            "Measured figures are from this client's records in Zorv. Projected figures are copied from the request. "
            "Zorv computed none of them.");
  EXPECT_EQ(r["limits"],
            "Zorv has no paid-media data. Reach and frequency in the projected section were not computed. Organic "
            "reach in the measured section is already-achieved, never a forecast.");
  const fs::path path = r["path"].get<std::string>();
  EXPECT_EQ(path, registry::project_dir_path("p1") / "exports" / "Client_c1-media-plan.md");
  const std::string doc = test::slurp(path);
  EXPECT_EQ(r["bytes"], doc.size());
  // Each empty section states its gap on a line of its own, so none of them is silently left out.
  for (const char* fallback : {"No audience notes on file.", "No channels on file.", "No planned posts in this range.",
                               "No organic metrics on file for this range. Empty, not zero.",
                               "None stated. Zorv does not invent reach, frequency, budget or impressions."})
    EXPECT_NE(doc.find(std::string("\n") + fallback + "\n"), std::string::npos) << fallback;
}

TEST_F(ExportMediaPlanTest, RecordsChannelsCountsAndPaths) {
  types::Registry reg = registry::load_registry_current();
  for (types::Client& c : reg.clients)
    if (c.id == "c1") {
      c.name = "Acme & Co.";
      // YouTube is known from the client record alone, the last of the three sources to be asked.
      c.youtube = "https://youtube.com/@acmeyt";
    }
  registry::save_registry_unchecked(reg);
  types::ClientProfile profile;
  profile.facts.push_back(fact("instagram", "@acme"));
  profile.facts.push_back(fact("target_audience", "Makers"));
  ASSERT_TRUE(memory::save_profile("c1", profile));
  // This handle for instagram loses to the profile fact "@acme", while tiktok is found here alone.
  // The audience repeats the fact with extra spaces and must not give a second line. The folder is
  // read through an optional without a check of its own.
  test::spit(*memory::client_dir("c1") / brand_analyzer::kBrandInputFile,
             R"({"name": "Acme", "instagram": "@other", "tiktok": "acmetok", "audience": " Makers "})");
  posts(OJson::array({
      // Outside the window: marks snapchat posted but counts nowhere.
      planned("2025-01-10", "snapchat", "published", {{"snapchat", {{"views", 5}}}}),
      // A short date counts by its day.
      planned("2025-5-2", "ig_reel", "published", {{"ig_reel", {{"views", 100}, {"reach", 80}}}}),
      // per_platform entries that are not objects: a post with metrics, no organic row.
      planned("2025-05-03", "tiktok", "scheduled", {{"tiktok", 12}}),
  }));
  Json r = exported({{"from", "2025-05-01"}, {"to", "2025-05-31"},
                     {"flights", Json::array({{{"channel", "TikTok"}, {"start", "2025-05-05"}, {"budget", "4000"}}})}});
  EXPECT_EQ(r["clientName"], "Acme & Co.");
  EXPECT_EQ(fs::path(r["path"].get<std::string>()).filename(), "Acme___Co_-media-plan.md");
  // Four channels: instagram from the fact, tiktok from the brand file, youtube from the client
  // record and snapchat from the January post. The two posts are those of 2 and 3 May.
  EXPECT_EQ(r["measured"], (Json{{"channels", 4}, {"posts", 2}, {"postsWithMetrics", 2}}));
  EXPECT_EQ(r["omitted"], Json::array());
  EXPECT_EQ(r["projectedFlights"], 1);
  std::string doc = test::slurp(r["path"].get<std::string>());
  // TikTok says "no" because its post is just scheduled. The Instagram row ends in an empty cell,
  // since no likes, comments or saves were reported. The blank line after the audience shows that
  // nothing follows it.
  for (const char* line : {"| Instagram | @acme | handle on file | yes |\n", "| TikTok | @acmetok | handle on file | no |\n",
                           "| Snapchat |  | posts went out here | yes |\n", "| YouTube | @acmeyt | handle on file | no |\n",
                           "- Audience: Makers\n\n", "| Instagram | 1 | 100 | 80 |  |\n",
                           "| TikTok | 2025-05-05 | 4000 |  |  |  |  |\n"})
    EXPECT_NE(doc.find(line), std::string::npos) << line << "\n---\n" << doc;
  // The January post may mark its channel as used, but it must not reach the calendar.
  EXPECT_EQ(doc.find("2025-01-10"), std::string::npos);

  // Only non-object entries in the window: counted with metrics, yet no organic figures.
  r = exported({{"from", "2025-05-03"}, {"outputPath", " plans/q3.md "}});
  EXPECT_EQ(r["measured"]["postsWithMetrics"], 1);
  // Organic metrics are not listed as omitted because a post with metrics was counted, even though
  // the document has no figures to show for it.
  EXPECT_EQ(r["omitted"], (Json{"projected flights"}));
  // A chosen path is trimmed and taken from the project folder, not from "exports", and the
  // missing "plans" folder is created.
  EXPECT_EQ(fs::path(r["path"].get<std::string>()), registry::project_dir_path("p1") / "plans" / "q3.md");
  doc = test::slurp(r["path"].get<std::string>());
  EXPECT_NE(doc.find("\nNo organic metrics on file for this range. Empty, not zero.\n"), std::string::npos) << doc;
}

}  // namespace
}  // namespace zorv::first_party_mcp::media_plan::media_plan_test
