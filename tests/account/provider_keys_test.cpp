// Keys on the machine: shape and mask, the extractors, the guarded file read, the scan over a
// fixture home with a scripted environment, the candidate registry and adoption, and the
// automatic import of a never-bound installation.
#include "account/provider_keys.hpp"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "account/secret_store.hpp"
#include "core/log.hpp"
#include "store/account_boundary.hpp"
#include "store/identity.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::account {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::slurp;
using test::spit;

constexpr std::uint64_t kScanGen = 5;
constexpr std::string_view kOpenAiKey = "sk-openai-AAAA0000BBBB1111";
constexpr std::string_view kAnthropicKey = "sk-ant-CCCC2222DDDD3333";

// ---------------------------------------------------------------------------------------------
// Shape and mask

TEST(KeyShape, Table) {
  struct Case {
    std::string text;
    bool key;
  };
  const Case cases[] = {
      {"abcdefghijklmno", false},               // 15 bytes
      {"abcdefghijklmnop", true},               // 16 bytes
      {"  abcdefghijklmnop \n", true},          // trimmed first
      {"sk-YOUR-key-goes-here-0000", false},    // placeholder words in any case
      {"sk-xXx-0123456789abcdef", false},
      {"sk-ChangeMe-0123456789", false},
      {"PLACEHOLDER-0123456789", false},
      {"sk-0123456789\tabcdef", false},         // tab inside
      {"sk-0123456789\u00a0abcdef", false},     // no-break space inside
      {"sk-0123456789 abcdef", false},
      {"#sk-0123456789abcdef", false},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", true},  // 16 bytes, 8 characters
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_key(c.text), c.key) << c.text;
}

TEST(KeyMask, CountsCharactersNotBytes) {
  EXPECT_EQ(mask_key("0123456789"), "\u2026");
  EXPECT_EQ(mask_key(" 0123456789a "), "012345\u2026789a");
  EXPECT_EQ(mask_key("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"), "\u2026");
  EXPECT_EQ(mask_key("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9xyzw\u00e9"),
            "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u2026yzw\u00e9");
}

// ---------------------------------------------------------------------------------------------
// Extractors

TEST(Extractors, ProfileExports) {
  const auto map = extract_profile_exports(
      "# comment\r\n"
      "export OPENAI_API_KEY=\"sk-quoted\" # my key\r\n"
      "ANTHROPIC_API_KEY='unclosed\n"
      "export 1BAD=sk-digit\n"
      "export   XAI_API_KEY=plain-value # trailing comment\n"
      "GOOGLE_API_KEY=first\n"
      "GOOGLE_API_KEY=second\n"
      "EMPTY=\n"
      "BAD-NAME=x\n"
      "no equals here\n");
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"GOOGLE_API_KEY", "second"},
                                                      {"OPENAI_API_KEY", "sk-quoted"},
                                                      {"XAI_API_KEY", "plain-value"}}));
}

TEST(Extractors, TomlAndYaml) {
  struct Case {
    std::string text;
    std::optional<std::string> toml;
  };
  const Case toml_cases[] = {
      {"openai_api_key = sk-plain # note", "sk-plain"},
      {"openai_api_key = \"sk-unclosed rest", "sk-unclosed rest"},
      {"openai_api_key = 'single' trailing", "single"},
      {"[profile.x]\nopenai_api_key=\"in-section\"", "in-section"},
      {"openai_api_key = \"\"\nopenai_api_key = later", "later"},
      {"# openai_api_key = commented", std::nullopt},
      {"openai_api_key_2 = other", std::nullopt},
  };
  for (const auto& c : toml_cases)
    EXPECT_EQ(extract_toml_value(c.text, "openai_api_key"), c.toml) << c.text;
  EXPECT_EQ(extract_yaml_value("openai-api-key: sk-yaml # c", "openai-api-key"), "sk-yaml");
  // A YAML line starting with "[" is examined; in TOML it is a section header.
  EXPECT_EQ(extract_yaml_value("[k: v", "[k"), "v");
  EXPECT_EQ(extract_toml_value("[k = v", "[k"), std::nullopt);
  EXPECT_EQ(extract_raw_key("\n# note\n  sk-raw  \nsecond"), "sk-raw");
}

