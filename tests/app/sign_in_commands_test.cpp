// The key tests, the Google token commands and the sign-in commands through the dispatcher,
// against fake providers on 127.0.0.1.
#include "app/sign_in_commands.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/oauth_loopback.hpp"
#include "account/openrouter_auth.hpp"
#include "account/secret_store.hpp"
#include "app/services.hpp"
#include "chat/model_catalogue.hpp"
#include "llm/provider.hpp"
#include "net/http.hpp"
#include "orchestrator/orchestrator.hpp"
#include "platform/runtime.hpp"
#include "store/account_boundary.hpp"
#include "support/command_harness.hpp"
#include "support/fake_http.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app {
namespace {

using Json = nlohmann::json;
// The fixture pins the account generation to this number and key_test sends it back, so commands
// see a current account unless a case deliberately sends kSignInGen + 1.
constexpr std::uint64_t kSignInGen = 57;

// Only the orchestrator is filled in; the other fields of the context keep their defaults.
Context sign_in_context() {
  Context c;
  c.orchestrator = std::make_shared<orchestrator::Orchestrator>();
  return c;
}

// Commands go in through the harness, their outgoing requests end at the fake provider, and the
// tests then compare three things: the answer, the recorded request and the secret left under the
// temporary root. Members are built before the constructor body runs, so the server already has an
// address when the base table is filled, and the commands are registered last.
class SignInCommands : public test::TempRootTest {
 protected:
  SignInCommands() {
    install_services();
    account_boundary::set_generation_for_testing(kSignInGen);
    write_settings(Json::object());
    llm::BaseTable bases;
    // Every provider gets its own path prefix on the one fake server, for example /openai/api/v1,
    // so the recorded path alone shows which provider a command chose.
    for (auto p : llm::kProviders)
      bases[p] = provider.url("/") + std::string(p.name()) + "/api/v1";
    // The call hands back the table it replaces, which the destructor needs to put the old
    // addresses back.
    previous_bases = llm::set_default_bases(bases);
    register_sign_in_commands(harness.dispatcher());
  }
  // These overrides are set through free functions and outlive the fixture object. They are
  // cleared here for every test, including one that left early on a failed ASSERT, so the next
  // test doesn't inherit a short timeout or the address of a server that is gone.
  ~SignInCommands() override {
    llm::set_default_bases(previous_bases);
    set_key_test_timeout_for_testing(std::nullopt);
    oauth_loopback::set_userinfo_options_for_testing(std::nullopt);
  }

  // Replaces the whole file instead of editing it: each call starts again from these three
  // defaults and lays extra on top, with extra winning on an equal key. A later
  // write_settings(Json::object()) therefore removes an override written earlier in the test.
  static void write_settings(const Json& extra) {
    Json s = {{"auto_route", true}, {"enable_planning", true}, {"temperature", 0.5}};
    s.update(extra);
    test::spit(workspace::settings_file_path(), s.dump());
  }
  // Reads the store under the test's root directly, not through a command. A failed read and an
  // absent secret both come back as nullopt.
  std::optional<std::string> stored(std::string_view account) const {
    auto r = account::get_secret_ns_in(root(), account::kWorkspaceNamespace, account);
    return r ? *r : std::nullopt;
  }
  // EXPECT lets the test go on after a failure and reports this helper's line, not the caller's,
  // so the message carries the command name and the answer text.
  Json ok(const std::string& name, const Json& args) {
    auto a = harness.call(name, args);
    EXPECT_TRUE(a.ok) << name << ": " << a.text;
    return a.value;
  }
  // The answer's JSON text as sent (members in their order).
  std::string ok_text(const std::string& name, const Json& args) {
    // A parsed nlohmann::json object sorts its keys, which would put message before success.
    // Comparing the raw text is what pins the order of the members.
    auto a = harness.call(name, args);
    EXPECT_TRUE(a.ok) << name << ": " << a.text;
    return a.text;
  }
  // The refusal's JSON error object.
  Json refusal(const std::string& name, const Json& args) {
    auto a = harness.call(name, args);
    EXPECT_FALSE(a.ok) << a.text;
    return a.value;
  }
  // org selects the slot the key is filed in, while origin is the workspace the caller believes is
  // active. Both default to JSON null, meaning none. The generation sent is the pinned one, so a
  // refusal has to come from another check, or from an account that moved during the call.
  static Json key_test(std::string provider_id, std::string key, Json org = nullptr,
                       Json origin = nullptr) {
    return {{"provider", provider_id}, {"key", key}, {"org", org},
            {"expectedAccountGeneration", kSignInGen}, {"originOrg", origin}};
  }
  static test::FakeResponse json_reply(int status, const Json& body) {
    auto r = test::FakeResponse::text(status, body.dump());
    r.content_type = "application/json";
    return r;
  }

