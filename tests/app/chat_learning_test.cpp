// The post-turn learning task against a loopback provider: what it sends, which items reach the
// entity's feed for the replies that matter, its stops while waiting for the entity's lock, two
// tasks of one client one after the other, a deleted client, and shutdown joining a waiting task.
#include "app/chat_learning.hpp"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/services.hpp"
#include "llm/llm_test_util.hpp"
#include "memory/consolidation.hpp"
#include "memory/distill.hpp"
#include "memory/distill_lock.hpp"
#include "memory/entity_files.hpp"
#include "memory/feed.hpp"
#include "platform/runtime.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "support/brain_fakes.hpp"
#include "support/fake_http.hpp"
#include "support/file_bytes.hpp"

namespace zorv::app {
namespace {

using LearnJson = nlohmann::json;
namespace fs = std::filesystem;

constexpr std::uint64_t kTaskGen = 31;

test::FakeResponse learning_reply(const std::string& content) {
  test::FakeResponse r;
  r.content_type = "text/event-stream";
  const LearnJson delta = {{"choices", LearnJson::array({{{"delta", {{"content", content}}}}})}};
  r.body.push_back({"data: " + delta.dump() + "\n\ndata: [DONE]\n\n"});
  return r;
}

std::vector<std::string> learning_feed_texts(const std::string& entity) {
  std::vector<std::string> out;
  const auto feed = memory::read_memory_feed(entity);
  if (feed)
    for (const auto& item : *feed) out.push_back(item.kind + "|" + item.text + "|" + item.project_id);
  return out;
}

class ChatLearningTest : public llm::test::LlmTest {
 protected:
  void SetUp() override {
    LlmTest::SetUp();
    install_services();
    reopen_learning_tasks_for_testing();  // an in-process instance's end closes the set
    account_boundary::set_generation_for_testing(kTaskGen);
    llm::BaseTable bases = llm::default_bases();
    bases[llm::Provider::OpenAI] = srv.url("/openai");
    llm::set_default_bases(bases);
    ::setenv("OPENAI_API_KEY", "sk-learn", 1);
    settings({{"ai_provider", "openai"}, {"active_org_id", "o1"}});
    types::Registry r;
    for (const char* org : {"o1", "o2"}) r.orgs.push_back(types::Org{org, org, "2026-01-01T00:00:00Z", {}});
    types::Client c;
    c.id = "c1";
    c.name = "Client";
    c.org_id = "o1";
    r.clients.push_back(c);
    types::Talent t;
    t.id = "t1";
    t.name = "Talent";
    t.org_id = "o1";
    r.talents.push_back(t);
    types::Project p;
    p.id = "p1";
    p.title = "P1";
    p.client_id = "c1";
    p.org_id = "o1";
    p.created_at = "2026-01-01T00:00:00Z";
    p.updated_at = p.created_at;
    r.projects.push_back(p);
    registry::save_registry_unchecked(r);
    for (const char* id : {"c1", "t1"}) fs::create_directories(memory::client_dir(id).value());
  }
  // The learning pool's threads end with the test: a later test that forks would otherwise hand
  // its child a pool whose threads do not exist there, and the child's shutdown would wait on them.
  void TearDown() override {
    wait_learning_tasks_for_testing();
    shutdown_learning_tasks();
    reopen_learning_tasks_for_testing();
    llm::set_default_bases(std::nullopt);
    LlmTest::TearDown();
  }

