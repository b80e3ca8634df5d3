// The organisation activity log: appends, the two readers over damaged and long logs, and the
// CSV and HTML exports with hostile texts.
#include "usage/activity_log.hpp"

#include <random>

#include <nlohmann/json.hpp>

#include "usage_test_util.hpp"

namespace zorv::usage::events {
namespace {

namespace fs = std::filesystem;

using test::read_text;
using test::write_text;
using types::ActivityEvent;

// Checks the log of an organisation, kept as one JSON object per line in a file named after it.
// The fixture supplies a fixed current user, whose id and name append_inner stores in the event.
// Some tests append through the API, others write log files by hand to bring in damage and long
// lines; both readers, newest first with a limit and oldest first over the whole file, then have
// to agree. The export tests need no files: they build events in memory and compare the CSV fields
// and the HTML text.
class ActivityLogTest : public test::UsageTest {
 protected:
  void SetUp() override {
    UsageTest::SetUp();
    set_neighbours({.current_user = [] { return Actor{"u1", "Ada"}; }});
  }
  fs::path log_file(std::string_view org) {
    return root() / "activity" / (std::string(org) + ".jsonl");
  }
  std::vector<std::string> summaries(const std::vector<ActivityEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.summary);
    return out;
  }
};

ActivityEvent event(std::string summary, std::string actor_name = "Ada",
                    std::string actor_id = "u1") {
  ActivityEvent e;
  e.id = "0123abcd";
  e.org_id = "o";
  e.actor_id = std::move(actor_id);
  e.actor_name = std::move(actor_name);
  e.kind = "project.created";
  e.target_type = "project";
  e.target_id = "p1";
  e.summary = std::move(summary);
  e.created_at = "2026-03-07T12:00:00+00:00";
  return e;
}

TEST_F(ActivityLogTest, AppendsAndReadsInBothOrders) {
  // An empty organisation id is accepted and nothing is written, not even the folder. The readers
  // differ: they refuse an empty id.
  ASSERT_TRUE(append_inner("", "k", "t", "i", "s", std::nullopt));
  EXPECT_FALSE(fs::exists(root() / "activity"));

  set_now("2026-03-07T12:00:00.482113Z");
  ASSERT_TRUE(append_inner("o", "org.created", "org", "o", "Created workspace W", std::nullopt));
  ASSERT_TRUE(append_inner("o", "project.created", "project", "p1", "Created project P",
                           nlohmann::json{{"n", 1}}));
  const std::string text = read_text(log_file("o"));
  const std::string first = text.substr(0, text.find('\n'));
  // An absent payload leaves its key out of the line, while the absent cause message is written as
  // null.
  EXPECT_EQ(first.find("\"payload\""), std::string::npos);
  EXPECT_NE(
      first.find(R"("cause_message_id":null,"created_at":"2026-03-07T12:00:00.482113+00:00"})"),
      std::string::npos);
  auto newest = list("o", 200);
  ASSERT_TRUE(newest);
  EXPECT_EQ(summaries(*newest),
            (std::vector<std::string>{"Created project P", "Created workspace W"}));
  EXPECT_EQ((*newest)[0].payload, (nlohmann::json{{"n", 1}}));
  EXPECT_EQ((*newest)[0].actor_id, "u1");
  EXPECT_EQ((*newest)[0].actor_name, "Ada");
  EXPECT_EQ((*newest)[0].id.size(), 8u);
  EXPECT_EQ((*newest)[0].id.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto all = list_all("o");
  ASSERT_TRUE(all);
  EXPECT_EQ(summaries(*all),
            (std::vector<std::string>{"Created workspace W", "Created project P"}));
  // A limit of 0 means no events, not no limit.
  EXPECT_TRUE(list("o", 0)->empty());
  EXPECT_EQ(list("o", 1)->size(), 1u);
}

TEST_F(ActivityLogTest, MissingLogAndRefusedIds) {
  // A log that was never written reads as empty and not as an error; the read still creates the
  // activity folder.
  auto none = list("org1", 200);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(fs::is_directory(root() / "activity"));
  for (std::string_view bad : {"../x", "", "a/b", "~x", "."}) {
    SCOPED_TRACE(bad);
    auto r = list(bad, 10);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("io: Invalid name: \""));
    EXPECT_FALSE(list_all(bad));
  }
  EXPECT_EQ(list("../x", 1).error().message(), "io: Invalid name: \"../x\"");
  EXPECT_FALSE(append_inner("../x", "k", "t", "i", "s", std::nullopt));
}

// Damaged lines are skipped one by one; the others are kept, in both readers.
TEST_F(ActivityLogTest, SkipsUnreadableLines) {
  const std::string a = json::to_compact(event("A"));
  const std::string b = json::to_compact(event("B"));
  std::string no_summary = a;
  // Search and replacement text are both nine characters with their quotes, so the line stays
  // valid JSON and fails just for its missing summary key.
  no_summary.replace(no_summary.find("\"summary\""), 9, "\"summery\"");
  std::string not_utf8 = json::to_compact(event("bad X utf8"));
  // The byte c3 opens a two-byte character, but a space follows, so the line is not valid UTF-8
  // although its JSON structure is intact.
  not_utf8.replace(not_utf8.find('X'), 1, "\xc3");
  // Mixed in are an empty line, a line of spaces, a cut-off object and an array holding an event's
  // values without keys. A ends in a carriage return and line feed and B in nothing at all; both
  // still have to be read.
  const std::string text =
      "\n   \n{\n" + a + "\r\n" + no_summary + "\n" + "{\"id\":\"\xff\"}\n" +
      "[\"0123abcd\",\"o\",\"u1\",\"Ada\",\"k\",\"t\",\"i\",\"array\",null,null,\"c\"]\n" +
      not_utf8 + "\n" + b;
  write_text(log_file("o"), text);
  EXPECT_EQ(summaries(*list("o", 200)), (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(summaries(*list_all("o")), (std::vector<std::string>{"A", "B"}));
}

// `list` reads from the end in chunks; lines of every length around the chunk size and limits
// of every size give the newest readable lines, as the whole-file reader does.
TEST_F(ActivityLogTest, ListFromTheEndMatchesTheWholeLog) {
  std::mt19937 rng(11);
  std::string text;
  int good = 0;
  for (int i = 0; i < 400; ++i) {
    const int kind = static_cast<int>(rng() % 10);
    if (kind == 0) {
      text += "garbage " + std::string(rng() % 100'000, 'g') + "\n";
    } else if (kind == 1) {
      text += "\r\n";
    } else {
      // About a quarter of the events get 60,000 to 79,999 dots and the others fewer than 300. The
      // running number in front keeps the summaries distinct, so a lost or repeated event shows in
      // the comparison.
      const std::size_t pad = rng() % 4 == 0 ? 60'000 + rng() % 20'000 : rng() % 300;
      text += json::to_compact(event("e" + std::to_string(good++) + std::string(pad, '.'))) +
              (rng() % 2 ? "\r\n" : "\n");
    }
  }
  text += json::to_compact(event("last-without-line-feed"));
  write_text(log_file("o"), text);
  auto all = list_all("o");
  ASSERT_TRUE(all);
  // Ties list_all to the generator before it serves as the reference below; otherwise a fault
  // shared by both readers would go unseen. The extra one is the last event, which has no line
  // feed.
  ASSERT_EQ(all->size(), static_cast<std::size_t>(good + 1));
  for (std::size_t limit :
       {std::size_t{1}, std::size_t{7}, std::size_t{200}, all->size(), all->size() + 5}) {
    SCOPED_TRACE(limit);
    auto newest = list("o", limit);
    ASSERT_TRUE(newest);
    std::vector<std::string> expected;
    for (auto it = all->rbegin(); it != all->rend() && expected.size() < limit; ++it) {
      expected.push_back(it->summary);
    }
    EXPECT_EQ(summaries(*newest), expected);
  }
}

TEST(ActivityExport, CsvFields) {
  // A first character of =, +, -, @, tab or carriage return gets an apostrophe in front, so a
  // spreadsheet takes the field as text; a=b is left alone because its = is not first. Quoting is
  // decided apart from that, by a comma, quote or line break. The HYPERLINK row gets both:
  // apostrophe, doubled inner quotes, then quotes round the whole.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"trailing space ", "trailing space "},
      {"trailing tab\t", "trailing tab\t"},
      {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {"+1", "'+1"},
      {"-1+2", "'-1+2"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tx", "'\tx"},
      {"\rx", "\"'\rx\""},
      {"a=b", "a=b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_field(c.in), c.out) << c.in;
}

TEST(ActivityExport, Csv) {
  EXPECT_EQ(to_csv({}), "time,actor,action,target_type,target_id,summary\n");
  std::vector<ActivityEvent> events = {
      event("Deleted project =cmd|' /C calc'!A0", "Eve, \"the\" =boss")};
  // Neither field gets an apostrophe, as the = stands inside the text and not at its start; the
  // actor is quoted for its comma and quotes.
  EXPECT_EQ(to_csv(events),
            "time,actor,action,target_type,target_id,summary\n"
            "2026-03-07T12:00:00+00:00,\"Eve, \"\"the\"\" =boss\",project.created,project,p1,"
            "Deleted project =cmd|' /C calc'!A0\n");
}

TEST(ActivityExport, HtmlEscape) {
  EXPECT_EQ(html_escape("&<>\""), "&amp;&lt;&gt;&quot;");
  // Input is taken as plain text, so an ampersand that already begins an entity is escaped again
  // and the page shows what was typed.
  EXPECT_EQ(html_escape("&amp;"), "&amp;amp;");
  EXPECT_EQ(html_escape("it's"), "it's");
}

TEST(ActivityExport, HtmlPage) {
  const std::string style =
      ":root{--bg:#f5f5f5;--surface:#fff;--text:#141414;--text2:#525252;--muted:#a0a0a0;--border:#"
      "e0e0e0}*{box-sizing:border-box;margin:0}body{background:var(--bg);color:var(--text);font:"
      "14px/1.55 -apple-system,BlinkMacSystemFont,'Segoe "
      "UI',Helvetica,Arial,sans-serif;padding:40px 20px}.wrap{max-width:760px;margin:0 "
      "auto}h1{font-size:24px;letter-spacing:-.02em}.sub{color:var(--text2);margin:4px 0 "
      "20px}.count{color:var(--muted);font-size:12px;margin-bottom:14px}ul{list-style:none;"
      "background:var(--surface);border:1px solid "
      "var(--border);border-radius:14px;overflow:hidden}.ev{display:flex;gap:12px;padding:12px "
      "16px;border-bottom:1px solid "
      "var(--border)}.ev:last-child{border:none}.av{width:28px;height:28px;border-radius:8px;color:"
      "#fff;font-weight:700;display:grid;place-items:center;flex:none;font-size:13px}.line "
      "b{font-weight:650}.meta{color:var(--muted);font-size:12px;margin-top:2px;font-family:ui-"
      "monospace,Menlo,monospace}footer{color:var(--muted);font-size:11px;text-align:center;margin-"
      "top:18px}";
  EXPECT_EQ(
      to_html("W<b>", {}),
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>ZORV \xC2\xB7 W&lt;b&gt; "
      "\xC2\xB7 Activity lineage</title><style>" +
          style +
          "</style></head><body><div class=\"wrap\"><h1>Activity lineage</h1><div class=\"sub\">"
          "Workspace: <b>W&lt;b&gt;</b></div><div class=\"count\">0 events \xC2\xB7 append-only "
          "audit trail \xC2\xB7 exported from ZORV</div><ul></ul><footer>ZORV \xE2\x80\x94 every "
          "action attributed &amp; time-stamped \xC2\xB7 chronological, oldest first</footer>"
          "</div></body></html>");

  // "\x08" adds up to 8: the first colour.
  ActivityEvent hostile = event("<img src=x onerror=alert(1)>", "\"><script>x</script>", "\x08");
  hostile.kind = "k<";
  hostile.target_type = "t&";
  hostile.target_id = "\"id\"";
  hostile.created_at = "<now>";
  const std::string page = to_html("W", std::vector<ActivityEvent>{hostile});
  EXPECT_NE(page.find("<li class=\"ev\"><span class=\"av\" style=\"background:#6366f1\">&quot;"
                      "</span><div class=\"body\"><div class=\"line\"><b>&quot;&gt;&lt;script&gt;"
                      "x&lt;/script&gt;</b> &lt;img src=x onerror=alert(1)&gt;</div><div "
                      "class=\"meta\">k&lt; \xC2\xB7 t&amp; &quot;id&quot; \xC2\xB7 &lt;now&gt;"
                      "</div></div></li>"),
            std::string::npos);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("1 events"), std::string::npos);

  // The avatar shows the first character, not the first byte, in upper case, and that can grow:
  // sharp s becomes SS and the fi ligature FI. An empty name shows a question mark.
  struct Initial {
    std::string name;
    std::string shown;
  } initials[] = {{"", "?"},    {"\xC3\xA9mile", "\xC3\x89"}, {"\xC3\x9F", "SS"},
                  {"ada", "A"}, {"\xEF\xAC\x81x", "FI"},      {"9", "9"}};
  for (const auto& c : initials) {
    // An empty actor id adds up to 0 and picks the first colour, the same one as the sum of 8
    // above.
    const std::string html = to_html("W", std::vector<ActivityEvent>{event("s", c.name, "")});
    EXPECT_NE(html.find("style=\"background:#6366f1\">" + c.shown + "</span>"), std::string::npos)
        << c.name;
  }
}

}  // namespace
}  // namespace zorv::usage::events
