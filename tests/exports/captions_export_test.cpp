// export_captions: one whole sheet byte for byte, the bounds (their checks, the title and the
// file name), the post block's heading, record line and caption escapes, the posts kept (the
// project's own, within the bounds, in planner order), an unreadable planner and a project
// outside every organisation, and the sheet as markdown-it 15.0.3 reads it.

#include "exports/captions_export.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/org_fixture.hpp"
#include "core/error.hpp"
#include "exports/install.hpp"
#include "platform/process.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "support/file_bytes.hpp"
#include "support/mcp_peer.hpp"
#include "tools/dispatch.hpp"

namespace zorv::first_party_mcp {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using nlohmann::ordered_json;

// Starts with a comma because the number and its noun go in front, as in "1 planned post" or "2
// planned posts".
constexpr const char* kCountTail =
    ", in Planner order. Write each caption under its heading; leave one blank to keep it empty. Keep the "
    "zorv-post line above each caption - it is how the sheet finds its way home.";

// The defaults let a case name just what it is about. Designated initialisers must follow
// declaration order, so a member moved here would break the cases. An unset time or asset is
// stored as null, which is not the same as an empty string; both are tested.
struct PostSpec {
  std::string id;
  std::string date;
  std::optional<std::string> time;
  std::string platform = "ig_post";
  std::string status = "idea";
  std::optional<std::string> asset;
  std::string caption;
  std::string project = "p1";
};

// Gives the stored form of a post. It has more members than the sheet's record line, so the tests
// also show that project, caption and creation time stay out of that line.
ordered_json make_post(const PostSpec& s) {
  ordered_json p = ordered_json::object();
  p["id"] = s.id;
  p["date"] = s.date;
  p["time"] = s.time ? ordered_json(*s.time) : ordered_json(nullptr);
  p["project_id"] = s.project;
  p["project_title"] = "Title " + s.project;
  p["platform"] = s.platform;
  p["caption"] = s.caption;
  p["status"] = s.status;
  p["asset_filename"] = s.asset ? ordered_json(*s.asset) : ordered_json(nullptr);
  p["asset_path"] = nullptr;
  p["created_at"] = "2025-02-01T00:00:00+00:00";
  p["external_ids"] = ordered_json::object();
  return p;
}

// Goes straight to captions_sheet, past the planner and the handler. Nothing is filtered or
// reordered, and odd values such as an impossible date arrive as written.
std::string sheet_of(const std::vector<PostSpec>& specs, const std::string& from = "", const std::string& to = "") {
  std::vector<planner::PlannedPost> posts;
  for (const PostSpec& s : specs) posts.push_back(make_post(s));
  return captions_sheet(posts, from, to);
}

// The lines of a one-post sheet after its title, empty and count lines.
std::vector<std::string> block_lines(const std::string& sheet) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  // Text after the last line break is kept as a line of its own. A sheet that ends in a line break
  // therefore yields a final "", which is why the expected blocks below end with one.
  for (std::size_t end; (end = sheet.find('\n', begin)) != std::string::npos; begin = end + 1)
    lines.push_back(sheet.substr(begin, end - begin));
  lines.push_back(sheet.substr(begin));
  // The min keeps the start within the vector when a sheet has fewer than four lines; the result
  // is then empty.
  return std::vector<std::string>(lines.begin() + std::min<std::size_t>(4, lines.size()), lines.end());
}

class CaptionsExportTest : public test::OrgFixture {
 protected:
  CaptionsExportTest() {
    arrange("o1");
    types::Registry r = registry::load_registry_current();
    // p4 is a copy of an existing project placed in the same organisation. Its posts go into the
    // same planner as p1's, so leaving them out is the work of the project filter and not of
    // separate storage.
    types::Project p4 = r.projects.front();
    p4.id = "p4";
    p4.org_id = "o1";
    r.projects.push_back(p4);
    registry::save_registry_unchecked(r);
    exports_ = registry::project_dir_path("p1") / "exports";
  }

