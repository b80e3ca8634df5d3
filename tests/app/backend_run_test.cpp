// backend_run_cmd with fake coding agents (shell scripts on a temporary PATH, an empty temporary
// home): the refusals in their order through the dispatcher, the options the channel refuses,
// the argument vectors of both run modes, masked keys, the fresh working folder, and every way a
// run is stopped (time-out, cancel by id, a second run under the same id, an account
// transition); then a run and a cancel through the running application.

#include "app/backend_commands.hpp"

#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/provider_keys.hpp"
#include "account/secret_store.hpp"
#include "app/executable_fixture.hpp"
#include "backends/child_env.hpp"
#include "backends/pi_keys.hpp"
#include "backends/run_registry.hpp"
#include "platform/child_records.hpp"
#include "platform/test_util.hpp"
#include "store/account_boundary.hpp"
#include "support/command_harness.hpp"
#include "support/scoped_var.hpp"
#include "support/temp_root.hpp"

namespace zorv::app::backend_run_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

const std::string kClaudeKey = "sk-ant-api03-0123456789abcdefghij";
const std::string kZaiKey = "zai-0123456789abcdefghijkl";
const std::string kInherited = "sk-openai-inherited-0123456789";

// Prints its arguments, working folder, what that folder holds and the variables of a run.
constexpr const char* kEcho = R"SH(printf 'argv'; for a in "$@"; do printf ' <%s>' "$a"; done; printf '\n'
printf 'cwd %s\n' "$(pwd)"
printf 'entries %s\n' "$(ls -A | wc -l | tr -d ' ')"
for v in ANTHROPIC_BETAS ANTHROPIC_API_KEY CLAUDE_CODE_USE_VERTEX OPENAI_API_KEY ZAI_API_KEY ZORV_FAKE_DIR; do
  eval "printf '%s=%s\n' $v \"\${$v-unset}\""
done
echo "err line" >&2
touch "$ZORV_FAKE_DIR/started-$(basename "$0")"
)SH";

using test::ScopedVar;

void write_tool(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
}

// The value of "name=value" in a tail, or none.
std::optional<std::string> var_in(const std::string& tail, const std::string& name) {
  std::istringstream in(tail);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(name + "=")) return line.substr(name.size() + 1);
  return std::nullopt;
}

std::string line_after(const std::string& tail, const std::string& word) {
  std::istringstream in(tail);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(word + " ")) return line.substr(word.size() + 1);
  return "(no " + word + " line)";
}

// A process that has ended: gone, or a zombie waiting for its reaper.
bool ended(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

std::vector<int> pids_in(const fs::path& file) {
  std::ifstream in(file);
  std::vector<int> pids;
  for (int pid; in >> pid;) pids.push_back(pid);
  return pids;
}

std::string failure(const std::expected<backends::BackendRunResult, AppError>& r) {
  return r ? "(a result)" : std::string(r.error().kind()) + ": " + r.error().message();
}

// Fake agents on PATH, an empty home, no agent credential in the environment, a private data
// root, and the command registered on a hand-driven dispatcher.
class BackendRun : public test::TempRootTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(backends::run_registry_counts_for_testing().active, 0u);
    for (const auto name : backends::agent_auth_env_names())
      vars_.push_back(std::make_unique<ScopedVar>(std::string(name), std::nullopt));
    bin_ = root() / "bin";
    home_ = root() / "home";
    fake_ = root() / "fake";
    for (const auto& d : {bin_, home_, fake_}) fs::create_directories(d);
    vars_.push_back(std::make_unique<ScopedVar>("HOME", home_.native()));
    vars_.push_back(std::make_unique<ScopedVar>("PATH", bin_.native() + ":/usr/bin:/bin"));
    vars_.push_back(std::make_unique<ScopedVar>("ZORV_FAKE_DIR", fake_.native()));
    register_backend_commands(harness_.dispatcher());
  }
  void TearDown() override {
    EXPECT_EQ(backends::run_registry_counts_for_testing().active, 0u);
    ASSERT_EQ(backends::terminate_runs_for_account_transition(account_boundary::generation()).value_or(99), 0u);
  }
  // Every agent signed in through a credential file of its own.
  void sign_in_all() const {
    for (const char* rel : {".claude/.credentials.json", ".codex/auth.json", ".gemini/oauth_creds.json",
                            ".pi/agent/auth.json"}) {
      fs::create_directories((home_ / rel).parent_path());
      std::ofstream(home_ / rel) << "{}";
    }
    fs::create_directories(home_ / ".config/cursor-agent");
  }
  void install_all(const std::string& body) const {
    for (const char* name : {"claude", "codex", "gemini", "cursor-agent", "pi"}) write_tool(bin_ / name, body);
  }
  bool started(const std::string& binary) const { return fs::exists(fake_ / ("started-" + binary)); }
  std::uint64_t gen() const { return account_boundary::generation(); }
  std::expected<backends::BackendRunResult, AppError> run(const std::string& id, const std::string& prompt,
                                                          const backends::BackendRunOptions& options = {}) {
    return backend_run(id, prompt, options, gen());
  }

  fs::path bin_, home_, fake_;
  std::vector<std::unique_ptr<ScopedVar>> vars_;
  test::CommandHarness harness_;
};