TEST(Extractors, JsonLeafMustBeANonEmptyString) {
  const std::vector<std::string> path{"env", "K"};
  struct Case {
    std::string text;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {R"({"env":{"K":"sk-json"}})", "sk-json"}, {R"({"env":{"K":12}})", std::nullopt},
      {R"({"env":{"K":""}})", std::nullopt},     {R"({"env":{"K":{}}})", std::nullopt},
      {R"({"env":"K"})", std::nullopt},          {R"({"env":{"K":"x"})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_json_field(c.text, path), c.value) << c.text;
}

// ---------------------------------------------------------------------------------------------
// Fixture: a home folder under the data root and a scripted environment.

class MachineKeys : public test::TempRootTest {
 protected:
  MachineKeys() {
    home = root() / "home";
    fs::create_directories(home);
    env_vars["HOME"] = home.string();
    set_environment_lookup([this](std::string_view name) -> std::optional<std::string> {
      auto it = env_vars.find(std::string(name));
      if (it == env_vars.end()) return std::nullopt;
      return it->second;
    });
    account_boundary::set_generation_for_testing(kScanGen);
    workspace::install_settings_services();
  }
  ~MachineKeys() override {
    set_environment_lookup({});
    set_random_source_for_testing({});
  }

  void put(std::string_view relative, std::string_view text) { spit(home / relative, text); }
  EnvLookup env() const { return environment_lookup(); }
  std::optional<std::string> stored(std::string_view account) const {
    auto r = get_secret_ns_in(root(), kWorkspaceNamespace, account);
    return r ? *r : std::nullopt;
  }
  static std::vector<std::string> labels(const std::vector<FoundEntry>& found) {
    std::vector<std::string> out;
    for (const auto& f : found) out.push_back(f.provider + "@" + f.label);
    return out;
  }
  std::vector<KeyCandidate> scan(std::optional<std::string_view> provider = std::nullopt) {
    auto rows = scan_provider_keys(provider, kScanGen);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<KeyCandidate>{};
  }
  static const KeyCandidate* row_of(const std::vector<KeyCandidate>& rows, std::string_view label) {
    for (const auto& r : rows)
      if (r.source == label) return &r;
    return nullptr;
  }

  fs::path home;
  std::map<std::string, std::string> env_vars;
};

TEST_F(MachineKeys, SafeReadTakesExactlyTheLimitAndGuardsThePath) {
  put("exact", std::string(kMaxScanFileBytes, 'a'));
  put("over", std::string(kMaxScanFileBytes + 1, 'a'));
  EXPECT_EQ(safe_read(home, home / "exact")->size(), kMaxScanFileBytes);
  EXPECT_FALSE(safe_read(home, home / "over"));

  spit(root() / "outside", "sk-outside-0123456789");
  put("Documents/key", "sk-documents-0123456789");
  fs::create_directories(home / ".config/openai");
  fs::create_symlink(root() / "outside", home / ".config/openai/api_key");
  fs::create_symlink(home / "Documents/key", home / "docs-link");
  EXPECT_FALSE(safe_read(home, home / ".config/openai/api_key"));
  EXPECT_FALSE(safe_read(home, home / "docs-link"));
  EXPECT_FALSE(safe_read(home, home / "Documents/key"));

  put("latin1", "sk-\xe9-0123456789abc");
  EXPECT_FALSE(safe_read(home, home / "latin1"));
  fs::create_directories(home / "folder");
  EXPECT_FALSE(safe_read(home, home / "folder"));
  EXPECT_FALSE(safe_read(home, home / "missing"));
  // A link inside the home to a file inside the home is read.
  fs::create_symlink(home / "exact", home / "inner-link");
  EXPECT_TRUE(safe_read(home, home / "inner-link"));
}

TEST_F(MachineKeys, ScanOrderIsEnvironmentThenShellFilesThenTargetsFirstSourceWins) {
  env_vars["OPENAI_API_KEY"] = std::string(kOpenAiKey);
  env_vars["ANTHROPIC_API_KEY"] = std::string(kOpenAiKey);  // same key, other provider
  env_vars["XAI_API_KEY"] = "your-xai-key-here-please";
  put(".zshrc", "export DEEPSEEK_API_KEY=sk-deepseek-0123456789\n");
  put(".bashrc", "export DEEPSEEK_API_KEY=sk-deepseek-0123456789\n"
                 "export MISTRAL_API_KEY=mistral-0123456789abcdef\n");
  put(".codex/config.toml", "openai_api_key = \"" + std::string(kOpenAiKey) + "\"\n");
  put(".claude/settings.json",
      Json{{"env", {{"GEMINI_API_KEY", "AIza-gemini-0123456789"}}}}.dump());
  put(".local/share/opencode/auth.json",
      Json{{"zai-coding-plan", {{"key", "zai-0123456789abcdef"}}}}.dump());
  put(".aider.conf.yml", "anthropic-api-key: " + std::string(kAnthropicKey) + "\n");

  const auto found = scan_with(home, env(), std::nullopt);
  EXPECT_EQ(labels(found),
            (std::vector<std::string>{
                "openai@env:OPENAI_API_KEY", "anthropic@env:ANTHROPIC_API_KEY",
                "deepseek@~/.zshrc", "mistral@~/.bashrc", "google@~/.claude/settings.json",
                "zhipu@~/.local/share/opencode/auth.json", "anthropic@~/.aider.conf.yml"}));
  EXPECT_EQ(found[0].masked, "sk-ope\u20261111");
  EXPECT_EQ(found[0].source, (ScanSource{SourceKind::Env, {}, "OPENAI_API_KEY", {}}));
  EXPECT_EQ(found[3].source,
            (ScanSource{SourceKind::ProfileExport, home / ".bashrc", "MISTRAL_API_KEY", {}}));

  EXPECT_EQ(labels(scan_with(home, env(), "anthropic")),
            (std::vector<std::string>{"anthropic@env:ANTHROPIC_API_KEY",
                                      "anthropic@~/.aider.conf.yml"}));
  for (const auto& f : found)
    EXPECT_EQ(read_scan_source(home, f.source, env()).has_value(), true) << f.label;
}

TEST_F(MachineKeys, NoRawKeyInAnyAnswerOrLogLine) {
  env_vars["OPENAI_API_KEY"] = std::string(kOpenAiKey);
  put(".aider.conf.yml", "anthropic-api-key: " + std::string(kAnthropicKey) + "\n");
  // Every logger at trace level into one buffer (a first round creates the loggers it uses).
  {
    auto warm = scan();
    ASSERT_EQ(warm.size(), 2u);
    ASSERT_TRUE(adopt_provider_key(warm[1].candidate_id, "anthropic", kScanGen));
    ASSERT_TRUE(delete_secret("anthropic_api_key"));
  }
  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  (void)log::logger("zorv_lib");
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
    l->sinks().push_back(sink);
    l->set_level(spdlog::level::trace);
  });
  struct Restore {
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink;
    ~Restore() {
      spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
        auto& sinks = l->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
        l->set_level(spdlog::level::err);
      });
    }
  } restore{sink};
  const auto rows = scan();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) {
    for (const std::string& field : {r.candidate_id, r.provider, r.source, r.masked}) {
      EXPECT_EQ(field.find(kOpenAiKey), std::string::npos);
      EXPECT_EQ(field.find(kAnthropicKey), std::string::npos);
    }
    EXPECT_EQ(r.candidate_id.size(), 32u);
    EXPECT_EQ(r.candidate_id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(r.kind, "key");
  }
  auto adopted = adopt_provider_key(rows[1].candidate_id, "anthropic", kScanGen);
  ASSERT_TRUE(adopted) << adopted.error().message();
  EXPECT_EQ(adopted->masked, mask_key(kAnthropicKey));
  EXPECT_EQ(adopted->source, "~/.aider.conf.yml");
  EXPECT_EQ(stored("anthropic_api_key"), std::string(kAnthropicKey));
  const std::string logged = captured.str();
  EXPECT_EQ(logged.find(kOpenAiKey), std::string::npos);
  EXPECT_EQ(logged.find(kAnthropicKey), std::string::npos);
}