  static void put(const std::vector<PostSpec>& specs) {
    // Posts are stored one by one in the order given, and that is the Planner order the sheets are
    // expected to keep.
    for (const PostSpec& s : specs) planner::upsert("o1", make_post(s));
  }

  fs::path exports_;
};

TEST_F(CaptionsExportTest, TheSheetOfARangeIsWrittenAsLaidOut) {
  // Two of the four posts are kept. The one for p4 lies within the range but belongs to another
  // project, and the one dated 2025-04-01 is a day past the upper bound.
  put({{.id = "p-1", .date = "2025-03-03", .time = "09:30", .status = "approved", .asset = "launch.jpg",
        .caption = "Spring is here.\n## not a heading"},
       {.id = "other-project", .date = "2025-03-04", .project = "p4"},
       {.id = "too-late", .date = "2025-04-01"},
       {.id = "p-2", .date = "2025-03-05", .platform = "tiktok"}});
  const Json result = h_export_captions({{"fileId", "p1"}, {"from", " 2025-03-01 "}, {"to", "2025-03-31"}});
  // Shows both endings of a block: a caption is followed by a blank line, while an empty one stops
  // after its record line. The second caption line gets a backslash because "## " at the start of
  // a line is how the sheet marks a post.
  const std::string want =
      "# Captions - 2025-03-01 to 2025-03-31\n"
      "\n"
      "2 planned posts, in Planner order. Write each caption under its heading; leave one blank to keep it "
      "empty. Keep the zorv-post line above each caption - it is how the sheet finds its way home.\n"
      "\n"
      "## 2025-03-03 (Mon) 09:30 \u00b7 ig_post \u00b7 approved \u00b7 image: launch.jpg\n"
      "<!-- zorv-post {\"asset_filename\":\"launch.jpg\",\"date\":\"2025-03-03\",\"id\":\"p-1\",\"platform\":"
      "\"ig_post\",\"status\":\"approved\",\"time\":\"09:30\"} -->\n"
      "\n"
      "Spring is here.\n"
      "\\## not a heading\n"
      "\n"
      "## 2025-03-05 (Wed) \u00b7 tiktok \u00b7 idea \u00b7 no image \u00b7 EMPTY\n"
      "<!-- zorv-post {\"asset_filename\":null,\"date\":\"2025-03-05\",\"id\":\"p-2\",\"platform\":\"tiktok\","
      "\"status\":\"idea\",\"time\":null} -->\n";
  EXPECT_EQ(result["document"], want);
  const fs::path file = exports_ / "captions-2025-03-01_2025-03-31.md";
  // The file and the returned document are compared with the same text, so neither can drift from
  // the other by as much as a line end.
  EXPECT_EQ(test::slurp(file), want);
  EXPECT_EQ(result["path"], file.string());
  EXPECT_EQ(result["fileId"], "p1");
  EXPECT_EQ(result["count"], 2);
  // p-2 has no caption. It still counts among the two posts and keeps its heading, marked EMPTY.
  EXPECT_EQ(result["empty"], 1);
  EXPECT_EQ(result["note"],
            "One caption sheet for the range, in Planner order. Each post keeps its heading and its zorv-post line "
            "even with an empty caption, so unwritten slots stay visible. Edit the text under the headings and keep "
            "the zorv-post lines: they are how each caption gets back to its post (update_planned_post per postId). "
            "This tool moves captions only - it writes none.");
  std::vector<std::string> keys;
  for (const auto& [k, v] : result.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"count", "document", "empty", "fileId", "note", "path"}));
}

