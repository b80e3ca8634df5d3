// The coding-agent dispatch with Debian's git in temporary folders and fake agents on a temporary
// PATH (with an empty home and a private temporary folder): the arguments as tables, the
// receipt inside a repository, a subfolder of one and a plain folder, the worktree failures,
// every way the agent and a git step end, the account, secrets in the receipt and in errors, and
// the admission seam.

#include "dispatch_agent/dispatch_agent.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/provider_keys.hpp"
#include "backends/child_env.hpp"
#include "backends/pi_keys.hpp"
#include "backends/run_registry.hpp"
#include "platform/process.hpp"
#include "platform/test_util.hpp"
#include "store/account_boundary.hpp"
#include "store/failpoint.hpp"
#include "store/fsutil.hpp"
#include "store/outside_scratch.hpp"
#include "support/quiet_fork.hpp"
#include "support/scoped_var.hpp"
#include "support/temp_root.hpp"

namespace zorv::dispatch_agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::ScopedVar;

const std::string kZaiKey = "zai-0123456789abcdefghijkl";
const std::string kShaped = "sk-ant-api03-SHAPEDvalue0123456789";

// Prints its arguments and working folder, adds, changes and deletes files there.
constexpr const char* kEditingAgent = R"SH(printf 'argv'; for a in "$@"; do printf ' <%s>' "$a"; done; printf '\n'
echo "cwd $(pwd)"
echo "new" > new.txt; echo "changed" >> tracked.txt; rm -f gone.txt
echo "done" >&2
touch "$ZORV_FAKE_DIR/agent-ran")SH";

void write_tool(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
}

std::string line_after(const std::string& tail, const std::string& word) {
  std::istringstream in(tail);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(word + " ")) return line.substr(word.size() + 1);
  return "(no " + word + " line)";
}

std::string failure(const std::expected<DispatchReceipt, AppError>& r) {
  return r ? "(a receipt)" : std::string(r.error().kind()) + ": " + r.error().message();
}

// Git as the tests run it: in `dir`, with an identity, the output or a failed test.
std::string git(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> all = {"-C", dir.native(), "-c", "user.name=t", "-c", "user.email=t@example.com"};
  all.insert(all.end(), args.begin(), args.end());
  auto r = process::run("/usr/bin/git", process::Options{.args = all});
  EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error().message());
  return r ? r->out : "";
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A private temporary folder, fake agents first on PATH (git after them), an empty home where
// every agent is signed in by a credential file, no agent credential in the environment, and an
// admission consumer that admits.
class Dispatch : public test::TempRootTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(backends::run_registry_counts_for_testing().active, 0u);
    for (const auto name : backends::agent_auth_env_names())
      vars_.push_back(std::make_unique<ScopedVar>(std::string(name), std::nullopt));
    tmp_ = root() / "tmp";
    bin_ = root() / "bin";
    home_ = root() / "home";
    fake_ = root() / "fake";
    for (const auto& d : {tmp_, bin_, home_, fake_}) fs::create_directories(d);
    vars_.push_back(std::make_unique<ScopedVar>("TMPDIR", tmp_.native()));
    vars_.push_back(std::make_unique<ScopedVar>("HOME", home_.native()));
    vars_.push_back(std::make_unique<ScopedVar>("PATH", bin_.native() + ":/usr/bin:/bin"));
    vars_.push_back(std::make_unique<ScopedVar>("ZORV_FAKE_DIR", fake_.native()));
    for (const char* rel : {".claude/.credentials.json", ".codex/auth.json", ".gemini/oauth_creds.json"}) {
      fs::create_directories((home_ / rel).parent_path());
      std::ofstream(home_ / rel) << "{}";
    }
    for (const char* name : {"claude", "codex", "gemini"}) write_tool(bin_ / name, kEditingAgent);
    set_admission_consumer([](const Json&, std::uint64_t, bool coding_agent) -> std::expected<void, AppError> {
      if (!coding_agent) return std::unexpected(AppError::client(403, "not a coding agent"));
      return {};
    });
  }
  void TearDown() override {
    set_admission_consumer(nullptr);
    EXPECT_EQ(backends::run_registry_counts_for_testing().active, 0u);
    ASSERT_EQ(backends::terminate_runs_for_account_transition(account_boundary::generation()).value_or(99), 0u);
  }
  // A repository with two committed files.
  fs::path make_repo(const std::string& name) const {
    const fs::path repo = root() / name;
    fs::create_directories(repo / "sub");
    git(repo, {"init", "-q"});
    std::ofstream(repo / "tracked.txt") << "one\n";
    std::ofstream(repo / "gone.txt") << "bye\n";
    std::ofstream(repo / "sub/keep.txt") << "k\n";
    git(repo, {"add", "."});
    git(repo, {"commit", "-q", "-m", "start"});
    return fs::canonical(repo);
  }
  std::vector<fs::path> worktrees() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp_))
      if (e.path().filename().native().starts_with("zorv-dispatch-")) out.push_back(e.path());
    return out;
  }
  std::expected<DispatchReceipt, AppError> dispatch(Json args) {
    return dispatch_coding_agent(args, account_boundary::generation());
  }
  bool agent_ran() const { return fs::exists(fake_ / "agent-ran"); }

  fs::path tmp_, bin_, home_, fake_;
  std::vector<std::unique_ptr<ScopedVar>> vars_;
};

