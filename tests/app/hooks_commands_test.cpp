// The hooks settings commands over the process-wide registry: listing with and without files,
// the warning of an unreadable hooks file and its end, saves, the recent firings (limits, damaged
// lines, a missing or non-UTF-8 log), the "Hook" reader refusing an argument before anything is
// written, a save racing the first load, and a crash sweep over a save.

#include "app/hooks_commands.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hooks/hook_registry.hpp"
#include "json/json.hpp"
#include "store/fsutil.hpp"
#include "support/command_harness.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Exercises the hooks commands in process, against files in a temporary root and a registry shared
// by the whole process. The registry reads its files on first use and then answers from memory, so
// a test that changes a file by hand must reset the registry before the change can be seen.
// Successful calls go through call(), which returns the parsed value; expected refusals use
// harness_ directly to look at the error. Most tests compare the file's bytes as well as the
// answer, since a refused save must leave them alone.
class HooksCommandsTest : public test::TempRootTest {
 protected:
  // The registry outlives each fixture, so it is emptied here and again in the destructor;
  // otherwise hooks or counters loaded from one test's root would show up in the next.
  HooksCommandsTest() {
    hooks::reset_registry_for_test();
    register_hooks_commands(harness_.dispatcher());
  }
  ~HooksCommandsTest() override { hooks::reset_registry_for_test(); }

  Json call(const std::string& name, Json args = Json::object()) {
    const auto a = harness_.call(name, std::move(args));
    EXPECT_TRUE(a.ok) << name << ": " << a.text;
    return a.value;
  }
  // The parent folder is made first, because paths such as hooks/counts.json lie in a folder a
  // fresh root may not have.
  void put(const fs::path& relative, const std::string& bytes) {
    fs::create_directories((root() / relative).parent_path());
    test::spit(root() / relative, bytes);
  }

  test::CommandHarness harness_;
};

TEST_F(HooksCommandsTest, TheListShowsWhatTheFilesHold) {
  // Compared as text rather than as Json, which also fixes the order of the keys in the answer.
  EXPECT_EQ(harness_.call("hooks_list_cmd", Json::object()).text, R"({"hooks":[],"warning":null,"counts":{}})");

  // The list call above has already loaded the registry, so without this reset the counters file
  // written next would go unread.
  hooks::reset_registry_for_test();
  put("hooks/counts.json", R"({"turn.completed": 3})");
  EXPECT_EQ(call("hooks_list_cmd"), (Json{{"hooks", Json::array()}, {"warning", nullptr}, {"counts", {{"turn.completed", 3}}}}));

  // An unreadable hooks file: no hook, the warning; any save ends it and keeps the counters.
  hooks::reset_registry_for_test();
  put("hooks.json", "{");
  Json state = call("hooks_list_cmd");
  EXPECT_EQ(state["hooks"], Json::array());
  const std::string warning = state["warning"];
  // Only the start and the end of the warning are fixed; what the parser says after the column is
  // left open.
  EXPECT_TRUE(warning.starts_with("hooks.json is invalid (EOF while parsing an object at line 1 column 1")) << warning;
  EXPECT_TRUE(warning.ends_with(") \u2014 every hook is disabled until it's fixed")) << warning;
  EXPECT_EQ(call("hooks_save_cmd", {{"hooks", Json::array()}}), nullptr);
  EXPECT_EQ(test::slurp(root() / "hooks.json"), "{\n  \"hooks\": []\n}");
  EXPECT_EQ(call("hooks_list_cmd"), (Json{{"hooks", Json::array()}, {"warning", nullptr}, {"counts", {{"turn.completed", 3}}}}));

  // A hand-written file with names this program does not know reads as catch-alls; the list
  // saved back as it came saves. A hand edit waits for the next save or start.
  hooks::reset_registry_for_test();
  put("hooks.json", R"({"hooks":[{"event":"turn.exploded","action":{"type":"shell","cmd":"x"},"scope":""}]})");
  const Json listed = call("hooks_list_cmd");
  // The unknown action keeps nothing but its type: "cmd" is gone. Absent fields are filled in,
  // enabled as true and filter as null, while the empty scope stays an empty string and does not
  // become null.
  EXPECT_EQ(harness_.call("hooks_list_cmd", Json::object()).text,
            R"({"hooks":[{"event":"Unknown","action":{"type":"unknown"},"enabled":true,"scope":"","filter":null}],)"
            R"("warning":null,"counts":{"turn.completed":3}})");
  EXPECT_EQ(call("hooks_save_cmd", {{"hooks", listed["hooks"]}}), nullptr);
  EXPECT_EQ(json::from_text<hooks::HooksFile>(test::slurp(root() / "hooks.json"))->hooks.at(0).event,
            hooks::HookEvent::Unknown);
  // The file now holds no hook, yet the list still shows the one in memory, because nothing has
  // reset the registry or saved since.
  put("hooks.json", R"({"hooks":[]})");
  EXPECT_EQ(call("hooks_list_cmd")["hooks"].size(), 1u);
}

