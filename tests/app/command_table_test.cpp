#include "app/command_table.hpp"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorv::app {
namespace {

TEST(CommandTable, CountsAndNameShapes) {
  const auto table = command_table();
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
  EXPECT_EQ(names.size(), table.size());
  EXPECT_EQ(*lengths.begin(), 9u);
  EXPECT_EQ(*lengths.rbegin(), 42u);
  for (std::size_t absent : {37u, 39u, 40u, 41u}) EXPECT_FALSE(lengths.count(absent)) << absent;
}

TEST(CommandTable, CommandsPerSubsystem) {
  // subsystem -> {commands, of which immediate}
  const std::map<int, std::pair<int, int>> expected = {
      {3, {7, 6}},   {6, {5, 5}},   {7, {36, 25}},  {9, {12, 5}},  {10, {43, 27}}, {16, {54, 52}},
      {20, {55, 43}}, {21, {3, 3}},  {24, {1, 0}},   {27, {24, 20}}, {28, {2, 1}},  {29, {1, 1}},
      {43, {4, 4}},  {45, {3, 3}},  {46, {3, 3}},   {49, {16, 8}}, {50, {2, 2}},  {51, {4, 1}},
      {57, {3, 3}},  {63, {55, 15}}, {64, {27, 5}}, {65, {15, 13}},
  };
  std::map<int, std::pair<int, int>> actual;
  for (const CommandSpec& c : command_table()) {
    auto& [all, immediate] = actual[c.subsystem];
    ++all;
    immediate += c.mode == Mode::Immediate ? 1 : 0;
  }
  EXPECT_EQ(actual, expected);
}

TEST(CommandTable, FindsEveryEntryByItsExactName) {
  for (const CommandSpec& c : command_table()) {
    const std::string name(c.name);  // a different buffer than the table's
    const CommandSpec* found = find_command(name);
    ASSERT_EQ(found, &c) << name;
    EXPECT_EQ(&command_table()[command_index(*found)], found);

    std::string upper = name;
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    EXPECT_EQ(find_command(upper), nullptr) << upper;
    EXPECT_EQ(find_command(name + " "), nullptr);
    EXPECT_EQ(find_command(std::string_view(name).substr(0, name.size() - 1)), nullptr);
  }
  EXPECT_EQ(find_command(""), nullptr);
  EXPECT_EQ(find_command(std::string(37, 'a')), nullptr);
}

std::string describe(const ParamSpec& p) {
  static const std::map<ParamKind, std::string> kinds = {
      {ParamKind::AppHandle, "@app"}, {ParamKind::Orchestrator, "@orchestrator"},
      {ParamKind::MemoryEngine, "@memory"}, {ParamKind::Text, "text"}, {ParamKind::Bool, "bool"},
      {ParamKind::U16, "u16"}, {ParamKind::U32, "u32"}, {ParamKind::U64, "u64"},
      {ParamKind::Usize, "usize"}, {ParamKind::I64, "i64"}, {ParamKind::F64, "f64"},
      {ParamKind::Bytes, "bytes"}, {ParamKind::Texts, "texts"}, {ParamKind::Json, "json"},
      {ParamKind::Record, "record"}, {ParamKind::Enum, "enum"}, {ParamKind::List, "list"}};
  std::string s = p.injected() ? "" : std::string(p.key) + ":";
  s += kinds.at(p.kind);
  if (!p.type_name.empty()) s += ":" + std::string(p.type_name);
  if (p.optional) s += "?";
  return s;
}

std::vector<std::string> describe(const CommandSpec& c) {
  std::vector<std::string> out;
  for (const ParamSpec& p : c.params()) out.push_back(describe(p));
  return out;
}

TEST(CommandTable, FullyGivenCommands) {
  struct Case {
    const char* name;
    Mode mode;
    int subsystem;
    std::vector<std::string> params;
  };
  const Case cases[] = {
      {"list_orgs", Mode::Immediate, 6, {}},
      {"request_notification_permission_cmd", Mode::Immediate, 65, {}},
      {"task_execution_keys_for_source_cmd", Mode::Immediate, 16,
       {"projectId:text", "sourceMessageId:text", "sourceThreadId:text?",
        "expectedAccountGeneration:u64", "expectedOrgId:text?"}},
      {"delete_board_item_if_fingerprint_cmd", Mode::Immediate, 20,
       {"projectId:text", "itemId:text", "expectedFingerprint:text",
        "expectedAccountGeneration:u64", "expectedOrgId:text?"}},
      {"harness_recovery_mark_receipts_durable_cmd", Mode::Immediate, 16,
       {"contextId:text", "threadId:text", "messageId:text", "expectedAccountGeneration:u64",
        "expectedOrgId:text?"}},
      {"delete_planned_if_fingerprint_cmd", Mode::Task, 7,
       {"orgId:text", "projectId:text", "id:text", "expectedFingerprint:text",
        "expectedAccountGeneration:u64", "expectedOrgId:text?"}},
      {"get_telemetry", Mode::Task, 9, {"workspaceId:text"}},
      // A few with injected state and the less common kinds.
      {"chat_stream", Mode::Task, 16, {"@orchestrator", "@memory", "request:record:ChatRequest"}},
      {"set_project_cover", Mode::Immediate, 7, {"id:text", "fileName:text", "data:bytes"}},
      {"oauth_begin_cmd", Mode::Task, 10, {"port:u16?", "timeoutSecs:u64?"}},
      {"update_talent_booking_cmd", Mode::Immediate, 7,
       {"talentId:text", "availability:list:AvailabilityWindow?", "holds:list:TalentHold?",
        "rateNote:text?", "expectedAccountGeneration:u64", "expectedOrgId:text"}},
  };
  for (const Case& c : cases) {
    const CommandSpec* spec = find_command(c.name);
    ASSERT_NE(spec, nullptr) << c.name;
    EXPECT_EQ(spec->mode, c.mode) << c.name;
    EXPECT_EQ(spec->subsystem, c.subsystem) << c.name;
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
    EXPECT_EQ(c.mode, Mode::Immediate) << c.name;
  }
  EXPECT_EQ(off_loop, (std::set<std::string_view>{
                          "get_settings", "remove_mcp_server_cmd", "reset_local_account_data_cmd",
                          "reset_settings_cmd", "save_mcp_server_cmd", "save_user_avatar_cmd",
                          "set_mcp_token_cmd", "set_secret_cmd", "sign_out_local_cmd"}));
}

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
