// The settings page's agent statuses with fake command-line tools (shell scripts on a temporary
// PATH): the version line from either stream, cut, from a failing tool, and from a tool that
// never answers (stopped and reaped at its limit); the record's JSON form.

#include "backends/status.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/provider_keys.hpp"
#include "core/clock.hpp"
#include "platform/process.hpp"
#include "support/installed_fake_clock.hpp"
#include "support/temp_root.hpp"

namespace zorv::backends {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Runs the status probes against shell scripts written into a temporary bin directory. The fixture
// puts that directory first on PATH and answers the account code's environment lookup with a
// temporary HOME; a test writes a script with tool() and then calls version_first_line or
// status_for, which start it as a child process. PATH and the lookup belong to the whole process,
// so teardown has to undo them before the next test. The rules for picking and cutting the line
// are also tested alone, on byte strings and without the fixture.
class BackendStatusTest : public test::TempRootTest {
 protected:
  void SetUp() override {
    bin_ = root() / "bin";
    home_ = root() / "home";
    fs::create_directories(bin_);
    fs::create_directories(home_);
    if (const char* p = std::getenv("PATH")) old_path_ = p;
    ::setenv("PATH", (bin_.native() + ":/usr/bin:/bin").c_str(), 1);
    // Names other than HOME read as unset, so keys in the developer's own environment can't change
    // the expected authentication fields.
    account::set_environment_lookup([this](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME") return home_.native();
      return std::nullopt;
    });
  }
  void TearDown() override {
    account::set_environment_lookup(nullptr);
    if (old_path_) ::setenv("PATH", old_path_->c_str(), 1);
  }
  // The stream is a temporary, so the file is written out and closed at the end of that statement.
  // A script still open for writing can't be executed.
  fs::path tool(const std::string& name, const std::string& body) {
    const fs::path p = bin_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  fs::path bin_, home_;
  std::optional<std::string> old_path_;
};

TEST(BackendStatusLines, TheFirstNonBlankLineTrimmedAndCut) {
  std::string replaced;
  // The limit counts characters, not bytes: 150 letters and 50 replacement characters make 200,
  // although the result is 300 bytes long.
  for (int k = 0; k < 50; ++k) replaced += "\xef\xbf\xbd";
  struct Case {
    std::string bytes;
    std::optional<std::string> line;
  };
  // U+3000 counts as white space, so the second row has no line at all. A lone carriage return is
  // trimmed like a space.
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {" \n\t\r\n\u3000\n", std::nullopt},
      {"\n\n  gemini 0.9.1  \r\nlater\n", "gemini 0.9.1"},
      {"v1\r", "v1"},
      {std::string(300, 'a'), std::string(200, 'a')},
      // Invalid bytes count as one character each once replaced.
      {std::string(150, 'a') + std::string(100, '\xc3'), std::string(150, 'a') + replaced},
      {"\xff" "bad\n", "\xef\xbf\xbd" "bad"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(first_line(cases[i].bytes), cases[i].line);
  }
}

TEST_F(BackendStatusTest, VersionLinesFromTheFakeTools) {
  const std::string long_line(300, 'v');
  struct Case {
    std::string body;
    std::optional<std::string> line;
  };
  // Standard output wins over standard error, and an exit status of 3 doesn't discard the line.
  // The script with "read" shows two things at once: its input is empty, so it can't wait for a
  // user, and its first argument is --version.
  const std::vector<Case> cases = {
      {"printf '\\n\\n  gemini 0.9.1  \\n' >&2", "gemini 0.9.1"},
      {"echo " + long_line, std::string(200, 'v')},
      {"echo 'codex-cli 1.0.4'; echo oops >&2; exit 3", "codex-cli 1.0.4"},
      {"[ \"$1\" = --version ] && read line; echo \"got ${line:-nothing} $1\"", "got nothing --version"},
      {"exit 0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(version_first_line(tool("probe", c.body)), c.line);
  }
  // A program that can't be started gives no line and no exception.
  EXPECT_EQ(version_first_line(bin_ / "missing"), std::nullopt);
}

TEST_F(BackendStatusTest, AProbePastItsLimitIsNullAndLeavesNothingBehind) {
  test::InstalledFakeClock clock;
  const fs::path pidfile = root() / "probe.pid";
  // exec replaces the shell with sleep under the same process id, so the id in the file is that of
  // the process the probe has to stop.
  tool("gemini", "echo $$ > " + pidfile.native() + "; exec sleep 30");
  // status_for waits for the probe to end, so it runs on another thread while this one moves the
  // fake clock.
  auto done = std::async(std::launch::async, [] { return status_for(*spec("gemini")); });
  // The probe runs: let the clock pass its limit.
  for (int i = 0; i < 10000 && !fs::exists(pidfile); ++i) std::this_thread::sleep_for(1ms);
  // The shell creates the pid file before echo writes to it, so the pause leaves time for the
  // write and the exec.
  std::this_thread::sleep_for(20ms);
  clock.fake->advance(kVersionProbeLimit + 1s);
  const BackendStatus s = done.get();
  EXPECT_TRUE(s.installed);
  EXPECT_EQ(s.binary_path, (bin_ / "gemini").native());
  EXPECT_EQ(s.version_first_line, std::nullopt);
  std::ifstream in(pidfile);
  int pid = 0;
  ASSERT_TRUE(in >> pid);
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // The command name stands in parentheses and may contain a ')' itself, so the state letter is
  // looked up two places after the last one. An unreadable file means that the process no longer
  // exists.
  const bool gone = !std::getline(stat, line) || line[line.rfind(')') + 2] == 'Z';
  EXPECT_TRUE(gone) << line;
  // Reaped: no zombie child of ours.
  auto zombies = process::run("pgrep", process::Options{.args = {"-P", std::to_string(::getpid()), "-r", "Z"}});
  ASSERT_TRUE(zombies);
  // With no match pgrep prints nothing and exits with 1, so the output is checked and not the exit
  // status.
  EXPECT_EQ(zombies->out, "");
}

TEST_F(BackendStatusTest, TheRecordOfAnInstalledAndAMissingAgent) {
  tool("claude", "echo '2.0.1 (Claude Code)'");
  const BackendStatus claude = status_for(*spec("claude"));
  // Comparing the dumped texts also fixes the order of the keys, which a comparison of plain json
  // objects would ignore.
  EXPECT_EQ(to_json(claude).dump(),
            nlohmann::ordered_json({{"id", "claude"},
                  {"title", "Claude Code"},
                  {"installed", true},
                  {"binary_path", (bin_ / "claude").native()},
                  {"authenticated", false},
                  {"auth_validity", "none"},
                  {"auth_detail", "not signed in \u2014 " + std::string(spec("claude")->auth_hint)},
                  {"version_first_line", "2.0.1 (Claude Code)"},
                  {"login_types", {"subscription", "oauth", "api-key", "aws-bedrock", "google-vertex", "microsoft-foundry"}},
                  {"default_login_type", "subscription"}})
                .dump());
  // No codex script was written. The unknown values become null, but the record keeps the same
  // keys in the same order as for an installed agent.
  const auto codex = to_json(status_for(*spec("codex")));
  EXPECT_EQ(codex["installed"], false);
  EXPECT_TRUE(codex["binary_path"].is_null());
  EXPECT_TRUE(codex["version_first_line"].is_null());
  std::vector<std::string> keys;
  for (const auto& [k, v] : codex.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "installed", "binary_path", "authenticated", "auth_validity",
                                            "auth_detail", "version_first_line", "login_types", "default_login_type"}));
}

}  // namespace
}  // namespace zorv::backends
