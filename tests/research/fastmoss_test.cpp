// The shop-research connector: its server ids and endpoint host, the "api_key" address
// parameter, per-call authentication, the per-workspace token table with the staff workspaces'
// adoption of the shared token, its tools and hidden extras, and its call to the research
// service.
#include "research/fastmoss.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/secret_store.hpp"
#include "build_config/research_hosts.hpp"
#include "research/research_proxy.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "support/fake_http.hpp"
#include "support/file_bytes.hpp"
#include "support/scoped_var.hpp"
#include "support/signed_in.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::research::fastmoss {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::FakeHttpServer;
using test::FakeResponse;
using testing::HasSubstr;

// The whole id has to match, without trimming and without accepting a longer id that begins with a
// known one.
TEST(FastmossIds, OnlyTheFourIdsInAnyAsciiCase) {
  const std::pair<std::string, bool> cases[] = {
      {"Shop", true},         {"FASTMOSS", true},       {"Zorv_Shop", true},
      {"zorv-shop", true},    {"shop", true},           {" shop", false},
      {"shop ", false},       {"shop2", false},         {"fastmoss-mcp", false},
      {"", false},            {"zorv shop", false},
      // U+017F (long s) folds to "s" under Unicode case folding; ASCII rules keep it.
      {"\u017Fhop", false},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(is_fastmoss_id(id), expected) << id;
}

TEST(FastmossHost, TheHostFollowedBySlashQueryOrNothing) {
  const std::string host(build::kFastmossMcpHost);
  std::string upper = host;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Scheme and host match in any case, and plain http counts too. A port, a missing scheme, the
  // host's name in the path of another address, and extra text before or after the host are all
  // refused.
  const std::pair<std::string, bool> cases[] = {
      {"https://" + upper + "/mcp/v1", true},
      {"https://" + host, true},
      {"http://" + host + "?api_key=1", true},
      {"HTTPS://" + host + "/", true},
      {"https://" + host + ":8443/mcp", false},
      {host + "/mcp", false},
      {"https://other.example/" + host, false},
      {"https://" + host + ".evil.example/", false},
      {"https://x" + host + "/mcp", false},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(is_fastmoss_host(url), expected) << url;
}

TEST(FastmossApiKey, StripAndPutTheKeyParameter) {
  // The name is compared whole and in any case, so "api_keys" stays and "Api_Key" goes even
  // without a value. Empty pieces are dropped, which turns "a=1&API_KEY=old&&b=2" into "a=1&b=2",
  // and the question mark goes when no parameter is left. A value may itself contain "=".
  const std::pair<std::string, std::string> strip[] = {
      {"https://h/mcp", "https://h/mcp"},
      {"https://h/mcp?a=1&API_KEY=old&&b=2", "https://h/mcp?a=1&b=2"},
      {"https://h/mcp?api_key=old", "https://h/mcp"},
      {"https://h/mcp?Api_Key", "https://h/mcp"},
      {"https://h/mcp?", "https://h/mcp"},
      {"https://h/mcp?api_keys=1&x", "https://h/mcp?api_keys=1&x"},
      {"https://h/mcp?a=1=2&api_key=k=v", "https://h/mcp?a=1=2"},
  };
  for (const auto& [url, expected] : strip) EXPECT_EQ(strip_api_key(url), expected) << url;

  struct Put {
    std::string url, key, expected;
  };
  // The key is trimmed and takes the place of an old one, after the parameters that remain. A
  // blank key just removes the old one, so the address ends without the parameter.
  const Put put[] = {
      {"https://h/mcp?api_key=old", "  new-key  ", "https://h/mcp?api_key=new-key"},
      {"https://h/mcp?api_key=old", "   ", "https://h/mcp"},
      {"https://h/mcp?a=1", "k", "https://h/mcp?a=1&api_key=k"},
      {"https://h/mcp", "a b&c", "https://h/mcp?api_key=a b&c"},
  };
  for (const Put& p : put) EXPECT_EQ(with_fastmoss_api_key(p.url, p.key), p.expected) << p.url;
}

TEST(FastmossAuth, ShopIdsAndTheEndpointTakeTheKeyInTheAddress) {
  const std::string endpoint = "https://" + std::string(build::kFastmossMcpHost) + "/mcp";
  struct Case {
    const char* name;
    std::string server, url;
    std::optional<std::string> token;
    // The token ends up in one place at most: in this address, or in the bearer below.
    std::string url_out;
    std::optional<std::string> bearer;
  };
  // Either a shop id or the endpoint's host is enough to move the token into the address. A shop
  // id without a token still loses the old key from its address. For another server the address
  // stays untouched, its own api_key included, and the token is returned as the bearer.
  const Case cases[] = {
      {"shop id", "zorv-shop", "https://any.example/x?api_key=old", "t1",
       "https://any.example/x?api_key=t1", std::nullopt},
      {"shop id without token", "Shop", "https://any.example/x?api_key=old", std::nullopt,
       "https://any.example/x", std::nullopt},
      {"custom id on the endpoint", "my-fm", endpoint, "t2", endpoint + "?api_key=t2",
       std::nullopt},
      {"other server", "mine", "https://mine.example/mcp?api_key=keep", "t3",
       "https://mine.example/mcp?api_key=keep", "t3"},
      {"other server without token", "mine", "https://mine.example", std::nullopt,
       "https://mine.example", std::nullopt},
  };
  for (const Case& c : cases) {
    const CallAuth auth = auth_for_call(c.server, c.url, c.token);
    EXPECT_EQ(auth.url, c.url_out) << c.name;
    EXPECT_EQ(auth.token, c.bearer) << c.name;
  }
}

TEST(FastmossTools, TheTenToolsShareOneSchema) {
  const auto tools = list_shop_tools();
  Json listed = Json::array();
  for (const auto& tool : tools) {
    listed.push_back({{"name", tool.name},
                      {"description", tool.description},
                      {"input_schema", tool.input_schema.value()}});
  }
  // No member is marked as required, and the same schema is expected for tools that would use just
  // one or two of them.
  const Json schema = Json::parse(
      R"({"type":"object","properties":{"unique_id":{"type":"string"},"keyword":{"type":"string"},"market":{"type":"string"}}})");
  // JSON arrays compare by position, so the order of the tools is fixed along with their texts.
  Json expected = Json::array();
  for (const char* name :
       {"creator_search", "creator_profile_overview", "creator_product_list", "shop_search",
        "shop_base_info", "product_search", "search_category_by_words",
        "product_creator_analysis", "shop_product_list", "creator_video_list"}) {
    expected.push_back({{"name", name},
                        {"description", std::string("Zorv shop research: ") + name},
                        {"input_schema", schema}});
  }
  EXPECT_EQ(listed, expected);
  // Compares addresses, not contents: the first and last tool must refer to one stored schema and
  // not to equal copies.
  EXPECT_EQ(&tools.front().input_schema.value(), &tools.back().input_schema.value());
}

TEST(FastmossTools, ExtrasStayHiddenUntilTheServerHasAnEntry) {
  // Maps a server id to its disabled tools; empty here, as for a server that has no entry yet.
  types::TextMap<std::vector<std::string>> disabled;
  for (const char* extra :
       {"music_search", "agency_search", "hashtag_search", "video_detail_analysis"})
    EXPECT_TRUE(hide_unseeded_extra("zorv-shop", extra, disabled)) << extra;
  for (const auto& tool : list_shop_tools())
    EXPECT_FALSE(hide_unseeded_extra("zorv-shop", tool.name, disabled)) << tool.name;
  EXPECT_FALSE(hide_unseeded_extra("mine", "music_search", disabled));
  // The lookup goes by the exact id: an entry for "shop" does nothing for "zorv-shop", although
  // both are shop ids.
  disabled["shop"] = {};
  EXPECT_TRUE(hide_unseeded_extra("zorv-shop", "music_search", disabled));
  // An empty list is enough to reveal the extras. What counts is that the entry exists, not what
  // it holds.
  disabled["zorv-shop"] = {};
  EXPECT_FALSE(hide_unseeded_extra("zorv-shop", "music_search", disabled));
}

// ---- tokens

void write_registry(const fs::path& root, const Json& orgs) {
  Json doc = {{"version", 1}, {"orgs", orgs}, {"projects", Json::array()},
              {"clients", Json::array()}, {"talents", Json::array()}};
  test::spit(root / "registry.json", doc.dump());
}

// The creation time is the same for all organisations, so which one is first follows from the
// position in the registry's list.
Json org(const std::string& id, const std::string& name) {
  return {{"id", id}, {"name", name}, {"created_at", "2026-01-01T00:00:00Z"}};
}

class FastmossTokens : public test::TempRootTest {
 protected:
  // Passing nullopt clears the active organisation, which makes the code under test turn to the
  // registry or to the shared account.
  void active(std::optional<std::string> id) {
    ASSERT_TRUE(workspace::update_settings([&](types::Settings& s) { s.active_org_id = id; }));
  }
  static void store(const std::string& account, const std::string& value) {
    ASSERT_TRUE(account::set_secret(account, value)) << account;
  }
  // Keeps a failed read apart from an absent secret: the first fails the test, the second comes
  // back as nullopt.
  static std::optional<std::string> stored(const std::string& account) {
    auto value = account::get_secret(account);
    EXPECT_TRUE(value);
    return value ? *value : std::nullopt;
  }
  // Looks at the file itself and not through the secret store, so it shows what is on disk. It
  // uses the fixture's root and doesn't fit tests that open a root of their own.
  bool file(const std::string& account) const {
    return fs::exists(root() / ".secrets" / "workspace" / account);
  }
};

TEST_F(FastmossTokens, TheTokenOfTheActiveWorkspace) {
  struct Case {
    const char* name;
    std::optional<std::string> active;  // the settings' active organisation
    Json orgs;                           // the registry's organisations
    // Left empty in rows that don't depend on the variable; otherwise a comma-separated list of
    // organisation ids.
    std::optional<std::string> staff_env;
    std::vector<std::pair<std::string, std::string>> secrets;
    std::string server;
    std::optional<std::string> token;
    std::string account;  // token_secret_name
    bool adopted;         // the shared token moved to the organisation's account
  };
  const Json none = Json::array();
  // The organisation's own token wins, and a blank one counts as none. Falling back to the shared
  // account is allowed for staff alone, recognised by name or by an id in the variable, where " x
  // , o1 ,, y" still yields o1. The name matches in any case and with further words, but not as
  // the start of a longer word. With no organisation set, the registry's first one counts. Servers
  // outside the shop ids leave the organisation out of the account name.
  const Case cases[] = {
      {"per organisation", "o1", none, {}, {{"mcp_token_o1_shop", "t-org"}, {"mcp_token_shop", "t-old"}},
       "shop", "t-org", "mcp_token_o1_shop", false},
      {"blank per organisation falls back in a staff workspace", "o1",
       Json::array({org("o1", "Pembrast")}), {}, {{"mcp_token_o1_shop", "   "}, {"mcp_token_shop", "t-old"}},
       "shop", "t-old", "mcp_token_o1_shop", true},
      {"no organisation", std::nullopt, none, {}, {{"mcp_token_Shop", "t-plain"}}, "Shop", "t-plain",
       "mcp_token_Shop", false},
      {"the registry's first organisation", std::nullopt, Json::array({org("r1", "R"), org("r2", "S")}),
       {}, {{"mcp_token_r1_zorv-shop", "t-r1"}, {"mcp_token_zorv-shop", "t-old"}}, "zorv-shop", "t-r1",
       "mcp_token_r1_zorv-shop", false},
      {"staff by name in any case", "o1", Json::array({org("o1", "  PEMBRAST network ")}), {},
       {{"mcp_token_shop", "t-old"}}, "shop", "t-old", "mcp_token_o1_shop", true},
      {"staff by the environment", "o1", Json::array({org("o1", "Other")}), " x , o1 ,, y",
       {{"mcp_token_shop", "t-old"}}, "shop", "t-old", "mcp_token_o1_shop", true},
      {"not staff", "o1", Json::array({org("o1", "Other")}), "o2", {{"mcp_token_shop", "t-old"}},
       "shop", std::nullopt, "mcp_token_o1_shop", false},
      {"Pembrastudio is not staff", "o1", Json::array({org("o1", "Pembrastudio")}), {},
       {{"mcp_token_shop", "t-old"}}, "shop", std::nullopt, "mcp_token_o1_shop", false},
      {"another server ignores the organisation", "o1", none, {},
       {{"mcp_token_remote", "t-remote"}, {"mcp_token_o1_remote", "t-no"}}, "remote", "t-remote",
       "mcp_token_remote", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each row, opened before settings, registry and secrets are written, so that
    // nothing of one row is seen by the next. The registry therefore goes to this root's path and
    // not to the fixture's.
    const test::TempRoot root;
    const test::ScopedVar staff("ZORV_FASTMOSS_STAFF_ORG_IDS", c.staff_env);
    active(c.active);
    write_registry(root.path(), c.orgs);
    for (const auto& [account, value] : c.secrets) store(account, value);

    // Names the organisation's account even where the token is still in the shared one, so the
    // name alone doesn't tell where a token was found.
    EXPECT_EQ(token_secret_name(c.server), c.account);
    // This read is also what moves the shared token in a staff workspace; the checks below look at
    // what it left behind.
    EXPECT_EQ(token_for_active(c.server), c.token);
    if (c.adopted) {
      // The move has two halves: the organisation's account now holds the token and the shared
      // account is empty.
      EXPECT_EQ(stored(c.account), c.token);
      EXPECT_FALSE(stored("mcp_token_" + c.server));
      // From now on the organisation's own account answers.
      EXPECT_EQ(token_for_active(c.server), c.token);
    } else {
      // Without adoption the secrets have to stay as they were, including the shared token that a
      // non-staff workspace was not given.
      for (const auto& [account, value] : c.secrets) {
        if (value.find_first_not_of(' ') != std::string::npos) EXPECT_EQ(stored(account), value);
      }
    }
  }
}

TEST_F(FastmossTokens, TheStaffAdoptionWaitsForNoTransition) {
  active("o1");
  write_registry(root(), Json::array({org("o1", "Pembrast")}));
  store("mcp_token_shop", "t-old");
  {
    // Held until the end of the block. Meanwhile the read must still answer with the shared token
    // but leave both files alone; it neither blocks nor fails.
    auto transition = account_boundary::begin_transition();
    EXPECT_EQ(token_for_active("shop"), "t-old");
    EXPECT_TRUE(file("mcp_token_shop"));
    EXPECT_FALSE(file("mcp_token_o1_shop"));
  }
  // The transition is over, so the same read now completes the move that was put off. No separate
  // call is needed.
  EXPECT_EQ(token_for_active("shop"), "t-old");
  EXPECT_FALSE(file("mcp_token_shop"));
  EXPECT_EQ(stored("mcp_token_o1_shop"), "t-old");
}

TEST_F(FastmossTokens, StoringTouchesOnlyTheOrganisationsAccount) {
  active("o1");
  store("mcp_token_shop", "t-old");
  ASSERT_TRUE(set_active_token("shop", "  t-new  "));
  // Reads the raw bytes, which shows that the token was trimmed before it was written and that
  // nothing was added to it.
  EXPECT_EQ(test::slurp(root() / ".secrets" / "workspace" / "mcp_token_o1_shop"), "t-new");
  EXPECT_EQ(token_for_active("shop"), "t-new");
  // A blank token removes the organisation's file instead of storing spaces. The shared token
  // survives both this and the storing before it.
  ASSERT_TRUE(set_active_token("shop", "   "));
  EXPECT_FALSE(file("mcp_token_o1_shop"));
  EXPECT_EQ(stored("mcp_token_shop"), "t-old");
  // No organisation: the shared account.
  active(std::nullopt);
  // With neither an active organisation nor a registry to name one, the same call writes to the
  // shared account and replaces "t-old".
  ASSERT_TRUE(set_active_token("shop", "t-plain"));
  EXPECT_EQ(stored("mcp_token_shop"), "t-plain");
}

// ---- the call

class FastmossCall : public test::TempRootTest {
 protected:
  // Signs in against the fake, so a test that wants the signed-out state has to undo this first.
  FastmossCall() { test::sign_in_for_sync({.token = "shop-token", .server_url = server.url("")}); }
  static std::uint64_t gen() { return account_boundary::generation(); }
  FakeHttpServer server;
};

TEST_F(FastmossCall, AStaleGenerationSendsNothing) {
  // One ahead of the current generation is refused just as an older one would be: the numbers have
  // to be equal. The check comes before any request, although the session is valid.
  const auto result = call_shop_tool("shop_search", {{"keyword", "tea"}}, gen() + 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), account_boundary::kRefusal);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(FastmossCall, SignedOutAsksForTheSignIn) {
  test::sign_out_of_sync();
  // The generation is read after the sign-out, so the refusal comes from the missing session and
  // not from an outdated number.
  const auto result = call_shop_tool("shop_search", {{"keyword", "tea"}}, gen());
  ASSERT_FALSE(result);
  EXPECT_STREQ(result.error().kind(), "mcp_auth_required");
  EXPECT_THAT(result.error().message(), HasSubstr(research_proxy::kSignInText));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(FastmossCall, SignedInTheServiceAnswers) {
  // The answer is queued before the call, which waits for it.
  server.push(FakeResponse::text(200, R"({"result":{"items":[{"shop":"Tea House"}]}})"));
  const auto result = call_shop_tool("shop_search", {{"keyword", "tea"}}, gen());
  ASSERT_TRUE(result) << result.error().message();
  // The service wraps its answer in a "result" member; the caller receives just the value inside
  // it.
  EXPECT_EQ(*result, Json::parse(R"({"items":[{"shop":"Tea House"}]})"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, research_proxy::kShopCallPath);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer shop-token");
  // The client id is sent as null when no entity has been chosen, not left out, and "wait" is sent
  // as false.
  EXPECT_EQ(Json::parse(requests[0].body),
            Json::parse(R"({"tool":"shop_search","arguments":{"keyword":"tea"},"wait":false,)"
                        R"("zorv_client_id":null})"));
}

}  // namespace
}  // namespace zorv::research::fastmoss