TEST_F(BackendRun, RefusalsInOrderTheFirstFailureWins) {
  // Only claude and codex are installed; nothing is signed in and no key is stored.
  write_tool(bin_ / "claude", kEcho);
  write_tool(bin_ / "codex", kEcho);
  const backends::CancelFlag held = backends::make_cancel_flag();
  auto active = backends::register_run("taken", gen(), held);
  ASSERT_TRUE(active && *active);
  const std::string id257(257, 'r');
  const std::string not_found =
      "Cursor CLI ('cursor-agent') was not found on PATH. Install it, then re-check from Settings \u2192 AI "
      "models \u2192 Agent backends.";
  struct Case {
    const char* name;
    Json args;
    std::string message;
  };
  const auto args = [&](const std::string& backend, const std::string& prompt, Json options, std::uint64_t g) {
    return Json{{"backendId", backend}, {"prompt", prompt}, {"options", options}, {"expectedAccountGeneration", g}};
  };
  const std::uint64_t stale = gen() + 1;
  const std::vector<Case> cases = {
      {"unknown id before a blank prompt", args("Claude", "  ", nullptr, stale),
       "client: request rejected (404): Unknown backend 'Claude'. Known backends: claude, codex, gemini, cursor, pi."},
      {"a blank prompt before a missing CLI", args(" cursor ", " \n\t", nullptr, stale),
       "client: request rejected (400): A prompt is required."},
      {"the backend's own login types, before the account", args("gemini", "hi", {{"login_type", "oauth"}}, stale),
       "client: request rejected (400): Login type 'oauth' is not supported by Gemini (supported: api-key)."},
      {"a login type of another backend", args("codex", "hi", {{"login_type", "aws-bedrock"}}, stale),
       "client: request rejected (400): Login type 'aws-bedrock' is not supported by Codex (supported: "
       "subscription, oauth, api-key)."},
      {"a stale generation before a long run id", args("cursor", "hi", {{"run_id", id257}}, stale),
       std::string("config: ") + account_boundary::kRefusal},
      {"a long run id before an active one", args("cursor", "hi", {{"run_id", id257}}, gen()),
       "client: request rejected (400): Backend run ids may be at most 256 bytes."},
      {"an active run id before a missing CLI", args("cursor", "hi", {{"run_id", " taken "}}, gen()),
       "client: request rejected (409): Backend run id 'taken' is already active."},
      {"a missing CLI before the key check", args("cursor", "hi", nullptr, gen()), "config: " + not_found},
      {"the key check before the sign-in check", args("codex", "hi", {{"login_type", "api-key"}}, gen()),
       "config: The 'api-key' login type needs an API key, and none is stored for Codex. Add it under Settings \u2192 AI "
       "models \u2192 BYOK."},
      {"not signed in", args(" claude", "hi", {{"login_type", "  "}}, gen()),
       "config: Claude Code is not signed in: not signed in \u2014 " + std::string(backends::spec("claude")->auth_hint)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = harness_.call("backend_run_cmd", c.args);
    ASSERT_FALSE(answer.ok) << answer.text;
    EXPECT_EQ(answer.value.value("kind", "") + ": " + answer.value.value("message", ""), c.message) << answer.text;
    EXPECT_EQ(backends::run_registry_counts_for_testing().active, 1u);  // only "taken"
    EXPECT_FALSE(started("claude"));
    EXPECT_FALSE(started("codex"));
  }
  active->reset();
  // The same messages from the function the handler calls, with their kinds.
  EXPECT_EQ(failure(run("cursor", "hi")), "config: " + not_found);
  EXPECT_EQ(failure(run("claude", "")), "client: request rejected (400): A prompt is required.");

  // A CLI that cannot be started: the system's reason, and the run id is free again.
  std::ofstream(bin_ / "cursor-agent") << "#!/nonexistent/interpreter\n";
  fs::permissions(bin_ / "cursor-agent", fs::perms::owner_all);
  fs::create_directories(home_ / ".config/cursor-agent");
  EXPECT_EQ(failure(run("cursor", "hi", {.run_id = "unstartable"})),
            "config: Failed to launch Cursor CLI at " + (bin_ / "cursor-agent").native() +
                ": No such file or directory (os error 2)");
  EXPECT_EQ(backends::run_registry_counts_for_testing().active, 0u);
}

TEST_F(BackendRun, AnIdCancelledBeforehandAnswersCancelledAndStartsNothing) {
  write_tool(bin_ / "claude", kEcho);
  sign_in_all();
  ASSERT_TRUE(backends::backend_cancel_cmd(" early-abc "));
  const auto answer = harness_.call(
      "backend_run_cmd",
      {{"backendId", "claude"}, {"prompt", "hi"}, {"options", {{"run_id", "early-abc"}}},
       {"expectedAccountGeneration", gen()}});
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.text,
            R"({"run_id":"early-abc","exit_code":null,"stdout_tail":"","stderr_tail":"","duration_ms":0,"timed_out":false,"cancelled":true})");
  EXPECT_FALSE(started("claude"));
  // The id is free again: the next run under it goes ahead.
  const auto next = run("claude", "hi", {.run_id = "early-abc"});
  ASSERT_TRUE(next) << failure(next);
  EXPECT_FALSE(next->cancelled);
  EXPECT_TRUE(started("claude"));
}