  LearningTaskInputs inputs(std::string entity = "c1", std::string scope = "p1", bool talent = false) {
    auto ctx = memory::LearningContext::capture(llm::Provider::OpenAI, "sk-learn", std::nullopt,
                                                "the user's message", scope, "chat:r1", kTaskGen,
                                                std::make_shared<std::atomic<bool>>(false));
    EXPECT_TRUE(ctx) << (ctx ? "" : ctx.error().message());
    LearningTaskInputs in{"sk-learn", std::move(entity), scope == "p1" ? "p1" : "",
                          "Keep the key light soft", "Noted: soft key light.", talent,
                          ctx ? std::move(*ctx) : memory::LearningContext{}};
    return in;
  }
  std::vector<LearnJson> model_call_rows() const {
    std::vector<LearnJson> out;
    std::ifstream in(root() / "model-calls.jsonl");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(LearnJson::parse(line));
    return out;
  }
  test::FakeHttpServer srv;
};

TEST_F(ChatLearningTest, TheRequestAndTheItemsOfTheReply) {
  const struct {
    const char* label;
    bool talent;
    std::string entity;
    std::string reply;
    std::vector<std::string> feed;
  } cases[] = {
      {"client, fenced reply", false, "c1",
       "```json\n[{\"kind\":\"lighting\",\"text\":\"soft key light\",\"importance\":0.8},"
       "{\"text\":\"no kind given\"},{\"kind\":\"tone\"},{\"kind\":\"dont\",\"text\":\"\"}]\n```",
       {"lighting|soft key light|p1", "notes|no kind given|p1"}},
      {"talent, empty array", true, "t1", "[]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::size_t before = srv.requests().size();
    srv.push(learning_reply(c.reply));
    const auto done = run_learning_task(inputs(c.entity, "p1", c.talent));
    ASSERT_TRUE(done) << done.error().message();
    ASSERT_EQ(srv.requests().size(), before + 1);
    const LearnJson body = LearnJson::parse(srv.requests().back().body);
    EXPECT_NEAR(body["temperature"].get<double>(), 0.3, 1e-6);
    EXPECT_FALSE(body.contains("tools"));
    ASSERT_EQ(body["messages"].size(), 2U);
    EXPECT_EQ(body["messages"][0]["content"],
              std::string(c.talent ? memory::kTalentDistillPrompt : memory::kClientDistillPrompt));
    EXPECT_EQ(body["messages"][1],
              (LearnJson{{"role", "user"},
                         {"content", "Exchange to analyze:\n\nUser: Keep the key light soft\n\n"
                                     "Assistant: Noted: soft key light.\n\nReturn the JSON array."}}));
    EXPECT_EQ(learning_feed_texts(c.entity), c.feed);
  }
  const auto rows = model_call_rows();
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(rows[0]["context"]["purpose"], "learning_distill");
  EXPECT_EQ(rows[0]["context"]["session_id"], "chat:r1");
  EXPECT_EQ(rows[0]["outcome"], "completed");
}

TEST_F(ChatLearningTest, AFailedCallOrAMovedAccountWritesNothing) {
  srv.push(test::FakeResponse::text(400, "{\"error\":{\"message\":\"bad request\"}}"));
  const auto failed = run_learning_task(inputs());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), std::string("client"));
  EXPECT_TRUE(learning_feed_texts("c1").empty());
  ASSERT_EQ(model_call_rows().size(), 1U);
  EXPECT_EQ(model_call_rows()[0]["outcome"], "failed");

  LearningTaskInputs stale = inputs();
  { auto transition = account_boundary::begin_transition(); }
  const auto moved = run_learning_task(stale);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), account_boundary::kRefusal);
  EXPECT_EQ(srv.requests().size(), 1U);
}

TEST_F(ChatLearningTest, SwitchingTheOrganisationWhileWaitingForTheLockWritesNothing) {
  srv.set_fallback([](const test::RecordedRequest&) {
    return learning_reply("[{\"kind\":\"tone\",\"text\":\"calm\"}]");
  });
  LearningTaskInputs in = inputs();
  memory::DistillHolder held = memory::distill_lock("c1")->acquire();
  runtime::ThreadPool pool(runtime::PoolOptions{"learn-test", 1, 2});
  auto result = runtime::submit(pool, [&] { return run_learning_task(in); });
  // A task that has to wait for the lock gives its pool thread back: then it waits.
  for (int i = 0; i < 10000 && pool.long_running() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(pool.long_running(), 1U);
  // The organisation switch moves the account generation, then names the other organisation.
  {
    auto transition = account_boundary::begin_transition();
    settings({{"ai_provider", "openai"}, {"active_org_id", "o2"}});
  }
  const auto ended = result.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().to_json()["detail"], "Learning stopped.");
  EXPECT_TRUE(memory::distill_lock("c1")->held());
  held.release();
  EXPECT_TRUE(srv.requests().empty());
  EXPECT_TRUE(learning_feed_texts("c1").empty());
}

