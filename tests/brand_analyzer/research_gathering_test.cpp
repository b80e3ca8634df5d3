// The research gathering of a brand analysis. The research summary against a loopback site
// reached through an admitting address policy and a real OpenAI-compatible model server (npm's
// @dwmkerr/mock-llm, tests/peers) that answers only the exact request a case expects: which
// addresses are read, the material and its entries, the live-web request, the account test and
// a chain that fails. The social notes against loopback fakes of the research service (signed
// in) and of the social-data API (signed out, with a key): the six lookups' requests, the notes,
// failures and a context that is no longer current. The hand-over of the handles to the client
// row, the research outbox and the shop-job service.

#include "brand_analyzer/research_gathering.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/secret_store.hpp"
#include "app/org_fixture.hpp"
#include "brand_analyzer/account_waits.hpp"
#include "brand_analyzer/brand_records.hpp"
#include "brand_analyzer/expert_chain.hpp"
#include "core/clock_wait.hpp"
#include "llm/llm_test_util.hpp"
#include "registry/clients.hpp"
#include "research/brelm_outbox.hpp"
#include "research/fastmoss_jobs.hpp"
#include "research/monid.hpp"
#include "research/research_context.hpp"
#include "research/research_tasks.hpp"
#include "store/account_boundary.hpp"
#include "support/fake_http.hpp"
#include "support/file_bytes.hpp"
#include "support/installed_fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/mock_llm.hpp"
#include "support/scoped_var.hpp"
#include "support/signed_in.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::brand_analyzer {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::FakeHttpServer;
using test::FakeResponse;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Strings = std::vector<std::string>;

constexpr std::string_view kOwnKey = "sk-or-v1-research-gathering-test";
constexpr std::string_view kSystem =
    "Summarize the brand's visual identity from these sources. Be specific about colors, "
    "photography style, typography, and tone.";
constexpr std::string_view kMaterialHead =
    "Summarize the brand's visual identity, tone, photography style, colors, and overall aesthetic "
    "from this scraped material. Be specific. If a source is marked as missed, ignore it.\n\n";
constexpr std::string_view kOnlineHead =
    "These brand URLs could not be fetched from this machine (blocked or login-walled). Use live "
    "web access if you have it and summarize the brand's visual identity, tone, photography style, "
    "colors, and overall aesthetic. URLs: ";
constexpr std::string_view kChatPath = "POST /v1/chat/completions";

// ---------------------------------------------------------------------------------------------
// The research summary

// A JMESPath literal of the JSON text of `v`.
std::string jmes_literal(const Json& v) {
  std::string out = "`";
  for (const char ch : v.dump()) {
    if (ch == '`') out += '\\';
    out += ch;
  }
  return out + "`";
}

// A completion whose content is `content` (the peer's templates filled in), as a rule writes it.
std::string completion(const std::string& content) {
  return Json{{"id", "c1"},
              {"object", "chat.completion"},
              {"created", 1},
              {"model", "m"},
              {"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", "stop"}}}}}
      .dump();
}

std::string rule(const std::string& match, const std::string& body, int status = 200) {
  return "  - path: \"/v1/chat/completions\"\n    method: POST\n    match: |-\n      " + match +
         "\n    response:\n      status: " + std::to_string(status) + "\n      content: |\n        " + body + "\n";
}

class ResearchSummaryTest : public test::InstalledFakeClock, public llm::test::LlmTest {
 protected:
  void SetUp() override {
    LlmTest::SetUp();
    { auto transition = account_boundary::begin_transition(); }
    generation = account_boundary::generation();
    site_.set_fallback([this](const test::RecordedRequest& r) {
      const std::string host = r.header("Host");
      std::lock_guard lock(mu_);
      const auto it = routes_.find(host.substr(0, host.find(':')) + r.path);
      return it == routes_.end() ? FakeResponse::text(404, "not here") : it->second;
    });
  }
  void TearDown() override {
    site_.stop();
    peer_.reset();
    LlmTest::TearDown();
  }

