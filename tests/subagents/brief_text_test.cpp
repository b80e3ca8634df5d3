// Brief text: normalisation and clone detection, generic-clone removal, specialised prompts, and
// the review agent's task text and answer.
#include "subagents/brief_text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "subagents/roles.hpp"

namespace zorv::subagents {
namespace {

// Exactly 80 characters, the length the clone check compares, and short enough to appear uncut in
// a specialised prompt, which shortens the brief at 240.
const std::string kBrief =
    "Design a spring campaign for the Lisbon flagship store with bold outdoor posters";

TEST(BriefText, NormalizeBriefText) {
  struct Row {
    std::string in;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"  Make   A\tBold\n\nPoster  ", "make a bold poster"},
      {"@ZORV  Make   A\tBold\n\nPoster  ", "make a bold poster"},
      {"@ZORV@ZORV hi", "hi"},
      {"hi @ZORV there", "hi @zorv there"},
      {"@zorv Hi", "@zorv hi"},  // the marker is case-sensitive
      {"   ", ""},
      {"\u00C9T\u00C9\u3000Caf\u00C9", "\u00C9t\u00C9 caf\u00C9"},  // ideographic space splits
  };
  for (const auto& r : rows) EXPECT_EQ(normalize_brief_text(r.in), r.want) << r.in;
}

// Both texts are normalised before they are compared. Long texts count as clones when their first
// 80 bytes agree, whatever follows; a short brief needs more than a shared beginning, as the
// 39-character rows show.
TEST(BriefText, PromptIsBriefClone) {
  const std::string b39(39, 'x');
  // Exactly the compared length: tails of p and q after it still make a clone, while a p as the
  // 80th byte in place of an a does not.
  const std::string head80 = std::string(80, 'a');
  // The 80-byte cut falls inside a two-byte character and moves down to 79.
  const std::string split_a = std::string(79, 'a') + "\u00E9" + std::string(20, 'b');
  // Differs from split_a only in the tail after the two-byte character, past the cut, so the pair
  // counts as a clone.
  const std::string split_b = std::string(79, 'a') + "\u00E9" + std::string(20, 'c');
  struct Row {
    std::string prompt;
    std::string brief;
    bool want;
  };
  // The last two rows hold the rule for empty text: a prompt with nothing left after normalising
  // is no clone, even when the brief is the same marker and also becomes empty.
  const std::vector<Row> rows = {
      {"  DESIGN a spring   campaign for the lisbon flagship store with bold outdoor posters ",
       kBrief, true},
      {b39, b39, true},
      {b39 + "y", b39 + "z", false},
      {b39.substr(0, 38) + "q", b39, false},
      {head80 + std::string(20, 'p'), head80 + std::string(20, 'q'), true},
      {std::string(79, 'a') + "p" + std::string(20, 'z'), head80 + std::string(20, 'z'), false},
      {split_a, split_b, true},
      {b39 + " and more words", b39, false},
      {"", kBrief, false},
      {"@ZORV", "@ZORV", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(prompt_is_brief_clone(r.prompt, r.brief), r.want) << r.prompt << " / " << r.brief;
  }
}

// A name is generic when it is just the role, or the role followed by "agent", without regard to
// case. For each role the first generic entry stays and later ones go; entries with a name of
// their own stay in place, repeated or not.
TEST(BriefText, CollapseGenericClones) {
  const auto entry = [](std::string name, std::string role) {
    return PlanEntry{std::move(name), std::move(role), "p", std::nullopt};
  };
  struct Row {
    const char* label;
    std::vector<PlanEntry> in;
    std::vector<std::string> kept_names;
  };
  // In "generic repeats" the role " Board " matches "board" once trimmed and lower-cased. In "own
  // names repeat freely" the entry named board survives, because the two Hero layout entries
  // before it share its role but are not generic. In "roles kept apart" the looks entry does not
  // use up the place of the board one, and "Looks agent" falls to the earlier "looks".
  const std::vector<Row> rows = {
      {"generic repeats",
       {entry("Board agent", "board"), entry("board", "board"), entry("Board agent", " Board ")},
       {"Board agent"}},
      {"own name stays",
       {entry("Board agent", "board"), entry("board", "board"), entry("Board agent", "board"),
        entry("Hero layout", "board")},
       {"Board agent", "Hero layout"}},
      {"own names repeat freely",
       {entry("Hero layout", "board"), entry("Hero layout", "board"), entry("board", "board")},
       {"Hero layout", "Hero layout", "board"}},
      {"roles kept apart",
       {entry("looks", "looks"), entry("Board Agent", "board"), entry("Looks agent", "looks")},
       {"looks", "Board Agent"}},
      {"empty", {}, {}},
  };
  for (const auto& r : rows) {
    std::vector<std::string> names;
    for (const auto& e : collapse_generic_clones(r.in)) names.push_back(e.name);
    EXPECT_EQ(names, r.kept_names) << r.label;
  }
}

// Prompts are rewritten only when at least two entries copy the brief. Each copy then becomes the
// brief, a colon, the focus text of its role and a full stop, so the agents no longer receive the
// same task; entries with their own prompt are untouched.
TEST(BriefText, SpecializeClonedPrompts) {
  const std::string long_brief = std::string(300, 'w');
  const auto entry = [](std::string role, std::string prompt) {
    // Elements of a braced initialiser are evaluated left to right, so "n-" + role reads the role
    // before it is moved from. The order of the fields matters here.
    return PlanEntry{"n-" + role, std::move(role), std::move(prompt), std::nullopt};
  };
  struct Row {
    const char* label;
    std::string brief;
    std::vector<PlanEntry> in;
    std::vector<std::string> want_prompts;
  };
  // In the first row the third prompt has extra spaces around the brief and still counts as a
  // copy; the new prompt is built from the brief, not from the padded text. In the last row 300
  // characters become 240 plus the ellipsis, and the focus text is added after that cut, so it is
  // kept whole.
  const std::vector<Row> rows = {
      {"two clones of three",
       kBrief,
       {entry(" Looks ", kBrief), entry("board", "Lay out the hero grid"),
        entry("shotlist", "  " + kBrief + " ")},
       {kBrief + ": " + std::string(role_focus("looks")) + ".", "Lay out the hero grid",
        kBrief + ": " + std::string(role_focus("shotlist")) + "."}},
      {"one clone only",
       kBrief,
       {entry("looks", kBrief), entry("board", "Lay out the hero grid"), entry("shotlist", "x")},
       {kBrief, "Lay out the hero grid", "x"}},
      {"single entry",
       kBrief,
       {entry("looks", kBrief)},
       {kBrief}},
      {"brief cut to 240",
       long_brief,
       {entry("looks", long_brief), entry("board", long_brief)},
       {std::string(240, 'w') + "…: " + std::string(role_focus("looks")) + ".",
        std::string(240, 'w') + "…: " + std::string(role_focus("board")) + "."}},
  };
  for (const auto& r : rows) {
    const auto out = specialize_cloned_prompts(r.in, r.brief);
    // Must stop the test on a mismatch, since the loop uses one index for the output, the input
    // and the wanted prompts.
    ASSERT_EQ(out.size(), r.in.size()) << r.label;
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].prompt, r.want_prompts[i]) << r.label << " #" << i;
      EXPECT_EQ(out[i].name, r.in[i].name) << r.label;
      // The role " Looks " finds its focus text through trimming and lower-casing, but the entry
      // itself must come back with the role as it was given.
      EXPECT_EQ(out[i].role, r.in[i].role) << r.label;
    }
  }
}

