/*
 * Pins the command table as data: its totals, name shapes, per-area counts, exact-name lookup and
 * parameter signatures are compared with figures and lists written out by hand. The tests only
 * read the table returned by command_table() and share no fixture, so they can run in any order.
 * Two describe overloads turn a command's parameters into short strings, which lets a whole
 * signature be compared as one list. Adding, removing or retyping a command usually means updating
 * several expectations together.
 */
#include "app/command_table.hpp"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorv::app {
namespace {

// A new Immediate command ending in "_cmd" moves several totals at once: the size to 376,
// immediate to 246 and the suffix count to 312, besides its area's pair in CommandsPerArea.
TEST(CommandTable, CountsAndNameShapes) {
  const auto table = command_table();
  // Fatal on a mismatch, so the code below never dereferences the begin iterator of an empty
  // length set.
  ASSERT_EQ(table.size(), 375u);
  std::size_t immediate = 0, with_cmd_suffix = 0;
  std::set<std::string_view> names;
  std::set<std::size_t> lengths;
  for (const CommandSpec& c : table) {
    immediate += c.mode == Mode::Immediate ? 1 : 0;
    with_cmd_suffix += c.name.ends_with("_cmd") ? 1 : 0;
    names.insert(c.name);
    lengths.insert(c.name.size());
    for (char ch : c.name)
      EXPECT_TRUE((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_') << c.name;
  }
  EXPECT_EQ(immediate, 245u);
  EXPECT_EQ(table.size() - immediate, 130u);
  EXPECT_EQ(with_cmd_suffix, 311u);
  // The set drops duplicates, so equal sizes prove that no two commands share a name.
  EXPECT_EQ(names.size(), table.size());
  // The set is ordered: its first element is the shortest name length and its last the longest.
  EXPECT_EQ(*lengths.begin(), 9u);
  EXPECT_EQ(*lengths.rbegin(), 42u);
  // Gaps inside the 9 to 42 range. The lookup test relies on 37 being one of them.
  for (std::size_t absent : {37u, 39u, 40u, 41u}) EXPECT_FALSE(lengths.count(absent)) << absent;
}

// The pairs add up to the 375 commands and 245 immediate ones of the totals test, so both tests
// must change together.
TEST(CommandTable, CommandsPerArea) {
  // serving area -> {commands, of which immediate}
  const std::map<std::string_view, std::pair<int, int>> expected = {
      {"account", {28, 19}}, {"actions", {4, 4}}, {"agent_gen", {1, 1}}, {"app", {2, 2}},
      {"app_update", {2, 0}}, {"backends", {6, 3}}, {"board", {23, 21}},
      {"brand_analyzer", {6, 3}}, {"carousel_templates", {1, 0}}, {"chat_sync", {15, 14}},
      {"clients", {9, 3}}, {"comfy", {2, 1}}, {"crash_report", {2, 2}}, {"cron", {10, 10}},
      {"cut", {1, 0}}, {"delivery", {2, 0}}, {"design", {6, 6}}, {"directions", {9, 8}},
      {"dispatch_agent", {1, 1}}, {"explore_vault", {15, 0}}, {"first_party_fs", {3, 3}},
      {"first_run", {2, 2}}, {"frameio", {5, 2}}, {"hooks", {3, 3}}, {"imagegen", {7, 5}},
      {"llm", {1, 1}}, {"local_shell", {4, 4}}, {"looks", {3, 0}}, {"looks_graph", {2, 2}},
      {"mcp_custom", {9, 5}}, {"media_sync", {3, 0}}, {"memory", {24, 9}}, {"migrate", {1, 1}},
      {"notifications", {7, 7}}, {"orchestrator", {3, 2}}, {"planner", {4, 0}},
      {"platform", {9, 3}}, {"plugins", {2, 2}}, {"prompt_improver", {1, 0}}, {"recovery", {4, 4}},
      {"registry", {60, 48}}, {"research", {2, 2}}, {"search", {1, 0}}, {"shotlist", {5, 0}},
      {"sync", {4, 1}}, {"tasks", {8, 8}}, {"tools", {1, 1}}, {"undo", {8, 8}}, {"usage", {12, 5}},
      {"video", {3, 0}}, {"workflows", {6, 6}}, {"workspace", {23, 13}},
  };
  std::map<std::string_view, std::pair<int, int>> actual;
  for (const CommandSpec& c : command_table()) {
    // A first visit to an area inserts {0, 0}, and the references then update that entry in place.
    auto& [all, immediate] = actual[c.area];
    ++all;
    immediate += c.mode == Mode::Immediate ? 1 : 0;
  }
  // Whole maps are compared, so an area that is new, missing or renamed fails as well as a wrong
  // count.
  EXPECT_EQ(actual, expected);
}

// Lookup must return the table's own element, not an equal copy: addresses are compared, and
// command_index must lead back to the same element.
TEST(CommandTable, FindsEveryEntryByItsExactName) {
  for (const CommandSpec& c : command_table()) {
    const std::string name(c.name);  // a different buffer than the table's
    const CommandSpec* found = find_command(name);
    ASSERT_EQ(found, &c) << name;
    EXPECT_EQ(&command_table()[command_index(*found)], found);

    std::string upper = name;
    // Shifts the first character down by 32, so "list_orgs" becomes "List_orgs" and a lookup that
    // ignores case would be caught.
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    EXPECT_EQ(find_command(upper), nullptr) << upper;
    EXPECT_EQ(find_command(name + " "), nullptr);
    // The view is one character short, but the buffer behind it still holds the full name, so a
    // lookup that ignored the view's length would wrongly match. It also means no command may be
    // named like another minus its last character.
    EXPECT_EQ(find_command(std::string_view(name).substr(0, name.size() - 1)), nullptr);
  }
  EXPECT_EQ(find_command(""), nullptr);
  // No command has 37 characters, so this probes a length inside the valid range that has no
  // candidates.
  EXPECT_EQ(find_command(std::string(37, 'a')), nullptr);
}

// Builds key:kind, then :type when there is a type name, then ? when optional, as in
// "availability:list:AvailabilityWindow?". Injected parameters carry no key and show as their "@"
// name alone.
std::string describe(const ParamSpec& p) {
  static const std::map<ParamKind, std::string> kinds = {
      {ParamKind::AppHandle, "@app"}, {ParamKind::Orchestrator, "@orchestrator"},
      {ParamKind::MemoryEngine, "@memory"}, {ParamKind::Text, "text"}, {ParamKind::Bool, "bool"},
      {ParamKind::U16, "u16"}, {ParamKind::U32, "u32"}, {ParamKind::U64, "u64"},
      {ParamKind::Usize, "usize"}, {ParamKind::I64, "i64"}, {ParamKind::F64, "f64"},
      {ParamKind::Bytes, "bytes"}, {ParamKind::Texts, "texts"}, {ParamKind::Json, "json"},
      {ParamKind::Record, "record"}, {ParamKind::Enum, "enum"}, {ParamKind::List, "list"}};
  std::string s = p.injected() ? "" : std::string(p.key) + ":";
  // at() throws for a kind that is not in the map, so a new ParamKind must be added there before a
  // command using it can be described.
  s += kinds.at(p.kind);
  if (!p.type_name.empty()) s += ":" + std::string(p.type_name);
  if (p.optional) s += "?";
  return s;
}

// Keeps the declared order, so swapping two parameters changes the result.
std::vector<std::string> describe(const CommandSpec& c) {
  std::vector<std::string> out;
  for (const ParamSpec& p : c.params()) out.push_back(describe(p));
  return out;
}

// Checks a sample of commands in full, covering no parameters, injected state, optional values,
// bytes, records and lists. A mismatch prints both signatures as readable strings.
TEST(CommandTable, FullyGivenCommands) {
  struct Case {
    const char* name;
    Mode mode;
    std::string_view area;
    std::vector<std::string> params;
  };
  const Case cases[] = {
      {"list_orgs", Mode::Immediate, "registry", {}},
      {"request_notification_permission_cmd", Mode::Immediate, "notifications", {}},
      {"task_execution_keys_for_source_cmd", Mode::Immediate, "tasks",
       {"projectId:text", "sourceMessageId:text", "sourceThreadId:text?",
        "expectedAccountGeneration:u64", "expectedOrgId:text?"}},
      {"delete_board_item_if_fingerprint_cmd", Mode::Immediate, "board",
       {"projectId:text", "itemId:text", "expectedFingerprint:text",
        "expectedAccountGeneration:u64", "expectedOrgId:text?"}},
      {"harness_recovery_mark_receipts_durable_cmd", Mode::Immediate, "recovery",
       {"contextId:text", "threadId:text", "messageId:text", "expectedAccountGeneration:u64",
        "expectedOrgId:text?"}},
      {"delete_planned_if_fingerprint_cmd", Mode::Task, "planner",
       {"orgId:text", "projectId:text", "id:text", "expectedFingerprint:text",
        "expectedAccountGeneration:u64", "expectedOrgId:text?"}},
      {"get_telemetry", Mode::Task, "usage", {"workspaceId:text"}},
      // A few with injected state and the less common kinds.
      {"chat_stream", Mode::Task, "orchestrator",
       {"@orchestrator", "@memory", "request:record:ChatRequest"}},
      {"set_project_cover", Mode::Immediate, "registry", {"id:text", "fileName:text", "data:bytes"}},
      {"oauth_begin_cmd", Mode::Task, "account", {"port:u16?", "timeoutSecs:u64?"}},
      {"update_talent_booking_cmd", Mode::Immediate, "registry",
       {"talentId:text", "availability:list:AvailabilityWindow?", "holds:list:TalentHold?",
        "rateNote:text?", "expectedAccountGeneration:u64", "expectedOrgId:text"}},
  };
  for (const Case& c : cases) {
    const CommandSpec* spec = find_command(c.name);
    // Fatal because spec is dereferenced next; the first unknown name therefore ends the test and
    // leaves the later cases unchecked.
    ASSERT_NE(spec, nullptr) << c.name;
    EXPECT_EQ(spec->mode, c.mode) << c.name;
    EXPECT_EQ(spec->area, c.area) << c.name;
    EXPECT_EQ(describe(*spec), c.params) << c.name;
  }
}

// Transitions, the settings command lock and the verified kill of a stdio MCP server's process
// group (tests/app/stdio_kill_commands_test.cpp) keep these off the loop.
TEST(CommandTable, OnlyTransitionAndMcpConfigurationCommandsRunOffTheLoop) {
  std::set<std::string_view> off_loop;
  for (const CommandSpec& c : command_table()) {
    if (!c.off_loop) continue;
    off_loop.insert(c.name);
    // The off_loop flag is accepted only on Immediate commands; a Task command carrying it fails
    // here even if its name is listed below.
    EXPECT_EQ(c.mode, Mode::Immediate) << c.name;
  }
  // An exact set: flagging another command, or dropping the flag from one of these, fails until
  // the list is changed too.
  EXPECT_EQ(off_loop, (std::set<std::string_view>{
                          "get_settings", "remove_mcp_server_cmd", "reset_local_account_data_cmd",
                          "reset_settings_cmd", "save_mcp_server_cmd", "save_user_avatar_cmd",
                          "set_mcp_token_cmd", "set_secret_cmd", "sign_out_local_cmd"}));
}

// A key used by many commands must have one kind wherever it appears. Only the kind is compared:
// expectedOrgId is optional in some commands and required in others, and both pass.
TEST(CommandTable, SharedKeysKeepTheirTypes) {
  for (const CommandSpec& c : command_table()) {
    for (const ParamSpec& p : c.params()) {
      if (p.key == "expectedAccountGeneration") {
        EXPECT_EQ(p.kind, ParamKind::U64) << c.name;
      } else if (p.key == "expectedOrgId" || p.key == "projectId" || p.key == "clientId") {
        EXPECT_EQ(p.kind, ParamKind::Text) << c.name << " " << p.key;
      } else if (p.key == "data") {
        EXPECT_EQ(p.kind, ParamKind::Bytes) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace zorv::app
