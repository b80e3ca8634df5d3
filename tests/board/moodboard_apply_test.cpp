// Native moodboards applied to a project's board: every built-in layout (its table counts, a
// fresh apply, the replay that writes nothing, the palette), the photo copies and placeholders,
// placement beside content and inside a worker region, the replay and collision rules, the
// z-order limit, the long slot ids, and kills during the board write.

#include "board/moodboard_apply.hpp"

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <stdexcept>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "json/json.hpp"
#include "moodboard_templates/items.hpp"
#include "moodboard_templates/layout.hpp"
#include "support/crash_harness.hpp"
#include "support/temp_root.hpp"
#include "tools/registry.hpp"
#include "tools/registry_search.hpp"

namespace zorv::board {
namespace {

namespace fs = std::filesystem;
namespace mt = moodboard_templates;
using Json = nlohmann::json;

// Gives "status text" for a Client error and the plain message for any other kind, so that tests
// can compare a refusal as one string.
std::string refusal_text(const AppError& e) {
  const auto* client = e.get<app_error::Client>();
  return client ? std::to_string(client->status) + " " + client->text : e.message();
}

// Looks a layout up by its full id, with the "tpl-moodboard-" prefix. An unknown id is a mistake
// in the test itself, so it throws instead of failing an expectation.
const Json& builtin(std::string_view id) {
  for (const first_party_mcp::RegistryArtifact& a : first_party_mcp::artifacts()) {
    if (a.kind == "template" && a.id == id) return a.template_->value();
  }
  throw std::logic_error("no layout " + std::string(id));
}

// Two slots whose centres share x (a 10-wide connector), a title and one photo slot; the second
// slot's id is long enough to test the 128-byte limit of slot item ids.
Json small_layout(const std::string& long_slot = "b") {
  // The centres of "a" and the second note slot are (150, 85) and (150, 225) inside the layout.
  // With the frame at (80, 80) they land at x 230, y 165 and 305, the numbers that the connector
  // test relies on. The title's z of 30 is the highest and decides the z-order limit cases.
  return {{"surface", "board"}, {"layoutVersion", 1}, {"id", "small"}, {"name", "Small"},
          {"width", 400}, {"height", 300},
          {"slots",
           {{{"id", "title"}, {"kind", "note"}, {"x", 10}, {"y", 10}, {"w", 380}, {"h", 30}, {"z", 30},
             {"text", "Small"}, {"presentation", {{"role", "title"}, {"fontSize", 28}}}},
            {{"id", "a"}, {"kind", "note"}, {"x", 100}, {"y", 60}, {"w", 100}, {"h", 50}, {"z", 30},
             {"text", "A"}},
            {{"id", long_slot}, {"kind", "note"}, {"x", 100}, {"y", 200}, {"w", 100}, {"h", 50},
             {"z", 30}, {"color", "green"}},
            {{"id", "p"}, {"kind", "photo"}, {"x", 250}, {"y", 60}, {"w", 100}, {"h", 100}, {"z", 12},
             {"text", "caption"}, {"presentation", {{"role", "image"}, {"fit", "cover"}}}}}},
          {"connections", {{{"from", "a"}, {"to", long_slot}}}}};
}

class MoodboardApplyTest : public test::TempRootTest {
 protected:
  // Only the project folder is made; there is no board.json until a test saves or applies
  // something.
  void SetUp() override { fs::create_directories(root() / "projects" / "p1"); }

