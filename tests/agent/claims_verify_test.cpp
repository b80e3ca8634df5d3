/*
 * Checks what happens to a reply when its claims are set against the tool outcomes of the turn.
 * The checker lists claims without a matching successful outcome; settling picks the draft or a
 * revised text, rewrites such claims into honest lines and replaces em dashes in prose. Further
 * tests cover the messages that ask for a revision and the wording of the honest lines. Outcomes
 * are built by hand in each case, so an empty list stands for a turn in which no tool ran.
 */
#include "agent/claims_verify.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace zorv::agent {
namespace {

ToolOutcome success(std::string server, std::string tool, std::string_view result) {
  return ToolOutcome::ok_with_result(std::move(server), std::move(tool), result);
}

// Builds the result text of a board send. Each placed entry gets an id of its own, so
// sent_to_board("F", 3) reports three different items: item0, item1 and item2.
std::string sent_to_board(std::string_view file, int items) {
  nlohmann::json placed = nlohmann::json::array();
  for (int i = 0; i < items; ++i) placed.push_back({{"boardItemId", "item" + std::to_string(i)}});
  return nlohmann::json{{"fileId", file}, {"placed", placed}}.dump();
}

TEST(ClaimsVerify, Verdicts) {
  // Nine different sentences, because a repeated one is reported once and would not reach the
  // limit of eight claims.
  std::string nine;
  for (const char* n : {"one", "two", "three", "four", "five", "six", "seven", "eight", "nine"}) {
    nine += std::string("I saved board ") + n + ". ";
  }
  const ToolOutcome look_changed = success("zorv-design", "update_look", R"({"changed":["x"]})");
  struct Case {
    std::string name;
    std::string reply;
    std::vector<ToolOutcome> outcomes;
    std::string request;
    std::vector<Claim> claims;
  } cases[] = {
      {"empty reply", "", {}, "save the board", {}},
      {"white-space reply", " \n\t ", {}, "save the board", {}},
      {"a recap is not checked", "I saved the board. I pinned 6 images.", {},
       "Write a short recap of what landed", {}},
      {"a question, a plan and the past", "Shall I save it? I'll save the board. It was saved earlier.",
       {}, "save the board", {}},
      {"unsupported look", "I saved the look and pinned it.", {}, "",
       {{"I saved the look and pinned it.", "look"}}},
      {"supported look", "I updated the look.", {look_changed}, "", {}},
      {"board and look, look supported", "I updated the board and the look.", {look_changed},
       "update the board and the look", {{"I updated the board and the look.", "board"}}},
      {"the same sentence twice", "I saved the board. I saved the board.", {}, "",
       {{"I saved the board.", "board"}}},
      {"nine claims give eight",
       nine,
       {},
       "",
       {{"I saved board one.", "board"},
        {"I saved board two.", "board"},
        {"I saved board three.", "board"},
        {"I saved board four.", "board"},
        {"I saved board five.", "board"},
        {"I saved board six.", "board"},
        {"I saved board seven.", "board"},
        {"I saved board eight.", "board"}}},
      {"Done. claims the request's classes", "Done.", {}, "make a mood board",
       {{"Done.", "board"}, {"Done.", "mood"}}},
      {"code and action blocks are not prose",
       "Use `I saved the board`.\n<action>I saved the look.</action>", {}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Verdict v = check_reply_for_request(c.reply, c.outcomes, c.request);
    EXPECT_EQ(v.claims, c.claims);
    EXPECT_EQ(v.verified(), c.claims.empty());
  }
}

// Placements are settled by number. With 6 claimed, 3 placed and 6 requested, 6 - 3 leaves a
// remainder of 3 to name. With 8 requested the claim and the request disagree, so the line names
// no remainder. A draft that claims just the 3 placed passes unchanged.
TEST(ClaimsVerify, Settling) {
  const ToolOutcome look_changed = success("zorv-design", "update_look", R"({"changed":["x"]})");
  const ToolOutcome three_placed =
      success("zorv-media", "inspo_send_to_board", sent_to_board("F", 3));
  struct Case {
    std::string name;
    std::string draft;
    // No text, blank text and text with a tool call all fall back to the draft, and a draft that
    // carries an action block is kept whatever the revision says. Otherwise the revised text is
    // trimmed and checked like a draft, so its own unsupported claims are rewritten too.
    std::optional<std::string> revised;
    std::vector<ToolOutcome> outcomes;
    std::string request;
    // The honest line takes the place of the claim's own bytes, so the joins matter: it ends in a
    // comma before a lower-case "and" or "however" and in a full stop before "And". When the reply
    // already states the same doubt, the claim is removed and not replaced, which is why one
    // expected text starts with a blank.
    std::string settled;
  } cases[] = {
      {"verified draft stays", "I couldn't save the board.", std::nullopt, {}, "save the board",
       "I couldn't save the board."},
      {"unsupported look", "I saved the look and pinned it.", std::nullopt, {}, "",
       "I couldn't confirm the look changes."},
      {"blank revised text is not used", "I saved the look.", " \n ", {}, "",
       "I couldn't confirm the look changes."},
      {"confirmed and unconfirmed labels", "Great news. I updated the board and the look. Enjoy!",
       std::nullopt, {look_changed}, "update the board and the look",
       "Great news. The look changes are confirmed. I couldn't confirm the board changes. Enjoy!"},
      {"comma before and", "I saved the board; and the look is next.", std::nullopt, {}, "",
       "I couldn't confirm the board changes, and the look is next."},
      {"comma before however", "I saved the board.\n  however the rest is pending.", std::nullopt,
       {}, "", "I couldn't confirm the board changes,\n  however the rest is pending."},
      {"no comma before And", "I saved the board. And then I left.", std::nullopt, {}, "",
       "I couldn't confirm the board changes. And then I left."},
      {"uncertainty already stated after", "I saved the board. I couldn't confirm the board changes.",
       std::nullopt, {}, "", " I couldn't confirm the board changes."},
      {"uncertainty already stated before",
       "Sadly I couldn't confirm the board changes.\n\nI saved the board.", std::nullopt, {}, "",
       "Sadly I couldn't confirm the board changes."},
      {"other uncertainty is kept", "I couldn't find the look. I saved the board.", std::nullopt,
       {}, "", "I couldn't find the look. I couldn't confirm the board changes."},
      {"action draft ignores the revised text",
       "I saved the board.\n<action>{\"op\":\"pin\"}</action>", "All done: the board is saved.", {},
       "", "These changes are awaiting confirmation from the app.\n<action>{\"op\":\"pin\"}</action>"},
      {"revised text with a tool call is not used", "I saved the board.",
       "<tool_call>x</tool_call> I saved the board.", {}, "",
       "I couldn't confirm the board changes."},
      {"revised text is trimmed and used", "I saved the board.",
       "  I couldn't save the board — sorry.  \n", {}, "", "I couldn't save the board, sorry."},
      {"revised text is checked too", "I saved the board.", "I saved the look.", {}, "",
       "I couldn't confirm the look changes."},
      {"em dash in code stays, in prose goes", "Here is `a — b`— enjoy —", std::nullopt, {}, "",
       "Here is `a — b`, enjoy, "},
      {"em dash between words", "a—b and a — b and a —\nb", std::nullopt, {}, "",
       "a, b and a, b and a,\nb"},
      {"placements short of the request", "I added 6 images to the board.", std::nullopt,
       {three_placed}, "Add 6 images to the board",
       "Confirmed 3 images added to the board. I couldn't confirm the remaining 3."},
      {"placements short of another count", "I added 6 images to the board.", std::nullopt,
       {three_placed}, "Add 8 images to the board",
       "Confirmed 3 images added to the board. I couldn't confirm the full requested placement."},
      {"placements as claimed", "I added 3 images to the board.", std::nullopt, {three_placed},
       "Add 3 images to the board", "I added 3 images to the board."},
      {"board total", "Your board now holds 12 images.", std::nullopt, {}, "Add 12 images",
       "I couldn't confirm the board's total image count."},
      {"mood board label", "Done, the moodboard is built.", std::nullopt, {}, "",
       "I couldn't confirm the mood board changes."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(settle_for_request(c.draft, c.revised, c.outcomes, c.request), c.settled);
  }
}

// Multi-byte text on both sides of the claim makes a wrong byte offset visible, since it would
// shift the line or cut a character in two.
TEST(ClaimsVerify, ReplacementKeepsOtherBytesAndUtf8) {
  struct Case {
    std::string before;  // copied unchanged
    std::string claim;   // replaced
    std::string after;   // copied unchanged
  } cases[] = {
      {"東京のボード。\n", "I saved the board.", " Voir https://exemple.fr/café\nΤέλος."},
      {"Voir https://exemple.fr/é\n", "I saved the board.", "\nhttps://x.fr/日本"},
      {"[lien](https://x.fr/(é)) \n", "I saved the board!", " — [ü](ö) `ß—`"},
      {"Привет.\n", "I saved the board.", "\n🙂 Готово."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before + c.claim + c.after);
    const std::string out = replace_unverified_claims(c.before + c.claim + c.after, {}, "");
    EXPECT_TRUE(text::is_valid_utf8(out));
    // The offsets below count from the end of this prefix, so the test stops here if the prefix
    // differs.
    ASSERT_TRUE(out.starts_with(c.before)) << out;
    const std::string line = "I couldn't confirm the board changes.";
    const std::string tail = out.substr(c.before.size() + line.size());
    EXPECT_EQ(out.substr(c.before.size(), line.size()), line);
    // Em dashes in prose are replaced in the same pass, so the expected tail goes through the same
    // function; the third row has one dash in prose and one inside code.
    EXPECT_EQ(tail, without_em_dashes(c.after));
  }
  // A clause ending in a URL whose last character is multi-byte is replaced whole.
  const std::string url_clause = "Saved the board https://x.fr/é\nok";
  EXPECT_EQ(replace_unverified_claims(url_clause, {}, ""), "I couldn't confirm the board changes.\nok");
}

// The messages alternate user, assistant, user: an introduction, the draft as it stands, then
// outcomes and claims together.
TEST(ClaimsVerify, CorrectionMessages) {
  const std::vector<Claim> claims = {{"I saved the look and pinned it.", "look"},
                                     {"Done.", "mood"}};
  const std::string lead =
      "Here is the reply draft to accuracy-check. The next message carries this turn's actual "
      "tool outcomes.";
  // Each claim takes one line with its class key in brackets, so mood appears here and not the
  // label "mood board" used in honest lines.
  const std::string tail =
      "Claims in the draft with no matching successful outcome:\n"
      "- [look] I saved the look and pinned it.\n- [mood] Done.\n\n"
      "Revise the draft per your instructions and return only the revised reply.";

  const auto none = correction_messages("The draft.", {}, claims);
  ASSERT_EQ(none.size(), 3u);
  // The outer parentheses keep the commas inside the braces from being read as separators of macro
  // arguments.
  EXPECT_EQ(none[0], (nlohmann::json{{"role", "user"}, {"content", lead}}));
  EXPECT_EQ(none[1], (nlohmann::json{{"role", "assistant"}, {"content", "The draft."}}));
  EXPECT_EQ(none[2], (nlohmann::json{{"role", "user"},
                                     {"content", "Actual tool outcomes this turn:\n"
                                                 "- (no tool calls ran this turn)\n" + tail}}));

  std::string long_result;
  // Two bytes a character make 1400 bytes in all, so a cut at 600 characters gives a different
  // text from a cut at 600 bytes.
  for (int i = 0; i < 700; ++i) long_result += "é";
  // One outcome for each form of line: a failure, whose error text must stay out of the message; a
  // result whose runs of white space shrink to one blank; a blank result and a missing one, which
  // both give a plain ok; and a result that is too long.
  const std::vector<ToolOutcome> outcomes = {
      ToolOutcome::error_with("zorv-design", "create_look", "Error: secret detail"),
      success("zorv-canvas", "add_note", "  {\"kind\":\n\n \"note\"}\t"),
      success("zorv-media", "generate", " \n "),
      ToolOutcome{.server = "srv", .tool = "t"},
      success("zorv-fs", "read", long_result),
  };
  // With no claims the heading stays and is followed by an empty line.
  const auto some = correction_messages("d", outcomes, {});
  ASSERT_EQ(some.size(), 3u);
  EXPECT_EQ(some[2]["content"],
            "Actual tool outcomes this turn:\n"
            "- zorv-design__create_look: not confirmed (the operation did not complete "
            "successfully)\n"
            "- zorv-canvas__add_note: ok; result: {\"kind\": \"note\"}\n"
            "- zorv-media__generate: ok\n"
            "- srv__t: ok\n"
            "- zorv-fs__read: ok; result: " +
                std::string(text::cut_to_chars(long_result, 600)) +
                "\n"
                "Claims in the draft with no matching successful outcome:\n"
                "\n\n"
                "Revise the draft per your instructions and return only the revised reply.");
}

// A label is named once however many claims carry it, in order of first appearance: board, board,
// mood and shotlist give three labels.
TEST(ClaimsVerify, LinesAndLabels) {
  struct LineCase {
    std::vector<Claim> claims;
    std::string line;
  } lines[] = {
      {{}, "I couldn't confirm the requested changes."},
      {{{"s", "look"}}, "I couldn't confirm the look changes."},
      {{{"s", "board"}, {"t", "board"}, {"s", "mood"}, {"s", "shotlist"}},
       "I couldn't confirm the board and mood board and shot list changes."},
  };
  for (const auto& c : lines) EXPECT_EQ(honest_line(c.claims), c.line);

  // The text has to sound uncertain and name the label of every claim given. "MOOD BOARD" also
  // contains "board", so it covers both classes, while a missing "look" fails. With no claims the
  // uncertain wording is enough. The typographic apostrophe in "couldn’t" is not taken for
  // uncertainty.
  struct SameCase {
    std::string text;
    std::vector<Claim> claims;
    bool same;
  } same[] = {
      {"I couldn't confirm the board changes", {{"s", "board"}}, true},
      {"Unfortunately nothing", {}, true},
      {"The board is fine", {}, false},
      {"I COULDN'T CONFIRM THE MOOD BOARD", {{"s", "mood"}, {"s", "board"}}, true},
      {"I couldn't confirm the board", {{"s", "board"}, {"s", "look"}}, false},
      {"I couldn’t confirm the board", {{"s", "board"}}, false},
  };
  for (const auto& c : same) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(states_same_uncertainty(c.text, c.claims), c.same);
  }

  EXPECT_EQ(class_label("mood"), "mood board");
  EXPECT_EQ(class_label("shotlist"), "shot list");
  EXPECT_EQ(class_label("carousel"), "carousel");
}

}  // namespace
}  // namespace zorv::agent