TEST(DispatchArguments, ArgStrTheFirstStringKeyDecides) {
  struct Case {
    Json args;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {{{"brief", " fix it "}}, "fix it"},
      {{{"prompt", "p"}}, "p"},
      {{{"task", "t"}}, "t"},
      {{{"brief", "   "}, {"prompt", "p"}}, std::nullopt},  // a blank first key decides
      {{{"brief", 7}, {"prompt", "p"}}, "p"},                  // a non-string key is passed over
      {{{"brief", nullptr}, {"task", "t"}}, "t"},
      {{{"prompt", "p"}, {"task", "t"}}, "p"},
      {Json::object(), std::nullopt},
      {Json::array({"brief"}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(arg_str(c.args, {"brief", "prompt", "task"}), c.value);
  }
}

TEST(DispatchArguments, TimeOutReadings) {
  const std::vector<std::pair<Json, std::uint64_t>> cases = {
      {Json::object(), 1200},
      {{{"timeout_secs", 0}}, 1},
      {{{"timeout_secs", 30}}, 30},
      {{{"timeout_secs", 5000}}, 1200},
      {{{"timeout_secs", -5}}, 1200},
      {{{"timeout_secs", 30.5}}, 1200},
      {{{"timeout_secs", "30"}}, 1200},
      {{{"timeout_secs", nullptr}}, 1200},
      {{{"timeout_secs", "30"}, {"timeoutSecs", 60}}, 1200},  // a present key is not replaced
      {{{"timeoutSecs", 60}}, 60},
      {{{"timeout_secs", 18446744073709551615ull}}, 1200},
  };
  for (const auto& [args, secs] : cases) {
    SCOPED_TRACE(args.dump());
    EXPECT_EQ(dispatch_timeout_secs(args), secs);
  }
}

TEST(DispatchArguments, HasGitMarkerLooksUpwardsAndFollowsNoLink) {
  test::TempRoot t;
  const fs::path deep = t.path() / "a/b/c";
  fs::create_directories(deep);
  EXPECT_FALSE(has_git_marker(deep));
  std::ofstream(t.path() / "a/.git") << "gitdir: /nowhere\n";
  EXPECT_TRUE(has_git_marker(deep));
  fs::remove(t.path() / "a/.git");
  fs::create_directory_symlink(t.path() / "missing", t.path() / "a/b/.git");  // dangling: still an entry
  EXPECT_TRUE(has_git_marker(deep));
}

TEST_F(Dispatch, RefusalsOfTheArguments) {
  const fs::path dir = root() / "plain";
  fs::create_directories(dir);
  std::ofstream(root() / "file.txt") << "x";
  std::string four_byte;
  for (std::size_t i = 0; i < kBriefCap; ++i) four_byte += "\U0001F600";
  const std::string missing_agent =
      "client: request rejected (400): dispatch_coding_agent requires `agent`: one of claude, codex, gemini, "
      "cursor, pi.";
  struct Case {
    const char* name;
    Json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no brief", {{"agent", "claude"}, {"workdir", dir}},
       "client: request rejected (400): dispatch_coding_agent requires `brief` \u2014 the whole job for the coding "
       "CLI."},
      {"a blank brief decides", {{"brief", " "}, {"prompt", "p"}, {"agent", "claude"}, {"workdir", dir}},
       "client: request rejected (400): dispatch_coding_agent requires `brief` \u2014 the whole job for the coding "
       "CLI."},
      {"16000 four-byte characters pass", {{"brief", four_byte}}, missing_agent},
      {"16000 characters pass", {{"brief", std::string(kBriefCap, 'b')}}, missing_agent},
      {"one past the cap", {{"brief", std::string(kBriefCap, 'b') + "b"}},
       "client: request rejected (400): The brief is too long (16001 chars, cap 16000). Trim it to the job, not the "
       "whole repo."},
      {"one four-byte character past the cap", {{"brief", four_byte + "\U0001F600"}},
       "client: request rejected (400): The brief is too long (16001 chars, cap 16000). Trim it to the job, not the "
       "whole repo."},
      {"no agent", {{"task", "t"}, {"cli", 5}}, missing_agent},
      {"no workdir", {{"task", "t"}, {"cli", "codex"}},
       "client: request rejected (400): dispatch_coding_agent requires `workdir` \u2014 an existing directory the "
       "CLI works in."},
      {"a missing workdir", {{"task", "t"}, {"backend", "codex"}, {"cwd", (root() / "nope").native()}},
       "client: request rejected (400): workdir \"" + (root() / "nope").native() +
           "\" is not an existing directory (No such file or directory (os error 2))."},
      {"a file", {{"task", "t"}, {"backend", "codex"}, {"path", (root() / "file.txt").native()}},
       "client: request rejected (400): workdir \"" + fs::canonical(root() / "file.txt").native() +
           "\" is not a directory."},
      {"an unknown agent", {{"task", "t"}, {"backend", "Codex"}, {"path", dir}},
       "client: request rejected (404): Unknown backend 'Codex'. Known backends: claude, codex, gemini, cursor, pi."},
      {"a missing CLI", {{"task", "t"}, {"agent", "pi"}, {"path", dir}},
       "config: The Pi CLI ('pi') is not on PATH, so it cannot be dispatched. Coding CLIs available right now: "
       "claude, codex, gemini. Install pi or re-dispatch on one of the available agents."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(dispatch(c.args)), c.error);
  }
  EXPECT_FALSE(agent_ran());
  EXPECT_TRUE(worktrees().empty());
}

TEST_F(Dispatch, ARepositoryGetsADetachedWorktreeAndTheCheckoutStaysUntouched) {
  const fs::path repo = make_repo("repo");
  const std::string head = trimmed(git(repo, {"rev-parse", "--short", "HEAD"}));
  const auto r = dispatch({{"brief", "-fix the bug"}, {"agent", " claude "}, {"workdir", (repo / "sub").native()},
                           {"model", "m-1"}});
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ(r->agent, "claude");
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_FALSE(r->timed_out);
  EXPECT_FALSE(r->cancelled);
  EXPECT_TRUE(r->streamed);
  EXPECT_EQ(r->run_id.size(), 36u);
  EXPECT_EQ(r->workdir, (repo / "sub").native());
  EXPECT_EQ(r->repo_root, repo.native());
  EXPECT_EQ(r->base_commit, head);
  ASSERT_EQ(worktrees().size(), 1u);
  const fs::path wt = worktrees().front();
  EXPECT_EQ(r->worktree_path, wt.native());
  EXPECT_EQ(r->cleanup_hint, "git -C \"" + repo.native() + "\" worktree remove \"" + wt.native() +
                                 "\" (add --force once the run changed files \u2014 review the diff first)");
  // The brief as one argument with its leading space; the agent worked at the worktree's top.
  EXPECT_EQ(line_after(r->stdout_tail, "argv"),
            "<-p> < -fix the bug> <--output-format> <stream-json> <--verbose> <--model> <m-1>");
  EXPECT_EQ(line_after(r->stdout_tail, "cwd"), wt.native());
  EXPECT_EQ(r->stderr_tail, "done\n");
  EXPECT_EQ(r->files_changed, (std::vector<std::string>{" D gone.txt", " M tracked.txt", "?? new.txt"}));
  EXPECT_NE(r->diff_stat.find("2 files changed"), std::string::npos) << r->diff_stat;
  EXPECT_NE(r->diff_stat.find("tracked.txt"), std::string::npos) << r->diff_stat;
  // The user's checkout is as it was.
  EXPECT_EQ(git(repo, {"status", "--porcelain=v1"}), "");
  EXPECT_FALSE(fs::exists(repo / "new.txt"));
  EXPECT_EQ(to_json(*r)["worktree_path"], wt.native());

  // The removal command (with --force, as the hint says for a changed worktree) removes it.
  git(repo, {"worktree", "remove", "--force", wt.native()});
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_EQ(git(repo, {"worktree", "list", "--porcelain"}).find(wt.native()), std::string::npos);
}

TEST_F(Dispatch, APlainFolderIsWorkedInItselfAndTheReceiptHasNulls) {
  const fs::path dir = root() / "plain";
  fs::create_directories(dir);
  std::ofstream(dir / "gone.txt") << "x";
  const auto r = dispatch({{"prompt", "go"}, {"backend", "codex"}, {"cwd", dir.native()}, {"timeoutSecs", 60}});
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ(line_after(r->stdout_tail, "argv"), "<exec> <--skip-git-repo-check> <--json> <go>");
  EXPECT_EQ(line_after(r->stdout_tail, "cwd"), fs::canonical(dir).native());
  EXPECT_TRUE(fs::exists(dir / "new.txt"));
  EXPECT_FALSE(fs::exists(dir / "gone.txt"));
  EXPECT_TRUE(worktrees().empty());
  const auto j = to_json(*r);
  EXPECT_EQ(j.dump().find("\"files_changed\":[],\"diff_stat\":\"\""), j.dump().find("\"files_changed\""));
  for (const char* key : {"repo_root", "worktree_path", "base_commit", "cleanup_hint"})
    EXPECT_TRUE(j[key].is_null()) << key;
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"agent", "run_id", "exit_code", "duration_ms", "timed_out", "cancelled",
                                            "files_changed", "diff_stat", "stdout_tail", "stderr_tail", "workdir",
                                            "repo_root", "worktree_path", "base_commit", "cleanup_hint",
                                            "streamed"}));
}