TEST_F(MachineKeys, CandidatesExpire) {
  env_vars["OPENAI_API_KEY"] = std::string(kOpenAiKey);
  env_vars["ANTHROPIC_API_KEY"] = std::string(kAnthropicKey);
  put(".codex/auth.json", Json{{"tokens", {{"access_token", "chatgpt"}}}}.dump());
  auto expired = [&](const std::string& id, std::string_view provider) {
    auto r = adopt_provider_key(id, provider, kScanGen);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "request rejected (404): " + std::string(kCandidateExpired));
  };

  auto first = scan();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[2].kind, "hint");
  EXPECT_EQ(first[2].note, std::string(kCodexSigninHint));
  EXPECT_EQ(first[2].masked, "\u2022\u2022\u2022");
  expired(first[2].candidate_id, "openai");  // a hint is not adoptable

  ASSERT_TRUE(adopt_provider_key(first[0].candidate_id, "openai", kScanGen));
  expired(first[0].candidate_id, "openai");  // consumed

  // A filtered scan ends every earlier candidate, also of the other providers.
  auto filtered = scan("anthropic");
  ASSERT_EQ(filtered.size(), 1u);  // no ChatGPT hint for another provider
  expired(first[1].candidate_id, "anthropic");

  // The wrong provider consumes the candidate.
  auto wrong = adopt_provider_key(filtered[0].candidate_id, "openai", kScanGen);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "request rejected (400): " + std::string(kCandidateOtherProvider));
  expired(filtered[0].candidate_id, "anthropic");

  // A candidate of another generation.
  auto again = scan("openai");
  ASSERT_EQ(again.size(), 2u);  // the key and the hint
  account_boundary::set_generation_for_testing(kScanGen + 1);
  auto other = adopt_provider_key(again[0].candidate_id, "openai", kScanGen + 1);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "request rejected (409): " + std::string(kCandidateOtherAccount));
}