TEST(BriefText, RefinePromptListsReportsAndContract) {
  const AgentSpec a{"agent-1", "Hero", "board", "", "", std::nullopt};
  const AgentSpec b{"agent-2", "Looks team", "looks", "", "", std::nullopt};
  AgentReport ra;
  ra.status = "done";
  ra.summary = "  placed the hero  ";
  AgentReport rb;
  rb.status = "error";
  // Only whitespace, so nothing is left after trimming and the report line reads "(no summary)".
  // The other summary checks that padding around real text is removed.
  rb.summary = " \n ";
  const std::string text = refine_prompt("the brief", {{a, ra}, {b, rb}}, "[{\"id\":\"n1\"}]");
  EXPECT_TRUE(text.starts_with(
      "You are the review agent of a parallel design session on one Zorv board, running the final "
      "REFINE wave. The brief was:\n\nthe brief\n\nThe designer agents report:\n"
      "- Hero (role: board, done): placed the hero\n"
      "- Looks team (role: looks, error): (no summary)\n\n"
      "Layout snapshot of the nodes they claimed (JSON):\n[{\"id\":\"n1\"}]\n\nUse your read tools"));
  // This part tells the agent which JSON to answer with. Its "summary", "fixes" and "agent" keys
  // are the ones parse_refine_output reads, so a renamed key has to change in both places.
  EXPECT_NE(text.find("no prose:\n{\"summary\": \"concise session review, under 150 words\", "
                      "\"fixes\": [{\"agent\": \"<the agent's exact name>\""),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("\"fixes\": [] when the board is coherent."));
}

