// The shot-list tools through their handlers: add_shots into new and existing lists and
// sections, update_shot's patch rules and shot references, move_shot's index and section rules
// with the renumbering of the target section, get_shotlist, the refusals (each leaves the data
// root as it was), the revision check of every change (set_call_sheet's too) against a write
// between load and save, and the five tools through the dispatcher.

#include "looks/shot_tools.hpp"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/org_fixture.hpp"
#include "core/error.hpp"
#include "json/json.hpp"
#include "looks/call_sheet.hpp"
#include "looks/looks_planner_handlers.hpp"
#include "registry/projects.hpp"
#include "shotlist/store.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "support/file_bytes.hpp"
#include "tools/dispatch.hpp"

namespace zorv::looks {
// Named, so that the helpers stay apart from those of the area's other tests in a unity batch.
namespace shot_tools_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using types::Shot;
using types::Shotlist;

// What one call to a tool ended in, as a value that whole tables of cases can compare. A status
// above 0 is that of a client error, 0 stands for another kind of AppError, and -1 for a call that
// threw nothing. Equality covers the message too, so a changed wording fails the tests that expect
// it.
struct Refusal {
  int status = 0;  // 0: not a client error
  std::string message;
  bool operator==(const Refusal&) const = default;
};
// Lets googletest print a failed comparison as status and message instead of raw bytes. It is
// found through the namespace of Refusal, so it has to stay beside the type.
std::ostream& operator<<(std::ostream& os, const Refusal& r) { return os << r.status << " " << r.message; }

// Runs f and turns its AppError into a Refusal. Other exception types pass through and fail the
// test that called it. The result of f is ignored, so callers wrap a handler call in a lambda
// without a return.
template <class F>
Refusal refusal_of(F&& f) {
  try {
    f();
  } catch (const AppError& e) {
    // get yields a null pointer when the error holds another kind; only a client error carries a
    // status and a text.
    const auto* client = e.get<app_error::Client>();
    return client ? Refusal{client->status, client->text} : Refusal{0, e.message()};
  }
  // No expected refusal in these tests has status -1, so a call that wrongly succeeds shows up as
  // a mismatch.
  return Refusal{-1, "(no error)"};
}

// True for exactly eight lower-case hex digits, such as "0a1b2c3d". The type is checked first
// because get_ref throws on a value that is no string.
bool is_short_id(const Json& id) {
  if (!id.is_string()) return false;
  const std::string& s = id.get_ref<const std::string&>();
  return s.size() == 8 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Sets just the four fields that the choice of a shot and its place depend on; the rest keep the
// defaults of Shot, so a test can tell a changed field from an untouched one.
Shot shot(std::string id, std::string section, double order, std::string title) {
  Shot s;
  s.id = std::move(id);
  s.section_id = std::move(section);
  s.order = order;
  s.title = std::move(title);
  return s;
}

// The stamp of every seeded list. Tests compare updated_at with it: a different value means the
// tool stamped the list, the same value means the list was left alone.
constexpr const char* kStamp = "2026-01-01T00:00:00Z";

// "la" (Main): s1 "Day 1" holds a1 (0) and a3 (1); s2 "Day 2" holds a2 (5), a4 (2) and a5 (2),
// which sort a4, a5, a2. "lb" (Second): t1 "Day 1" holds "loom" (0). a1 has every optional field.
std::vector<Shotlist> base_lists() {
  Shotlist la;
  la.id = "la";
  la.title = "Main";
  la.sections = {{"s1", "Day 1", false}, {"s2", "Day 2", false}};
  Shot a1 = shot("a1", "s1", 0, "Wide of the studio");
  a1.description = "Establishing";
  a1.ref_image = "ref.jpg";
  a1.size = "WS";
  a1.angle = "eye level";
  a1.movement = "static";
  a1.location = "Studio 4";
  a1.products = {"bag"};
  a1.channels = {"ig"};
  a1.aspects = {"4:5"};
  a1.est_minutes = 10;
  a1.assignees = {{std::nullopt, "Ana", "DP"}};
  // The stored order a1, a2, a3, a4, a5 differs on purpose from the order inside the sections, so
  // a tool that rearranged the array instead of the order fields would be noticed. a4 and a5 tie
  // at 2, and the stored order decides between them.
  la.shots = {a1, shot("a2", "s2", 5, "Hands on the loom"), shot("a3", "s1", 1, "Close-up of the shuttle"),
              shot("a4", "s2", 2, "Product on the table"), shot("a5", "s2", 2, "Portrait")};
  la.updated_at = kStamp;
  Shotlist lb;
  lb.id = "lb";
  lb.title = "Second";
  lb.sections = {{"t1", "Day 1", false}};
  // The id "loom" is also part of the title of a2, "Hands on the loom", in the list before. The
  // update tests use this clash to pin down which match wins.
  lb.shots = {shot("loom", "t1", 0, "Loom B")};
  lb.updated_at = kStamp;
  return {la, lb};
}

// p1 in o1 (active), with its folder.
class ShotToolsTest : public test::OrgFixture {
 protected:
  ShotToolsTest() {
    arrange("o1");
    fs::create_directories(registry::project_dir_path("p1"));
  }
  // The hook lives outside the fixture and the tests' hooks capture locals by reference. Clearing
  // it here keeps a test that ends early from leaving a hook behind that refers to variables
  // already gone.
  ~ShotToolsTest() override { set_before_shot_save_hook_for_testing(nullptr); }

  static fs::path file() { return shotlist::path("p1"); }
  // Writes the file directly and not through a tool, so the lists keep kStamp and whatever the
  // previous case left is replaced.
  static void seed(const std::vector<Shotlist>& lists) { test::spit(file(), json::to_pretty(lists)); }
  static std::vector<Shotlist> stored() { return shotlist::load("p1"); }
  // Adds p1 as the file unless the case names its own, which keeps the tables short. It works on a
  // copy, so the case's arguments stay as written.
  static Json with_file(Json args) {
    if (!args.contains("fileId")) args["fileId"] = "p1";
    return args;
  }
  // Looks for the shot in the named list alone and gives null if the list or the shot is missing.
  // The pointer points into lists, so the caller has to keep that vector alive in a variable and
  // must not pass a temporary.
  static const Shot* find(const std::vector<Shotlist>& lists, const std::string& list, const std::string& id) {
    for (const Shotlist& l : lists) {
      if (l.id != list) continue;
      for (const Shot& s : l.shots) {
        if (s.id == id) return &s;
      }
    }
    return nullptr;
  }
};

// ---------------------------------------------------------------------------------------------
// add_shots

TEST_F(ShotToolsTest, AddShotsChoosesTheListAndSectionAndCountsOrdersFromTheSection) {
  struct Case {
    const char* name;
    bool seeded;
    Json args;
    bool created;
    std::string list_title;
    std::size_t lists_after;
    std::string section_title;
    // The order expected for each added shot; its length is also the expected count. Orders start
    // at the number of shots in the section, not after its highest order: "Day 2" of la holds
    // three shots with orders up to 5, and two new ones get 3 and 4.
    std::vector<double> orders;
  };
  const Json two = Json::array({{{"title", "One"}}, {{"title", "Two"}}});
  const Json three = Json::array({{{"title", "One"}}, {{"title", "Two"}}, {{"title", "Three"}}});
  // A missing or unknown section title falls back to the last section, while an unknown list id
  // makes a new list, numbered one past the lists there: with two lists it is "Shotlist 3". Titles
  // and ids are trimmed before use, and a blank list_id gives way to listId. Entries of shots that
  // are no objects are skipped and take no order.
  const std::vector<Case> cases = {
      {"a file without lists", false, {{"shots", three}}, true, "Shotlist 1", 1, "Day 1", {0, 1, 2}},
      {"a file without lists, with a section title", false, {{"shots", two}, {"section", " Shoot A "}}, true,
       "Shotlist 1", 1, "Shoot A", {0, 1}},
      {"a list id naming none among two lists", true, {{"shots", two}, {"list_id", "zz"}}, true, "Shotlist 3", 3,
       "Day 1", {0, 1}},
      {"listId after a blank list_id", true, {{"shots", two}, {"list_id", "  "}, {"listId", " lb "}}, false,
       "Second", 2, "Day 1", {1, 2}},
      {"a section title in other case", true, {{"shots", two}, {"section", "day 1"}}, false, "Main", 2, "Day 1",
       {2, 3}},
      {"a section title naming none goes to the last section", true, {{"shots", two}, {"section", "Day 9"}}, false,
       "Main", 2, "Day 2", {3, 4}},
      {"no section title: the last section", true, {{"shots", two}}, false, "Main", 2, "Day 2", {3, 4}},
      {"one object among other values", true, {{"shots", Json::array({"text", {{"title", "One"}}, 4, nullptr})}},
       false, "Main", 2, "Day 2", {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one data root, so the file of the case before has to go; otherwise the
    // unseeded cases would find its lists.
    std::error_code ec;
    fs::remove(file(), ec);
    if (c.seeded) seed(base_lists());
    const Json result = h_add_shots(with_file(c.args));
    const std::vector<Shotlist> after = stored();
    ASSERT_EQ(after.size(), c.lists_after);
    // The target is found by the id in the answer, which also checks that the answer names a list
    // really stored.
    const Shotlist* target = nullptr;
    for (const Shotlist& l : after) {
      if (l.id == result["listId"].get<std::string>()) target = &l;
    }
    // Stops here because the checks below dereference target.
    ASSERT_NE(target, nullptr) << result;
    EXPECT_EQ(target->title, c.list_title);
    EXPECT_EQ(result["listTitle"], c.list_title);
    EXPECT_EQ(result["createdList"], c.created);
    EXPECT_EQ(result["fileId"], "p1");
    EXPECT_EQ(result["count"], c.orders.size());
    ASSERT_EQ(result["added"].size(), c.orders.size());
    EXPECT_NE(target->updated_at, kStamp);
    if (c.created) {
      // Compares addresses, so the new list must be the last element itself and not merely equal
      // to it: new lists are appended.
      EXPECT_EQ(&*target, &after.back());
      EXPECT_TRUE(is_short_id(target->id)) << target->id;
      EXPECT_EQ(target->view, "table");
      EXPECT_EQ(target->sections.size(), 1u);
    } else {
      // No section is made when the list has some; the other list is untouched.
      EXPECT_EQ(target->sections.size(), base_lists()[target->id == "la" ? 0 : 1].sections.size());
      for (const Shotlist& l : base_lists()) {
        // The indexes 0 and 1 hold for la and lb because in this branch no list was added and the
        // lists keep their places. Comparing JSON text covers every stored field, updated_at
        // included.
        if (l.id != target->id) EXPECT_EQ(json::to_compact(after[l.id == "la" ? 0 : 1]), json::to_compact(l));
      }
    }
    // The new shots follow the list's existing ones, in input order.
    const std::size_t old_count = target->shots.size() - c.orders.size();
    for (std::size_t i = 0; i < c.orders.size(); ++i) {
      const Shot& s = target->shots[old_count + i];
      EXPECT_TRUE(is_short_id(result["added"][i]));
      EXPECT_EQ(s.id, result["added"][i].get<std::string>());
      EXPECT_EQ(s.order, c.orders[i]);
      // A shot stores the id of its section while the case gives the title, and a section made by
      // the tool has an id the test cannot know beforehand.
      const auto section = std::find_if(target->sections.begin(), target->sections.end(),
                                        [&](const types::ShotSection& sec) { return sec.id == s.section_id; });
      ASSERT_NE(section, target->sections.end());
      EXPECT_EQ(section->title, c.section_title);
    }
  }
}

// Separates a field that is missing or of the wrong type, which gets the default, from an empty
// text, which is a value and is stored. Nothing is seeded, so the tool makes the list and the
// three shots are the only ones in it.
TEST_F(ShotToolsTest, AddShotsStoresMissingFieldsWithTheirDefaults) {
  const Json result = h_add_shots(with_file(
      {{"shots", Json::array({Json::object(),
                              {{"title", ""}, {"priority", "must"}, {"status", "captured"}, {"size", ""}},
                              {{"title", 7},
                               {"est_minutes", 12.5},
                               {"products", Json::array({"bag", 3, "shoe"})},
                               {"assignees", Json::array({"  Ana  ",
                                                          {{"name", " Bo "}, {"role", " Gaffer "}, {"talentId", "t1"}},
                                                          {{"role", "Grip"}},
                                                          5})}}})}}));
  const std::vector<Shotlist> after = stored();
  ASSERT_EQ(after.size(), 1u);
  ASSERT_EQ(after[0].shots.size(), 3u);
  const Shot& empty = after[0].shots[0];
  // Even an object without fields counts as a shot; it gets this title.
  EXPECT_EQ(empty.title, "Untitled shot");
  EXPECT_EQ(empty.priority, "should");
  EXPECT_EQ(empty.status, "todo");
  EXPECT_EQ(empty.size, std::nullopt);
  EXPECT_EQ(empty.est_minutes, std::nullopt);
  const Shot& given = after[0].shots[1];
  // The empty title was given, so the default does not replace it. The same holds for size below:
  // an empty text stays apart from nullopt.
  EXPECT_EQ(given.title, "");
  EXPECT_EQ(given.priority, "must");
  EXPECT_EQ(given.status, "captured");
  EXPECT_EQ(given.size, "");
  const Shot& mixed = after[0].shots[2];
  EXPECT_EQ(mixed.title, "Untitled shot");
  EXPECT_EQ(mixed.est_minutes, 12.5);
  EXPECT_EQ(mixed.products, (std::vector<std::string>{"bag", "shoe"}));
  // A plain text becomes a name with an empty role, and names and roles are trimmed. Of the four
  // entries two remain: the object with only a role has no name, and 5 is neither a text nor an
  // object.
  EXPECT_EQ(mixed.assignees, (std::vector<types::ShotAssignee>{{std::nullopt, "Ana", ""}, {"t1", "Bo", "Gaffer"}}));
  EXPECT_EQ(result["added"], Json::array({empty.id, given.id, mixed.id}));
}

TEST_F(ShotToolsTest, AddShotsRefusesWithoutAnObjectAndWritesNothing) {
  seed(base_lists());
  const Refusal want{400, "add_shots requires a non-empty shots array."};
  // What counts is at least one object directly inside an array. A single shot given without the
  // array is refused, and so is an array inside the array, although an object lies deeper in it.
  const std::vector<std::pair<const char*, Json>> cases = {
      {"no shots", Json::object()},
      {"shots null", {{"shots", nullptr}}},
      {"shots an object", {{"shots", {{"title", "One"}}}}},
      {"shots a text", {{"shots", "One"}}},
      {"shots empty", {{"shots", Json::array()}}},
      {"only a text and a number", {{"shots", Json::array({"One", 2})}}},
      {"nested arrays", {{"shots", Json::array({Json::array({{{"title", "One"}}})})}}},
  };
  // Taken over the whole data root, so a refused call that left any new or changed file there
  // would be noticed, not only a change to the shot list.
  const auto before = test::file_tree(fsutil::data_root());
  for (const auto& [name, args] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(refusal_of([&] { h_add_shots(with_file(args)); }), want);
    EXPECT_EQ(test::file_tree(fsutil::data_root()), before);
  }
  // These arguments lack shots as well, yet the answer is 404 and not 400: the file is looked up
  // before the shots are checked.
  const Refusal unknown = refusal_of([&] { h_add_shots({{"fileId", "nope"}}); });
  EXPECT_EQ(unknown.status, 404) << unknown;
  EXPECT_EQ(test::file_tree(fsutil::data_root()), before);
}

// ---------------------------------------------------------------------------------------------
// update_shot

TEST_F(ShotToolsTest, UpdateShotAppliesThePatchRules) {
  // One call of update_shot. list and shot name the record that the reference in args must lead
  // to, and changes holds what the patch must do to it. An empty changes object means that the
  // patch is accepted but leaves the shot as it was.
  struct Case {
    const char* name;
    Json args;
    std::string list;
    std::string shot;
    Json changes;  // the shot's JSON fields after the call, beside the unchanged rest
  };
  // A patch object is the whole patch, and fields beside it are ignored; without one, the
  // arguments themselves are the patch. The reference comes from shot, then shot_id, then title,
  // blanks skipped. A title used as the reference is therefore also a patch field when no patch
  // object is given: " LOOM " finds "Hands on the loom" without regard to case or outer spaces,
  // and then replaces that title, spaces included. Lists are searched in stored order, so "loom"
  // reaches a2 in la before the shot with that id in lb.
  const std::vector<Case> cases = {
      {"null clears optional texts", {{"shot", "a1"}, {"patch", {{"size", nullptr}, {"angle", nullptr},
                                                                   {"movement", 3}, {"ref_image", Json::array()}}}},
       "la", "a1", {{"size", nullptr}, {"angle", nullptr}, {"movement", nullptr}, {"ref_image", nullptr}}},
      {"null and other types leave required texts",
       {{"shot", "a1"}, {"patch", {{"title", nullptr}, {"description", 4}, {"priority", false}, {"status", nullptr}}}},
       "la", "a1", Json::object()},
      {"texts are stored unchanged, empty included",
       {{"shot", "a1"}, {"patch", {{"description", "  wide  "}, {"location", ""}, {"size", ""}, {"status", "captured"}}}},
       "la", "a1", {{"description", "  wide  "}, {"location", ""}, {"size", ""}, {"status", "captured"}}},
      {"a text empties a list, an array keeps its strings",
       {{"shot", "a1"}, {"patch", {{"products", "bag"}, {"channels", nullptr}, {"aspects", Json::array({"9:16", 3})}}}},
       "la", "a1", {{"products", Json::array()}, {"channels", Json::array()}, {"aspects", Json::array({"9:16"})}}},
      {"[] clears the cast", {{"shot", "a1"}, {"patch", {{"assignees", Json::array()}}}}, "la", "a1",
       {{"assignees", Json::array()}}},
      {"a cast that is no array empties it", {{"shot", "a1"}, {"patch", {{"assignees", "Ana"}}}}, "la", "a1",
       {{"assignees", Json::array()}}},
      {"a cast by the assignee rule",
       {{"shot", "a1"},
        {"patch", {{"assignees", Json::array({" Bo ", {{"name", "Cy"}, {"role", " Gaffer "}, {"talent_id", "t9"}},
                                              {{"role", "Grip"}}, 4})}}}},
       "la", "a1",
       {{"assignees", Json::array({{{"name", "Bo"}, {"role", ""}, {"talent_id", nullptr}},
                                   {{"name", "Cy"}, {"role", "Gaffer"}, {"talent_id", "t9"}}})}}},
      {"minutes set by a number", {{"shot", "a3"}, {"patch", {{"est_minutes", 7.5}}}}, "la", "a3",
       {{"est_minutes", 7.5}}},
      {"minutes cleared by a text", {{"shot", "a1"}, {"patch", {{"est_minutes", "7"}}}}, "la", "a1",
       {{"est_minutes", nullptr}}},
      {"ids, section, order, notes and canvas cannot change",
       {{"shot", "a1"}, {"patch", {{"id", "x"}, {"section_id", "s2"}, {"order", 9}, {"notes", Json::array()},
                                   {"canvas_x", 1}, {"canvas_y", 2}, {"unknown", 1}}}},
       "la", "a1", Json::object()},
      {"fields beside shot without a patch", {{"shot", "a1"}, {"status", "captured"}, {"size", "CU"}}, "la", "a1",
       {{"status", "captured"}, {"size", "CU"}}},
      {"a patch object hides the fields beside it",
       {{"shot", "a1"}, {"patch", {{"status", "skipped"}}}, {"size", "CU"}}, "la", "a1", {{"status", "skipped"}}},
      {"a patch that is no object: the arguments are the patch",
       {{"shot", "a1"}, {"patch", "status=captured"}, {"status", "captured"}}, "la", "a1", {{"status", "captured"}}},
      {"part of an earlier shot's title beats a later shot's id",
       {{"shot", "loom"}, {"patch", {{"status", "captured"}}}}, "la", "a2", {{"status", "captured"}}},
      {"the list id limits the search", {{"shot", "loom"}, {"list_id", "lb"}, {"patch", {{"status", "captured"}}}},
       "lb", "loom", {{"status", "captured"}}},
      {"a partial title reference alone renames the shot to it, untrimmed", {{"title", " LOOM "}}, "la", "a2",
       {{"title", " LOOM "}}},
      {"a partial title reference beside status", {{"title", "wide"}, {"status", "captured"}}, "la", "a1",
       {{"title", "wide"}, {"status", "captured"}}},
      {"shot_id after a blank shot; the title beside it is a patch field",
       {{"shot", "  "}, {"shot_id", "a3"}, {"title", "Wide"}}, "la", "a3", {{"title", "Wide"}}},
      {"a title reference with a patch object is not applied", {{"title", "wide"}, {"patch", {{"size", "MS"}}}},
       "la", "a1", {{"size", "MS"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes to the file, so each starts again from the same lists.
    seed(base_lists());
    const Json result = h_update_shot(with_file(c.args));
    const std::vector<Shotlist> before = base_lists();
    const std::vector<Shotlist> after = stored();
    Json want = json::to_value(*find(before, c.list, c.shot));
    // update replaces whole values and keeps a null as a value. merge_patch would remove the key
    // instead, and the comparison with a cleared field, which is stored as null, would fail.
    want.update(c.changes);
    const Shot* changed = find(after, c.list, c.shot);
    ASSERT_NE(changed, nullptr);
    EXPECT_EQ(json::to_value(*changed), want);
    // title is the one after the patch, so a renaming call answers with the new name. The
    // comparison is exact: a further key in the answer fails it.
    EXPECT_EQ(result, (Json{{"fileId", "p1"}, {"listId", c.list}, {"shotId", c.shot}, {"title", changed->title},
                            {"updated", true}}));
    // Nothing else changed but the list's stamp.
    for (std::size_t l = 0; l < before.size(); ++l) {
      // Builds the list as it should be now: the seeded one with the new stamp and the changed
      // shot, which was checked above. Any other difference, in this list or the other, then shows
      // in the text.
      Shotlist expected = before[l];
      if (expected.id == c.list) {
        // Holds for the cases without changes too: a patch that alters nothing still gives the
        // list a new stamp.
        EXPECT_NE(after[l].updated_at, kStamp);
        expected.updated_at = after[l].updated_at;
        for (Shot& s : expected.shots) {
          if (s.id == c.shot) s = *changed;
        }
      }
      EXPECT_EQ(json::to_compact(after[l]), json::to_compact(expected));
    }
  }
}

TEST_F(ShotToolsTest, UpdateAndMoveRefuseBadReferencesAndWriteNothing) {
  // Seeding once is enough, since none of these calls may write; every case runs against the same
  // tree.
  seed(base_lists());
  struct Case {
    const char* name;
    bool move;
    Json args;
    Refusal want;
  };
  const Refusal update_ref{400, "update_shot requires a shot id or title."};
  const Refusal move_ref{400, "move_shot requires a shot id or title."};
  // The two tools are stricter than add_shots: an unknown list id makes no list, and an unknown
  // section does not fall back to the last one. Ids match only in exact case, so "A1" and "S2"
  // find nothing, although titles match in any case. A section is looked for in the shot's own
  // list, which is why "t1" of lb is unknown in "Main". Messages quote the reference trimmed: "
  // zzz " is reported as "zzz".
  const std::vector<Case> cases = {
      {"update without a reference", false, {{"patch", {{"status", "captured"}}}}, update_ref},
      {"update with blank and non-text references", false, {{"shot", " "}, {"shot_id", 4}, {"title", ""}}, update_ref},
      {"move without a reference", true, {{"index", 0}}, move_ref},
      {"move with a null reference", true, {{"shot", nullptr}, {"shot_id", "\t"}}, move_ref},
      {"update matching nothing", false, {{"shot", " zzz "}}, {404, "No shot matches \"zzz\" in this file."}},
      {"update in a list id naming none", false, {{"shot", "a1"}, {"list_id", "nope"}},
       {404, "No shot matches \"a1\" in this file."}},
      {"update of an id in other case", false, {{"shot", "A1"}}, {404, "No shot matches \"A1\" in this file."}},
      {"move matching nothing", true, {{"shot", "zzz"}}, {404, "No shot matches \"zzz\" in this file."}},
      {"move in a list id naming none", true, {{"shot", "a1"}, {"listId", "nope"}},
       {404, "No shot matches \"a1\" in this file."}},
      {"move into a section naming none", true, {{"shot", "a1"}, {"section", " Day 9 "}},
       {404, "No section \"Day 9\" in \"Main\" - get_shotlist lists sections."}},
      {"move into a section of another list", true, {{"shot", "a1"}, {"section", "t1"}},
       {404, "No section \"t1\" in \"Main\" - get_shotlist lists sections."}},
      {"move into a section id in other case", true, {{"shot", "a1"}, {"section", "S2"}},
       {404, "No section \"S2\" in \"Main\" - get_shotlist lists sections."}},
  };
  const auto before = test::file_tree(fsutil::data_root());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal_of([&] { c.move ? h_move_shot(with_file(c.args)) : h_update_shot(with_file(c.args)); }),
              c.want);
    EXPECT_EQ(test::file_tree(fsutil::data_root()), before);
  }
}

// ---------------------------------------------------------------------------------------------
// move_shot

TEST_F(ShotToolsTest, MoveShotInsertsAtTheIndexAndRenumbersTheTargetSectionOnly) {
  // order and section are what the answer must report for the moved shot. moved lists every shot
  // whose stored section or order may differ afterwards; a shot missing from it must stay exactly
  // as seeded.
  struct Case {
    const char* name;
    Json args;
    std::int64_t order;
    std::string section;
    std::map<std::string, std::pair<std::string, double>> moved;  // id -> (section, order) after
  };
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // s2 sorted by order: a4 (2), a5 (2), a2 (5).
  const std::map<std::string, std::pair<std::string, double>> a2_first = {
      {"a2", {"s2", 0}}, {"a4", {"s2", 1}}, {"a5", {"s2", 2}}};
  const std::map<std::string, std::pair<std::string, double>> a4_last = {
      {"a5", {"s2", 0}}, {"a2", {"s2", 1}}, {"a4", {"s2", 2}}};
  // The index counts places in the target section with the moving shot taken out. Moving a2 to 1
  // leaves a4, a5 and gives a4, a2, a5. Integers are clamped to that range: for a4 the rest is a5,
  // a2, so 99 becomes 2. A value that is no signed 64-bit integer counts as absent and means the
  // end, which is why 0.0 and "0" put a4 last and not first.
  const std::vector<Case> cases = {
      {"index 0 in its own section", {{"shot", "a2"}, {"index", 0}}, 0, "s2", a2_first},
      {"a negative index is 0", {{"shot", "a2"}, {"index", -3}}, 0, "s2", a2_first},
      {"the smallest 64-bit index is 0", {{"shot", "a2"}, {"index", kMin}}, 0, "s2", a2_first},
      {"an index inside", {{"shot", "a2"}, {"index", 1}}, 1, "s2", {{"a4", {"s2", 0}}, {"a2", {"s2", 1}}, {"a5", {"s2", 2}}}},
      {"beyond the end", {{"shot", "a4"}, {"index", 99}}, 2, "s2", a4_last},
      {"the largest 64-bit index is the end", {{"shot", "a4"}, {"index", kMax}}, 2, "s2", a4_last},
      {"above the 64-bit range is no index", {{"shot", "a4"}, {"index", std::uint64_t{1} << 63}}, 2, "s2", a4_last},
      {"a fraction is no index", {{"shot", "a4"}, {"index", 1.5}}, 2, "s2", a4_last},
      {"a whole number written as a fraction is no index", {{"shot", "a4"}, {"index", 0.0}}, 2, "s2", a4_last},
      {"a text is no index", {{"shot", "a4"}, {"index", "0"}}, 2, "s2", a4_last},
      {"absent: the end", {{"shot", "a4"}}, 2, "s2", a4_last},
      {"to_index when index is absent", {{"shot", "a2"}, {"to_index", 0}}, 0, "s2", a2_first},
      {"a present null index hides to_index", {{"shot", "a4"}, {"index", nullptr}, {"to_index", 0}}, 2, "s2", a4_last},
      {"into another section by title in other case: renumbered from 0, the source keeps its gap",
       {{"shot", "a1"}, {"section", "day 2"}, {"index", 1}}, 1, "s2",
       {{"a4", {"s2", 0}}, {"a1", {"s2", 1}}, {"a5", {"s2", 2}}, {"a2", {"s2", 3}}}},
      {"into another section by id, at the end", {{"shot", "a3"}, {"section", "s2"}}, 3, "s2",
       {{"a4", {"s2", 0}}, {"a5", {"s2", 1}}, {"a2", {"s2", 2}}, {"a3", {"s2", 3}}}},
      {"its own section named: a reorder", {{"shot", "a3"}, {"section", "Day 1"}, {"index", 0}}, 0, "s1",
       {{"a3", {"s1", 0}}, {"a1", {"s1", 1}}}},
      {"a shot found by title", {{"title", "portrait"}, {"index", 0}}, 0, "s2",
       {{"a5", {"s2", 0}}, {"a4", {"s2", 1}}, {"a2", {"s2", 2}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed(base_lists());
    const Json args = with_file(c.args);
    const Json result = h_move_shot(args);
    // The one case that refers by title has no id in its arguments; "portrait" is the title of a5
    // in other case.
    const std::string moving = c.args.contains("title") ? "a5" : c.args["shot"].get<std::string>();
    EXPECT_EQ(result, (Json{{"fileId", "p1"}, {"listId", "la"}, {"order", c.order}, {"sectionId", c.section},
                            {"shotId", moving}}));
    const std::vector<Shotlist> before = base_lists();
    const std::vector<Shotlist> after = stored();
    ASSERT_EQ(after.size(), 2u);
    // The move is confined to la; lb keeps even its stamp.
    EXPECT_EQ(json::to_compact(after[1]), json::to_compact(before[1]));
    EXPECT_NE(after[0].updated_at, kStamp);
    // The stored order of `shots` is kept; only the named sections and orders change.
    ASSERT_EQ(after[0].shots.size(), before[0].shots.size());
    // Shots are compared by their place in the array, because a move rewrites section_id and order
    // but not the position. After a1 leaves s1, a3 is still expected with order 1: the section
    // left behind is not renumbered.
    for (std::size_t i = 0; i < before[0].shots.size(); ++i) {
      Shot want = before[0].shots[i];
      if (const auto it = c.moved.find(want.id); it != c.moved.end()) {
        want.section_id = it->second.first;
        want.order = it->second.second;
      }
      EXPECT_EQ(after[0].shots[i], want) << want.id;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// get_shotlist

TEST_F(ShotToolsTest, GetShotlistAnswersEveryListCompleteWithKeysSorted) {
  // A project without a shot list file gets an empty answer and no error.
  EXPECT_EQ(h_get_shotlist({{"fileId", "p1"}}), (Json{{"count", 0}, {"fileId", "p1"}, {"shotlists", Json::array()}}));
  std::vector<Shotlist> lists = base_lists();
  // contacts is left unset so that the answer can be seen to show it as null and not to leave the
  // key out.
  lists[0].call_sheet_meta = types::CallSheetMeta{"2026-03-01", "Studio 4", std::nullopt, "07:00"};
  seed(lists);
  const Json result = h_get_shotlist({{"fileId", "p1"}});
  EXPECT_EQ(result["count"], 2);
  EXPECT_EQ(result["fileId"], "p1");
  ASSERT_EQ(result["shotlists"].size(), 2u);
  for (std::size_t i = 0; i < lists.size(); ++i) {
    // Reading the answer back into the record type and comparing with the seeded lists shows that
    // no field was lost on the way.
    EXPECT_EQ(json::from_value_or_throw<Shotlist>(result["shotlists"][i]), lists[i]);
  }
  // Every field of a shot, in sorted order; the file keeps the records' order.
  const Json& a1 = result["shotlists"][0]["shots"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : a1.items()) keys.push_back(k);
  // Adding a field to a shot or removing one changes this count, and the test has to follow.
  EXPECT_EQ(keys.size(), 23u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(result["shotlists"][0]["call_sheet_meta"],
            (Json{{"call_time", "07:00"}, {"contacts", nullptr}, {"date", "2026-03-01"}, {"location", "Studio 4"}}));
  const std::string text = test::slurp(file());
  EXPECT_LT(text.find("\"id\": \"a1\""), text.find("\"section_id\": \"s1\""));
  // By the alphabet description would come first, so this line is what tells the records' own
  // order from a sorted one.
  EXPECT_LT(text.find("\"title\": \"Wide of the studio\""), text.find("\"description\""));
}

// ---------------------------------------------------------------------------------------------
// Revision

TEST_F(ShotToolsTest, TwoAddShotsOfOneRevisionOneSucceedsTheOtherIsRefused) {
  seed(base_lists());
  Json inner;
  // The hook runs after the outer call has loaded the lists and before it saves. The inner call
  // loads the same revision and saves first, so the outer one is left holding a revision that is
  // no longer current.
  set_before_shot_save_hook_for_testing([&] {
    // Cleared before the inner call, which reaches the same point itself and would otherwise start
    // the hook again without end.
    set_before_shot_save_hook_for_testing(nullptr);
    inner = h_add_shots(with_file({{"shots", Json::array({{{"title", "Inner"}}})}}));
  });
  const Refusal outer = refusal_of([] { h_add_shots(with_file({{"shots", Json::array({{{"title", "Outer"}}})}})); });
  EXPECT_EQ(outer, (Refusal{409, std::string(shotlist::kStaleSave)}));
  const std::vector<Shotlist> after = stored();
  // One shot more, not two: the inner one is kept, and the outer one was neither added nor written
  // over it.
  ASSERT_EQ(after[0].shots.size(), base_lists()[0].shots.size() + 1);
  EXPECT_EQ(after[0].shots.back().title, "Inner");
  EXPECT_EQ(after[0].shots.back().id, inner["added"][0].get<std::string>());
  for (const Shotlist& l : after) {
    for (const Shot& s : l.shots) EXPECT_NE(s.title, "Outer");
  }
}

TEST_F(ShotToolsTest, EveryChangeIsRefusedWhenAnotherWriterSavedAfterItsLoad) {
  struct Case {
    const char* name;
    // All the handlers share this signature, so one table can drive them.
    Json (*tool)(const Json&);
    Json args;
  };
  const std::vector<Case> cases = {
      {"add_shots", &h_add_shots, {{"shots", Json::array({{{"title", "New"}}})}}},
      {"update_shot", &h_update_shot, {{"shot", "a1"}, {"status", "captured"}}},
      {"move_shot", &h_move_shot, {{"shot", "a1"}, {"section", "Day 2"}}},
      {"set_call_sheet", &h_set_call_sheet, {{"date", "2026-05-01"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed(base_lists());
    std::string tab_bytes;
    // Stands for a writer that is not one of the tools. It is set anew for each case because it
    // fills that case's tab_bytes.
    set_before_shot_save_hook_for_testing([&] {
      // The Shotlist tab saves its own change at the revision it read.
      shotlist::ShotlistsDocument doc = shotlist::load_document("p1");
      // Only lb is changed here, while the update and move cases touch only la. They are refused
      // all the same, because the revision belongs to the whole file and not to a single list.
      doc.lists[1].title = "Renamed in the tab";
      (void)shotlist::save_inner("p1", doc.lists, doc.revision);
      // Taken after the other writer's save. Finding the same bytes at the end shows that the
      // refused call neither overwrote that change nor added to it.
      tab_bytes = test::slurp(file());
    });
    EXPECT_EQ(refusal_of([&] { c.tool(with_file(c.args)); }), (Refusal{409, std::string(shotlist::kStaleSave)}));
    // Removed before the next round, as it refers to tab_bytes, which ends with this one.
    set_before_shot_save_hook_for_testing(nullptr);
    EXPECT_EQ(test::slurp(file()), tab_bytes);
  }
}

// ---------------------------------------------------------------------------------------------
// Dispatcher

TEST_F(ShotToolsTest, TheFiveToolsAnswerThroughTheDispatcher) {
  // The dispatcher finds the tools through the handlers installed here; the last line of the test
  // takes them out again so that later tests do not meet them.
  install_looks_planner_carousels_handlers();
  // Calls a tool by name and returns the handler's answer, which travels as JSON text in the first
  // content item and has to be parsed again.
  const auto call = [](const char* tool, Json args) {
    auto r = first_party_mcp::call_tool_at_with_design_context("zorv-design", tool, std::move(args),
                                                               account_boundary::generation(), std::nullopt);
    EXPECT_TRUE(r);
    const Json value = r.value_or(Json::object());
    // A tool's failure can arrive as an ordinary result marked isError, so a result being there
    // does not yet mean success.
    EXPECT_FALSE(value.value("isError", false)) << tool << ": " << value;
    return Json::parse(value["content"][0]["text"].get<std::string>());
  };
  // Nothing is seeded: this call makes the list and its section "Day 2", and the calls after it
  // work on the shot whose id it returns, so their order matters.
  const Json added = call("add_shots", {{"fileId", "p1"}, {"section", "Day 2"},
                                        {"shots", Json::array({{{"title", "Product close-up"}, {"size", "CU"},
                                                                {"est_minutes", 15}}})}});
  EXPECT_EQ(added["createdList"], true);
  const std::string id = added["added"][0];
  EXPECT_EQ(call("update_shot", {{"fileId", "p1"}, {"shot", id}, {"patch", {{"status", "captured"}}}})["updated"], true);
  EXPECT_EQ(call("move_shot", {{"fileId", "p1"}, {"shot", id}, {"index", 0}})["order"], 0);
  EXPECT_EQ(call("set_call_sheet", {{"fileId", "p1"}, {"call_time", "07:30"}})["callSheet"]["call_time"], "07:30");
  const Json lists = call("get_shotlist", {{"fileId", "p1"}});
  EXPECT_EQ(lists["shotlists"][0]["shots"][0]["status"], "captured");
  EXPECT_EQ(lists["shotlists"][0]["sections"][0]["title"], "Day 2");
  first_party_mcp::reset_handler_families();
}

}  // namespace
}  // namespace shot_tools_test
}  // namespace zorv::looks