TEST_F(ChatLearningTest, TwoTasksOfOneClientRunOneAfterTheOther) {
  // Each request notes the feed as it stands when the model is asked.
  std::mutex seen_mutex;
  std::vector<std::size_t> feed_sizes_seen;
  srv.set_fallback([&](const test::RecordedRequest&) {
    {
      std::lock_guard lock(seen_mutex);
      feed_sizes_seen.push_back(learning_feed_texts("c1").size());
    }
    return learning_reply("[{\"kind\":\"palette\",\"text\":\"muted greens\"},{\"kind\":\"camera\",\"text\":\"35mm\"}]");
  });
  {
    memory::DistillHolder held = memory::distill_lock("c1")->acquire();
    spawn_learning_task(inputs());
    spawn_learning_task(inputs("c1", "client:c1"));
  }
  wait_learning_tasks_for_testing();
  ASSERT_EQ(srv.requests().size(), 2U);
  EXPECT_EQ(feed_sizes_seen, (std::vector<std::size_t>{0, 2}));
  // The second task's items repeat the first's: appended again, for consolidation to fold.
  const auto feed = learning_feed_texts("c1");
  ASSERT_EQ(feed.size(), 4U);
  // Either task may take the lock first; the project chat's rows carry its project.
  EXPECT_EQ((std::set<std::string>{feed[0], feed[2]}),
            (std::set<std::string>{"palette|muted greens|p1", "palette|muted greens|"}));
}

// The task's last step is the feed's consolidation: the tenth learned item makes it run, and the
// restated preference folds into the newer row, which keeps the older one's marker.
TEST_F(ChatLearningTest, TheTaskEndsWithTheFeedsConsolidation) {
  types::MemoryItem earlier = test::memory_item("c1", "muted olive greens (chat 1)");
  earlier.kind = "palette";
  earlier.project_id = "p1";
  test::write_feed_file("c1", {earlier});
  ASSERT_TRUE(memory::save_consolidation_state("c1", {9, ""}));
  test::RecordedBrainEvents events;
  srv.push(learning_reply("[{\"kind\":\"palette\",\"text\":\"Muted olive greens (chat 2)\"}]"));
  // The two palette rows differ: the resolver is asked and keeps the old one (no proposal).
  srv.push(learning_reply("{\"recommended_resolution\":\"keep_old\"}"));
  const auto done = run_learning_task(inputs());
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(srv.requests().size(), 2U);
  std::vector<std::string> names;
  for (const auto& [name, payload] : events.events()) names.push_back(name);
  EXPECT_EQ(names, std::vector<std::string>{"memory-consolidated"});
  EXPECT_EQ(learning_feed_texts("c1"),
            (std::vector<std::string>{"palette|Muted olive greens (chat 2) (chat 1)|p1"}));
  EXPECT_EQ(memory::load_consolidation_state("c1").since, 0U);
}

TEST_F(ChatLearningTest, ADeletedClientGetsNoFolderBack) {
  srv.push(learning_reply("[{\"kind\":\"tone\",\"text\":\"calm\"}]"));
  LearningTaskInputs in = inputs("c1", "client:c1");
  fs::remove_all(memory::client_dir("c1").value());
  const auto done = run_learning_task(in);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().to_json()["detail"]["code"], 404);
  EXPECT_FALSE(fs::exists(memory::client_dir("c1").value()));
}

TEST_F(ChatLearningTest, ShutdownStopsAndJoinsAWaitingTask) {
  srv.set_fallback([](const test::RecordedRequest&) { return learning_reply("[{\"text\":\"x\"}]"); });
  memory::DistillHolder held = memory::distill_lock("c1")->acquire();
  spawn_learning_task(inputs());
  for (int i = 0; i < 10000 && learning_tasks_long_running_for_testing() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(learning_tasks_long_running_for_testing(), 1U) << "the task waits for the lock";
  shutdown_learning_tasks();  // returns only once the task has ended
  EXPECT_TRUE(memory::distill_lock("c1")->held());
  held.release();
  spawn_learning_task(inputs());  // refused after shutdown
  wait_learning_tasks_for_testing();
  EXPECT_TRUE(srv.requests().empty());
  EXPECT_TRUE(learning_feed_texts("c1").empty());
  reopen_learning_tasks_for_testing();
}

}  // namespace
}  // namespace zorv::app
