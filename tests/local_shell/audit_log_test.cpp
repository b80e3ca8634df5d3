// The audit log: the line's keys and the "(none)" fields, the bounds on what a raw call can
// write, redaction of the command, arguments and detail only, rotation at the cap, a log that
// cannot be appended to, reading newest first past damaged lines, eight writers at once, and
// crashes during an append that rotates.

#include "local_shell/audit_log.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "core/time.hpp"
#include "first_party_fs/folder_fixture.hpp"
#include "store/fsutil.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"

namespace zorv::local_shell {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;
using Args = std::vector<std::string>;

// The lines of a file, without their line feeds.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(zorv::test::slurp(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> keys_of(const std::string& line) {
  std::vector<std::string> keys;
  const OJson parsed = OJson::parse(line);
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  return keys;
}

class ShellAuditLogTest : public first_party_fs::test::FolderTest {
 protected:
  fs::path log() const { return data_root_ / "local-shell-log" / "local.jsonl"; }
  // Every file of the log, oldest rotation first, the current one last.
  std::vector<fs::path> files() const {
    std::vector<fs::path> out = fsutil::newest_backups(log());
    std::reverse(out.begin(), out.end());
    if (fs::exists(log())) out.push_back(log());
    return out;
  }
};

TEST_F(ShellAuditLogTest, LineKeysAndFieldsFromRawArguments) {
  EXPECT_EQ(shell_log_path(), log());
  const std::pair<Json, std::vector<std::string>> cases[] = {
      // {command, args, workdir} as stored.
      {Json::array({"ls"}), {"(none)", "[]", "(none)"}},
      {Json("ls"), {"(none)", "[]", "(none)"}},
      {Json(), {"(none)", "[]", "(none)"}},
      {Json{{"command", 5}, {"args", "-la"}, {"workdir", Json::array()}}, {"(none)", "[]", "(none)"}},
      {Json{{"command", "ls"}, {"args", {"-la", 3, nullptr, "x"}}, {"workdir", "/w"}},
       {"ls", R"(["-la","x"])", "/w"}},
  };
  for (const auto& [arguments, expected] : cases) {
    record_attempt(arguments, "refused", "request rejected (400): bad");
    const std::string line = lines_of(log()).back();
    EXPECT_EQ(keys_of(line), (std::vector<std::string>{"args", "at", "command", "detail", "outcome", "workdir"}));
    const Json j = Json::parse(line);
    EXPECT_EQ(j.at("command"), expected[0]) << arguments.dump();
    EXPECT_EQ(j.at("args").dump(), expected[1]) << arguments.dump();
    EXPECT_EQ(j.at("workdir"), expected[2]) << arguments.dump();
    EXPECT_EQ(j.at("outcome"), "refused");
    EXPECT_EQ(j.at("detail"), "request rejected (400): bad");
    const std::string at = j.at("at");
    EXPECT_TRUE(timefmt::parse_rfc3339(at).has_value() && at.ends_with("+00:00")) << at;
  }
  EXPECT_EQ(lines_of(log()).size(), std::size(cases));
}

TEST_F(ShellAuditLogTest, RawCallIsBoundedAtCharacterBoundaries) {
  // Every argument: one ASCII byte, then two-byte characters, so each cut falls inside one.
  std::string arg = "b";
  while (arg.size() < 8192) arg += "\xc3\xa9";
  std::string command = "a";
  while (command.size() < 100 * 1024) command += "\xc3\xa9";
  std::string workdir = "/";
  while (workdir.size() < 40000) workdir += "\xc3\xa9";
  Json arguments{{"command", command}, {"args", Json::array()}, {"workdir", workdir}};
  for (int i = 0; i < 1000; ++i) arguments["args"].push_back(std::to_string(i) + arg);
  record_attempt(arguments, "refused", "x");

  const auto lines = lines_of(log());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LT(lines[0].size(), 16000u + 32768u + 64u * (4096u + 3u) + 512u);
  const Json j = Json::parse(lines[0]);
  const std::string stored_command = j.at("command");
  EXPECT_EQ(stored_command.size(), 15999u);  // "a" and 7999 whole characters
  EXPECT_TRUE(command.starts_with(stored_command));
  const std::string stored_workdir = j.at("workdir");
  EXPECT_EQ(stored_workdir.size(), 32767u);
  ASSERT_EQ(j.at("args").size(), 64u);
  for (std::size_t i = 0; i < 64; ++i) {
    const std::string a = j.at("args").at(i);
    EXPECT_LE(a.size(), 4096u);
    EXPECT_GE(a.size(), 4094u);
    EXPECT_TRUE(text::is_valid_utf8(a));
    EXPECT_TRUE(a.starts_with(std::to_string(i) + "b"));
  }
}

