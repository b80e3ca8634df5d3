// The texts of a compile request (input lines, brand context, user prompt) and the test of a
// compile reply: fences, prose around the object, the last complete object, the repair of a cut
// reply (python's json parses the hand-closed text as the oracle), the required paths and
// their types, and the content of at least two dimensions.

#include "brand_analyzer/expert_chain.hpp"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "brand_analyzer/brand_records.hpp"
#include "support/python_oracle.hpp"

namespace zorv::brand_analyzer {
namespace compile_reply_test {

using Json = nlohmann::json;
using Strings = std::vector<std::string>;

// ---- request texts

TEST(CompileRequestTexts, InputLinesListTheFilledClientFieldsTrimmed) {
  BrandInput input;
  input.name = "  Northwind ";
  input.website = "  https://northwind.test ";
  // A value of spaces alone counts as not filled in, so it gives no line, just like the empty
  // twitter field below.
  input.instagram = "   ";
  input.tiktok = "@nw";
  input.twitter = "";
  input.youtube = "nwtv";
  input.linkedin = "northwind-co";
  input.facebook = "northwind";
  input.audience = "\tcommuters\n";
  input.positioning = "the calm crossing";
  input.notes = "no gulls";
  input.image_paths = Strings{"/refs/1.jpg"};
  // The vector starts with one entry to show that push_input_sections appends to the caller's
  // lines and does not clear them.
  Strings lines = {"kept"};
  push_input_sections(lines, input);
  // The name, LinkedIn, Facebook and the image paths are filled as well but have no line here, so
  // the exact list also guards against new lines slipping into the request. Tabs and newlines
  // around the audience are trimmed like spaces.
  EXPECT_EQ(lines, (Strings{"kept", "Website: https://northwind.test", "TikTok: @nw", "YouTube: nwtv",
                            "Target audience (from the client): commuters",
                            "Positioning / what makes them different (from the client): the calm crossing",
                            "Additional notes: no gulls"}));
  input.pinterest = " pins ";
  lines.clear();
  push_input_sections(lines, input);
  // Website, TikTok and YouTube take places 0 to 2, so Pinterest must come straight after YouTube
  // and before the audience line.
  EXPECT_EQ(lines[3], "Pinterest: pins");
}

TEST(CompileRequestTexts, ContextAndPromptSections) {
  BrandInput input;
  input.name = "";
  input.instagram = " @nw ";
  const Strings products = {"/products/ferry-pass", "/collections/summer"};
  // The name line is written even when the name is empty, with its trailing space. An empty
  // research text, a missing image analysis and an empty page list each leave their section out,
  // heading included.
  EXPECT_EQ(BrandAnalyzer::brand_context(input, "", std::nullopt, {}), "Brand name: \n\nInstagram: @nw");
  // An image analysis that is present but empty is left out just like a missing one. The collected
  // pages come before the research summary, one per line in the order given.
  EXPECT_EQ(BrandAnalyzer::brand_context(input, "Runs ferries.", std::string_view(""), products),
            "Brand name: \n\nInstagram: @nw\n\n"
            "Product/collection pages auto-collected from the site (infer the product range, "
            "categories and naming from these):\n/products/ferry-pass\n/collections/summer\n\n"
            "Website research summary:\nRuns ferries.");

  input.name = "Northwind";
  const std::string body =
      "Brand name: Northwind\n\nInstagram: @nw\n\nWebsite research summary:\nRuns ferries.\n\n"
      "Visual analysis of brand images:\nNavy and white.";
  const Strings none;
  const Strings gaps = {"photography", "tone_of_voice"};
  // No focus list and a focus list with nothing in it must mean the same thing: the plain prompt
  // for a full analysis. Without the second case an empty list could produce a focus paragraph
  // that names no dimension.
  for (const auto& focus : {std::optional<std::span<const std::string>>(),
                            std::optional<std::span<const std::string>>(none)}) {
    EXPECT_EQ(BrandAnalyzer::build_user_prompt(input, "Runs ferries.", "Navy and white.", {}, focus),
              "Analyze this brand and produce a Brand Identity JSON.\n\n" + body +
                  "\n\nReturn ONLY the JSON object.");
  }
  // A filled focus list adds one paragraph between the context and the closing instruction. The
  // dimension names are joined with a comma and a space in list order, and the rest of the prompt
  // is the same as above.
  EXPECT_EQ(
      BrandAnalyzer::build_user_prompt(input, "Runs ferries.", "Navy and white.", {}, gaps),
      "Analyze this brand and produce a Brand Identity JSON.\n\n" + body +
          "\n\nIMPORTANT \u2014 this brand already has a partial profile. Focus your analysis ONLY on "
          "these missing or weak dimensions: photography, tone_of_voice. Prioritise producing "
          "strong, specific facts for those. Do not restate dimensions that are already well "
          "covered. It is completely fine to leave a dimension blank if it genuinely requires "
          "information the user or client must provide \u2014 do not invent or guess to fill every "
          "gap.\n\nReturn ONLY the JSON object.");
}

// ---- compile replies

// Every required path, content in all eight dimensions, then an optional section last.
const std::string kFull = R"({
  "who": {"background": "Ferry line since 1921", "working_on_now": "Electric boats",
          "recent_projects": ["Harbour app"], "details": ["Family owned"]},
  "brand_info": {"name": "Northwind", "tagline": "Cross calm", "category": "Transport",
                 "positioning": "Calm crossings", "vision": "Quiet seas", "mission": "Move people",
                 "origin_story": "One boat"},
  "brand_values": {"core_values": ["Care"], "brand_promise": "On time",
                   "differentiators": ["Quiet"], "non_negotiables": ["Safety"]},
  "target_audience": {"demographics": {"age_range": "25-60", "gender": "any", "income_level": "mid"},
                      "psychographics": {"lifestyle": "Commuters", "values": ["Time"],
                                         "behavior": "Daily"}},
  "tone_of_voice": {"personality_traits": ["Warm"], "communication_style": "Plain",
                    "avoid": ["Hype"], "tone_dos": ["Be brief"], "tone_donts": ["Shout"],
                    "language_register": "informal"},
  "visual_identity": {"color_system": {"primary_colors": ["#002b5c"], "secondary_colors": ["#ffffff"],
                                       "color_usage_rules": "Navy leads"},
                      "logo": {"usage": "Clear space"}},
  "photography": {"style": {"keywords": ["sea"], "camera_feel": "Steady", "pose_guidelines": "Natural",
                            "casting_attitude": "Real people"},
                  "technical": {"lighting": "Soft", "contrast": "Low", "color_grading": "Cool"}},
  "brand_behavior": {"do_dont": {"visual_dos": ["Horizon level"], "visual_donts": ["Tilt"],
                                 "copy_dos": ["Short"], "copy_donts": ["Jargon"]}},
  "compliance": {"notes": "Use the mark", "claims": ["Quietest", "Greenest"]}
})";

