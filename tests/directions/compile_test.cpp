// The compile of a look from a conversation: the checks of a model's reply, the one corrective
// retry with the messages it sends, and the two system prompts byte for byte.
#include "directions/compile.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace zorv::direction {
namespace {

using nlohmann::json;

constexpr std::string_view kGood = R"({"lighting":{"quality":"soft"}})";

std::string with_direction(std::string_view direction) {
  return R"({"name":"Harbour dusk","base_prompt":"A chair","direction":)" + std::string(direction) +
         "}";
}

// The problems of an InvalidDirection, or the error's kind and message when it is another kind.
std::vector<std::string> problems(const AppError& e) {
  if (const auto* invalid = e.get<app_error::InvalidDirection>()) return invalid->problems;
  return {std::string(e.kind()) + ": " + e.message()};
}

TEST(ParseCompileOutputTest, AcceptsADirectionObjectWhereverTheReplyPutsIt) {
  const json whole = json::parse(with_direction(kGood));
  const struct {
    const char* label;
    std::string reply;
  } cases[] = {
      {"raw", with_direction(kGood)},
      {"fenced", "```json\n" + with_direction(kGood) + "\n```"},
      {"bare fence", "  ```\n" + with_direction(kGood) + "\n```  "},
      {"prose around", "Here is the look:\n" + with_direction(kGood) + "\nTell me what to change."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto parsed = parse_compile_output(c.reply);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(*parsed, whole);
  }
  // Members beside the three are kept in the value (the caller reads only those it knows).
  const std::string extra_members =
      R"({"name":"N","notes":{"why":"rain"},"direction":{"texture":{"grain":"fine"}},"v":2})";
  auto extra = parse_compile_output(extra_members);
  ASSERT_TRUE(extra) << extra.error().message();
  EXPECT_EQ(*extra, json::parse(extra_members));
}

TEST(ParseCompileOutputTest, EachUnusableReplyGivesItsOneProblem) {
  const struct {
    const char* label;
    std::string reply;
    std::vector<std::string> problems;
  } cases[] = {
      {"no brace",
       "  I can't   help\nwith that.  ",
       {"model output contains no JSON object (no '{') \u2014 output began \"I can't help with "
        "that.\""}},
      {"unterminated",
       R"(Sure: {"name": "x")",
       {"model output has an unterminated JSON object \u2014 output began \"Sure: {\"name\": "
        "\"x\"\""}},
      {"top level not an object: its first object is cut out",
       R"(["x", {"name": "n"}])",
       {"compile output is missing the required 'direction' object \u2014 top-level keys "
        "present: name"}},
      {"empty object", "{}", {"compile output is not a JSON object with a 'direction' key"}},
      {"name and base prompt only",
       R"({"name":"n","base_prompt":"b"})",
       {"compile output is missing the required 'direction' object \u2014 top-level keys "
        "present: base_prompt, name"}},
      {"keys in byte order",
       "{\"b\":1,\"\xC3\xA9t\xC3\xA9\":0,\"B\":2,\"_\":3,\"a\":4}",
       {"compile output is missing the required 'direction' object \u2014 top-level keys "
        "present: B, _, a, b, \xC3\xA9t\xC3\xA9"}},
      {"direction a string",
       with_direction(R"("moody")"),
       {"compile output 'direction' must be a JSON object"}},
      {"direction null",
       with_direction("null"),
       {"compile output 'direction' must be a JSON object"}},
      {"direction a list",
       with_direction("[]"),
       {"compile output 'direction' must be a JSON object"}},
      {"direction empty",
       with_direction("{}"),
       {"direction is empty \u2014 at least one section must be populated"}},
      // The store's checks answer every rule broken, unchanged.
      {"direction breaking two rules",
       with_direction(R"({"environment":{},"color_palette":{"accent":{"hex":"red"}}})"),
       {"color_palette.accent.hex is not a valid #RRGGBB",
        "environment is empty (no locations, atmosphere, or time_of_day)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto parsed = parse_compile_output(c.reply);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(problems(parsed.error()), c.problems);
    EXPECT_STREQ(parsed.error().kind(), "invalid_direction");
  }
}

TEST(ParseCompileOutputTest, InvalidJsonIsFramedWithTheCutText) {
  const struct {
    const char* reply;
    const char* candidate;
  } cases[] = {
      {"{name: 1}", "{name: 1}"},
      // Never closed: cut to the last closing brace, which is what the snippet quotes.
      {"Look: {\"a\": {\"b\":\n\n 1} and more", "{\"a\": {\"b\": 1}"},
      {"{\"direction\": {\"texture\": {}},}", "{\"direction\": {\"texture\": {}},}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto parsed = parse_compile_output(c.reply);
    ASSERT_FALSE(parsed);
    const std::vector<std::string> got = problems(parsed.error());
    ASSERT_EQ(got.size(), 1u);
    const std::string& p = got[0];
    const std::string lead = "compile output is not valid JSON: ";
    const std::string tail = std::string(" \u2014 candidate began \"") + c.candidate + "\"";
    ASSERT_GT(p.size(), lead.size() + tail.size()) << p;
    EXPECT_EQ(p.substr(0, lead.size()), lead) << p;
    EXPECT_EQ(p.substr(p.size() - tail.size()), tail) << p;
  }
}

// A model that answers from a script and records every call it was given.
struct ScriptedModel {
  struct Seen {
    std::vector<json> messages;
    std::string system;
  };
  std::vector<std::expected<std::string, AppError>> replies;
  std::vector<Seen> seen;

  ModelCall call() {
    return [this](std::vector<json> messages,
                  std::string_view system) -> std::expected<std::string, AppError> {
      seen.push_back({std::move(messages), std::string(system)});
      if (seen.size() > replies.size()) return std::unexpected(AppError::config("unscripted call"));
      return replies[seen.size() - 1];
    };
  }
};

json user(std::string content) { return {{"role", "user"}, {"content", std::move(content)}}; }

TEST(CompileWithRetryTest, AGoodFirstReplyMakesOneCall) {
  ScriptedModel model;
  model.replies.emplace_back("```json\n" + with_direction(kGood) + "\n```");
  auto compiled = compile_direction_with_retry(model.call(), "User: a moody film look");
  ASSERT_TRUE(compiled) << compiled.error().message();
  EXPECT_EQ(*compiled, json::parse(with_direction(kGood)));
  ASSERT_EQ(model.seen.size(), 1u);
  EXPECT_EQ(model.seen[0].system, embedded::kCompileSystemPrompt);
  EXPECT_EQ(model.seen[0].messages,
            std::vector<json>{user("Conversation excerpt:\n\nUser: a moody film look")});
}

TEST(CompileWithRetryTest, AnUnusableFirstReplyIsCorrectedOnce) {
  ScriptedModel model;
  const std::string rejected = "  Sure!\n{}\n  ";  // sent back exactly as received
  model.replies.emplace_back(rejected);
  model.replies.emplace_back(with_direction(kGood));
  auto compiled = compile_direction_with_retry(model.call(), "excerpt");
  ASSERT_TRUE(compiled) << compiled.error().message();
  EXPECT_EQ(*compiled, json::parse(with_direction(kGood)));
  ASSERT_EQ(model.seen.size(), 2u);
  EXPECT_EQ(model.seen[0].system, embedded::kCompileSystemPrompt);
  EXPECT_EQ(model.seen[0].messages.size(), 1u);
  EXPECT_EQ(model.seen[1].system, embedded::kCompileRetrySystemPrompt);
  const std::vector<json> expected = {
      user("Conversation excerpt:\n\nexcerpt"),
      {{"role", "assistant"}, {"content", rejected}},
      user("Your previous output was invalid: invalid direction: compile output is not a JSON "
           "object with a 'direction' key. Re-emit ONLY the corrected JSON object \u2014 raw JSON, "
           "no prose, no code fences."),
  };
  EXPECT_EQ(model.seen[1].messages, expected);
}

TEST(CompileWithRetryTest, TheCorrectionQuotesEveryProblemOfTheFirstReply) {
  ScriptedModel model;
  model.replies.emplace_back(
      with_direction(R"({"environment":{},"color_palette":{"dominant":{"hex":"#12"}}})"));
  model.replies.emplace_back(with_direction(kGood));
  ASSERT_TRUE(compile_direction_with_retry(model.call(), "x"));
  ASSERT_EQ(model.seen.size(), 2u);
  EXPECT_EQ(model.seen[1].messages.at(2),
            user("Your previous output was invalid: invalid direction: "
                 "color_palette.dominant.hex is not a valid #RRGGBB; environment is empty (no "
                 "locations, atmosphere, or time_of_day). Re-emit ONLY the corrected JSON object "
                 "\u2014 raw JSON, no prose, no code fences."));
}

TEST(CompileWithRetryTest, TwoUnusableRepliesAnswerTheSecondProblem) {
  ScriptedModel model;
  model.replies.emplace_back("{}");
  model.replies.emplace_back(with_direction(R"("moody")"));
  model.replies.emplace_back(with_direction(kGood));  // never asked for
  auto compiled = compile_direction_with_retry(model.call(), "x");
  ASSERT_FALSE(compiled);
  EXPECT_EQ(problems(compiled.error()),
            std::vector<std::string>{"compile output 'direction' must be a JSON object"});
  ASSERT_EQ(model.seen.size(), 2u);
  EXPECT_EQ(model.seen[1].messages.size(), 3u);
}

TEST(CompileWithRetryTest, AFailedCallIsAnsweredAtOnce) {
  {
    ScriptedModel model;
    model.replies.emplace_back(std::unexpected(AppError::network("connection refused")));
    model.replies.emplace_back(with_direction(kGood));
    auto compiled = compile_direction_with_retry(model.call(), "x");
    ASSERT_FALSE(compiled);
    EXPECT_STREQ(compiled.error().kind(), "network");
    EXPECT_EQ(compiled.error().message(), AppError::network("connection refused").message());
    EXPECT_EQ(model.seen.size(), 1u);
  }
  {
    // The retry's own failure is answered, not the first reply's problem.
    ScriptedModel model;
    model.replies.emplace_back("{}");
    model.replies.emplace_back(std::unexpected(AppError::client(429, "slow down")));
    auto compiled = compile_direction_with_retry(model.call(), "x");
    ASSERT_FALSE(compiled);
    EXPECT_STREQ(compiled.error().kind(), "client");
    EXPECT_EQ(model.seen.size(), 2u);
  }
}

TEST(CompileWithRetryTest, TheExcerptReachesTheModelUnchanged) {
  std::string excerpt = "\n  User: moody film look for the chair shoot\u2026  \n\t";
  excerpt += std::string(200'000, 'x');
  excerpt += "  \n";
  ScriptedModel model;
  model.replies.emplace_back(with_direction(kGood));
  ASSERT_TRUE(compile_direction_with_retry(model.call(), excerpt));
  ASSERT_EQ(model.seen.size(), 1u);
  EXPECT_EQ(model.seen[0].messages.at(0).at("content").get<std::string>(),
            "Conversation excerpt:\n\n" + excerpt);
}

// The prompts line by line: joined by single line feeds, none after the last line.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

TEST(CompilePromptsTest, TheSystemPromptsAreExactlyTheirLines) {
  const std::vector<std::string> first = {
      "You compile creative direction conversations into the canonical Quillmora Direction JSON.",
      "",
      "From the conversation excerpt provided, extract the creative direction being developed and "
      "output ONLY a JSON object with this exact shape:",
      "{",
      "  \"name\": \"<short evocative name for this look, 2-5 words>\",",
      "  \"base_prompt\": \"<one-sentence description of WHAT to generate (the subject/task), not "
      "the style>\",",
      "  \"direction\": {",
      "    \"texture\": { \"grain\", \"film_stock\", \"capture_style\", \"imperfections\", "
      "\"motion_character\" },",
      "    \"lighting\": { \"type\", \"quality\", \"direction\", \"temperature\": { "
      "\"description\", \"kelvin_range\" } },",
      "    \"composition\": { \"depth\", \"framing\", \"perspective\", \"aspect_ratio\", "
      "\"camera_motion\", \"subject_position\" },",
      "    \"environment\": { \"locations\": [], \"atmosphere\", \"time_of_day\" },",
      "    \"color_palette\": { \"dominant\": { \"name\", \"hex\", \"role\" }, \"accent\": { "
      "\"name\", \"hex\", \"role\" } },",
      "    \"subject_direction\": { \"pose\", \"energy\", \"gesture\", \"wardrobe\" },",
      "    \"reference_artists\": []",
      "  }",
      "}",
      "",
      "Rules:",
      "- A conversation may explore several distinct looks. Compile ONLY the most recent look "
      "being developed \u2014 the one under discussion nearest the END of the excerpt. Do not "
      "merge earlier, separate looks into it; use earlier messages only where the user explicitly "
      "carried an element forward.",
      "- The name must distinguish this look from any other look mentioned in the excerpt.",
      "- Omit any branch that the conversation gives no basis for. Never invent specifics that "
      "contradict the conversation.",
      "- All values must be concrete and production-usable, not generic filler.",
      "- aspect_ratio must be one of: 1:1, 4:5, 5:4, 3:4, 4:3, 16:9, 9:16, 2:3, 3:2.",
      "- Color hex values must be formatted as #RRGGBB (with the #).",
      "- kelvin_range must be formatted as NNNN-NNNN (e.g. \"5400-5600\").",
      "- Output raw JSON only. No code fences, no commentary.",
  };
  const std::vector<std::string> retry = {
      "You output ONE raw JSON object and nothing else \u2014 no prose, no markdown code fences, "
      "no commentary before or after.",
      "",
      "The object MUST have this top-level shape:",
      "{\"name\": \"<2-5 words>\", \"base_prompt\": \"<one sentence>\", \"direction\": { ... }}",
      "",
      "The \"direction\" object is REQUIRED and may use only these branches (all optional, but at "
      "least one must be populated):",
      "- \"texture\": "
      "{\"grain\",\"film_stock\",\"capture_style\",\"imperfections\",\"motion_character\"}",
      "- \"lighting\": "
      "{\"type\",\"quality\",\"direction\",\"temperature\":{\"description\",\"kelvin_range\"}}",
      "- \"composition\": "
      "{\"depth\",\"framing\",\"perspective\",\"aspect_ratio\",\"camera_motion\",\"subject_"
      "position\"}",
      "- \"environment\": {\"locations\":[],\"atmosphere\",\"time_of_day\"}",
      "- \"color_palette\": "
      "{\"dominant\":{\"name\",\"hex\",\"role\"},\"accent\":{\"name\",\"hex\",\"role\"}}",
      "- \"subject_direction\": {\"pose\",\"energy\",\"gesture\",\"wardrobe\"}",
      "- \"reference_artists\": []",
      "",
      "Hard rules: aspect_ratio must be one of 1:1, 4:5, 5:4, 3:4, 4:3, 16:9, 9:16, 2:3, 3:2; hex "
      "values are #RRGGBB (with the #); kelvin_range is NNNN-NNNN; omit branches the conversation "
      "gives no basis for; no other keys anywhere.",
  };
  const struct {
    const char* label;
    std::string_view text;
    const std::vector<std::string>& lines;
    std::size_t count;
    std::vector<std::size_t> empty;  // 1-based
  } prompts[] = {
      {"first", embedded::kCompileSystemPrompt, first, 26, {2, 17}},
      {"retry", embedded::kCompileRetrySystemPrompt, retry, 15, {2, 5, 14}},
  };
  for (const auto& p : prompts) {
    SCOPED_TRACE(p.label);
    EXPECT_EQ(p.lines.size(), p.count);
    for (std::size_t n : p.empty) EXPECT_EQ(p.lines.at(n - 1), "") << "line " << n;
    EXPECT_EQ(std::string(p.text), joined(p.lines));
    EXPECT_FALSE(p.text.ends_with('\n'));
    EXPECT_EQ(p.text.find('\r'), std::string_view::npos);
    EXPECT_EQ(p.text.find("\\\""), std::string_view::npos) << "a quote left escaped";
    EXPECT_NE(p.text.find("\u2014"), std::string_view::npos);
    EXPECT_EQ(p.text.find(" - no"), std::string_view::npos) << "a hyphen for the em dash";
  }
}

}  // namespace
}  // namespace zorv::direction