  // The model server, answering "SUMMARY <model id>" to the one request with the brand summary's
  // system prompt (kSystem), temperature 0.3 and `user` as the only other message, "UNEXPECTED <model id>" to
  // any other; with `status` other than 200 every request fails with it.
  void start_model(const std::string& user, int status = 200) {
    const auto node = test::node_program();
    ASSERT_TRUE(node) << "node is not installed, so the mock-llm peer cannot run";
    const fs::path main = test::mock_llm_main();
    ASSERT_TRUE(fs::exists(main)) << main << " is missing: run scripts/setup";
    const std::string exact =
        "body.temperature > `0.2999` && body.temperature < `0.3001` && length(body.messages) == `2` && "
        "body.messages[0].role == 'system' && body.messages[0].content == " + jmes_literal(kSystem) +
        " && body.messages[1].role == 'user' && body.messages[1].content == " + jmes_literal(user);
    const std::string error = R"({"error":{"message":"refused","type":"invalid_request_error"}})";
    std::string rules = "streaming:\n  chunkSize: 16\n  chunkIntervalMs: 1\nrules:\n";
    if (status == 200) {
      rules += rule("@", completion("UNEXPECTED {{jmes request body.model}}")) +
               rule(exact, completion("SUMMARY {{jmes request body.model}}"));
    } else {
      rules += rule("@", error, status);
    }
    const fs::path folder = root() / "peer";
    fs::create_directories(folder);
    test::spit(folder / "mock-llm.yaml", rules);
    peer_ = std::make_unique<test::MockLlm>(*node, main, folder);
    ASSERT_TRUE(peer_->ready()) << "mock-llm did not start:\n" << peer_->output();
    // The key after the settings: a settings file written whole forgets the saved key.
    settings({{"ai_provider", "openrouter"}, {"provider_base_urls", {{"openrouter", peer_->base()}}}});
    ASSERT_TRUE(account::set_local_openrouter_key(std::nullopt, kOwnKey));
  }

  void route(const std::string& host_path, FakeResponse response) {
    std::lock_guard lock(mu_);
    routes_[host_path] = std::move(response);
  }
  std::string site() const { return "http://northwind.test:" + std::to_string(site_.port()); }
  std::string social(const std::string& path) const {
    return "http://social.test:" + std::to_string(site_.port()) + path;
  }
  static web::AddressPolicy loopback_policy() {
    const auto loopback = web::parse_ip_literal("127.0.0.1").value();
    return web::AddressPolicy{
        [loopback](const web::IpAddress& a) { return web::public_ip(a) || a == loopback; },
        [loopback](const std::string& host, std::uint16_t, const CancelToken&) -> web::ResolveResult {
          if (host == "northwind.test" || host == "social.test") return std::vector{loopback};
          return std::unexpected(std::string("Name or service not known"));
        }};
  }

  // fetch_website_content on its own thread; every clock wait it begins (the page fetch's
  // retries, the chain's pauses) is ended by moving the fake clock on.
  std::string summary(const BrandInput& input, const std::vector<web::Page>& pages,
                      const Strings& titles, std::optional<web::AddressPolicy> policy = loopback_policy()) {
    const BrandAnalyzer analyzer;
    auto result = std::async(std::launch::async, [&] {
      return policy ? analyzer.fetch_website_content(kOwnKey, input, pages, titles, generation,
                                                     CancelToken::never(), *policy)
                    : analyzer.fetch_website_content(kOwnKey, input, pages, titles, generation);
    });
    while (result.wait_for(1ms) != std::future_status::ready) {
      if (clock_waits_active() > 0) {
        fake->advance(1s);
        clock_moved();
      }
    }
    return result.get();
  }
  std::size_t model_requests() { return peer_ ? peer_->requests_seen(kChatPath) : 0; }
  Strings site_targets() const {
    Strings out;
    for (const auto& r : site_.requests()) out.push_back(r.header("Host").substr(0, r.header("Host").find(':')) + r.path);
    return out;
  }
  static web::Page page(std::string url, std::string body, std::uint16_t status = 200) {
    std::optional<std::string> error;
    if (status >= 400) error = "HTTP " + std::to_string(status);
    return web::Page{std::move(url), std::move(body), std::move(error), status};
  }

