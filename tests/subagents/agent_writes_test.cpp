// The agent-writes ledger: its file forms, stamping after agent writes, the corrections taken
// from the user's later rewrites, concurrent stampings and crashes while the ledger is replaced.
#include "subagents/agent_writes.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/org_fixture.hpp"
#include "core/clock.hpp"
#include "registry/projects.hpp"
#include "support/board_files.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"

namespace zorv::subagents {
namespace {

namespace fs = std::filesystem;
using board::Board;
using board::BoardItem;
using memory::BoardCorrection;

// Exercises the ledger that remembers what agents wrote on a board, so that later edits by the
// user can be told apart. Most tests follow one path: put stores a board, snapshot_agent_writes
// copies the watched content of listed items into the ledger file, a second put plays the user's
// edit, and take_user_corrections compares the two and brings the stamps up to date. The file
// forms are tested through load_agent_writes and save_agent_writes directly. State lives in real
// files of project p1, and a fake clock makes the stamp times predictable.
BoardItem ledger_item(std::string id, std::optional<std::string> text,
                      std::optional<std::string> prompt = std::nullopt) {
  BoardItem i;
  i.id = std::move(id);
  i.kind = prompt ? "node" : "note";
  i.text = std::move(text);
  i.w = 100;
  i.h = 100;
  // A prompt that is present but blank still makes a node, which the blank-prompt case relies on.
  if (prompt) {
    types::BoardNodeData node;
    node.nodeKind = "generation";
    node.prompt = std::move(prompt);
    i.node = std::move(node);
  }
  return i;
}

class AgentWritesTest : public test::OrgFixture {
 protected:
  AgentWritesTest() {
    arrange("o1");
    // This is 2026-01-01T00:00:00 UTC plus 120 ms. The odd milliseconds make the fraction visible
    // in a stamp's time.
    clock_ = std::make_shared<FakeClock>(
        SystemTime(std::chrono::seconds(1'767'225'600) + std::chrono::milliseconds(120)));
    previous_ = set_clock(clock_);
  }
  // The clock is shared beyond this fixture, so the earlier one is put back for the tests that
  // follow.
  ~AgentWritesTest() override { set_clock(previous_); }

  // Replaces the whole board: an item left out of the list counts as deleted by the user.
  static Board put(std::vector<BoardItem> items) {
    Board b;
    b.items = std::move(items);
    return test::put_board("p1", std::move(b));
  }
  // Dereferences without a check, which holds because p1 is a valid project id. An unsafe id gives
  // no path.
  static fs::path ledger() { return *agent_writes_path("p1"); }

  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<Clock> previous_;
};

TEST_F(AgentWritesTest, TheLedgerLiesInTheProjectFolderAndAnUnsafeIdHasNone) {
  EXPECT_EQ(ledger().filename(), ".agent-writes.json");
  EXPECT_EQ(ledger().parent_path(), fs::path(registry::project_dir_str("p1")));
  EXPECT_FALSE(agent_writes_path("../p1").has_value());
  save_agent_writes("../p1", {{"a", {"t", "at", "A"}}});  // nowhere to write: dropped
  EXPECT_TRUE(load_agent_writes("../p1").empty());
}

TEST_F(AgentWritesTest, FilesReadByTheLedgerRules) {
  const AgentWriteStamp s{"Hello", "2026-01-01T00:00:00+00:00", "Ada"};
  // The JSON form of the stamp s above. Cases that expect s differ from it only in layout, member
  // order or extras.
  const std::string one = R"({"a":{"text":"Hello","at":"2026-01-01T00:00:00+00:00","agent":"Ada"}})";
  struct Case {
    const char* name;
    std::string file;
    AgentWrites want;
  };
  // Damage outside a stamp costs the valid stamp too: one stray character after the object gives
  // an empty ledger. Repeats are judged by level, as a second text within a stamp rejects it while
  // a second id replaces the first. The array form goes by position (text, time, agent) and needs
  // exactly three strings.
  const std::vector<Case> cases = {
      {"empty object", "{}", {}},
      {"white space around and a final line feed", " \t\r\n" + one + "\n", {{"a", s}}},
      {"another character after the object", one + "x", {}},
      {"a second value after the object", one + "{}", {}},
      {"a stamp without agent",
       R"({"a":{"text":"Hello","at":"2026-01-01T00:00:00+00:00"}})", {}},
      {"text given twice",
       R"({"a":{"text":"x","text":"Hello","at":"2026-01-01T00:00:00+00:00","agent":"Ada"}})", {}},
      {"a member that is not a string",
       R"({"a":{"text":1,"at":"2026-01-01T00:00:00+00:00","agent":"Ada"}})", {}},
      {"an extra member is skipped",
       R"({"a":{"text":"Hello","seen":[1,{"x":null}],"at":"2026-01-01T00:00:00+00:00","agent":"Ada"}})",
       {{"a", s}}},
      {"members in another order",
       R"({"a":{"agent":"Ada","at":"2026-01-01T00:00:00+00:00","text":"Hello"}})", {{"a", s}}},
      {"the array form", R"({"a":["Hello","2026-01-01T00:00:00+00:00","Ada"]})", {{"a", s}}},
      {"an array of two", R"({"a":["Hello","2026-01-01T00:00:00+00:00"]})", {}},
      {"an array of four", R"({"a":["Hello","2026-01-01T00:00:00+00:00","Ada","x"]})", {}},
      {"an array holding a number", R"({"a":["Hello",1,"Ada"]})", {}},
      {"a repeated id: the later member wins",
       R"({"a":["old","t0","Bo"],"b":["B","t1","Bo"],"a":{"text":"Hello","at":"2026-01-01T00:00:00+00:00","agent":"Ada"}})",
       {{"a", s}, {"b", {"B", "t1", "Bo"}}}},
      {"not an object", R"([["Hello","t","Ada"]])", {}},
      {"invalid UTF-8", "{\"a\":[\"\xff\",\"t\",\"Ada\"]}", {}},
      {"a byte-order mark", "\xEF\xBB\xBF{}", {}},
      {"truncated", R"({"a":["Hello","t",)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::spit(ledger(), c.file);
    EXPECT_EQ(load_agent_writes("p1"), c.want);
    EXPECT_EQ(test::slurp(ledger()), c.file) << "reading never changes the file";
  }
  // The file has to go before a folder can be made at the same path.
  fs::remove(ledger());
  EXPECT_TRUE(load_agent_writes("p1").empty()) << "no file";
  fs::create_directories(ledger());
  EXPECT_TRUE(load_agent_writes("p1").empty()) << "a folder in its place";
}

TEST_F(AgentWritesTest, SavedCompactlyInStampOrderAndReadBack) {
  // An empty ledger is still written, as an empty object, rather than skipped or deleted.
  save_agent_writes("p1", {});
  EXPECT_EQ(test::slurp(ledger()), "{}");
  EXPECT_TRUE(load_agent_writes("p1").empty());

  const AgentWrites ledger_map = {
      {"say \"hi\"\nnow", {"line one\nline \\two\x01", "2026-01-01T00:00:00+00:00", "Ada Ö"}},
      {"b", {"", "t", ""}}};
  save_agent_writes("p1", ledger_map);
  EXPECT_EQ(test::slurp(ledger()),
            "{\"b\":{\"text\":\"\",\"at\":\"t\",\"agent\":\"\"},"
            "\"say \\\"hi\\\"\\nnow\":{\"text\":\"line one\\nline \\\\two\\u0001\","
            "\"at\":\"2026-01-01T00:00:00+00:00\",\"agent\":\"Ada Ö\"}}");
  EXPECT_EQ(load_agent_writes("p1"), ledger_map);
}

TEST_F(AgentWritesTest, ARewriteDropsExtraMembersAndWritesArraysAsObjects) {
  test::spit(ledger(), R"({"a":["A","t1","Ada"],"b":{"agent":"Bo","x":1,"at":"t2","text":"B"}})");
  // Loading brings both forms to the same stamps, so saving can write just one: objects with text,
  // at and agent in that order. The unknown member x is lost on the way.
  save_agent_writes("p1", load_agent_writes("p1"));
  EXPECT_EQ(test::slurp(ledger()),
            R"({"a":{"text":"A","at":"t1","agent":"Ada"},"b":{"text":"B","at":"t2","agent":"Bo"}})");
}

TEST(WatchableContent, TextElsePromptTrimmedAndBlankCountsAsNone) {
  struct Case {
    const char* name;
    BoardItem item;
    std::optional<std::string> want;
  };
  // Whether text is present decides the source, and trimming comes afterwards. Blank text
  // therefore gives nothing even beside a usable prompt. The no-break space in the first row shows
  // that trimming goes beyond ASCII white space.
  const std::vector<Case> cases = {
      {"text, trimmed", ledger_item("a", "\u00a0 Head line\n"), "Head line"},
      {"text wins over a prompt", ledger_item("a", "T", "P"), "T"},
      {"blank text does not fall back to the prompt", ledger_item("a", " \n", "P"), std::nullopt},
      {"no text: the node's prompt, trimmed", ledger_item("a", std::nullopt, "  a chair "),
       "a chair"},
      {"no text, blank prompt", ledger_item("a", std::nullopt, "\t"), std::nullopt},
      {"neither", ledger_item("a", std::nullopt), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(watchable_content(c.item), c.want) << c.name;
  BoardItem node_without_prompt = ledger_item("a", std::nullopt, "x");
  // The node stays but has no prompt, unlike the row above without any node.
  node_without_prompt.node->prompt = std::nullopt;
  EXPECT_EQ(watchable_content(node_without_prompt), std::nullopt);
}

TEST_F(AgentWritesTest, StampsTakeWatchedContentOneTimeAndTheAgent) {
  // The list holds one item of each sort: text to trim, a prompt, blank text and a repeated id.
  // For the repeated id the first item on the board supplies the content.
  put({ledger_item("n1", " First headline "), ledger_item("n2", std::nullopt, "a chair"),
       ledger_item("n3", "  "), ledger_item("n1", "a second item with the same id")});
  // The blank n3 and the unknown id are passed over without spoiling the stamps of the others.
  snapshot_agent_writes("p1", {"n1", "n2", "n3", "gone"}, "Ada");
  const std::string at = "2026-01-01T00:00:00.120+00:00";
  EXPECT_EQ(load_agent_writes("p1"),
            (AgentWrites{{"n1", {"First headline", at, "Ada"}}, {"n2", {"a chair", at, "Ada"}}}));

  // A later stamp replaces the item's stamp; a whole second is written without a fraction.
  clock_->set(SystemTime(std::chrono::seconds(1'767'225'601)));
  snapshot_agent_writes("p1", {"n2"}, "Bo");
  EXPECT_EQ(load_agent_writes("p1").at("n2"),
            (AgentWriteStamp{"a chair", "2026-01-01T00:00:01+00:00", "Bo"}));
  // Stamping n2 alone must carry the other stamps over unchanged.
  EXPECT_EQ(load_agent_writes("p1").at("n1").agent, "Ada");
}

TEST_F(AgentWritesTest, NothingStampedLeavesTheFileAsItWas) {
  put({ledger_item("n1", "Headline"), ledger_item("blank", " ")});
  snapshot_agent_writes("p1", {}, "Ada");
  snapshot_agent_writes("p1", {"gone", "blank"}, "Ada");
  EXPECT_FALSE(fs::exists(ledger())) << "no file is created";

  // The array form and the trailing space would both vanish in a rewrite, so equal bytes mean that
  // the file was not saved again.
  const std::string before = R"({"x":["X","t","Bo"]} )";
  test::spit(ledger(), before);
  // The time also catches a rewrite that happens to produce the same bytes.
  const auto mtime = fs::last_write_time(ledger());
  snapshot_agent_writes("p1", {"gone", "blank", ""}, "Ada");
  EXPECT_EQ(test::slurp(ledger()), before);
  EXPECT_EQ(fs::last_write_time(ledger()), mtime);
}

TEST_F(AgentWritesTest, AnUnreadableLedgerIsReplacedByTheNextStampWithAWarning) {
  put({ledger_item("n1", "Headline")});
  // Cut off after the first member. That stamp looks whole, yet it is not rescued when the next
  // stamping starts from an empty ledger.
  test::spit(ledger(), R"({"old":["O","t","Bo"],)");
  EXPECT_TRUE(take_user_corrections("p1").empty());
  EXPECT_EQ(test::slurp(ledger()), R"({"old":["O","t","Bo"],)") << "taking writes nothing";

  test::LogCapture log("zorv_lib::subagents", spdlog::level::warn);
  snapshot_agent_writes("p1", {"n1"}, "Ada");
  EXPECT_NE(log.text().find("agent-writes ledger for p1 unreadable; starting empty"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(load_agent_writes("p1"),
            (AgentWrites{{"n1", {"Headline", "2026-01-01T00:00:00.120+00:00", "Ada"}}}));

  // A fresh capture, because the first one still holds the warning from the earlier stamping.
  test::LogCapture quiet("zorv_lib::subagents", spdlog::level::warn);
  snapshot_agent_writes("p1", {"n1"}, "Ada");
  EXPECT_EQ(quiet.text(), "") << "a readable ledger is replaced without a word";
}

TEST_F(AgentWritesTest, UserRewritesBecomeCorrectionsOnce) {
  // Each item stands for one outcome: rewritten text, deletion, blanking, a rewritten prompt, a
  // change of white space only, and no change.
  put({ledger_item("head", "Old headline"), ledger_item("gone", "Deleted later"),
       ledger_item("blank", "Cleared later"), ledger_item("gen", std::nullopt, "a red chair"),
       ledger_item("ws", "Same words"), ledger_item("kept", "Kept")});
  snapshot_agent_writes("p1", {"head", "gone", "blank", "gen", "ws", "kept"}, "Ada");
  const AgentWrites stamped = load_agent_writes("p1");
  ASSERT_EQ(stamped.size(), 6U);

  // 86,400 seconds after the fixture's whole second, so renewed stamps read 2026-01-02 and
  // untouched ones keep the first day.
  clock_->set(SystemTime(std::chrono::seconds(1'767'312'000)));
  put({ledger_item("head", "New headline"), ledger_item("blank", " \n "),
       ledger_item("gen", std::nullopt, "a blue chair"), ledger_item("ws", "  Same words\n"),
       ledger_item("kept", "Kept")});
  // Corrections come in id order, not board order. The ws item is missing because trimmed content
  // is compared, and the deleted and blanked items have no new wording to report.
  const std::vector<BoardCorrection> want = {{"gen", "a red chair", "a blue chair"},
                                             {"head", "Old headline", "New headline"}};
  EXPECT_EQ(take_user_corrections("p1"), want);

  const AgentWrites after = load_agent_writes("p1");
  // A corrected stamp takes the user's text and the new time but keeps the agent's name. Stamps of
  // deleted and blanked items are dropped, and those without a change keep their old time.
  EXPECT_EQ(after, (AgentWrites{{"gen", {"a blue chair", "2026-01-02T00:00:00+00:00", "Ada"}},
                                {"head", {"New headline", "2026-01-02T00:00:00+00:00", "Ada"}},
                                {"kept", stamped.at("kept")},
                                {"ws", stamped.at("ws")}}));
  // The stamps now hold the user's words, so the comparison finds no difference.
  EXPECT_TRUE(take_user_corrections("p1").empty()) << "the same change is reported once";
  EXPECT_EQ(load_agent_writes("p1"), after);
}

TEST_F(AgentWritesTest, NoCorrectionsWithoutALedgerOrABoard) {
  EXPECT_TRUE(take_user_corrections("p1").empty());
  EXPECT_FALSE(fs::exists(ledger()));

  save_agent_writes("p1", {});
  const auto project = fs::path(registry::project_dir_str("p1"));
  // A folder under the board's file name makes the board impossible to load.
  fs::create_directories(project / "board.json");  // the board cannot be read: not even tried
  EXPECT_TRUE(take_user_corrections("p1").empty());

  const std::string stamps = R"({"a":{"text":"A","at":"t","agent":"Ada"}})";
  test::spit(ledger(), stamps);
  EXPECT_TRUE(take_user_corrections("p1").empty());
  EXPECT_EQ(test::slurp(ledger()), stamps) << "an unloadable board leaves the ledger as it was";
  // Without a board there is no content to stamp, so Ada's entry is not replaced by Bo's.
  snapshot_agent_writes("p1", {"a"}, "Bo");
  EXPECT_EQ(test::slurp(ledger()), stamps);
}

TEST_F(AgentWritesTest, ConcurrentStampingsKeepEachOthersStamps) {
  constexpr int kThreads = 16;
  constexpr int kEach = 50;
  std::vector<BoardItem> items;
  for (int t = 0; t < kThreads; ++t)
    for (int k = 0; k < kEach; ++k)
      items.push_back(ledger_item("n" + std::to_string(t) + "-" + std::to_string(k), "text"));
  // The board is complete before the threads start, leaving the ledger as the one file they
  // compete to change.
  put(std::move(items));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Five stampings of ten items each: every save flushes, so more would only add time.
    threads.emplace_back([t] {
      // Call 0 stamps items 0 to 9 and call 4 items 40 to 49, so no two calls share an id. Each
      // call has to read, extend and replace the ledger as one step: working from a stale copy
      // would erase another thread's ten stamps.
      for (int call = 0; call < 5; ++call) {
        std::vector<std::string> ids;
        for (int k = call * 10; k < call * 10 + 10; ++k)
          ids.push_back("n" + std::to_string(t) + "-" + std::to_string(k));
        snapshot_agent_writes("p1", ids, "A" + std::to_string(t));
      }
    });
  }
  for (auto& th : threads) th.join();
  const AgentWrites ledger_map = load_agent_writes("p1");
  // 16 threads times 50 items makes 800 stamps, and one lost update would lower the count.
  EXPECT_EQ(ledger_map.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(ledger_map.at("n7-49").agent, "A7");
}

TEST_F(AgentWritesTest, ACrashWhileSavingLeavesTheOldOrTheNewLedger) {
  const AgentWrites old_map = {{"a", {"A", "t1", "Ada"}}};
  const AgentWrites new_map = {{"a", {"A2", "t2", "Ada"}}, {"b", {"B", "t2", "Bo"}}};
  test::CrashSweep sweep;
  // Puts the old ledger back, so that the check has two known states to tell apart.
  sweep.setup = [&] { save_agent_writes("p1", old_map); };
  sweep.operation = [&] { save_agent_writes("p1", new_map); };
  sweep.check = [&](const test::CrashPoint& at) {
    const AgentWrites now = load_agent_writes("p1");
    // The new map changes a and adds b, so a mixture such as the new a without b equals neither
    // and fails.
    EXPECT_TRUE(now == old_map || now == new_map) << "step " << at.step;
    // A save that ran to its end may not leave the old ledger.
    if (at.completed) {
      EXPECT_EQ(now, new_map);
    }
  };
  // Keeps a sweep that did nothing from passing.
  EXPECT_GT(test::run_crash_sweep(sweep), 0U);
}

}  // namespace
}  // namespace zorv::subagents
