// The board document commands through the dispatcher: the project guard of every command (the
// store untouched on a refusal), saving under the staleness guard, the fingerprint delete with
// the undo command's fingerprint, the note rename and its text cap, photo lists, references,
// the clean-up that keeps files sync has still to bring in, and review statuses with the client
// outcomes they record.

#include "app/board_commands.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/agent_store_commands.hpp"
#include "app/dispatcher.hpp"
#include "app/org_fixture.hpp"
#include "board/board.hpp"
#include "json/json.hpp"
#include "memory/client_outcomes.hpp"
#include "registry/hydration.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "support/board_files.hpp"
#include "support/command_harness.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Answer = test::CommandAnswer;

// Each hook call becomes one string, such as "clear c1 p1:i1", so a test can compare the kind,
// order and number of calls with a single vector comparison.
class RecordingOutcomes final : public client_outcomes::OutcomeHook {
 public:
  void clear_outcome(std::string_view client, std::string_view reference) override {
    calls.push_back("clear " + std::string(client) + " " + std::string(reference));
  }
  void record_outcome_meta(std::string_view client, std::string_view reference,
                           std::string_view description, bool approved) override {
    // Logged before the throw below, so a call that fails still counts in calls.
    calls.push_back("record " + std::string(client) + " " + std::string(reference) + " [" +
                    std::string(description) + "] " + (approved ? "approved" : "denied"));
    if (fail) throw AppError::config("memory unavailable");
  }
  std::vector<std::string> calls;
  bool fail = false;
};

// Board and undo commands share one dispatcher here because the fingerprint answered by the undo
// command is fed back into a board delete command. The recording hook is in place for the whole
// life of the fixture.
class BoardCommandsTest : public test::OrgFixture {
 protected:
  BoardCommandsTest() {
    register_board_commands(harness_.dispatcher());
    register_undo_commands(harness_.dispatcher());
    arrange_with_clients("o1");
    // install hands back the hook it replaces. The destructor reinstalls that one, so this test's
    // recorder does not stay behind for the next test.
    previous_ = client_outcomes::install(outcomes_);
  }
  ~BoardCommandsTest() override { client_outcomes::install(previous_); }

