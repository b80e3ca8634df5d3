// The sign-in assessment of the coding agents: the edge list as one table over a temporary home
// folder, an environment lookup and a stored key, with Python as the oracle for web-token
// segments, RFC 3339 instants and the dates shown; the stored-key rule per login type and Pi's
// slots over a private data root; and no key value in any text.

#include "backends/sign_in.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/provider_keys.hpp"
#include "account/secret_store.hpp"
#include "backends/status.hpp"
#include "support/installed_fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/python_oracle.hpp"
#include "support/temp_root.hpp"

namespace zorv::backends {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::int64_t kNow = 1'700'000'000;  // the installed fake clock's second
const std::string kKey = "sk-live-0123456789abcdefghij";

// Answers of Python for what the table shows: a web token per expiry, the epoch second of an
// RFC 3339 text, the UTC date of a second.
struct Oracle {
  std::map<std::int64_t, std::string> token;
  std::map<std::string, std::int64_t> epoch;
  std::map<std::int64_t, std::string> date;
};

Oracle ask_python(const std::vector<std::int64_t>& token_exps, const std::vector<std::string>& rfc3339,
                  const std::vector<std::int64_t>& dates) {
  const std::string script = R"PY(
import base64, datetime, json, sys
q = json.load(sys.stdin)
seg = lambda o: base64.urlsafe_b64encode(json.dumps(o).encode()).decode().rstrip("=")
out = {
  "token": {str(e): seg({"alg": "none"}) + "." + seg({"sub": "u", "exp": e}) + ".c2ln" for e in q["token"]},
  "epoch": {t: int(datetime.datetime.fromisoformat(t.replace("Z", "+00:00")).timestamp()) for t in q["epoch"]},
  "date": {str(s): datetime.datetime.fromtimestamp(s, datetime.timezone.utc).strftime("%Y-%m-%d") for s in q["date"]},
}
print(json.dumps(out))
)PY";
  const Json answer = Json::parse(
      test::python_oracle(script, Json{{"token", token_exps}, {"epoch", rfc3339}, {"date", dates}}.dump()));
  Oracle o;
  for (const auto& [k, v] : answer["token"].items()) o.token[std::stoll(k)] = v.get<std::string>();
  for (const auto& [k, v] : answer["epoch"].items()) o.epoch[k] = v.get<std::int64_t>();
  for (const auto& [k, v] : answer["date"].items()) o.date[std::stoll(k)] = v.get<std::string>();
  return o;
}

// `depth` objects wrapped around {"exp": value}: the innermost lies `depth` levels below the top.
Json nested(int depth, std::int64_t value) {
  Json j = {{"exp", value}};
  for (int i = 0; i < depth; ++i) j = Json{{"n", j}};
  return j;
}

