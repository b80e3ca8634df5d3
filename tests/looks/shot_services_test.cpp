// The shot-list, approval and carousel-export services: shot lookup over two lists, casts from
// tool input, shots built from input and appended with their running order, section peers,
// the projects of an entity, approval results and carousel pages read back by pdfinfo.
#include "looks/shot_services.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "platform/process.hpp"
#include "support/image_fixtures.hpp"
#include "support/temp_root.hpp"

namespace zorv::looks {
namespace {

using Json = nlohmann::json;

// regex_match needs the whole string to fit, so the id must be exactly eight characters from 0-9
// and a-f; a ninth character or an upper-case digit fails. The pattern is static and therefore
// compiled once.
bool is_short_id(const std::string& id) {
  static const std::regex hex8("[0-9a-f]{8}");
  return std::regex_match(id, hex8);
}

// Sets four fields and leaves the rest at their defaults, so two shots built from the same
// arguments compare equal.
types::Shot shot(std::string id, std::string section_id, double order, std::string title) {
  types::Shot s;
  s.id = std::move(id);
  s.section_id = std::move(section_id);
  s.order = order;
  s.title = std::move(title);
  return s;
}

// The id is copied rather than moved because the title is built from it too: "la" gives "List la".
// The fixed updated_at is an old stamp that append_shots must replace on the list it writes to and
// leave alone on the others.
types::Shotlist list(std::string id, std::vector<types::ShotSection> sections, std::vector<types::Shot> shots) {
  types::Shotlist l;
  l.id = id;
  l.title = "List " + id;
  l.sections = std::move(sections);
  l.shots = std::move(shots);
  l.updated_at = "2026-01-01T00:00:00Z";
  return l;
}

// ---------------------------------------------------------------------------------------------
// find_shot

TEST(ShotServicesTest, FindShotWalksListsAndShotsInDocumentOrder) {
  // Ids and title words collide on purpose. "loom" is the id of the first shot in "lb" and also a
  // word in the title of a2, and "wide" is an id that follows a1, whose title starts with "Wide".
  // A lookup that tried ids over everything first, and titles afterwards, would return other
  // positions.
  const std::vector<types::Shotlist> lists = {
      list("la", {},
           {shot("a1", "s", 0, "Wide of the studio"), shot("a2", "s", 1, "Hands on the loom"),
            shot("wide", "s", 2, "Cutaway"), shot("a4", "s", 3, "Un été à Paris"), shot("a5", "s", 4, "Για σας")}),
      list("lb", {}, {shot("loom", "s", 0, "Close on the shuttle"), shot("B7x9", "s", 1, "Portrait"),
                      shot("c0ffee", "s", 2, "Retake C0FFEE")}),
  };
  // The wanted position is the index of the list, then the index of the shot within it. No list_id
  // means both lists are searched, and no want means the lookup must come back empty.
  struct Case {
    const char* name;
    std::string query;
    std::optional<std::string> list_id;
    std::optional<ShotPosition> want;
  };
  // Ids compare byte for byte while titles compare as lower-cased substrings. "c0FFee" is not the
  // id "c0ffee", yet lower-cased it occurs in "Retake C0FFEE", hence {1, 2}; "b7X9" has no such
  // title to fall back on and finds nothing. "ΣΑΣ" must lower-case to "σας", with the word-final
  // form of sigma, to be found in "Για σας"; mapping letters one by one would give "σασ" and miss.
  const std::vector<Case> cases = {
      {"a title in the first list wins over a later id in the second", "loom", std::nullopt, ShotPosition{0, 1}},
      {"a title wins over a later id in the same list", "wide", std::nullopt, ShotPosition{0, 0}},
      {"the list filter searches that list only", "loom", "lb", ShotPosition{1, 0}},
      {"the list filter compares ids byte for byte", "loom", "LB", std::nullopt},
      {"an unknown list id finds nothing", "loom", "lz", std::nullopt},
      {"an upper-case query finds a lower-case title", "HANDS ON", std::nullopt, ShotPosition{0, 1}},
      {"non-ASCII letters in other case", "ÉTÉ À", std::nullopt, ShotPosition{0, 3}},
      {"full lower-casing (final sigma)", "ΣΑΣ", std::nullopt, ShotPosition{0, 4}},
      {"an id in another case is no id match", "b7X9", std::nullopt, std::nullopt},
      {"an id in another case matches through its title", "c0FFee", "lb", ShotPosition{1, 2}},
      {"an exact id", "B7x9", std::nullopt, ShotPosition{1, 1}},
      {"nothing matches", "drone", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Both branches of the conditional need the same type, so the view is wrapped explicitly. It
    // points into c.list_id, which outlives the call.
    const std::optional<std::string_view> filter =
        c.list_id ? std::optional<std::string_view>(*c.list_id) : std::nullopt;
    EXPECT_EQ(find_shot(lists, c.query, filter), c.want) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// assignees_from

TEST(ShotServicesTest, AssigneesKeepPeopleWithANameInElementOrder) {
  // Just two of the seven elements survive: the string with text in it and the object with a
  // usable name. The blank string, the number, the object without a name, the null and the nested
  // array are skipped without an error. Names and roles lose their outer spaces.
  const Json elements = Json::parse(R"([
    "   ", 42, {"role": "gaffer"}, "  Ana Ruiz ",
    {"name": " Bo ", "role": " DP ", "talentId": "t-1"}, null, ["Cy"]
  ])");
  const std::vector<types::ShotAssignee> want = {
      {.talent_id = std::nullopt, .name = "Ana Ruiz", .role = ""},
      {.talent_id = "t-1", .name = "Bo", .role = "DP"},
  };
  // get_ref hands over the array stored inside the JSON value without copying it, and throws if
  // the value is not an array.
  EXPECT_EQ(assignees_from(elements.get_ref<const Json::array_t&>()), want);
}

// The presence of "talent_id" decides, not its type: a 7 or a null there still hides "talentId",
// and the assignee ends up with no id at all. "talentId" is read when the other key is missing.
// Unlike the name and role, the id is kept untrimmed, so " t1 " and "" come through as they are.
TEST(ShotServicesTest, AssigneeTalentIdPrecedence) {
  struct Case {
    const char* element;
    std::optional<types::ShotAssignee> want;
  };
  // A role of the wrong type costs just the role, which becomes empty, whereas a blank or
  // non-string name drops the whole element even when a talent id is present.
  const std::vector<Case> cases = {
      {R"({"name": "A", "talent_id": 7, "talentId": "t2"})", types::ShotAssignee{std::nullopt, "A", ""}},
      {R"({"name": "A", "talent_id": null, "talentId": "t2"})", types::ShotAssignee{std::nullopt, "A", ""}},
      {R"({"name": "A", "talent_id": "t1", "talentId": "t2"})", types::ShotAssignee{"t1", "A", ""}},
      {R"({"name": "A", "talentId": "t2"})", types::ShotAssignee{"t2", "A", ""}},
      {R"({"name": "A", "talentId": 5})", types::ShotAssignee{std::nullopt, "A", ""}},
      {R"({"name": "A", "talent_id": " t1 "})", types::ShotAssignee{" t1 ", "A", ""}},
      {R"({"name": "A", "talent_id": ""})", types::ShotAssignee{"", "A", ""}},
      {R"({"name": "A", "role": 3})", types::ShotAssignee{std::nullopt, "A", ""}},
      {R"({"name": " \t ", "talent_id": "t1"})", std::nullopt},
      {R"({"name": 5, "role": "gaffer", "talentId": "t1"})", std::nullopt},
  };
  for (const Case& c : cases) {
    // Wrapping the element in an array of its own means the result holds either one assignee or
    // none.
    const Json elements = Json::array({Json::parse(c.element)});
    const auto got = assignees_from(elements.get_ref<const Json::array_t&>());
    if (c.want) {
      // An assertion that stops the test, because the next line reads got[0], which would be out
      // of bounds on an empty result.
      ASSERT_EQ(got.size(), 1u) << c.element;
      EXPECT_EQ(got[0], *c.want) << c.element;
    } else {
      EXPECT_TRUE(got.empty()) << c.element;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// shot_from_input

// Every input field with a value of its type, a value of another type and a missing key; the
// other fields keep their defaults each time.
TEST(ShotServicesTest, ShotFromInputReadsEachFieldOrItsDefault) {
  // value and stored are JSON text, so a row can tell a key holding "null" from a key that is
  // absent (nullptr). stored is what the field must look like once the built shot is turned back
  // into JSON.
  struct Case {
    const char* key;
    const char* value;  // nullptr: the key is missing
    const char* stored;
  };
  // An empty string is a value of the right type and is kept, so a title of "" does not become
  // "Untitled shot". String lists drop members of other types one by one but keep empty strings:
  // ["loom", 1, "yarn", null, ""] becomes ["loom", "yarn", ""]. A lone string is not turned into a
  // one-element list, and the text "12" is not read as a number of minutes.
  const std::vector<Case> cases = {
      {"title", R"("  Wide  ")", R"("  Wide  ")"},
      {"title", R"("")", R"("")"},
      {"title", "5", R"("Untitled shot")"},
      {"title", nullptr, R"("Untitled shot")"},
      {"description", R"("slow push")", R"("slow push")"},
      {"description", R"(["d"])", R"("")"},
      {"description", nullptr, R"("")"},
      {"ref_image", R"("ref.png")", R"("ref.png")"},
      {"ref_image", R"("")", R"("")"},
      {"ref_image", "1", "null"},
      {"ref_image", nullptr, "null"},
      {"size", R"("CU")", R"("CU")"},
      {"size", "true", "null"},
      {"size", nullptr, "null"},
      {"angle", R"("low")", R"("low")"},
      {"angle", "{}", "null"},
      {"angle", nullptr, "null"},
      {"movement", R"("dolly")", R"("dolly")"},
      {"movement", "2.5", "null"},
      {"movement", nullptr, "null"},
      {"lens_gear", R"("35mm")", R"("35mm")"},
      {"lens_gear", "35", R"("")"},
      {"lens_gear", nullptr, R"("")"},
      {"location", R"(" studio ")", R"(" studio ")"},
      {"location", "null", R"("")"},
      {"location", nullptr, R"("")"},
      {"props_wardrobe", R"("scarf")", R"("scarf")"},
      {"props_wardrobe", R"(["scarf"])", R"("")"},
      {"props_wardrobe", nullptr, R"("")"},
      {"lighting", R"("soft")", R"("soft")"},
      {"lighting", "false", R"("")"},
      {"lighting", nullptr, R"("")"},
      {"products", R"(["loom", 1, "yarn", null, ""])", R"(["loom", "yarn", ""])"},
      {"products", R"("loom")", "[]"},
      {"products", nullptr, "[]"},
      {"channels", R"(["ig_post"])", R"(["ig_post"])"},
      {"channels", R"({"0": "x"})", "[]"},
      {"channels", nullptr, "[]"},
      {"aspects", R"(["4:5", "9:16"])", R"(["4:5", "9:16"])"},
      {"aspects", R"("4:5")", "[]"},
      {"aspects", nullptr, "[]"},
      {"est_minutes", "12", "12.0"},
      {"est_minutes", "-7.5", "-7.5"},
      {"est_minutes", R"("12")", "null"},
      {"est_minutes", nullptr, "null"},
      {"priority", R"("must")", R"("must")"},
      {"priority", "1", R"("should")"},
      {"priority", nullptr, R"("should")"},
      {"status", R"("captured")", R"("captured")"},
      {"status", "[]", R"("todo")"},
      {"status", nullptr, R"("todo")"},
      {"assignees", R"([" Ana ", {"name": "Bo", "role": "gaffer", "talentId": "t1"}, 3])",
       R"([{"name": "Ana", "role": "", "talent_id": null}, {"name": "Bo", "role": "gaffer", "talent_id": "t1"}])"},
      {"assignees", R"("Ana")", "[]"},
      {"assignees", R"({"name": "Ana"})", "[]"},
      {"assignees", nullptr, "[]"},
  };
  // The baseline comes from the function itself with an empty input, so it proves nothing alone;
  // the rows with a missing key pin the defaults by value. The id is erased because it differs
  // from call to call. Section and order match the calls in the loop below.
  Json defaults = zorv::json::to_value(shot_from_input("sec1", Json::object(), 3));
  defaults.erase("id");
  for (const Case& c : cases) {
    const std::string label = std::string(c.key) + " = " + (c.value ? c.value : "(missing)");
    Json input = Json::object();
    if (c.value) input[c.key] = Json::parse(c.value);
    const types::Shot built = shot_from_input("sec1", input, 3);
    EXPECT_TRUE(is_short_id(built.id)) << label;
    Json got = zorv::json::to_value(built);
    got.erase("id");
    Json want = defaults;
    // Changing one key of the baseline and comparing whole objects also catches an input value
    // that leaks into a different field.
    want[c.key] = Json::parse(c.stored);
    EXPECT_TRUE(zorv::json::json_equal(got, want)) << label << "\n got " << got.dump() << "\nwant " << want.dump();
  }
}

// The id, section, order, notes and canvas position are the caller's or fixed, whatever the input
// holds; anything but an object reads as an empty one.
TEST(ShotServicesTest, ShotFromInputTakesNoPlacementFromTheInput) {
  // "custom" is not eight hex digits, so the id check below fails if the input's id is ever taken
  // over. The order of 9 differs from the 4 passed in for the same reason.
  const Json input = Json::parse(R"({"id": "custom", "section_id": "other", "order": 9, "canvas_x": 1,
                                     "canvas_y": 2, "notes": [{"id": "n1", "text": "hi"}]})");
  const types::Shot a = shot_from_input("sec1", input, 4);
  const types::Shot b = shot_from_input("sec1", input, 4);
  EXPECT_TRUE(is_short_id(a.id));
  // Two calls with identical arguments give different ids, so the id cannot be derived from the
  // section, input and order.
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.section_id, "sec1");
  EXPECT_EQ(a.order, 4);
  EXPECT_TRUE(a.notes.empty());
  EXPECT_FALSE(a.canvas_x);
  EXPECT_FALSE(a.canvas_y);

  // The array contains the word "title" as an element, not as a key, so it must not supply a
  // title.
  for (const char* other : {R"(["title", "x"])", R"("Wide")", "null"}) {
    types::Shot s = shot_from_input("sec2", Json::parse(other), 0);
    // The generated id cannot be predicted, so it is overwritten with a known one; the two shots
    // can then be compared as a whole, including fields not named here.
    s.id = a.id;
    types::Shot want;
    want.id = a.id;
    want.section_id = "sec2";
    want.title = "Untitled shot";
    EXPECT_EQ(s, want) << other;
  }
}

// ---------------------------------------------------------------------------------------------
// append_shots

TEST(ShotServicesTest, AppendShotsChoosesListSectionAndOrders) {
  // s2 is collapsed while a newly made section must not be, and the existing sections are compared
  // afterwards, so a flag that changes on the way is noticed.
  const std::vector<types::ShotSection> two_days = {{"s1", "Day 1", false}, {"s2", "Night exteriors", true}};
  // s1 holds two shots and s2 three, interleaved and with orders that have gaps.
  const std::vector<types::Shot> five = {shot("x1", "s2", 0, "a"), shot("x2", "s1", 7, "b"), shot("x3", "s2", 1, "c"),
                                         shot("x4", "s1", 9, "d"), shot("x5", "s2", 5, "e")};
  // Its section is also titled "Day 1". Placed in front of l1, it shows that a section title is
  // matched inside the chosen list and not across lists.
  const types::Shotlist other = list("l0", {{"s0", "Day 1", false}}, {shot("y1", "s0", 0, "y")});
  struct Case {
    const char* name;
    std::vector<types::Shotlist> lists;
    std::optional<std::string> list_id;
    std::optional<std::string> section;
    // When a list is created this is one past the end of the lists passed in, so c.lists[target]
    // may be read just when created is false.
    std::size_t target;                     // index of the target list afterwards
    bool created;
    std::string title;                      // of the target list
    std::optional<std::string> section_id;  // the existing section chosen; none: a new one
    std::string new_section_title;
    // New orders start at the number of shots already in the section, not after the highest order.
    // s1 holds orders 7 and 9, so the next are 2 and 3 rather than 10 and 11; s2 holds 0, 1 and 5
    // and continues with 3 and 4.
    std::vector<double> orders;
  };
  // An unknown list id makes a new list titled by the count so far plus one: three lists give
  // "Shotlist 4". With existing sections, a missing or unmatched section title falls back to the
  // last section and creates nothing. A list without sections gets one with the requested title,
  // or "Day 1". "ÉTÉ" does not match "été" because É lies outside ASCII, so the shots land in s2.
  // The orphan shot belongs to section "gone" and does not count, so orders there start at 0.
  const std::vector<Case> cases = {
      {"no lists", {}, std::nullopt, std::nullopt, 0, true, "Shotlist 1", std::nullopt, "Day 1", {0, 1}},
      {"no lists, a section title", {}, std::nullopt, "Day 2", 0, true, "Shotlist 1", std::nullopt, "Day 2", {0, 1}},
      {"an unknown list id after three lists", {other, list("l1", two_days, five), list("l2", {}, {})}, "l9",
       std::nullopt, 3, true, "Shotlist 4", std::nullopt, "Day 1", {0, 1}},
      {"list ids compare byte for byte", {other, list("l1", two_days, five)}, "L1", "Day 1", 2, true, "Shotlist 3",
       std::nullopt, "Day 1", {0, 1}},
      {"no list id: the first list", {list("l1", two_days, five), other}, std::nullopt, std::nullopt, 0, false,
       "List l1", "s2", "", {3, 4}},
      {"a section title in another ASCII case", {other, list("l1", two_days, five)}, "l1", "day 1", 1, false,
       "List l1", "s1", "", {2, 3}},
      {"a section title in another case, second section", {other, list("l1", two_days, five)}, "l1",
       "NIGHT EXTERIORS", 1, false, "List l1", "s2", "", {3, 4}},
      {"an unknown section title: the last section", {other, list("l1", two_days, five)}, "l1", "Day 9", 1, false,
       "List l1", "s2", "", {3, 4}},
      {"a prefix of a title is no match", {other, list("l1", two_days, five)}, "l1", "Day", 1, false, "List l1", "s2",
       "", {3, 4}},
      {"case is ignored for ASCII letters only", {list("l1", {{"s1", "été", false}, {"s2", "Nuit", false}}, five)},
       std::nullopt, "ÉTÉ", 0, false, "List l1", "s2", "", {3, 4}},
      {"a list without sections, a title", {other, list("l1", {}, {shot("z1", "gone", 0, "orphan")})}, "l1", "Morning",
       1, false, "List l1", std::nullopt, "Morning", {0, 1}},
      {"a list without sections, no title", {list("l1", {}, {})}, std::nullopt, std::nullopt, 0, false, "List l1",
       std::nullopt, "Day 1", {0, 1}},
  };
  // Two inputs, matching the two orders in each row. The assignee given as a plain string shows
  // that input goes through the same casts as in shot_from_input.
  const Json inputs = Json::parse(R"([{"title": "Wide of the studio"},
                                      {"title": "Hands on the loom", "assignees": ["Ana"]}])");
  const std::string now = "2026-12-28T20:00:00Z";
  for (const Case& c : cases) {
    // append_shots changes the lists in place. Working on a copy keeps c.lists as the state before
    // the call, which the checks below compare against.
    std::vector<types::Shotlist> lists = c.lists;
    const std::optional<std::string_view> list_id =
        c.list_id ? std::optional<std::string_view>(*c.list_id) : std::nullopt;
    const std::optional<std::string_view> section =
        c.section ? std::optional<std::string_view>(*c.section) : std::nullopt;
    const AppendedShots got = append_shots(lists, list_id, section, inputs.get_ref<const Json::array_t&>(), now);

    ASSERT_EQ(lists.size(), c.lists.size() + (c.created ? 1 : 0)) << c.name;
    // Both assertions must stop the test, since the lines after them index the vector with
    // c.target.
    ASSERT_LT(c.target, lists.size()) << c.name;
    // The reference is taken after the call on purpose: adding a list can reallocate the vector
    // and would leave an earlier reference dangling.
    const types::Shotlist& target = lists[c.target];
    EXPECT_EQ(got.created_list, c.created) << c.name;
    EXPECT_EQ(got.list_id, target.id) << c.name;
    EXPECT_EQ(got.list_title, c.title) << c.name;
    EXPECT_EQ(target.title, c.title) << c.name;
    EXPECT_EQ(target.updated_at, now) << c.name;
    for (std::size_t i = 0; i < lists.size(); ++i) {
      if (i != c.target) EXPECT_EQ(lists[i], c.lists[i]) << c.name << ": list " << i << " changed";
    }

    // The section: the chosen one, or a new one appended after the list's sections.
    std::string section_id;
    // A created list has no counterpart in c.lists, so the lookup is skipped and the count is
    // zero.
    const std::size_t sections_before = c.created ? 0 : c.lists[c.target].sections.size();
    if (c.section_id) {
      section_id = *c.section_id;
      EXPECT_EQ(target.sections, c.lists[c.target].sections) << c.name;
    } else {
      ASSERT_EQ(target.sections.size(), sections_before + 1) << c.name;
      const types::ShotSection& made = target.sections.back();
      EXPECT_TRUE(is_short_id(made.id)) << c.name;
      EXPECT_EQ(made.title, c.new_section_title) << c.name;
      EXPECT_FALSE(made.collapsed) << c.name;
      section_id = made.id;
    }
    if (c.created) {
      EXPECT_TRUE(is_short_id(target.id)) << c.name;
      // The id that was asked for and not found is not adopted by the new list, so callers have to
      // use the id returned in the result.
      if (c.list_id) EXPECT_NE(target.id, *c.list_id) << c.name;
      EXPECT_EQ(target.note, "") << c.name;
      EXPECT_EQ(target.template_, "") << c.name;
      EXPECT_EQ(target.view, "table") << c.name;
      EXPECT_FALSE(target.call_sheet_meta) << c.name;
    }

    // The new shots follow the list's existing ones, in input order.
    const std::size_t shots_before = c.created ? 0 : c.lists[c.target].shots.size();
    // Guards the indexing below, and also fails if shots were dropped or added twice.
    ASSERT_EQ(target.shots.size(), shots_before + c.orders.size()) << c.name;
    for (std::size_t i = 0; i < shots_before; ++i) EXPECT_EQ(target.shots[i], c.lists[c.target].shots[i]) << c.name;
    ASSERT_EQ(got.added.size(), c.orders.size()) << c.name;
    // A set drops duplicates, so its final size equals the number of new shots just when their ids
    // are distinct.
    std::set<std::string> ids;
    for (std::size_t i = 0; i < c.orders.size(); ++i) {
      const types::Shot& added = target.shots[shots_before + i];
      EXPECT_EQ(added.id, got.added[i]) << c.name;
      EXPECT_TRUE(is_short_id(added.id)) << c.name;
      ids.insert(added.id);
      EXPECT_EQ(added.section_id, section_id) << c.name;
      EXPECT_EQ(added.order, c.orders[i]) << c.name << ": shot " << i;
      EXPECT_EQ(added.title, inputs[i]["title"].get<std::string>()) << c.name;
    }
    EXPECT_EQ(ids.size(), c.orders.size()) << c.name;
    // The last shot comes from the second input, the one with an assignee.
    EXPECT_EQ(target.shots.back().assignees,
              (std::vector<types::ShotAssignee>{{.talent_id = std::nullopt, .name = "Ana", .role = ""}}))
        << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// section_peers, shot_ids

TEST(ShotServicesTest, SectionPeersLeaveTheMovedShotOut) {
  // Section s1 holds the shots at indexes 0, 2 and 3, and s2 those at 1 and 4. Their orders
  // disagree with their positions, so a result sorted by order would differ from one in list
  // order.
  const std::vector<types::Shot> shots = {shot("a", "s1", 2, "a"), shot("b", "s2", 0, "b"), shot("c", "s1", 0, "c"),
                                          shot("d", "s1", 1, "d"), shot("e", "s2", 1, "e")};
  struct Case {
    const char* name;
    const char* section;
    const char* moved;
    std::vector<std::size_t> want;  // indexes into `shots`
  };
  // Moving "c" within s1 leaves indexes 0 and 3. Moving it into s2 takes nothing away, as "c" is
  // not there yet, and an unknown section gives an empty result rather than an error.
  const std::vector<Case> cases = {
      {"within its own section", "s1", "c", {0, 3}},
      {"into another section", "s2", "c", {1, 4}},
      {"an unknown section", "s9", "c", {}},
  };
  for (const Case& c : cases) {
    const std::vector<ShotRef> peers = section_peers(shots, c.section, c.moved);
    ASSERT_EQ(peers.size(), c.want.size()) << c.name;
    // Comparing addresses, not values, proves that the peers refer to the caller's own shots. The
    // vector must therefore outlive the peers and must not be resized while they are in use.
    for (std::size_t i = 0; i < peers.size(); ++i) EXPECT_EQ(&peers[i].get(), &shots[c.want[i]]) << c.name;
  }

  // The ids come out in the caller's order, here as the move sorts them by `order`.
  std::vector<ShotRef> peers = section_peers(shots, "s1", "x");
  // No shot has the id "x", so a, c and d all remain as peers, with orders 2, 0 and 1, which sort
  // to c, d, a. Sorting moves the references while the const shots stay where they are; a stable
  // sort keeps shots with equal orders in list order.
  std::stable_sort(peers.begin(), peers.end(),
                   [](const types::Shot& l, const types::Shot& r) { return l.order < r.order; });
  EXPECT_EQ(shot_ids(peers), (std::vector<std::string>{"c", "d", "a"}));
  EXPECT_TRUE(shot_ids({}).empty());
}

// ---------------------------------------------------------------------------------------------
// entity_projects

TEST(ShotServicesTest, EntityProjectsInRegistryOrder) {
  auto project = [](std::string id, std::optional<std::string> client, std::vector<std::string> talents) {
    types::Project p;
    // Has to come before the id is moved from on the next line, or the title would be built from a
    // moved-from string.
    p.title = "Title " + id;
    p.id = std::move(id);
    p.client_id = std::move(client);
    p.talent_ids = std::move(talents);
    return p;
  };
  // p5 has the client id "C1" and a talent id "c1". It must not show up for client "c1", which
  // also shows that client ids compare with case.
  const std::vector<types::Project> projects = {
      project("p1", "c1", {"t1"}), project("p2", std::nullopt, {"t1", "t2"}), project("p3", "c1", {}),
      project("p4", "c2", {"t2"}), project("p5", "C1", {"c1"})};
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* kind;
    const char* id;
    Pairs want;
  };
  // Results are pairs of project id and title. "t1" asked for as a client finds nothing even
  // though two projects list it as a talent, so the two kinds of id do not mix.
  const std::vector<Case> cases = {
      {"client", "c1", {{"p1", "Title p1"}, {"p3", "Title p3"}}},
      {"client", "c9", {}},
      {"client", "t1", {}},
      {"talent", "t2", {{"p2", "Title p2"}, {"p4", "Title p4"}}},
      {"talent", "t9", {}},
      // Only "client" itself reads client ids; any other kind is a talent's.
      {"Client", "c1", {{"p5", "Title p5"}}},
      {"", "t1", {{"p1", "Title p1"}, {"p2", "Title p2"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(entity_projects(projects, c.kind, c.id), c.want) << c.kind << " " << c.id;
  }
  EXPECT_TRUE(entity_projects({}, "client", "c1").empty());
}

// ---------------------------------------------------------------------------------------------
// approval_results

TEST(ShotServicesTest, ApprovalResultsAreTheRowsObjectsInOrder) {
  std::vector<ApprovalRow> rows;
  // The ids are deliberately out of alphabetical order, so any sorting inside approval_results
  // would show up in the comparison.
  for (const char* id : {"post-b", "post-a", "post-c"}) {
    ApprovalRow row;
    // A braced list of pairs that start with a string becomes a JSON object in nlohmann::json.
    row.post = {{"id", id}, {"slot", nullptr}, {"waiting", "with_us"}};
    row.id = id;
    row.created_at = "2026-12-01T10:00:00Z";
    // Two rows carry a slot while their post object says null. The expected output keeps the null,
    // so the result is the post as stored and nothing is filled in from the row's other fields.
    // Building a std::string makes the comparison one of text and not of pointers.
    row.slot = id == std::string("post-c") ? std::nullopt : std::optional<std::string>("2026-12-30T09:00");
    row.waiting = ApprovalWait::with_us;
    rows.push_back(std::move(row));
  }
  // The rows are moved in and must not be read after this call.
  const Json got = approval_results(std::move(rows));
  EXPECT_TRUE(zorv::json::json_equal(got, Json::parse(R"([
    {"id": "post-b", "slot": null, "waiting": "with_us"},
    {"id": "post-a", "slot": null, "waiting": "with_us"},
    {"id": "post-c", "slot": null, "waiting": "with_us"}
  ])"))) << got.dump();
  // No rows must give an empty JSON array; a default-constructed Json would be null and compare
  // unequal.
  EXPECT_EQ(approval_results({}), Json::array());
}

// ---------------------------------------------------------------------------------------------
// carousel_pdf_pages

std::string run(std::string_view program, std::vector<std::string> args) {
  process::Options opts;
  opts.args = std::move(args);
  auto r = process::run(program, opts);
  // When the process could not be run there is no result to take stderr from, so the message comes
  // from the error instead. This check does not stop the test; the caller then goes on with
  // whatever output there is, or an empty string.
  EXPECT_TRUE(r && r->ok()) << program << ": " << (r ? r->err : r.error().message());
  return r ? r->out : std::string();
}

TEST(ShotServicesTest, CarouselPagesAreOnePointPerPixelInSlideOrder) {
  test::TempRoot root;
  std::vector<CarouselFrame> frames;
  // Three different shapes, so a swapped page order or a swapped width and height is visible.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes = {{108, 135}, {200, 50}, {37, 37}};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    CarouselFrame f{.slide_id = "slide-" + std::to_string(i), .asset = "slide-" + std::to_string(i) + ".png", .raster = {}};
    f.raster.width = sizes[i].first;
    f.raster.height = sizes[i].second;
    // Four bytes per pixel: the 108 by 135 slide needs 58,320 bytes. The width is widened to
    // size_t first so that the product is not computed in 32 bits. Filling with 255 sets every
    // byte to its maximum.
    f.raster.pixels.assign(std::size_t{f.raster.width} * f.raster.height * 4, 255);
    frames.push_back(std::move(f));
  }
  const std::vector<board_render::PdfPage> pages = carousel_pdf_pages(frames);
  ASSERT_EQ(pages.size(), frames.size());
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // A page holds a pointer to its frame's raster, not a copy. The frames must stay alive and in
    // place until write_pdf has run.
    EXPECT_EQ(pages[i].raster, &frames[i].raster) << i;
    EXPECT_EQ(pages[i].width, static_cast<float>(sizes[i].first)) << i;
    EXPECT_EQ(pages[i].height, static_cast<float>(sizes[i].second)) << i;
  }
  const std::vector<CarouselFrame> none;
  EXPECT_TRUE(carousel_pdf_pages(none).empty());

  const std::string path = (root.path() / "carousel.pdf").string();
  testing::write_file(path, board_render::write_pdf(pages, 90));
  // Needs pdfinfo to be available on the machine. The first and last page options make it print a
  // size for each of the three pages instead of one for the document.
  const std::string info = run("pdfinfo", {"-f", "1", "-l", "3", path});
  // The searched text includes pdfinfo's column spacing, so the spaces matter. Sizes are in points
  // and equal the pixel sizes above, which confirms the one-to-one scale in the written file and
  // not just in the page structs.
  EXPECT_NE(info.find("Pages:           3"), std::string::npos) << info;
  EXPECT_NE(info.find("Page    1 size:  108 x 135 pts"), std::string::npos) << info;
  EXPECT_NE(info.find("Page    2 size:  200 x 50 pts"), std::string::npos) << info;
  EXPECT_NE(info.find("Page    3 size:  37 x 37 pts"), std::string::npos) << info;
}

}  // namespace
}  // namespace zorv::looks
