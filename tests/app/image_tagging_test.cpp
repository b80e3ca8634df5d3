// The image tagging task against a loopback provider: the request it sends, the replies it
// reads, the sidecar merge, the reference hook for a client's project, no call without a key,
// nothing written after an account or organisation switch during the call, two tasks on one
// image keeping both merges, and shutdown joining a task whose call is still open.

#include "app/image_tagging.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "llm/llm_test_util.hpp"
#include "llm/provider.hpp"
#include "memory/client_outcomes.hpp"
#include "registry/project_store.hpp"
#include "workspace/paths.hpp"
#include "registry/sidecars.hpp"
#include "store/account_boundary.hpp"
#include "support/fake_http.hpp"

namespace zorv::app {
namespace {

using TagJson = nlohmann::json;
namespace fs = std::filesystem;

constexpr std::uint64_t kGen = 41;
const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x02\0\0\0\x02\x08\x06\0\0\0\0\0\0\0", 33);

test::FakeResponse model_reply(const std::string& content) {
  test::FakeResponse r;
  r.content_type = "text/event-stream";
  const TagJson delta = {{"choices", TagJson::array({{{"delta", {{"content", content}}}}})}};
  r.body.push_back({"data: " + delta.dump() + "\n\ndata: [DONE]\n\n"});
  return r;
}

class References final : public client_outcomes::OutcomeHook {
 public:
  void clear_outcome(std::string_view, std::string_view) override {}
  void record_outcome_meta(std::string_view, std::string_view, std::string_view, bool) override {}
  void record_reference(std::string_view client_id, std::string_view file_name,
                        std::string_view description, const std::vector<std::string>& tags) override {
    std::lock_guard lock(mu);
    calls.push_back(std::string(client_id) + "|" + std::string(file_name) + "|" +
                    std::string(description) + "|" + TagJson(tags).dump());
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

class ImageTaggingTest : public llm::test::LlmTest {
 protected:
  void SetUp() override {
    LlmTest::SetUp();
    account_boundary::set_generation_for_testing(kGen);
    llm::BaseTable bases = llm::default_bases();
    bases[llm::Provider::OpenAI] = srv.url("/openai");
    llm::set_default_bases(bases);
    ::setenv("OPENAI_API_KEY", "sk-tag", 1);
    settings({{"ai_provider", "openai"}, {"active_org_id", "o1"}});
    types::Registry r;
    for (const char* org : {"o1", "o2"}) r.orgs.push_back(types::Org{org, org, "2026-01-01T00:00:00Z", {}});
    types::Client c;
    c.id = "c1";
    c.name = "Client";
    c.org_id = "o1";
    r.clients.push_back(c);
    for (const char* id : {"p1", "p2"}) {
      types::Project p;
      p.id = id;
      p.title = id;
      if (std::string(id) == "p1") p.client_id = "c1";
      p.org_id = "o1";
      p.created_at = "2026-01-01T00:00:00Z";
      p.updated_at = p.created_at;
      r.projects.push_back(p);
    }
    registry::save_registry_unchecked(r);
    for (const char* id : {"p1", "p2"}) {
      fs::create_directories(workspace::project_dir_path(id) / "images");
      std::ofstream(workspace::project_dir_path(id) / "images" / "a.png", std::ios::binary) << kPng;
    }
    previous_ = client_outcomes::install(refs);
  }
  void TearDown() override {
    // The pool goes with its threads, so a later test that forks starts without one.
    wait_tagging_tasks_for_testing();
    shutdown_tagging_tasks();
    reopen_tagging_tasks_for_testing();
    client_outcomes::install(previous_);
    llm::set_default_bases(std::nullopt);
    LlmTest::TearDown();
  }
  static registry::AssetTags tags_of(const char* project = "p1") {
    return registry::load_asset_tags(project, "a.png");
  }

  test::FakeHttpServer srv;
  std::shared_ptr<References> refs = std::make_shared<References>();
  std::shared_ptr<client_outcomes::OutcomeHook> previous_;
};

TEST_F(ImageTaggingTest, TheRequestAndTheMerge) {
  registry::save_asset_tags("p1", "a.png", {"Beach", "sunset"}, {}, "  ");
  srv.push(model_reply("Sure:\n```json\n{\"tags\":[\"beach\",\"Golden hour\",7,\"Sunset\"],"
                       "\"colors\":[\"#112233\"],\"description\":\"A beach at dusk.\"}\n```"));
  ASSERT_TRUE(run_tag_and_learn("p1", "a.png", kGen));
  ASSERT_EQ(srv.requests().size(), 1u);
  const TagJson body = TagJson::parse(srv.requests()[0].body);
  // The clamped model, as the provider's wire names it (without the "openai/" prefix).
  const std::string clamped = llm::clamp_model(llm::Provider::OpenAI, kTaggingModel);
  EXPECT_NE(clamped, kTaggingModel);
  EXPECT_TRUE(clamped.ends_with("/" + body["model"].get<std::string>())) << body["model"];
  EXPECT_NEAR(body["temperature"].get<double>(), 0.3, 1e-6);
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["content"], "You are an image analysis API. Return only JSON.");
  const TagJson& parts = body["messages"][1]["content"];
  EXPECT_EQ(body["messages"][1]["role"], "user");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], (TagJson{{"type", "text"}, {"text", kTaggingPrompt}}));
  EXPECT_EQ(parts[1]["type"], "image_url");
  EXPECT_EQ(parts[1]["image_url"].size(), 1u);
  EXPECT_TRUE(parts[1]["image_url"]["url"].get<std::string>().starts_with("data:image/png;base64,"));