  // Declared before the harness and so destroyed after it: the server outlives the dispatcher
  // whose commands call it.
  test::FakeHttpServer provider;
  std::optional<llm::BaseTable> previous_bases;
  test::CommandHarness harness{sign_in_context()};
};

// ---------------------------------------------------------------------------------------------
// test_provider_key_cmd

TEST_F(SignInCommands, EachProviderIsProbedWithItsOwnRequestAndKeysLandInTheirSlots) {
  struct Case {
    std::string provider_id;
    std::string method, path;
    std::string auth_header, auth_value;
    std::string account;
  };
  // Zhipu is probed with a POST to chat completions where the others list models, and Anthropic
  // takes the bare key in x-api-key instead of a Bearer header. The last row shows that an unknown
  // provider name is treated as OpenRouter, both for the request and for the slot.
  const Case cases[] = {
      {"openai", "GET", "/openai/api/v1/models", "Authorization", "Bearer k-123", "openai_api_key"},
      {"anthropic", "GET", "/anthropic/api/v1/models", "x-api-key", "k-123", "anthropic_api_key"},
      {"zhipu", "POST", "/zhipu/api/v1/chat/completions", "Authorization", "Bearer k-123",
       "zhipu_api_key"},
      {"moonshot", "GET", "/moonshot/api/v1/models", "Authorization", "Bearer k-123",
       "moonshot_api_key"},
      {"Nonsense", "GET", "/openrouter/api/v1/models", "Authorization", "Bearer k-123",
       "openrouter_api_key"},
  };
  for (const Case& c : cases) {
    provider.push(json_reply(200, {{"data", Json::array()}}));
    // The key goes in with spaces around it and must reach the header and the slot as k-123. The
    // blank org counts as no organisation, so the slot names in the table have no suffix.
    EXPECT_EQ(ok_text("test_provider_key_cmd", key_test(c.provider_id, " k-123 ", "  ")), R"({"success":true,"message":"Connected — key saved securely.",)"
                             R"("models_available":[]})");
    const auto request = provider.requests().back();
    EXPECT_EQ(request.method, c.method) << c.provider_id;
    EXPECT_EQ(request.path, c.path) << c.provider_id;
    EXPECT_EQ(request.header(c.auth_header), c.auth_value) << c.provider_id;
    EXPECT_FALSE(request.has_header("HTTP-Referer")) << c.provider_id;
    EXPECT_FALSE(request.has_header("X-Title")) << c.provider_id;
    if (c.provider_id == "anthropic") {
      EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
    }
    // The body is compared as text, so the order of its members matters too. This probe is a real
    // chat request, and max_tokens of 1 keeps the reply to a single token.
    if (c.provider_id == "zhipu") {
      EXPECT_EQ(request.body,
                R"({"model":"glm-5.3-flash","messages":[{"role":"user","content":"hi"}],"max_tokens":1})");
    }
    EXPECT_EQ(stored(c.account), "k-123") << c.provider_id;
  }
  // The OpenRouter key carries this machine's fingerprint as its source.
  EXPECT_NE(test::slurp(workspace::settings_file_path()).find("local:v1:"), std::string::npos);
}

TEST_F(SignInCommands, OrganisationSlotsAndTheOriginCheck) {
  // The id is padded here and padded differently in the calls below. " o1 " and " o1" must compare
  // equal, and the slot suffix must come out as __o1 without spaces.
  write_settings({{"active_org_id", " o1 "}});
  provider.set_fallback([](const test::RecordedRequest&) { return test::FakeResponse::text(200, "{}"); });
  ok("test_provider_key_cmd", key_test("openai", "k-org", " o1 ", " o1"));
  EXPECT_EQ(stored("openai_api_key__o1"), "k-org");
  ok("test_provider_key_cmd", key_test("openrouter", "sk-or-org", "o1", "o1"));
  EXPECT_EQ(stored("openrouter_api_key__o1"), "sk-or-org");

  // Taken after the two accepted calls. If the count is unchanged after the loop, the refusals
  // came before any request was sent.
  const std::size_t sent = provider.requests().size();
  // Naming another workspace is reported as a change during the test, while null and an empty
  // string are both reported as a missing originOrg.
  const struct {
    Json origin;
    std::string message;
  } refused[] = {
      {Json("o2"), "account or workspace changed while provider key was being tested"},
      {Json(nullptr), "test_provider_key_cmd needs originOrg, the active workspace's id (\"o1\"), once a workspace is active"},
      {Json(""), "test_provider_key_cmd needs originOrg, the active workspace's id (\"o1\"), once a workspace is active"},
  };
  for (const auto& r : refused) {
    // org is null, so a key saved by mistake would land in the plain openai_api_key slot, which is
    // checked after the loop.
    const Json e = refusal("test_provider_key_cmd", key_test("openai", "k-x", nullptr, r.origin));
    EXPECT_EQ(e.value("message", ""), r.message) << r.origin;
  }
  EXPECT_EQ(provider.requests().size(), sent);
  EXPECT_EQ(stored("openai_api_key"), std::nullopt);

  // No organisation on either side passes.
  write_settings({{"active_org_id", "  "}});
  // The blank active id and the blank origin both count as none and so match, and the key goes to
  // the slot without a suffix.
  ok("test_provider_key_cmd", key_test("openai", "k-personal", nullptr, "  "));
  EXPECT_EQ(stored("openai_api_key"), "k-personal");
}

TEST_F(SignInCommands, ARejectedKeyIsAnAnswerAndAMovedAccountAnError) {
  // An older key is saved first so that the checks below can tell "left alone" from "never
  // written" and from "erased".
  account::set_secret("openai_api_key", "k-old").value();
  provider.push(test::FakeResponse::text(401, "{\"error\":\"bad key\"}"));
  EXPECT_EQ(ok_text("test_provider_key_cmd", key_test("openai", "k-bad")),
            R"({"success":false,"message":"That key was rejected — double-check it and try again.",)"
            R"("models_available":[]})");
  EXPECT_EQ(stored("openai_api_key"), "k-old");

  // The handler runs while the probe is waiting for its reply, so the account moves in
  // mid-request. The reply is again a 401, which above gave an ordinary success:false answer;
  // getting an error instead shows that the account check takes precedence over the provider's
  // verdict.
  provider.set_fallback([](const test::RecordedRequest&) {
    auto t = account_boundary::begin_transition();
    return test::FakeResponse::text(401, "");
  });
  const Json e = refusal("test_provider_key_cmd", key_test("openai", "k-new"));
  EXPECT_EQ(e.value("kind", ""), "config");
  EXPECT_NE(e.value("message", "").find("account changed"), std::string::npos);
  EXPECT_EQ(stored("openai_api_key"), "k-old");
}

TEST_F(SignInCommands, TheSettingsBaseAddressIsHonouredAndTransportFailuresAreErrors) {
  // The address has spaces around it and a slash at its end. The recorded path /override/models
  // shows that the spaces are dropped and the slash is not doubled.
  write_settings(
      {{"provider_base_urls", {{"openai", " " + provider.url("/override/") + " "}}}});
  provider.push(test::FakeResponse::text(200, "{}"));
  ok("test_provider_key_cmd", key_test("openai", "k-1"));
  EXPECT_EQ(provider.requests().back().path, "/override/models");

  write_settings(Json::object());
  // The reply below never sends its headers, so this timeout is what ends the call. The destructor
  // clears it again.
  set_key_test_timeout_for_testing(std::chrono::milliseconds(300));
  auto stall = test::FakeResponse::text(200, "{}");
  stall.stall_before_headers = test::kForever;
  provider.push(stall);
  const Json e = refusal("test_provider_key_cmd", key_test("openai", "k-2"));
  EXPECT_EQ(e.value("kind", ""), "network");
  // The failed probe of k-2 must leave the key saved by the earlier success in place.
  EXPECT_EQ(stored("openai_api_key"), "k-1");
  provider.stop();
}

// ---------------------------------------------------------------------------------------------
// test_api_key

TEST_F(SignInCommands, TestApiKeyCountsCatalogueModelsInAnswerOrderOnTheBuiltInAddress) {
  // Ids come from the live catalogue so the test survives changes to it. Two entries are needed
  // because catalogue[1] is indexed below, hence the ASSERT.
  const auto catalogue = chat::models();
  ASSERT_GE(catalogue.size(), 2u);
  // The settings' override is not used by this command.
  write_settings({{"provider_base_urls", {{"openrouter", "http://127.0.0.1:1/elsewhere"}}}});
  // Of the six entries three count: catalogue[1], catalogue[0] and catalogue[1] again. The
  // unlisted id, the numeric id and the bare string are skipped without an error, duplicates are
  // kept, and the order is the provider's, not the catalogue's.
  provider.push(json_reply(
      200, {{"data", Json::array({{{"id", catalogue[1].id}}, {{"id", "not/listed"}},
                                  {{"id", catalogue[0].id}}, {{"id", catalogue[1].id}},
                                  {{"id", 5}}, "text"})}}));
  const Json result = ok("test_api_key", {{"apiKey", " sk-or-v1-tested "}});
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["message"], "Valid! 3 configured models available.");
  EXPECT_EQ(result["models_available"],
            Json::array({catalogue[1].id, catalogue[0].id, catalogue[1].id}));
  // This request arriving at the fake server proves the point about the address: the override in
  // the settings leads to another port and path.
  const auto request = provider.requests().back();
  EXPECT_EQ(request.path, "/openrouter/api/v1/models");
  EXPECT_EQ(request.header("Authorization"), "Bearer sk-or-v1-tested");
  EXPECT_EQ(stored("openrouter_api_key"), "sk-or-v1-tested");

