// The learning context and its guarded steps: the origin checks before and after a step, the
// stop signal (the account generation moving, the stop flag seen on the replaceable clock), the
// guarded wait for an entity's distillation lock; the context of a history ingest; memory kinds
// and distillation replies.
#include "memory/learning_context.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "account/secret_store.hpp"
#include "core/clock.hpp"
#include "core/clock_wait.hpp"
#include "core/ids.hpp"
#include "core/time.hpp"
#include "llm/llm_test_util.hpp"
#include "memory/distill_lock.hpp"
#include "memory/engine.hpp"
#include "memory/entity_files.hpp"
#include "memory/feed.hpp"
#include "support/brain_fakes.hpp"
#include "platform/runtime.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "support/file_bytes.hpp"
#include "support/neighbour_services_fake.hpp"

namespace zorv::memory {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kLearnGen = 21;

// The text of a failed expectation's error: its kind and its detail.
std::string learning_error_text(const AppError& e) { return std::string(e.kind()) + ": " + e.to_json()["detail"].dump(); }

class LearningContextTest : public llm::test::LlmTest {
 protected:
  void SetUp() override {
    LlmTest::SetUp();
    account_boundary::set_generation_for_testing(kLearnGen);
    ::setenv("OPENAI_API_KEY", "sk-learn", 1);
    organisation("o1");
    project_created_ = "2026-02-01T00:00:00Z";
    LearningServices services;
    services.route_model = [](const std::optional<std::string>& chosen, std::string_view,
                              llm::Provider provider) {
      return llm::clamp_model(provider, chosen.value_or("zhipu/glm-5.3-flash"));
    };
    set_learning_services(std::move(services));
    workspace::NeighbourServices ns;
    ns.get_project = [this](const std::string& id) -> workspace::Fallible<types::Project> {
      if (id != "p1" || !project_exists_) return std::unexpected(AppError::config("Project " + id + " not found"));
      types::Project p;
      p.id = "p1";
      p.client_id = "c1";
      p.created_at = project_created_;
      return p;
    };
    neighbours_.emplace(std::move(ns));
  }
  void TearDown() override {
    neighbours_.reset();
    set_learning_services({});
    LlmTest::TearDown();
  }

  void organisation(const std::string& active) const {
    nlohmann::json reg = {{"projects", nlohmann::json::array()},
                          {"clients", nlohmann::json::array()},
                          {"orgs", {{{"id", "o1"}, {"name", "O1"}, {"created_at", "x"}},
                                    {{"id", "o2"}, {"name", "O2"}, {"created_at", "x"}}}}};
    zorv::test::spit(root() / "registry.json", reg.dump());
    settings({{"ai_provider", "openai"}, {"active_org_id", active}});
  }

  LearningContext capture(std::string scope = "p1") {
    auto ctx = LearningContext::capture(llm::Provider::OpenAI, "sk-learn", std::nullopt, "hello",
                                        std::move(scope), "session-1", kLearnGen, flag_);
    EXPECT_TRUE(ctx) << (ctx ? "" : learning_error_text(ctx.error()));
    return ctx ? std::move(*ctx) : LearningContext{};
  }