// Every name of this program saves and lists as written; the catch-alls the list gives back
// save; a misspelt event or an action type outside the whitelist is refused with the known
// names, and nothing is written.
TEST_F(HooksCommandsTest, ASaveTakesKnownNamesAndTheCatchAllsOnly) {
  Json all = Json::array();
  // Each optional field is written out, null where unused, so that the list can be compared with
  // `all` as a whole.
  for (const std::string_view event : hooks::known_event_names())
    all.push_back({{"event", event}, {"action", {{"type", "log"}}}, {"enabled", true}, {"scope", nullptr}, {"filter", nullptr}});
  for (const std::string_view type : hooks::known_action_types()) {
    Json action = {{"type", type}};
    // These two types carry a field of their own, so the comparison below also shows that text and
    // url survive the save.
    if (type == "inject_guidance") action["text"] = "check the brief";
    if (type == "webhook") action["url"] = "http://127.0.0.1:9/hook";
    all.push_back({{"event", "tool.before"}, {"action", action}, {"enabled", true}, {"scope", nullptr}, {"filter", nullptr}});
  }
  // Eight events plus five action types. A name added to either list changes this sum and the
  // lists of names expected in the refusals further down.
  ASSERT_EQ(all.size(), 13u);
  EXPECT_EQ(call("hooks_save_cmd", {{"hooks", all}}), nullptr);
  EXPECT_EQ(call("hooks_list_cmd")["hooks"], all);

  // Event names accept the catch-all in both spellings and list it as "Unknown". The action type
  // is stricter: "unknown" saves here, and "Unknown" is among the refused cases below.
  const Json catch_alls = {{{"event", "Unknown"}, {"action", {{"type", "unknown"}}}},
                           {{"event", "unknown"}, {"action", {{"type", "log"}}}}};
  EXPECT_EQ(call("hooks_save_cmd", {{"hooks", catch_alls}}), nullptr);
  EXPECT_EQ(call("hooks_list_cmd")["hooks"][1]["event"], "Unknown");

  const std::string before = test::slurp(root() / "hooks.json");
  struct Case {
    Json hooks;
    std::string names;  // what the refusal must say
  };
  // Covers a near miss, wrong capitals, an empty name and a bad action type. The fourth case has a
  // valid hook in front, so the refusal must name index 1 and the good entry must not be saved
  // alone.
  const std::vector<Case> refused = {
      {{{{"event", "turn.start"}, {"action", {{"type", "log"}}}}}, "hooks[0].event \"turn.start\""},
      {{{{"event", "Tool.Before"}, {"action", {{"type", "log"}}}}}, "hooks[0].event \"Tool.Before\""},
      {{{{"event", ""}, {"action", {{"type", "log"}}}}}, "hooks[0].event \"\""},
      {{{{"event", "tool.before"}, {"action", {{"type", "log"}}}},
        {{"event", "tool.before"}, {"action", {{"type", "deny"}}}}},
       "hooks[1].action type \"deny\""},
      {{{{"event", "tool.before"}, {"action", {{"type", "Unknown"}}}}}, "hooks[0].action type \"Unknown\""},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.hooks.dump());
    const auto a = harness_.call("hooks_save_cmd", {{"hooks", c.hooks}});
    ASSERT_FALSE(a.ok);
    ASSERT_TRUE(a.value.is_object()) << a.text;
    // This refusal is an object with a message and a code, unlike that of an argument that cannot
    // be read at all, which the next test accepts as a plain string.
    EXPECT_EQ(a.value["detail"]["code"], 400) << a.text;
    const std::string text = a.value["message"];
    EXPECT_NE(text.find(c.names), std::string::npos) << text;
    // The case's own text tells which list to expect: "hooks[0].event ..." calls for the event
    // names, "hooks[1].action type ..." for the action types.
    const bool event = c.names.find(".event") != std::string::npos;
    const std::string list = event ? "turn.started, turn.completed, turn.failed, tool.before, tool.after, "
                                     "session.compacted, turn.retried, turn.security_screen"
                                   : "log, count, emit_ui, inject_guidance, webhook";
    EXPECT_NE(text.find(list), std::string::npos) << text;
  }
  EXPECT_EQ(test::slurp(root() / "hooks.json"), before);
}

