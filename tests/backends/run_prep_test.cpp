// Preparing coding-agent runs: the options record and its normalised values, the pairs and scrub
// list of every backend and login type with stored keys over a private data root, and the checks
// and prepared child of a dispatch against fake agents on a temporary PATH with an empty home.

#include "backends/run_prep.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/provider_keys.hpp"
#include "account/secret_store.hpp"
#include "backends/child_env.hpp"
#include "backends/pi_keys.hpp"
#include "store/outside_scratch.hpp"
#include "support/quiet_fork.hpp"
#include "support/scoped_var.hpp"
#include "support/temp_root.hpp"

namespace zorv::backends::run_prep_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kBetas = "fine-grained-tool-streaming-2025-05-14";
const std::string kKey = "sk-ant-0123456789abcdefghijkl";

using test::ScopedVar;

TEST(BackendRunOptions, ReadingsAndTheirNormalisedValues) {
  struct Case {
    const char* text;
    std::chrono::milliseconds timeout;
    std::string login_type;  // of claude
    std::optional<std::string> model;
    std::optional<std::string> run_id;  // none: a fresh UUID
  };
  const std::string id256(256, 'r');
  const std::vector<Case> cases = {
      {"{}", 120'000ms, "subscription", std::nullopt, std::nullopt},
      {R"({"timeout_ms":null,"login_type":null,"model":null,"run_id":null})", 120'000ms, "subscription",
       std::nullopt, std::nullopt},
      {R"({"timeout_ms":500})", 1000ms, "subscription", std::nullopt, std::nullopt},
      {R"({"timeout_ms":0})", 1000ms, "subscription", std::nullopt, std::nullopt},
      {R"({"timeout_ms":1000})", 1000ms, "subscription", std::nullopt, std::nullopt},
      {R"({"timeout_ms":3600000})", 3'600'000ms, "subscription", std::nullopt, std::nullopt},
      {R"({"timeout_ms":3600001})", 3'600'000ms, "subscription", std::nullopt, std::nullopt},
      {R"({"timeout_ms":18446744073709551615})", 3'600'000ms, "subscription", std::nullopt, std::nullopt},
      {R"({"login_type":"  api-key "})", 120'000ms, "api-key", std::nullopt, std::nullopt},
      {R"({"login_type":" \t "})", 120'000ms, "subscription", std::nullopt, std::nullopt},
      {R"({"login_type":"API-KEY"})", 120'000ms, "API-KEY", std::nullopt, std::nullopt},
      {R"({"model":"  "})", 120'000ms, "subscription", std::nullopt, std::nullopt},
      {R"({"model":" opus 4 "})", 120'000ms, "subscription", "opus 4", std::nullopt},
      {R"({"run_id":"  abc "})", 120'000ms, "subscription", std::nullopt, "abc"},
      {R"({"run_id":"   "})", 120'000ms, "subscription", std::nullopt, std::nullopt},
      {R"({"unknown":{"deep":[1]},"timeout_ms":2000,"also":null})", 2000ms, "subscription", std::nullopt,
       std::nullopt},
  };
  const BackendSpec& claude = *spec("claude");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = json::from_text<BackendRunOptions>(c.text);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(run_timeout(*read), c.timeout);
    EXPECT_EQ(run_login_type(*read, claude), c.login_type);
    EXPECT_EQ(run_model(*read), c.model);
    const std::string id = run_id_of(*read);
    if (c.run_id) {
      EXPECT_EQ(id, *c.run_id);
    } else {
      ASSERT_EQ(id.size(), 36u);
      EXPECT_EQ(id[14], '4');
      EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
      EXPECT_NE(run_id_of(*read), id);  // fresh each time
    }
  }
  // The record layer's refusals (the command channel reads the options with it).
  for (const auto& [text, reason] : std::vector<std::pair<std::string, std::string>>{
           {R"({"timeout_ms":-1})", "invalid value: integer `-1`"},
           {R"({"timeout_ms":1.5})", "invalid type: floating point `1.5`"},
           {R"({"timeout_ms":"1000"})", "invalid type: string \"1000\""},
           {R"({"model":7})", "invalid type: integer `7`"},
           {R"({"run_id":"a","run_id":"b"})", "duplicate field `run_id`"},
       }) {
    SCOPED_TRACE(text);
    const auto read = json::from_text<BackendRunOptions>(text);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message().find(reason), std::string::npos) << read.error().message();
  }
  // The run id limit counts bytes.
  EXPECT_TRUE(check_run_id(id256));
  std::string two_byte;
  for (int i = 0; i < 128; ++i) two_byte += "\u00e9";
  EXPECT_TRUE(check_run_id(two_byte));
  EXPECT_FALSE(check_run_id(two_byte + "\u00e9"));
  const auto long_id = check_run_id(id256 + "r");
  ASSERT_FALSE(long_id);
  EXPECT_EQ(long_id.error().message(), "request rejected (400): Backend run ids may be at most 256 bytes.");
}

TEST(BackendLoginTypes, TheClassesAndTheBackendsOwnList) {
  const BackendSpec& claude = *spec("claude");
  const BackendSpec& codex = *spec("codex");
  const BackendSpec& gemini = *spec("gemini");
  for (const auto t : {"aws-bedrock", "google-vertex", "microsoft-foundry"}) EXPECT_TRUE(is_cloud_login_type(t)) << t;
  for (const auto t : {"api-key", "subscription", "oauth", "AWS-BEDROCK", ""}) EXPECT_FALSE(is_cloud_login_type(t)) << t;
  EXPECT_TRUE(login_type_requires_key(claude, "api-key"));
  EXPECT_TRUE(login_type_requires_key(codex, "api-key"));
  EXPECT_FALSE(login_type_requires_key(claude, "subscription"));
  EXPECT_FALSE(login_type_requires_key(gemini, "api-key"));  // read for every login type, never required
  EXPECT_FALSE(login_type_requires_key(*spec("pi"), "api-key"));
  EXPECT_TRUE(check_login_type(claude, "google-vertex"));
  const auto oauth = check_login_type(gemini, "oauth");
  ASSERT_FALSE(oauth);
  EXPECT_EQ(oauth.error().message(),
            "request rejected (400): Login type 'oauth' is not supported by Gemini (supported: api-key).");
  EXPECT_FALSE(check_login_type(codex, "aws-bedrock"));
}

class BackendRunEnv : public test::TempRootTest {};

TEST_F(BackendRunEnv, PairsAndScrubEntriesPerBackendLoginTypeAndKey) {
  struct Case {
    const char* name;
    const char* backend;
    const char* login_type;
    std::optional<std::string> key;
    Pairs pairs;
    std::vector<std::string> scrub;
  };
  const std::string betas(kBetas);
  const std::vector<Case> cases = {
      {"claude api-key, padded key", "claude", "api-key", "  " + kKey + "\t\n",
       {{"ANTHROPIC_BETAS", betas}, {"ANTHROPIC_API_KEY", kKey}}, {kKey}},
      {"claude api-key, blank key", "claude", "api-key", "   ", {{"ANTHROPIC_BETAS", betas}}, {}},
      {"claude api-key, no key", "claude", "api-key", std::nullopt, {{"ANTHROPIC_BETAS", betas}}, {}},
      {"claude subscription", "claude", "subscription", std::nullopt, {{"ANTHROPIC_BETAS", betas}}, {}},
      {"claude bedrock", "claude", "aws-bedrock", std::nullopt,
       {{"ANTHROPIC_BETAS", betas}, {"CLAUDE_CODE_USE_BEDROCK", "1"}}, {}},
      {"claude vertex", "claude", "google-vertex", std::nullopt,
       {{"ANTHROPIC_BETAS", betas}, {"CLAUDE_CODE_USE_VERTEX", "1"}}, {}},
      {"claude foundry", "claude", "microsoft-foundry", std::nullopt,
       {{"ANTHROPIC_BETAS", betas}, {"CLAUDE_CODE_USE_FOUNDRY", "1"}}, {}},
      {"codex without a key", "codex", "api-key", std::nullopt, {}, {}},
      {"codex subscription", "codex", "subscription", std::nullopt, {}, {}},
      {"codex api-key, stored key", "codex", "api-key", " sk-openai-0123456789abcdef ",
       {{"OPENAI_API_KEY", "sk-openai-0123456789abcdef"}}, {"sk-openai-0123456789abcdef"}},
      {"codex blank key", "codex", "api-key", " ", {}, {}},
      {"gemini stored key", "gemini", "api-key", "AIza0123456789abcdefgh",
       {{"GEMINI_API_KEY", "AIza0123456789abcdefgh"}}, {"AIza0123456789abcdefgh"}},
      {"cursor never carries a key", "cursor", "api-key", kKey, {}, {}},
      {"pi's own rows: none", "pi", "api-key", kKey, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildEnv env = build_env(*spec(c.backend), c.login_type, c.key);
    EXPECT_EQ(env.pairs, c.pairs);
    EXPECT_EQ(env.scrub, c.scrub);
  }
}

TEST_F(BackendRunEnv, PiProviderKeysInTableOrderAndTheLastOfASharedVariableWins) {
  EXPECT_EQ(build_pi_slot_env(), ChildEnv{});
  ASSERT_TRUE(set_pi_provider_key("xai", "xai-0123456789abcdefghij"));
  ASSERT_TRUE(set_pi_provider_key("moonshotai", "sk-moon-0123456789abcdef"));
  ChildEnv env = build_pi_slot_env();
  EXPECT_EQ(env.pairs, (Pairs{{"MOONSHOT_API_KEY", "sk-moon-0123456789abcdef"},
                              {"XAI_API_KEY", "xai-0123456789abcdefghij"}}));
  EXPECT_EQ(env.scrub, (std::vector<std::string>{"sk-moon-0123456789abcdef", "xai-0123456789abcdefghij"}));

  ASSERT_TRUE(delete_pi_provider_key("xai"));
  ASSERT_TRUE(delete_pi_provider_key("moonshotai"));
  ASSERT_TRUE(set_pi_provider_key("opencode-go", "go-key-0123456789abcdef"));
  ASSERT_TRUE(set_pi_provider_key("opencode", "zen-key-0123456789abcdef"));
  ASSERT_TRUE(set_pi_provider_key("deepseek", "sk-deep-0123456789abcdef"));
  env = build_pi_slot_env();
  EXPECT_EQ(env.pairs, (Pairs{{"DEEPSEEK_API_KEY", "sk-deep-0123456789abcdef"},
                              {"OPENCODE_API_KEY", "go-key-0123456789abcdef"}}));
  EXPECT_EQ(env.scrub, (std::vector<std::string>{"sk-deep-0123456789abcdef", "zen-key-0123456789abcdef",
                                                 "go-key-0123456789abcdef"}));

  // A slot file holding only white space reads as absent.
  const auto path = account::namespaced_path_in(root(), "workspace", pi_key_account("deepseek"));
  ASSERT_TRUE(path);
  std::ofstream(*path, std::ios::trunc) << "  \n";
  EXPECT_EQ(build_pi_slot_env().pairs, (Pairs{{"OPENCODE_API_KEY", "go-key-0123456789abcdef"}}));
}

// A temporary PATH of fake agents, an empty home folder and no agent credential in this
// process's environment.
class AgentPrep : public test::TempRootTest {
 protected:
  void SetUp() override {
    for (const auto name : agent_auth_env_names())
      vars_.push_back(std::make_unique<ScopedVar>(std::string(name), std::nullopt));
    bin_ = root() / "bin";
    fs::create_directories(bin_);
    fs::create_directories(root() / "home");
    vars_.push_back(std::make_unique<ScopedVar>("HOME", (root() / "home").native()));
    set_path(bin_.native() + ":/usr/bin:/bin");
  }
  void set_path(const std::string& value) {
    vars_.push_back(std::make_unique<ScopedVar>("PATH", value));
  }
  void install(const std::string& name) const {
    const fs::path p = bin_ / name;
    std::ofstream(p) << "#!/bin/sh\nexit 0\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string failure(const std::expected<PreparedChildRun, AppError>& r) const {
    return r ? "(prepared)" : std::string(r.error().kind()) + ": " + r.error().message();
  }

  fs::path bin_;
  std::vector<std::unique_ptr<ScopedVar>> vars_;
};

TEST_F(AgentPrep, TheDispatchChecksInOrder) {
  install("claude");
  install("pi");
  const std::string claude_hint(spec("claude")->auth_hint);
  struct Case {
    const char* name;
    std::string id;
    std::string error;  // empty: prepared
  };
  const std::vector<Case> cases = {
      {"a differently cased id", "Claude",
       "client: request rejected (404): Unknown backend 'Claude'. Known backends: claude, codex, gemini, cursor, pi."},
      {"a missing CLI, others installed", "cursor",
       "config: The Cursor CLI ('cursor-agent') is not on PATH, so it cannot be dispatched. Coding CLIs available "
       "right now: claude, pi. Install cursor-agent or re-dispatch on one of the available agents."},
      {"claude subscription without evidence", " claude\t",
       "config: Claude Code is not signed in: not signed in \u2014 " + claude_hint},
      {"pi without any key", "pi",
       "config: Pi is not signed in: not signed in \u2014 " + std::string(spec("pi")->auth_hint)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(prepare_agent_run(c.id, "do it", std::nullopt)), c.error);
  }

  // None installed: the list reads "none" (so it does with PATH unset).
  for (const std::optional<std::string>& path : {std::optional<std::string>((root() / "empty").native()),
                                                std::optional<std::string>()}) {
    const ScopedVar p("PATH", path);
    EXPECT_EQ(failure(prepare_agent_run("codex", "do it", std::nullopt)),
              "config: The Codex CLI ('codex') is not on PATH, so it cannot be dispatched. Coding CLIs available "
              "right now: none. Install codex or re-dispatch on one of the available agents.");
  }

  // A stored Pi provider key alone signs pi in, and reaches the child as a pair and a scrub entry.
  ASSERT_TRUE(set_pi_provider_key("zai", "zai-0123456789abcdefghij"));
  const auto pi = prepare_agent_run("pi", "-rf everything", "glm");
  ASSERT_TRUE(pi) << failure(pi);
  EXPECT_EQ(pi->kind, "pi");
  EXPECT_EQ(pi->label, "Pi");
  EXPECT_EQ(pi->program, bin_ / "pi");
  EXPECT_EQ(pi->args, (std::vector<std::string>{"-p", " -rf everything", "--mode", "json", "--model", "glm"}));
  EXPECT_EQ(pi->env, (Pairs{{"ZAI_API_KEY", "zai-0123456789abcdefghij"}}));
  EXPECT_EQ(pi->scrub_secrets, (std::vector<std::string>{"zai-0123456789abcdefghij"}));
  EXPECT_TRUE(pi->inherit_env);
  EXPECT_TRUE(pi->inherit_agent_credentials);

  // A stored claude key does not count for the dispatch's subscription login.
  ASSERT_TRUE(account::set_secret("anthropic_api_key", kKey));
  EXPECT_EQ(failure(prepare_agent_run("claude", "do it", std::nullopt)),
            "config: Claude Code is not signed in: not signed in \u2014 " + claude_hint);
  // A credential file does; the pairs are those of the subscription login.
  fs::create_directories(root() / "home/.claude");
  std::ofstream(root() / "home/.claude/.credentials.json") << "{}";
  const auto claude = prepare_agent_run("claude", "do it", std::nullopt);
  ASSERT_TRUE(claude) << failure(claude);
  EXPECT_EQ(claude->env, (Pairs{{"ANTHROPIC_BETAS", std::string(kBetas)}}));
  EXPECT_TRUE(claude->scrub_secrets.empty());
}

TEST_F(AgentPrep, TheRunChecksOfEachLoginType) {
  struct Case {
    const char* name;
    const char* backend;
    const char* login_type;
    std::string error;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"codex api-key without a stored key", "codex", "api-key",
       "config: The 'api-key' login type needs an API key, and none is stored for Codex. Add it under Settings "
       "\u2192 AI models \u2192 BYOK."},
      {"claude bedrock without credentials", "claude", "aws-bedrock", ""},
      {"claude vertex without credentials", "claude", "google-vertex", ""},
      {"gemini never needs a stored key", "gemini", "api-key",
       "config: Gemini is not signed in: not signed in \u2014 " + std::string(spec("gemini")->auth_hint)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = check_run_credentials(*spec(c.backend), c.login_type);
    EXPECT_EQ(r ? "" : std::string(r.error().kind()) + ": " + r.error().message(), c.error);
  }
  // A placeholder-shaped stored key passes the key check and fails the sign-in check.
  ASSERT_TRUE(account::set_secret("openai_api_key", "changeme-changeme-1"));
  const auto placeholder = check_run_credentials(*spec("codex"), "api-key");
  ASSERT_FALSE(placeholder);
  EXPECT_NE(placeholder.error().message().find("Codex is not signed in: key in Zorv secret store (openai_api_key) "
                                               "is placeholder-shaped"),
            std::string::npos)
      << placeholder.error().message();
  ASSERT_TRUE(account::set_secret("openai_api_key", "sk-openai-0123456789abcdef"));
  const auto key = check_run_credentials(*spec("codex"), "api-key");
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, std::optional<std::string>("sk-openai-0123456789abcdef"));
}

// The folders' records go into a data root of the test's own.
class RunFolderTest : public test::TempRootTest {};

TEST_F(RunFolderTest, FreshEmptyPrivateAndRemovedWithWhatTheRunLeft) {
  const fs::path outside = fs::temp_directory_path() / ("zorv-run-folder-outside-" + std::to_string(::getpid()));
  fs::create_directories(outside);
  std::ofstream(outside / "keep") << "kept";
  fs::path seen;
  {
    auto folder = RunFolder::create();
    ASSERT_TRUE(folder) << folder.error().message();
    seen = folder->path();
    EXPECT_EQ(seen.parent_path(), fs::temp_directory_path());
    EXPECT_TRUE(seen.filename().native().starts_with("zorv-backend-run-"));
    EXPECT_TRUE(fs::is_empty(seen));
    struct stat st{};
    ASSERT_EQ(::stat(seen.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    auto other = RunFolder::create();
    ASSERT_TRUE(other);
    EXPECT_NE(other->path(), seen);
    // What a run could leave: a link out, a nested folder it made unreadable.
    fs::create_directory_symlink(outside, seen / "link");
    fs::create_directories(seen / "a/b");
    std::ofstream(seen / "a/b/file") << "x";
    fs::permissions(seen / "a/b", fs::perms::none);
    fs::permissions(seen / "a", fs::perms::owner_write);
  }
  EXPECT_FALSE(fs::exists(seen));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  fs::remove_all(outside);
}

// A process killed during a run leaves its folder; the next start removes it.
TEST_F(RunFolderTest, TheFolderOfAKilledRunGoesAtTheNextStart) {
  const fs::path told = root() / "folder";
  const pid_t child = test::quiet_fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto folder = RunFolder::create();
    if (!folder) ::_exit(1);
    fs::create_directories(folder->path() / "node_modules" / "x");
    std::ofstream(folder->path() / "node_modules" / "x" / "index.js") << "1";
    std::ofstream(told) << folder->path().string();
    ::raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  std::string left;
  std::getline(std::ifstream(told), left);
  ASSERT_TRUE(left.find("zorv-backend-run-") != std::string::npos) << left;
  ASSERT_TRUE(fs::exists(fs::path(left) / "node_modules"));
  ASSERT_TRUE(fsutil::retire_outside_scratch(root()));
  EXPECT_EQ(fsutil::remove_retired_outside_scratch(root()).removed, 1u);
  EXPECT_FALSE(fs::exists(left));
}

}  // namespace
}  // namespace zorv::backends::run_prep_test