  std::uint64_t generation = 0;
  FakeHttpServer site_;
  std::unique_ptr<test::MockLlm> peer_;
  std::mutex mu_;
  std::map<std::string, FakeResponse> routes_;
};

TEST_F(ResearchSummaryTest, OnlyAWebsiteIsReadFromTheCrawlsPagesWithoutLiveWebAccess) {
  BrandInput input;
  input.name = "Northwind";
  input.website = site();
  const std::vector<web::Page> pages = {page(site() + "/", "<h1>Northwind</h1> <p>Linen shirts</p>"),
                                        page(site() + "/about", "gone", 404),
                                        page(site() + "/shop", "<p>Just a moment</p> Cloudflare")};
  start_model(std::string(kMaterialHead) + "Source " + site() + "/: Northwind Linen shirts\n");
  const std::string text = summary(input, pages, {});
  EXPECT_THAT(text, StartsWith("SUMMARY "));
  EXPECT_THAT(text, Not(EndsWith(":online")));
  EXPECT_EQ(model_requests(), 1u);
  EXPECT_TRUE(site_.requests().empty()) << "the website itself is never fetched here";
}

TEST_F(ResearchSummaryTest, AWebsiteWhoseCrawlGaveNothingAsksForLiveWebAccess) {
  BrandInput input;
  input.website = "  " + site() + " ";
  start_model(std::string(kOnlineHead) + site());
  const std::string text = summary(input, {page(site() + "/", "busy", 503)}, {});
  EXPECT_THAT(text, StartsWith("SUMMARY "));
  EXPECT_THAT(text, EndsWith(":online"));
  EXPECT_EQ(model_requests(), 1u);
  EXPECT_TRUE(site_.requests().empty());
}

// Every profile address is read in list order: a page with text, a bot-challenge page (no
// entry), a blocked page (its missed entry); the catalogue titles sit between the sources and
// the entries.
TEST_F(ResearchSummaryTest, ProfilePagesAndTitlesMakeTheMaterialInOrder) {
  route("social.test/northwind/", FakeResponse::text(200, "<title>Northwind</title>\n<p>Sea-washed  linen</p>"));
  route("social.test/@northwind", FakeResponse::text(200, "Just a moment... Cloudflare checks your browser"));
  route("social.test/yt/northwind", FakeResponse::text(403, "no bots"));
  BrandInput input;
  input.name = "Northwind";
  input.website = site();
  input.instagram = social("/northwind/");
  input.tiktok = social("/@northwind");
  input.youtube = social("/yt/northwind");
  input.linkedin = "northwind";  // no research address
  const std::string material = "Source " + site() + "/: Home\n" + "Shop catalog titles: Linen shirt; Wool coat\n" +
                               social("/northwind/") + "\nNorthwind Sea-washed linen\n\n" +
                               social("/yt/northwind") + " (scrape missed: HTTP 403)";
  start_model(std::string(kMaterialHead) + material);
  const std::string text = summary(input, {page(site() + "/", "<p>Home</p>")}, {"Linen shirt", "Wool coat"});
  EXPECT_THAT(text, StartsWith("SUMMARY "));
  EXPECT_THAT(text, Not(EndsWith(":online")));
  EXPECT_EQ(site_targets(), (Strings{"social.test/northwind/", "social.test/@northwind", "social.test/yt/northwind"}));
}

TEST_F(ResearchSummaryTest, AnInstagramProfileAnswering403IsAMissedEntry) {
  route("social.test/northwind/", FakeResponse::text(403, "login required"));
  BrandInput input;
  input.instagram = social("/northwind/");
  start_model(std::string(kMaterialHead) + social("/northwind/") + " (scrape missed: HTTP 403)");
  EXPECT_THAT(summary(input, {}, {}), StartsWith("SUMMARY "));
  EXPECT_EQ(site_.requests().size(), 1u) << "a client error is not tried again";
}

