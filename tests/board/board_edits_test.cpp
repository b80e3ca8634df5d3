// Board item, edge and note edits: the edge rules in their order, notes, review statuses,
// deletes and upserts, the fingerprint-guarded delete, the clean-up of photos whose files are
// gone (files still to come stay), stale claim frames and the image files behind a selection.

#include "board/board_edits.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/text.hpp"
#include "json/json.hpp"
#include "media/media_claim.hpp"
#include "store/identity.hpp"
#include "support/temp_root.hpp"

namespace zorv::board {
namespace {

namespace fs = std::filesystem;

// Calls the edit functions on the board of project p1 and checks the board they return as well as
// the one on disk. Small builders make valid items and edges, and put() replaces the board's items
// and edges before an edit. Two signs recur: a version raised by one shows that a save took place,
// and unchanged bytes in board.json show that a refused or needless edit wrote nothing. Refusals
// are compared by their full text, mostly in tables with one row for each rule.
BoardItem node(const std::string& id) {
  return {.id = id, .kind = "node", .w = 100, .h = 100, .node = types::BoardNodeData{}};
}
// Without a src the photo names no file at all, which differs from naming one that is missing.
BoardItem photo(const std::string& id, std::optional<std::string> src) {
  return {.id = id, .kind = "photo", .src = std::move(src), .w = 100, .h = 100};
}
BoardItem note(const std::string& id) { return {.id = id, .kind = "note", .w = 100, .h = 100}; }
// With the default ports, two edges into the same node compete for one input, while edges out of a
// node share one output.
BoardEdge edge(const std::string& id, const std::string& from, const std::string& to,
               const std::string& to_port = "in:image") {
  return {.id = id, .from = from, .from_port = "out:image", .to = to, .to_port = to_port};
}

// The refusal text of a client error, or "ok".
template <class F> std::string verdict(F&& edit) {
  try {
    edit();
    return "ok";
  } catch (const AppError& e) {
    const auto* client = e.get<app_error::Client>();
    // Other AppErrors give their own message, so an unexpected one can be read in the failed
    // comparison.
    return client ? std::to_string(client->status) + " " + client->text : e.message();
  }
}

class BoardEditsTest : public zorv::test::TempRootTest {
 protected:
  fs::path dir() const { return root() / "projects" / "p1"; }
  Board put(std::vector<BoardItem> items, std::vector<BoardEdge> edges = {}) {
    Board b = peek_board("p1");
    b.items = std::move(items);
    b.edges = std::move(edges);
    // The save raises the version in b itself, and tests count from the version of the board
    // returned here.
    save_board("p1", b);
    return b;
  }
  std::string file_text() const {
    std::ifstream in(board_path(dir()), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // The content doesn't matter here, as these tests only ask whether a file of that name exists.
  void image(const std::string& name) const {
    fs::create_directories(dir() / "images");
    std::ofstream(dir() / "images" / name) << "x";
  }
};

TEST_F(BoardEditsTest, EdgeRulesAreCheckedInOrder) {
  // Some rows break two rules, so the text shows which one is checked first. The edge from zz to
  // zz is a loop and also off the board; the second edge from a to b is a duplicate and also aims
  // at a taken input.
  const struct {
    const char* what;
    BoardEdge edge;
    const char* verdict;
  } cases[] = {
      {"a node feeding itself, even one not on the board", edge("e", "zz", "zz"),
       "400 A node can't feed itself"},
      {"an endpoint not on the board", edge("e", "zz", "a"),
       "400 Both edge endpoints must exist on the board"},
      {"into a photo", edge("e", "a", "ph"), "400 Edges only connect workflow nodes"},
      {"a node kind without node data", edge("e", "a", "bare"),
       "400 Edges only connect workflow nodes"},
      {"the same connection under another id", edge("x", "a", "b"),
       "400 That connection already exists"},
      {"a taken input, from another node", edge("e", "d", "b"),
       "400 That input already has a connection"},
      {"closing a cycle", edge("e", "c", "a"), "400 That connection would create a cycle"},
      {"the same output to another input", edge("e", "a", "d"), "ok"},
      {"a shortcut along the chain", edge("e", "a", "c", "in:text"), "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BoardItem bare = node("bare");
    // The kind alone doesn't make a workflow node: without node data the item can't take an edge.
    bare.node.reset();
    // The board is laid down again for each row, since an accepted edge would change the outcome
    // of the rows after it.
    const Board before = put({node("a"), node("b"), node("c"), node("d"), photo("ph", "x.png"), bare},
                             {edge("ab", "a", "b"), edge("bc", "b", "c")});
    const std::string text = file_text();
    EXPECT_EQ(verdict([&] {
                const Board saved = add_board_edge("p1", c.edge);
                EXPECT_EQ(saved.version, before.version + 1);
                EXPECT_EQ(saved.edges.back(), c.edge);
              }),
              c.verdict);
    if (std::string(c.verdict) != "ok") {
      EXPECT_EQ(file_text(), text);
    }
  }
}

TEST(EdgesReachable, FollowsEdgeDirection) {
  const std::vector<BoardEdge> edges = {edge("1", "a", "b"), edge("2", "b", "c"),
                                        edge("3", "c", "b"), edge("4", "x", "a")};
  // Edges 2 and 3 form a loop between b and c, so the search has to remember where it has been;
  // otherwise looking for x from b would never end.
  EXPECT_TRUE(edges_reachable(edges, "a", "c"));
  // A node reaches itself without an edge, even when no edge mentions it.
  EXPECT_TRUE(edges_reachable(edges, "q", "q"));
  EXPECT_FALSE(edges_reachable(edges, "c", "a"));
  EXPECT_FALSE(edges_reachable(edges, "b", "x"));
}

TEST_F(BoardEditsTest, NotesOnItemsAndNoteItems) {
  put({note("n"), photo("p", "a.png")});
  EXPECT_EQ(verdict([] { (void)add_item_note("p1", "n", "   "); }), "400 Note text cannot be empty");
  EXPECT_EQ(verdict([] { (void)add_item_note("p1", "zz", "hi"); }), "404 Board item zz not found");
  // A note on an item is trimmed before it is stored, and a text of white space alone counts as
  // empty.
  const Board b = add_item_note("p1", "p", "  ok \n");
  ASSERT_EQ(b.items[1].notes.size(), 1u);
  const types::BoardNote& n = b.items[1].notes[0];
  EXPECT_EQ(n.text, "ok");
  EXPECT_EQ(n.id.size(), 8u);
  const identity::User user = identity::current_user();
  EXPECT_EQ(n.user_id, user.id);
  EXPECT_EQ(n.user_name, user.name);
  EXPECT_TRUE(n.created_at.ends_with("+00:00"));

  // Deleting a note that is not there still saves.
  EXPECT_EQ(delete_item_note("p1", "p", "nope").version, b.version + 1);
  EXPECT_TRUE(delete_item_note("p1", "p", n.id).items[1].notes.empty());

  // This call only returns a new item and keeps the text as typed, spaces included, unlike a note
  // added to an item.
  const BoardItem fresh = add_board_note("  as typed ");
  EXPECT_EQ(fresh.id.size(), 8u);
  EXPECT_EQ(fresh.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The id is new each time, so it is taken over from the result. Comparing the serialized forms
  // also covers the fields left at their defaults.
  BoardItem expected{.id = fresh.id, .kind = "note", .text = "  as typed ", .x = 50, .y = 50,
                     .w = 180, .h = 100};
  EXPECT_EQ(json::to_compact(fresh), json::to_compact(expected));
}

TEST_F(BoardEditsTest, NoteTextsOverTheCapAreRefusedAndWriteNothing) {
  put({note("n")});
  const std::string text = file_text();
  const std::string at_cap(kNoteTextCap, 'a');
  const std::string over(kNoteTextCap + 1, 'a');
  EXPECT_EQ(verdict([&] { (void)add_item_note("p1", "n", over); }),
            "400 text exceeds the 20000-byte cap.");
  EXPECT_EQ(verdict([&] { (void)add_board_note(over); }), "400 text exceeds the 20000-byte cap.");
  EXPECT_EQ(file_text(), text);
  // The cap is inclusive: 20000 bytes are accepted and 20001 are not.
  EXPECT_EQ(verdict([&] { (void)add_item_note("p1", "n", at_cap); }), "ok");
}

TEST_F(BoardEditsTest, StatusesAreKeptOnlyInTheirExactCase) {
  const struct {
    std::optional<std::string> status;
    std::optional<std::string> kept;
  } cases[] = {
      {"denied", "denied"}, {"approved", "approved"}, {"maybe", "maybe"}, {"review", "review"},
      {"Approved", std::nullopt}, {"pick", std::nullopt}, {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status.value_or("(none)"));
    BoardItem other = photo("o", "o.png");
    other.status = "maybe";
    BoardItem listed = photo("l", "l.png");
    // The item starts with a status, so a value that isn't kept shows as cleared. "Approved" and
    // "pick" both clear it without an error.
    listed.status = "review";
    const Board before = put({listed, other});
    // The id that isn't on the board is passed over, and the item not listed keeps its own status.
    const Board b = set_items_status("p1", {"l", "absent"}, c.status);
    EXPECT_EQ(b.items[0].status, c.kept);
    EXPECT_EQ(b.items[1].status, "maybe");
  }
  // An empty list still saves.
  const std::uint64_t v = peek_board("p1").version;
  EXPECT_EQ(set_items_status("p1", {}, "approved").version, v + 1);
}

TEST_F(BoardEditsTest, DeletesTakeTheirEdgesAndLeaveGroups) {
  Board b = peek_board("p1");
  b.items = {node("a"), node("b"), node("c")};
  b.edges = {edge("ab", "a", "b"), edge("bc", "b", "c")};
  b.groups["g"] = "red";
  save_board("p1", b);
  delete_board_item("p1", "b");
  Board after = peek_board("p1");
  EXPECT_EQ(after.items.size(), 2u);
  EXPECT_TRUE(after.edges.empty());
  // The entry for g stays although no item belongs to it, so deleting items doesn't tidy up
  // groups.
  EXPECT_EQ(after.groups.size(), 1u);

  after.edges = {edge("ac", "a", "c")};
  save_board("p1", after);
  const std::uint64_t v = peek_board("p1").version;
  // An empty batch still saves and raises the version, but changes neither items nor edges.
  batch_delete_items("p1", {});
  EXPECT_EQ(peek_board("p1").version, v + 1);
  EXPECT_EQ(peek_board("p1").edges.size(), 1u);
  // The unknown id is ignored, and c takes the edge from a with it.
  batch_delete_items("p1", {"c", "zz"});
  EXPECT_EQ(peek_board("p1").items.size(), 1u);
  EXPECT_TRUE(peek_board("p1").edges.empty());
  delete_board_edge("p1", "nope");
  // Three saves since v: the empty batch, the batch with c, and the delete of an edge that doesn't
  // exist.
  EXPECT_EQ(peek_board("p1").version, v + 3);
}

TEST_F(BoardEditsTest, UpdatesReplaceWholeItemsOrAppendAndValidateFirst) {
  BoardItem noted = note("n");
  noted.notes.push_back({.id = "k", .text = "keep?"});
  put({noted});
  // The item passed in has no notes, so the stored ones are lost. Callers must send the complete
  // item, as nothing is merged.
  update_board_item("p1", BoardItem{.id = "n", .kind = "note", .text = "new", .w = 20, .h = 20});
  EXPECT_TRUE(peek_board("p1").items[0].notes.empty()) << "replaced as a whole";
  EXPECT_EQ(verdict([] { update_board_item("p1", BoardItem{.id = "bad", .w = 1, .h = 20}); }),
            "400 Item bad has invalid dimensions: 1x20");

  const std::string text = file_text();
  EXPECT_EQ(verdict([] {
              // The first item is valid, but the whole batch is checked before anything is
              // written, so it isn't added either.
              batch_update_items("p1", {note("ok"), BoardItem{.id = "bad", .x = 50000.5f,
                                                              .w = 10, .h = 10}});
            }),
            "400 Item bad has out-of-bounds position: (50000.5, 0)");
  EXPECT_EQ(file_text(), text);

  const std::uint64_t v = peek_board("p1").version;
  batch_update_items("p1", {});
  EXPECT_EQ(peek_board("p1").version, v + 1);
  BoardItem second = note("x");
  second.text = "later wins";
  // x occurs twice: the first is appended and the second replaces it, so there is one x with the
  // later text. n keeps its place at the front.
  batch_update_items("p1", {note("x"), second, note("n")});
  const Board b = peek_board("p1");
  ASSERT_EQ(b.items.size(), 2u);
  EXPECT_EQ(b.items[0], note("n"));
  EXPECT_EQ(b.items[1].text, "later wins");
}

TEST_F(BoardEditsTest, TheFingerprintDeleteOnlyDeletesWhatTheCallerSaw) {
  put({node("a"), node("b")}, {edge("ab", "a", "b")});
  const BoardItem a = peek_board("p1").items[0];
  const std::string fingerprint = item_fingerprint(a);
  BoardItem moved = a;
  // Moving the item by one unit is enough to change its fingerprint, so a delete based on the
  // earlier position no longer matches.
  moved.x = 1;
  EXPECT_EQ(fingerprint.size(), 32u);
  const std::string text = file_text();
  // The comparison is exact, so even the same fingerprint in capitals misses. A changed item and
  // an unknown id give the same plain false, and the file keeps its bytes.
  const struct {
    const char* item;
    std::string expected;
  } misses[] = {
      {"a", text::to_ascii_uppercase(fingerprint)},
      {"a", item_fingerprint(moved)},
      {"zz", fingerprint},
  };
  for (const auto& m : misses) {
    EXPECT_FALSE(delete_board_item_if_fingerprint("p1", m.item, m.expected));
    EXPECT_EQ(file_text(), text);
  }
  const std::uint64_t v = peek_board("p1").version;
  // A match removes the item and its edge in a single save, so the version rises by one.
  EXPECT_TRUE(delete_board_item_if_fingerprint("p1", "a", fingerprint));
  const Board after = peek_board("p1");
  EXPECT_EQ(after.version, v + 1);
  EXPECT_EQ(after.items.size(), 1u);
  EXPECT_TRUE(after.edges.empty());
}

TEST_F(BoardEditsTest, CleanupRemovesPhotosWhoseFilesAreGoneButKeepsFilesStillToCome) {
  image("here.png");
  put({photo("here", "here.png"), photo("pending", "pending.png"), photo("gone", "gone.png"),
       photo("nosrc", std::nullopt), photo("path", "../here.png"), note("n"),
       {.id = "nd", .kind = "node", .src = "gone.png", .w = 10, .h = 10}});
  std::vector<std::string> claims;
  // Collects the project ids that media_claim reports while the clean-up runs. The lambda refers
  // to the local list, so the previous observer has to be put back before the test ends.
  const auto previous =
      media_claim::set_observer([&](std::string_view id) { claims.emplace_back(id); });
  const auto pending = [](std::string_view file) { return file == "pending.png"; };
  // Three photos go: "gone" has no file and none to come, "nosrc" names none, and "path" names
  // something outside the images folder. The node stays although its file is missing, because only
  // photos are cleaned up.
  EXPECT_EQ(cleanup_dangling_refs("p1", pending), 3u);
  EXPECT_FALSE(claims.empty());
  EXPECT_EQ(claims.front(), "p1");
  std::vector<std::string> kept;
  for (const BoardItem& i : peek_board("p1").items) kept.push_back(i.id);
  EXPECT_EQ(kept, (std::vector<std::string>{"here", "pending", "n", "nd"}));
  // Nothing to remove: no write.
  const std::string text = file_text();
  EXPECT_EQ(cleanup_dangling_refs("p1", pending), 0u);
  EXPECT_EQ(file_text(), text);
  media_claim::set_observer(previous);
}

// The clean-up reads "images" in one listing: what it keeps must still be what a look-up of each
// file by its path would find.
TEST_F(BoardEditsTest, CleanupKeepsWhatALookUpOfEachPathFinds) {
  const auto no_pending = [](std::string_view) { return false; };
  // No images folder at all: every photo goes.
  put({photo("a", "a.png"), note("n")});
  // A missing folder counts as an empty one and isn't an error. This has to come before the first
  // image(), which creates the folder.
  EXPECT_EQ(cleanup_dangling_refs("p1", no_pending), 1u);

  image("file.png");
  image("back\\slash.png");
  fs::create_directories(dir() / "images" / "folder.png");
  fs::create_symlink("file.png", dir() / "images" / "link.png");
  fs::create_symlink("missing.png", dir() / "images" / "dangling.png");
  // A folder and a link that leads to a file count as found, a link without a target doesn't. The
  // name with a backslash is dropped although such a file was created, and so are "." and "..",
  // which exist as paths but name no image. Letter case matters.
  const struct {
    const char* src;
    bool kept;
  } cases[] = {
      {"file.png", true},       {"folder.png", true},      {"link.png", true},
      {"dangling.png", false},  {"missing.png", false},    {"back\\slash.png", false},
      {".", false},             {"..", false},             {"images", false},
      {"", false},              {"FILE.png", false},       {"file.png/", false},
  };
  std::vector<BoardItem> items;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    // Ids follow the row numbers, i0, i1 and so on, so a failure points to its row and the kept
    // ids can be compared in order.
    items.push_back(photo("i" + std::to_string(items.size()), std::string(c.src)));
    if (c.kept) expected.push_back(items.back().id);
  }
  put(items);
  // Of the twelve rows three are kept, so nine removals are expected.
  EXPECT_EQ(cleanup_dangling_refs("p1", no_pending), items.size() - expected.size());
  std::vector<std::string> kept;
  for (const BoardItem& i : peek_board("p1").items) kept.push_back(i.id);
  EXPECT_EQ(kept, expected);
}

TEST(StaleClaimFrame, AroundTheOneUnitTolerance) {
  const types::BoardNote a_note{.id = "k", .text = "t"};
  // A frame is stale through an id that starts with "ds-", whatever its size, or through a size
  // less than one unit away from 560 by 360: 359.2 is 0.8 off and counts, while 561 and 359 are
  // exactly 1 off and don't. A note, a file or a label marks a frame as used; an empty file name
  // or blank text doesn't. The kind is compared without regard to case.
  const struct {
    const char* what;
    BoardItem item;
    bool stale;
  } cases[] = {
      {"ds- frame with a note", {.id = "ds-1", .kind = "Frame", .w = 10, .h = 10, .notes = {a_note}}, false},
      {"ds- frame, any size", {.id = "ds-1", .kind = "Frame", .w = 10, .h = 10}, true},
      {"ds- frame with a file", {.id = "ds-1", .kind = "frame", .src = "a.png", .w = 10, .h = 10}, false},
      {"ds- frame with an empty file", {.id = "ds-1", .kind = "FRAME", .src = "", .w = 10, .h = 10}, true},
      {"560.5 by 359.2", {.id = "f", .kind = "frame", .w = 560.5f, .h = 359.2f}, true},
      {"559.01 by 360.99", {.id = "f", .kind = "frame", .w = 559.01f, .h = 360.99f}, true},
      {"561 by 360", {.id = "f", .kind = "frame", .w = 561, .h = 360}, false},
      {"560 by 359", {.id = "f", .kind = "frame", .w = 560, .h = 359}, false},
      {"white space text", {.id = "f", .kind = "frame", .text = " \t", .w = 560, .h = 360}, true},
      {"a label", {.id = "f", .kind = "frame", .text = "Shot", .w = 560, .h = 360}, false},
      {"not a frame", {.id = "ds-1", .kind = "note", .w = 560, .h = 360}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_stale_claim_frame(c.item), c.stale) << c.what;
}

TEST_F(BoardEditsTest, SelectedReferencesInBoardOrder) {
  image("a.png");
  image("b.png");
  BoardItem captioned = note("n");
  // A note can carry a file as well, so the selection isn't limited to photos.
  captioned.src = "a.png";
  put({photo("pb", "b.png"), captioned, {.id = "nd", .kind = "node", .src = "a.png", .w = 10, .h = 10},
       photo("gone", "gone.png"), photo("nosrc", std::nullopt)});
  const std::string images = (dir() / "images").string();
  // The ids come in another order and pb comes twice, but the result follows the board: pb, then
  // n. a.png appears once although n and nd both name it, and items with a missing file or none
  // add nothing.
  EXPECT_EQ(get_selected_references("p1", {"gone", "nd", "n", "pb", "pb", "nosrc"}),
            (std::vector<std::string>{images + "/b.png", images + "/a.png"}));
  EXPECT_TRUE(get_selected_references("p1", {}).empty());
}

}  // namespace
}  // namespace zorv::board