TEST_F(BackendRun, OptionsTheChannelRefusesBeforeTheHandlerRuns) {
  write_tool(bin_ / "claude", kEcho);
  sign_in_all();
  const std::string head = R"({"backendId":"claude","prompt":"hi","expectedAccountGeneration":)" +
                           std::to_string(gen()) + R"(,"options":)";
  for (const auto& [options, reason] : std::vector<std::pair<std::string, std::string>>{
           {R"({"timeout_ms":-5})", "invalid value: integer `-5`"},
           {R"({"timeout_ms":2.5})", "invalid type: floating point `2.5`"},
           {R"({"timeout_ms":"2000"})", "invalid type: string \"2000\""},
           {R"({"login_type":["api-key"]})", "invalid type: sequence"},
           {R"({"model":"a","model":"b"})", "duplicate field `model`"},
       }) {
    SCOPED_TRACE(options);
    const auto answer = harness_.call_sent("backend_run_cmd", head + options + "}");
    ASSERT_FALSE(answer.ok) << answer.text;
    const std::string text = answer.value.is_string() ? answer.value.get<std::string>() : answer.text;
    EXPECT_NE(text.find("invalid args `options` for command `backend_run_cmd`"), std::string::npos) << text;
    EXPECT_NE(text.find(reason), std::string::npos) << text;
  }
  EXPECT_FALSE(started("claude"));
  // Absent, null and unknown keys run with the defaults; the result's run id is a fresh UUID.
  for (const std::string& tail : {std::string("null}"), std::string(R"({"colour":"red","timeout_ms":null}})")}) {
    const auto answer = harness_.call_sent("backend_run_cmd", head + tail);
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.value["run_id"].get<std::string>().size(), 36u);
    EXPECT_EQ(answer.value["exit_code"], 0);
  }
}

TEST_F(BackendRun, ArgumentVectorsOfBothModesPerBackend) {
  install_all(kEcho);
  sign_in_all();
  struct Case {
    const char* id;
    std::string run_args;       // without a model
    std::string dispatch_args;  // without a model
  };
  const std::vector<Case> cases = {
      {"claude", "<-p> <fix the bug>", "<-p> <fix the bug> <--output-format> <stream-json> <--verbose>"},
      {"codex", "<exec> <--skip-git-repo-check> <fix the bug>", "<exec> <--skip-git-repo-check> <--json> <fix the bug>"},
      {"gemini", "<-p> <fix the bug>", "<-p> <fix the bug> <--output-format> <stream-json>"},
      {"cursor", "<-p> <fix the bug>", "<-p> <fix the bug> <--output-format> <stream-json>"},
      {"pi", "<-p> <fix the bug>", "<-p> <fix the bug> <--mode> <json>"},
  };
  for (const auto& c : cases) {
    for (const std::optional<std::string>& model : {std::optional<std::string>(), std::optional<std::string>("m-1")}) {
      SCOPED_TRACE(std::string(c.id) + (model ? " with a model" : ""));
      const std::string with_model = model ? " <--model> <m-1>" : "";
      const auto plain = run(c.id, "  fix the bug \n", {.model = model ? " m-1 " : "  "});
      ASSERT_TRUE(plain) << failure(plain);
      EXPECT_EQ(plain->exit_code, 0);
      EXPECT_EQ(line_after(plain->stdout_tail, "argv"), c.run_args + with_model);
      EXPECT_EQ(plain->stderr_tail, "err line\n");

      auto prepared = backends::prepare_agent_run(c.id, "fix the bug", model);
      ASSERT_TRUE(prepared) << prepared.error().message();
      auto folder = backends::RunFolder::create();
      ASSERT_TRUE(folder);
      const auto dispatched = backends::run_prepared_child(std::move(*prepared), 30s, folder->path(),
                                                           std::string("dispatch-") + c.id, gen());
      ASSERT_TRUE(dispatched) << dispatched.error().message();
      EXPECT_EQ(line_after(dispatched->stdout_tail, "argv"), c.dispatch_args + with_model);
    }
  }
}

