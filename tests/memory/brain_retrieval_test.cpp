/*
 * Tests how memory items are chosen for a query, from the small parts up to the whole selection.
 * The first tests pin down query parsing, word-start scoring, the signals read from an item, and
 * the limits that callers get. These feed select_for_context_hops, which a table of cases then
 * drives through its phases: pinned items first, then matches for the query, then graph neighbours
 * of what was chosen. The last test builds a large seeded input and requires the same result
 * whatever the order of the edges or the layout of the id sets.
 */
#include "memory/brain_retrieval.hpp"

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "core/unicode.hpp"

namespace zorv::brain_retrieval {
namespace {

using types::MemoryItem;

// The default creation time of item(), so items tie on age unless a case passes kDay2 or a later
// date.
constexpr std::string_view kDay1 = "2025-01-01T00:00:00+00:00";
constexpr std::string_view kDay2 = "2025-02-01T00:00:00+00:00";

// Builds an item of the one client "c1". The project comes after the source, so a case that sets a
// project must also pass a date and a source, with std::nullopt for no source.
MemoryItem item(std::string id, std::string kind, std::string text,
                std::string_view created_at = kDay1, std::optional<std::string> source = std::nullopt,
                std::string project = "") {
  return MemoryItem{std::move(id),   "c1",
                    std::move(project), std::move(kind),
                    std::move(text), std::move(source),
                    std::string(created_at)};
}

std::vector<std::string> ids_of(const std::vector<MemoryItem>& items) {
  std::vector<std::string> out;
  for (const MemoryItem& i : items) out.push_back(i.id);
  return out;
}

// Expected values list phrases, then terms, then exclusions. In the first case 2024 is dropped as
// a bare number and "the" as a stop word, which leaves "portrait" as the only term. Terms need
// three letters, so "up" in "close-up" goes, and at most 24 bytes: the run ending in x has 24 and
// stays, the one ending in y has 25 and goes. Terms are kept once, while phrases may repeat. An
// unclosed quote runs to the end of the query and is trimmed.
TEST(BrainQueryParse, WordsPhrasesAndExclusions) {
  const struct {
    std::string query;
    BrainQuery parsed;
  } cases[] = {
      {R"("Warm Light" -"cold blue" -neon portrait 2024 the)",
       {{"warm light"}, {"portrait"}, {"cold blue", "neon"}}},
      {"soft-focus close-up", {{}, {"soft", "focus", "close"}, {}}},
      {"portrait -a", {{}, {"portrait"}, {}}},
      {"portrait - b", {{}, {"portrait"}, {" b"}}},
      {"-ab -cd_e9 keep", {{}, {"keep"}, {"ab", "cd_e9"}}},
      {"-neon,lights", {{}, {"lights"}, {"neon"}}},
      {R"(film "grainy  look )", {{"grainy  look"}, {"film"}, {}}},
      {R"("" "  " "a" "a")", {{"a", "a"}, {}, {}}},
      {"__film__ film _x_ 12345 abcdefghijklmnopqrstuvwx abcdefghijklmnopqrstuvwxy",
       {{}, {"film", "abcdefghijklmnopqrstuvwx"}, {}}},
      {"Please show the Client brief notes", {{}, {}, {}}},
      {"«velvet»—matte", {{}, {"velvet", "matte"}, {}}},
      // "Ⱥ" is 2 bytes and its lower case 3: the byte limit counts the lower-cased text.
      {"ȺȺȺȺȺȺȺȺ ȺȺȺȺȺȺȺȺȺ", {{}, {"ⱥⱥⱥⱥⱥⱥⱥⱥ"}, {}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(parse_query(c.query), c.parsed);
  }
  // "İ" becomes "i" and a combining dot: two code points, and the dot is no letter.
  EXPECT_EQ(unicode::to_lower_full("İ"), "i\xcc\x87");
  // The combining dot splits the word, leaving a lone "i", which is too short for a term, and
  // "stanbul".
  EXPECT_EQ(parse_query("İstanbul").terms, std::vector<std::string>{"stanbul"});
}

TEST(BrainQueryParse, AllSeventyEightStopWordsAreDropped) {
  // The pieces are joined by the compiler, so each one but the last must end in a space or two
  // words would fuse into one.
  const std::string words =
      "the and for with from that this they them their there have has had was were are but not "
      "you your our its into onto over under about than then when what which who how all any can "
      "will would should could may must some more like just very please write give need want "
      "tell show help let get use using also etc client clients project projects brand brief "
      "note notes name value true false null none tbd";
  // One more word than there are spaces, which holds only while single spaces separate the words.
  // It ties the list to the number in the test's name, so a word added or lost here is noticed.
  EXPECT_EQ(std::count(words.begin(), words.end(), ' ') + 1, 78);
  EXPECT_TRUE(parse_query(words).terms.empty());
  // Stop words match whole words only: "brief" is on the list, "briefs" is not.
  EXPECT_EQ(parse_query(words + " briefs").terms, std::vector<std::string>{"briefs"});
}

// A needle matches where the character before it is neither a letter nor a digit. An underscore or
// a dash therefore opens a word, while the accented letter in "ématte" does not. The search must
// go on after a failed spot: in "upkeep, keep" the first hit lies inside a word and the second one
// counts.
TEST(BrainQueryScore, WordStartsPhrasesAndExclusions) {
  const struct {
    std::string haystack;
    std::string needle;
    bool starts;
  } starts[] = {
      {"keeping", "keep", true},        {"upkeep", "keep", false},
      {"upkeep, keep", "keep", true},   {"«velvet»", "velvet", true},
      {"—matte", "matte", true},        {"ématte", "matte", false},
      {"9matte", "matte", false},       {"_matte", "matte", true},
      {"matte", "mattes", false},
  };
  for (const auto& c : starts) EXPECT_EQ(has_word_start(c.haystack, c.needle), c.starts) << c.haystack;

  // A term that starts a word adds 1 and a phrase adds 2, so keep, "the flash" and the absent
  // upkeep give 1 + 2 + 0 = 3. An exclusion beats any match, and a text that matches nothing has
  // no score at all instead of a score of zero.
  const struct {
    std::string text;
    std::string query;
    std::optional<float> score;
  } scores[] = {
      {"Keep the flash off", "keep", 1.0F},
      {"Keep the flash off", "keep -flash", std::nullopt},
      {"Keep the flash off", "keep \"the flash\" upkeep", 3.0F},
      {"Keep the flash off", "-keep", std::nullopt},
      {"Keep the flash off", "lash", std::nullopt},
      {"", "keep", std::nullopt},
  };
  for (const auto& c : scores) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(parsed_query_score(c.text, parse_query(c.query)), c.score);
  }
}

TEST(BrainItemSignals, TokensDirectivesRulesTrustAndExcerpts) {
  // Tokens are lower-cased, kept once and need four characters, so "fox" and "s" are lost while
  // "élan" stays. Unlike query terms they are not checked against the stop words: "their" is kept.
  EXPECT_EQ(sig_tokens("Their quick-brown FOX's Fjord, fjord élan"),
            (std::unordered_set<std::string>{"their", "quick", "brown", "fjord", "élan"}));
  EXPECT_TRUE(sig_tokens("a b c").empty());

  // The marker words match at a word start, so "keeping" counts through "keep" but "unkeep" and
  // "amust" do not. "no" is stricter, since it needs a word after it: "no flash" is a directive,
  // "no" and "noon" are not.
  for (const std::string yes : {"Never crop", "ALWAYS", "x, don't", "dont", "Do not", "no flash",
                                "only", "(required)", "ensure", "keeping", "non-negotiable"})
    EXPECT_TRUE(is_directive(yes)) << yes;
  for (const std::string no : {"nothing", "noon", "no", "unkeep", "forever", "amust"})
    EXPECT_FALSE(is_directive(no)) << no;

  // The kind alone decides, in any letter case. "dont" and "avoid" also count when an underscore
  // follows, but "identity" must be the whole kind, and a longer word such as "donts" or
  // "avoidance" is a different kind.
  for (const std::string hard : {"dont", "DONT", "avoid", "identity", "dont_flash", "Avoid_x"})
    EXPECT_TRUE(is_hard_rule(item("h", hard, "t"))) << hard;
  for (const std::string soft : {"do", "donts", "avoidance", "identity_x", ""})
    EXPECT_FALSE(is_hard_rule(item("s", soft, "t"))) << soft;

  // Some sources are matched by their beginning, as "feedback:42" and "doc:brief.pdf" show. A
  // source that fits no rule, such as "chat-17", falls back to the same label as an item without a
  // source.
  const struct {
    std::optional<std::string> source;
    std::string_view label;
  } trust[] = {
      {std::nullopt, "inferred"},      {"added_from_chat", "team"}, {"feedback:42", "team"},
      {"reference", "team"},           {"client", "client"},         {"doc:brief.pdf", "client"},
      {"onboarding", "team"},          {"chat-17", "inferred"},      {"", "inferred"},
  };
  for (const auto& c : trust)
    EXPECT_EQ(confidence_of(item("t", "notes", "x", kDay1, c.source)), c.label) << c.source.value_or("none");

  // The cut falls within the two spaces after the 598 letters. They are trimmed before the
  // ellipsis is added, so no space stands before it and no "b" survives.
  const MemoryItem long_item = item("l", "notes", std::string(598, 'a') + "  " + std::string(50, 'b'));
  const MemoryItem cut = excerpt_head(long_item);
  EXPECT_EQ(cut.text, std::string(598, 'a') + "…");
  EXPECT_EQ(cut.id, "l");
  // The ellipsis is added even when nothing was cut, so callers should ask for an excerpt only
  // when the full text does not fit.
  EXPECT_EQ(excerpt_head(item("s", "notes", "short ")).text, "short…");
}

// The prompt budget is a third of the argument, held between 900 and 2800: 3000 gives 1000, 6000
// gives 2000, 90000 stops at 2800. The fourth number, the budget for pinned items, is a third of
// that again, rounded down: 2000 gives 666 and 2800 gives 933. The item limit grows from 8 to 20
// along with it.
TEST(BrainRetrievalLimits, TheCallersBounds) {
  EXPECT_EQ(RetrievalLimits::for_memory_search(), (RetrievalLimits{80000, 50, 6, 8000, 12}));
  EXPECT_EQ(RetrievalLimits::for_prompt(0), (RetrievalLimits{900, 8, 6, 300, 7}));
  EXPECT_EQ(RetrievalLimits::for_prompt(3000), (RetrievalLimits{1000, 8, 6, 333, 7}));
  EXPECT_EQ(RetrievalLimits::for_prompt(6000), (RetrievalLimits{2000, 13, 6, 666, 7}));
  EXPECT_EQ(RetrievalLimits::for_prompt(90000), (RetrievalLimits{2800, 20, 6, 933, 7}));
}

// One row of the selection table: the inputs first, then the expected result. Designated
// initializers must follow the order of declaration, so a new field has to be placed where the
// rows can name it in turn. A count that a row leaves out is expected to be 0, not ignored.
struct SelectionCase {
  std::string name;
  std::vector<MemoryItem> items;
  std::string query;
  std::vector<SemanticHit> hits = {};
  std::optional<std::string> project = std::nullopt;
  RetrievalLimits limits = {2000, 10, 6, 700, 7};
  // Links between items, followed for one step from what was already chosen. The chosen item may
  // stand second in a pair: {"n1", "r1"} brings in n1 because r1 is pinned. In the denim case g2
  // joins s although the kind cap is 1, g1 is too long for the budget of 400, g3 belongs to
  // another project, and g4 is linked only to g2, two steps away.
  std::vector<brain_graph::HopPair> edges = {};
  // Ids that lose their right to be pinned but can still be found by the query: d1 is a "dont"
  // item, yet it appears only because it matches "green".
  brain_graph::IdSet demoted = {};
  // Expected ids in order, so a change in ranking fails the test as well as a change in
  // membership.
  std::vector<std::string> pinned = {};
  // Ids from the query phase, followed by graph neighbours. In the velvet case v2 takes the only
  // styling place, v1 is turned away by the cap, and the edge to v3 then brings v1 back at the
  // end.
  std::vector<std::string> selected = {};
  // Items left after the project filter, which keeps those without a project.
  std::size_t candidates = 0;
  std::size_t matched = 0;
  // Matches that survive the cut relative to the best one. In the coral case q has only a
  // similarity of 0.05 against two matching terms of p, so 2 are matched and 1 is kept.
  std::size_t kept = 0;
  // Smaller than kept where a near-duplicate or the kind cap removes an item, but an item skipped
  // for lack of budget is still counted, as the 500-character case shows.
  std::size_t considered = 0;
  // Checked against a fixed number only where a row gives one; the sum over the returned texts is
  // checked for all rows.
  std::optional<std::size_t> characters = std::nullopt;
};

TEST(BrainSelection, ThePhasesChooseWithinTheirBounds) {
  // Seven characters and 693 more make 700. As an excerpt it costs 600, still too much for a
  // pinned budget of 300, so it can only enter through the query. There it fits whole into 900, as
  // an excerpt into 650, and not at all into 500.
  const std::string rule700 = "tripod " + std::string(693, 'x');
  const SelectionCase cases[] = {
      {.name = "empty query: pinned items and their graph neighbours",
       .items = {item("r1", "dont", "never shoot with harsh flash"),
                 item("n1", "notes", "prefers matte paper prints"),
                 item("n2", "notes", "studio parking behind building")},
       .query = "",
       .edges = {{"n1", "r1"}},
       .pinned = {"r1"},
       .selected = {"n1"},
       .candidates = 3},
      {.name = "a match inside a word alone is no match; a kind match is",
       .items = {item("a", "notes", "highlights everywhere tonight"),
                 item("b", "lighting", "soft window glow through sheer curtains"),
                 item("c", "notes", "light from north")},
       .query = "light",
       .selected = {"b", "c"},
       .candidates = 3,
       .matched = 2,
       .kept = 2,
       .considered = 2},
      {.name = "a demoted item is selectable but never pinned",
       .items = {item("d1", "dont", "never use green screens"),
                 item("r2", "avoid", "avoid heavy vignettes")},
       .query = "green",
       .demoted = {"d1"},
       .pinned = {"r2"},
       .selected = {"d1"},
       .candidates = 2,
       .matched = 1,
       .kept = 1,
       .considered = 1},
      {.name = "only the latest identity item is pinned",
       .items = {item("i-old", "identity", "Maya runs a ceramics studio", kDay2),
                 item("i-new", "Identity", "Maya runs a pottery label", "2025-03-01T00:00:00+00:00"),
                 item("i-same", "IDENTITY", "Maya sells online", kDay2)},
       .query = "",
       .pinned = {"i-new"},
       .candidates = 3},
      {.name = "at most two pinned items of one kind",
       .items = {item("d-a", "dont", "never crop hands off"),
                 item("d-b", "dont", "no fisheye lenses please"),
                 item("d-c", "DONT", "never add text overlays on faces"),
                 item("av", "avoid", "avoid lens flare"),
                 item("cl", "notes", "warm greetings", kDay1, "client")},
       .query = "",
       // "DONT" is a dont for the per-kind count, but its stored kind has no signal of its own.
       .pinned = {"d-b", "d-a", "av", "cl"},
       .candidates = 5},
      {.name = "a 700-character rule costs 600 against a pinned budget of 300; 700 of 900",
       .items = {item("h", "dont", rule700)},
       .query = "tripod",
       .limits = {900, 10, 6, 300, 7},
       .selected = {"h"},
       .candidates = 1,
       .matched = 1,
       .kept = 1,
       .considered = 1,
       .characters = 700},
      {.name = "over the whole budget: an excerpt for 600",
       .items = {item("h", "dont", rule700)},
       .query = "tripod",
       .limits = {650, 10, 6, 300, 7},
       .selected = {"h"},
       .candidates = 1,
       .matched = 1,
       .kept = 1,
       .considered = 1,
       .characters = 600},
      {.name = "600 over what is left: skipped",
       .items = {item("h", "dont", rule700)},
       .query = "tripod",
       .limits = {500, 10, 6, 300, 7},
       .candidates = 1,
       .matched = 1,
       .kept = 1,
       .considered = 1,
       .characters = 0},
      {.name = "near-duplicates never both appear",
       .items = {item("a", "notes", "linen shirts with loose collars"),
                 item("b", "notes", "linen shirts with loose cuffs")},
       .query = "linen",
       .edges = {{"a", "b"}},
       .selected = {"a"},
       .candidates = 2,
       .matched = 2,
       .kept = 2,
       .considered = 1},
      {.name = "the kind cap counts the query phase only",
       .items = {item("v1", "styling", "velvet blazers on set"),
                 item("v2", "styling", "crushed velvet dresses"),
                 item("v3", "wardrobe", "velvet capes for finale")},
       .query = "velvet",
       .limits = {2000, 10, 6, 700, 1},
       .edges = {{"v1", "v3"}},
       .selected = {"v3", "v2", "v1"},
       .candidates = 3,
       .matched = 3,
       .kept = 3,
       .considered = 2},
      {.name = "the project filter keeps unassigned items",
       .items = {item("a", "notes", "matte prints for gallery", kDay1, std::nullopt, "p1"),
                 item("b", "notes", "matte prints glossy", kDay1, std::nullopt, "p2"),
                 item("c", "notes", "matte varnish")},
       .query = "matte",
       .project = "p1",
       .edges = {{"a", "b"}},
       .selected = {"a", "c"},
       .candidates = 2,
       .matched = 2,
       .kept = 2,
       .considered = 2},
      {.name = "semantic hits score alone; negative similarity is none",
       .items = {item("s1", "notes", "quiet mornings by the harbour"),
                 item("s2", "notes", "loud parties downtown"), item("s3", "notes", "no hit here")},
       .query = "",
       .hits = {{"s1", 0.4F}, {"s2", -0.3F}},
       .selected = {"s1"},
       .candidates = 3,
       .matched = 1,
       .kept = 1,
       .considered = 1},
      {.name = "exclusions apply to the text and the kind",
       .items = {item("p1", "notes", "portrait in the studio"),
                 item("p2", "studio", "portrait outdoors"), item("p3", "notes", "portrait by the sea")},
       .query = "portrait -studio",
       .selected = {"p3"},
       .candidates = 3,
       .matched = 1,
       .kept = 1,
       .considered = 1},
      {.name = "the relative cut drops weak relevance",
       .items = {item("p", "notes", "coral reef at dawn"), item("q", "notes", "kelp forest")},
       .query = "coral reef",
       .hits = {{"q", 0.05F}},
       .selected = {"p"},
       .candidates = 2,
       .matched = 2,
       .kept = 1,
       .considered = 1},
      {.name = "max items ends the query phase and the graph phase",
       .items = {item("r", "dont", "never wear pearls"), item("p1", "notes", "pearl earrings"),
                 item("p2", "notes", "pearl necklace gifts"),
                 item("p3", "notes", "pearl buttons on coats")},
       .query = "pearl",
       .limits = {2000, 2, 6, 700, 7},
       .edges = {{"p1", "r"}},
       .pinned = {"r"},
       .selected = {"p3"},
       .candidates = 4,
       .matched = 4,
       .kept = 4,
       .considered = 2},
      {.name = "ties go to the later item, then to the smaller id",
       .items = {item("t2", "notes", "amber glow one"), item("t4", "notes", "amber mist six"),
                 item("t1", "notes", "amber haze two", kDay2), item("t3", "notes", "amber dusk ten")},
       .query = "amber",
       .selected = {"t1", "t2", "t3", "t4"},
       .candidates = 4,
       .matched = 4,
       .kept = 4,
       .considered = 4},
      {.name = "graph neighbours: no cut, no kind cap, candidates only, one step",
       .items = {item("s", "notes", "denim jackets"), item("g1", "notes", rule700),
                 item("g2", "notes", "chunky knit scarves"),
                 item("g3", "notes", "off project", kDay1, std::nullopt, "p9"),
                 item("g4", "notes", "two steps away")},
       .query = "denim",
       .project = "p1",
       .limits = {400, 10, 6, 100, 1},
       .edges = {{"g1", "s"}, {"g3", "s"}, {"g2", "s"}, {"g2", "g4"}},
       .selected = {"s", "g2"},
       .candidates = 4,
       .matched = 1,
       .kept = 1,
       .considered = 1},
  };
  for (const SelectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The view points into the row's own string, which outlives the call. The first branch names
    // the optional type because a plain string_view and std::nullopt have no common type.
    const std::optional<std::string_view> project =
        c.project ? std::optional<std::string_view>(*c.project) : std::nullopt;
    const Retrieved got =
        select_for_context_hops(c.items, c.query, c.hits, project, c.limits, c.edges, c.demoted);
    EXPECT_EQ(ids_of(got.pinned), c.pinned);
    EXPECT_EQ(ids_of(got.selected), c.selected);
    // The total is taken before the project filter, so it can exceed the candidates: 3 against 2
    // in the matte case.
    EXPECT_EQ(got.total, c.items.size());
    EXPECT_EQ(got.candidates, c.candidates);
    EXPECT_EQ(got.matched, c.matched);
    EXPECT_EQ(got.kept, c.kept);
    EXPECT_EQ(got.considered, c.considered);
    EXPECT_EQ(got.pinned_count, got.pinned.size());
    EXPECT_EQ(got.selected_count, got.selected.size());
    // Counted from the returned texts, so an excerpt weighs what it actually takes up and not the
    // length of the stored item.
    std::size_t chars = 0;
    for (const auto* list : {&got.pinned, &got.selected})
      for (const MemoryItem& i : *list) chars += text::char_count(i.text);
    EXPECT_EQ(got.characters, chars);
    if (c.characters) EXPECT_EQ(got.characters, *c.characters);
    EXPECT_LE(got.characters, c.limits.budget);
    // Pinned and selected items share one limit. With a limit of 2, the pinned r and the match p3
    // fill it, and p1 stays out although it is linked to r.
    EXPECT_LE(got.pinned.size() + got.selected.size(), c.limits.max_items);
  }
}

// The one item belongs to p2 while p1 is asked for. Comparing the whole struct shows that nothing
// but the total differs from a default result, even though the text would match the query.
TEST(BrainSelection, NoCandidatesIsAnEmptyResultThatCountsWhatCameIn) {
  const std::vector<MemoryItem> items = {item("a", "dont", "never", kDay1, std::nullopt, "p2")};
  const Retrieved got = select_for_context_hops(items, "never", {}, std::string_view("p1"),
                                                RetrievalLimits::for_memory_search(), {}, {});
  Retrieved expected;
  expected.total = 1;
  EXPECT_EQ(got, expected);
}

// Edges come from storage and ids sit in hash sets, so neither has an order that the selection may
// depend on. The fixed seed makes a failure repeatable with the same build.
TEST(BrainSelection, ShuffledEdgesAndRebuiltSetsGiveTheSameChoice) {
  std::mt19937 random(11);
  const std::vector<std::string> words = {"linen", "velvet", "amber", "coral", "denim", "matte",
                                          "pearl", "harbour", "studio", "flash", "tripod", "glow"};
  std::vector<MemoryItem> items;
  for (int i = 0; i < 300; ++i) {
    std::string text;
    for (int w = 0; w < 4; ++w) text += words[random() % words.size()] + std::to_string(random() % 9) + " ";
    const char* kinds[] = {"notes", "dont", "palette", "identity", "styling"};
    items.push_back(item("m" + std::to_string(i), kinds[random() % 5], text,
                         i % 3 ? kDay1 : kDay2, i % 7 ? std::nullopt : std::optional<std::string>("client")));
  }
  std::vector<brain_graph::BrainEdge> edges;
  const char* rels[] = {"CAUSED", "APPROVED", "INSPIRED_BY", "CONTRADICTS"};
  for (int e = 0; e < 600; ++e) {
    // About one edge in five starts at an id that no item has, so the filtering by live ids has
    // something to remove.
    const std::string from = random() % 5 ? "m" + std::to_string(random() % 300) : "x" + std::to_string(random() % 20);
    edges.push_back({"e" + std::to_string(e), from, "m" + std::to_string(random() % 300),
                     rels[random() % 4], std::string(kDay1)});
  }
  std::vector<SemanticHit> hits;
  // Similarities run from about -0.3 to 0.8, so both useless and useful hits occur, and the same
  // id may be drawn twice.
  for (int h = 0; h < 12; ++h) hits.emplace_back("m" + std::to_string(random() % 300), 0.1F * h - 0.3F);

  // Rebuilds the id set with the given number of buckets, since that number affects the order in
  // which a hash set is walked. The items, the query and the hits stay the same in each run.
  auto run = [&](const std::vector<brain_graph::BrainEdge>& graph, std::size_t buckets) {
    brain_graph::IdSet live(buckets);
    for (const MemoryItem& i : items) live.insert(i.id);
    return select_for_context_hops(items, "linen amber -pearl7 \"coral3\"", hits, std::nullopt,
                                   RetrievalLimits::for_prompt(6000),
                                   brain_graph::hops_among(graph, live),
                                   brain_graph::contradicted_ids(graph, live));
  };
  const Retrieved first = run(edges, 1);
  // Without these two checks, results that are all empty would pass the comparison below and prove
  // nothing.
  EXPECT_FALSE(first.selected.empty());
  EXPECT_FALSE(first.pinned.empty());
  // Asks for 7, 138, 269, 400 and 531 buckets in turn, with the edges shuffled again before each
  // run.
  for (int round = 0; round < 5; ++round) {
    std::shuffle(edges.begin(), edges.end(), random);
    EXPECT_EQ(run(edges, 7 + 131 * round), first) << round;
  }
}

}  // namespace
}  // namespace zorv::brain_retrieval
