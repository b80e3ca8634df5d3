// update_styles: the board-mapped keys and the values each accepts (a table over one item),
// equal values that store nothing, repeated and missing items, an invalid size that the store
// refuses with nothing of the call kept, refusals before the lock is taken, and eight writers
// on one board under the agent-side board lock.
#include "canvas_tools/style_tools.hpp"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "canvas_fixture.hpp"
#include "support/board_files.hpp"
#include "workspace/paths.hpp"

namespace zorv::canvas_tools {
namespace {

using test::Json;
using test::refusal;
using test::Refusal;
using types::BoardItem;

// Gives each test item the same 100 by 50 size and leaves z and color unset. The defaults of Case
// below repeat these numbers, so the two must change together.
BoardItem item(std::string id, float x = 0, float y = 0) {
  BoardItem i;
  i.id = std::move(id);
  i.kind = "note";
  i.x = x;
  i.y = y;
  i.w = 100;
  i.h = 50;
  return i;
}

class StyleToolsTest : public test::CanvasToolsTest {
 protected:
  StyleToolsTest() { reset(); }
  // Puts the same three items back before each test and each table row. The third repeats the id
  // "a" at 7,7 to show which of two equal ids is changed, and "b" is blue already, so that setting
  // it to blue is a change to an equal value.
  static void reset() {
    board::Board b;
    b.items = {item("a"), item("b", 5, 5), item("a", 7, 7)};
    b.items[1].color = "blue";
    zorv::test::put_board("p1", b);
  }
  // Compares the stored file as raw bytes, not as a parsed board, so even a change of formatting
  // that loads as the same items would show.
  static std::string board_bytes() {
    std::ifstream in(board::board_path(workspace::project_dir_path("p1")), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  static Json call(Json updates) { return h_update_styles({{"fileId", "p1"}, {"updates", std::move(updates)}}); }
  static Json restyle_a(const Json& styles) { return call(Json::array({{{"nodeIds", {"a"}}, {"styles", styles}}})); }
};

TEST_F(StyleToolsTest, TheMappedKeysAndTheValuesTheyAccept) {
  // The defaults describe item "a" as reset() stores it. A row that gives only styles therefore
  // expects the call to change nothing.
  struct Case {
    const char* styles;
    float x = 0, y = 0, w = 100, h = 50;
    std::int32_t z = 0;
    std::optional<std::string> color;
  };
  // A zIndex that is an integer within 64 bits is cut to its low 32: 4294967298 is 2^32 + 2 and
  // gives 2, -2147483649 wraps to 2147483647, and 9223372036854775807 has all low bits set and
  // gives -1. One more no longer fits and is dropped, as are 3.0 and 3e0, which the JSON parser
  // reads as floats. A backgroundColor that is present but not a string still hides background, so
  // neither color applies.
  const Case cases[] = {
      {R"({"fontSize":12,"opacity":0.5})"},
      {R"({"left":30,"top":"  12px "})", 30, 12},
      {R"({"left":" +7.5 px","top":"-3px"})", 7.5f, -3},
      {R"({"width":"50%","height":"auto"})"},
      {R"({"width":"60px","height":70})", 0, 0, 60, 70},
      {R"({"left":"nan","top":"1e39","width":1e39})"},
      {R"({"left":"inf","top":null,"width":true})"},
      {R"({"zIndex":3})", 0, 0, 100, 50, 3},
      {R"({"zIndex":3.5})"},
      {R"({"zIndex":3.0})"},
      {R"({"zIndex":3e0})"},
      {R"({"zIndex":"3"})"},
      {R"({"zIndex":-5})", 0, 0, 100, 50, -5},
      {R"({"zIndex":4294967298})", 0, 0, 100, 50, 2},
      {R"({"zIndex":-2147483649})", 0, 0, 100, 50, 2147483647},
      {R"({"zIndex":9223372036854775807})", 0, 0, 100, 50, -1},
      {R"({"zIndex":9223372036854775808})"},
      {R"J({"backgroundColor":"var(--accent)"})J", 0, 0, 100, 50, 0, "var(--accent)"},
      {R"({"background":"red"})", 0, 0, 100, 50, 0, "red"},
      {R"({"backgroundColor":"#fff","background":"red"})", 0, 0, 100, 50, 0, "#fff"},
      {R"({"backgroundColor":5,"background":"red"})"},
      {R"({"backgroundColor":null,"background":"red"})"},
      {R"({"left":0,"top":"0px","width":100,"zIndex":0})"},  // every value as it stands
  };
  for (const Case& c : cases) {
    reset();
    const std::string before = board_bytes();
    const Json out = restyle_a(Json::parse(c.styles));
    // The expected count is worked out from the row itself: any field that differs from the stored
    // item means one update, and a color always counts because "a" starts without one.
    const bool changes = c.x != 0 || c.y != 0 || c.w != 100 || c.h != 50 || c.z != 0 || c.color;
    EXPECT_EQ(out["updated"], changes ? 1 : 0) << c.styles;
    EXPECT_EQ(out["honored"], (Json{"left", "top", "width", "height", "zIndex", "backgroundColor"}));
    EXPECT_EQ(out["missing"], Json::array());
    EXPECT_EQ(out["note"],
              "Only the board-mapped subset applies; any other style key is inert in this model and was dropped.");
    if (!changes) {
      EXPECT_EQ(board_bytes(), before) << c.styles << ": nothing is written";
      continue;
    }
    const board::Board b = board::load_board("p1");
    const BoardItem& a = b.items[0];
    EXPECT_EQ(float(a.x), c.x) << c.styles;
    EXPECT_EQ(float(a.y), c.y) << c.styles;
    EXPECT_EQ(float(a.w), c.w) << c.styles;
    EXPECT_EQ(float(a.h), c.h) << c.styles;
    EXPECT_EQ(a.z, c.z) << c.styles;
    EXPECT_EQ(a.color.value_or(""), c.color.value_or("")) << c.styles;
    // Item 2 has the id "a" too and must still equal what reset() stored.
    EXPECT_EQ(b.items[2], item("a", 7, 7)) << "only the first item with the id";
  }
}

TEST_F(StyleToolsTest, RepeatedAndMissingItems) {
  // The count is of changes, not of names. The first update moves "a" from 0 to 10 (one), the next
  // moves it to 20 (two), and "b" is blue already, so it adds nothing.
  const Json out = call(Json::parse(R"([
      {"nodeIds":["a","zz","a"],"styles":{"left":10}},
      {"nodeId":"a","styles":{"left":20}},
      {"nodeId":"b","styles":{"backgroundColor":"blue"}},
      {"nodeIds":[" b"],"styles":{"left":1}}])"));
  // The second "a" of the first update finds x already 10.
  EXPECT_EQ(out["updated"], 2);
  // Ids are matched exactly: " b" is not trimmed to "b" and is reported with its space, after
  // "zz", in the order of the updates.
  EXPECT_EQ(out["missing"], (Json{"zz", " b"}));
  const board::Board b = board::load_board("p1");
  EXPECT_EQ(float(b.items[0].x), 20.0f);
  EXPECT_EQ(float(b.items[1].x), 5.0f);

  reset();
  const std::string before = board_bytes();
  const Json none = call(Json::parse(R"([{"nodeIds":["zz"],"styles":{"left":10}}])"));
  EXPECT_EQ(none["updated"], 0);
  EXPECT_EQ(none["missing"], (Json{"zz"}));
  EXPECT_EQ(board_bytes(), before);
}

TEST_F(StyleToolsTest, AnInvalidSizeReachesTheStoreAndNothingOfTheCallIsKept) {
  const std::string before = board_bytes();
  // The sound move of "b" comes first on purpose. Unchanged bytes then show that an update made
  // earlier in the same call is dropped along with the one that fails.
  const Refusal r = refusal([] {
    return call(Json::parse(R"([{"nodeId":"b","styles":{"left":10}},{"nodeId":"a","styles":{"width":5}}])"));
  });
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.text.starts_with("Item a has invalid dimensions: 5")) << r.text;
  EXPECT_EQ(board_bytes(), before);
  EXPECT_EQ(refusal([] { return restyle_a(Json{{"left", 50001}}); }).status, 400);
  EXPECT_EQ(board_bytes(), before);
  EXPECT_FALSE(board::board_write_lock().held_here());
  ASSERT_TRUE(board::board_write_lock().try_lock()) << "released after the refusal";
  board::board_write_lock().unlock();
}

TEST_F(StyleToolsTest, MalformedUpdatesAreRefusedBeforeTheLockOrTheBoard) {
  // Another thread holds the lock for the whole check: a refusal that took it would never return.
  std::mutex m;
  std::condition_variable cv;
  bool held = false, done = false;
  // Waiting on the condition variable gives up m but not the board lock, so the lock stays taken
  // until done is set.
  std::thread holder([&] {
    const std::lock_guard lock(board::board_write_lock());
    std::unique_lock l(m);
    held = true;
    cv.notify_all();
    cv.wait(l, [&] { return done; });
  });
  {
    // Without this wait the calls below could run before the holder has the lock, and the test
    // would prove nothing.
    std::unique_lock l(m);
    cv.wait(l, [&] { return held; });
  }
  test::break_board("p1");
  const std::string refusal_text =
      "Each style update requires non-empty nodeIds and a styles object. Nothing was changed.";
  // An empty nodeIds is not rescued by the nodeId beside it, a sound first update does not carry a
  // bad second one, and an id of only blanks counts as empty. An empty list and a bare object in
  // place of a list get the same text.
  for (const char* updates : {R"([{"nodeIds":[],"nodeId":"a","styles":{"left":1}}])",
                              R"([{"nodeId":"a","styles":{}},{"nodeIds":[" "],"styles":{}}])",
                              R"([])", R"({"nodeId":"a","styles":{}})"}) {
    EXPECT_EQ(refusal([&] { return call(Json::parse(updates)); }), (Refusal{400, refusal_text})) << updates;
  }
  {
    // Setting done under m keeps the holder from missing the wake-up between its test of the flag
    // and its sleep. The join must follow, since the thread uses m, cv and the flags on this
    // stack.
    const std::lock_guard l(m);
    done = true;
  }
  cv.notify_all();
  holder.join();
}

TEST_F(StyleToolsTest, EightWritersOnOneBoardAllLand) {
  board::Board b;
  for (int i = 0; i < 8; ++i) b.items.push_back(item("i" + std::to_string(i)));
  zorv::test::put_board("p1", b);
  constexpr int kRounds = 6;
  // Each thread writes only its own slot and the vector never grows, so the slots need no lock.
  std::vector<std::string> failures(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      for (int r = 1; r <= kRounds; ++r) {
        try {
          // Each round stores new values, so every call must report one update: thread 3 writes
          // 301 to 306 with z from 1 to 6.
          const Json out = h_update_styles(
              {{"fileId", "p1"},
               {"updates", {{{"nodeId", "i" + std::to_string(t)}, {"styles", {{"left", t * 100 + r}, {"zIndex", r}}}}}}});
          if (out["updated"] != 1) failures[t] = "not updated";
        } catch (const AppError& e) {
          // An exception that left the thread function would end the whole program, so the message
          // is kept for the main thread to check after the joins.
          failures[t] = e.message();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], "") << t;
  const board::Board stored = board::load_board("p1");
  ASSERT_EQ(stored.items.size(), 8u);
  // A writer that saved a board loaded before another's last change would put that item back, for
  // example to 305 where 306 is expected.
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(float(stored.items[t].x), float(t * 100 + kRounds)) << t;
    EXPECT_EQ(stored.items[t].z, kRounds) << t;
  }
}

}  // namespace
}  // namespace zorv::canvas_tools
