// Re-embedding pulled items against a fake embedding service on 127.0.0.1: an item written under
// an account that is gone stores nothing, a missing key blocks no caller, the queue keeps at most
// its bound and runs one re-embed at a time, and a hung service leaves the pool's other work
// running while each request ends at its budget.
#include "brain_sync/reembed.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/secret_store.hpp"
#include "brain_sync/state.hpp"
#include "memory/embeddings.hpp"
#include "memory/vectordb.hpp"
#include "platform/runtime.hpp"
#include "store/account_boundary.hpp"
#include "support/fake_http.hpp"
#include "support/log_capture.hpp"
#include "support/temp_root.hpp"
#include "types/settings.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::brain_sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeResponse;

types::MemoryItem reembed_row(std::string id) {
  return types::MemoryItem{std::move(id), "c1", "", "notes", "a pulled note", std::nullopt,
                           "2026-01-01T00:00:00+00:00"};
}

// Polls every 5 ms on the steady clock, so a change of system time cannot shorten the wait. The
// condition is tested before the deadline, and a timeout returns false for the caller to assert
// on.
bool reembed_wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class ReembedTest : public test::TempRootTest {
 protected:
  void SetUp() override {
    workspace::install_settings_services();
    // Starts from the default settings text and changes only the provider, so the file stays
    // complete.
    nlohmann::json doc = nlohmann::json::parse(types::settings_file_text(types::Settings{}));
    doc["ai_provider"] = "openai";
    std::filesystem::create_directories(root());
    std::ofstream(root() / "settings.json") << doc.dump(2);
    ASSERT_TRUE(account::set_secret("openai_api_key", "sk-test-embed"));
    vectordb::set_openai_embeddings_url_for_testing(server_.url("/v1/embeddings"));
    // The reply is copied for each request, not at setup, so a test can still change it before the
    // first request, as the hung service case does.
    server_.set_fallback([this](const test::RecordedRequest&) {
      ++requests_;
      return reply;
    });
  }
  void TearDown() override {
    // The installed runner captures the fixture or a test's locals by reference, so it is replaced
    // with an empty one before the fixture is destroyed.
    install_reembed_runner({});
    vectordb::set_openai_embeddings_url_for_testing(std::nullopt);
  }
  // The budget is a parameter so the hung service case can use a short one. The spawn result is
  // passed on as the runner's answer, and the shutdown token comes from the same runtime.
  void install_pool(std::chrono::milliseconds budget = kReembedRequestBudget) {
    install_reembed_runner({[this](std::move_only_function<void()> job) {
                              return rt_.blocking().spawn(std::move(job));
                            },
                            rt_.shutdown_token(), budget});
  }
  fs::path index() const { return root() / "clients/c1/vectordb.json"; }

  FakeResponse reply = FakeResponse::text(
      200, "{\"object\":\"list\",\"data\":[{\"embedding\":[0.5,0.25],\"index\":0}],\"model\":\"m\"}");
  std::atomic<int> requests_{0};
  test::FakeHttpServer server_;
  // Declared last and so destroyed first, while the server its jobs talk to still exists.
  runtime::Runtime rt_{runtime::RuntimeOptions{2}};
};

TEST_F(ReembedTest, AnItemOfTheCurrentAccountIsStoredAndOneOfAnEndedAccountIsNot) {
  install_pool();
  std::filesystem::create_directories(root() / "clients/c1");
  const std::uint64_t now = account_boundary::generation();
  // A generation other than the current one marks the item as written under another account.
  spawn_reembed("c1", reembed_row("i-stale"), now + 7);
  // The queue has to be idle before the counter is read, otherwise zero requests could just mean
  // that the job had not run yet.
  ASSERT_TRUE(reembed_wait_until([] { return reembeds_in_flight() == 0; }));
  EXPECT_EQ(requests_.load(), 0) << "the refused write ends the re-embed before its request";
  EXPECT_FALSE(fs::exists(index()));

  spawn_reembed("c1", reembed_row("i-now"), now);
  ASSERT_TRUE(reembed_wait_until([] { return reembeds_in_flight() == 0; }));
  // The counter is never reset, so a total of 1 covers both items.
  EXPECT_EQ(requests_.load(), 1);
  ASSERT_TRUE(fs::exists(index()));
  const auto store = vectordb::load_store("c1");
  ASSERT_TRUE(store);
  ASSERT_EQ(store->entries.size(), 1u);
  EXPECT_EQ(store->entries[0].id, "i-now");
}

