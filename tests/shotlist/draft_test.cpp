// The draft of a shot list: the system prompt's bytes, cutting the object out of a reply,
// reading the draft, fitting it to the vocabularies, and the user message's chat excerpt.
#include "shotlist/draft.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "json/json.hpp"

namespace zorv::shotlist {
namespace {

// Pins down how a model's reply becomes a Shotlist and what text is sent to ask for one. On the
// reply side, extract_json_object cuts the object out of the surrounding prose, and
// shotlist_from_reply reads it, fills in defaults and fits the values to fixed vocabularies. On
// the request side, draft_user_message joins project, brand text, chat excerpt and brief, while
// brand_query supplies a search text. The tests share no state, and expected texts are compared in
// full, so a change of wording or spacing shows up here.
TEST(ShotlistDraftPrompt, SystemPromptBytes) {
  const std::string_view p = embedded::kDraftSystemPrompt;
  // The size counts bytes, not characters: in UTF-8 each em dash adds three. An edit to the prompt
  // has to update this number too.
  EXPECT_EQ(p.size(), 1447u);
  EXPECT_TRUE(p.starts_with("You are drafting a photo/video SHOT LIST"));
  EXPECT_NE(p.find("given \u2014 brand voice"), std::string_view::npos);
  EXPECT_NE(p.find("Return STRICT JSON only \u2014 one object"), std::string_view::npos);
  EXPECT_TRUE(p.ends_with("a shot covers, when known."));
  EXPECT_EQ(p.find('\r'), std::string_view::npos);
}

// The cut runs from the first opening brace to the one that balances it. Braces inside strings do
// not count, and an escaped quote does not end a string, so the second case stops before the stray
// " y}". A closing brace that only comes before the opening one yields nothing.
TEST(ShotlistDraftReply, ExtractJsonObject) {
  struct Case {
    const char* reply;
    std::optional<std::string> object;
  };
  const Case cases[] = {
      {"Here you go:\n```json\n{\"a\": {\"b\": 1}}\n```\nEnjoy!", "{\"a\": {\"b\": 1}}"},
      {R"(x {"t": "a } b", "u": "q\"}"} y})", R"({"t": "a } b", "u": "q\"}"})"},
      {R"({"t": "back\\"} tail)", R"({"t": "back\\"})"},
      // Never balanced: up to the last "}".
      {"pre {\"open\": {\"x\": 1} tail", "{\"open\": {\"x\": 1}"},
      {"no object here", std::nullopt},
      {"} before { only", std::nullopt},
      {"{}", "{}"},
  };
  for (const Case& c : cases) {
    const auto got = extract_json_object(c.reply);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.object) << c.reply;
  }
}

TEST(ShotlistDraftReply, ReplyErrors) {
  try {
    (void)shotlist_from_reply("I could not think of anything.");
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "The AI reply didn't contain a shot list — try drafting again.");
  }
  // An explicit null is an error, although an absent title gets a default. A repeated key and an
  // object in place of a list are refused as well.
  for (const char* reply : {R"({"title": null})", R"({"sections": [{"shots": [{"title": null}]}]})",
                            R"({"title": "a", "title": "b"})", R"({"sections": {}})"}) {
    try {
      (void)shotlist_from_reply(reply);
      // Unlike FAIL, this does not leave the test, so the remaining replies are still tried.
      ADD_FAILURE() << reply;
    } catch (const AppError& e) {
      EXPECT_TRUE(e.message().starts_with("json: ")) << e.message();
    }
  }
  const types::Shotlist empty = shotlist_from_reply("{}");
  EXPECT_EQ(empty.title, "AI draft");
  EXPECT_TRUE(empty.sections.empty() && empty.shots.empty() && empty.note.empty());
  EXPECT_EQ(empty.view, "table");
  EXPECT_EQ(empty.id.size(), 8u);
}