TEST_F(HooksCommandsTest, ABadArgumentIsRefusedBeforeAnythingIsWritten) {
  put("hooks.json", "{\n  \"hooks\": []\n}");
  const std::string before = test::slurp(root() / "hooks.json");
  struct Case {
    Json hooks;
    std::string reason;
  };
  // In order: a webhook without its url, an action that is not an object, a hook without an event,
  // a null where a boolean belongs, and an object in place of the list. Leaving `enabled` out is
  // fine, as other tests do; sending it as null is not.
  const std::vector<Case> cases = {
      {{{{"event", "turn.started"}, {"action", {{"type", "webhook"}}}}}, "missing field `url`"},
      {{{{"event", "turn.started"}, {"action", "log"}}}, "expected internally tagged enum HookAction"},
      {{{{"action", {{"type", "log"}}}}}, "missing field `event`"},
      {{{{"event", "turn.started"}, {"action", {{"type", "log"}}}, {"enabled", nullptr}}}, "invalid type: null"},
      {Json::object(), "invalid type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hooks.dump());
    const auto a = harness_.call("hooks_save_cmd", {{"hooks", c.hooks}});
    ASSERT_FALSE(a.ok);
    const std::string text = a.value.is_string() ? a.value.get<std::string>() : a.text;
    // The text has to name both the command and the argument, so that a caller can tell which part
    // of the request did not read.
    EXPECT_NE(text.find("hooks_save_cmd"), std::string::npos) << text;
    EXPECT_NE(text.find("`hooks`"), std::string::npos) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
  }
  // A repeated key is seen in the text the channel hands over.
  const auto a = harness_.call_sent(
      "hooks_save_cmd", R"({"hooks":[{"event":"turn.started","event":"turn.failed","action":{"type":"log"}}]})");
  // The call is made with raw text because a Json object holds a key once; built as a Json, the
  // second `event` would be lost before the reader could object to it.
  EXPECT_FALSE(a.ok) << a.text;
  EXPECT_NE(a.text.find("duplicate field `event`"), std::string::npos) << a.text;
  EXPECT_EQ(test::slurp(root() / "hooks.json"), before);
}

TEST_F(HooksCommandsTest, RecentFiringsNewestFirst) {
  EXPECT_EQ(call("hooks_recent_cmd"), Json::array());  // no log
  std::string log;
  // The status is the row's number, which lets the checks below tell exactly which rows came back.
  for (int i = 0; i < 250; ++i) {
    log += json::to_compact(hooks::FiringRecord{.ts = "2026-12-28T10:00:00+00:00", .event = "tool.before",
                                                .action = "log", .status = std::to_string(i)}) + "\n";
    // After rows 0, 50, 100, 150 and 200 come three lines that are no firing: blanks, an object
    // lacking most fields, and text that is not JSON. They must neither appear nor use up the
    // limit.
    if (i % 50 == 0) log += "   \n{\"ts\":\"t\"}\nnot json\r\n";
  }
  put("hooks/hooks.log.jsonl", log);
  struct Case {
    Json args;
    std::size_t count;
  };
  // An absent or null limit means 50, zero is taken literally, and 500 is cut to 200.
  for (const Case& c : std::vector<Case>{{Json::object(), 50}, {{{"limit", nullptr}}, 50}, {{{"limit", 0}}, 0},
                                          {{{"limit", 3}}, 3}, {{{"limit", 500}}, 200}}) {
    SCOPED_TRACE(c.args.dump());
    const Json rows = call("hooks_recent_cmd", c.args);
    ASSERT_EQ(rows.size(), c.count);
    // With no rows there is nothing to index, and c.count - 1 would wrap around, the count being
    // unsigned.
    if (c.count) {
      EXPECT_EQ(rows[0]["status"], "249");
      // With limit 3 the rows are 249, 248 and 247, and 250 - 3 = 247; at the cap of 200 the last
      // one is 50.
      EXPECT_EQ(rows[c.count - 1]["status"], std::to_string(250 - c.count));
    }
  }
  // The bytes ff and fe occur nowhere in UTF-8. Unlike a damaged line, which is skipped, they make
  // the whole call fail even though the good rows are still there.
  put("hooks/hooks.log.jsonl", log + "\xff\xfe\n");
  const auto a = harness_.call("hooks_recent_cmd", Json::object());
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.text.find("valid UTF-8"), std::string::npos) << a.text;
}