  LearningStopFlag flag_ = std::make_shared<std::atomic<bool>>(false);
  bool project_exists_ = true;
  std::string project_created_;
  std::optional<zorv::test::ScopedNeighbourServices> neighbours_;
};

// The run's embedding route is captured with it: a stored key is the route's secret; a key
// that no stored secret holds (here the environment's) gives the run no route.
TEST_F(LearningContextTest, CaptureTakesTheEmbeddingRouteOfAStoredKey) {
  EXPECT_EQ(capture().embedding_route, std::nullopt);
  secret("openai_api_key", "sk-learn");
  const LearningContext ctx = capture();
  ASSERT_TRUE(ctx.embedding_route);
  EXPECT_EQ(ctx.embedding_route->credential_secret, "openai_api_key");
  EXPECT_EQ(ctx.embedding_route->api_key, "sk-learn");
  EXPECT_EQ(ctx.embedding_route->model, "text-embedding-3-small");
}

TEST_F(LearningContextTest, CaptureAndTheChecksOfTheOrigin) {
  LearningContext ctx = capture();
  EXPECT_EQ(ctx.org_id, "o1");
  ASSERT_TRUE(ctx.project_origin);
  EXPECT_EQ(ctx.project_origin->client_id, "c1");
  EXPECT_EQ(ctx.model, llm::clamp_model(llm::Provider::OpenAI, "zhipu/glm-5.3-flash"));
  ASSERT_TRUE(std::holds_alternative<LearningTransport::Direct>(ctx.transport.route));
  EXPECT_TRUE(ctx.check_current());
  EXPECT_TRUE(ctx.check_text_authority("sk-learn"));

  const struct {
    const char* label;
    std::function<void()> change;
    std::function<void()> undo;
  } origin_changes[] = {
      {"organisation switched", [&] { organisation("o2"); }, [&] { organisation("o1"); }},
      {"project deleted", [&] { project_exists_ = false; }, [&] { project_exists_ = true; }},
      {"project re-created", [&] { project_created_ = "2026-03-01T00:00:00Z"; },
       [&] { project_created_ = "2026-02-01T00:00:00Z"; }},
      {"stop flag", [&] { flag_->store(true); }, [&] { flag_->store(false); }},
  };
  for (const auto& c : origin_changes) {
    SCOPED_TRACE(c.label);
    c.change();
    bool ran = false;
    const auto r = ctx.guarded([&](const CancelToken&) -> std::expected<int, AppError> {
      ran = true;
      return 1;
    });
    ASSERT_FALSE(r);
    EXPECT_FALSE(ran) << "a step whose origin changed never starts";
    EXPECT_EQ(learning_error_text(r.error()), "stream: \"Learning stopped because its origin changed.\"");
    c.undo();
  }
  // A step that succeeds while its project goes away answers the origin change, not its result.
  const auto r = ctx.guarded([&](const CancelToken&) -> std::expected<int, AppError> {
    project_exists_ = false;
    return 7;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_json()["detail"], "Learning stopped because its origin changed.");
  project_exists_ = true;

  // A scope that is not a project has no origin and survives project changes.
  LearningContext home = capture("client:c1");
  EXPECT_FALSE(home.project_origin);
  project_exists_ = false;
  EXPECT_TRUE(home.check_current());

  // A changed key keeps the origin but not the AI connection.
  ::setenv("OPENAI_API_KEY", "sk-other", 1);
  EXPECT_TRUE(home.check_current());
  const auto authority = home.check_text_authority("sk-learn");
  ASSERT_FALSE(authority);
  EXPECT_EQ(authority.error().message(), "Learning stopped because its AI connection changed.");
}

TEST_F(LearningContextTest, TheStopSignalEndsARunningStep) {
  LearningContext ctx = capture("client:c1");
  // The stop flag, looked at on the replaceable clock.
  auto clock = std::make_shared<FakeClock>(SystemTime{} + std::chrono::hours(24 * 365 * 40));
  const auto previous = set_clock(clock);
  std::promise<void> waiting;
  auto result = std::async(std::launch::async, [&] {
    return ctx.guarded([&](const CancelToken& stop) -> std::expected<int, AppError> {
      waiting.set_value();
      stop.wait();
      return 1;
    });
  });
  waiting.get_future().wait();
  flag_->store(true);
  clock->advance(kLearningStopPoll);
  clock_moved();
  const auto stopped = result.get();
  set_clock(previous);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(learning_error_text(stopped.error()), "stream: \"Learning stopped.\"");

  // An account transition while the step runs: at once.
  flag_->store(false);
  std::promise<void> started;
  auto second = std::async(std::launch::async, [&] {
    return ctx.guarded([&](const CancelToken& stop) -> std::expected<int, AppError> {
      started.set_value();
      stop.wait();
      return 1;
    });
  });
  started.get_future().wait();
  { auto transition = account_boundary::begin_transition(); }
  const auto moved = second.get();
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().to_json()["detail"], "Learning stopped.");
}

TEST_F(LearningContextTest, AnAccountSwitchEndsTheWaitForTheLockWithoutTakingIt) {
  LearningContext ctx = capture("client:c1");
  const std::string entity = "c-lock-" + ids::uuid_v4();
  DistillHolder held = distill_lock(entity)->acquire();
  runtime::ThreadPool pool(runtime::PoolOptions{"learn-test", 1, 4});
  auto result = runtime::submit(pool, [&] { return acquire_distill_lock_guarded(ctx, entity); });
  // The waiting task gave its pool thread back.
  for (int i = 0; i < 10000 && pool.long_running() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(pool.long_running(), 1U);
  { auto transition = account_boundary::begin_transition(); }
  const auto got = result.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_json()["detail"], "Learning stopped.");
  EXPECT_TRUE(distill_lock(entity)->held());
  held.release();
  EXPECT_FALSE(distill_lock(entity)->held()) << "the stopped waiter never took the lock";
}

// A history ingest's context: the settings' provider, or OpenRouter for an OpenRouter key set
// for Anthropic; the default learning model clamped to it; a session and stop flag of its own.
TEST_F(LearningContextTest, CompatibilityCapturesTheSettingsProviderOrOpenRouter) {
  auto plain = LearningContext::compatibility("sk-learn", "p1", kLearnGen);
  ASSERT_TRUE(plain) << learning_error_text(plain.error());
  EXPECT_EQ(plain->provider, llm::Provider::OpenAI);
  EXPECT_EQ(plain->model, llm::clamp_model(llm::Provider::OpenAI, kDefaultLearningModel));
  EXPECT_EQ(plain->selected_model, plain->model);
  EXPECT_EQ(plain->scope_id, "p1");
  EXPECT_TRUE(plain->project_origin);
  EXPECT_TRUE(ids::is_uuid(plain->session_id));
  ASSERT_TRUE(plain->stop_flag);
  EXPECT_FALSE(plain->stop_flag->load());

  auto again = LearningContext::compatibility("sk-learn", "p1", kLearnGen);
  ASSERT_TRUE(again);
  EXPECT_NE(again->session_id, plain->session_id);
  EXPECT_NE(again->stop_flag, plain->stop_flag);

  settings({{"ai_provider", "anthropic"}, {"active_org_id", "o1"}});
  ::setenv("ANTHROPIC_API_KEY", "sk-or-own-key", 1);
  ASSERT_TRUE(account::set_local_openrouter_key(std::nullopt, "sk-or-own-key"));
  auto routed = LearningContext::compatibility("sk-or-own-key", "client:c1", kLearnGen);
  ASSERT_TRUE(routed) << learning_error_text(routed.error());
  EXPECT_EQ(routed->provider, llm::Provider::OpenRouter);
  EXPECT_EQ(routed->model, llm::clamp_model(llm::Provider::OpenRouter, kDefaultLearningModel));
  EXPECT_FALSE(routed->project_origin);

  const auto stale = LearningContext::compatibility("sk-learn", "p1", kLearnGen - 1);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), account_boundary::kRefusal);
}