TEST(ShotlistDraftBuild, VocabulariesNumbersAndOrders) {
  const types::Shotlist list = shotlist_from_reply(R"(Sure! {
    "title": "  Spring  ", "note": " call 6am ", "unknown": [1, 2],
    "sections": [
      {"title": " Day 1 ", "shots": [
        {"title": " a ", "size": " ecu ", "angle": "EYE LEVEL", "movement": "rack focus",
         "channels": ["paid social", "Paid Social", "TV", " email "],
         "aspects": ["9:16", "1:1", "9:16"], "products": [" SKU-1 ", "", "SKU-1"],
         "est_minutes": 12.5, "priority": "MUST"},
        {"size": "close-up", "est_minutes": "20", "priority": "high"},
        {"est_minutes": "20 min", "priority": ""},
        {"est_minutes": 0.4, "priority": " nice "},
        {"est_minutes": -5},
        {"est_minutes": 0},
        {"est_minutes": true},
        {"est_minutes": "2.5"}
      ]},
      {"title": "", "shots": [{}, {}]},
      {"title": "   ", "shots": []}
    ]})");
  EXPECT_EQ(list.title, "Spring");
  EXPECT_EQ(list.note, "call 6am");
  ASSERT_EQ(list.sections.size(), 3u);
  EXPECT_EQ(list.sections[0].title, "Day 1");
  // A title that is empty after trimming is replaced by the section's position, counted from one.
  EXPECT_EQ(list.sections[1].title, "Section 2");
  EXPECT_EQ(list.sections[2].title, "Section 3");
  // The sections hold 8, 2 and 0 shots, flattened into one list in section order.
  ASSERT_EQ(list.shots.size(), 10u);

  const types::Shot& a = list.shots[0];
  EXPECT_EQ(a.title, "a");
  EXPECT_EQ(a.size, "ECU");
  EXPECT_EQ(a.angle, "Eye level");
  EXPECT_EQ(a.movement, "Rack focus");
  // Matching ignores case and outer spaces, so both spellings of paid social collapse into one
  // entry; TV matches nothing and is dropped.
  EXPECT_EQ(a.channels, (std::vector<std::string>{"Paid social", "Email"}));
  EXPECT_EQ(a.aspects, (std::vector<std::string>{"9:16", "1:1"}));
  // Products are trimmed and blanks dropped, but duplicates stay, unlike channels and aspects.
  EXPECT_EQ(a.products, (std::vector<std::string>{"SKU-1", "SKU-1"}));
  EXPECT_EQ(a.status, "todo");
  EXPECT_FALSE(a.ref_image || a.canvas_x || a.canvas_y);

  struct Expect {
    std::optional<double> minutes;
    const char* priority;
  };
  // Halves round up: 12.5 gives 13 and 2.5 gives 3. The test for a positive number comes before
  // rounding, so 0.4 is kept as 0 while an input of 0 gives no value. Unknown or blank priorities
  // become "should".
  const Expect expected[] = {{13.0, "must"},           {20.0, "should"},
                             {std::nullopt, "should"}, {0.0, "nice"},
                             {std::nullopt, "should"}, {std::nullopt, "should"},
                             {std::nullopt, "should"}, {3.0, "should"}};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(list.shots[i].est_minutes, expected[i].minutes) << i;
    EXPECT_EQ(list.shots[i].priority, expected[i].priority) << i;
    EXPECT_EQ(list.shots[i].section_id, list.sections[0].id);
    EXPECT_EQ(list.shots[i].order, static_cast<double>(i));
  }
  EXPECT_FALSE(list.shots[1].size);
  // Order restarts at zero in each section, so index 8 is the second section's first shot.
  EXPECT_EQ(list.shots[8].order, 0.0);
  EXPECT_EQ(list.shots[9].order, 1.0);
  EXPECT_EQ(list.shots[9].section_id, list.sections[1].id);
}

chat::Message message(std::string role, std::string content, bool failed = false) {
  chat::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  if (failed) m.failed = true;
  return m;
}

TEST(ShotlistDraftMessage, ChatExcerptKeepsTheTenNewestSpokenMessages) {
  std::vector<chat::Message> history;
  for (int i = 0; i < 30; ++i)
    history.push_back(message(i % 2 ? "assistant" : "user", "m" + std::to_string(i)));
  // Messages 29, 27 and 25 are skipped before counting, so the ten kept are 28, 26 and 24 down to
  // 17. Counting first would leave only seven.
  history[29] = message("system", "s29");
  history[27] = message("assistant", "f27", true);
  history[25] = message("system", "s25");
  const std::string text = draft_user_message("", std::nullopt, history, "  Beach day  ");
  EXPECT_EQ(text,
            "Recent project chat (oldest first):\n"
            "assistant: m17\nuser: m18\nassistant: m19\nuser: m20\nassistant: m21\n"
            "user: m22\nassistant: m23\nuser: m24\nuser: m26\nuser: m28\n\n"
            "Brief: Beach day\n\nReturn ONLY the JSON object.");
}

TEST(ShotlistDraftMessage, LongMultiByteMessageIsCutByCharacters) {
  std::string long_text;
  // Each character takes two bytes in UTF-8, so the 500 kept make 1000 bytes; a cut at 500 bytes
  // would keep just 250.
  for (int i = 0; i < 2000; ++i) long_text += "\u00e9";
  const std::string text =
      draft_user_message("T", std::string("BRAND"), {message("user", long_text)}, " ");
  std::string cut;
  for (int i = 0; i < 500; ++i) cut += "\u00e9";
  EXPECT_EQ(text, "Project: T\n\nBRAND\n\nRecent project chat (oldest first):\nuser: " + cut +
                      "\n\nBrief: (none given \u2014 draft from the project context above)\n\n"
                      "Return ONLY the JSON object.");
  EXPECT_EQ(brand_query(" \t"), "shot list: brand look, approved directions, do and don't rules");
  // A query with text is returned untrimmed, unlike the brief.
  EXPECT_EQ(brand_query(" look "), " look ");
}

}  // namespace
}  // namespace zorv::shotlist