TEST_F(MachineKeys, AnEditedSourceNamesTheLabel) {
  put(".config/anthropic/api_key", std::string(kAnthropicKey) + "\n");
  auto rows = scan();
  ASSERT_EQ(rows.size(), 1u);
  put(".config/anthropic/api_key", "sk-ant-your-key-here-000\n");
  auto r = adopt_provider_key(rows[0].candidate_id, "anthropic", kScanGen);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "request rejected (404): No key found at ~/.config/anthropic/api_key anymore \u2014 "
            "it may have been edited or removed.");
  EXPECT_FALSE(stored("anthropic_api_key"));
}

TEST_F(MachineKeys, OpenRouterAdoptionRecordsTheLocalFingerprintOthersAPlainWrite) {
  const std::string key = "sk-or-v1-0123456789abcdef";
  env_vars["OPENROUTER_API_KEY"] = key;
  env_vars["OPENAI_API_KEY"] = std::string(kOpenAiKey);
  auto rows = scan();
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_TRUE(adopt_provider_key(rows[0].candidate_id, "openrouter", kScanGen));
  ASSERT_TRUE(adopt_provider_key(rows[1].candidate_id, "openai", kScanGen));
  EXPECT_EQ(stored("openrouter_api_key"), key);
  EXPECT_EQ(stored("openai_api_key"), std::string(kOpenAiKey));
  const auto settings = Json::parse(slurp(workspace::settings_file_path()));
  const auto sources = settings.at("provider_key_sources");
  ASSERT_TRUE(sources.is_object()) << settings.dump();
  bool local_recorded = false;
  for (const auto& [scope, by_provider] : sources.items()) {
    if (by_provider.contains("openrouter"))
      local_recorded = is_local_openrouter_source(by_provider.at("openrouter").get<std::string>(),
                                                  std::nullopt, key);
    EXPECT_FALSE(by_provider.contains("openai")) << scope;
  }
  EXPECT_TRUE(local_recorded) << sources.dump();
}