  std::string file_text() const {
    std::ifstream in(board_path(root() / "projects" / "p1"), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // Saves the content of `content` (items, groups, group titles) over the stored board.
  Board put_content(const Board& content) {
    // Starts from the stored board so that the fields other than items, groups and group titles
    // carry over.
    Board b = peek_board("p1");
    b.items = content.items;
    b.groups = content.groups;
    b.group_meta = content.group_meta;
    save_board("p1", b);
    return b;
  }
  // Since the board passed on has only items, this also clears all groups and group titles, and
  // with them every trace of an earlier moodboard.
  Board put(std::vector<BoardItem> items) { return put_content(Board{.items = std::move(items)}); }
  // The result, or the refusal as "status text".
  std::expected<Json, std::string> apply(const Json& args, const Json& layout,
                                         mt::WorkerRegion region = mt::WorkerRegion::not_worker()) {
    // Turns the error into text, so that a case can hold the expected refusal as a plain string.
    auto r = apply_moodboard("p1", args, layout, region);
    if (!r) return std::unexpected(refusal_text(r.error()));
    return *r;
  }
  // Null when the id is absent. The pointer leads into b, so b has to stay alive and unchanged
  // while it is used.
  static const BoardItem* item(const Board& b, std::string_view id) {
    for (const BoardItem& i : b.items) {
      if (i.id == id) return &i;
    }
    return nullptr;
  }
};

TEST_F(MoodboardApplyTest, EveryBuiltInLayoutAppliesReplaysAndTakesAPalette) {
  struct Row {
    const char* id;
    const char* name;
    float height;
    std::size_t slots, notes, photos, frames, swatches, connections;
  };
  // In each row the slots are the sum of notes, photos and frames, such as 28 + 9 + 10 = 47 in the
  // first. Swatches are notes too, so they are already in the notes and must not be added again.
  const std::vector<Row> table = {
      {"brand-inspiration", "Brand Inspiration",
       890, 47, 28, 9, 10, 10, 1},
      {"brand-moodboard", "Brand Moodboard",
       1090, 50, 29, 13, 8, 11, 3},
      {"brand-strategy-moodboard", "Brand Strategy Moodboard",
       1060, 26, 13, 12, 1, 0, 0},
      {"commercial-moodboard", "Commercial Moodboard",
       1080, 34, 8, 26, 0, 0, 3},
      {"fashion-moodboard", "Fashion Moodboard",
       1020, 19, 6, 13, 0, 0, 10},
      {"filmmaking-moodboard", "Filmmaking Moodboard",
       1060, 36, 16, 19, 1, 7, 15},
      {"inspiration-board-architecture", "Inspiration Board Architecture",
       1010, 27, 10, 17, 0, 4, 8},
      {"interior-design-moodboard", "Interior Design Moodboard",
       1100, 18, 7, 11, 0, 4, 6},
      {"novel-moodboard", "Novel Moodboard",
       1100, 28, 15, 11, 2, 5, 5},
      {"photography-moodboard", "Photography Moodboard",
       1120, 35, 22, 12, 1, 5, 0},
  };
  // Counts the templates in the registry, so that a layout added there without a row in the table
  // fails the comparison below.
  std::size_t templates = 0;
  for (const first_party_mcp::RegistryArtifact& a : first_party_mcp::artifacts()) {
    if (a.kind != "template") continue;
    ++templates;
    EXPECT_EQ(a.category, "board-moodboard") << a.id;
    // Live and past the accounting filter, so search_registry and get_registry_item find it.
    const auto found = first_party_mcp::registry_artifact_by_id(a.id);
    ASSERT_TRUE(found) << a.id;
    EXPECT_EQ((*found)["status"], "live");
    EXPECT_EQ((*found)["usage"],
              "Apply with templateId and explicit itemIds (use [] for an empty starter). "
              "References are copied, never removed. Text and image slots remain editable. No "
              "image generation or skill installation is required.");
  }
  EXPECT_EQ(templates, table.size());

  for (const Row& row : table) {
    SCOPED_TRACE(row.id);
    // Every row starts from an empty board, which is what puts the first frame at (80, 80) with z
    // 1.
    put({});
    const Json& layout = builtin(std::string("tpl-moodboard-") + row.id);
    const Json args = {{"templateId", std::string("tpl-moodboard-") + row.id},
                       {"itemIds", Json::array()}, {"instanceId", "first"}};
    // The layout is parsed here separately from the apply, to have something to hold the saved
    // items against.
    const auto parsed = mt::parse(args, layout);
    ASSERT_TRUE(parsed) << refusal_text(parsed.error());
    const mt::Layout& l = parsed->layout;
    std::map<std::string, std::size_t> kinds;
    std::size_t swatches = 0;
    for (const mt::Slot& s : l.slots) {
      ++kinds[s.kind];
      swatches += s.presentation.role == types::BoardPresentationRole::Swatch ? 1 : 0;
    }
    EXPECT_EQ(l.name, row.name);
    EXPECT_EQ(l.width, 1600);
    EXPECT_EQ(l.height, row.height);
    EXPECT_EQ(l.slots.size(), row.slots);
    EXPECT_EQ(kinds["note"], row.notes);
    EXPECT_EQ(kinds["photo"], row.photos);
    EXPECT_EQ(kinds["frame"], row.frames);
    EXPECT_EQ(swatches, row.swatches);
    EXPECT_EQ(l.connections.size(), row.connections);
    // All layouts open with the same title slot: first in the list, the same rectangle and the
    // same type style, with the layout's name as its text.
    EXPECT_EQ(l.slots[0].id, "title");
    EXPECT_EQ(l.slots[0].text, l.name);
    EXPECT_EQ((std::vector<float>{l.slots[0].x, l.slots[0].y, l.slots[0].w, l.slots[0].h}),
              (std::vector<float>{40, 30, 1480, 44}));
    EXPECT_EQ(l.slots[0].presentation.fontSize, 28);
    EXPECT_EQ(l.slots[0].presentation.fontWeight, 600);
    EXPECT_EQ(l.slots[0].presentation.background, "transparent");
    using Role = types::BoardPresentationRole;
    for (const mt::Slot& slot : l.slots) {
      SCOPED_TRACE(slot.id);
      const types::BoardPresentation& p = slot.presentation;
      if (slot.kind == "photo") {
        EXPECT_EQ(p.role, Role::Image);
        EXPECT_EQ(p.fit, types::BoardImageFit::Cover);
        EXPECT_TRUE(slot.text && !slot.text->empty());
        // Photo slots keep to z 10 to 25, which leaves them above the frames at 1 and below the
        // notes at 30.
        EXPECT_TRUE(slot.z >= 10 && slot.z <= 25);
      } else if (slot.kind == "frame") {
        EXPECT_EQ(p.role, Role::Frame);
        EXPECT_EQ(p.borderRadius, 12);
        EXPECT_EQ(slot.z, 1);
      } else {
        EXPECT_EQ(slot.z, 30);
      }
      // The checks from here on are for swatches only.
      if (p.role != Role::Swatch) continue;
      EXPECT_EQ(slot.kind, "note");
      EXPECT_EQ(p.fontSize, 11);
      ASSERT_TRUE(slot.text && p.background);
      const std::string& colour = *p.background;
      // Reads two hex digits at the given position. Position 0 is the "#", so the channels start
      // at 1, 3 and 5; "#102030" gives 16, 32 and 48.
      const auto rgb = [&](std::size_t at) { return std::to_string(std::stoi(colour.substr(at, 2), nullptr, 16)); };
      const std::string expected_tail =
          "\n" + colour + "\nRGB " + rgb(1) + "," + rgb(3) + "," + rgb(5);
      EXPECT_TRUE(slot.text->ends_with(expected_tail)) << *slot.text;
      // Two line breaks make three lines: a name, the colour and its RGB values.
      EXPECT_EQ(std::count(slot.text->begin(), slot.text->end(), '\n'), 2);
      EXPECT_EQ(p.color, mt::palette_ink(colour));
    }

    const auto fresh = apply(args, layout);
    ASSERT_TRUE(fresh) << fresh.error();
    const Board b = peek_board("p1");
    // One frame, then an item per slot in layout order, then one per connection. The index
    // arithmetic below depends on this order.
    ASSERT_EQ(b.items.size(), 1 + row.slots + row.connections);
    const BoardItem& frame = b.items[0];
    EXPECT_EQ(frame.id, "moodboard-first");
    EXPECT_EQ((std::vector<float>{frame.x, frame.y, frame.w, frame.h}),
              (std::vector<float>{80, 80, 1600, row.height}));
    EXPECT_EQ(frame.z, 1);
    EXPECT_EQ(frame.text, l.name);
    for (std::size_t k = 0; k < l.slots.size(); ++k) {
      // On an empty board the frame takes z 1 and the connectors 2, and each slot is raised by 3.
      // The title at 30 becomes 33, and even a frame slot at 1 becomes 4, above the connectors.
      EXPECT_EQ(b.items[1 + k].z, l.slots[k].z + 3) << l.slots[k].id;
      EXPECT_EQ(b.items[1 + k].presentation->slotId, l.slots[k].id);
    }
    for (std::size_t k = 1 + row.slots; k < b.items.size(); ++k) EXPECT_EQ(b.items[k].z, 2);
    // No photos were passed in, so every photo slot is left as a placeholder.
    EXPECT_EQ((*fresh)["placeholderCount"], row.photos);
    EXPECT_EQ((*fresh)["createdItemIds"].size(), b.items.size());
    EXPECT_EQ(b.group_meta.at("moodboard-first").title, l.name);

    const std::string saved = file_text();
    // The same arguments with the same instanceId are a replay: it answers the ids, version and
    // bounds of the first call, creates nothing and leaves the file byte for byte as it was.
    const auto again = apply(args, layout);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)["createdItemIds"], Json::array());
    EXPECT_EQ((*again)["itemIds"], (*fresh)["itemIds"]);
    EXPECT_EQ((*again)["version"], (*fresh)["version"]);
    EXPECT_EQ((*again)["bounds"], (*fresh)["bounds"]);
    EXPECT_EQ(file_text(), saved);

    if (row.swatches == 0) continue;
    Json recoloured = args;
    // A new id is needed, because "first" already belongs to an apply without a palette.
    recoloured["instanceId"] = "second";
    // One colour for possibly many swatches: it goes to the first swatch slot, and the second must
    // keep another background.
    recoloured["palette"] = {"#102030"};
    const auto painted = apply(recoloured, layout);
    ASSERT_TRUE(painted) << painted.error();
    const Board after = peek_board("p1");
    std::vector<const BoardItem*> swatch_items;
    for (const BoardItem& i : after.items) {
      if (i.group_id == "moodboard-second" && i.presentation &&
          i.presentation->role == types::BoardPresentationRole::Swatch) {
        swatch_items.push_back(&i);
      }
    }
    ASSERT_EQ(swatch_items.size(), row.swatches);
    EXPECT_EQ(swatch_items[0]->presentation->background, "#102030");
    EXPECT_EQ(swatch_items[0]->presentation->color, "#FFFFFF");
    EXPECT_EQ(swatch_items[0]->color, "#102030");
    // Repainted swatches write their RGB values with a space after each comma, unlike the texts in
    // the layouts, which have none.
    EXPECT_TRUE(swatch_items[0]->text->ends_with("\n#102030\nRGB 16, 32, 48")) << *swatch_items[0]->text;
    if (row.swatches > 1) {
      EXPECT_NE(swatch_items[1]->presentation->background, "#102030");
    }
    // The second moodboard lies 80 to the right of the first, at the same y.
    EXPECT_EQ(item(after, "moodboard-second")->x, 80 + 1600 + 80);
    EXPECT_EQ(item(after, "moodboard-second")->y, 80);
  }
}

TEST_F(MoodboardApplyTest, ResultLabelAndTextOverrides) {
  const Json args = {{"templateId", "small"}, {"itemIds", Json::array()}, {"instanceId", "i"},
                     {"label", " Spring "}, {"textBySlot", {{"a", "Override"}, {"title", "Own title"}}}};
  const auto r = apply(args, small_layout());
  ASSERT_TRUE(r) << r.error();
  // Iterating a JSON object yields its keys sorted, so the expected list is alphabetical.
  // Comparing the whole list also catches a key that was added to the result.
  std::vector<std::string> keys;
  for (const auto& [k, v] : r->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"board", "bounds", "createdItemIds", "fileId", "groupId",
                                            "instanceId", "itemIds", "note", "placeholderCount",
                                            "templateId", "updatedAt", "updatedItemIds", "version"}));
  // The call named the template "small"; the result carries the id with its prefix.
  EXPECT_EQ((*r)["templateId"], "tpl-moodboard-small");
  EXPECT_EQ((*r)["groupId"], "moodboard-i");
  EXPECT_EQ((*r)["itemIds"], (Json{"moodboard-i", "moodboard-i-slot-title", "moodboard-i-slot-a",
                                   "moodboard-i-slot-b", "moodboard-i-slot-p",
                                   "moodboard-i-connection-0"}));
  EXPECT_EQ((*r)["bounds"], (Json{{"x", 80.0}, {"y", 80.0}, {"w", 400.0}, {"h", 300.0}}));
  EXPECT_EQ((*r)["note"],
            "Native editable moodboard. Reference photos were copied; originals were not moved or "
            "deleted. Empty image slots are placeholders.");
  const Board b = peek_board("p1");
  // The result holds the whole board as saved, not a state from before the write.
  EXPECT_EQ((*r)["board"], json::to_value(b));
  EXPECT_EQ((*r)["version"], b.version);
  // The label is kept with its spaces, both on the frame and as the group title.
  EXPECT_EQ(item(b, "moodboard-i")->text, " Spring ");
  EXPECT_EQ(b.group_meta.at("moodboard-i"), (types::GroupMeta{" Spring ", "m"}));
  EXPECT_EQ(b.groups.at("moodboard-i"), "gray");
  // textBySlot reaches the title slot too and replaces the text from the layout.
  EXPECT_EQ(item(b, "moodboard-i-slot-title")->text, "Own title");
  EXPECT_EQ(item(b, "moodboard-i-slot-a")->text, "Override");
  EXPECT_EQ(item(b, "moodboard-i-slot-b")->color, "green");
  const BoardItem* placeholder = item(b, "moodboard-i-slot-p");
  EXPECT_EQ(placeholder->text, "caption");
  // The slot was an image in the layout; left without a photo it becomes a placeholder but keeps
  // its caption.
  EXPECT_EQ(placeholder->presentation->role, types::BoardPresentationRole::Placeholder);
  // Centres at x 230 for both ends: the connector is 10 wide, from the first centre down.
  const BoardItem* line = item(b, "moodboard-i-connection-0");
  // The frame's offset of 80 puts the centres at y 80 + 85 = 165 and 80 + 225 = 305, so the
  // connector is 140 high.
  EXPECT_EQ((std::vector<float>{line->x, line->y, line->w, line->h}),
            (std::vector<float>{230, 165, 10, 140}));
  EXPECT_EQ(line->kind, "frame");
  EXPECT_EQ(line->presentation->connectorFrom, "moodboard-i-slot-a");
  EXPECT_EQ(line->presentation->connectorTo, "moodboard-i-slot-b");
  EXPECT_EQ(line->presentation->slotId, "connection-0");
  EXPECT_EQ(line->presentation->color, "#737373");
}