TEST_F(Dispatch, WorktreeFailuresNameThePathAndItsRemoval) {
  // No commit yet: the worktree cannot be made.
  const fs::path empty = root() / "empty-repo";
  fs::create_directories(empty);
  git(empty, {"init", "-q"});
  const auto r = dispatch({{"brief", "go"}, {"agent", "claude"}, {"workdir", empty.native()}});
  ASSERT_FALSE(r);
  const std::string text = r.error().message();
  EXPECT_TRUE(text.starts_with("Could not create an isolated git worktree for this run (git worktree add --detach " +
                               tmp_.native() + "/zorv-dispatch-"))
      << text;
  EXPECT_NE(text.find("exited Some(128): "), std::string::npos) << text;
  EXPECT_NE(text.find("). The detached worktree may remain at \"" + tmp_.native() + "/zorv-dispatch-"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Recovery: git -C \"" + fs::canonical(empty).native() + "\" worktree remove \""),
            std::string::npos)
      << text;
  EXPECT_EQ(std::string(r.error().kind()), "config");

  // A .git file naming a git folder that does not exist: git cannot read it, nothing runs.
  const fs::path broken = root() / "broken";
  fs::create_directories(broken / "inner");
  std::ofstream(broken / ".git") << "gitdir: " << (root() / "no-such-gitdir").native() << "\n";
  const auto refused = dispatch({{"brief", "go"}, {"agent", "claude"}, {"workdir", (broken / "inner").native()}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Git could not inspect the repository at \"" +
                                                    fs::canonical(broken / "inner").native() +
                                                    "\" (git rev-parse --show-toplevel exited Some(128): "))
      << refused.error().message();
  EXPECT_TRUE(refused.error().message().ends_with("). Refusing to run in the live checkout."));
  EXPECT_FALSE(agent_ran());
}