TEST(MemoryKinds, ParseDistilled) {
  const struct {
    const char* label;
    std::string reply;
    std::vector<std::pair<std::string, std::string>> items;  // kind, text
  } cases[] = {
      {"fenced json", "```json\n[{\"kind\":\"Lighting \",\"text\":\"warm key\",\"importance\":0.8}]\n```",
       {{"lighting", "warm key"}}},
      {"bare fence", " ```\n[{\"kind\":\"tone\",\"text\":\"dry\"}]``` ", {{"tone", "dry"}}},
      {"empty array", "[]", {}},
      {"skipped elements",
       "[{\"kind\":\"x\",\"text\":\"\"},{\"kind\":\"only\"},\"bare\",{\"text\":\"  \"},{\"text\":\"no kind\"},"
       "{\"kind\":\"!!\",\"text\":\"bad kind\"},{\"kind\":3,\"text\":\"number kind\"}]",
       {{"notes", "  "}, {"notes", "no kind"}, {"notes", "bad kind"}, {"notes", "number kind"}}},
      {"an object", "{\"text\":\"x\"}", {}},
      {"prose", "Nothing durable here.", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto items = MemoryEngine::parse_distilled(c.reply, "c1", "p1");
    ASSERT_EQ(items.size(), c.items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].kind, c.items[i].first);
      EXPECT_EQ(items[i].text, c.items[i].second);
      EXPECT_EQ(items[i].client_id, "c1");
      EXPECT_EQ(items[i].project_id, "p1");
      EXPECT_FALSE(items[i].source_chat_id);
      EXPECT_TRUE(ids::is_uuid(items[i].id));
      EXPECT_EQ(items[i].created_at, items[0].created_at);
    }
  }
  std::string many = "[";
  for (int i = 0; i < 200; ++i) many += std::string(i ? "," : "") + "{\"text\":\"t" + std::to_string(i) + "\"}";
  EXPECT_EQ(MemoryEngine::parse_distilled(many + "]", "c1", "").size(), 200U);
}

}  // namespace
}  // namespace zorv::memory