  static fs::path dir(const std::string& p) { return registry::project_dir_path(p); }
  static void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // Raw bytes of the stored board, or an empty string when the file cannot be opened. Tests
  // compare them before and after a command: even a rewrite with unchanged items would show,
  // because saving raises the version.
  static std::string file_text(const std::string& p) {
    std::ifstream in(board::board_path(dir(p)), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // Goes through the registry on disk, so the next command sees the link. An unknown project id
  // changes no entry, and the registry is saved all the same.
  static void link_client(const std::string& project, const std::string& client) {
    types::Registry r = registry::load_registry_current();
    for (auto& p : r.projects)
      if (p.id == project) p.client_id = client;
    registry::save_registry_unchecked(r);
  }
  // Tests send commands through here so that each is also checked for giving back its account
  // write: the count of active writes must be the same after the call as before, on refusals too.
  // The check is an EXPECT, so the answer still reaches the caller.
  Answer call(const std::string& name, Json args) {
    const std::size_t writes = account_boundary::active_writes_for_testing();
    Answer a = harness_.call(name, std::move(args));
    EXPECT_EQ(account_boundary::active_writes_for_testing(), writes) << name << " kept a write";
    return a;
  }
  static Json item_json(const board::BoardItem& item) { return json::to_value(item); }

  test::CommandHarness harness_;
  std::shared_ptr<RecordingOutcomes> outcomes_ = std::make_shared<RecordingOutcomes>();
  std::shared_ptr<client_outcomes::OutcomeHook> previous_;
};

// The ids i1 and n1 are the ones that every_command and most tests name. The sides of 100 pass the
// dimension check that turns down 9.5x100, and a.png is the file the photo list test puts on disk.
const board::BoardItem kPhoto{.id = "i1", .kind = "photo", .src = "a.png", .w = 100, .h = 100};
const board::BoardItem kNote{.id = "n1", .kind = "note", .text = "hello", .w = 100, .h = 100};

// Arguments of every board command for project `p`, with the origin commands' generation and
// organisation as given.
std::vector<std::pair<std::string, Json>> every_command(const std::string& p, std::uint64_t gen,
                                                        const Json& org) {
  // The order of the list returned below matters: the guard test keeps a parallel array of flags
  // by position. A command added here needs its flag at the same index there.
  const Json item = json::to_value(kNote);
  const Json board = json::to_value(board::Board{{kNote}});
  const Json edge = {{"id", "e"}, {"from", "a"}, {"from_port", "out:image"}, {"to", "b"},
                     {"to_port", "in:image"}};
  return {
      {"load_board_cmd", {{"projectId", p}}},
      {"save_board_cmd", {{"projectId", p}, {"boardData", board}}},
      {"update_board_item_cmd", {{"projectId", p}, {"item", item}}},
      {"batch_update_items_cmd", {{"projectId", p}, {"items", Json::array({item})}}},
      {"delete_board_item_cmd",
       {{"projectId", p}, {"itemId", "i1"}, {"expectedAccountGeneration", gen}, {"expectedOrgId", org}}},
      {"delete_board_item_if_fingerprint_cmd",
       {{"projectId", p}, {"itemId", "i1"}, {"expectedFingerprint", "f"},
        {"expectedAccountGeneration", gen}, {"expectedOrgId", org}}},
      {"batch_delete_items_cmd", {{"projectId", p}, {"itemIds", {"i1"}}}},
      {"rename_board_item_cmd", {{"projectId", p}, {"itemId", "n1"}, {"newName", "x"}}},
      {"add_board_note_cmd", {{"projectId", p}, {"text", "x"}}},
      {"add_item_note_cmd", {{"projectId", p}, {"itemId", "i1"}, {"text", "x"}}},
      {"delete_item_note_cmd", {{"projectId", p}, {"itemId", "i1"}, {"noteId", "x"}}},
      {"add_board_edge_cmd", {{"projectId", p}, {"edge", edge}}},
      {"delete_board_edge_cmd", {{"projectId", p}, {"edgeId", "e"}}},
      {"list_board_images_cmd", {{"projectId", p}}},
      {"get_board_references", {{"projectId", p}, {"itemIds", {"i1"}}}},
      {"cleanup_dangling_refs_cmd", {{"projectId", p}}},
      {"set_board_status_cmd",
       {{"projectId", p}, {"itemIds", {"i1"}}, {"status", "approved"},
        {"expectedAccountGeneration", gen}, {"expectedOrgId", org}}},
  };
}

TEST_F(BoardCommandsTest, EveryCommandIsGuardedAndARefusalTouchesNoStore) {
  // p2 belongs to another organisation. It gets a board first, so that a command slipping past the
  // guard would alter bytes that can be compared at the end.
  zorv::test::put_board("p2", board::Board{{kPhoto}});
  const std::string p2_board = file_text("p2");
  // By position in every_command, true for the commands that take expectedAccountGeneration and
  // expectedOrgId: the two single-item deletes at 4 and 5, and set_board_status_cmd at 16.
  const bool origin[] = {false, false, false, false, true, true, false, false, false,
                         false, false, false, false, false, false, false, true};
  const struct {
    const char* what;
    std::string project;
    std::uint64_t generation;
    Json org;
    // Null where the case cannot touch these commands, because they send neither a generation nor
    // an organisation; the loop then skips them.
    const char* now_message;     // the "now" commands
    const char* origin_message;  // the origin commands
  } refusals[] = {
      {"a project of another organisation", "p2", kGeneration, "o1",
       "request rejected (403): That project does not belong to the active workspace.",
       "request rejected (403): That project does not belong to the active workspace."},
      {"a missing project", "nope", kGeneration, "o1", "request rejected (404): Project nope not found",
       "request rejected (404): Project nope not found"},
      {"an id that is no folder name", "..", kGeneration, "o1", "Invalid name: \"..\"",
       "Invalid name: \"..\""},
      {"a stale generation (origin only)", "p1", kGeneration - 1, "o1", nullptr,
       "account changed while an account-scoped operation was in flight"},
      {"another organisation sent (origin only)", "p1", kGeneration, "o2", nullptr,
       "request rejected (403): The design session workspace changed before this operation "
       "completed."},
      {"no organisation sent while one is active (origin only)", "p1", kGeneration, nullptr,
       nullptr, "missing required key expectedOrgId"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    const auto commands = every_command(r.project, r.generation, r.org);
    // Catches a command added to the list without its flag, before the loop could read past the
    // end of origin.
    ASSERT_EQ(commands.size(), std::size(origin));
    for (std::size_t i = 0; i < commands.size(); ++i) {
      const char* expected = origin[i] ? r.origin_message : r.now_message;
      if (!expected) continue;
      const Answer a = call(commands[i].first, commands[i].second);
      EXPECT_FALSE(a.ok) << commands[i].first;
      // Refusals arrive as an object with a message, argument errors as a bare JSON string, so
      // both shapes are turned into text. The search is for a part of it, since an argument error
      // wraps the expected words in a longer sentence.
      const std::string message =
          a.value.is_object() ? a.value.value("message", "") : a.value.dump();
      EXPECT_NE(message.find(expected), std::string::npos) << commands[i].first << ": " << a.text;
    }
  }
  // A call without expectedOrgId while an organisation is active gets the dispatcher's own
  // missing-argument error, not a change of workspace.
  for (auto [name, args] : every_command("p1", kGeneration, "o1")) {
    if (!args.contains("expectedOrgId")) continue;
    // The loop variables are copies, so erasing the key affects this one call. The table above
    // sent the key with a null value; here it is absent altogether, and both must end in the
    // missing key error.
    args.erase("expectedOrgId");
    EXPECT_EQ(call(name, args).value, Json("invalid args `expectedOrgId` for command `" + name +
                                          "`: command " + name + " missing required key expectedOrgId"));
  }
  // One check after all the refusals: p2 keeps its bytes, p1 has not gained a board file, no
  // folder was made for the unknown project, and no status command reached the client memory.
  EXPECT_EQ(file_text("p2"), p2_board);
  EXPECT_FALSE(fs::exists(board::board_path(dir("p1"))));
  EXPECT_FALSE(fs::exists(dir("nope")));
  EXPECT_TRUE(outcomes_->calls.empty());

  // During an account transition every command refuses before it reads anything.
  {
    // Held in a named variable so that the transition lasts for the whole loop. The arguments are
    // otherwise valid, with the current generation and the project's own organisation, so the
    // transition is the one reason left to refuse.
    const auto transition = account_boundary::begin_transition();
    for (const auto& [name, args] : every_command("p1", kGeneration, "o1")) {
      const Answer a = call(name, args);
      EXPECT_FALSE(a.ok) << name;
      EXPECT_NE(a.text.find("account changed while an account-scoped operation"), std::string::npos)
          << name << ": " << a.text;
    }
  }
  EXPECT_FALSE(fs::exists(board::board_path(dir("p1"))));
}

TEST_F(BoardCommandsTest, SavingAnswersTheStoredBoardAndRefusesAStaleOne) {
  const Answer loaded = call("load_board_cmd", {{"projectId", "p1"}});
  ASSERT_TRUE(loaded.ok) << loaded.text;
  // A project without a board file loads as an empty board of version 0, and that version is what
  // the first save must carry.
  EXPECT_EQ(loaded.value["version"], 0);
  Json board = loaded.value;
  board["items"] = Json::array({item_json(kPhoto)});
  const Answer saved = call("save_board_cmd", {{"projectId", "p1"}, {"boardData", board}});
  ASSERT_TRUE(saved.ok) << saved.text;
  EXPECT_EQ(saved.value["version"], 1);
  EXPECT_EQ(saved.value["updated_at"], board::peek_board("p1").updated_at);
  const std::string stored = file_text("p1");
  // Sends the same value again. It still says version 0 while the store is now at 1, which is what
  // makes it stale.
  const Answer stale = call("save_board_cmd", {{"projectId", "p1"}, {"boardData", board}});
  EXPECT_FALSE(stale.ok);
  EXPECT_EQ(stale.value["message"],
            "request rejected (409): board was updated elsewhere \u2014 reload before saving");
  EXPECT_EQ(file_text("p1"), stored);

  // Starts from the saved answer, not from the old board, so the version is current and the
  // refusal is about the width rather than about staleness.
  Json bad = saved.value;
  bad["items"][0]["w"] = 9.5;
  const Answer invalid = call("save_board_cmd", {{"projectId", "p1"}, {"boardData", bad}});
  EXPECT_EQ(invalid.value["message"], "request rejected (400): Item i1 has invalid dimensions: 9.5x100");
  Json shapeless = saved.value;
  // This one fails while the argument is being read, before any board rule applies, so the answer
  // is a plain string and not an object with a message. Only the start is compared; the rest is
  // the reader's own wording.
  shapeless["items"] = "none";
  const Answer unread = call("save_board_cmd", {{"projectId", "p1"}, {"boardData", shapeless}});
  EXPECT_FALSE(unread.ok);
  EXPECT_TRUE(unread.value.is_string() &&
              unread.value.get<std::string>().starts_with(
                  "invalid args `boardData` for command `save_board_cmd`: "))
      << unread.text;
  EXPECT_EQ(file_text("p1"), stored);
}

// save_board_cmd reads a board that came as text straight from the text: whatever the board,
// the answer is the one the value path gives, refusals word for word.
TEST_F(BoardCommandsTest, ABoardSentAsTextSavesAndIsRefusedAsOneSentAsAValue) {
  Json good = call("load_board_cmd", {{"projectId", "p1"}}).value;
  good["items"] = Json::array({item_json(kPhoto), item_json(kNote)});
  // Changes one key of the first item, the photo, in a fresh copy, so each case differs from the
  // sound board in a single place.
  const auto with = [&](const char* key, Json value) {
    Json b = good;
    b["items"][0][key] = std::move(value);
    return b;
  };
  Json missing = good;
  missing["items"][0].erase("id");
  Json shapeless = good;
  shapeless["items"] = "none";
  const struct {
    const char* what;
    Json board;
  } cases[] = {
      {"a sound board", good},
      {"a side too small", with("w", 9.5)},
      {"a float where an integer goes", with("z", 1.5)},
      {"beyond the f32 range", with("x", 1e39)},
      {"a missing field", missing},
      {"items not a list", shapeless},
      {"a bad presentation", with("presentation", Json{{"padding", 500}})},
      {"null", nullptr},
  };
  const fs::path file = board::board_path(dir("p1"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both ways must start from no stored board. Without the removal, the second save of the same
    // version 0 board would be refused as stale whatever its content.
    fs::remove(file);
    const Json args = {{"projectId", "p1"}, {"boardData", c.board}};
    const Answer by_value = call("save_board_cmd", args);
    const std::string after_value = fs::exists(file) ? file_text("p1") : "";
    fs::remove(file);
    // Goes straight to the harness with the arguments as text, so the active write check of call
    // does not run for this half.
    const Answer by_text = harness_.call_sent("save_board_cmd", args.dump());
    EXPECT_EQ(by_text.ok, by_value.ok) << by_text.text;
    if (by_value.ok) {
      Json a = by_value.value, b = by_text.value;
      // The two saves happen at different moments, so their times may differ; everything else must
      // be equal.
      a.erase("updated_at");
      b.erase("updated_at");
      EXPECT_EQ(a, b);
      // The answer must be, byte for byte, the compact form of what was stored, and the file its
      // pretty form. Comparing text and not parsed values also pins key order and number
      // formatting.
      EXPECT_EQ(by_text.text, zorv::json::to_compact(board::peek_board("p1")));
      EXPECT_EQ(file_text("p1"), zorv::json::to_pretty(board::peek_board("p1")));
      // Only the lengths are compared with the file of the first save, since its updated_at can
      // hold a different time.
      EXPECT_EQ(after_value.size(), file_text("p1").size());
    } else {
      // The whole answer is compared, so the wording may not depend on how the board was sent, and
      // a refusal must not create the file.
      EXPECT_EQ(by_text.text, by_value.text);
      EXPECT_FALSE(fs::exists(file));
    }
  }
}

// The fingerprint stands for the item's content: a change of status alone gives another one, so an
// item edited since its creation is not deleted by an undo. The note beside it must survive the
// delete.
TEST_F(BoardCommandsTest, TheFingerprintOfTheUndoCommandDeletesTheItemAndAChangedFieldDoesNot) {
  board::BoardItem other = kNote;
  zorv::test::put_board("p1", board::Board{{kPhoto, other}});
  const Answer fp = call("creation_undo_fingerprint_cmd",
                         {{"entityKind", "board_item"}, {"entity", item_json(kPhoto)}});
  ASSERT_TRUE(fp.ok) << fp.text;
  board::BoardItem changed = kPhoto;
  changed.status = "approved";
  const Answer changed_fp = call("creation_undo_fingerprint_cmd",
                                 {{"entityKind", "board_item"}, {"entity", item_json(changed)}});
  const auto del = [&](const Json& fingerprint) {
    return call("delete_board_item_if_fingerprint_cmd",
                {{"projectId", "p1"}, {"itemId", "i1"}, {"expectedFingerprint", fingerprint},
                 {"expectedAccountGeneration", kGeneration}, {"expectedOrgId", "o1"}});
  };
  const std::string before = file_text("p1");
  // A mismatch is a successful call that answers false, not an error, and the file is not
  // rewritten.
  const Answer miss = del(changed_fp.value);
  ASSERT_TRUE(miss.ok) << miss.text;
  EXPECT_EQ(miss.value, false);
  EXPECT_EQ(file_text("p1"), before);
  const Answer hit = del(fp.value);
  EXPECT_EQ(hit.value, true);
  EXPECT_EQ(board::peek_board("p1").items, std::vector<board::BoardItem>{other});
  // A second delete with the right fingerprint also answers false, because the item no longer
  // exists.
  EXPECT_EQ(del(fp.value).value, false) << "gone";
}

TEST_F(BoardCommandsTest, RenamingANoteItem) {
  zorv::test::put_board("p1", board::Board{{kPhoto, kNote}});
  const std::uint64_t v = board::peek_board("p1").version;
  const auto rename = [&](const char* item, const std::string& name) {
    return call("rename_board_item_cmd", {{"projectId", "p1"}, {"itemId", item}, {"newName", name}});
  };
  EXPECT_EQ(rename("n1", "  Title ").text, "null");
  // Stored with its outer spaces, untrimmed, because the new name is the note's text.
  EXPECT_EQ(board::peek_board("p1").items[1].text, "  Title ");
  // Another kind, or no item: unchanged, and the board is still stored.
  EXPECT_TRUE(rename("i1", "x").ok);
  EXPECT_TRUE(rename("zz", "x").ok);
  EXPECT_EQ(board::peek_board("p1").items[0], kPhoto);
  // Three renames, three stored versions: the two that changed no item raise the version as well.
  EXPECT_EQ(board::peek_board("p1").version, v + 3);
}

// Every command that writes an item's id, text, notes or model holds it to one cap with one
// refusal: the note commands' 20,000 bytes for texts, the 128 bytes that delete_board_item_cmd
// takes for ids, 1,024 bytes for a model. The new name of a note is its text, not a name: the
// name rule's 1,024 characters do not apply. One byte over writes nothing; at the cap the value
// is stored.
TEST_F(BoardCommandsTest, EveryPathThatWritesAnItemHoldsTheSameCaps) {
  zorv::test::put_board("p1", board::Board{{kPhoto, kNote}});
  using Item = board::BoardItem;
  // The result points into the board passed in, so it may be used only while that board lives.
  // Where a temporary board is passed, the pointer is merely compared with null.
  const auto find = [](const board::Board& b, const std::string& id) -> const Item* {
    for (const Item& i : b.items)
      if (i.id == id) return &i;
    return nullptr;
  };
  const auto with_note = [](auto change) {
    Item item = kNote;
    change(item);
    return item;
  };
  const auto update = [&](const Item& item) {
    return call("update_board_item_cmd", {{"projectId", "p1"}, {"item", item_json(item)}});
  };
  // The valid photo comes first and the item under test second, so an unchanged file after a
  // refusal shows that no part of the batch was written.
  const auto batch = [&](const Item& item) {
    return call("batch_update_items_cmd",
                {{"projectId", "p1"}, {"items", Json::array({item_json(kPhoto), item_json(item)})}});
  };
  // The front end's whole-board save: how a paste, a duplicate or a group reaches the store.
  const auto save_with = [&](const Item& item) {
    // Loads the board anew each time, since earlier cases have raised its version and an older
    // copy would be refused as stale before the cap mattered.
    Json board = call("load_board_cmd", {{"projectId", "p1"}}).value;
    board["items"].push_back(item_json(item));
    return call("save_board_cmd", {{"projectId", "p1"}, {"boardData", board}});
  };
  const auto text_of = [&](const char* id) {
    // Captures find by reference and the id by value; find outlives the case table, so the
    // returned check can be run later in the loop.
    return [&find, id](const board::Board& b, const std::string& v) {
      const Item* i = find(b, id);
      return i && i->text == v;
    };
  };
  // No item g1 is on the board beforehand. The update command adds an item whose id it does not
  // find, and the id cases below rely on that too.
  const auto node_with_model = [](const std::string& model) {
    types::BoardNodeData node{.nodeKind = "generation", .model = model};
    return Item{.id = "g1", .kind = "node", .w = 100, .h = 100, .node = node};
  };
  // Each row gives a way to write a value of chosen length and a way to see that it was stored.
  // The rows run in order on one board, so later ones see what earlier ones left there.
  const struct {
    const char* what;
    std::size_t cap;
    char fill;  // of the value written; each id case its own, so each writes its own item
    std::string refusal;
    std::function<Answer(const std::string&)> write;
    std::function<bool(const board::Board&, const std::string&)> stored;
  } cases[] = {
      {"rename_board_item_cmd newName", 20000, 'a', "newName exceeds the 20000-byte cap.",
       [&](const std::string& v) {
         return call("rename_board_item_cmd",
                     {{"projectId", "p1"}, {"itemId", "n1"}, {"newName", v}});
       },
       text_of("n1")},
      {"add_item_note_cmd text", 20000, 'a', "text exceeds the 20000-byte cap.",
       [&](const std::string& v) {
         return call("add_item_note_cmd", {{"projectId", "p1"}, {"itemId", "i1"}, {"text", v}});
       },
       [&](const board::Board& b, const std::string& v) {
         const Item* i = find(b, "i1");
         // Adding a note appends it, so the new one is the last; earlier notes may stand before
         // it.
         return i && !i->notes.empty() && i->notes.back().text == v;
       }},
      {"update_board_item_cmd text", 20000, 'a', "text exceeds the 20000-byte cap.",
       [&](const std::string& v) { return update(with_note([&](Item& i) { i.text = v; })); },
       text_of("n1")},
      {"batch_update_items_cmd text", 20000, 'a', "text exceeds the 20000-byte cap.",
       [&](const std::string& v) { return batch(with_note([&](Item& i) { i.text = v; })); },
       text_of("n1")},
      {"update_board_item_cmd a note's text", 20000, 'a', "text exceeds the 20000-byte cap.",
       [&](const std::string& v) {
         return update(with_note([&](Item& i) { i.notes = {{.id = "c1", .text = v}}; }));
       },
       [&](const board::Board& b, const std::string& v) {
         const Item* i = find(b, "n1");
         // Updating replaces the list of notes with the one sent, so exactly one is expected here.
         return i && i->notes.size() == 1 && i->notes[0].text == v;
       }},
      {"save_board_cmd text", 20000, 'a', "text exceeds the 20000-byte cap.",
       [&](const std::string& v) {
         // Needs an id of its own, because the loaded board already holds n1 and the item is
         // appended, not replaced.
         return save_with(with_note([&](Item& i) {
           i.id = "pasted";
           i.text = v;
         }));
       },
       text_of("pasted")},
      {"update_board_item_cmd id", 128, 'u', "id is too long: at most 128 bytes",
       [&](const std::string& v) { return update(with_note([&](Item& i) { i.id = v; })); },
       [&](const board::Board& b, const std::string& v) { return find(b, v) != nullptr; }},
      {"batch_update_items_cmd id", 128, 'b', "id is too long: at most 128 bytes",
       [&](const std::string& v) { return batch(with_note([&](Item& i) { i.id = v; })); },
       [&](const board::Board& b, const std::string& v) { return find(b, v) != nullptr; }},
      {"save_board_cmd id", 128, 's', "id is too long: at most 128 bytes",
       [&](const std::string& v) { return save_with(with_note([&](Item& i) { i.id = v; })); },
       [&](const board::Board& b, const std::string& v) { return find(b, v) != nullptr; }},
      {"update_board_item_cmd a node's model", 1024, 'a', "model exceeds the 1024-byte cap.",
       [&](const std::string& v) { return update(node_with_model(v)); },
       [&](const board::Board& b, const std::string& v) {
         const Item* i = find(b, "g1");
         return i && i->node && i->node->model == v;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string stored = file_text("p1");
    // One byte over the cap: 20001 for a text, 129 for an id, 1025 for a model. This runs before
    // the write at the cap, so the file can be compared with its state before the case.
    const Answer over = c.write(std::string(c.cap + 1, c.fill));
    EXPECT_FALSE(over.ok);
    EXPECT_EQ(over.value["message"], "request rejected (400): " + c.refusal) << over.text;
    EXPECT_EQ(file_text("p1"), stored);
    const std::string at_cap(c.cap, c.fill);
    const Answer at = c.write(at_cap);
    ASSERT_TRUE(at.ok) << at.text;
    EXPECT_TRUE(c.stored(board::peek_board("p1"), at_cap));
  }

  // What can be stored can be deleted one at a time.
  const std::string longest(128, 'u');
  ASSERT_NE(find(board::peek_board("p1"), longest), nullptr);
  const auto del = [&](const std::string& id) {
    return call("delete_board_item_cmd", {{"projectId", "p1"}, {"itemId", id},
                                          {"expectedAccountGeneration", kGeneration},
                                          {"expectedOrgId", "o1"}});
  };
  EXPECT_FALSE(del(longest + "u").ok);
  ASSERT_TRUE(del(longest).ok);
  EXPECT_EQ(find(board::peek_board("p1"), longest), nullptr);
}

// A board stored before the caps held keeps what it holds: the rest of it can still be saved,
// and only a value written anew meets the cap.
TEST_F(BoardCommandsTest, AnItemStoredBeyondTheCapsKeepsItsBoardSavable) {
  // Each value is one byte beyond its cap, 129 against 128 and 20001 against 20000. They are put
  // into the store directly, since the commands would refuse to write them.
  const std::string long_id(129, 'L');
  board::BoardItem old = kNote;
  old.id = long_id;
  old.text = std::string(20001, 't');
  zorv::test::put_board("p1", board::Board{{kPhoto, old}});
  board::BoardItem moved = kPhoto;
  moved.x = 300;
  // Writes the whole board back while changing only the photo, so the oversized neighbour must not
  // block the save.
  ASSERT_TRUE(call("update_board_item_cmd", {{"projectId", "p1"}, {"item", item_json(moved)}}).ok);
  // Now the oversized item itself is sent with a new position but the same id and text. A value
  // equal to the stored one is let through whatever its length.
  old.x = 40;
  const Answer same_text = call("update_board_item_cmd", {{"projectId", "p1"}, {"item", item_json(old)}});
  EXPECT_TRUE(same_text.ok) << same_text.text;
  EXPECT_EQ(board::peek_board("p1").items, (std::vector<board::BoardItem>{moved, old}));

  const std::string stored = file_text("p1");
  board::BoardItem longer = old;
  // Differs from the stored text, so it counts as newly written and meets the cap, although the
  // old text was over it already.
  longer.text = std::string(20002, 't');
  const Answer refused = call("update_board_item_cmd", {{"projectId", "p1"}, {"item", item_json(longer)}});
  EXPECT_EQ(refused.value["message"], "request rejected (400): text exceeds the 20000-byte cap.");
  board::BoardItem copy = old;
  // An id of 130 bytes that is not on the board, so it would be a new item. Its text is over the
  // cap as well, and the refusal names the id, so the id is judged first.
  copy.id = long_id + "2";
  const Answer copied = call("update_board_item_cmd", {{"projectId", "p1"}, {"item", item_json(copy)}});
  EXPECT_EQ(copied.value["message"], "request rejected (400): id is too long: at most 128 bytes");
  EXPECT_EQ(file_text("p1"), stored);
  // The batch delete accepts the 129-byte id, which delete_board_item_cmd turns down for its
  // length, so an old item like this can still be removed.
  ASSERT_TRUE(call("batch_delete_items_cmd", {{"projectId", "p1"}, {"itemIds", {long_id}}}).ok);
  EXPECT_EQ(board::peek_board("p1").items, std::vector<board::BoardItem>{moved});
}

TEST_F(BoardCommandsTest, PhotoListsReferencesAndTheCleanupThatKeepsFilesStillToCome) {
  // Only a.png exists on disk. Of the other two photos, coming.png gets a hydration marker and
  // gone.png has neither file nor marker, and that difference decides what the clean-up removes.
  write(dir("p1") / "images" / "a.png", "x");
  board::BoardItem pending = kPhoto;
  pending.id = "i2";
  pending.src = "coming.png";
  board::BoardItem gone = kPhoto;
  gone.id = "i3";
  gone.src = "gone.png";
  zorv::test::put_board("p1", board::Board{{kNote, kPhoto, pending, gone}});
  {
    // The markers are saved while the hydration lock is held, and the block ends the lock before
    // the commands run.
    std::lock_guard lock(registry::hydration_mutation_lock());
    registry::save_hydration_markers("p1", {{"coming.png", {"m1", 42, "t"}}});
  }
  const Answer photos = call("list_board_images_cmd", {{"projectId", "p1"}});
  // All three photos are listed whether or not their files exist; the note is left out, so the
  // first entry is i1 although the note comes first on the board.
  ASSERT_EQ(photos.value.size(), 3u);
  EXPECT_EQ(photos.value[0]["id"], "i1");
  // Three ids give one path: i3 has no file on disk, n1 is a note without one, and i1 resolves to
  // images/a.png.
  const Answer refs =
      call("get_board_references", {{"projectId", "p1"}, {"itemIds", {"i3", "n1", "i1"}}});
  EXPECT_EQ(refs.value, Json::array({(dir("p1") / "images" / "a.png").string()}));

  const Answer cleaned = call("cleanup_dangling_refs_cmd", {{"projectId", "p1"}});
  // Only i3 goes. i2 has no file either, but its marker says the file is still to come, and the
  // note refers to no file.
  EXPECT_EQ(cleaned.value, 1);
  std::vector<std::string> kept;
  for (const auto& i : board::peek_board("p1").items) kept.push_back(i.id);
  EXPECT_EQ(kept, (std::vector<std::string>{"n1", "i1", "i2"}));
  const std::string stored = file_text("p1");
  // With nothing left to remove, the second run answers 0 and leaves the file as it was, without a
  // new version.
  EXPECT_EQ(call("cleanup_dangling_refs_cmd", {{"projectId", "p1"}}).value, 0);
  EXPECT_EQ(file_text("p1"), stored);
}

TEST_F(BoardCommandsTest, ReviewStatusesAndTheClientOutcomesTheyRecord) {
  board::BoardItem hashed = kPhoto;
  // A name with a year and a hash in it, so that the description recorded for the client, "brand
  // hero shot", visibly differs from the reference, which is the full file name.
  hashed.src = "brand_hero-shot_2024_a3f9c2d1.png";
  zorv::test::put_board("p1", board::Board{{hashed, kNote}});
  const auto status = [&](Json ids, Json value) {
    return call("set_board_status_cmd",
                {{"projectId", "p1"}, {"itemIds", std::move(ids)}, {"status", std::move(value)},
                 {"expectedAccountGeneration", kGeneration}, {"expectedOrgId", "o1"}});
  };
  // Without a client the statuses are stored and no memory is touched.
  Answer a = status({"i1"}, "approved");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.value["items"][0]["status"], "approved");
  EXPECT_TRUE(outcomes_->calls.empty());

  link_client("p1", "c1");
  // The rows build on each other. A photo is recorded under its file name after the entry p1:i1 is
  // cleared, a note under p1:n1 with its text. An unknown id is still recorded, with an empty
  // description. Any status other than approved or denied clears instead; "Approved" with a
  // capital is such a status and is stored as null. Repeated ids are not merged, hence two clears
  // for n1.
  const struct {
    Json ids;
    Json status;
    std::vector<std::string> calls;
    Json stored;  // the first item's status afterwards
  } cases[] = {
      {{"i1"}, "approved",
       {"clear c1 p1:i1", "record c1 brand_hero-shot_2024_a3f9c2d1.png [brand hero shot] approved"},
       "approved"},
      {{"n1"}, "denied", {"record c1 p1:n1 [hello] denied"}, "approved"},
      {{"zz"}, "approved", {"record c1 p1:zz [] approved"}, "approved"},
      {{"i1"}, "review",
       {"clear c1 p1:i1", "clear c1 brand_hero-shot_2024_a3f9c2d1.png"}, "review"},
      {{"i1"}, "Approved",
       {"clear c1 p1:i1", "clear c1 brand_hero-shot_2024_a3f9c2d1.png"}, nullptr},
      {{"n1", "n1"}, nullptr, {"clear c1 p1:n1", "clear c1 p1:n1"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ids.dump() + " " + c.status.dump());
    // Drops the calls of the previous row, so that each row is compared with its own calls alone.
    outcomes_->calls.clear();
    a = status(c.ids, c.status);
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(outcomes_->calls, c.calls);
    EXPECT_EQ(a.value["items"][0]["status"], c.stored);
  }
  // A failing memory call is dropped: the command succeeds and the loop goes on.
  outcomes_->fail = true;
  outcomes_->calls.clear();
  a = status({"n1", "i1"}, "denied");
  EXPECT_TRUE(a.ok) << a.text;
  // One record for n1, which throws, then a clear and a record for i1. Had the first failure ended
  // the loop, there would be one call.
  EXPECT_EQ(outcomes_->calls.size(), 3u);
  // The status is stored even though recording it in the client's memory failed.
  EXPECT_EQ(board::peek_board("p1").items[0].status, "denied");
}

// The folder and the last extension go, so "x.tar.gz" keeps "x.tar" and ".hidden" leaves nothing.
// Underscores and hyphens part the words, but a backslash is not a folder separator. Hash-like
// words are dropped in either letter case: "facade", six hex letters, goes while "faded", with
// five, stays. Digits alone do not decide: 2024 is dropped in the first case, 1234 and 5678 are
// kept in the second.
TEST(CleanAssetName, WordsForTheClientsMemory) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"shoots/brand_hero-shot_2024_a3f9c2d1.png", "brand hero shot"},
      {"1234_5678.jpg", "1234 5678"},
      {"facade_faded.png", "faded"},
      {"a\\b_c.png", "a\\b c"},
      {".hidden", ""},
      {"noext", "noext"},
      {"ABCDEF12-x.tar.gz", "x.tar"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_asset_name(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zorv::app
