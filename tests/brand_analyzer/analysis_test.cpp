// Whole brand analyses against loopback fakes (an OpenAI-form model and embedding service that
// answers each request by its system prompt, a brand site, the research service, on the fake
// clock): the phases and their events, the merge of the saved input, the gathering that never
// ends the analysis, the emptiness test, repeated runs, failed deep dives and embeddings, account
// changes, and the stored brand. Then the write phase alone (its duplicate tests and the cut of
// long texts) and a crash sweep over the write phase, the identity and the store.

#include "brand_analyzer/analysis.hpp"

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/org_fixture.hpp"
#include "brand_analyzer/account_waits.hpp"
#include "brand_analyzer/compile_rounds.hpp"
#include "brand_analyzer/expert_chain.hpp"
#include "brand_analyzer/image_analysis.hpp"
#include "core/clock_wait.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "json/json.hpp"
#include "memory/entity_files.hpp"
#include "memory/feed.hpp"
#include "memory/profile.hpp"
#include "platform/shell.hpp"
#include "research/brelm_outbox.hpp"
#include "research/monid.hpp"
#include "research/research_context.hpp"
#include "research/research_tasks.hpp"
#include "scripted_model.hpp"
#include "store/account_boundary.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/scoped_var.hpp"
#include "support/signed_in.hpp"
#include "web/public_fetch.hpp"