TEST_F(Dispatch, ANonZeroExitAndATimeOutStillReportTheEvidence) {
  const fs::path repo = make_repo("repo");
  write_tool(bin_ / "gemini", std::string(kEditingAgent) + "\nexit 3");
  const auto failed = dispatch({{"brief", "go"}, {"agent", "gemini"}, {"workdir", repo.native()}});
  ASSERT_TRUE(failed) << failure(failed);
  EXPECT_EQ(failed->exit_code, 3);
  EXPECT_EQ(failed->files_changed.size(), 3u);

  write_tool(bin_ / "codex", "echo 'a change' > slow.txt; echo working; exec sleep 30");
  const auto slow = dispatch({{"brief", "go"}, {"agent", "codex"}, {"workdir", repo.native()}, {"timeout_secs", 1}});
  ASSERT_TRUE(slow) << failure(slow);
  EXPECT_TRUE(slow->timed_out);
  EXPECT_EQ(slow->exit_code, std::nullopt);
  EXPECT_EQ(slow->stdout_tail, "working\n");
  EXPECT_EQ(slow->files_changed, (std::vector<std::string>{"?? slow.txt"}));
  EXPECT_EQ(slow->diff_stat, "");
}

TEST_F(Dispatch, CancelsByRunIdStopWhicheverStepRuns) {
  const fs::path repo = make_repo("repo");
  const std::string id = "5b0e8a1c-3f2d-4c6b-9a7e-1d2c3b4a5f61";
  // The agent: a receipt with cancelled true and no evidence.
  write_tool(bin_ / "codex", R"(echo x > new.txt; touch "$ZORV_FAKE_DIR/agent-running"; exec sleep 30)");
  auto done = std::async(std::launch::async, [&] {
    return dispatch({{"brief", "go"}, {"agent", "codex"}, {"workdir", repo.native()},
                     {"__zorv_prepared_run_id", " " + id + " "}});
  });
  ASSERT_TRUE(testutil::eventually([&] { return fs::exists(fake_ / "agent-running"); }, 20s));
  ASSERT_TRUE(backends::backend_cancel_cmd(id));
  const auto r = done.get();
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ(r->run_id, id);
  EXPECT_TRUE(r->cancelled);
  EXPECT_TRUE(r->files_changed.empty());
  EXPECT_EQ(r->diff_stat, "");

  // A slow git step: a git before the real one that sleeps for "status".
  write_tool(bin_ / "git", R"(if [ "$1" = status ]; then touch "$ZORV_FAKE_DIR/git-status"; sleep 30; fi
exec /usr/bin/git "$@")");
  auto stuck = std::async(std::launch::async, [&] {
    return dispatch({{"brief", "go"}, {"agent", "claude"}, {"workdir", repo.native()},
                     {"__zorv_prepared_run_id", id}});
  });
  ASSERT_TRUE(testutil::eventually([&] { return fs::exists(fake_ / "git-status"); }, 20s));
  ASSERT_TRUE(backends::backend_cancel_cmd(id));
  const auto s = stuck.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(std::string(s.error().kind()), "config");
  EXPECT_TRUE(s.error().message().starts_with("git status --porcelain=v1 was cancelled. The detached worktree may "
                                              "remain at \""))
      << s.error().message();
  fs::remove(bin_ / "git");

  // A cancel that lands before a step (here before the first) stops that step.
  set_admission_consumer([](const Json& args, std::uint64_t, bool) -> std::expected<void, AppError> {
    backends::backend_cancel_cmd(backends::prepared_run_id(args));
    return {};
  });
  fs::remove(fake_ / "agent-ran");
  const auto early = dispatch({{"brief", "go"}, {"agent", "claude"}, {"workdir", repo.native()},
                               {"__zorv_prepared_run_id", id}});
  EXPECT_EQ(failure(early), "config: git rev-parse --show-toplevel was cancelled");
  EXPECT_FALSE(agent_ran());
}