TEST_F(MachineKeys, FailingRandomSourceEndsTheScanAndRegistersNothing) {
  env_vars["OPENAI_API_KEY"] = std::string(kOpenAiKey);
  auto before = scan();
  ASSERT_EQ(before.size(), 1u);
  set_random_source_for_testing([](std::span<unsigned char>) { return false; });
  auto failed = scan_provider_keys(std::nullopt, kScanGen);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), kCsprngUnavailable);
  set_random_source_for_testing({});
  // The earlier scan's candidate is still there.
  EXPECT_TRUE(adopt_provider_key(before[0].candidate_id, "openai", kScanGen));
}

TEST_F(MachineKeys, NoHomeDirectoryWhenHomeIsRelativeFallsBackToThePasswordEntry) {
  env_vars["HOME"] = "relative/home";
  const auto h = home_directory(env());
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->is_absolute());
  EXPECT_NE(*h, fs::path("relative/home"));
}

TEST_F(MachineKeys, PersonalKeyWriteKnowsTheTenProviders) {
  auto r = write_personal_provider_key("OpenAI", std::string(kOpenAiKey));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "request rejected (400): Unknown provider 'OpenAI'");
  EXPECT_TRUE(write_personal_provider_key("fireworks", std::string(kOpenAiKey)));
  EXPECT_EQ(stored("fireworks_api_key"), std::string(kOpenAiKey));
}

// ---------------------------------------------------------------------------------------------
// Automatic import

TEST_F(MachineKeys, AutomaticImportTable) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    bool allowed;
  };
  const fs::path settings = root() / "settings.json";
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}, true},
      {"owner", [](const fs::path&) { ASSERT_TRUE(identity::set_local_account_owner("u1")); },
       false},
      {"session",
       [](const fs::path& r) {
         ASSERT_TRUE(set_secret_ns_in(r, kWorkspaceNamespace, "zorv_session", "{}"));
       },
       false},
      {"unparsable", [&](const fs::path&) { spit(settings, "{not json"); }, false},
      {"blank user", [&](const fs::path&) { spit(settings, R"({"user_id":"   "})"); }, true},
      {"sync token", [&](const fs::path&) { spit(settings, R"({"sync_token":"t"})"); }, false},
      {"session token",
       [&](const fs::path&) { spit(settings, R"({"sync_session_token":"t"})"); }, false},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove_all(root() / ".secrets", ec);
    fs::remove(settings, ec);
    ASSERT_TRUE(identity::set_local_account_owner(""));
    c.arrange(root());
    EXPECT_EQ(automatic_provider_import_allowed(), c.allowed) << c.name;
  }
}

TEST_F(MachineKeys, SeedingTakesTheFirstSourcePerProviderOnly) {
  put(".config/openai/api_key", std::string(kOpenAiKey));
  put(".openai/api_key", "sk-openai-second-0123456789");
  put(".config/anthropic/api_key", std::string(kAnthropicKey));
  ASSERT_TRUE(set_secret_ns_in(root(), kWorkspaceNamespace, "anthropic_api_key", "kept-key"));
  // The first OpenAI source (the variable) is gone when it is read again: the later OpenAI
  // files are not used in its place.
  int reads = 0;
  set_environment_lookup([&](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return home.string();
    if (name == "OPENAI_API_KEY") {
      if (reads++ == 0) return "sk-openai-env-0123456789";
      return std::nullopt;
    }
    return std::nullopt;
  });
  EXPECT_EQ(seed_missing_provider_keys(), 0u);
  EXPECT_FALSE(stored("openai_api_key"));
  EXPECT_EQ(stored("anthropic_api_key"), "kept-key");

  set_environment_lookup([&](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return home.string();
    return std::nullopt;
  });
  EXPECT_EQ(seed_missing_provider_keys(), 1u);
  EXPECT_EQ(stored("openai_api_key"), std::string(kOpenAiKey));

  ASSERT_TRUE(delete_secret("openai_api_key"));
  ASSERT_TRUE(identity::set_local_account_owner("u1"));
  EXPECT_EQ(seed_missing_provider_keys(), 0u);
  EXPECT_FALSE(stored("openai_api_key"));
}

}  // namespace
}  // namespace zorv::account