// The full text with `from` replaced by `to` (which must be there).
std::string edited(const std::string& from, const std::string& to, std::string text = kFull) {
  // Only the first occurrence is replaced, so `from` has to be long enough to be unique or to come
  // first in the text. It must also match the line breaks and indentation of kFull exactly.
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // The expectation above reports a missing text but does not stop the function, and replace()
  // throws when its position is past the end.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}
// The full text cut just after `marker`.
std::string cut_after(const std::string& marker) {
  // The marker itself is kept, and its first occurrence counts. A case chooses where the reply
  // breaks off by the last characters of its marker.
  const std::size_t at = kFull.find(marker);
  EXPECT_NE(at, std::string::npos) << marker;
  return kFull.substr(0, at + marker.size());
}

// Every required value blank ("", [], "NULL") except those of the dimensions named.
std::string content_only_in(const Strings& dimensions) {
  Json value = Json::parse(kFull);
  for (const CompilePath& path : BRAND_COMPILE_REQUIRED_PATHS) {
    // The named dimensions keep their values from kFull. The others keep the right types but lose
    // their content, so the type check still passes and only the content count can reject the
    // result.
    if (std::find(dimensions.begin(), dimensions.end(), path.dimension()) != dimensions.end()) continue;
    Json* node = &value;
    // Walks a path one segment at a time: for "a/b/c" the node moves to a, then b, then c, and
    // `rest` shrinks from "a/b/c" to "b/c" to "c" to nothing.
    for (std::string_view rest = path.path; !rest.empty();) {
      const std::size_t slash = rest.find('/');
      node = &(*node)[std::string(rest.substr(0, slash))];
      // The last segment has no slash, and npos + 1 wraps to 0, so without this test substr would
      // return the same segment again and the loop would never end.
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    *node = path.array ? Json::array({"", " null "}) : Json("NULL");
  }
  // The loop blanks required paths only. These three are optional, so their content is removed
  // outright to keep it from counting towards a dimension that should be blank.
  value.erase("compliance");
  value["visual_identity"].erase("logo");
  value["tone_of_voice"].erase("language_register");
  return value.dump();
}

TEST(UsableBrandCompile, FencesProseAndTheLastCompleteObject) {
  const Json full = Json::parse(kFull);
  struct Case {
    const char* name;
    std::string reply;
  };
  // Each reply wraps the same compile in different surroundings, and each has to yield exactly
  // that compile. In the last case two complete objects stand side by side and the later one wins
  // over the small draft.
  const Case found[] = {
      {"bare", kFull},
      {"json fence with its closing fence", "  ```json\n" + kFull + "\n```  "},
      {"plain fence with its closing fence", "```\n" + kFull + "\n```"},
      {"opening fence only (from the first brace)", "```json\n" + kFull},
      {"a sentence before", "Here is the brand identity JSON:\n" + kFull},
      {"commentary after (the last complete object)",
       "Sure! " + kFull + "\n\nNote: I inferred the \"tagline\" from the site."},
      {"inside an array (its last complete object)", "[" + kFull + "]"},
      {"an earlier small object, then the compile", "{\"draft\": true}\n" + kFull},
  };
  for (const Case& c : found) {
    SCOPED_TRACE(c.name);
    const auto compile = usable_brand_compile(c.reply);
    ASSERT_TRUE(compile);
    // The comparison is between parsed values, so spacing and the order of members play no part.
    EXPECT_EQ(*compile, full);
  }
}

TEST(UsableBrandCompile, TheSchemaAndTheContentDecide) {
  struct Case {
    const char* name;
    std::string reply;
    bool usable;
  };
  // Each case but one has to be refused. The edits keep the text valid JSON, so the schema decides
  // and not the parser: "do_dont" becomes an array while the added member "x" takes over its
  // opening brace. The accepted case sits on the border, since content in one dimension fails and
  // content in two is enough.
  const Case cases[] = {
      {"no who", edited(R"("who": {"background": "Ferry line since 1921", "working_on_now": "Electric boats",
          "recent_projects": ["Harbour app"], "details": ["Family owned"]},)", ""), false},
      {"a null string", edited(R"("tagline": "Cross calm")", R"("tagline": null)"), false},
      {"a number for a string", edited(R"("age_range": "25-60")", R"("age_range": 25)"), false},
      {"a string for an array", edited(R"("keywords": ["sea"])", R"("keywords": "sea")"), false},
      {"an intermediate value no object", edited(R"("do_dont": {)", R"("do_dont": [], "x": {)"), false},
      {"every value empty or null", content_only_in({}), false},
      {"content in one dimension", content_only_in({"photography"}), false},
      {"content in exactly two dimensions", content_only_in({"who", "brand_behavior"}), true},
      {"an empty object", "{}", false},
      {"no object at all", "I could not find enough about this brand.", false},
      // The scan's last complete object is the one after the compile.
      {"commentary holding braces", kFull + " (see {notes})", false},
      // The first candidate that is a non-empty object decides, even when it fails.
      {"a wrapped compile", "{\"brand\": " + kFull + "}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(usable_brand_compile(c.reply).has_value(), c.usable);
  }
}

TEST(UsableBrandCompile, ACutReplyIsClosedAsByHand) {
  // This string is the last value before "claims" in the closing section. A cut after the name
  // "claims" has to drop that name and the comma before it, so the hand-closed text ends here plus
  // two braces, one for the section and one for the whole object.
  const std::string body_end = R"("Use the mark")";
  struct Case {
    const char* name;
    std::string cut;
    std::string hand_closed;
  };
  // The cuts fall at the optional section at the end, so the required paths are complete and the
  // repaired text can be accepted. A string cut in the middle keeps what arrived: "Gree" stays as
  // the second claim, followed by a quote, a bracket and two braces.
  const Case cases[] = {
      {"after a member name and its colon", cut_after(R"("claims":)"),
       cut_after(body_end) + "}}"},
      {"after a colon with spaces after it", cut_after(R"("claims":)") + "  \n",
       cut_after(body_end) + "}}"},
      {"inside a string", cut_after(R"("notes": "Use the m)"), cut_after(R"("notes": "Use the m)") + "\"}}"},
      {"inside an array", cut_after(R"(["Quietest", "Gree)"), cut_after(R"(["Quietest", "Gree)") + "\"]}}"},
      {"after a comma in an array", cut_after(R"(["Quietest",)"), cut_after(R"(["Quietest")") + "]}}"},
      {"after a whole section and its comma", cut_after(R"("Jargon"]}},)"),
       cut_after(R"("Jargon"]}})") + "}"},
      {"fenced and cut", "```json\n" + cut_after(R"("notes": "Use)"), cut_after(R"("notes": "Use)") + "\"}}"},
  };
  std::string oracle_input;
  // Each text is encoded as a JSON string, which escapes its line breaks and keeps one case on one
  // input line. The script therefore decodes twice, first to get the text back and then to parse
  // it.
  for (const Case& c : cases) oracle_input += Json(c.hand_closed).dump() + "\n";
  const std::string parsed = test::python_oracle(
      "import json, sys\n"
      "for line in sys.stdin:\n"
      "    print(json.dumps(json.loads(json.loads(line)), ensure_ascii=False))\n",
      oracle_input);
  // The script prints one line per input line, so the results are read back in the order of the
  // cases.
  std::istringstream lines(parsed);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    const auto compile = usable_brand_compile(c.cut);
    ASSERT_TRUE(compile);
    EXPECT_EQ(*compile, Json::parse(line));
  }
  EXPECT_EQ(close_cut_off_object(R"({"a": {"b": 1, "c":)"), R"({"a": {"b": 1}})");
  // The dropped member was the only one, so there is no comma to remove and an empty object is
  // left.
  EXPECT_EQ(close_cut_off_object(R"({"a":)"), R"({})");
  // The escaped quote does not end the string, so the brace, the bracket and the comma after it
  // are text and change no nesting. Only one quote and one brace are added.
  EXPECT_EQ(close_cut_off_object(R"({"a": "x\"}], \)"), R"({"a": "x\"}], \"})")
      << "brackets inside a string and an escape at the cut";
}

}  // namespace compile_reply_test
}  // namespace zorv::brand_analyzer