  // A reply without a data member counts as zero models, yet the key is still accepted and
  // replaces the first one.
  provider.push(json_reply(200, {{"models", Json::array()}}));
  EXPECT_EQ(ok("test_api_key", {{"apiKey", "sk-or-v1-second"}})["message"],
            "Valid! 0 configured models available.");
  EXPECT_EQ(stored("openrouter_api_key"), "sk-or-v1-second");
}

TEST_F(SignInCommands, TestApiKeyRefusalsStoreNothing) {
  provider.push(test::FakeResponse::text(401, "nope"));
  EXPECT_EQ(ok_text("test_api_key", {{"apiKey", "sk-or-v1-bad"}}),
            R"({"success":false,"message":"HTTP 401: Invalid API key or network error",)"
            R"("models_available":[]})");
  // A 200 whose body does not parse is an error of kind json, unlike the 401 above, which is a
  // normal answer with success false.
  provider.push(test::FakeResponse::text(200, "not json"));
  EXPECT_EQ(refusal("test_api_key", {{"apiKey", "sk-or-v1-bad"}}).value("kind", ""), "json");
  EXPECT_EQ(stored("openrouter_api_key"), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Google tokens

TEST_F(SignInCommands, GoogleBundlesAreStoredAsSentAndRefusedWhenUnusable) {
  const std::string bundle =
      R"({"access_token":"ya29.a","refresh_token":null,"obtained_at":5,"scope":null})";
  // Whitespace around the integration name and around the bundle is removed, but the text between
  // the braces is kept byte for byte, null members included.
  ok("google_oauth_store_tokens_cmd", {{"integration", " ai "},
                                       {"tokenBundle", "\n " + bundle + " \t"},
                                       {"expectedAccountGeneration", kSignInGen}});
  EXPECT_EQ(stored("google_ai_tokens"), bundle);
  // Each integration has a slot of its own, and a member the command has no use for, such as x, is
  // kept as well.
  ok("google_oauth_store_tokens_cmd", {{"integration", "drive"},
                                       {"tokenBundle", R"({"access_token":"d","x":1})"},
                                       {"expectedAccountGeneration", kSignInGen}});
  EXPECT_EQ(stored("google_drive_tokens"), R"({"access_token":"d","x":1})");

  struct Case {
    std::string integration, bundle;
    std::uint64_t generation;
    std::string kind, message;
  };
  const std::string no_token = "request rejected (400): Google OAuth token bundle has no access token";
  // A blank, numeric or absent access token and a bundle that is an array all get the same
  // refusal. Integration names are trimmed but case-sensitive, so "AI" and "Drive" are unknown.
  // The last row sends a good bundle with a stale generation and so reaches the config error.
  const Case cases[] = {
      {"ai", R"({"access_token":"   "})", kSignInGen, "client", no_token},
      {"ai", R"({"access_token":5})", kSignInGen, "client", no_token},
      {"ai", R"({"token":"x"})", kSignInGen, "client", no_token},
      {"ai", R"(["access_token"])", kSignInGen, "client", no_token},
      {"AI", R"({"access_token":"x"})", kSignInGen, "client",
       "request rejected (400): Unknown Google OAuth integration"},
      {"Drive", R"({"access_token":"x"})", kSignInGen, "client",
       "request rejected (400): Unknown Google OAuth integration"},
      // Not JSON: refused before the generation is looked at.
      {"ai", "not json", kSignInGen + 1, "json", ""},
      {"ai", R"({"access_token":"x"})", kSignInGen + 1, "config", ""},
  };
  for (const Case& c : cases) {
    const Json e = refusal("google_oauth_store_tokens_cmd",
                           {{"integration", c.integration},
                            {"tokenBundle", c.bundle},
                            {"expectedAccountGeneration", c.generation}});
    EXPECT_EQ(e.value("kind", ""), c.kind) << c.bundle;
    // An empty message in the table means that only the kind is checked for that row.
    if (!c.message.empty()) {
      EXPECT_EQ(e.value("message", ""), c.message) << c.bundle;
    }
  }
  // One check after the loop covers all the rows: none of the refused bundles replaced the first
  // one.
  EXPECT_EQ(stored("google_ai_tokens"), bundle);

  // The second round finds nothing to delete and must still succeed.
  for (int i = 0; i < 2; ++i)
    ok("google_oauth_delete_tokens_cmd", {{"integration", "ai"},
                                          {"expectedAccountGeneration", kSignInGen}});
  EXPECT_EQ(stored("google_ai_tokens"), std::nullopt);
}

TEST_F(SignInCommands, GoogleProfileIsPassedThroughOrRefused) {
  oauth_loopback::set_userinfo_options_for_testing(
      oauth_loopback::UserinfoOptions{provider.url("/oauth2/v2/userinfo"),
                                      std::chrono::seconds(20), std::nullopt});
  const Json args = {{"integration", "ai"}, {"expectedAccountGeneration", kSignInGen}};
  // No tokens are stored yet, so this 401 is the command's own and not a reply from the server.
  Json e = refusal("google_oauth_userinfo_cmd", args);
  EXPECT_EQ(e.value("message", ""), "request rejected (401): Google integration is not connected");

  account::set_secret("google_ai_tokens", R"({"access_token":" tok "})").value();
  // The two spaces after the comma and the ë would show any parsing and rewriting. The answer is a
  // JSON string holding the provider's text, not an object.
  const std::string profile = "{\"email\":\"a@b.example\",  \"name\":\"Zoë\"}";
  provider.push(test::FakeResponse::text(200, profile));
  EXPECT_EQ(ok("google_oauth_userinfo_cmd", args), Json(profile));
  EXPECT_EQ(provider.requests().back().path, "/oauth2/v2/userinfo");
  EXPECT_EQ(provider.requests().back().header("Authorization"), "Bearer tok");

  // The empty 401 gets a fixed wording, while the 403 replies below are quoted from their body.
  provider.push(test::FakeResponse::text(401, ""));
  e = refusal("google_oauth_userinfo_cmd", args);
  EXPECT_EQ(e.value("message", ""), "request rejected (401): Google userinfo failed");

  // The excerpt counts characters, not bytes.
  std::string long_body;
  // Each é takes two bytes in UTF-8, so the body is 500 characters but 1,000 bytes.
  for (int i = 0; i < 500; ++i) long_body += "é";
  provider.push(test::FakeResponse::text(403, long_body));
  e = refusal("google_oauth_userinfo_cmd", args);
  // substr counts bytes: 800 bytes are 400 of the two-byte characters, which is the length of the
  // excerpt. A cut at 400 bytes would show only 200 of them.
  EXPECT_EQ(e.value("message", ""), "request rejected (403): " + long_body.substr(0, 800));
  // Only the head of a refusal is read: a body that never ends does not hold it back.
  provider.push(
      test::FakeResponse::endless(403, long_body + std::string(http::kMaxErrorBodyBytes, 'x')));
  e = refusal("google_oauth_userinfo_cmd", args);
  EXPECT_EQ(e.value("message", ""), "request rejected (403): " + long_body.substr(0, 800));

  // A stale generation sends nothing.
  const std::size_t sent = provider.requests().size();
  e = refusal("google_oauth_userinfo_cmd",
              {{"integration", "ai"}, {"expectedAccountGeneration", kSignInGen + 1}});
  EXPECT_EQ(e.value("kind", ""), "config");
  EXPECT_EQ(provider.requests().size(), sent);

  // A stored bundle with a blank token has a message of its own, distinct from the "not connected"
  // given when nothing is stored.
  account::set_secret("google_ai_tokens", R"({"access_token":"  "})").value();
  e = refusal("google_oauth_userinfo_cmd", args);
  EXPECT_EQ(e.value("message", ""), "request rejected (401): Google access token is missing");
}

// ---------------------------------------------------------------------------------------------
// Sign-in commands on a runtime

TEST_F(SignInCommands, CaptureAndConnectCommandsRunOnTheInstalledRuntime) {
  {
    // A runtime that has gone is not used any more.
    runtime::Runtime gone{runtime::RuntimeOptions{.worker_threads = 2}};
    // The runtime is destroyed at the closing brace while still installed. The two commands below
    // must notice that and answer kNoRuntime instead of using the dead object.
    install_sign_in_runtime(&gone);
  }
  EXPECT_EQ(refusal("oauth_begin_cmd", Json::object()).value("message", ""),
            std::string(oauth_loopback::kNoRuntime));
  EXPECT_EQ(refusal("openrouter_connect_finish_cmd", Json::object()).value("message", ""),
            std::string(oauth_loopback::kNoRuntime));
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2}};
  install_sign_in_runtime(&rt);
  // The answer is the attempt key that the capture call needs, so the test stops at the next line
  // if it is not a string.
  const Json key = ok("oauth_begin_cmd", {{"port", 0}, {"timeoutSecs", 0}});
  ASSERT_TRUE(key.is_string());
  // With both timeouts at 0 and no browser ever calling back, the capture gives up at once; the 0
  // reappears as "(0s)" in the message.
  const Json e = refusal("oauth_capture_code_cmd", {{"attemptKey", key}, {"timeoutSecs", 0}});
  EXPECT_EQ(e.value("message", ""),
            "request rejected (408): Timed out waiting for Google sign-in (0s). Try again.");
  // The same command was refused for want of a runtime above. It now gets past that check and
  // fails because no connect attempt was started in this test.
  EXPECT_EQ(refusal("openrouter_connect_finish_cmd", Json::object()).value("message", ""),
            "request rejected (500): " + std::string(openrouter_auth::kNothingPending));
  // Uninstalled before the shutdown, since rt is a local and the sign-in commands must not be left
  // pointing at it once the test returns.
  install_sign_in_runtime(nullptr);
  rt.shutdown();
}

}  // namespace
}  // namespace zorv::app