// The user's handle may name any address: the guarded fetch refuses a non-public one, and the
// refusal is the address's missed entry.
TEST_F(ResearchSummaryTest, AnAddressTheDefaultPolicyRefusesIsNeverOpened) {
  const std::string inside = "http://127.0.0.1:" + std::to_string(site_.port()) + "/admin/";
  route("127.0.0.1/admin/", FakeResponse::text(200, "<p>internal</p>"));
  BrandInput input;
  input.instagram = inside;
  start_model(std::string(kMaterialHead) + inside +
              " (scrape missed: remote URL resolves to non-public address 127.0.0.1)");
  EXPECT_THAT(summary(input, {}, {}, std::nullopt), StartsWith("SUMMARY "));
  EXPECT_TRUE(site_.requests().empty());
}

TEST_F(ResearchSummaryTest, NoResearchAddressSendsNothing) {
  BrandInput input;
  input.name = "Northwind";
  input.website = "   ";
  input.linkedin = "northwind";
  input.facebook = "northwind";
  start_model("never asked");
  EXPECT_EQ(summary(input, {page("https://northwind.example/", "<p>Home</p>")}, {"Linen"}), "");
  EXPECT_EQ(model_requests(), 0u);
  EXPECT_TRUE(site_.requests().empty());
}

TEST_F(ResearchSummaryTest, AnAccountChangeBeforeTheRequestGivesTheEmptyText) {
  route("social.test/northwind/", FakeResponse::text(200, "<p>Linen</p>"));
  BrandInput input;
  input.instagram = social("/northwind/");
  start_model(std::string(kMaterialHead) + social("/northwind/") + "\nLinen");
  { auto transition = account_boundary::begin_transition(); }
  EXPECT_EQ(summary(input, {}, {}), "");
  EXPECT_EQ(model_requests(), 0u);
}

TEST_F(ResearchSummaryTest, AChainWhoseModelsAllFailGivesTheEmptyText) {
  BrandInput input;
  input.website = site();
  start_model("", 400);
  EXPECT_EQ(summary(input, {page(site() + "/", "<p>Home</p>")}, {}), "");
  EXPECT_GT(model_requests(), 1u) << "every model of the chain was asked";
}

// ---------------------------------------------------------------------------------------------
// The social notes

// A data root signed in to a fake research service (the account u-sync, organisation o1), with
// the social-data API's base in the environment and the organisation's key stored; the outbox drains that the calls kick
// are counted, not run.
class SocialNotesTest : public test::TempRootTest {
 protected:
  SocialNotesTest()
      : base_("MONID_API_BASE_URL", api.url("")),
        key_("MONID_API_KEY", std::nullopt),
        other_key_("ZORV_MONID_API_KEY", std::nullopt),
        ref_("OP_MONID_SECRET_REF", std::nullopt) {
    research::monid::reset_for_testing();
    test::sign_in_for_sync({.token = "session-token", .server_url = service.url("")});
    EXPECT_TRUE(workspace::update_settings([](types::Settings& s) { s.active_org_id = "o1"; }));
    // The organisation's own key: the only one an ordinary workspace uses.
    EXPECT_TRUE(account::set_secret("mcp_token_o1_monid", "monid-key"));
    research::brelm_outbox::set_flush_observer_for_testing(
        [](const research::ResearchContext&, const CancelToken&) {});
  }
  ~SocialNotesTest() override {
    research::wait_research_tasks_for_testing();
    research::brelm_outbox::set_flush_observer_for_testing(nullptr);
  }
  static research::ResearchContext context() {
    auto captured = research::ResearchContext::capture(account_boundary::generation());
    if (!captured) throw std::runtime_error(captured.error().message());
    return std::move(*captured);
  }
  // The arguments of each call the research service received, in order.
  std::vector<Json> service_arguments() const {
    std::vector<Json> out;
    for (const auto& r : service.requests()) {
      const Json sent = Json::parse(r.body);
      EXPECT_EQ(r.target, "/brelm/research/social/call");
      EXPECT_EQ(sent["tool"], "run");
      EXPECT_EQ(sent["wait"], true);
      out.push_back(sent["arguments"]);
    }
    return out;
  }
  static Json args(std::string_view provider, std::string_view endpoint, Json body) {
    return {{"provider", provider}, {"endpoint", endpoint}, {"body", std::move(body)}, {"wait", true}};
  }