// A JSON document of exactly `size` bytes with one expiry marker.
std::string padded(std::size_t size, std::int64_t exp) {
  const std::string head = "{\"exp\":" + std::to_string(exp) + ",\"pad\":\"";
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

account::EnvLookup lookup_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    const auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

class SignIn : public test::TempRootTest {
 protected:
  test::InstalledFakeClock clock_;
};

TEST_F(SignIn, TheEdgeListAsOneTable) {
  const std::int64_t hour_ahead = kNow + 3600;
  const std::int64_t year_ahead = kNow + 400LL * 86400;
  const std::string rfc = "2031-05-06T07:08:09+02:00";
  const Oracle py = ask_python({kNow - 100}, {rfc, "2023-11-14T00:00:00Z"},
                               {hour_ahead, kNow, kNow - 3600, year_ahead, kNow - 100, kNow + 100});
  const std::int64_t rfc_epoch = py.epoch.at(rfc);
  const Oracle py2 = ask_python({}, {}, {rfc_epoch});
  const std::string token_past = py.token.at(kNow - 100);
  std::string token_padded = token_past;
  token_padded.insert(token_padded.rfind('.'), "==");  // the payload segment carries padding

  const BackendSpec& claude = *spec("claude");
  const BackendSpec& codex = *spec("codex");
  const BackendSpec& gemini = *spec("gemini");
  const BackendSpec& cursor = *spec("cursor");
  const std::string placeholder_key =
      "key in Zorv secret store (anthropic_api_key) is placeholder-shaped \u2014 re-save it under Settings "
      "\u2192 AI models \u2192 BYOK";
  struct Case {
    const char* name;
    const BackendSpec* spec;
    std::map<std::string, std::string> files;  // relative path to content; "<folder>" makes a folder
    std::map<std::string, std::string> env;
    std::optional<std::string> stored;
    bool authenticated;
    std::string validity;
    std::string detail;
  };
  const std::string codex_file = ".codex/auth.json";
  const auto codex_present = "~/.codex/auth.json present";
  const auto until = [&](std::int64_t s) { return "~/.codex/auth.json credentials current until " + py.date.at(s); };
  const auto expired = [&](std::int64_t s) { return "~/.codex/auth.json credentials expired " + py.date.at(s); };
  const std::vector<Case> cases = {
      {"no evidence", &claude, {}, {}, std::nullopt, false, "none", "not signed in \u2014 " + std::string(claude.auth_hint)},
      {"empty variable", &claude, {}, {{"ANTHROPIC_API_KEY", ""}}, std::nullopt, false, "invalid",
       "ANTHROPIC_API_KEY in the environment is placeholder-shaped"},
      {"stored key, key-shaped and placeholder", &claude, {}, {}, kKey, true, "unverified",
       "key in Zorv secret store (anthropic_api_key)"},
      {"stored placeholder", &claude, {}, {}, "changeme", false, "invalid", placeholder_key},
      {"key variable and an expired file", &gemini,
       {{".gemini/oauth_creds.json", Json{{"expiry_date", (kNow - 3600) * 1000}}.dump()}},
       {{"GEMINI_API_KEY", kKey}}, std::nullopt, true, "unverified",
       "GEMINI_API_KEY in the environment; ~/.gemini/oauth_creds.json credentials expired " + py.date.at(kNow - 3600)},
      {"current file beside a placeholder variable", &claude,
       {{".claude/.credentials.json", Json{{"claudeAiOauth", {{"expiresAt", hour_ahead * 1000}}}}.dump()}},
       {{"ANTHROPIC_API_KEY", "your-key-here"}}, std::nullopt, true, "valid",
       "ANTHROPIC_API_KEY in the environment is placeholder-shaped; ~/.claude/.credentials.json credentials "
       "current until " + py.date.at(hour_ahead)},
      {"milliseconds an hour ahead", &codex, {{codex_file, Json{{"expiry_date", hour_ahead * 1000 + 999}}.dump()}},
       {}, std::nullopt, true, "valid", until(hour_ahead)},
      {"a marker equal to now", &codex, {{codex_file, Json{{"exp", kNow}}.dump()}}, {}, std::nullopt, false,
       "invalid", expired(kNow)},
      {"the later of two markers", &codex,
       {{codex_file, Json{{"a", {{"exp", kNow - 3600}}}, {"b", {{"expires", year_ahead}}}}.dump()}}, {}, std::nullopt,
       true, "valid", until(year_ahead)},
      {"invalid JSON", &codex, {{codex_file, "{\"exp\": "}}, {}, std::nullopt, true, "unverified", codex_present},
      {"nested past the JSON reader's limit", &codex, {{codex_file, std::string(100'000, '[') + std::string(100'000, ']')}},
       {}, std::nullopt, true, "unverified", codex_present},
      {"no expiry keys", &codex, {{codex_file, "{\"token\": 1}"}}, {}, std::nullopt, true, "unverified", codex_present},
      {"exactly 1 MiB", &codex, {{codex_file, padded(1'048'576, kNow + 100)}}, {}, std::nullopt, true, "valid",
       until(kNow + 100)},
      {"one byte over 1 MiB", &codex, {{codex_file, padded(1'048'577, kNow + 100)}}, {}, std::nullopt, true,
       "unverified", codex_present},
      {"a folder for cursor", &cursor, {{".config/cursor-agent", "<folder>"}}, {}, std::nullopt, true, "unverified",
       "~/.config/cursor-agent present"},
      {"a token under another key", &codex, {{codex_file, Json{{"tokens", {{"access_token", token_past}}}}.dump()}},
       {}, std::nullopt, false, "invalid", expired(kNow - 100)},
      {"the same token under exp", &codex, {{codex_file, Json{{"exp", token_past}}.dump()}}, {}, std::nullopt, true,
       "unverified", codex_present},
      {"a padded token segment", &codex, {{codex_file, Json{{"id_token", token_padded}}.dump()}}, {},
       std::nullopt, true, "unverified", codex_present},
      {"fraction and exponent numbers", &codex, {{codex_file, "{\"exp\": 1700003600.0, \"expiry\": 17e8}"}}, {},
       std::nullopt, true, "unverified", codex_present},
      {"integer text with a sign", &codex, {{codex_file, Json{{"expiresAt", " +" + std::to_string(hour_ahead) + " "}}.dump()}},
       {}, std::nullopt, true, "valid", until(hour_ahead)},
      {"an RFC 3339 text", &codex, {{codex_file, Json{{"expires_at", rfc}}.dump()}}, {}, std::nullopt, true, "valid",
       "~/.codex/auth.json credentials current until " + py2.date.at(rfc_epoch)},
      {"a marker past the year 9999", &codex, {{codex_file, Json{{"exp", 999'999'999'999LL}}.dump()}}, {},
       std::nullopt, true, "valid", "~/.codex/auth.json credentials current until 999999999999"},
      {"depth 8 is found", &codex, {{codex_file, nested(8, kNow - 100).dump()}}, {}, std::nullopt, false, "invalid",
       expired(kNow - 100)},
      {"depth 9 is not", &codex, {{codex_file, nested(9, kNow - 100).dump()}}, {}, std::nullopt, true, "unverified",
       codex_present},
      {"markers inside arrays", &codex, {{codex_file, Json{{"list", {Json::array({{{"exp", kNow + 100}}})}}}.dump()}},
       {}, std::nullopt, true, "valid", until(kNow + 100)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = root() / ("home" + std::to_string(n++));
    fs::create_directories(home);
    for (const auto& [rel, content] : c.files) {
      fs::create_directories((home / rel).parent_path());
      if (content == "<folder>") fs::create_directories(home / rel);
      else std::ofstream(home / rel, std::ios::binary) << content;
    }
    const AuthAssessment a = check_auth_with_extra(*c.spec, home, c.stored, lookup_of(c.env), {});
    EXPECT_EQ(a.authenticated, c.authenticated);
    EXPECT_EQ(a.validity ? std::string(auth_state_word(*a.validity)) : "none", c.validity);
    EXPECT_EQ(a.detail, c.detail);
  }
  // Without a home folder the files are not looked for.
  EXPECT_EQ(check_auth_with_extra(codex, std::nullopt, std::nullopt, lookup_of({}), {}).detail,
            "not signed in \u2014 " + std::string(codex.auth_hint));
  // Day boundaries: the last second of a day and the first of the next.
  const std::int64_t midnight = py.epoch.at("2023-11-14T00:00:00Z");
  const Oracle days = ask_python({}, {}, {midnight - 1, midnight});
  for (const std::int64_t s : {midnight - 1, midnight}) {
    fs::create_directories(root() / "days/.codex");
    std::ofstream(root() / "days/.codex/auth.json") << Json{{"exp", s}}.dump();
    EXPECT_EQ(assess_auth_file(root() / "days", ".codex/auth.json").text,
              "~/.codex/auth.json credentials expired " + days.date.at(s));
  }
}

class StoredKeys : public SignIn {
 protected:
  void SetUp() override {
    home_ = root() / "home";
    fs::create_directories(home_);
    account::set_environment_lookup(lookup_of({{"HOME", home_.native()}}));
  }
  void TearDown() override { account::set_environment_lookup(nullptr); }
  fs::path home_;
};

TEST_F(StoredKeys, TheClaudeSlotCountsOnlyForItsLoginTypeAndGeminisForEvery) {
  ASSERT_TRUE(account::set_secret("anthropic_api_key", kKey));
  ASSERT_TRUE(account::set_secret("google_api_key", kKey));
  const BackendSpec& claude = *spec("claude");
  EXPECT_EQ(resolve_key(claude, "subscription"), std::nullopt);
  EXPECT_EQ(resolve_key(claude, "api-key"), kKey);
  EXPECT_EQ(resolve_key(*spec("gemini"), "oauth"), kKey);
  EXPECT_EQ(resolve_key(*spec("cursor"), "api-key"), std::nullopt);
  EXPECT_FALSE(gather_auth(claude, "subscription").authenticated);
  EXPECT_EQ(gather_auth(claude, "api-key").detail, "key in Zorv secret store (anthropic_api_key)");
  EXPECT_EQ(gather_auth(*spec("gemini"), "api-key").detail, "key in Zorv secret store (google_api_key)");
  EXPECT_TRUE(check_auth(claude, home_, resolve_key(claude, "api-key")).authenticated);
}

TEST_F(StoredKeys, PiSlotsCountInTableOrderOnBothPaths) {
  ASSERT_TRUE(set_pi_provider_key("xai", "changeme"));
  ASSERT_TRUE(set_pi_provider_key("deepseek", kKey));
  const std::string detail =
      "key in Zorv secret store (pi_deepseek_api_key); key in Zorv secret store (pi_xai_api_key) is "
      "placeholder-shaped \u2014 re-save it";
  for (const AuthAssessment& a : {gather_auth(*spec("pi"), "api-key"), check_auth(*spec("pi"), home_, std::nullopt)}) {
    EXPECT_TRUE(a.authenticated);
    EXPECT_EQ(a.validity, AuthState::Unverified);
    EXPECT_EQ(a.detail, detail);
  }
  const std::vector<PiKeySlot> slots = {{"a", "A", "", true, "invalid", "one"}, {"b", "B", "", false, "none", "two"},
                                        {"c", "C", "", true, "unverified", "three"}};
  EXPECT_EQ(pi_slot_evidence(slots),
            (std::vector<AuthEvidence>{{AuthState::Invalid, "one"}, {AuthState::Unverified, "three"}}));
}

TEST_F(StoredKeys, NoKeyValueReachesAStatusADetailOrALog) {
  test::LogCapture log("zorv_lib::backends", spdlog::level::trace);
  const std::string stored = "AIzaStoredSecretValue0123456789";
  const std::string variable = "AIzaVariableSecretValue98765432";
  const std::string in_file = "ya29.FileSecretValue-0123456789abcdef";
  ASSERT_TRUE(account::set_secret("google_api_key", stored));
  account::set_environment_lookup(lookup_of({{"HOME", home_.native()}, {"GEMINI_API_KEY", variable}}));
  fs::create_directories(home_ / ".gemini");
  std::ofstream(home_ / ".gemini/oauth_creds.json")
      << Json{{"access_token", in_file}, {"expiry_date", (kNow + 60) * 1000}}.dump();
  const std::string status = to_json(status_for(*spec("gemini"))).dump();
  const std::string detail = gather_auth(*spec("gemini"), "api-key").detail;
  for (const std::string& secret : {stored, variable, in_file}) {
    EXPECT_EQ(status.find(secret), std::string::npos) << status;
    EXPECT_EQ(detail.find(secret), std::string::npos);
    EXPECT_EQ(log.text().find(secret), std::string::npos);
  }
  EXPECT_NE(status.find("\"auth_validity\":\"valid\""), std::string::npos) << status;
}

}  // namespace
}  // namespace zorv::backends