  const registry::AssetTags t = tags_of();
  EXPECT_EQ(t.tags, (std::vector<std::string>{"Beach", "sunset", "Golden hour"}));
  EXPECT_EQ(t.colors, std::vector<std::string>{"#112233"});
  EXPECT_EQ(t.description, "A beach at dusk.");
  EXPECT_EQ(refs->calls, std::vector<std::string>{
                             "c1|a.png|A beach at dusk.|[\"Beach\",\"sunset\",\"Golden hour\"]"});
}

TEST_F(ImageTaggingTest, MergeTable) {
  std::vector<std::string> fourteen;
  for (int i = 0; i < 14; ++i) fourteen.push_back("t" + std::to_string(i));
  struct Case {
    const char* name;
    registry::AssetTags current;
    std::string reply;
    registry::AssetTags want;
  };
  std::vector<std::string> sixteen = fourteen;
  sixteen.insert(sixteen.end(), {"n1", "n2"});
  const std::vector<Case> cases = {
      {"16 tags kept", {fourteen, {}, "mine"},
       R"({"tags":["n1","n2","n3","n4","n5"],"colors":["#000000"],"description":"model"})",
       {sixteen, {"#000000"}, "mine"}},
      {"current colours kept", {{}, {"#ffffff"}, std::nullopt},
       R"({"colors":["#000000"],"description":"model"})", {{}, {"#ffffff"}, "model"}},
      {"no object: the current values saved again", {{"x"}, {"#111111"}, "d"},
       "no json here", {{"x"}, {"#111111"}, "d"}},
      {"an array, not an object", {{}, {}, std::nullopt}, " [1, 2] ", {{}, {}, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry::save_asset_tags("p1", "a.png", c.current.tags, c.current.colors,
                              c.current.description.value_or(""));
    srv.push(model_reply(c.reply));
    ASSERT_TRUE(run_tag_and_learn("p1", "a.png", kGen));
    const registry::AssetTags t = tags_of();
    EXPECT_EQ(t.tags, c.want.tags);
    EXPECT_EQ(t.colors, c.want.colors);
    EXPECT_EQ(t.description.value_or(""), c.want.description.value_or(""));
  }
}

TEST_F(ImageTaggingTest, NothingIsSentOrWritten) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* project;
    const char* file;
  };
  const std::vector<Case> cases = {
      {"blank key", [] { ::setenv("OPENAI_API_KEY", "   ", 1); }, "p1", "a.png"},
      {"a name with a folder", [] {}, "p1", "../images/a.png"},
      {"a missing image", [] {}, "p1", "gone.png"},
      {"another organisation's project", [this] { settings({{"ai_provider", "openai"}, {"active_org_id", "o2"}}); },
       "p1", "a.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_FALSE(run_tag_and_learn(c.project, c.file, kGen));
    ::setenv("OPENAI_API_KEY", "sk-tag", 1);
    settings({{"ai_provider", "openai"}, {"active_org_id", "o1"}});
  }
  EXPECT_FALSE(run_tag_and_learn("p1", "a.png", kGen + 1));
  EXPECT_TRUE(srv.requests().empty());
  EXPECT_FALSE(fs::exists(registry::tag_sidecar_path(workspace::project_dir_path("p1"), "a.png")));
  EXPECT_TRUE(refs->calls.empty());
}

TEST_F(ImageTaggingTest, ASwitchDuringTheCallWritesNothing) {
  const std::vector<std::pair<const char*, std::function<void()>>> switches = {
      {"account", [] { auto transition = account_boundary::begin_transition(); }},
      {"organisation", [this] { settings({{"ai_provider", "openai"}, {"active_org_id", "o2"}}); }},
  };
  for (const auto& [name, flip] : switches) {
    SCOPED_TRACE(name);
    srv.set_fallback([&](const test::RecordedRequest&) {
      flip();
      return model_reply(R"({"tags":["x"]})");
    });
    EXPECT_FALSE(run_tag_and_learn("p1", "a.png", account_boundary::generation()));
    EXPECT_FALSE(fs::exists(registry::tag_sidecar_path(workspace::project_dir_path("p1"), "a.png")));
    settings({{"ai_provider", "openai"}, {"active_org_id", "o1"}});
  }
  EXPECT_TRUE(refs->calls.empty());
}

TEST_F(ImageTaggingTest, TasksOfOneImageKeepBothMergesAndAProjectWithoutClientGetsNoReference) {
  std::atomic<int> n{0};
  srv.set_fallback([&](const test::RecordedRequest&) {
    return model_reply("{\"tags\":[\"tag" + std::to_string(n++) + "\"]}");
  });
  for (int i = 0; i < 4; ++i) tag_and_learn("p2", "a.png", kGen);
  wait_tagging_tasks_for_testing();
  std::vector<std::string> got = tags_of("p2").tags;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"tag0", "tag1", "tag2", "tag3"}));
  EXPECT_TRUE(refs->calls.empty());
}

TEST_F(ImageTaggingTest, ShutdownCancelsAnOpenCallAndJoinsTheTask) {
  // The server's thread may still be in the handler when the test body has ended: the handler
  // owns what it touches.
  auto reached = std::make_shared<std::atomic<bool>>(false);
  test::FakeResponse slow;
  slow.content_type = "text/event-stream";
  slow.body.push_back({": waiting\n\n"});
  slow.body.push_back({"data: [DONE]\n\n", std::chrono::milliseconds(3000)});
  srv.set_fallback([reached, slow](const test::RecordedRequest&) {
    *reached = true;
    return slow;
  });
  tag_and_learn("p1", "a.png", kGen);
  while (!*reached) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  shutdown_tagging_tasks();
  tag_and_learn("p1", "a.png", kGen);  // after shutdown: does not run
  reopen_tagging_tasks_for_testing();
  EXPECT_EQ(srv.requests().size(), 1u);
  EXPECT_FALSE(fs::exists(registry::tag_sidecar_path(workspace::project_dir_path("p1"), "a.png")));
}

}  // namespace
}  // namespace zorv::app