  FakeHttpServer api;
  FakeHttpServer service;

 private:
  test::ScopedVar base_, key_, other_key_, ref_;
};

TEST_F(SocialNotesTest, TheSixLookupsSendTheirRowsAndGiveOneNoteEach) {
  std::atomic<int> n{0};
  service.set_fallback([&](const test::RecordedRequest&) {
    return FakeResponse::text(200, Json{{"result", {{"n", ++n}, {"bio", "Linen \"since 1990\""}}}}.dump());
  });
  BrandInput input;
  input.name = "Northwind";
  input.instagram = "@@name ";
  input.twitter = "northwind";
  input.youtube = " @ ";  // nothing left: no lookup
  input.linkedin = " acme-co ";
  input.facebook = "https://www.facebook.com/northwind";
  input.website = "northwind.example";
  input.tiktok = "northwind";  // no row
  input.pinterest = "northwind";
  const std::vector<std::string> notes = enrich_profile(input, context());

  EXPECT_EQ(service_arguments(),
            (std::vector<Json>{
                args("tikhub", "/api/v1/instagram/v1/fetch_user_info_by_username", {{"username", "name"}}),
                args("tikhub", "/api/v1/twitter/web/fetch_user_profile", {{"screen_name", "northwind"}}),
                args("tikhub", "/api/v1/linkedin/web_v2/get_company_profile",
                     {{"universal_name", "acme-co"}, {"url", "acme-co"}}),
                args("apify", "/apify/facebook-pages-scraper",
                     {{"startUrls", Json::array({"https://www.facebook.com/northwind"})}}),
                args(kBrandDataProvider, "/brand/retrieve",
                     {{"url", "https://northwind.example"}, {"domain", "northwind.example"}}),
            }));
  EXPECT_EQ(notes, (Strings{
                       R"(instagram @@@name : {"bio":"Linen \"since 1990\"","n":1})",
                       R"(twitter @northwind: {"bio":"Linen \"since 1990\"","n":2})",
                       R"(linkedin @ acme-co : {"bio":"Linen \"since 1990\"","n":3})",
                       R"(facebook @https://www.facebook.com/northwind: {"bio":"Linen \"since 1990\"","n":4})",
                       R"(website @northwind.example: {"bio":"Linen \"since 1990\"","n":5})",
                   }));
  EXPECT_TRUE(api.requests().empty());
}

TEST_F(SocialNotesTest, AWebsiteWithASchemeKeepsItsAddress) {
  service.set_fallback([](const test::RecordedRequest&) { return FakeResponse::text(200, R"({"result":{}})"); });
  for (const std::string website : {"https://northwind.example/shop", "http://northwind.example"}) {
    BrandInput input;
    input.website = website;
    EXPECT_EQ(enrich_profile(input, context()), Strings{"website @" + website + ": {}"});
    EXPECT_EQ(service_arguments().back(),
              args(kBrandDataProvider, "/brand/retrieve", {{"url", website}, {"domain", website}}));
  }
}

TEST_F(SocialNotesTest, AFailedLookupIsLeftOutAndTheOthersStillRun) {
  service.set_fallback([](const test::RecordedRequest& r) {
    if (Json::parse(r.body)["arguments"]["provider"] == "apify") return FakeResponse::text(403, "not allowed");
    return FakeResponse::text(200, R"({"result":{"ok":true}})");
  });
  BrandInput input;
  input.instagram = "northwind";
  input.facebook = "northwind";
  input.website = "northwind.example";
  EXPECT_EQ(enrich_profile(input, context()),
            (Strings{R"(instagram @northwind: {"ok":true})", R"(website @northwind.example: {"ok":true})"}));
  EXPECT_EQ(service.requests().size(), 3u);
}

