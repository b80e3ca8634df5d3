// The cross-client pattern finder against a scripted model: which clients' items it reads, when
// it calls the model, the request it sends, the lines it stores, and its fences.
#include "app/pattern_finder.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/chat_turn_admission.hpp"
#include "llm/client.hpp"
#include "llm/llm_test_util.hpp"
#include "memory/engine.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "support/brain_fakes.hpp"
#include "support/fake_http.hpp"
#include "workspace/home_patterns.hpp"
#include "workspace/scope_overlay.hpp"

namespace zorv::app {
namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Ten entries give six lines. The number 7 and the bare string are skipped without using up the
// cap, so the eight usable patterns are cut after the sixth and P7 and P8 drop out. A non-empty
// clients array wins over frequency (P1 shows 2 clients, not x5), and an empty one falls back to
// it (P4). Frequency 1 and the non-integer 2.0 add no suffix, a clients value that is a string is
// ignored, and a newline inside a pattern becomes a space.
TEST(PatternLines, LineForms) {
  const Json reply = Json::parse(R"([
    {"pattern": "P1", "clients": ["a", "b"], "frequency": 5},
    {"pattern": "P2", "frequency": 3},
    {"pattern": "P3", "frequency": 1},
    {"pattern": 7, "frequency": 9},
    "not an object",
    {"pattern": "P4", "clients": [], "frequency": 2},
    {"pattern": "P5", "frequency": 2.0},
    {"pattern": "Line\nbreak", "clients": "a"},
    {"pattern": "P7"},
    {"pattern": "P8"}
  ])");
  EXPECT_EQ(pattern_lines(reply),
            (std::vector<std::string>{"P1 (seen across 2 clients)", "P2 (x3)", "P3", "P4 (x2)", "P5",
                                      "Line break"}));
  // A reply that is not an array gives no lines instead of an error.
  EXPECT_TRUE(pattern_lines(Json::object()).empty());
}

class PatternFinderTest : public llm::test::LlmTest {
 protected:
  // The generation every test runs under; run() passes it by default, and the fence test passes
  // one less to be stale.
  static constexpr std::uint64_t kGen = 11;

  void SetUp() override {
    LlmTest::SetUp();
    account_boundary::set_generation_for_testing(kGen);
    llm::BaseTable bases = llm::default_bases();
    // Only the OpenAI base is redirected to the local fake server, matching the provider chosen in
    // the settings below.
    bases[llm::Provider::OpenAI] = srv.url("/openai");
    llm::set_default_bases(bases);
    settings({{"ai_provider", "openai"}, {"active_org_id", "o1"}});
    engine.set_llm_client(std::make_shared<llm::LlmClient>());

    types::Registry r;
    r.orgs.push_back(types::Org{"o1", "Org", "2026-01-01T00:00:00Z", {}});
    r.orgs.push_back(types::Org{"o2", "Org 2", "2026-01-01T00:00:00Z", {}});
    // c1, c2 and c3 belong to the active o1 and cx to o2. With c3 closed below, only c1 and c2 may
    // contribute items unless a test changes that.
    for (const auto& [id, org] : {std::pair{"c1", "o1"}, std::pair{"c2", "o1"},
                                  std::pair{"c3", "o1"}, std::pair{"cx", "o2"}}) {
      types::Client c;
      c.id = id;
      c.name = id;
      c.org_id = org;
      r.clients.push_back(c);
    }
    registry::save_registry_unchecked(r);
    scopes::Scope closed;
    closed.kind = scopes::ScopeKind::client;
    closed.id = "client:c3";
    closed.overlays.memory_shared = false;
    // A fatal failure here makes gtest skip the test body, so no test runs with c3 still sharing.
    ASSERT_TRUE(scopes::save_scope_in(root(), closed));
  }
  void TearDown() override {
    // Drops the override so later tests do not inherit the URL of this test's server.
    llm::set_default_bases(std::nullopt);
    LlmTest::TearDown();
  }