TEST_F(HooksCommandsTest, FiringRowsAreAppendedUnderHooks) {
  hooks::note_firing(hooks::HookEvent::TurnCompleted, {.kind = hooks::HookAction::Kind::Count}, "ok", std::nullopt);
  hooks::note_firing(hooks::HookEvent::ToolBefore, {.kind = hooks::HookAction::Kind::Webhook, .url = "u"}, "error",
                     Json("refused"));
  const Json rows = call("hooks_recent_cmd");
  ASSERT_EQ(rows.size(), 2u);
  // The second firing comes first in the answer. Its detail is passed on as given, while the first
  // one, noted without a detail, has no such key at all instead of a null.
  EXPECT_EQ(rows[0]["event"], "tool.before");
  EXPECT_EQ(rows[0]["action"], "webhook");
  EXPECT_EQ(rows[0]["detail"], "refused");
  EXPECT_FALSE(rows[1].contains("detail"));
  // The time is written in UTC with a numeric offset, not with a trailing Z.
  EXPECT_TRUE(rows[1]["ts"].get<std::string>().ends_with("+00:00"));
}

TEST_F(HooksCommandsTest, ASaveWinsOverAFirstLoadThatRacesIt) {
  const std::vector<hooks::Hook> saved = {
      {.event = hooks::HookEvent::TurnFailed, .action = {.kind = hooks::HookAction::Kind::Log}}};
  // The interleaving is left to the scheduler, so the race is repeated to give both orders a
  // chance.
  for (int round = 0; round < 200; ++round) {
    // The reset makes the loader's call a first load again; otherwise it would find the registry
    // filled and never read the file.
    hooks::reset_registry_for_test();
    put("hooks.json", R"({"hooks":[]})");
    // The loader spins on this flag so that the time it takes to start a thread does not let the
    // save finish long before the load begins.
    std::atomic<bool> go{false};
    std::thread loader([&] {
      while (!go) std::this_thread::yield();
      (void)hooks::loaded_registry();
    });
    go = true;
    hooks::save_hooks(saved);
    loader.join();
    // Checked after the join, when both sides are done. A load that read the empty list before the
    // save and published it afterwards would leave no hooks here.
    ASSERT_EQ(hooks::loaded_registry()->hooks, saved) << "round " << round;
  }
}

TEST_F(HooksCommandsTest, ACrashDuringASaveLeavesTheOldListOrTheNew) {
  const std::string old_file = json::to_pretty(hooks::HooksFile{
      .hooks = {{.event = hooks::HookEvent::TurnStarted, .action = {.kind = hooks::HookAction::Kind::Log}}}});
  // Forty hooks against one make the two files differ in length as well as content, so a partly
  // written file equals neither. The parentheses matter: they choose the constructor that takes a
  // count and a value.
  const std::vector<hooks::Hook> next(
      40, {.event = hooks::HookEvent::ToolAfter, .action = {.kind = hooks::HookAction::Kind::InjectGuidance, .text = "t"}});
  const std::string new_file = json::to_pretty(hooks::HooksFile{.hooks = next});
  test::CrashSweep sweep;
  // Puts the old list in place, so that the save always has a file to replace.
  sweep.setup = [&] { put("hooks.json", old_file); };
  sweep.operation = [&] { hooks::save_hooks(next); };
  sweep.check = [&](const test::CrashPoint&) {
    const std::string now = test::slurp(root() / "hooks.json");
    // Prints only the size on failure, which is enough to tell an empty or cut-off file from a
    // complete one.
    EXPECT_TRUE(now == old_file || now == new_file) << now.size();
  };
  // A sweep that met no crash point would have checked nothing and still passed, so at least one
  // is required.
  EXPECT_GT(test::run_crash_sweep(sweep), 0u);
}

}  // namespace
}  // namespace zorv::app