TEST_F(ShellAuditLogTest, SecretsRedactedInCommandArgumentsAndDetailOnly) {
  const std::string key = "sk-ant-api03-abcdefghijklmnopqrstuvwxyz012345";
  record_shell("tool-" + key, Args{"--token", key, "plain", "api_key=hunter2hunter2"}, "/w/" + key,
               "completed", "exit Some(0) in 5ms " + key);
  const Json j = Json::parse(lines_of(log()).back());
  const std::string line = lines_of(log()).back();
  EXPECT_EQ(j.at("args").at(0), "--token");
  EXPECT_EQ(j.at("args").at(1), "[REDACTED]");
  EXPECT_EQ(j.at("args").at(2), "plain");
  EXPECT_EQ(j.at("args").at(3), "api_key=[REDACTED]");
  EXPECT_EQ(j.at("command").get<std::string>().find(key), std::string::npos);
  EXPECT_EQ(j.at("detail").get<std::string>().find(key), std::string::npos);
  EXPECT_TRUE(j.at("detail").get<std::string>().starts_with("exit Some(0) in 5ms "));
  // The working folder and the outcome are stored as given.
  EXPECT_EQ(j.at("workdir"), "/w/" + key);
  record_shell("ls", {}, "/w", "api_key=hunter2hunter2", "d");
  EXPECT_EQ(Json::parse(lines_of(log()).back()).at("outcome"), "api_key=hunter2hunter2");
}

TEST_F(ShellAuditLogTest, RotatesAtTheCapKeepingThreeRotations) {
  // Lines of about 700 KiB: two fit in one file, a third would pass 2 MiB.
  const std::string detail(700 * 1024, 'd');
  for (int i = 0; i < 12; ++i) record_shell("ls", Args{std::to_string(i)}, "/w", "completed", detail);
  const auto all = files();
  ASSERT_EQ(all.size(), 4u);
  std::vector<std::string> order;
  for (const auto& f : all) {
    EXPECT_LE(fs::file_size(f), kShellLogCapBytes) << f;
    for (const auto& line : lines_of(f)) order.push_back(Json::parse(line).at("args").at(0));
  }
  // Oldest rotation first: lines 4 to 11 are kept, two per file, in order.
  EXPECT_EQ(order, (std::vector<std::string>{"4", "5", "6", "7", "8", "9", "10", "11"}));
  // Reading sees the current file only.
  const auto read = read_shell_log(200);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].at("args").at(0), "11");
}

TEST_F(ShellAuditLogTest, LogThatCannotBeAppendedToWarnsOnly) {
  folder(log() / "inner");
  test::LogCapture captured("zorv_lib::local_shell", spdlog::level::warn);
  record_attempt(Json{{"command", "ls"}, {"workdir", "/w"}}, "refused", "x");
  record_shell("ls", {}, "/w", "completed", "exit Some(0) in 1ms");
  const std::string text = captured.text();
  EXPECT_NE(text.find("local shell: could not append to the audit log: io: "), std::string::npos) << text;
  EXPECT_TRUE(fs::is_directory(log()));
  EXPECT_TRUE(read_shell_log(10).empty());
}

