/*
 * Checks how nudges are scored from pinned facts, rejections, references and palette colours,
 * first through the scoring functions alone and then through `brain_nudges_with`, which joins
 * them. The fixture supplies a registry that leads from project to client and writes the client's
 * profile and feed under a temporary root. The search is a lambda that returns chosen hits and
 * counts its calls, so a test can tell what came from shared words, what came from the search, and
 * whether the search ran at all.
 */
#include "memory/nudges.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "memory/entity_files.hpp"
#include "memory/feed.hpp"
#include "memory/profile.hpp"
#include "support/neighbour_services_fake.hpp"
#include "support/temp_root.hpp"

namespace zorv::memory {
namespace {

namespace fs = std::filesystem;
using types::MemoryItem;
using types::ProfileFact;
using vectordb::SearchHit;

// Pinned by default, because the scoring tests need facts that count; one test passes false to
// show that an unpinned rule is left out.
ProfileFact nudge_fact(std::string key, nlohmann::json value, bool pinned = true) {
  ProfileFact f;
  f.key = std::move(key);
  f.value = std::move(value);
  f.source = "user";
  f.pinned = pinned;
  f.updated_at = "2026-01-01T00:00:00+00:00";
  return f;
}

MemoryItem nudge_feed_item(std::string id, std::string kind, std::string text) {
  return MemoryItem{std::move(id), "c1", "", std::move(kind), std::move(text), std::nullopt,
                    "2026-01-01T00:00:00+00:00"};
}

// Reduces nudges to their keys so that choice and order are compared at once; for a rejection or a
// reference the key is the id of the feed item.
std::vector<std::string> nudge_keys(const std::vector<BrainNudge>& nudges) {
  std::vector<std::string> out;
  for (const BrainNudge& n : nudges) out.push_back(n.fact_key);
  return out;
}

// A run of exactly three hex digits is doubled ("#00f" is "#0000ff"), and a run of six or more
// gives its first six; two, four or five give nothing. A "#" in the middle of a word still starts
// a colour.
TEST(HexesIn, RunLengthsAndCase) {
  const struct {
    std::string text;
    std::vector<std::string> colours;
  } cases[] = {
      {"#FF0000 and #00f", {"#ff0000", "#0000ff"}},
      {"#12345678", {"#123456"}},
      {"#1234567g#abc", {"#123456", "#aabbcc"}},
      {"#12 #1234 #12345 # ##", {}},
      {"navy#1A2b3C;#Fff", {"#1a2b3c", "#ffffff"}},
      {"abcdef 123 no hash", {}},
      {"##abc", {"#aabbcc"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const Rgb& rgb : hexes_in(c.text)) got.push_back(hex_text(rgb));
    EXPECT_EQ(got, c.colours) << c.text;
  }
}

// Two shared words are needed. Warnings come first, rules in profile order and then rejections,
// followed by other pinned facts as info. Rule keys match without regard to case, but "avoidance"
// is no rule merely for beginning with "avoid", so it ends up last.
TEST(ScoreNudges, FactsRulesAndRejectionsByTokenOverlap) {
  const std::vector<ProfileFact> pinned = {
      nudge_fact("brand_voice", "Playful copy with bright neon signage"),
      nudge_fact("Dont_Use_Red", "Never red neon signage anywhere"),
      nudge_fact("avoidance", "bright neon signage"),  // not a rule key
      nudge_fact("AVOID", nlohmann::json::array({"neon", "signage"})),
      nudge_fact("tone", "quiet pastel mornings"),  // one token or none shared
  };
  const std::vector<MemoryItem> rejections = {nudge_feed_item("r1", "rejected", "Neon signage at night"),
                                              nudge_feed_item("r2", "rejected", "Pastel watercolour")};
  const auto got = score_nudges("A neon signage concept for the launch", pinned, rejections);
  ASSERT_EQ(nudge_keys(got),
            (std::vector<std::string>{"Dont_Use_Red", "AVOID", "r1", "brand_voice", "avoidance"}));
  EXPECT_EQ(got[0], (BrainNudge{"May conflict with a pinned rule — Never red neon signage anywhere",
                                "Dont_Use_Red", "warn"}));
  EXPECT_EQ(got[1].message, R"(May conflict with a pinned rule — ["neon","signage"])");
  EXPECT_EQ(got[2], (BrainNudge{"A similar direction was rejected before — Neon signage at night",
                                "r1", "warn"}));
  EXPECT_EQ(got[3], (BrainNudge{"Pinned brand voice: Playful copy with bright neon signage",
                                "brand_voice", "info"}));
  EXPECT_EQ(got[4].severity, "info");

  // One word shares at most one token with anything.
  EXPECT_TRUE(score_nudges("neon", pinned, rejections).empty());
  EXPECT_TRUE(score_nudges("", pinned, rejections).empty());

  // Long texts are shortened in the message, the key keeps its underscores.
  const std::string long_text = "neon signage " + std::string(200, 'x');
  // `long_text` has 213 characters, so the message carries its first 140 and the ellipsis.
  const auto cut = score_nudges("neon signage", {nudge_fact("dont_x", long_text)}, {});
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].message, "May conflict with a pinned rule — " + truncate_chars(long_text));
  EXPECT_EQ(cut[0].fact_key, "dont_x");
}

// Drift is reported only when no colour of the palette is within 90 of a pinned one: 0x5a is 90
// and passes against black, 0x5b is 91 and does not. The first fact with both a colour key and a
// readable colour decides alone, so the matching green in "tone" and "palette_b" does not help.
TEST(ScorePaletteDrift, DistanceAndTheFactUsed) {
  const ProfileFact colors = nudge_fact("colors", "#ff0000 and #0000ff");
  const struct {
    const char* name;
    std::vector<std::string> palette;
    std::vector<ProfileFact> pinned;
    std::optional<std::string> message;
  } cases[] = {
      {"both within the distance", {"#FF0000", "#00f"}, {colors}, std::nullopt},
      {"one drifting colour", {"#00ff00"}, {colors}, "Palette drift — #00ff00 is not in the pinned colors palette"},
      {"two drifting colours, duplicates kept",
       {"#00ff00 #0f0"},
       {colors},
       "Palette drift — #00ff00, #00ff00 are not in the pinned colors palette"},
      {"one colour close enough keeps the others", {"#00ff00", "#f00"}, {colors}, std::nullopt},
      // Distance 90 exactly is within; just over drifts.
      {"at the distance", {"#5a0000"}, {nudge_fact("palette", "#000000")}, std::nullopt},
      {"just over the distance", {"#5b0000"}, {nudge_fact("palette", "#000000")},
       "Palette drift — #5b0000 is not in the pinned palette palette"},
      {"key with underscores", {"#00ff00"}, {nudge_fact("brand_palette", "#ff0000")},
       "Palette drift — #00ff00 is not in the pinned brand palette palette"},
      {"first colour fact without a colour is passed over",
       {"#00ff00"},
       {nudge_fact("Colour_Story", "warm tones"), nudge_fact("tone", "#00ff00"), nudge_fact("main_color", "#ff0000"),
        nudge_fact("palette_b", "#00ff00")},
       "Palette drift — #00ff00 is not in the pinned main color palette"},
      {"no colour in the palette", {"green", "#12"}, {colors}, std::nullopt},
      {"no palette fact", {"#00ff00"}, {nudge_fact("tone", "#ff0000")}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = score_palette_drift(c.palette, c.pinned);
    ASSERT_EQ(got.has_value(), c.message.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->message, *c.message) << c.name;
    EXPECT_EQ(got->severity, "warn") << c.name;
  }
  // The message shows the key with spaces, while `fact_key` keeps the stored spelling.
  EXPECT_EQ(score_palette_drift({"#00ff00"}, {nudge_fact("brand_palette", "#ff0000")})->fact_key,
            "brand_palette");
}

// "Golden beach" shares just one word with the text and is left out; the other two share two words
// each and keep the order of the feed.
TEST(ScoreReferenceNudges, OverlappingReferencesInFeedOrder) {
  const auto got = score_reference_nudges(
      "golden hour rooftop portrait",
      {nudge_feed_item("a", "reference", "Rooftop portrait at dusk"), nudge_feed_item("b", "reference", "Golden beach"),
       nudge_feed_item("c", "reference", "Golden hour shoot")});
  EXPECT_EQ(nudge_keys(got), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(got[0], (BrainNudge{"You have a reference for this — Rooftop portrait at dusk", "a",
                                "info"}));
  EXPECT_TRUE(score_reference_nudges("a", {nudge_feed_item("a", "reference", "a")}).empty());
}

class BrainNudgesTest : public test::TempRootTest {
 protected:
  // Project p1 belongs to client c1, and p2 has no client. The registry is captured by value,
  // since the local `reg` is gone by the time a test calls the loader.
  BrainNudgesTest() {
    types::Registry reg;
    types::Project with_client;
    with_client.id = "p1";
    with_client.client_id = "c1";
    types::Project without;
    without.id = "p2";
    reg.projects = {with_client, without};
    workspace::NeighbourServices services;
    services.load_registry_current = [reg] { return workspace::Fallible<types::Registry>(reg); };
    services_.emplace(std::move(services));
    fs::create_directories(client_dir_in(root(), "c1"));
  }
  // Replaces the whole profile, unlike `feed`, which appends. The ASSERT leaves only this helper,
  // so after a failed save the test is marked as failed but goes on.
  void pin(std::vector<ProfileFact> facts) {
    ASSERT_TRUE(save_profile("c1", types::ClientProfile{std::move(facts)}));
  }
  void feed(const std::vector<MemoryItem>& items) {
    for (const MemoryItem& i : items) ASSERT_TRUE(append_memory_item_silent("c1", i));
  }
  // A search that answers `hits` and counts its calls.
  NudgeSearch search(std::vector<SearchHit> hits) {
    return [this, hits](std::string_view entity, std::string_view, std::size_t k) {
      ++searches_;
      EXPECT_EQ(entity, "c1");
      EXPECT_EQ(k, kNudgeSearchLimit);
      return hits;
    };
  }

  // Optional so that the constructor can fill it late and a test can drop the services midway with
  // `reset`.
  std::optional<test::ScopedNeighbourServices> services_;
  int searches_ = 0;
};

// One drift, six rules and one reference compete for five places: drift takes the first and four
// rules take the rest. The "notes" item never appears, being neither a rejection nor a reference.
TEST_F(BrainNudgesTest, DriftLeadsThenScoredNudgesThenReferencesCutToFive) {
  std::vector<ProfileFact> facts = {nudge_fact("palette", "#ff0000"),
                                    nudge_fact("dont_neon", "neon signage glow", false)};  // unpinned
  for (int i = 0; i < 6; ++i) facts.push_back(nudge_fact("avoid_" + std::to_string(i), "neon signage"));
  pin(facts);
  feed({nudge_feed_item("ref", "reference", "neon signage reference"), nudge_feed_item("n", "notes", "neon signage")});
  const auto got =
      brain_nudges_with("p1", "neon signage", {"#00ff00"}, search({{"ref", "x", 0.9F}}));
  EXPECT_EQ(nudge_keys(got), (std::vector<std::string>{"palette", "avoid_0", "avoid_1", "avoid_2",
                                                    "avoid_3"}));
  EXPECT_EQ(searches_, 0);  // no rejection: nothing the search could add

  // The new profile drops the rules but the feed stays, so the reference that was cut off before
  // is now the only nudge; with no palette given there is no drift.
  pin({nudge_fact("palette", "#ff0000")});
  const auto few = brain_nudges_with("p1", "neon signage", {}, search({}));
  EXPECT_EQ(nudge_keys(few), (std::vector<std::string>{"ref"}));
}

// A hit counts only if it is a rejection in the feed, scores at least 0.35 and is not named yet.
// r1 is already found by its words, r2 misses at 0.34, ref has the wrong kind, ghost is not in the
// feed, and the second r3 is a repeat.
TEST_F(BrainNudgesTest, SearchAddsUnnamedRejectionsAtTheScoreBound) {
  pin({});
  feed({nudge_feed_item("r1", "rejected", "Neon signage at night"), nudge_feed_item("r2", "rejected", "Muted film look"),
        nudge_feed_item("r3", "rejected", "Chrome type"), nudge_feed_item("ref", "reference", "Chrome")});
  const auto got = brain_nudges_with("p1", "neon signage", {},
                                     search({{"r1", "Neon signage at night", 0.99F},
                                             {"r2", "Muted film look", 0.34F},
                                             {"ref", "Chrome", 0.9F},
                                             {"r3", "Chrome type", 0.35F},
                                             {"r3", "Chrome type", 0.8F},
                                             {"ghost", "not in the feed", 0.9F}}));
  EXPECT_EQ(searches_, 1);
  ASSERT_EQ(nudge_keys(got), (std::vector<std::string>{"r1", "r3"}));
  EXPECT_EQ(got[1], (BrainNudge{"A similar direction was rejected before — Chrome type", "r3",
                                "warn"}));
}

TEST_F(BrainNudgesTest, NothingToCheckGivesNoNudges) {
  pin({nudge_fact("dont", "neon signage")});
  EXPECT_TRUE(brain_nudges_with("p2", "neon signage", {}, search({})).empty());      // no client
  EXPECT_TRUE(brain_nudges_with("ghost", "neon signage", {}, search({})).empty());   // no project
  // The same text does give a nudge for p1, so the empty answers above come from the missing
  // client and the missing project.
  EXPECT_EQ(brain_nudges_with("p1", "neon signage", {}, search({})).size(), 1u);
  // An unreadable profile and feed count as empty.
  fs::remove_all(client_dir_in(root(), "c1"));
  // A directory in the place of the file makes reading fail whatever permissions the user has.
  fs::create_directories(client_dir_in(root(), "c1") / "profile.json");
  EXPECT_TRUE(brain_nudges_with("p1", "neon signage", {}, search({})).empty());
  services_.reset();
  EXPECT_TRUE(brain_nudges_with("p1", "neon signage", {}, search({})).empty());  // no registry
}

}  // namespace
}  // namespace zorv::memory