namespace zorv::brand_analyzer {
namespace {

namespace fs = std::filesystem;
using brand_test::good;
using brand_test::Json;
using brand_test::sse;
using brand_test::Strings;
using test::FakeHttpServer;
using test::FakeResponse;
using test::RecordedRequest;

// Only the opening of the prompt, matched with starts_with. If the real prompt began otherwise,
// the fake would treat the summary as an unexpected request and answer 400.
constexpr const char* kSummarySystemStart = "Summarize the brand's visual identity from these sources";
constexpr const char* kNotesCommerce = "/brelm/clients/c1/commerce";
constexpr const char* kSocialCall = "/brelm/research/social/call";

// A compile reply that passes usable_brand_compile: every required path with an empty value of
// its type, then `content` merged over it.
Json compile_json(const Json& content) {
  // Assigning through a JSON pointer creates the missing parent objects on the way, so the flat
  // list of paths grows into the nested reply.
  Json out = Json::object();
  for (const CompilePath& p : BRAND_COMPILE_REQUIRED_PATHS)
    out[Json::json_pointer("/" + std::string(p.path))] = p.array ? Json::array() : Json("");
  // A merge patch goes down into objects but replaces arrays whole. Setting the age range keeps
  // the other demographics members as empty strings, while a null in `content` would delete a
  // required path and make the compile unusable.
  out.merge_patch(content);
  return out;
}

// Four facts (kNorthwindFacts) and four memory items (the tagline, the demographics as one
// text, two personality traits).
Json northwind_content() {
  return {{"who", {{"background", "Founded in Oslo in 2019"}}},
          {"brand_info", {{"name", "Northwind"}, {"tagline", "Fair winds"}, {"category", "Outdoor apparel"}}},
          {"target_audience", {{"demographics", {{"age_range", "25-40"}}}}},
          {"tone_of_voice", {{"personality_traits", {"warm", "plainspoken"}}}}};
}
// Tests compare this order with the first four keys of the stored profile, so it must follow the
// order in which the facts are written, not only their names.
const std::vector<std::string> kNorthwindFacts = {"brand_tagline", "brand_category", "target_demographics",
                                                  "tone_personality"};

// A deep-dive reply that meets pass i's threshold: its minimum of distinct observations over
// its required kinds.
std::string full_pass_reply(std::size_t i) {
  // The kinds are dealt out in turn and the index keeps the texts distinct. For the last pass, 15
  // notes over "do" and "dont" give 8 and 7. The pass must require at least one kind, since the
  // remainder is taken by their number.
  const DeepDivePass& pass = kDeepDivePasses[i];
  Json out = Json::array();
  for (std::size_t j = 0; j < pass.minimum; ++j)
    out.push_back({{"kind", std::string(pass.required_kinds[j % pass.required_kinds.size()])},
                   {"text", std::string(pass.label) + " note " + std::to_string(j)}});
  return out.dump();
}

// The first pass asks for 20 observations and the other five for 15 each, 95 in all. The replies
// hold exactly the minimum, so a single pair lost as a duplicate would make its pass incomplete.
constexpr std::size_t kObservations = 20 + 5 * 15;
constexpr std::size_t kNorthwindItems = 4;

// Moves the fake clock on in steps of 250 ms while anything waits on it (the crawl's retry pauses,
// the chain's back-off, the research notes' pauses), so those waits take no real time.
class ClockTicker {
 public:
  explicit ClockTicker(FakeClock& clock)
      : clock_(clock), thread_([this] {
          while (!stop_) {
            // Time moves only while something waits, so work that does not wait sees a still
            // clock. Each round costs about a real millisecond and passes a quarter of a second of
            // fake time.
            if (clock_waits_active() > 0) {
              clock_.advance(std::chrono::milliseconds(250));
              clock_moved();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~ClockTicker() {
    // The flag has to be set before the join, or the loop would never end. Destroying the thread
    // without joining it would terminate the program.
    stop_ = true;
    thread_.join();
  }

 private:
  FakeClock& clock_;
  std::atomic<bool> stop_{false};
  // Declared last on purpose: members are built in this order, and the thread reads the clock
  // reference and the stop flag as soon as it starts.
  std::thread thread_;
};

struct Event {
  std::string phase;
  double progress;
  std::string message;
  // Progress is compared exactly, without a tolerance, so expected values must be computed by the
  // same expression as the real ones.
  bool operator==(const Event&) const = default;
};

// Found by the test framework through the type's namespace, so a failed comparison prints readable
// events instead of raw bytes.
void PrintTo(const Event& e, std::ostream* os) { *os << e.phase << " " << e.progress << " " << e.message; }

// One model request as the fake saw it.
struct ModelCall {
  std::string model;
  std::string system;
  std::string user;  // the text of the last user message (an array content as its JSON)
};

class BrandAnalysisTest : public brand_test::ScriptedModelTest {
 protected:
  // Arranges the organisation, its keys and the sign-in first, then the answers of the fake
  // servers, and captures the research context only after that. Tests then change answers through
  // the members guarded by `mu`, not by replacing the server callbacks.
  void SetUp() override {
    ScriptedModelTest::SetUp();
    test::arrange_orgs_with_clients("o1");
    settings({{"ai_provider", "openrouter"}, {"active_org_id", "o1"}});
    ASSERT_TRUE(account::set_local_openrouter_key("o1", brand_test::kOwnKey));
    test::sign_in_for_sync({.token = "brelm-token", .server_url = service.url("")});
    // The social lookups go through the research service with the organisation's gateway key;
    // the gateway's own address is a loopback fake that must stay unasked.
    research::monid::reset_for_testing();
    ASSERT_TRUE(account::set_secret("mcp_token_o1_monid", "monid-key"));
    research::brelm_outbox::set_flush_observer_for_testing(
        [](const research::ResearchContext&, const CancelToken&) {});
    // The commerce notes and the social lookup get real content; other research requests get 404.
    // The analysis has to complete all the same, since those sources only add to the prompt.
    service.set_fallback([](const RecordedRequest& r) {
      if (r.target == kNotesCommerce)
        return FakeResponse::text(200, R"({"market":"UK","shop":{"name":"Northwind"}})");
      if (r.target == kSocialCall) return FakeResponse::text(200, R"({"result":{"followers":1200}})");
      return FakeResponse::text(404, "{}");
    });
    // Pages come from a map that starts empty, so a test that adds none has a site whose pages all
    // answer 404.
    site.set_fallback([this](const RecordedRequest& r) {
      std::lock_guard lock(mu);
      const auto it = site_pages.find(r.path);
      return it == site_pages.end() ? FakeResponse::text(404, "missing") : it->second;
    });
    srv.set_fallback([this](const RecordedRequest& r) { return answer(r); });
    // The context is taken for the generation that the analysis will also be given. It is captured
    // after the sign-in and the keys are in place.
    auto captured = research::ResearchContext::capture(generation);
    ASSERT_TRUE(captured) << captured.error().message();
    context.emplace(std::move(*captured));
    // Started last, so the clock begins to move only when the fixture is complete.
    driver.emplace(*fake);
  }
  void TearDown() override {
    // The ticker goes first because its thread holds a reference to the fake clock, which the base
    // fixture provides.
    driver.reset();
    research::wait_research_tasks_for_testing();
    research::brelm_outbox::set_flush_observer_for_testing(nullptr);
    // Holds for every test of this fixture: social lookups must have gone through the research
    // service and not straight to the gateway.
    EXPECT_TRUE(monid_api.requests().empty());
    monid_api.stop();
    // The server callbacks use members of this fixture, so the servers are stopped while those
    // members still exist.
    site.stop();
    service.stop();
    ScriptedModelTest::TearDown();
  }

  // Embeddings are told apart by path, all other requests by their system prompt. The request is
  // recorded before anything else happens, so a call during which a hook fires is already counted.
  FakeResponse answer(const RecordedRequest& r) {
    if (r.path == "/or/embeddings") return embedding(r);
    const Json body = Json::parse(r.body);
    ModelCall call{body.value("model", ""), "", ""};
    // Later messages overwrite earlier ones of the same role, so a conversation with several user
    // turns leaves the last of them.
    for (const Json& m : body["messages"]) {
      const std::string content = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
      if (m["role"] == "system") call.system = content;
      if (m["role"] == "user") call.user = content;
    }
    std::function<void(std::size_t)> hook;
    {
      std::lock_guard lock(mu);
      calls.push_back(call);
      // Copied under the lock and called after it is released. A hook starts a transition or
      // cancels the run, and holding `mu` meanwhile would stall other threads that need the
      // records.
      hook = on_pass;
    }
    if (call.system == kCompileSystemPrompt) {
      std::lock_guard lock(mu);
      // The text and the usage arrive in separate stream events, the second with no choices. A
      // reader that stopped at the finish reason would miss the 1200 and 345 tokens that a test
      // expects as 1545.
      return sse({{{"choices", Json::array({{{"delta", {{"content", compile_text}}}, {"finish_reason", "stop"}}})}},
                  {{"choices", Json::array()}, {"usage", {{"prompt_tokens", 1200}, {"completion_tokens", 345}}}}});
    }
    if (call.system.starts_with(kSummarySystemStart)) return good("Deep teal, calm coastal photography.");
    if (call.system == kImageAnalysisSystem) return good("Muted tones, soft daylight.");
    // The hook runs before the failure is looked up, so a test can act while a pass is in flight.
    // The lock is taken again only after the hook has returned.
    for (std::size_t i = 0; i < kDeepDivePasses.size(); ++i) {
      if (call.system != kDeepDivePasses[i].prompt) continue;
      if (hook) hook(i);
      std::lock_guard lock(mu);
      if (failing_pass == i) return FakeResponse::text(400, R"({"error":{"message":"pass refused"}})");
      return good(full_pass_reply(i));
    }
    // Reached when no known prompt matches. An error reply makes a changed or additional prompt
    // visible instead of giving it a plausible answer.
    return FakeResponse::text(400, R"({"error":{"message":"unexpected request"}})");
  }

  FakeResponse embedding(const RecordedRequest& r) {
    const std::string input = Json::parse(r.body).value("input", "");
    std::function<void(std::size_t)> hook;
    std::size_t nth = 0;
    bool fail = false;
    {
      std::lock_guard lock(mu);
      embedded.push_back(input);
      // Taken after the push, so counting starts at 1: the hook sees 3 during the third embedding
      // since the records were last cleared.
      nth = embedded.size();
      hook = on_embedding;
      // Chosen by exact text and not by position, so the failure hits the same item whatever the
      // order of the batch.
      fail = failing_embedding == input;
    }
    if (hook) hook(nth);
    if (fail) return FakeResponse::text(500, R"({"error":{"message":"embedding down"}})");
    return FakeResponse::text(200, R"({"object":"list","data":[{"embedding":[0.5,0.25,1]}]})");
  }

  // Loopback addresses are not public, so the fake site needs this exception. The resolver knows
  // one host and fails for others, such as saved.test, which keeps the tests off the real name
  // service.
  web::AddressPolicy policy() const {
    const auto loopback = web::parse_ip_literal("127.0.0.1").value();
    return web::AddressPolicy{
        [loopback](const web::IpAddress& a) { return web::public_ip(a) || a == loopback; },
        [loopback](const std::string& host, std::uint16_t, const CancelToken&) -> web::ResolveResult {
          if (host == "northwind.test") return std::vector{loopback};
          return std::unexpected(std::string("Name or service not known"));
        }};
  }
  std::string site_url() const { return "http://northwind.test:" + std::to_string(site.port()); }

  BrandEmitter emitter() {
    return [this](std::string_view name, const Json& payload) {
      EXPECT_EQ(name, kBrandProgressEvent);
      std::lock_guard lock(mu);
      // Keeps three of the payload's members. The client id and the generation are left out
      // because the generation differs between runs, and events are compared whole.
      events.push_back({payload["phase"], payload["progress"], payload["message"]});
    };
  }

  // The generation and the context are those of the fixture's start. After a test has made a
  // transition, a further call would therefore run with an outdated generation.
  std::expected<BrandAnalysisResult, AppError> analyze(
      BrandInput input, std::optional<Strings> gaps = std::nullopt,
      const CancelToken& cancel = CancelToken::never()) {
    const BrandAnalyzer analyzer;
    return analyzer.analyze_and_build_profile(emitter(), shell::AppHandle(), brand_test::kOwnKey, "c1",
                                              std::move(input), std::move(gaps), generation,
                                              *context, cancel, policy());
  }
  static BrandInput named(std::string name) {
    BrandInput input;
    input.name = std::move(name);
    return input;
  }

  // Returns copies, so a test can keep them across reset_records. The filter runs with `mu` held
  // and must not lock it again, since the mutex is not recursive.
  std::vector<ModelCall> calls_with(const std::function<bool(const ModelCall&)>& keep) {
    std::lock_guard lock(mu);
    std::vector<ModelCall> out;
    for (const ModelCall& c : calls)
      if (keep(c)) out.push_back(c);
    return out;
  }
  std::vector<ModelCall> compile_calls() {
    return calls_with([](const ModelCall& c) { return c.system == kCompileSystemPrompt; });
  }
  std::vector<ModelCall> summary_calls() {
    return calls_with([](const ModelCall& c) { return c.system.starts_with(kSummarySystemStart); });
  }
  // The calls stay in the order of their arrival, which lets a test compare two runs pass by pass.
  std::vector<ModelCall> deep_calls() {
    return calls_with([](const ModelCall& c) {
      for (const DeepDivePass& pass : kDeepDivePasses)
        if (c.system == pass.prompt) return true;
      return false;
    });
  }
  std::size_t embedding_count() {
    std::lock_guard lock(mu);
    return embedded.size();
  }
  std::vector<Event> recorded_events() {
    std::lock_guard lock(mu);
    return events;
  }
  // Clears what was recorded but not what was arranged: hooks, failing passes and failing
  // embeddings, and the site's pages stay in force for the next run.
  void reset_records() {
    std::lock_guard lock(mu);
    calls.clear();
    events.clear();
    embedded.clear();
  }

  static fs::path client_file(std::string_view name) { return *memory::client_dir("c1") / name; }
  static std::vector<types::MemoryItem> feed() { return memory::read_memory_feed("c1").value(); }
  // The keys of the profile's facts, in order: the brand's facts first, then those the reconcile
  // folded in from the memory items and the identity.
  static std::vector<std::string> fact_keys() {
    std::vector<std::string> keys;
    // Tests of an analysis that ended early expect an empty list here, so a client without a
    // written profile has to load as one with no facts, not as an error.
    const types::ClientProfile profile = memory::load_profile("c1").value();
    for (const auto& f : profile.facts) keys.push_back(f.key);
    return keys;
  }

  // Guards the arranged answers and the records below, which the test and the server threads both
  // touch. Changes made between runs take it too.
  std::mutex mu;
  std::string compile_text = compile_json(northwind_content()).dump();
  std::optional<std::size_t> failing_pass;
  std::optional<std::string> failing_embedding;
  std::function<void(std::size_t)> on_pass;
  std::function<void(std::size_t)> on_embedding;
  std::map<std::string, FakeResponse> site_pages;
  std::vector<ModelCall> calls;
  std::vector<Event> events;
  std::vector<std::string> embedded;
  FakeHttpServer site;
  FakeHttpServer service;
  FakeHttpServer monid_api;
  // The base URL is read from the server declared just above, so that server must be built first.
  // Moving this line higher would use a member before it exists.
  test::ScopedVar monid_base{"MONID_API_BASE_URL", monid_api.url("")};
  test::ScopedVar monid_key{"MONID_API_KEY", std::nullopt};
  test::ScopedVar monid_other_key{"ZORV_MONID_API_KEY", std::nullopt};
  test::ScopedVar monid_ref{"OP_MONID_SECRET_REF", std::nullopt};
  // Optional because it can be captured only during SetUp, after the account is arranged; the
  // ticker below is optional so that TearDown can end it early.
  std::optional<research::ResearchContext> context;
  std::optional<ClockTicker> driver;
};

TEST_F(BrandAnalysisTest, AFirstAnalysisWithOnlyANameRunsEveryPhaseInOrder) {
  const auto result = analyze(named("Northwind"));
  ASSERT_TRUE(result) << result.error().message();
  // Four facts, 4 + 95 = 99 items and 1545 tokens. The identity row is not part of the item count,
  // though it does appear in the feed and embedding totals further down.
  EXPECT_EQ(result->facts_created, kNorthwindFacts.size());
  EXPECT_EQ(result->memory_items_created, kNorthwindItems + kObservations);
  EXPECT_EQ(result->tokens_used, 1200U + 345U);
  EXPECT_TRUE(result->deep_research_complete);
  EXPECT_EQ(result->brand_data.value(), compile_json(northwind_content()));

  std::vector<Event> expected = {
      {"research", 0.05, "Researching the brand from the site and socials..."},
      {"research", 0.08, "Checking shop, social, and Creator Brelm..."},
      {"visual", 0.15, "Analyzing visual identity patterns..."},
      {"compile", 0.25, "Compiling brand identity..."},
      {"parse", 0.4, "Parsing brand identity..."},
      {"profile", 0.45, "Building living profile..."}};
  // The six passes share the stretch from 0.45 to 0.9 in steps of 0.075, each reported as it
  // begins: pass 0 at 0.45, pass 3 at 0.675, pass 5 at 0.825.
  for (std::size_t i = 0; i < kDeepDivePasses.size(); ++i)
    expected.push_back({"deepen", 0.45 + 0.45 * static_cast<double>(i) / 6.0,
                        "Deep research: " + std::string(kDeepDivePasses[i].label) + "\u2026"});
  expected.push_back({"embeddings", 0.95, "Generating semantic embeddings..."});
  expected.push_back({"done", 1.0, "Analysis complete"});
  EXPECT_EQ(recorded_events(), expected);

  // No site, no summary, no images: the compile and the six passes are the only model calls,
  // and the research service was asked only for its saved notes, which reach the prompt.
  EXPECT_TRUE(site.requests().empty());
  EXPECT_TRUE(summary_calls().empty());
  EXPECT_TRUE(calls_with([](const ModelCall& c) { return c.system == kImageAnalysisSystem; }).empty());
  ASSERT_EQ(compile_calls().size(), 1U);
  EXPECT_NE(compile_calls()[0].user.find("Zorv shop data (Creator Brelm):\nmarket=UK"), std::string::npos);
  EXPECT_EQ(deep_calls().size(), 6U);
  // Only reads of saved material are allowed. A social call here would mean that a lookup was made
  // for a brand that gave no handle.
  for (const RecordedRequest& r : service.requests())
    EXPECT_TRUE(r.target.starts_with("/brelm/clients/c1/") || r.target.starts_with("/brelm/monid/captures?") ||
                r.target.starts_with("/brelm/suggest-creators?"))
        << r.method << " " << r.target;

  const Strings keys = fact_keys();
  // At least four and not exactly four, because the reconcile may fold further facts in after the
  // brand's own. The size is asserted before the iterator range below relies on it.
  ASSERT_GE(keys.size(), kNorthwindFacts.size());
  EXPECT_EQ(Strings(keys.begin(), keys.begin() + 4), kNorthwindFacts);
  const auto rows = feed();
  EXPECT_EQ(rows.size(), kNorthwindItems + kObservations + 1);  // and the identity row
  std::size_t identity_rows = 0;
  for (const auto& row : rows) identity_rows += row.kind == memory::kIdentityKind ? 1 : 0;
  EXPECT_EQ(identity_rows, 1U);
  // One request for each of the 99 items and one for the identity row, 100 in all.
  EXPECT_EQ(embedding_count(), kNorthwindItems + kObservations + 1);

  const Json saved = Json::parse(test::slurp(client_file(kBrandInputFile)));
  EXPECT_EQ(saved["name"], "Northwind");
  // A field that was not given is stored as null, which the merge of a later run can tell from a
  // text the user left blank.
  EXPECT_TRUE(saved["website"].is_null());
}

TEST_F(BrandAnalysisTest, TheSavedInputFillsWhatTheGivenInputLeavesBlank) {
  struct Case {
    const char* name;
    BrandInput given;
    std::optional<BrandInput> saved;
    Json expect;  // members of the saved file afterwards
  };
  BrandInput spaces = named("Northwind");
  spaces.website = "   ";
  BrandInput saved_site = named("Old");
  saved_site.website = "http://saved.test";
  saved_site.notes = "Saved notes";
  BrandInput blank_site = named("Northwind");
  blank_site.website = "";
  blank_site.audience = "Hikers";
  BrandInput saved_audience = named("Old");
  saved_audience.audience = "Sailors";
  BrandInput with_images = named("  ");
  with_images.image_paths = Strings{"/nowhere/look.png"};
  // Blank means empty or only whitespace. A blank field takes the saved text, and becomes absent
  // if the saved input has none; given text such as "Hikers" wins over the saved "Sailors". With
  // no saved input there is nothing to merge, so the empty website stays an empty string.
  const Case cases[] = {
      {"spaces take the saved website, an absent field the saved one", spaces, saved_site,
       {{"name", "Northwind"}, {"website", "http://saved.test"}, {"notes", "Saved notes"}}},
      {"blank with none saved stays absent, given text is kept", blank_site, saved_audience,
       {{"name", "Northwind"}, {"website", nullptr}, {"audience", "Hikers"}}},
      {"no saved input: the given one as it is", blank_site, std::nullopt,
       {{"name", "Northwind"}, {"website", ""}}},
      {"a blank name is the saved one; images are never stored", with_images, saved_site,
       {{"name", "Old"}, {"image_paths", nullptr}, {"website", "http://saved.test"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every analysis writes this file, so the previous case would otherwise act as the saved input
    // of the next one.
    fs::remove(client_file(kBrandInputFile));
    if (c.saved) set_saved_brand_input("c1", *c.saved);
    reset_records();
    const auto result = analyze(c.given);
    ASSERT_TRUE(result) << result.error().message();
    const Json stored = Json::parse(test::slurp(client_file(kBrandInputFile)));
    for (const auto& [key, value] : c.expect.items()) EXPECT_EQ(stored[key], value) << key;
    // Image paths are used for this run though they are not saved: one image request for the case
    // that gives a path, none for the others.
    EXPECT_EQ(calls_with([](const ModelCall& m) { return m.system == kImageAnalysisSystem; }).size(),
              c.given.image_paths ? 1U : 0U);
  }
}

TEST_F(BrandAnalysisTest, ASiteThatCannotBeReadStillLeadsToASummaryRequest) {
  BrandInput input = named("Northwind");
  input.website = site_url();
  const auto result = analyze(input);
  ASSERT_TRUE(result) << result.error().message();
  // Shows that the site really was asked and answered 404, so the summary below follows a failed
  // read and not a skipped one.
  EXPECT_FALSE(site.requests().empty());
  const auto summaries = summary_calls();
  ASSERT_EQ(summaries.size(), 1U);
  EXPECT_TRUE(summaries[0].model.ends_with(kBrandOnlineSuffix)) << summaries[0].model;
  // With no page text to pass on, the request still names the site's address, and the model name
  // carries the online suffix.
  EXPECT_NE(summaries[0].user.find(site_url()), std::string::npos);
  // The summary reaches the compile.
  EXPECT_NE(compile_calls().at(0).user.find("Deep teal, calm coastal photography."), std::string::npos);
}

// The summary, then the social notes under their heading, then the research notes: in that order
// in the compile prompt.
TEST_F(BrandAnalysisTest, TheSocialAndResearchNotesFollowTheSummaryIntoTheCompile) {
  BrandInput input = named("Northwind");
  input.twitter = "northwind";
  const auto result = analyze(input);
  ASSERT_TRUE(result) << result.error().message();
  std::size_t lookups = 0;
  for (const RecordedRequest& r : service.requests()) lookups += r.target == kSocialCall ? 1 : 0;
  // One handle gives exactly one lookup. A second would mean that the same profile was requested
  // twice in one run.
  EXPECT_EQ(lookups, 1U);
  EXPECT_EQ(summary_calls().size(), 1U);
  const std::string prompt = compile_calls().at(0).user;
  // One unbroken string, so the search fails if a part is missing, out of order or separated by
  // other text, which three separate searches would not show.
  const auto summary = prompt.find("Deep teal, calm coastal photography."
                                   "\n\nSocial research (stored on Zorv servers):\n"
                                   R"(twitter @northwind: {"followers":1200})"
                                   "\n\nZorv shop data (Creator Brelm):\nmarket=UK");
  EXPECT_NE(summary, std::string::npos) << prompt;
}

TEST_F(BrandAnalysisTest, TheSameAnalysisTwiceAppendsNothingNewAndEmbedsEverythingAgain) {
  {
    std::lock_guard lock(mu);
    // A single link to a product path gives one more item, the product link.
    site_pages["/"] = FakeResponse::text(200, R"(<a href="/products/storm-jacket">Jacket</a>)");
  }
  BrandInput input = named("Northwind");
  input.website = site_url();
  const auto first = analyze(input);
  ASSERT_TRUE(first) << first.error().message();
  // Four items, 95 observations and one product link make 100. The identity row is embedded too,
  // so 101 requests are expected.
  const std::size_t batch = kNorthwindItems + kObservations + 1;  // with the product link
  EXPECT_EQ(first->memory_items_created, batch);
  EXPECT_EQ(embedding_count(), batch + 1);
  const auto rows = feed();

  reset_records();
  const auto second = analyze(input);
  ASSERT_TRUE(second) << second.error().message();
  // The two counts differ in meaning. Items count rows newly appended, none the second time; facts
  // count those written, whether or not they were stored before.
  EXPECT_EQ(second->memory_items_created, 0U);
  EXPECT_EQ(second->facts_created, kNorthwindFacts.size());
  // Again 101: embedding works through the whole batch and not only the rows appended in this run.
  EXPECT_EQ(embedding_count(), batch + 1);
  const auto again = feed();
  EXPECT_EQ(again.size(), rows.size());
  std::set<std::pair<std::string, std::string>> distinct;
  // Inserting a pair that is already present reports false, so the first repeated row fails with
  // its own kind and text in the message.
  for (const auto& row : again) EXPECT_TRUE(distinct.emplace(row.kind, row.text).second) << row.kind << ": " << row.text;
}

TEST_F(BrandAnalysisTest, OneFailedDeepDivePassLeavesTheCoreAnalysisSaved) {
  {
    std::lock_guard lock(mu);
    failing_pass = 1;
  }
  const auto result = analyze(named("Northwind"));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_FALSE(result->deep_research_complete);
  // Pass 1 has a minimum of 15, so 99 - 15 = 84 items remain. The other passes, those after the
  // failed one included, still deliver theirs.
  EXPECT_EQ(result->memory_items_created, kNorthwindItems + kObservations - 15);
  const auto events = recorded_events();
  ASSERT_FALSE(events.empty());
  // Incomplete research still ends with a normal "done" at 1.0, and only the message tells the
  // user that something is absent.
  EXPECT_EQ(events.back(), (Event{"done", 1.0, std::string(kAnalysisPartialText)}));
  EXPECT_TRUE(fs::exists(client_file(kBrandIdentityFile)));
}

TEST_F(BrandAnalysisTest, AnAccountSwitchDuringTheDeepDivesWritesAndRecordsNothing) {
  on_pass = [](std::size_t pass) {
    // The guard lives only for this if statement, so the transition is complete before the fake
    // answers the pass. The reply then belongs to an account that is no longer current.
    if (pass == 2) auto transition = account_boundary::begin_transition();
  };
  const auto result = analyze(named("Northwind"));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().get<app_error::Config>(), nullptr) << result.error().message();
  // Nothing is written before the deep dives finish, so a change in their midst leaves neither
  // facts nor rows. The error is not recorded either, because recording it would be a write for
  // the old account.
  EXPECT_TRUE(fact_keys().empty());
  EXPECT_TRUE(feed().empty());
  EXPECT_FALSE(fs::exists(client_file(kBrandLastErrorFile)));
  EXPECT_FALSE(fs::exists(client_file(kBrandIdentityFile)));
  EXPECT_EQ(embedding_count(), 0U);
  for (const Event& e : recorded_events()) EXPECT_NE(e.phase, "embeddings");
}

TEST_F(BrandAnalysisTest, TheCommandsTokenEndsTheAnalysisAtItsCurrentStep) {
  CancelSource stop;
  on_pass = [&](std::size_t pass) {
    if (pass == 1) stop.cancel();
  };
  EXPECT_THROW((void)analyze(named("Northwind"), std::nullopt, stop.token()), Cancelled);
  // Passes 0 and 1 were requested. The cancel came while the second was being answered, so its
  // reply is dropped and the third is not asked for.
  EXPECT_EQ(deep_calls().size(), 2U);
  EXPECT_TRUE(fact_keys().empty());
  EXPECT_TRUE(feed().empty());
  EXPECT_FALSE(fs::exists(client_file(kBrandIdentityFile)));
  // A stop by the user is not a failure of the analysis, so no last error is left behind.
  EXPECT_FALSE(fs::exists(client_file(kBrandLastErrorFile)));
}

TEST_F(BrandAnalysisTest, FocusGapsReachOnlyTheCompilePrompt) {
  ASSERT_TRUE(analyze(named("Northwind")));
  // Copied before the records are cleared, because the focused run is compared with these texts.
  const auto plain_compile = compile_calls().at(0).user;
  const auto plain_deep = deep_calls();
  reset_records();
  ASSERT_TRUE(analyze(named("Northwind"), Strings{"photography", "tone_of_voice"}));
  const auto focused_compile = compile_calls().at(0).user;
  EXPECT_NE(focused_compile.find("these missing or weak dimensions: photography, tone_of_voice."), std::string::npos);
  EXPECT_EQ(plain_compile.find("missing or weak dimensions"), std::string::npos);
  const auto focused_deep = deep_calls();
  ASSERT_EQ(focused_deep.size(), plain_deep.size());
  // Both runs ask the passes in the same order, so equal positions hold the same pass. The facts
  // and rows stored by the first run must not alter these prompts either.
  for (std::size_t i = 0; i < focused_deep.size(); ++i) EXPECT_EQ(focused_deep[i].user, plain_deep[i].user);
}

TEST_F(BrandAnalysisTest, AFailedEmbeddingIsIgnoredAndAMovedGenerationEndsTheAnalysis) {
  {
    std::lock_guard lock(mu);
    // The text of one personality trait, and so the input of exactly one embedding.
    failing_embedding = "plainspoken";
  }
  const auto ignored = analyze(named("Northwind"));
  ASSERT_TRUE(ignored) << ignored.error().message();
  // The fake counts each request, so 100 also shows that the failed embedding was not tried again.
  EXPECT_EQ(embedding_count(), kNorthwindItems + kObservations + 1);

  // A fresh client folder, then an account change while the third embedding is in flight.
  fs::remove_all(*memory::client_dir("c1"));
  reset_records();
  on_embedding = [](std::size_t nth) {
    // The cleared records restart the count, so this is the third embedding of the second run. The
    // failing text stays arranged and plays no part in the result.
    if (nth == 3) auto transition = account_boundary::begin_transition();
  };
  const auto moved = analyze(named("Northwind"));
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().get<app_error::Config>(), nullptr) << moved.error().message();
  // The batch stops at the request in flight: after the account has changed, no further text is
  // sent.
  EXPECT_EQ(embedding_count(), 3U);
  const Strings kept = fact_keys();
  ASSERT_GE(kept.size(), kNorthwindFacts.size());
  EXPECT_EQ(Strings(kept.begin(), kept.begin() + 4), kNorthwindFacts) << "the facts stay written";
  // Facts, items and the identity row were written before the embeddings began and are not rolled
  // back, 100 rows in all. The identity file is stored only after the embeddings, so it is absent.
  EXPECT_EQ(feed().size(), kNorthwindItems + kObservations + 1);
  EXPECT_FALSE(fs::exists(client_file(kBrandLastErrorFile)));
  EXPECT_FALSE(fs::exists(client_file(kBrandIdentityFile)));
}

TEST_F(BrandAnalysisTest, TheStoredBrandIsThePrettyBrandDataAndTheLastErrorGoes) {
  ASSERT_TRUE(persist_last_error_detail("c1", AppError::network("earlier failure"), "old raw", generation));
  // Makes sure that an error was stored to begin with; its absence at the end would otherwise
  // prove nothing.
  ASSERT_TRUE(load_last_error("c1"));
  const auto result = analyze(named("Northwind"));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(test::slurp(client_file(kBrandIdentityFile)), json::dump_pretty(result->brand_data.value()));
  // Checks the layout without the help of dump_pretty. The comparison above would still hold if
  // both sides turned compact together.
  EXPECT_NE(test::slurp(client_file(kBrandIdentityFile)).find("\n  \"brand_info\": {\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(client_file(kBrandLastErrorFile)));
}

// For the crash sweep's operation, which reports failure by throwing.
template <class T>
void throw_failure(const std::expected<T, AppError>& outcome) {
  // Throws the error itself, so its type and message reach the sweep. A template, because the
  // write phase and the identity return different value types.
  if (!outcome) throw outcome.error();
}

// The write phase alone.
class BrandWritePhaseTest : public test::OrgFixture {
 protected:
  // A whole analysis is not run here, so the client's folder has to exist before single files are
  // written or read in it.
  BrandWritePhaseTest() {
    arrange_with_clients("o1");
    fs::create_directories(*memory::client_dir("c1"));
  }

  static types::MemoryItem item(std::string kind, std::string text) {
    // Each item gets a new id and the same fixed time, so two items that count as duplicates do so
    // by kind and text alone.
    return {ids::short_id(), "c1", "", std::move(kind), std::move(text), std::string(kBrandAnalysisSource),
            "2026-01-01T00:00:00+00:00"};
  }
  static std::vector<std::pair<std::string, std::string>> rows() {
    // Reduces the feed to kind and text in stored order, which lets tests compare whole contents
    // although the ids differ from run to run.
    std::vector<std::pair<std::string, std::string>> out;
    const auto feed = memory::read_memory_feed("c1").value();
    for (const auto& row : feed) out.emplace_back(row.kind, row.text);
    return out;
  }
};

// Product links alone are no content. (A compile that passes usable_brand_compile always holds
// the demographics object's string members, whose item is never blank, so a whole analysis
// cannot end here; the rule is tested on its own.)
TEST_F(BrandWritePhaseTest, OnlyAFactOrANonBlankItemBesideProductLinksIsContent) {
  const auto fact = types::ProfileFact::create("brand_tagline", "Fair winds", "brand_analysis", false, "");
  struct Case {
    const char* name;
    std::vector<types::ProfileFact> facts;
    std::vector<types::MemoryItem> batch;
    bool content;
  };
  // Neither the number of entries nor a link's text matters: a product link counts for nothing,
  // nor does an item of whitespace. A single fact is enough even with an empty batch.
  const Case cases[] = {
      {"nothing", {}, {}, false},
      {"product links only", {}, {item("product_link", "https://n.test/products/a"), item("product_link", "x")}, false},
      {"a blank item beside them", {}, {item("product_link", "x"), item("lighting", " \n\t")}, false},
      {"one fact", {fact}, {}, true},
      {"one observation", {}, {item("product_link", "x"), item("lighting", "Soft")}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(brand_batches_have_content(c.facts, c.batch), c.content) << c.name;
}

TEST_F(BrandWritePhaseTest, DuplicatesOfTheBatchAndOfTheFeedAreSkippedAndLongTextsCutFirst) {
  ASSERT_TRUE(memory::append_memory_item("c1", item("tone_personality", "warm")));
  ASSERT_TRUE(memory::append_memory_item("c1", item("palette", "Teal")));
  // The text contains a character of more than one byte, so a cut measured in bytes would end
  // elsewhere than one measured in characters.
  std::string long_text;
  while (text::char_count(long_text) < 20'000) long_text += "Fjord blue \u00e9 ";
  // Builds a new batch for each run, because the write phase changes its argument: it leaves the
  // cut text in place.
  const auto batch_of = [&] {
    return std::vector<types::MemoryItem>{
        item("tone_personality", "warm"),  // in the feed exactly
        item("palette", "teal"),           // the feed's differs in case: new
        item("palette", "  TEAL "),        // the batch's own duplicate
        item("lighting", "Soft"),
        item("lighting", "soft"),
        item("camera", "soft"),            // another kind
        item("copy_do", long_text),
    };
  };
  const std::vector<types::ProfileFact> facts = {
      types::ProfileFact::create("brand_tagline", "Fair winds", "brand_analysis", false, "2026-01-01T00:00:00+00:00"),
      types::ProfileFact::create("brand_category", "Apparel", "brand_analysis", false, "2026-01-01T00:00:00+00:00")};

  auto batch = batch_of();
  const auto appended = write_brand_batches("c1", facts, batch, kGeneration, "raw");
  ASSERT_TRUE(appended) << appended.error().message();
  // Of seven items, "warm" is in the feed already, "  TEAL " repeats "teal", and the second
  // lighting item repeats the first. That leaves teal, Soft, the camera item and the long text.
  // Against the feed the text must match exactly; within the batch, case and surrounding spaces
  // are ignored.
  EXPECT_EQ(*appended, 4U);
  const std::string cut = memory::cut_memory_text(long_text);
  EXPECT_EQ(text::char_count(cut), memory::kMemoryTextChars);
  EXPECT_EQ(batch.back().text, cut) << "the batch holds the cut text, as embedded";
  using Rows = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(rows(), (Rows{{"tone_personality", "warm"}, {"palette", "Teal"}, {"palette", "teal"},
                          {"lighting", "Soft"}, {"camera", "soft"}, {"copy_do", cut}}));
  const auto profile = memory::load_profile("c1").value();
  ASSERT_GE(profile.facts.size(), 2U);
  EXPECT_EQ(profile.facts[0].key, "brand_tagline");
  EXPECT_EQ(profile.facts[1].key, "brand_category");

  // The next run of the same batch, the long text included, appends nothing.
  auto next = batch_of();
  // The feed now holds "teal" but not "  TEAL ", so the batch's own test has to count items that
  // the feed test rejects, or the variant would be appended now. The long text matches its stored
  // row only because it is cut before the comparison.
  EXPECT_EQ(write_brand_batches("c1", facts, next, kGeneration, "raw").value(), 0U);
  EXPECT_EQ(rows().size(), 6U);
}

TEST_F(BrandWritePhaseTest, ARefusedWriteRecordsNothingAndAFailedOneIsRecorded) {
  auto batch = std::vector<types::MemoryItem>{item("lighting", "Soft")};
  // One generation behind the current one, so the boundary refuses the write. Recording that
  // refusal would put a file into the folder of an account that is no longer active.
  const auto stale = write_brand_batches("c1", {}, batch, kGeneration - 1, "raw");
  ASSERT_FALSE(stale);
  EXPECT_FALSE(fs::exists(*memory::client_dir("c1") / kBrandLastErrorFile));
  EXPECT_TRUE(rows().empty());

  // A feed that cannot be read ends the phase, recorded with the compile text.
  fs::create_directories(*memory::client_dir("c1") / memory::kMemoryFeedFile);
  const auto failed = write_brand_batches("c1", {}, batch, kGeneration, "the compile text");
  ASSERT_FALSE(failed);
  const Json recorded = Json::parse(test::slurp(*memory::client_dir("c1") / kBrandLastErrorFile));
  // The file keeps the same message that the caller receives, beside the raw compile text, so a
  // failed run can be examined later.
  EXPECT_EQ(recorded["error"], failed.error().message());
  EXPECT_EQ(recorded["raw"], "the compile text");
}

TEST_F(BrandWritePhaseTest, ABlankIdentityTextWritesNoRow) {
  // Success with an empty optional: having nothing to write is not an error, and the caller must
  // test both layers before it uses a row.
  const auto none = write_brand_identity("c1", " \n ", kGeneration, "raw");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  const auto row = write_brand_identity("c1", "Who: Northwind", kGeneration, "raw");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->kind, memory::kIdentityKind);
  EXPECT_EQ(rows(), (std::vector<std::pair<std::string, std::string>>{{"identity", "Who: Northwind"}}));
}

// A crash at every durable step of the write phase, the identity and the store of one analysis
// into a feed of 50 items, and a disk error followed by a crash: each file reads back whole, and
// the next full run leaves every (kind, text) once.
TEST_F(BrandWritePhaseTest, ACrashAtAnyStepLeavesWholeFilesAndTheNextRunDuplicatesNothing) {
  const BrandAnalyzer analyzer;
  // The two brands differ, so the check can tell whether a crash left the earlier file or the new
  // one.
  const Json old_brand = {{"brand_info", {{"name", "Old"}}}};
  const Json new_brand = compile_json(northwind_content());
  const fs::path dir = *memory::client_dir("c1");
  std::vector<types::MemoryItem> old_feed;
  for (int i = 0; i < 50; ++i) old_feed.push_back(item("note", "Older observation " + std::to_string(i)));
  std::vector<types::MemoryItem> template_batch;
  // Fourteen entries of which twelve are new; the two added below test the feed comparison and the
  // batch comparison under crashes.
  for (int i = 0; i < 12; ++i) template_batch.push_back(item("lighting", "Light rule " + std::to_string(i)));
  template_batch.push_back(item("note", "Older observation 7"));  // already stored
  template_batch.push_back(item("lighting", "LIGHT RULE 3"));     // the batch's own duplicate
  const std::vector<types::ProfileFact> facts = {
      types::ProfileFact::create("brand_tagline", "Fair winds", "brand_analysis", false, "2026-01-01T00:00:00+00:00"),
      types::ProfileFact::create("lighting", "Soft", "brand_analysis", false, "2026-01-01T00:00:00+00:00")};

  const auto run_all = [&] {
    auto batch = template_batch;
    // A repeated run brings new ids, as a real one would. If duplicates were recognised by id, the
    // run after the crash would append every row a second time.
    for (auto& i : batch) i.id = ids::short_id();
    // The order of a real analysis: facts and items, then the identity row, then the brand file.
    // The batch is a copy because this call changes it, and a failure is thrown so that the sweep
    // notices it.
    throw_failure(write_brand_batches("c1", facts, batch, kGeneration, "raw"));
    throw_failure(write_brand_identity("c1", "Who: Northwind", kGeneration, "raw"));
    test::ok_or_throw(store_brand_identity(analyzer, "c1", new_brand, kGeneration, "raw"));
  };

  test::CrashSweep sweep;
  sweep.setup = [&] {
    // Each crash point starts from the same folder. Rows left by an earlier point would hide what
    // this one lost or repeated.
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto& row : old_feed) test::ok_or_throw(memory::append_memory_item_silent("c1", row));
    // A fact entered by hand, so the write phase has to update an existing profile and not merely
    // create the first one.
    throw_failure(memory::update_profile_fact(
        "c1", types::ProfileFact::create("brand_category", "Apparel", "manual", false,
                                         "2025-01-01T00:00:00+00:00")));
    test::spit(dir / kBrandIdentityFile, json::dump_pretty(old_brand));
  };
  sweep.operation = run_all;
  sweep.check = [&](const test::CrashPoint& at) {
    SCOPED_TRACE("stopped before step " + std::to_string(at.step) + ", after a fault at step " +
                 std::to_string(at.fault_step));
    // Parsed without exceptions: damaged JSON gives a discarded value, which fails the expectation
    // and lets the remaining checks run.
    const auto profile = Json::parse(test::slurp(dir / memory::kProfileFile), nullptr, false);
    EXPECT_FALSE(profile.is_discarded()) << "profile.json is whole";
    const std::string feed_text = test::slurp(dir / memory::kMemoryFeedFile);
    // A crash tears no line; an append that failed half-written may leave its one torn line,
    // which readers skip and the next append starts after.
    EXPECT_LE(memory::unparseable_feed_lines(feed_text).size(), at.fault_step ? 1U : 0U);
    const auto read = memory::read_memory_feed("c1");
    ASSERT_TRUE(read);
    // The fifty earlier rows must survive in place and in order; new rows may follow in any
    // number, depending on where the crash came. The size is asserted before the loop indexes the
    // rows.
    ASSERT_GE(read->size(), old_feed.size());
    for (std::size_t i = 0; i < old_feed.size(); ++i) EXPECT_EQ((*read)[i], old_feed[i]);
    const auto stored = Json::parse(test::slurp(dir / kBrandIdentityFile), nullptr, false);
    // Either brand is acceptable, but only whole. A half-written file would equal neither of them.
    EXPECT_TRUE(stored == old_brand || stored == new_brand) << stored.dump();

    // Runs on the files just as the crash left them, with no repair in between. It has to finish
    // by itself, whatever share of the batch is already stored.
    run_all();
    std::map<std::pair<std::string, std::string>, int> counts;
    const auto after = memory::read_memory_feed("c1").value();
    for (const auto& row : after) ++counts[{row.kind, row.text}];
    for (const auto& [key, n] : counts) EXPECT_EQ(n, 1) << key.first << ": " << key.second;
    // 50 + 12 + 1 = 63 distinct pairs. Since each is also counted once, the feed holds exactly 63
    // rows: nothing lost and nothing doubled.
    EXPECT_EQ(counts.size(), old_feed.size() + 12 + 1);  // the new rules and one identity row
    EXPECT_EQ(Json::parse(test::slurp(dir / kBrandIdentityFile)), new_brand);
  };
  const std::uint64_t steps = test::run_crash_sweep(sweep);
  // Guards against an empty sweep. If no durable steps were seen, the checks would not have run
  // and the test would pass without testing anything.
  EXPECT_GT(steps, 10U);
  RecordProperty("durable_steps", static_cast<int>(steps));
  // Every fourth step fails with EIO, then the child dies at each of the steps after it.
  EXPECT_GT(test::run_fault_crash_sweep(sweep, 4), 0U);
}

}  // namespace
}  // namespace zorv::brand_analyzer