TEST_F(BackendRun, KeysComeBackMaskedAndTheRunHasAFreshFolderOfItsOwn) {
  install_all(kEcho);
  sign_in_all();
  ASSERT_TRUE(account::set_secret("anthropic_api_key", kClaudeKey));
  ASSERT_TRUE(backends::set_pi_provider_key("zai", kZaiKey));
  const ScopedVar inherited("OPENAI_API_KEY", "  " + kInherited + " ");

  const auto claude = run("claude", "  -rf / and more", {.login_type = "api-key", .run_id = " keys-1 "});
  ASSERT_TRUE(claude) << failure(claude);
  EXPECT_EQ(claude->run_id, "keys-1");
  const std::string& out = claude->stdout_tail;
  EXPECT_EQ(line_after(out, "argv"), "<-p> < -rf / and more>");
  EXPECT_EQ(out.find(kClaudeKey), std::string::npos) << out;
  EXPECT_EQ(out.find(kInherited), std::string::npos) << out;
  // Masked first, then the assignment to a key-like name is redacted as a secret shape.
  EXPECT_EQ(var_in(out, "ANTHROPIC_API_KEY"), "[REDACTED]");
  EXPECT_EQ(var_in(out, "ANTHROPIC_BETAS"), "fine-grained-tool-streaming-2025-05-14");
  // The inherited credential reaches the child (nothing is removed) and is masked.
  EXPECT_EQ(var_in(out, "OPENAI_API_KEY"), "  [REDACTED] ");
  EXPECT_EQ(var_in(out, "ZORV_FAKE_DIR"), fake_.native());
  // A fresh empty private folder in the temporary folder, gone afterwards.
  const fs::path cwd = line_after(out, "cwd");
  EXPECT_EQ(cwd.parent_path(), fs::temp_directory_path());
  EXPECT_TRUE(cwd.filename().native().starts_with("zorv-backend-run-")) << cwd;
  EXPECT_EQ(line_after(out, "entries"), "0");
  EXPECT_FALSE(fs::exists(cwd));

  const auto pi = run("pi", "hello");
  ASSERT_TRUE(pi) << failure(pi);
  EXPECT_EQ(var_in(pi->stdout_tail, "ZAI_API_KEY"), "[REDACTED]");
  EXPECT_EQ(pi->stdout_tail.find(kZaiKey), std::string::npos);
  const fs::path pi_cwd = line_after(pi->stdout_tail, "cwd");
  EXPECT_NE(pi_cwd, cwd);
  EXPECT_FALSE(fs::exists(pi_cwd));

  // A cloud login type skips the sign-in check and sets its own variable.
  fs::remove_all(home_);
  fs::create_directories(home_);
  const auto vertex = run("claude", "hi", {.login_type = "google-vertex"});
  ASSERT_TRUE(vertex) << failure(vertex);
  EXPECT_EQ(var_in(vertex->stdout_tail, "CLAUDE_CODE_USE_VERTEX"), "1");
  EXPECT_EQ(var_in(vertex->stdout_tail, "ANTHROPIC_API_KEY"), "unset");
}

TEST_F(BackendRun, SecretShapesInTheOutputAreRedactedAfterTheKnownKeys) {
  const std::string github = "ghp_" + std::string("aB3dE5gH7jK9mN1pQ3sT5vW7yZ9bC1dE3fG5");
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJlLXZhbHVl";
  const std::string password = "hunter2-correct-horse";
  const std::string pem_body = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7";
  write_tool(bin_ / "claude", "echo \"before $ANTHROPIC_API_KEY after\"\n"
                              "echo \"token " + github + " end\"\n"
                              "echo \"jwt " + jwt + " end\" >&2\n"
                              "echo \"password=" + password + " end\"\n"
                              "echo '-----BEGIN PRIVATE KEY-----'\n"
                              "echo '" + pem_body + "'\n"
                              "echo '-----END PRIVATE KEY-----'\n"
                              "echo \"ordinary closing line\"");
  sign_in_all();
  ASSERT_TRUE(account::set_secret("anthropic_api_key", kClaudeKey));
  const auto r = run("claude", "go", {.login_type = "api-key"});
  ASSERT_TRUE(r) << failure(r);
  const std::string both = r->stdout_tail + r->stderr_tail;
  for (const std::string& secret : {kClaudeKey, github, jwt, password, pem_body})
    EXPECT_EQ(both.find(secret), std::string::npos) << secret << " in " << both;
  // The known key is masked whole first, so the shapes' rules never see it.
  EXPECT_NE(r->stdout_tail.find("before " + account::mask_key(kClaudeKey) + " after\n"), std::string::npos)
      << r->stdout_tail;
  EXPECT_NE(r->stdout_tail.find("token [REDACTED] end\n"), std::string::npos) << r->stdout_tail;
  EXPECT_NE(r->stdout_tail.find("password=[REDACTED] end\n"), std::string::npos) << r->stdout_tail;
  EXPECT_NE(r->stdout_tail.find("[REDACTED]\nordinary closing line\n"), std::string::npos) << r->stdout_tail;
  EXPECT_EQ(r->stderr_tail, "jwt [REDACTED] end\n");

  // The same through the command as the front end calls it.
  const auto answer = harness_.call(
      "backend_run_cmd", {{"backendId", "claude"}, {"prompt", "go"}, {"options", {{"login_type", "api-key"}}},
                          {"expectedAccountGeneration", gen()}});
  ASSERT_TRUE(answer.ok) << answer.text;
  const std::string& text = answer.text;
  for (const std::string& secret : {kClaudeKey, github, jwt, password, pem_body})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  EXPECT_NE(text.find("ordinary closing line"), std::string::npos);
}

