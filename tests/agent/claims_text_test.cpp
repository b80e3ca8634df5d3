/*
 * Checks the steps that turn a reply into the changes it claims were made. Text is masked so that
 * code, action blocks and URLs are not read as prose, then cut into sentences and clauses, and
 * each piece is read for artifact classes and image counts. The tests feed each step by itself
 * from tables of literal text, so a failure points at one step. One test instead compares two
 * walks over the same prose, with and without skipping pieces that cannot claim.
 */
#include "agent/internal/claims_text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/text.hpp"

namespace zorv::agent {
namespace {

// Masking keeps byte positions, so the expected prose spells out each masked run in blanks: a code
// span or URL of n bytes shows as two marks with n - 2 blanks between them.
std::string blanks(std::size_t n) { return std::string(n, ' '); }

TEST(ClaimsText, WordListsHaveTheirSizes) {
  EXPECT_EQ(std::size(HEDGE_PHRASES), 35u);
  EXPECT_EQ(std::size(FUTURE_PHRASES), 12u);
  EXPECT_EQ(std::size(STATE_PHRASES), 44u);
  EXPECT_EQ(std::size(MODAL_WORDS), 7u);
  EXPECT_EQ(std::size(COMPLETION_VERBS), 26u);
}

TEST(ClaimsText, ProseMasksCodeActionsUrlsAndLinkTargets) {
  struct Case {
    std::string text;
    std::string prose;
    std::vector<std::string> pending;
  } cases[] = {
      {"plain text.", "plain text.", {}},
      // Back-quoted code, an em dash inside: first and last byte become line feeds.
      {"Run `x—y` now.", "Run \n" + blanks(5) + "\n now.", {}},
      {"```\ncode\n``` x", "\n" + blanks(10) + "\n x", {}},
      {"a ``b`c`` d", "a \n" + blanks(5) + "\n d", {}},
      {"open `code", "open \n" + blanks(3) + "\n", {}},
      {"~~~\nx\n~~~ y", "\n" + blanks(7) + "\n y", {}},
      {"~~ strike ~~", "~~ strike ~~", {}},
      // Action blocks: complete ones are pending; an unclosed one masks the rest and is not.
      {"Saved <action>x</action> ok",
       "Saved \n" + blanks(16) + "\n ok",
       {"<action>x</action>"}},
      {"Saved <action>{\"a\":1}", "Saved \n" + blanks(13) + "\n", {}},
      {"<tool_call>t</tool_call><action>a</action>",
       "\n" + blanks(22) + "\n" + "\n" + blanks(16) + "\n",
       {"<tool_call>t</tool_call>", "<action>a</action>"}},
      // URLs: the trailing full stop stays prose; a multi-byte last character is masked whole.
      {"See https://a.b/c. Next", "See @" + blanks(11) + "@. Next", {}},
      {"See http://a.b/c,;! x", "See @" + blanks(10) + "@,;! x", {}},
      {"see https://x.io/é and", "see @" + blanks(13) + "@ and", {}},
      {"url https://x.io/a\u00A0b", "url @" + blanks(12) + "@\u00A0b", {}},
      // Link targets nest and honour backslashes; an unclosed one stays.
      {"[x](https://a.b/(c)d) done", "[x](" + blanks(16) + ") done", {}},
      {"[x](a\\)b) z", "[x](" + blanks(4) + ") z", {}},
      {"[x](é) z", "[x](" + blanks(2) + ") z", {}},
      {"[x](open", "[x](open", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::debug_quote(c.text));
    const ProseAndPending got = prose_and_pending_actions(c.text);
    EXPECT_EQ(got.prose, c.prose);
    // Equal length is what lets an offset found in the masked prose be used on the original text.
    EXPECT_EQ(got.prose.size(), c.text.size());
    // Masking writes single bytes over multi-byte characters; covering only part of one, such as
    // the é at the end of a URL, would leave invalid UTF-8.
    EXPECT_TRUE(text::is_valid_utf8(got.prose));
    std::vector<std::string> pending(got.pending.begin(), got.pending.end());
    EXPECT_EQ(pending, c.pending);
  }
}

TEST(ClaimsText, SentencesAndClauses) {
  struct Case {
    std::string prose;
    std::vector<std::string> sentences;
  } cases[] = {
      {"", {}},
      {"I saved the board, but the images failed to upload.",
       {"I saved the board,", "the images failed to upload."}},
      {"I added the notes and I can't find the rest", {"I added the notes", "I can't find the rest"}},
      {"I added the notes and tagged them", {"I added the notes and tagged them"}},
      {"I saved it and you could check.", {"I saved it", "you could check."}},
      {"I saved it and let me know.", {"I saved it", "let me know."}},
      {"Saved it, yet (however) it failed", {"Saved it,", "(however) it failed"}},
      {"It works although slowly", {"It works", "slowly"}},
      {"However it works.", {"However it works."}},
      {"x but", {"x"}},
      {"a and", {"a and"}},
      {"- Saved the board.\n## Heading\n> quoted; • bullet",
       {"Saved the board.", "Heading", "quoted;", "bullet"}},
      {"**Done** with it.", {"**Done** with it."}},
      {"Done!** Next", {"Done!**", "Next"}},
      {"---", {"---"}},
      {"Is it saved? Yes.", {"Is it saved? Yes."}},
      {"One. Two! Three; four\nfive", {"One.", "Two!", "Three;", "four", "five"}},
      {"I saved \n" + blanks(9) + "\n it", {"I saved", "it"}},
      // The cut reads the words joined by one blank; the conjunction is read without the marks
      // around it, non-ASCII ones too.
      {"I saved it and let \t me know.", {"I saved it", "let \t me know."}},
      {"I saved it \u201CBut\u201D left it", {"I saved it", "left it"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::debug_quote(c.prose));
    const auto got = split_sentences(c.prose);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.sentences);
  }
}

TEST(ClaimsText, SentenceTokensAreUnicodeWordsFullyLowerCased) {
  // İ lower-cases to two code points, i and a combining dot, so a token can grow; ß is already
  // lower case and stays.
  EXPECT_EQ(sentence_tokens("Straße İstanbul"),
            (std::vector<std::string>{"straße", "i̇stanbul"}));
  EXPECT_EQ(sentence_tokens("I pinned 6—NEW images (v2)."),
            (std::vector<std::string>{"i", "pinned", "6", "new", "images", "v2"}));
  EXPECT_EQ(sentence_tokens("couldn’t 東京 ボード"),
            (std::vector<std::string>{"couldn", "t", "東京", "ボード"}));
  EXPECT_TRUE(sentence_tokens(" — ").empty());
}

// An artifact and a verb are not enough for a claim. Questions, plans, hedges and words such as
// "earlier" cancel it, and a passive such as "The slides were removed" counts only when the
// request asked for a mutation. A bare "Saved." names no artifact, so in a mutation it takes the
// request's classes, and it claims nothing when the request has none.
TEST(ClaimsText, ClaimClasses) {
  const ClassList board_mood = {kClassBoard, kClassMood};
  struct Case {
    std::string sentence;
    bool mutation;
    ClassList request;
    ClassList claimed;
  } cases[] = {
      {"Did you want me to save it?", true, {}, {}},
      {"I saved the board?", true, {}, {}},
      {"I'll save the board.", true, {}, {}},
      {"It was saved earlier.", true, {}, {}},
      {"The look is updated.", false, {}, {}},
      {"The look is updated.", true, {}, {kClassLook}},
      {"Done.", true, board_mood, board_mood},
      {"Done.", false, board_mood, {}},
      {"Done, the board is ready.", false, {}, {kClassBoard}},
      {"The board is done.", false, {}, {}},
      {"The board is done.", true, {}, {kClassBoard}},
      {"I saved the board", false, {}, {kClassBoard}},
      {"I pinned images to the board", false, {}, {kClassBoard, kClassImage}},
      {"Saved.", true, board_mood, board_mood},
      {"Saved.", true, {}, {}},
      {"Your board now holds twelve photos", true, {}, {kClassBoard, kClassImage}},
      {"Your board now holds twelve photos", false, {}, {}},
      {"We can add more images.", true, {}, {}},
      {"I added the notes, as you might like.", true, {}, {}},
      {"I couldn't save the board.", true, {}, {}},
      // Only the ASCII apostrophe makes a hedge.
      {"I couldn’t check, so I saved the board.", true, {}, {kClassBoard}},
      {"The slides were removed", true, {}, {kClassSlide}},
      {"The slides were removed", false, {}, {}},
      {"Take a look at the notes I created", true, {}, {kClassNote}},
      {"Voilà: ボード saved", true, board_mood, board_mood},
      // Upper case, ASCII or not, is read as its full lower case: the Kelvin sign gives "k".
      {"I SAVED THE BOARD, UNFORTUNATELY", true, {}, {}},
      {"I saved the board; it got BLOC\u212AED", true, {}, {}},
      {"SIX PHOTOS SENT", true, {}, {kClassImage}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence + (c.mutation ? " (mutation)" : ""));
    EXPECT_EQ(claim_classes_in(c.sentence, c.mutation, c.request), c.claimed);
  }
}

// The claim sentences pass over pieces that cannot claim: the sentences with a claim are those
// of all sentences, in order, for every text and either kind of request.
TEST(ClaimsText, ClaimSentencesLeaveOutOnlySentencesWithoutClaims) {
  const std::string texts[] = {
      "The carousel opens on the harbor at dawn and cuts to the net loft. Slide 4 could take the "
      "warmer grade. I saved the board and pinned twelve photos; it looks calm.\nDone!",
      "I added the notes and I can't find the rest. Your board now holds twelve photos. 6 images "
      "sent. Saved. The slides were removed. Take a look at the notes I created.",
      "I couldn\u2019t check, so I saved the board. Voil\u00e0: \u30dc\u30fc\u30c9 saved. "
      "I SAVED THE BOARD, UNFORTUNATELY. I saved the board; it got BLOC\u212AED. SIX PHOTOS SENT.",
      "- Saved the board.\n## Heading\n> quoted; \u2022 bullet. **Done** with it. Done!** Next",
      "Stra\u00dfe \u0130stanbul finished. I pinned 6\u2014NEW images (v2). No claim here at all.",
      "Nothing was changed, and nothing will be: the plan stands",
  };
  for (const std::string& prose : texts) {
    for (const bool mutation : {false, true}) {
      SCOPED_TRACE(text::debug_quote(prose) + (mutation ? " (mutation)" : ""));
      std::vector<std::string> all;
      std::vector<std::string> claims;
      for_each_sentence(prose, [&](std::string_view sentence) {
        all.emplace_back(sentence);
        // Board serves as the request's class, so that a bare "Saved." is a claim when mutation is
        // true and its loss from the other walk would show.
        if (!claim_classes_in(sentence, mutation, {kClassBoard}).empty()) claims.emplace_back(sentence);
        return true;
      });
      std::vector<std::string> kept;
      std::vector<std::string> kept_claims;
      for_each_claim_sentence(prose, mutation, [&](std::string_view sentence) {
        kept.emplace_back(sentence);
        if (!claim_classes_in(sentence, mutation, {kClassBoard}).empty()) kept_claims.emplace_back(sentence);
        return true;
      });
      // The second walk may still pass on sentences without a claim; what it must not do is lose
      // or reorder one that claims.
      EXPECT_EQ(kept_claims, claims);
      // The kept sentences are some of all, in their order.
      std::size_t at = 0;
      // Both lists are walked once. The index moves past each match, so a sentence kept twice
      // needs two occurrences in the full list, and one out of order runs off the end.
      for (const std::string& k : kept) {
        while (at < all.size() && all[at] != k) ++at;
        ASSERT_LT(at, all.size()) << k;
        ++at;
      }
    }
  }
}

// Matching is on words, so "boarding" and "lookout" give nothing. "mood board" gives both board
// and mood, but the single word "MOODBOARD" gives mood alone, and the look in "Take a look" is no
// artifact. The classes do not follow the order of the text: "posts" opens the long row, yet its
// class is expected last.
TEST(ClaimsText, ArtifactClasses) {
  struct Case {
    std::string text;
    ClassList classes;
  } cases[] = {
      {"", {}},
      {"Take a look at the notes", {kClassNote}},
      {"Have a look: the looks", {kClassLook}},
      {"make a mood board", {kClassBoard, kClassMood}},
      {"a new MOODBOARD", {kClassMood}},
      {"the shot list", {kClassShotlist}},
      {"Note that the file is here; worth noting", {kClassFile}},
      {"posts, a carousel, tiles and a note and slides and BOARDS",
       {kClassBoard, kClassSlide, kClassImage, kClassNote, kClassCarousel, kClassPost}},
      {"photos; references; images", {kClassImage}},
      {"boarding the lookout", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(artifact_classes_in(c.text), c.classes);
  }
}

// The number belongs to the noun it stands before, with words such as "new" or "matching selected"
// allowed between, so "12 of the 20 images" gives 20. 18446744073709551615 is the largest 64-bit
// value and is still read; one more gives no count instead of wrapping round to 0.
TEST(ClaimsText, ImageAndPlacementCounts) {
  struct Case {
    std::string sentence;
    // Separate from the kind: "There are 3 references" has a count but is neither a placement nor
    // a board total.
    std::optional<std::uint64_t> count;
    PlacementKind kind;
  } cases[] = {
      {"I pinned 6 new images", 6, PlacementKind::placement},
      {"Your board now holds twelve photos", 12, PlacementKind::board_total},
      {"I pinned images", std::nullopt, PlacementKind::none},
      {"I added 12 of the 20 images", 20, PlacementKind::placement},
      {"I added 18446744073709551615 images", 18446744073709551615u, PlacementKind::placement},
      {"I added 18446744073709551616 images", std::nullopt, PlacementKind::none},
      {"I added ６ images", std::nullopt, PlacementKind::none},
      {"There are 3 matching selected references on the board", 3, PlacementKind::board_total},
      {"There are 3 references", 3, PlacementKind::none},
      {"Twenty real tiles sent", 20, PlacementKind::placement},
      {"I made 4 images", 4, PlacementKind::none},
      {"I added 4 new shiny images", std::nullopt, PlacementKind::none},
      {"Copied ZERO photos", 0, PlacementKind::placement},
      {"I SENT SIX NEW IMAGES", 6, PlacementKind::placement},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    EXPECT_EQ(image_count_in(c.sentence), c.count);
    const PlacementCount got = placement_count_in(c.sentence);
    EXPECT_EQ(got.kind, c.kind);
    // Each row with a kind also has a count, which keeps the dereference below valid.
    if (c.kind != PlacementKind::none) {
      EXPECT_EQ(got.count, *c.count);
    }
  }
}

}  // namespace
}  // namespace zorv::agent