// The answer may have prose around its JSON: the object is sought between the first opening and
// the last closing brace. When none can be read, the whole trimmed answer becomes the summary and
// there are no fixes. Fixes come back keyed by agent id, whether the answer gave the id or the
// name.
TEST(BriefText, ParseRefineOutput) {
  const std::vector<AgentSpec> team = {
      {"agent-1", "Hero Layout", "board", "", "", std::nullopt},
      {"agent-2", "Looks", "looks", "", "", std::nullopt},
  };
  const std::string fix500(500, 'f');
  using Fixes = std::vector<std::pair<std::string, std::string>>;
  struct Row {
    const char* label;
    std::string answer;
    std::optional<std::string> summary;
    Fixes fixes;
  };
  // In the "first fix per agent wins" row, the empty fix for agent-2 is dropped without using up
  // that agent's turn, so "first", given under the name looks, is taken and "second" is ignored.
  // The bare 7 and the numeric fix 3 are skipped without spoiling the rest. Names match in any
  // case, ids only exactly. In the last row a summary that is not a string is left out, yet the
  // fixes are still read.
  const std::vector<Row> rows = {
      {"no object", "  The board looks fine.  ", "The board looks fine.", {}},
      {"empty", "   ", std::nullopt, {}},
      {"brace order reversed", "} then {", "} then {", {}},
      {"not json", "{not json}", "{not json}", {}},
      {"prose around",
       "Here: {\"summary\": \" ok \", \"fixes\": [{\"agent\": \"HERO LAYOUT\", \"fix\": \" move "
       "up \"}]} done",
       "ok",
       {{"agent-1", "move up"}}},
      {"first fix per agent wins; unknown and empty dropped",
       "{\"fixes\": [{\"agent\": \"nobody\", \"fix\": \"x\"}, {\"agent\": \"agent-2\", \"fix\": "
       "\"\"}, {\"agent\": \"looks\", \"fix\": \"first\"}, {\"agent\": \"agent-2\", \"fix\": "
       "\"second\"}, 7, {\"agent\": \"hero layout\", \"fix\": 3}]}",
       std::nullopt,
       {{"agent-2", "first"}}},
      {"id matches exactly only", "{\"fixes\": [{\"agent\": \"AGENT-1\", \"fix\": \"x\"}]}",
       std::nullopt, {}},
      {"fix cut to 300",
       "{\"summary\": 5, \"fixes\": [{\"agent\": \"Looks\", \"fix\": \"" + fix500 + "\"}]}",
       std::nullopt,
       {{"agent-2", std::string(300, 'f') + "…"}}},
  };
  for (const auto& r : rows) {
    const auto out = parse_refine_output(r.answer, team);
    EXPECT_EQ(out.summary, r.summary) << r.label;
    EXPECT_EQ(out.fixes, r.fixes) << r.label;
  }
  // With an empty team no agent name can match, so the fix is dropped while the summary is still
  // returned.
  const auto no_team = parse_refine_output(
      "{\"summary\": \"s\", \"fixes\": [{\"agent\": \"Looks\", \"fix\": \"x\"}]}", {});
  EXPECT_EQ(no_team.summary, std::optional<std::string>("s"));
  EXPECT_TRUE(no_team.fixes.empty());
}

TEST(BriefText, ParseRefineOutputDeepOrHugeIsRawReview) {
  const std::vector<AgentSpec> team = {{"agent-1", "Hero", "board", "", "", std::nullopt}};
  // Nested far past the parser's limit: must come back as text, not overflow the stack.
  const std::string deep = std::string(200000, '{') + std::string(200000, '}');
  const auto d = parse_refine_output(deep, team);
  // The raw fallback returns the answer whole; the 300-character limit applies to fixes only.
  EXPECT_EQ(d.summary, std::optional<std::string>(deep));
  EXPECT_TRUE(d.fixes.empty());

  // A valid object padded past the size cap is not parsed.
  std::string huge = "{\"summary\": \"s\", \"fixes\": [{\"agent\": \"Hero\", \"fix\": \"x\"}]}";
  // The closing full stop keeps the padding from being trimmed off the end. The object itself is
  // tiny, so the cap has to be measured on the whole answer and not on the part between the
  // braces.
  huge += std::string(kMaxRefineAnswerBytes, ' ') + ".";
  const auto h = parse_refine_output(huge, team);
  EXPECT_TRUE(h.fixes.empty());
  ASSERT_TRUE(h.summary.has_value());
  EXPECT_TRUE(h.summary->ends_with("}" + std::string(kMaxRefineAnswerBytes, ' ') + "."));
}

}  // namespace
}  // namespace zorv::subagents