TEST_F(BackendRun, ATimeOutStopsTheWholeGroup) {
  write_tool(bin_ / "gemini", R"(echo $$ > "$ZORV_FAKE_DIR/pids"; sleep 30 & echo $! >> "$ZORV_FAKE_DIR/pids"
echo working; wait)");
  sign_in_all();
  const auto r = run("gemini", "hi", {.timeout_ms = 1});  // clamped to 1000 ms
  ASSERT_TRUE(r) << failure(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->cancelled);
  EXPECT_EQ(r->exit_code, std::nullopt);
  EXPECT_EQ(r->stdout_tail, "working\n");
  EXPECT_GE(r->duration_ms, 1000u);
  const auto pids = pids_in(fake_ / "pids");
  ASSERT_EQ(pids.size(), 2u);
  for (int pid : pids) EXPECT_TRUE(ended(pid)) << pid;
}

TEST_F(BackendRun, ACancelByRunIdStopsTheRunningCli) {
  // The pid file comes after the line, so the line is in the pipe when the cancel is sent.
  write_tool(bin_ / "codex", R"(echo started; echo $$ > "$ZORV_FAKE_DIR/pids"; exec sleep 30)");
  sign_in_all();
  auto done = std::async(std::launch::async, [&] { return run("codex", "hi", {.run_id = "cancel-me"}); });
  ASSERT_TRUE(testutil::eventually([&] { return !pids_in(fake_ / "pids").empty(); }, 20s));
  ASSERT_TRUE(harness_.call("backend_cancel_cmd", {{"runId", " cancel-me"}}).ok);
  const auto r = done.get();
  ASSERT_TRUE(r) << failure(r);
  EXPECT_TRUE(r->cancelled);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->exit_code, std::nullopt);
  EXPECT_EQ(r->stdout_tail, "started\n");
  EXPECT_TRUE(ended(pids_in(fake_ / "pids").front()));
}

TEST_F(BackendRun, ASecondRunUnderTheSameIdIsRefusedAndTheFirstFinishes) {
  write_tool(bin_ / "pi", R"(touch "$ZORV_FAKE_DIR/running"
while [ ! -e "$ZORV_FAKE_DIR/go" ]; do sleep 0.02; done; echo "first done")");
  sign_in_all();
  auto first = std::async(std::launch::async, [&] { return run("pi", "one", {.run_id = "twin"}); });
  ASSERT_TRUE(testutil::eventually([&] { return fs::exists(fake_ / "running"); }, 20s));
  const auto second = run("pi", "two", {.run_id = "twin"});
  EXPECT_EQ(failure(second), "client: request rejected (409): Backend run id 'twin' is already active.");
  std::ofstream(fake_ / "go") << "";
  const auto r = first.get();
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->stdout_tail, "first done\n");
  EXPECT_FALSE(r->cancelled);
}

TEST_F(BackendRun, AnAccountTransitionWhileTheCliRunsAnswersTheAccountError) {
  write_tool(bin_ / "cursor-agent", R"(echo $$ > "$ZORV_FAKE_DIR/pids"; exec sleep 30)");
  sign_in_all();
  const std::uint64_t generation = gen();
  auto done = std::async(std::launch::async,
                         [&] { return backend_run("cursor", "hi", {.run_id = "moving"}, generation); });
  ASSERT_TRUE(testutil::eventually([&] { return !pids_in(fake_ / "pids").empty(); }, 20s));
  {
    const auto transition = account_boundary::begin_transition();
    const auto stopped = backends::terminate_runs_for_account_transition(transition.generation());
    ASSERT_TRUE(stopped) << stopped.error().message();
    EXPECT_EQ(*stopped, 1u);
  }
  EXPECT_EQ(failure(done.get()), std::string("config: ") + account_boundary::kRefusal);
  EXPECT_TRUE(ended(pids_in(fake_ / "pids").front()));
}

// ---- through the running application