TEST_F(ReembedTest, WithoutAKeyTheCallerIsNeverHeldAndAtMostALineIsWritten) {
  ASSERT_TRUE(account::delete_secret("openai_api_key"));
  test::LogCapture log(std::string(kBrainSyncLogTarget), spdlog::level::debug);
  // A runner that has not started anything yet: the caller returns at once all the same.
  std::vector<std::move_only_function<void()>> held;
  std::mutex mu;
  // Stores the job without running it and returns true as if it had been accepted, which leaves
  // the queue waiting on a drain that has not started.
  install_reembed_runner({[&](std::move_only_function<void()> job) {
    std::lock_guard lock(mu);
    held.push_back(std::move(job));
    return true;
  }});
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) spawn_reembed("c1", reembed_row("i" + std::to_string(i)), account_boundary::generation());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_EQ(held.size(), 1u) << "one drain for the whole queue";
  // Runs the drain on this thread, so the checks below need no waiting.
  held[0]();
  EXPECT_EQ(reembeds_in_flight(), 0u);
  EXPECT_EQ(requests_.load(), 0);
  EXPECT_EQ(log.text().find("error"), std::string::npos) << log.text();
}

TEST_F(ReembedTest, AtMostTheBoundWaitsAndFurtherOnesAreDropped) {
  std::vector<std::move_only_function<void()>> held;
  install_reembed_runner({[&](std::move_only_function<void()> job) {
    held.push_back(std::move(job));
    return true;
  }});
  test::LogCapture log(std::string(kBrainSyncLogTarget), spdlog::level::debug);
  const std::uint64_t stale = account_boundary::generation() + 1;  // each ends at once when run
  // The ids run from q0 to q4098. With a cap of 4096, q0 to q4095 are kept, and q4096, q4097 and
  // q4098 are turned away.
  for (std::size_t i = 0; i < kReembedQueueCap + 3; ++i) spawn_reembed("c1", reembed_row("q" + std::to_string(i)), stale);
  // Waiting items count as in flight although the held drain has not started, and dropped ones do
  // not count.
  EXPECT_EQ(reembeds_in_flight(), kReembedQueueCap);
  const std::string text = log.text();
  EXPECT_NE(text.find("brain_sync re-embed q4096 skipped: queue full"), std::string::npos);
  EXPECT_NE(text.find("brain_sync re-embed q4098 skipped: queue full"), std::string::npos);
  EXPECT_EQ(text.find("brain_sync re-embed q4095 skipped"), std::string::npos);
  ASSERT_EQ(held.size(), 1u);
  // Drains all 4096 items on this thread; the stale generation keeps each of them from reaching
  // the service.
  held[0]();
  EXPECT_EQ(reembeds_in_flight(), 0u);
}

TEST_F(ReembedTest, AHungServiceHoldsOneThreadAndEachRequestEndsAtItsBudget) {
  // Set before the first spawn, so each request gets the stalling reply.
  reply.stall_before_headers = test::kForever;
  install_pool(1000ms);
  test::LogCapture log(std::string(kBrainSyncLogTarget), spdlog::level::debug);
  // Three requests of 1000 ms, one after another, take about 3 seconds, well inside the 20 second
  // default wait further down.
  for (int i = 0; i < 3; ++i) spawn_reembed("c1", reembed_row("h" + std::to_string(i)), account_boundary::generation());
  // Waits until a request is really hanging. Otherwise the eight jobs could finish before the
  // re-embed held a thread, and would prove nothing.
  ASSERT_TRUE(reembed_wait_until([&] { return requests_.load() >= 1; }));
  // Other work on the same pool runs meanwhile.
  std::atomic<int> ran{0};
  for (int i = 0; i < 8; ++i) rt_.blocking().spawn([&] { ++ran; });
  EXPECT_TRUE(reembed_wait_until([&] { return ran.load() == 8; }, 5s));
  EXPECT_LE(requests_.load(), 1) << "re-embeds run one at a time";
  ASSERT_TRUE(reembed_wait_until([] { return reembeds_in_flight() == 0; }));
  // Each item got its own request, so one running out of budget ends only that item and the drain
  // moves on to the next.
  EXPECT_EQ(requests_.load(), 3);
  const std::string text = log.text();
  for (const char* id : {"h0", "h1", "h2"})
    EXPECT_NE(text.find(std::string("brain_sync re-embed ") + id + " skipped: "), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(index()));
  server_.stop();
}

}  // namespace
}  // namespace zorv::brain_sync