  // Writes n items for one client. The modulus keeps the id's last group at twelve digits, so ids
  // repeat after ten items and are the same across clients; only the text tells them apart.
  static void feed(const std::string& client, int n) {
    std::vector<types::MemoryItem> items;
    for (int i = 0; i < n; ++i) {
      types::MemoryItem m;
      m.id = "00000000-0000-4000-8000-00000000000" + std::to_string(i % 10);
      m.client_id = client;
      m.kind = "style";
      m.text = client + " item " + std::to_string(i);
      m.created_at = "2026-01-01T00:00:00Z";
      items.push_back(m);
    }
    test::write_feed_file(client, items);
  }

  // Wraps the content in a streamed chat reply: one delta event holding all the text, then the
  // [DONE] marker.
  static test::FakeResponse reply_stream(const std::string& content) {
    test::FakeResponse r;
    r.content_type = "text/event-stream";
    const Json delta = {{"choices", Json::array({{{"delta", {{"content", content}}}}})}};
    r.body.push_back({"data: " + delta.dump() + "\n\ndata: [DONE]\n\n"});
    return r;
  }

  std::expected<void, AppError> run(std::optional<std::string> org = std::string("o1"),
                                    std::uint64_t generation = kGen) {
    return refresh_cross_client_patterns(org, generation, "sk-test", engine);
  }

  test::FakeHttpServer srv;
  memory::MemoryEngine engine;
};

// 5 + 4 = 9 readable items stay under the threshold of ten; counting either c3 or cx would pass it
// and show up as a request.
TEST_F(PatternFinderTest, NineItemsNoCallTenItemsOneCall) {
  feed("c1", 5);
  feed("c2", 4);
  feed("c3", 20);  // not shared
  feed("cx", 20);  // another organisation
  ASSERT_TRUE(run());
  EXPECT_TRUE(srv.requests().empty());
  // An empty list, not nullopt: too few items still stores a result, and that is what makes the
  // next run find a fresh cache.
  EXPECT_EQ(workspace::read_fresh_home_patterns(), std::vector<std::string>{});

  // Ten items now, but the cache just written is fresh: no call.
  feed("c2", 5);
  ASSERT_TRUE(run());
  EXPECT_TRUE(srv.requests().empty());
}

// 5 + 5 items just reach the threshold. The reply carries seven patterns, so G falls past the cap
// of six, and the whitespace around the array must not stop it from parsing.
TEST_F(PatternFinderTest, TheRequestAndTheLinesWritten) {
  feed("c1", 5);
  feed("c2", 5);
  srv.push(reply_stream("  [{\"pattern\":\"A\",\"clients\":[\"c1\",\"c2\"]},{\"pattern\":\"B\","
                        "\"frequency\":4},{\"pattern\":\"C\"},{\"pattern\":\"D\"},{\"pattern\":\"E\"},"
                        "{\"pattern\":\"F\"},{\"pattern\":\"G\"}]\n"));
  ASSERT_TRUE(run());
  ASSERT_EQ(srv.requests().size(), 1u);
  const Json body = Json::parse(srv.requests()[0].body);
  // Clamped for the configured provider, then sent in the provider's own form.
  ASSERT_EQ(llm::clamp_model(llm::Provider::OpenAI, "zhipu/glm-5.3-flash"), "openai/gpt-5.6-sol-pro");
  EXPECT_EQ(body["model"], "gpt-5.6-sol-pro");
  // Compared with a tolerance so that float rounding of 0.3 does not fail the test.
  EXPECT_NEAR(body["temperature"].get<double>(), 0.3, 1e-6);
  ASSERT_EQ(body["messages"].size(), 2u) << body.dump();
  EXPECT_EQ(body["messages"][0]["content"], std::string(kPatternSystemPrompt));
  // The prompt embeds this dump as text, so item order, key order and the two-space indent all
  // have to match. Ids and timestamps are not sent.
  OJson items = OJson::array();
  for (const char* c : {"c1", "c2"})
    for (int i = 0; i < 5; ++i)
      items.push_back({{"client", c}, {"kind", "style"}, {"text", std::string(c) + " item " + std::to_string(i)}});
  EXPECT_EQ(body["messages"][1],
            (Json{{"role", "user"},
                  {"content", "Find patterns that appear across multiple clients:\n\n" + items.dump(2)}}));
  EXPECT_EQ(workspace::read_fresh_home_patterns(),
            (std::vector<std::string>{"A (seen across 2 clients)", "B (x4)", "C", "D", "E", "F"}));
}