class BackendRunEndToEnd : public test::ExecutableTest {
 protected:
  void SetUp() override {
    ExecutableTest::SetUp();
    if (IsSkipped()) return;
    const fs::path bin = tmp_.path() / "bin";
    const fs::path home = tmp_.path() / "home";
    fake_ = tmp_.path() / "fake";
    for (const auto& d : {bin, home / ".claude", home / ".codex", fake_}) fs::create_directories(d);
    std::ofstream(home / ".claude/.credentials.json") << "{}";
    std::ofstream(home / ".codex/auth.json") << "{}";
    write_tool(bin / "claude", kEcho);
    write_tool(bin / "codex", R"(echo slow; touch "$ZORV_FAKE_DIR/slow-started"; exec sleep 60)");
    save("PATH", bin.native() + ":/usr/bin:/bin");
    save("HOME", home.native());
    save("ZORV_FAKE_DIR", fake_.native());
    for (const auto name : backends::agent_auth_env_names()) save(std::string(name).c_str(), std::nullopt);
    start_instance();
  }
  std::uint64_t generation() {
    const auto g = zorv({"invoke", "account_generation_cmd"});
    EXPECT_EQ(g.exit_code, 0) << g.err;
    return Json::parse(g.out).get<std::uint64_t>();
  }
  fs::path fake_;
};