TEST_F(MoodboardApplyTest, PhotosAreCopiedNeverMoved) {
  std::vector<BoardItem> photos;
  for (int k = 1; k <= 5; ++k) {
    // The photos have their own captions and different z values, so a copy can be told from its
    // slot's defaults and a changed original would show.
    photos.push_back({.id = "f" + std::to_string(k), .kind = "photo", .src = "f.gif",
                      .text = "own " + std::to_string(k), .x = -3000.0F + 200 * k, .w = 100,
                      .h = 100, .z = k});
  }
  // Set on the original to see what a copy does with them: it gets a version group of its own,
  // named after its slot item, and no agent activity.
  photos[0].version_group_id = "vg";
  photos[0].agentActivity = types::AgentActivity{.agentName = "a"};
  const Board before = put(photos);
  const Json& layout = builtin("tpl-moodboard-photography-moodboard");
  Json args = {{"templateId", "photography-moodboard"}, {"itemIds", {"f1", "f2", "f3", "f4", "f5"}},
               {"instanceId", "m"}};
  const auto r = apply(args, layout);
  ASSERT_TRUE(r) << r.error();
  // The layout has 12 photo slots and 5 photos were given, which leaves 7 placeholders.
  EXPECT_EQ((*r)["placeholderCount"], 7);
  const Board b = peek_board("p1");
  // The originals stay in front of the new items, equal in every field.
  for (int k = 0; k < 5; ++k) EXPECT_EQ(b.items[k], before.items[k]);
  std::vector<const BoardItem*> copies;
  for (const BoardItem& i : b.items) {
    // Requiring a src leaves out the placeholders, which are photo items of the same group.
    if (i.group_id == "moodboard-m" && i.kind == "photo" && i.src) copies.push_back(&i);
  }
  ASSERT_EQ(copies.size(), 5u);
  EXPECT_EQ(copies[0]->id, "moodboard-m-slot-photo-1");
  EXPECT_EQ(copies[0]->text, "own 1");
  EXPECT_EQ(copies[0]->version_group_id, "moodboard-m-slot-photo-1-versions");
  EXPECT_FALSE(copies[0]->agentActivity);
  EXPECT_EQ(copies[0]->presentation->role, types::BoardPresentationRole::Image);
  EXPECT_EQ(copies[4]->text, "own 5");

  struct Case {
    const char* name;
    BoardItem extra;
    std::string id;
    std::string error;
  };
  // Each case adds one item to the five photos and asks for one id. The id has to name exactly one
  // item, so "f1" is refused once a second item carries it. That item then has to be a photo with
  // a non-empty src that is not a URL.
  const std::vector<Case> cases = {
      {"missing", {}, "zz", "400 Photo itemId not found or ambiguous: zz"},
      {"repeated on the board", {.id = "f1", .kind = "photo", .src = "g.gif", .w = 10, .h = 10}, "f1",
       "400 Photo itemId not found or ambiguous: f1"},
      {"a note", {.id = "n", .kind = "note", .w = 10, .h = 10}, "n",
       "400 itemId n must identify an existing photo with an imported asset, not an empty placeholder."},
      {"an empty photo", {.id = "e", .kind = "photo", .src = "", .w = 10, .h = 10}, "e",
       "400 itemId e must identify an existing photo with an imported asset, not an empty placeholder."},
      {"a URL", {.id = "u", .kind = "photo", .src = "https://x/a.gif", .w = 10, .h = 10}, "u",
       "400 itemId u must reference an imported local image or video asset, not a URL or external path."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BoardItem> items = photos;
    // The "missing" case has no extra item; an empty id marks that.
    if (!c.extra.id.empty()) items.push_back(c.extra);
    put(items);
    const std::string saved = file_text();
    const auto refused = apply({{"templateId", "small"}, {"itemIds", {c.id}}}, small_layout());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
    // A refusal must come before any write, so the file is compared as a whole.
    EXPECT_EQ(file_text(), saved);
  }
}

// Inside a worker region the moodboard keeps 20 from the left and right edges, 52 from the top and
// 20 from the bottom, and is scaled down if it does not fit. In 240 by 252 that leaves 200 by 180,
// so 400 by 300 is halved to 200 by 150 at (20, 52). A region 40 wide leaves no width at all.
TEST_F(MoodboardApplyTest, PlacementBesideContentAndInsideWorkerRegions) {
  using W = mt::WorkerRegion;
  const BoardItem claim_ds{.id = "ds-1", .kind = "frame", .x = 0, .y = 0, .w = 10, .h = 10};
  // Covers the region but for half a unit in x. Taken as content, its right edge at 2000.5 would
  // leave no room beside it; as it is skipped, the frame lands at 300 + 20 = 320, next to the
  // note.
  const BoardItem claim_rect{.id = "claim", .kind = "frame", .x = 0.5F, .y = 0, .w = 2000, .h = 1400};
  struct Case {
    const char* name;
    std::vector<BoardItem> items;
    Json extra;
    W region;
    // Holds either kind of result, since the loop compares it with the refusal or with the bounds,
    // whichever the call gives.
    std::string outcome;  // "x,y,w,h" of the frame, or the refusal
  };
  // Outside a region the frame goes 80 right of the content, 1000 + 80 = 1080, and never further
  // left than 80. An explicit origin may overlap content but the moodboard has to end by 50000:
  // 49600 + 400 just does, 49700 + 400 does not. For the typography cases the height decides: 152
  // - 72 = 80 gives the scale 80 / 300 and 28-point text at 7.47, below 8. In 162 the scale is
  // 0.3, so the text at 8.4 passes and the title's height of 9 is what fails.
  const std::vector<Case> cases = {
      {"content edge at 1000", {{.id = "n", .kind = "note", .x = 900, .w = 100, .h = 10}}, {},
       W::not_worker(), "1080,80,400,300"},
      {"content left of 0 only", {{.id = "n", .kind = "note", .x = -500, .w = 100, .h = 10}}, {},
       W::not_worker(), "80,80,400,300"},
      {"explicit origin over content", {{.id = "n", .kind = "note", .x = 900, .w = 100, .h = 10}},
       {{"x", 49600}, {"y", -50000}}, W::not_worker(), "49600,-50000,400,300"},
      {"explicit origin past the bound", {}, {{"x", 49700}, {"y", 0}}, W::not_worker(),
       "400 Moodboard does not fit the requested placement or worker region. Choose a larger "
       "region or another origin."},
      {"beside content in the region, claim frames skipped",
       {claim_ds, claim_rect, {.id = "n", .kind = "note", .x = 100, .y = 100, .w = 200, .h = 100}}, {},
       W::region({0, 0, 2000, 1400}), "320,52,400,300"},
      {"scaled into a small region", {}, {}, W::region({0, 0, 240, 252}), "20,52,200,150"},
      {"28-point title scaled to 7.47", {}, {}, W::region({0, 0, 1000, 152}),
       "400 Template cannot fit without distorting its typography: presentation.fontSize must be "
       "finite and in 8..=160"},
      {"30-high title scaled to 9", {}, {}, W::region({0, 0, 1000, 162}),
       "400 Template cannot fit without shrinking a native item below its minimum size."},
      {"a region 40 wide", {}, {}, W::region({0, 0, 40, 600}),
       "400 Worker Board region is invalid or too small for a moodboard."},
      {"a worker without a region", {}, {}, W::without_region(),
       "400 Native moodboards require this worker's own Board region. Ask the Board agent to "
       "apply the template."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.items);
    const std::string saved = file_text();
    Json args = {{"templateId", "small"}, {"itemIds", Json::array()}};
    // Cases without extra arguments hold a null here, and update() accepts only an object.
    if (!c.extra.is_null()) args.update(c.extra);
    const auto r = apply(args, small_layout(), c.region);
    if (!r) {
      EXPECT_EQ(r.error(), c.outcome);
      EXPECT_EQ(file_text(), saved);
      continue;
    }
    const Json& bounds = (*r)["bounds"];
    // Cuts the number to an integer to build the short text; the expected bounds are all whole
    // numbers.
    const auto n = [](const Json& v) { return std::to_string(v.get<int>()); };
    EXPECT_EQ(n(bounds["x"]) + "," + n(bounds["y"]) + "," + n(bounds["w"]) + "," + n(bounds["h"]),
              c.outcome);
    // The group id is also the id of the frame, so this compares the reported bounds with the
    // frame as saved.
    EXPECT_EQ(item(peek_board("p1"), (*r)["groupId"].get<std::string>())->x, bounds["x"].get<float>());
  }

  // The built-in 1600 x 1100 layouts in a 1000 x 600 region: scale 0.48, 13-point text at 6.24.
  put({});
  // The width would allow 960 / 1600 = 0.6, but the height only (600 - 72) / 1100 = 0.48, and the
  // smaller one applies.
  const auto squeezed = apply({{"templateId", "novel-moodboard"}, {"itemIds", Json::array()}},
                              builtin("tpl-moodboard-novel-moodboard"), W::region({0, 0, 1000, 600}));
  ASSERT_FALSE(squeezed);
  EXPECT_EQ(squeezed.error(),
            "400 Template cannot fit without distorting its typography: presentation.fontSize must "
            "be finite and in 8..=160");
}

TEST_F(MoodboardApplyTest, ReplaysAndCollisions) {
  const Json args = {{"templateId", "small"}, {"itemIds", Json::array()}, {"instanceId", "r"}};
  const auto first = apply(args, small_layout());
  ASSERT_TRUE(first);
  // The board right after the first apply. Each collision case below starts from a copy of it, so
  // the cases do not build on one another.
  const Board made = peek_board("p1");

  // Moved items keep the replay; it reports their union.
  Board moved = made;
  for (BoardItem& i : moved.items) {
    // Slot a goes from x 180 to 10, left of the frame. The union then runs from 10 to the frame's
    // right edge at 480, which is the width of 470 expected below.
    if (i.id == "moodboard-r-slot-a") i.x = 10;
  }
  put_content(moved);
  const std::string saved = file_text();
  const auto replayed = apply(args, small_layout());
  ASSERT_TRUE(replayed) << replayed.error();
  EXPECT_EQ((*replayed)["bounds"], (Json{{"x", 10.0}, {"y", 80.0}, {"w", 470.0}, {"h", 300.0}}));
  EXPECT_EQ(file_text(), saved);
  // The moodboard starts at x 10 here, within the region's rectangle but left of the 20 that
  // placement in a region keeps free. The replay is refused and not moved into place.
  const auto outside = apply(args, small_layout(), mt::WorkerRegion::region({0, 0, 600, 600}));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(),
            "409 Existing instance lies outside this worker's region; it cannot be claimed or moved.");

  struct Case {
    const char* name;
    // Changes the copied board before the call, to bring about the state under test.
    std::function<void(Board&)> change;
    Json args;
    std::string error;
    // Slot item ids are "moodboard-", the instance id, "-slot-" and the slot id. With an instance
    // id of 100 bytes that is 10 + 100 + 6 = 116, so a slot id of 12 bytes makes exactly 128 and
    // one of 13 makes 129, which is refused.
    std::string long_slot = "b";
  };
  const auto drop = [](Board& b, std::string_view id) {
    std::erase_if(b.items, [&](const BoardItem& i) { return i.id == id; });
  };
  const Json relabelled = {{"templateId", "small"}, {"itemIds", Json::array()}, {"instanceId", "r"},
                           {"label", "Other"}};
  // The frame decides how a clash is read. If it is there but the call or the frame's kind
  // differs, it is another invocation. If it fits but the group's items do not, the instance was
  // partially removed or regrouped. If it is gone while a slot item or the group key remains, the
  // id collides with other content.
  const std::vector<Case> cases = {
      {"another label", [](Board&) {}, relabelled,
       "409 instanceId already exists with a different invocation. Use a new instanceId."},
      {"the frame's kind changed", [](Board& b) { b.items[0].kind = "note"; }, args,
       "409 instanceId already exists with a different invocation. Use a new instanceId."},
      {"a slot item deleted", [&](Board& b) { drop(b, "moodboard-r-slot-b"); }, args,
       "409 This moodboard instance was partially removed or regrouped. Use a new instanceId."},
      {"an item added to the group",
       [](Board& b) { b.items.push_back({.id = "x", .kind = "note", .w = 10, .h = 10, .group_id = "moodboard-r"}); },
       args, "409 This moodboard instance was partially removed or regrouped. Use a new instanceId."},
      {"a slot item id taken", [&](Board& b) { drop(b, "moodboard-r"); }, args,
       "409 instanceId collides with existing Board content. Use a new instanceId."},
      {"the group key taken",
       [](Board& b) { b.items.clear(); b.groups["moodboard-r"] = "gray"; }, args,
       "409 instanceId collides with existing Board content. Use a new instanceId."},
      {"the z-order exhausted",
       [](Board& b) {
         b = Board{};
         b.items = {{.id = "top", .kind = "note", .w = 10, .h = 10, .z = std::numeric_limits<std::int32_t>::max()}};
       },
       args, "400 Board z-order exhausted."},
      {"slot z past the limit",
       [](Board& b) {
         b = Board{};
         // The frame would still fit above this item, but the title slot lies 30 + 3 = 33 above
         // the top, one past the largest z. The limit therefore has to be checked for the slots as
         // well as for the frame.
         b.items = {{.id = "top", .kind = "note", .w = 10, .h = 10, .z = std::numeric_limits<std::int32_t>::max() - 32}};
       },
       args, "400 Board z-order exhausted."},
      {"slot item ids over 128 bytes", [](Board& b) { b = Board{}; },
       {{"templateId", "small"}, {"itemIds", Json::array()}, {"instanceId", std::string(100, 'i')}},
       "400 instanceId is too long for this template's slot identifiers.", std::string(13, 'b')},
      {"slot item ids of 128 bytes pass the id check", [](Board& b) { b = Board{}; },
       {{"templateId", "small"}, {"itemIds", Json::array()}, {"instanceId", std::string(100, 'i')},
        {"x", 49900}, {"y", 0}},
       "400 Moodboard does not fit the requested placement or worker region. Choose a larger "
       "region or another origin.", std::string(12, 'b')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board b = made;
    c.change(b);
    put_content(b);
    // Read after the changed board was saved, so that only a write by the refused call could make
    // a difference.
    const std::string before = file_text();
    const auto r = apply(c.args, small_layout(c.long_slot));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(file_text(), before);
  }

  // Without an instance id every call is a new moodboard, the next one to the right.
  put({});
  const Json plain = {{"templateId", "small"}, {"itemIds", Json::array()}};
  const auto one = apply(plain, small_layout());
  const auto two = apply(plain, small_layout());
  ASSERT_TRUE(one && two);
  EXPECT_NE((*one)["instanceId"], (*two)["instanceId"]);
  // The first one spans 80 to 480, and 80 of space puts the second at 560.
  EXPECT_EQ((*two)["bounds"]["x"], 80 + 400 + 80);
  // The same call through another project key is a replay of the same instance.
  Json keyed = plain;
  // The first call had no instanceId and was given one. Passing that id back, together with a
  // projectId, still counts as the same invocation, so nothing new is created.
  keyed["instanceId"] = (*one)["instanceId"];
  keyed["projectId"] = "p1";
  const auto through_key = apply(keyed, small_layout());
  ASSERT_TRUE(through_key) << through_key.error();
  EXPECT_EQ((*through_key)["createdItemIds"], Json::array());
}

TEST_F(MoodboardApplyTest, KilledAppliesReadAsTheOldOrTheNewBoard) {
  const std::vector<BoardItem> old = {
      {.id = "f1", .kind = "photo", .src = "a.gif", .x = 500, .w = 100, .h = 100},
      {.id = "n1", .kind = "note", .x = 700, .w = 100, .h = 100}};
  // A fixed instanceId makes the ids of the new items known in advance, which the check needs to
  // recognise the new board.
  const Json args = {{"templateId", "small"}, {"itemIds", {"f1"}}, {"instanceId", "k"}};
  test::CrashSweep sweep;
  // Every run of the sweep starts from the same state. Files whose names merely begin with
  // "board.json" are removed as well, so that nothing an interrupted run left beside the board
  // carries over.
  sweep.setup = [&] {
    for (const auto& e : fs::directory_iterator(root() / "projects" / "p1")) {
      if (e.path().filename().string().starts_with("board.json")) fs::remove(e.path());
    }
    put(old);
  };
  sweep.operation = [&] {
    auto r = apply_moodboard("p1", args, small_layout(), mt::WorkerRegion::not_worker());
    // A refusal has to surface as an exception; otherwise the operation would look finished
    // without having written the moodboard.
    if (!r) throw r.error();
  };
  // Loads the board once, as the next start of the program would, before the check looks at it.
  sweep.recover = [](const test::CrashPoint&) { (void)load_board("p1"); };
  sweep.check = [&](const test::CrashPoint& at) {
    SCOPED_TRACE("kill at " + std::to_string(at.step));
    const Board b = peek_board("p1");
    const bool is_old = b.items == old;
    // The new board has 8 items: the 2 old ones untouched in front, then the frame, 4 slots and 1
    // connector. Together with the group key this rules out a board that was written only in part.
    const bool is_new = b.items.size() == 8 && b.items[0] == old[0] && b.items[1] == old[1] &&
                        b.items[2].id == "moodboard-k" && b.groups.contains("moodboard-k");
    EXPECT_TRUE(is_old || is_new) << json::to_pretty(b);
    // Either board is right after a kill, but a run that got to its end must show the new one.
    if (at.completed) {
      EXPECT_TRUE(is_new);
    }
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 2u);
}

}  // namespace
}  // namespace zorv::board