TEST_F(CaptionsExportTest, BoundsNameTheTitleAndTheFileOrAreRefused) {
  put({{.id = "a", .date = "2025-03-10", .caption = "late"}, {.id = "b", .date = "2025-03-01", .caption = "early"}});
  struct Case {
    const char* name;
    Json args;
    std::string file;   // empty: refused
    std::string title;  // or the refusal
    int count = 0;
  };
  // Both bounds are inclusive: from and to 2025-03-01 keep the post of that day. A single bound
  // shows as "_end" or "start_" in the file name but as the bare date in the title. Text that is
  // blank and values that are not text count as no bound. The form of from is checked first, then
  // that of to, then their order, so 2025-03-31 with 2025-13-01 is refused for the month and not
  // for the order.
  const std::vector<Case> cases = {
      {"no bounds", Json::object(), "captions-all.md", "# Captions", 2},
      {"blank and non-text bounds", {{"from", "  "}, {"to", 20250331}}, "captions-all.md", "# Captions", 2},
      {"from only", {{"from", "2025-03-02"}}, "captions-2025-03-02_end.md", "# Captions - 2025-03-02", 1},
      {"to only", {{"to", "2025-03-31"}}, "captions-start_2025-03-31.md", "# Captions - 2025-03-31", 2},
      {"one day", {{"from", "2025-03-01"}, {"to", "2025-03-01"}}, "captions-2025-03-01_2025-03-01.md",
       "# Captions - 2025-03-01 to 2025-03-01", 1},
      {"nothing in range", {{"from", "2026-01-01"}}, "captions-2026-01-01_end.md", "# Captions - 2026-01-01", 0},
      {"from after to", {{"from", "2025-03-31"}, {"to", "2025-03-01"}}, "",
       "from (2025-03-31) is after to (2025-03-01)."},
      {"from not a date", {{"from", "03/01/2025"}}, "", "from must be YYYY-MM-DD (got \"03/01/2025\")."},
      {"to not a day", {{"to", " 2025-02-30 "}}, "", "to must be YYYY-MM-DD (got \"2025-02-30\")."},
      {"from checked before to", {{"from", "x"}, {"to", "y"}}, "", "from must be YYYY-MM-DD (got \"x\")."},
      {"dates before order", {{"from", "2025-03-31"}, {"to", "2025-13-01"}}, "",
       "to must be YYYY-MM-DD (got \"2025-13-01\")."},
      // Bounds are written in full, so they and the posts' dates compare in one form.
      {"a one-digit month", {{"from", "2025-03-05"}, {"to", "2025-3-1"}}, "",
       "to must be a date as YYYY-MM-DD (got \"2025-3-1\")."},
      {"a one-digit day", {{"from", "2025-03-1"}}, "", "from must be a date as YYYY-MM-DD (got \"2025-03-1\")."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case wrote. Otherwise a refused case would find an old folder, and
    // a wrong file name could go unnoticed.
    fs::remove_all(exports_);
    Json args = c.args;
    args["fileId"] = "p1";
    if (c.file.empty()) {
      try {
        h_export_captions(args);
        ADD_FAILURE() << "no refusal";
      } catch (const AppError& e) {
        // Fatal, since the next two lines use the pointer. A refusal of another kind than Client
        // ends the test here.
        ASSERT_NE(e.get<app_error::Client>(), nullptr);
        EXPECT_EQ(e.get<app_error::Client>()->status, 400);
        EXPECT_EQ(e.get<app_error::Client>()->text, c.title);
      }
      EXPECT_FALSE(fs::exists(exports_));
      continue;
    }
    const Json result = h_export_captions(args);
    const std::string document = result["document"];
    EXPECT_EQ(document.substr(0, document.find('\n')), c.title);
    EXPECT_EQ(result["count"], c.count);
    EXPECT_EQ(result["path"], (exports_ / c.file).string());
    EXPECT_EQ(test::slurp(exports_ / c.file), document);
    if (c.count == 0) EXPECT_EQ(document, c.title + "\n\nNo planned posts in this range.\n");
    // The line break in front pins the number to the start of its line, and the wording switches
    // between "post" and "posts".
    if (c.count == 1) EXPECT_NE(document.find("\n1 planned post, in Planner order."), std::string::npos);
    if (c.count == 2) EXPECT_NE(document.find("\n2 planned posts, in Planner order."), std::string::npos);
  }
}

// A post stored with a short date still falls inside the range its day is in.
TEST_F(CaptionsExportTest, PostsWithShortDatesCompareByTheirDay) {
  // As plain text "2025-3-5" sorts after "2025-03-05", since '3' is greater than '0'. Compared
  // that way the post would fall out of the first range and into the second, giving counts of 1
  // and 2 instead of 2 and 1.
  put({{.id = "a", .date = "2025-3-5", .caption = "short"}, {.id = "b", .date = "2025-03-01", .caption = "full"},
       {.id = "c", .date = "2025-3-10", .caption = "later"}});
  const Json early = h_export_captions({{"fileId", "p1"}, {"from", "2025-03-01"}, {"to", "2025-03-05"}});
  EXPECT_EQ(early["count"], 2) << early["document"];
  const Json late = h_export_captions({{"fileId", "p1"}, {"from", "2025-03-06"}});
  EXPECT_EQ(late["count"], 1) << late["document"];
}

TEST_F(CaptionsExportTest, EachPostBlockFollowsItsRules) {
  struct Case {
    const char* name;
    PostSpec post;
    std::vector<std::string> want;
  };
  const std::string dot = " \u00b7 ";
  const std::vector<Case> cases = {
      {"empty caption, no time, no picture",
       {.id = "i1", .date = "2025-03-03"},
       {"## 2025-03-03 (Mon)" + dot + "ig_post" + dot + "idea" + dot + "no image" + dot + "EMPTY",
        R"(<!-- zorv-post {"asset_filename":null,"date":"2025-03-03","id":"i1","platform":"ig_post","status":"idea","time":null} -->)",
        ""}},
      {"an impossible day has no weekday",
       {.id = "i2", .date = "2025-02-30", .caption = "x"},
       {"## 2025-02-30" + dot + "ig_post" + dot + "idea" + dot + "no image",
        R"(<!-- zorv-post {"asset_filename":null,"date":"2025-02-30","id":"i2","platform":"ig_post","status":"idea","time":null} -->)",
        "", "x", ""}},
      {"a one-digit day has its weekday, kept as written",
       {.id = "i3", .date = "2025-3-9", .caption = "x"},
       {"## 2025-3-9 (Sun)" + dot + "ig_post" + dot + "idea" + dot + "no image",
        R"(<!-- zorv-post {"asset_filename":null,"date":"2025-3-9","id":"i3","platform":"ig_post","status":"idea","time":null} -->)",
        "", "x", ""}},
      {"trimmed time, picture and status; the record keeps the status as stored",
       {.id = "i4", .date = "2025-03-04", .time = " 07:05 ", .status = " approved ", .asset = " a b.jpg ", .caption = "x"},
       {"## 2025-03-04 (Tue) 07:05" + dot + "ig_post" + dot + "approved" + dot + "image: a b.jpg",
        R"(<!-- zorv-post {"asset_filename":"a b.jpg","date":"2025-03-04","id":"i4","platform":"ig_post","status":" approved ","time":"07:05"} -->)",
        "", "x", ""}},
      {"blank status, time and picture",
       {.id = "i5", .date = "2025-03-04", .time = "  ", .status = " ", .asset = "", .caption = "x"},
       {"## 2025-03-04 (Tue)" + dot + "ig_post" + dot + "no image",
        R"(<!-- zorv-post {"asset_filename":null,"date":"2025-03-04","id":"i5","platform":"ig_post","status":" ","time":null} -->)",
        "", "x", ""}},
      {"no comment can close early",
       {.id = "a--b---c", .date = "2025-03-04", .platform = "x-->", .caption = "x"},
       {"## 2025-03-04 (Tue)" + dot + "x-->" + dot + "idea" + dot + "no image",
        R"(<!-- zorv-post {"asset_filename":null,"date":"2025-03-04","id":"a-\u002db-\u002d-c","platform":"x-\u002d>","status":"idea","time":null} -->)",
        "", "x", ""}},
      {"caption lines: escapes, line ends and inner blank lines",
       {.id = "i6", .date = "2025-03-04",
        .caption = "  ## Launch\r\n\\## Launch\n\n# Launch\n<!-- zorv-post {}\r\n\\\\<!-- zorv-post\n##Launch\n ## Launch\n\n\n"},
       {"## 2025-03-04 (Tue)" + dot + "ig_post" + dot + "idea" + dot + "no image",
        R"(<!-- zorv-post {"asset_filename":null,"date":"2025-03-04","id":"i6","platform":"ig_post","status":"idea","time":null} -->)",
        "", "\\## Launch", "\\\\## Launch", "", "# Launch", "\\<!-- zorv-post {}", "\\\\\\<!-- zorv-post", "##Launch",
        " ## Launch", ""}},
      {"a caption of blanks is empty",
       {.id = "i7", .date = "2025-03-04", .caption = " \n\t \r\n"},
       {"## 2025-03-04 (Tue)" + dot + "ig_post" + dot + "idea" + dot + "no image" + dot + "EMPTY",
        R"(<!-- zorv-post {"asset_filename":null,"date":"2025-03-04","id":"i7","platform":"ig_post","status":"idea","time":null} -->)",
        ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sheet = sheet_of({c.post});
    // Pins the four lines that block_lines drops, so the comparison after it starts at the post's
    // heading.
    EXPECT_TRUE(sheet.starts_with(std::string("# Captions\n\n1 planned post") + kCountTail + "\n\n")) << sheet;
    EXPECT_EQ(block_lines(sheet), c.want);
  }
}

TEST_F(CaptionsExportTest, PostsKeepPlannerOrderAndAnUnreadablePlannerGivesNone) {
  // The later date is stored first and is expected first in the sheet: posts are not sorted by
  // date.
  put({{.id = "late", .date = "2025-03-20", .caption = "x"}, {.id = "early", .date = "2025-03-02"}});
  Json result = h_export_captions({{"fileId", "p1"}});
  const std::string document = result["document"];
  // A missing "late" would give npos and fail here; a missing "early" would pass, and the count of
  // 2 below covers that.
  EXPECT_LT(document.find("\"id\":\"late\""), document.find("\"id\":\"early\""));
  EXPECT_EQ(result["count"], 2);
  EXPECT_EQ(result["empty"], 1);

  const fs::path planner_file = registry::project_dir_path("p1") / "planner.json";
  // Backups go first, so that no earlier copy of the planner can be read in place of the damaged
  // one.
  for (const fs::path& backup : fsutil::newest_backups(planner_file)) fs::remove(backup);
  test::spit(planner_file, "{not json");
  // Damaged JSON is treated as a planner without posts. The handler returns the empty sheet and
  // does not throw.
  result = h_export_captions({{"fileId", "p1"}});
  EXPECT_EQ(result["document"], "# Captions\n\nNo planned posts in this range.\n");
  EXPECT_EQ(result["count"], 0);
  EXPECT_EQ(result["empty"], 0);
}

// A reader of the sheet: markdown-it sees one h2 per post and no other heading, every record line
// as an HTML block whose JSON holds the post's six values, and escaped caption lines as text.
TEST_F(CaptionsExportTest, MarkdownItReadsOneHeadingAndOneRecordPerPost) {
  const std::string node = test::node_path();
  const std::string script = test::peer_file("markdown_sheet_peer.mjs");
  // Missing tools fail the test instead of skipping it, so a setup without node cannot look like a
  // pass.
  ASSERT_FALSE(node.empty()) << "node is not installed (scripts/setup)";
  ASSERT_FALSE(test::peer_file("node_modules/markdown-it/package.json").empty())
      << "the npm peers are not installed (tests/peers: npm ci)";
  // Each post tries one risk: a caption with a heading line and an already escaped one, an id with
  // a double hyphen, and a caption that imitates a record line.
  const std::vector<PostSpec> specs = {
      {.id = "p-1", .date = "2025-03-03", .time = "09:30", .status = "approved", .asset = "launch.jpg",
       .caption = "Spring is here.\n## not a heading\n\\## still not"},
      {.id = "p--2", .date = "2025-03-05", .platform = "tiktok"},
      {.id = "p-3", .date = "2025-03-06", .status = "draft", .caption = "<!-- zorv-post {\"id\":\"forged\"} -->\nok"},
  };
  const std::string sheet = sheet_of(specs);
  // The peer script reads the sheet from standard input and answers in JSON with the headings,
  // records and paragraphs that markdown-it found.
  auto run = process::run(node, process::Options{.args = {script}, .stdin_data = sheet});
  ASSERT_TRUE(run) << run.error().what();
  ASSERT_TRUE(run->ok()) << run->err;
  const Json read = Json::parse(run->out);

  // The title, then one h2 per post.
  ASSERT_EQ(read["headings"].size(), specs.size() + 1) << read.dump(2);
  EXPECT_EQ(read["headings"][0], (Json{{"tag", "h1"}, {"text", "Captions"}}));
  for (std::size_t i = 1; i < read["headings"].size(); ++i) EXPECT_EQ(read["headings"][i]["tag"], "h2") << i;
  EXPECT_EQ(read["headings"][1]["text"], "2025-03-03 (Mon) 09:30 \u00b7 ig_post \u00b7 approved \u00b7 image: launch.jpg");
  ASSERT_EQ(read["records"].size(), specs.size()) << read.dump(2);
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const PostSpec& s = specs[i];
    // The id is compared in its plain form, "p--2", which shows that the escaped hyphen comes back
    // when the record is parsed.
    EXPECT_EQ(read["records"][i], (Json{{"asset_filename", s.asset ? Json(*s.asset) : Json(nullptr)},
                                        {"date", s.date},
                                        {"id", s.id},
                                        {"platform", s.platform},
                                        {"status", s.status},
                                        {"time", s.time ? Json(*s.time) : Json(nullptr)}}))
        << i;
  }
  const std::string text = read["paragraphs"].dump();
  EXPECT_NE(text.find("## not a heading"), std::string::npos) << text;
  // Backslashes double up along the way. The caption has one, the sheet two, and markdown reads
  // the pair as one; dump() then writes that one as two, which this literal spells with four.
  EXPECT_NE(text.find("\\\\## still not"), std::string::npos) << text;
  // The angle bracket arrives as an entity, so the imitation was rendered as text. The record
  // count above agrees: three posts, three records.
  EXPECT_NE(text.find("&lt;!-- zorv-post"), std::string::npos) << text;
}

// Outside every organisation there is no planner to read: an empty sheet, not an error.
class CaptionsExportNoOrgTest : public test::OrgFixture {
 protected:
  CaptionsExportNoOrgTest() { arrange(std::nullopt); }
};

TEST_F(CaptionsExportNoOrgTest, AProjectWithoutOrganisationGetsAnEmptySheet) {
  // The call below goes by tool name through the dispatcher, which finds the handler only once the
  // export family is installed.
  install_export_handlers();
  auto r = call_tool_at_with_design_context("zorv-design", "export_captions", {{"fileId", "p3"}},
                                            account_boundary::generation(), std::nullopt);
  // Placed before the assertions, since a failed ASSERT returns at once and would leave the
  // handlers installed for later tests.
  reset_handler_families();
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->value("isError", false)) << *r;
  // The dispatcher wraps the handler's result as text inside the first content item, so it has to
  // be parsed a second time.
  const Json result = Json::parse((*r)["content"][0]["text"].get<std::string>());
  EXPECT_EQ(result["document"], "# Captions\n\nNo planned posts in this range.\n");
  EXPECT_EQ(result["count"], 0);
  EXPECT_EQ(result["empty"], 0);
  // The file is written even though there are no posts, under the name used when neither bound is
  // given.
  EXPECT_EQ(test::slurp(registry::project_dir_path("p3") / "exports" / "captions-all.md"), result["document"].get<std::string>());
}

}  // namespace
}  // namespace zorv::first_party_mcp