// Signed out, the user's own key runs the lookup against the API directly: one started run
// followed to its end.
TEST_F(SocialNotesTest, SignedOutTheLookupRunsAgainstTheApiWithTheKey) {
  test::sign_out_of_sync();
  api.set_fallback([](const test::RecordedRequest&) {
    return FakeResponse::text(200, R"({"id":"run-1","status":"COMPLETED","output":{"followers":12}})");
  });
  BrandInput input;
  input.instagram = " @Northwind";
  EXPECT_EQ(enrich_profile(input, context()),
            Strings{R"(instagram @ @Northwind: {"id":"run-1","output":{"followers":12},"status":"COMPLETED"})"});
  const auto requests = api.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/run");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer monid-key");
  EXPECT_EQ(Json::parse(requests[0].body),
            (Json{{"provider", "tikhub"},
                  {"endpoint", "/api/v1/instagram/v1/fetch_user_info_by_username"},
                  {"input", {{"body", {{"username", "Northwind"}}}}}}));
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(SocialNotesTest, AContextNoLongerCurrentSkipsEveryLookup) {
  service.set_fallback([](const test::RecordedRequest&) { return FakeResponse::text(200, R"({"result":{}})"); });
  api.set_fallback([](const test::RecordedRequest&) { return FakeResponse::text(200, R"({"status":"COMPLETED"})"); });
  BrandInput input;
  input.instagram = "northwind";
  input.twitter = "northwind";
  input.youtube = "northwind";
  input.linkedin = "northwind";
  input.facebook = "northwind";
  input.website = "northwind.example";
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"the account generation moved", [] { auto transition = account_boundary::begin_transition(); }},
      {"another organisation is active",
       [] { ASSERT_TRUE(workspace::update_settings([](types::Settings& s) { s.active_org_id = "o2"; })); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const research::ResearchContext held = context();
    c.change();
    EXPECT_TRUE(enrich_profile(input, held).empty());
  }
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(api.requests().empty());
}

// ---------------------------------------------------------------------------------------------
// The hand-over of the handles

// Clients c1 (in o1, the active organisation) and c2, signed in to a fake research service that
// takes every delivery. The social jobs are read from the outbox file as each drain that a queue
// kicks finds it, before that drain delivers them.
class HandoverTest : public test::TempRootTest {
 protected:
  HandoverTest() {
    test::arrange_orgs_with_clients("o1");
    test::sign_in_for_sync({.token = "session-token", .server_url = service.url("")});
    service.set_fallback([](const test::RecordedRequest&) { return FakeResponse::text(201, "{}"); });
    research::brelm_outbox::set_flush_observer_for_testing(
        [this](const research::ResearchContext&, const CancelToken&) {
          Strings queued = social_jobs();
          std::lock_guard lock(mu);
          kicked.push_back(std::move(queued));
        });
  }
  ~HandoverTest() override {
    research::wait_research_tasks_for_testing();
    research::brelm_outbox::set_flush_observer_for_testing(nullptr);
  }
  static research::ResearchContext context() {
    auto captured = research::ResearchContext::capture(account_boundary::generation());
    if (!captured) throw std::runtime_error(captured.error().message());
    return std::move(*captured);
  }
  // "<platform> <handle> <client>" of each social job in the outbox file.
  static Strings social_jobs() {
    Strings out;
    if (!fs::exists(research::brelm_outbox::queue_path())) return out;
    std::istringstream in(test::slurp(research::brelm_outbox::queue_path()));
    for (std::string line; std::getline(in, line);) {
      const Json job = Json::parse(line)["job"];
      out.push_back(job.value("platform", "") + " " + job.value("handle", "") + " " + job.value("zorv_client_id", ""));
    }
    return out;
  }
  // The outbox's social jobs as each drain found them.
  std::vector<Strings> jobs_at_kicks() {
    research::wait_research_tasks_for_testing();
    std::lock_guard lock(mu);
    return kicked;
  }
  std::vector<Json> shop_jobs() const {
    research::wait_research_tasks_for_testing();
    std::vector<Json> out;
    for (const auto& r : service.requests())
      if (r.target == research::fastmoss_jobs::kJobsPath) out.push_back(Json::parse(r.body));
    return out;
  }
  static BrandInput full_input() {
    BrandInput input;
    input.name = "Northwind";
    input.website = "https://northwind.example.co.uk";
    input.instagram = " @northwind ";
    input.tiktok = "@northwind.tt";
    input.twitter = "northwind_x";
    input.youtube = "https://youtube.com/@NorthwindTV";
    input.linkedin = "northwind-ltd";
    input.facebook = "northwind.fb";
    return input;
  }