TEST_F(PatternFinderTest, RepliesAndFailuresThatWriteNothingOrAnEmptyList) {
  // One client with ten items is enough to trigger the call; the threshold counts items, not
  // clients.
  feed("c1", 10);
  const struct {
    const char* label;
    test::FakeResponse response;
    // An empty vector means an empty list was stored; nullopt means nothing was written.
    std::optional<std::vector<std::string>> stored;
  } cases[] = {
      {"an object is not an array", reply_stream("{\"pattern\":\"A\"}"), std::vector<std::string>{}},
      {"prose", reply_stream("Here are the patterns: none"), std::vector<std::string>{}},
      {"a failed call", test::FakeResponse::text(400, "{\"error\":{\"message\":\"bad\"}}"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears the previous case's stored list; while it is fresh, the next run would skip the call
    // and never read its pushed response.
    std::filesystem::remove_all(root() / "home");
    srv.push(c.response);
    // Even the 400 reply counts as success for the caller; it shows only in nothing being stored.
    ASSERT_TRUE(run());
    EXPECT_EQ(workspace::read_fresh_home_patterns(), c.stored);
  }
}

// Closing c1 and c2 on top of c3 leaves o1 with no sharing client. Unlike the case of too few
// items, no empty list is stored. Each feed has 12 items, so reading any one of them would trigger
// a call.
TEST_F(PatternFinderTest, NoSharingClientWritesNothing) {
  for (const char* id : {"client:c1", "client:c2"}) {
    scopes::Scope closed;
    closed.kind = scopes::ScopeKind::client;
    closed.id = id;
    closed.overlays.memory_shared = false;
    ASSERT_TRUE(scopes::save_scope_in(root(), closed));
  }
  feed("c1", 12);
  feed("c3", 12);
  feed("cx", 12);
  ASSERT_TRUE(run());
  EXPECT_TRUE(srv.requests().empty());
  EXPECT_EQ(workspace::read_fresh_home_patterns(), std::nullopt);
  // The organisation is compared exactly: o2 is not active, so nothing is read for it either.
  ASSERT_TRUE(run(std::nullopt));
  EXPECT_EQ(workspace::read_fresh_home_patterns(), std::nullopt);
}

TEST_F(PatternFinderTest, AFailingFenceFailsWithTheAdmissionError) {
  feed("c1", 10);
  // Generation 10 against the current 11.
  const auto stale = run(std::string("o1"), kGen - 1);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), account_boundary::kRefusal);
  // The refusal must not leave an account write registered as active.
  EXPECT_EQ(account_boundary::active_writes_for_testing(), 0u);

  // o2 has clients that share, but o1 is active.
  feed("cx", 10);
  const auto elsewhere = run(std::string("o2"));
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().message(), "request rejected (403): " + std::string(kChatWorkspaceChanged));
  // Both refusals come before the model call: c1 and cx each have ten items, enough to send a
  // request otherwise.
  EXPECT_TRUE(srv.requests().empty());
  EXPECT_EQ(workspace::read_fresh_home_patterns(), std::nullopt);
  EXPECT_EQ(account_boundary::active_writes_for_testing(), 0u);
}

}  // namespace
}  // namespace zorv::app