TEST_F(BackendRunEndToEnd, ARunAndACancelThroughTheRunningApplication) {
  const std::string g = std::to_string(generation());
  const auto ran = zorv({"invoke", "backend_run_cmd",
                         R"({"backendId":"claude","prompt":"Say ok","options":{"timeout_ms":60000,"model":"m-2"},)"
                         R"("expectedAccountGeneration":)" + g + "}"});
  ASSERT_EQ(ran.exit_code, 0) << ran.out << ran.err;
  const Json result = Json::parse(ran.out);
  EXPECT_EQ(result["exit_code"], 0);
  EXPECT_EQ(result["timed_out"], false);
  EXPECT_EQ(result["cancelled"], false);
  EXPECT_EQ(result["run_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(line_after(result["stdout_tail"].get<std::string>(), "argv"), "<-p> <Say ok> <--model> <m-2>");
  EXPECT_EQ(result["stderr_tail"], "err line\n");

  auto slow = std::async(std::launch::async, [&] {
    return zorv({"invoke", "backend_run_cmd",
                 R"({"backendId":"codex","prompt":"take your time","options":{"run_id":"e2e-slow"},)"
                 R"("expectedAccountGeneration":)" + g + "}"},
                120s);
  });
  ASSERT_TRUE(testutil::eventually([&] { return fs::exists(fake_ / "slow-started"); }, 30s));
  const auto cancel = zorv({"invoke", "backend_cancel_cmd", R"({"runId":"e2e-slow"})"});
  EXPECT_EQ(cancel.exit_code, 0) << cancel.err;
  EXPECT_EQ(cancel.out, "true\n");
  const auto stopped = slow.get();
  ASSERT_EQ(stopped.exit_code, 0) << stopped.out << stopped.err;
  const Json cancelled = Json::parse(stopped.out);
  EXPECT_EQ(cancelled["run_id"], "e2e-slow");
  EXPECT_EQ(cancelled["cancelled"], true);
  EXPECT_EQ(cancelled["exit_code"], nullptr);
  EXPECT_EQ(cancelled["stdout_tail"], "slow\n");
}

// An agent that ignores SIGTERM and has started a grandchild in its group; it prints its line,
// notes its parent (the instance, last: the test goes on once it is there), itself and the
// grandchild, then waits for good.
constexpr const char* kStubborn = R"SH(trap '' TERM
sleep 600 &
echo waiting
echo $! > "$ZORV_FAKE_DIR/grandchild"
echo $$ > "$ZORV_FAKE_DIR/agent"
echo $PPID > "$ZORV_FAKE_DIR/instance"
wait)SH";

class BackendRunClosing : public BackendRunEndToEnd {
 protected:
  // Starts a run of the stubborn agent and answers once it is waiting.
  std::future<process::Result> stubborn_run() {
    write_tool(tmp_.path() / "bin" / "codex", kStubborn);
    const std::string g = std::to_string(generation());
    auto run = std::async(std::launch::async, [this, g] {
      return zorv({"invoke", "backend_run_cmd",
                   R"({"backendId":"codex","prompt":"forever","options":{"run_id":"e2e-closing","timeout_ms":600000},)"
                   R"("expectedAccountGeneration":)" + g + "}"},
                  120s);
    });
    EXPECT_TRUE(testutil::eventually([&] { return fs::exists(fake_ / "instance"); }, 30s));
    EXPECT_TRUE(testutil::eventually([&] { return pids_in(fake_ / "instance").size() == 1; }, 5s));
    return run;
  }
  // Asks for the poster of a clip in a granted folder that names a FIFO nobody writes (a concat
  // list): the real ffmpeg (the video tools look in fixed folders before PATH) opens it and waits
  // on it for good. Answers once it waits there, its pid, its parent's and its own again (it
  // starts nothing) noted as the stubborn agent notes them.
  std::future<process::Result> stubborn_poster() {
    const fs::path clip = fs::canonical(fake_) / "clip.mov";
    const fs::path pipe = fs::canonical(fake_) / "pipe.mov";
    fs::remove(pipe);
    EXPECT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::ofstream(clip) << "ffconcat version 1.0\nfile 'pipe.mov'\n";
    (void)zorv({"invoke", "fs_add_mount", Json{{"path", fake_.string()}}.dump()});
    auto run = std::async(std::launch::async, [this, clip] {
      return zorv({"invoke", "video_poster_cmd", Json{{"path", clip.string()}}.dump()}, 120s);
    });
    int pid = -1;
    EXPECT_TRUE(testutil::eventually([&] { return (pid = pid_with_argument(clip.string())) > 0; }, 30s));
    // Waiting on the FIFO, its banner written: a killed instance's closed pipe can no longer end it.
    EXPECT_TRUE(testutil::eventually(
        [&] {
          std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
          std::string where;
          return std::getline(wchan, where) && where == "wait_for_partner";
        },
        30s));
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    char state = 0;
    int parent = 0;
    fields >> state >> parent;
    std::ofstream(fake_ / "instance") << parent << "\n";
    std::ofstream(fake_ / "agent") << pid << "\n";
    std::ofstream(fake_ / "grandchild") << pid << "\n";
    return run;
  }
  // A cut of a Look through the real ffmpeg: a one-second clip in full HD sets the cut's frame
  // size and rate, and an hour of a tiny still clip after it is conformed to them (quick to make,
  // slow to render). Answers once that ffmpeg runs, its pid in `ffmpeg`.
  std::future<process::Result> slow_render(int& ffmpeg) {
    const std::string org = invoke_ok("create_org", {{"name", "Studio"}}).at("id");
    invoke_ok("switch_active_org_cmd", {{"orgId", org}, {"expectedAccountGeneration", generation()}});
    const std::string project = invoke_ok("create_project", {{"title", "Spring"}, {"orgId", org}}).at("id");
    const fs::path images = root_ / "projects" / project / "images";
    fs::create_directories(images);
    for (const auto& [source, name] : {std::pair{"color=c=blue:s=1920x1080:r=25:d=1", "frame.mp4"},
                                       std::pair{"color=c=red:s=64x36:r=1:d=3600", "slow-source.mp4"}}) {
      const auto made = process::run("ffmpeg", {.args = {"-v", "error", "-y", "-f", "lavfi", "-i", source, "-c:v",
                                                         "libx264", "-preset", "ultrafast", (images / name).string()},
                                                .timeout = 60s});
      EXPECT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error().message());
    }
    const auto block = [](const char* id, const char* asset) {
      return Json{{"id", id}, {"kind", "video"}, {"data", {{"asset", asset}}}};
    };
    invoke_ok("looks_graph_save_cmd",
              {{"projectId", project},
               {"graph", {{"nodes", {block("v1", "frame.mp4"), block("v2", "slow-source.mp4")}},
                          {"selections", {{{"id", "look-1"}, {"name", "Long"}, {"node_ids", {"v1", "v2"}}}}}}}});
    auto run = std::async(std::launch::async, [this, project] {
      return zorv({"invoke", "render_look_cut", Json{{"workspaceId", project}, {"lookId", "Long"}}.dump()}, 120s);
    });
    EXPECT_TRUE(testutil::eventually(
        [&] { return (ffmpeg = pid_with_argument((images / "slow-source.mp4").string(), "ffmpeg")) > 0; }, 30s));
    return run;
  }
  // The first process with `argument` among its arguments (and `program` as the last component of
  // its first), or -1.
  static int pid_with_argument(const std::string& argument, const std::string& program = {}) {
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(e.path() / "cmdline", std::ios::binary);
      bool first = true;
      for (std::string arg; std::getline(in, arg, '\0'); first = false) {
        if (first && !program.empty() && fs::path(arg).filename() != program) break;
        if (arg == argument) return std::stoi(name);
      }
    }
    return -1;
  }
  int pid_of(const char* who) {
    const auto pids = pids_in(fake_ / who);
    return pids.empty() ? -1 : pids.front();
  }
  static std::string spawn_tag_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    const std::string prefix = std::string(process::kSpawnTagVariable) + "=";
    for (std::string entry; std::getline(in, entry, '\0');)
      if (entry.starts_with(prefix)) return entry.substr(prefix.size());
    return {};
  }
};

