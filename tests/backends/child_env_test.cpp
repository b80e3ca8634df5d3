// The environment policy of managed children: the agent credential names, the credential
// values this process inherited, and the environment a child starts with from its flags.

#include "backends/child_env.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backends/catalogue.hpp"
#include "backends/pi_keys.hpp"
#include "support/scoped_var.hpp"


namespace zorv::backends {
namespace {

using test::ScopedVar;

// Counting to exactly one makes a name that is listed twice fail just like a missing one.
bool has_name(std::string_view name) {
  const auto& names = agent_auth_env_names();
  return std::count(names.begin(), names.end(), name) == 1;
}

TEST(AgentAuthEnvNames, ThirtyFourNamesInByteOrderCoveringEveryPiProvider) {
  const auto& names = agent_auth_env_names();
  ASSERT_EQ(names.size(), 34u);
  EXPECT_EQ(names.front(), "ANTHROPIC_API_KEY");
  EXPECT_EQ(names.back(), "ZAI_API_KEY");
  // The predicate is true for neighbours that are not strictly ascending, so finding none proves
  // both byte order and uniqueness. Two equal names would be caught, because neither is less than
  // the other.
  EXPECT_TRUE(std::adjacent_find(names.begin(), names.end(),
                                 [](auto a, auto b) { return !(a < b); }) == names.end());
  for (const auto& provider : kPiProviders) EXPECT_TRUE(has_name(provider.env_var)) << provider.id;
  for (const auto& backend : kBackends)
    for (const auto name : backend.key_env) EXPECT_TRUE(has_name(name)) << backend.id << " " << name;
  for (const auto name : {"OPENAI_API_KEY", "GEMINI_API_KEY", "GOOGLE_API_KEY", "CURSOR_API_KEY",
                          "PI_API_KEY", "AWS_SESSION_TOKEN", "GOOGLE_APPLICATION_CREDENTIALS",
                          "CLAUDE_CODE_OAUTH_TOKEN", "AZURE_USERNAME"})
    EXPECT_TRUE(has_name(name)) << name;
}

// Values are trimmed first, then blank and non-UTF-8 ones are dropped, and the rest is sorted by
// value without repeats. The result holds values only, not the variables they came from.
TEST(InheritedAgentAuthSecrets, TrimmedNonBlankValuesSortedOnce) {
  // The guards are kept in a vector so that they live until the test ends; a guard local to the
  // loop body would be gone before the check.
  std::vector<std::unique_ptr<ScopedVar>> vars;
  // Every name starts unset, so what the test process was started with does not count.
  for (const auto name : agent_auth_env_names()) vars.push_back(std::make_unique<ScopedVar>(std::string(name), std::nullopt));
  const std::vector<std::pair<std::string, std::string>> set = {
      {"OPENAI_API_KEY", "  sk-openai-value  "},
      {"ANTHROPIC_API_KEY", "zz-anthropic"},
      {"OPENCODE_API_KEY", "sk-openai-value"},  // the same value once
      {"AWS_SESSION_TOKEN", " \t "},             // blank after trimming
      {"XAI_API_KEY", "bad\xff-utf8"},           // not UTF-8
      {"AZURE_PASSWORD", "\xe2\x80\x83pw-azure\xe2\x80\x83"},  // Unicode white space trimmed
      {"ZORV_NOT_A_CREDENTIAL", "ignored"},
  };
  for (const auto& [name, value] : set) vars.push_back(std::make_unique<ScopedVar>(name, value));
  // Two variables collapse into "sk-openai-value", which works only if repeats are compared after
  // trimming, since one of them was set with spaces around it. The order is that of the values:
  // pw, sk, zz.
  EXPECT_EQ(inherited_agent_auth_secrets(),
            (std::vector<std::string>{"pw-azure", "sk-openai-value", "zz-anthropic"}));
}

TEST(ChildEnvironment, FlagsDecideTheStartAndTheCredentialNames) {
  const ScopedVar key("ANTHROPIC_API_KEY", "inherited-key");
  const ScopedVar plain("ZORV_CHILD_ENV_MARKER", "kept");
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // One pair is an ordinary new name, one collides with an inherited variable and one carries a
  // credential name, so each case shows how the flags treat all three.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"ANTHROPIC_BETAS", "b1"}, {"ZORV_CHILD_ENV_MARKER", "replaced"}, {"AWS_SESSION_TOKEN", "from-pair"}};
  struct Case {
    bool inherit_env;
    bool inherit_credentials;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // In the first case credential names are removed wherever they came from, the parent or a pair.
  // The second keeps both sources. The third starts empty, so only the pairs remain and PATH is
  // absent.
  const std::vector<Case> cases = {
      {true, false, {"ANTHROPIC_BETAS=b1", "ZORV_CHILD_ENV_MARKER=replaced", "PATH=" + path},
       {"ANTHROPIC_API_KEY=inherited-key", "AWS_SESSION_TOKEN=from-pair", "ZORV_CHILD_ENV_MARKER=kept"}},
      {true, true,
       {"ANTHROPIC_API_KEY=inherited-key", "AWS_SESSION_TOKEN=from-pair", "PATH=" + path},
       {}},
      {false, true, {"ANTHROPIC_BETAS=b1", "AWS_SESSION_TOKEN=from-pair"}, {"PATH=" + path}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.inherit_env) + std::to_string(c.inherit_credentials));
    const auto env = child_environment(c.inherit_env, pairs, c.inherit_credentials);
    // An exact count of one also shows that a pair replaces the inherited entry and does not add a
    // second one with the same name.
    for (const auto& s : c.present) EXPECT_EQ(std::count(env.begin(), env.end(), s), 1) << s;
    for (const auto& s : c.absent) EXPECT_EQ(std::count(env.begin(), env.end(), s), 0) << s;
    // The case with an empty start allows credentials, so all three pairs survive and nothing else
    // may be there.
    if (!c.inherit_env) EXPECT_EQ(env.size(), 3u);
  }
}

}  // namespace
}  // namespace zorv::backends