  FakeHttpServer service;
  std::mutex mu;
  std::vector<Strings> kicked;
  test::LogCapture log{std::string(kBrandLogTarget), spdlog::level::warn};
};

TEST_F(HandoverTest, TheHandlesReachTheRowAndTheQueues) {
  persist_handles_and_enqueue_fastmoss("c1", full_input(), context());
  const types::Client row = registry::clients::load_clients_map().at("c1");
  EXPECT_EQ(row.instagram, "@northwind");
  EXPECT_EQ(row.tiktok, "@northwind.tt");
  EXPECT_EQ(row.twitter, "northwind_x");
  EXPECT_EQ(row.youtube, "https://youtube.com/@NorthwindTV");
  const Strings jobs = {"instagram northwind c1",   "twitter northwind_x c1",   "youtube NorthwindTV c1",
                        "linkedin northwind-ltd c1", "facebook northwind.fb c1", "website northwind.example.co.uk c1"};
  EXPECT_EQ(jobs_at_kicks(), std::vector<Strings>{jobs});
  EXPECT_EQ(shop_jobs(), std::vector<Json>{Json::parse(R"({"handle":"northwind.tt","market":"UK","zorv_client_id":"c1"})")});
  EXPECT_EQ(log.text(), "");
}

TEST_F(HandoverTest, BlankValuesLeaveTheRowsValues) {
  persist_handles_and_enqueue_fastmoss("c1", full_input(), context());
  BrandInput blank;
  blank.instagram = "   ";
  blank.tiktok = "";
  blank.youtube = "@NorthwindLive";
  persist_handles_and_enqueue_fastmoss("c1", blank, context());
  const types::Client row = registry::clients::load_clients_map().at("c1");
  EXPECT_EQ(row.instagram, "@northwind");
  EXPECT_EQ(row.tiktok, "@northwind.tt");
  EXPECT_EQ(row.twitter, "northwind_x");
  EXPECT_EQ(row.youtube, "@NorthwindLive");
  EXPECT_EQ(shop_jobs().size(), 1u) << "a blank TikTok value queues no shop job";
}

TEST_F(HandoverTest, AClientMissingFromTheRegistryWarnsAndTheJobsAreStillQueued) {
  persist_handles_and_enqueue_fastmoss("c9", full_input(), context());
  EXPECT_THAT(log.text(), HasSubstr("CDC social upsert skipped for c9: request rejected (404): Client c9 not found"));
  EXPECT_EQ(registry::clients::load_clients_map().count("c9"), 0u);
  const auto kicks = jobs_at_kicks();
  ASSERT_EQ(kicks.size(), 1u);
  ASSERT_EQ(kicks[0].size(), 6u);
  EXPECT_EQ(kicks[0].front(), "instagram northwind c9");
  const auto shop = shop_jobs();
  ASSERT_EQ(shop.size(), 1u);
  EXPECT_EQ(shop[0]["zorv_client_id"], "c9");
}

TEST_F(HandoverTest, AFullOutboxWarnsAndTheShopJobStillGoes) {
  std::vector<research::brelm_outbox::BrelmOutboxPayload> full;
  for (int i = 0; i < 200; ++i)
    full.emplace_back(research::monid_jobs::MonidJobRequest{"instagram", "h" + std::to_string(i), "c2"});
  ASSERT_TRUE(research::brelm_outbox::push_payloads(context(), std::move(full)));
  persist_handles_and_enqueue_fastmoss("c1", full_input(), context());
  EXPECT_THAT(log.text(), HasSubstr("Monid enrichment could not enter the durable outbox: Brelm outbox is full"));
  EXPECT_EQ(shop_jobs().size(), 1u);
  EXPECT_EQ(social_jobs().size(), 200u);
  EXPECT_TRUE(jobs_at_kicks().empty()) << "a refused queue kicks no drain";
  EXPECT_EQ(registry::clients::load_clients_map().at("c1").instagram, "@northwind");
}

}  // namespace
}  // namespace zorv::brand_analyzer