// A dispatch whose process is killed while the agent works leaves its worktree and git's entry
// for it; the next start removes both, and the repository lists no worktree of it, not even a
// stale one. A finished dispatch's worktree is the user's and stays through a start.
TEST_F(Dispatch, AKilledDispatchLeavesNoWorktreeAfterTheNextStart) {
  const fs::path repo = make_repo("repo");
  const auto sweep = [] {
    (void)fsutil::retire_outside_scratch(fsutil::data_root());
    return fsutil::remove_retired_outside_scratch(fsutil::data_root());
  };
  const auto r = dispatch({{"brief", "go"}, {"agent", "claude"}, {"workdir", repo.native()}});
  ASSERT_TRUE(r) << failure(r);
  const fs::path handed_over = *r->worktree_path;
  EXPECT_EQ(sweep(), fsutil::OutsideScratchSweep{});
  EXPECT_TRUE(fs::exists(handed_over / "new.txt"));
  git(repo, {"worktree", "remove", "--force", handed_over.native()});

  write_tool(bin_ / "codex", R"(echo x > new.txt; echo $$ > "$ZORV_FAKE_DIR/agent.pid"; exec sleep 60)");
  const pid_t child = test::quiet_fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)dispatch({{"brief", "go"}, {"agent", "codex"}, {"workdir", repo.native()}});
    ::_exit(0);
  }
  pid_t agent = -1;
  ASSERT_TRUE(testutil::eventually([&] {
    std::ifstream in(fake_ / "agent.pid");
    return static_cast<bool>(in >> agent);
  }, 20s));
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The agent is the start-up kill's (its group's record); here it only must not hold the folder.
  ::kill(-agent, SIGKILL);
  ASSERT_EQ(worktrees().size(), 1u);
  ASSERT_NE(git(repo, {"worktree", "list", "--porcelain"}).find(worktrees().front().native()), std::string::npos);

  const fsutil::OutsideScratchSweep swept = sweep();
  EXPECT_EQ(swept.removed, 2u) << "the worktree and git's entry for it";
  EXPECT_EQ(swept.failed, 0u);
  EXPECT_TRUE(worktrees().empty());
  EXPECT_EQ(trimmed(git(repo, {"worktree", "list", "--porcelain"})),
            "worktree " + repo.native() + "\nHEAD " + trimmed(git(repo, {"rev-parse", "HEAD"})) + "\nbranch " +
                trimmed(git(repo, {"symbolic-ref", "HEAD"})));
  EXPECT_EQ(git(repo, {"worktree", "prune", "--dry-run", "--verbose"}), "");
  EXPECT_EQ(git(repo, {"status", "--porcelain=v1"}), "");
}