TEST_F(ShellAuditLogTest, ReadingNewestFirstPastDamagedLines) {
  EXPECT_TRUE(read_shell_log(200).empty());  // no file
  for (int i = 0; i < 250; ++i) record_shell("ls", Args{std::to_string(i)}, "/w", "completed", "d");
  auto numbers = [](const std::vector<Json>& values) {
    std::vector<int> out;
    for (const auto& v : values) out.push_back(std::stoi(v.at("args").at(0).get<std::string>()));
    return out;
  };
  auto read = read_shell_log(200);
  ASSERT_EQ(read.size(), 200u);
  EXPECT_EQ(numbers(read).front(), 249);
  EXPECT_EQ(numbers(read).back(), 50);
  EXPECT_TRUE(read_shell_log(0).empty());
  EXPECT_EQ(read_shell_log(5000).size(), 250u);

  // A damaged line in the middle, an empty line, a carriage return, a last line cut short.
  auto lines = lines_of(log());
  std::string text;
  for (int i = 0; i < 5; ++i) text += lines[i] + (i == 2 ? "\r\n" : "\n");
  text += "{\"args\": [\"broken\"\n\n";
  text += lines[5] + "\n" + lines[6].substr(0, 10);
  zorv::test::spit(log(), text);
  EXPECT_EQ(numbers(read_shell_log(200)), (std::vector<int>{5, 4, 3, 2, 1, 0}));
  EXPECT_EQ(numbers(read_shell_log(3)), (std::vector<int>{5, 4, 3}));

  zorv::test::spit(log(), lines[0] + "\n\xff\xfe\n" + lines[1] + "\n");
  EXPECT_TRUE(read_shell_log(200).empty());  // not UTF-8
}

TEST_F(ShellAuditLogTest, EightWritersLeaveWholeLines) {
  // Lines of about 1.5 KiB: 4,000 of them rotate twice and fit in the four files kept.
  const std::string detail(1500, 'x');
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([t, &detail] {
      for (int i = 0; i < 500; ++i)
        record_shell("ls", Args{std::to_string(t), std::to_string(i)}, "/w", "completed", detail);
    });
  }
  for (auto& w : writers) w.join();
  std::set<std::pair<int, int>> seen;
  std::map<int, int> last;
  for (const auto& f : files()) {
    for (const auto& line : lines_of(f)) {
      const Json j = Json::parse(line);  // throws on an interleaved line
      const int t = std::stoi(j.at("args").at(0).get<std::string>());
      const int i = std::stoi(j.at("args").at(1).get<std::string>());
      EXPECT_TRUE(seen.insert({t, i}).second);
      // Each writer's lines stay in its own order across the files.
      if (last.contains(t)) EXPECT_GT(i, last[t]);
      last[t] = i;
    }
  }
  EXPECT_EQ(seen.size(), 4000u);
  EXPECT_GE(files().size(), 3u);
}

TEST_F(ShellAuditLogTest, CrashDuringARotatingAppendLeavesWholeLines) {
  const std::string detail(700 * 1024, 'd');
  test::CrashSweep sweep;
  sweep.setup = [&] {
    std::error_code ec;
    fs::remove_all(data_root_ / "local-shell-log", ec);
    for (int i = 0; i < 2; ++i) record_shell("ls", Args{std::to_string(i)}, "/w", "completed", detail);
  };
  sweep.operation = [&] { record_shell("ls", Args{"2"}, "/w", "completed", detail); };
  sweep.check = [&](const test::CrashPoint& at) {
    std::vector<std::string> order;
    for (const auto& f : files()) {
      for (const auto& line : lines_of(f)) {
        const auto j = Json::parse(line, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << "step " << at.step << ": a partial line in " << f;
        order.push_back(j.at("args").at(0));
      }
    }
    // The two old lines survive in order; the new one is there whole or not at all.
    ASSERT_GE(order.size(), 2u) << "step " << at.step;
    EXPECT_EQ(order[0], "0");
    EXPECT_EQ(order[1], "1");
    if (at.completed) EXPECT_EQ(order, (std::vector<std::string>{"0", "1", "2"}));
    else EXPECT_LE(order.size(), 3u);
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 2u);
}

}  // namespace
}  // namespace zorv::local_shell