// A run that answered is over for good: its record went with its child, and the next start
// reports nothing of it as interrupted.
TEST_F(BackendRunClosing, AFinishedRunIsNeverReportedInterruptedByTheNextStart) {
  const fs::path records = root_ / std::string(process::kChildRecordsDir);
  // The agent shows what it finds of its own record, then ends well.
  write_tool(tmp_.path() / "bin" / "claude",
             "echo \"pid $$\"; echo \"record $(head -n 1 \"" + records.native() + "/$ZORV_SPAWN_TAG\")\"");
  const std::string g = std::to_string(generation());
  const auto ran = zorv({"invoke", "backend_run_cmd",
                         R"({"backendId":"claude","prompt":"Say ok","options":{"run_id":"e2e-finished"},)"
                         R"("expectedAccountGeneration":)" + g + "}"});
  ASSERT_EQ(ran.exit_code, 0) << ran.out << ran.err;
  const Json result = Json::parse(ran.out);
  EXPECT_EQ(result["exit_code"], 0);
  const std::string tail = result["stdout_tail"];
  EXPECT_TRUE(line_after(tail, "record").starts_with(line_after(tail, "pid") + " ")) << tail;
  EXPECT_TRUE(fs::is_empty(records));

  zorv({"invoke", "plugin:process|exit"});
  instance_.join();
  EXPECT_EQ(instance_result_.err.find("child"), std::string::npos) << "no record error: " << instance_result_.err;
  save("ZORV_LOG", "warn");
  start_instance();
  zorv({"invoke", "plugin:process|exit"});
  instance_.join();
  EXPECT_EQ(instance_result_.err.find("interrupted"), std::string::npos) << instance_result_.err;
  EXPECT_EQ(instance_result_.err.find("child record"), std::string::npos) << instance_result_.err;
  start_instance();
}

// With a coding-agent run and a cut render in flight.
TEST_F(BackendRunClosing, SigtermCancelsTheRunAnswersItsCallerAndEndsWithinFiveSeconds) {
  int ffmpeg = -1;
  auto render = slow_render(ffmpeg);
  auto run = stubborn_run();
  const int instance = pid_of("instance");
  const int agent = pid_of("agent");
  const int grandchild = pid_of("grandchild");
  ASSERT_GT(instance, 1);
  ASSERT_GT(ffmpeg, 1);
  ASSERT_FALSE(ended(agent));
  ASSERT_FALSE(ended(ffmpeg));
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(instance, SIGTERM), 0);
  instance_.join();
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(instance_result_.exit_code, 0) << instance_result_.err;

  const process::Result answered = run.get();
  ASSERT_EQ(answered.exit_code, 0) << answered.out << answered.err;
  const Json result = Json::parse(answered.out);
  EXPECT_EQ(result["run_id"], "e2e-closing");
  EXPECT_EQ(result["cancelled"], true);
  EXPECT_EQ(result["stdout_tail"], "waiting\n");
  EXPECT_TRUE(testutil::eventually([&] { return ended(agent) && ended(grandchild); }, 2s));

  const process::Result stopped = render.get();
  EXPECT_EQ(stopped.exit_code, 1) << stopped.out << stopped.err;
  EXPECT_EQ(Json::parse(stopped.out, nullptr, false), AppError::config("stopped: the application is closing").to_json())
      << stopped.out << stopped.err;
  EXPECT_TRUE(ended(ffmpeg));

  start_instance();  // serving again at once: the data root was released
}

// The kill comes as soon as the child runs: its record, ".children/<the tag in its environment>",
// names its group from before its program started. Both ways of starting long work: a
// coding-agent run (a piped child, which outlives the killed instance until the next start) and
// a poster's ffmpeg (a run to its end, which the parent-death signal ends with the instance).
TEST_F(BackendRunClosing, AKilledInstanceLeavesNoChildRunningAfterTheNextStart) {
  struct Case {
    const char* name;
    std::function<std::future<process::Result>()> start;
    bool ends_with_instance;
  };
  const std::vector<Case> cases = {
      {"a coding-agent run", [this] { return stubborn_run(); }, false},
      {"a poster's ffmpeg", [this] { return stubborn_poster(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* file : {"instance", "agent", "grandchild"}) fs::remove(fake_ / file);
    auto run = c.start();
    const int instance = pid_of("instance");
    const int child = pid_of("agent");
    const int grandchild = pid_of("grandchild");
    ASSERT_GT(instance, 1);
    const fs::path records = root_ / std::string(process::kChildRecordsDir);
    const std::string tag = spawn_tag_of(child);
    ASSERT_FALSE(tag.empty());
    std::ifstream record(records / tag);
    int group = 0;
    EXPECT_TRUE(record >> group) << "no record " << (records / tag);
    EXPECT_EQ(group, child);
    ASSERT_EQ(::kill(instance, SIGKILL), 0);
    instance_.join();
    (void)run.get();  // the connection closed before an answer
    if (c.ends_with_instance) {
      // The kernel's SIGKILL: on a loaded machine the exit may take a moment.
      EXPECT_TRUE(testutil::eventually([&] { return ended(child) && ended(grandchild); }, 10s))
          << "the program outlived the instance";
    } else {
      EXPECT_FALSE(ended(child)) << "the child outlived the instance, as children of a killed process do";
      EXPECT_FALSE(ended(grandchild));
    }

    start_instance();
    // Killed before the channel opened; on a loaded machine their exit may take a moment more.
    EXPECT_TRUE(testutil::eventually([&] { return ended(child) && ended(grandchild); }, 10s));
    EXPECT_TRUE(fs::is_empty(records));
  }
}

}  // namespace
}  // namespace zorv::app::backend_run_test