// A dispatch killed at each step around `git worktree add`: git's entry is recorded before git
// makes it, so after the next start the repository lists no worktree of the dispatch, not even a
// stale one, and the user's own worktrees stay as they were, the stale one whose folder the user
// removed included (a prune would drop it).
TEST_F(Dispatch, AKillAroundTheWorktreeAddLeavesNoEntryAndTouchesNoneOfTheUsers) {
  const fs::path repo = make_repo("repo");
  git(repo, {"worktree", "add", "-q", "--detach", (root() / "mine").native(), "HEAD"});
  git(repo, {"worktree", "add", "-q", "--detach", (root() / "gone").native(), "HEAD"});
  fs::remove_all(root() / "gone");
  const std::string before = git(repo, {"worktree", "list", "--porcelain"});
  ASSERT_NE(before.find("prunable"), std::string::npos) << before;
  const auto sweep = [] {
    (void)fsutil::retire_outside_scratch(fsutil::data_root());
    return fsutil::remove_retired_outside_scratch(fsutil::data_root());
  };
  // A git whose `worktree add` does `add` (the real git, or only the entry's folder, as a git
  // killed before it wrote the entry's files leaves it), notes its pid and hangs.
  const auto hanging_git = [&](const std::string& add) {
    write_tool(bin_ / "git", "if [ \"$1 $2\" = 'worktree add' ]; then " + add +
                                 "; echo $$ > \"$ZORV_FAKE_DIR/git.pid\"; exec sleep 600; fi\nexec /usr/bin/git \"$@\"");
  };
  struct Case {
    const char* name;
    const char* point;  // the fail point the dispatch is killed at, or none: killed while git hangs
    std::string add;
  };
  const std::vector<Case> cases = {
      {"the entry recorded, git not yet run", "dispatch.worktree_entry_recorded", ""},
      {"git made only the entry's folder", nullptr,
       "mkdir \"$(/usr/bin/git rev-parse --path-format=absolute --git-common-dir)/worktrees/$(basename \"$4\")\""},
      {"git made the whole worktree", nullptr, "/usr/bin/git \"$@\" || exit 1"},
      {"git done, nothing after it", "dispatch.worktree_added", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(bin_ / "git");
    fs::remove(fake_ / "git.pid");
    if (!c.point) hanging_git(c.add);
    const pid_t child = test::quiet_fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (c.point) failpoint::arm_crash_at_point(c.point, 1, failpoint::Kill::Signal);
      (void)dispatch({{"brief", "go"}, {"agent", "claude"}, {"workdir", repo.native()}});
      ::_exit(0);
    }
    pid_t hung = -1;
    if (!c.point) {
      ASSERT_TRUE(testutil::eventually([&] { return static_cast<bool>(std::ifstream(fake_ / "git.pid") >> hung); }, 20s));
      ::kill(child, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the dispatch was killed, not ended";
    // The hanging git is the start-up kill's (its group's record); here it only must not hold the folder.
    if (hung > 0) ::kill(-hung, SIGKILL);
    ASSERT_EQ(worktrees().size(), 1u);

    const fsutil::OutsideScratchSweep swept = sweep();
    EXPECT_EQ(swept.failed, 0u);
    EXPECT_EQ(swept.foreign, 0u);
    EXPECT_TRUE(worktrees().empty());
    EXPECT_EQ(git(repo, {"worktree", "list", "--porcelain"}), before);
    EXPECT_TRUE(fs::exists(root() / "mine" / "tracked.txt"));
  }
  fs::remove(bin_ / "git");
}

TEST_F(Dispatch, TwoDispatchesUnderOneRunIdTheSecondsFirstStepIsRefused) {
  const fs::path repo = make_repo("repo");
  const std::string id = "{5B0E8A1C-3F2D-4C6B-9A7E-1D2C3B4A5F62}";
  write_tool(bin_ / "claude", R"(touch "$ZORV_FAKE_DIR/agent-running"
while [ ! -e "$ZORV_FAKE_DIR/go" ]; do sleep 0.02; done; echo finished)");
  auto first = std::async(std::launch::async, [&] {
    return dispatch({{"brief", "go"}, {"agent", "claude"}, {"workdir", repo.native()}, {"__zorv_prepared_run_id", id}});
  });
  ASSERT_TRUE(testutil::eventually([&] { return fs::exists(fake_ / "agent-running"); }, 20s));
  const auto second =
      dispatch({{"brief", "go"}, {"agent", "claude"}, {"workdir", repo.native()}, {"__zorv_prepared_run_id", id}});
  EXPECT_EQ(failure(second), "config: git rev-parse --show-toplevel could not complete: request rejected (409): "
                             "Backend run id '" + id + "' is already active.");
  std::ofstream(fake_ / "go") << "";
  const auto r = first.get();
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ(r->run_id, id);
  EXPECT_EQ(r->stdout_tail, "finished\n");
}

TEST_F(Dispatch, TheAccountFencesTheDispatch) {
  const fs::path repo = make_repo("repo");
  const std::string refusal = account_boundary::kRefusal;
  // A stale generation refuses before anything runs.
  const auto stale = dispatch_coding_agent({{"brief", "go"}, {"agent", "claude"}, {"workdir", repo.native()}},
                                           account_boundary::generation() + 1);
  EXPECT_EQ(failure(stale), "config: " + refusal);
  EXPECT_FALSE(agent_ran());
  EXPECT_TRUE(worktrees().empty());

  // A generation that moves while the agent runs: the account error, wrapped with the worktree.
  write_tool(bin_ / "claude", R"(touch "$ZORV_FAKE_DIR/agent-running"; exec sleep 30)");
  const std::uint64_t generation = account_boundary::generation();
  auto done = std::async(std::launch::async, [&] {
    return dispatch_coding_agent({{"brief", "go"}, {"agent", "claude"}, {"workdir", repo.native()}}, generation);
  });
  ASSERT_TRUE(testutil::eventually([&] { return fs::exists(fake_ / "agent-running"); }, 20s));
  {
    const auto transition = account_boundary::begin_transition();
    ASSERT_TRUE(backends::terminate_runs_for_account_transition(transition.generation()));
  }
  const auto moved = done.get();
  ASSERT_FALSE(moved);
  ASSERT_EQ(worktrees().size(), 1u);
  EXPECT_EQ(moved.error().message(),
            refusal + ". The detached worktree may remain at \"" + worktrees().front().native() +
                "\". Recovery: " + cleanup_hint(repo.native(), worktrees().front().native()));
}

TEST_F(Dispatch, SecretsAreMaskedInTheReceiptAndInErrors) {
  const fs::path repo = make_repo("repo");
  ASSERT_TRUE(backends::set_pi_provider_key("zai", kZaiKey));
  write_tool(bin_ / "pi", "echo \"key $ZAI_API_KEY\"; echo \"shaped " + kShaped + "\" >&2");
  const auto r = dispatch({{"brief", "go"}, {"agent", "pi"}, {"workdir", repo.native()}});
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ(r->stdout_tail, "key " + account::mask_key(kZaiKey) + "\n");
  EXPECT_EQ(r->stderr_tail, "shaped [REDACTED]\n");

  // A key-shaped value in a git message.
  write_tool(bin_ / "git", "if [ \"$1\" = worktree ]; then echo \"fatal: token " + kShaped +
                               "\" >&2; exit 1; fi\nexec /usr/bin/git \"$@\"");
  const auto refused = dispatch({{"brief", "go"}, {"agent", "pi"}, {"workdir", repo.native()}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().find(kShaped), std::string::npos) << refused.error().message();
  EXPECT_NE(refused.error().message().find("exited Some(1): fatal: token [REDACTED])"), std::string::npos)
      << refused.error().message();
}

TEST_F(Dispatch, TheDefaultAdmissionRefusesEveryCallAndNothingStarts) {
  const fs::path repo = make_repo("repo");
  set_admission_consumer(nullptr);
  const auto r = dispatch({{"brief", "go"}, {"agent", "claude"}, {"workdir", repo.native()}});
  EXPECT_EQ(failure(r), "client: request rejected (403): " + std::string(kAdmissionRefusal));
  EXPECT_FALSE(agent_ran());
  EXPECT_TRUE(worktrees().empty());
}

}  // namespace
}  // namespace zorv::dispatch_agent
