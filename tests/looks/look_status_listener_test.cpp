// The status listener of a hosted Look run over a real application and its command channel: the
// statuses of its own request in order, everything else dropped, the wait ended by its token,
// nothing delivered once it has gone; and eight runs fed by eight clients at once while other
// listeners come and go.
#include "looks/look_render.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/cancel.hpp"
#include "platform/channel.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "platform/test_util.hpp"

namespace zorv::looks {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr auto kWait = std::chrono::milliseconds(10000);

class LookStatusListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(app_.start_channel(root_.path()), channel::Server::StartResult::Started);
    loop_.emplace(rt_.loop());
  }
  void TearDown() override { loop_.reset(); }

  // A client of the application's command channel.
  channel::Client client() {
    auto c = channel::Client::connect(root_.path());
    if (!c) throw std::runtime_error("no instance serves the test's data root");
    return std::move(*c);
  }
  // "plugin:event|emit" of `payload` as the front end sends it; the call's answer line.
  static std::string emit(channel::Client& c, const Json& payload, int id = 1,
                          std::string_view event = kLooksRunStatusEvent) {
    c.send_line(Json{{"id", id}, {"cmd", "plugin:event|emit"}, {"args", {{"event", event}, {"payload", payload}}}}
                    .dump());
    return c.read_line(kWait).value_or("<closed>");
  }

  testutil::TempDir root_;
  runtime::Runtime rt_{runtime::RuntimeOptions{2, 2, 1000ms}};
  shell::Application app_{rt_};
  std::optional<testutil::LoopThread> loop_;
};

TEST_F(LookStatusListenerTest, OwnStatusesInOrderAndNothingElse) {
  LookStatusListener run(app_.handle(), "req-1");
  EXPECT_EQ(run.request_id(), "req-1");
  auto c = client();
  const Json statuses[] = {
      {{"requestId", "req-2"}, {"status", "delivered"}},                              // another run
      {{"requestId", "req-1"}, {"status", "queued"}},                                 // 1
      {{"requestId", "req-1 "}, {"status", "queued"}},                                // not byte for byte
      {{"requestId", "REQ-1"}, {"status", "queued"}},                                 // nor in another case
      {{"requestId", "req-1"}, {"saved", {"a.png"}}},                                 // no status
      {{"requestId", "req-1"}, {"status", "delivered"}, {"count", "1"}},              // wrong type
      {{"requestId", "req-1"}, {"status", 3}},                                        // wrong type
      Json("req-1"),                                                                  // not a record
      {{"requestId", "req-1"}, {"status", "partial"}, {"count", 1}, {"saved", {"b.png"}}, {"engine", "x"}},  // 2
      Json::array({"req-1", "error", Json::array(), nullptr, "the page closed"}),    // 3
  };
  for (const Json& s : statuses) EXPECT_EQ(emit(c, s), R"({"id":1,"ok":null})");
  // A status for this run on another event is not one.
  EXPECT_EQ(emit(c, {{"requestId", "req-1"}, {"status", "queued"}}, 1, kLooksRunRequestedEvent),
            R"({"id":1,"ok":null})");
  // The back end's own events never reach it either.
  app_.handle().emit(kLooksRunStatusEvent, Json{{"requestId", "req-1"}, {"status", "queued"}});

  CancelSource wait = CancelSource::with_timeout(CancelToken::never(), kWait);
  EXPECT_EQ(run.next(wait.token()), (HostedLookStatus{"req-1", "queued", {}, {}, {}}));
  EXPECT_EQ(run.next(wait.token()), (HostedLookStatus{"req-1", "partial", {"b.png"}, 1, {}}));
  EXPECT_EQ(run.next(wait.token()), (HostedLookStatus{"req-1", "error", {}, {}, "the page closed"}));
  CancelSource brief = CancelSource::with_timeout(CancelToken::never(), 50ms);
  EXPECT_EQ(run.next(brief.token()), std::nullopt) << "nothing more came";
  EXPECT_EQ(run.next(brief.token()), std::nullopt) << "an ended token does not wait";
}

TEST_F(LookStatusListenerTest, AWaitWakesForALaterStatusAndNothingArrivesAfterTheListenerHasGone) {
  std::optional<LookStatusListener> run;
  run.emplace(app_.handle(), "req-1");
  std::thread front_end([&] {
    std::this_thread::sleep_for(20ms);  // the wait has begun (or not: it finds the status)
    auto c = client();
    emit(c, {{"requestId", "req-1"}, {"status", "delivered"}, {"saved", {"a.png"}}, {"count", 1}});
  });
  CancelSource wait = CancelSource::with_timeout(CancelToken::never(), kWait);
  EXPECT_EQ(run->next(wait.token()), (HostedLookStatus{"req-1", "delivered", {"a.png"}, 1, {}}));
  front_end.join();

  // Gone, then a status for its request: dropped, and a later listener of the same request only
  // sees what comes after it.
  auto c = client();
  run.reset();
  EXPECT_EQ(emit(c, {{"requestId", "req-1"}, {"status", "stale"}}), R"({"id":1,"ok":null})");
  LookStatusListener again(app_.handle(), "req-1");
  emit(c, {{"requestId", "req-1"}, {"status", "fresh"}});
  EXPECT_EQ(again.next(wait.token())->status, "fresh");
  CancelSource brief = CancelSource::with_timeout(CancelToken::never(), 50ms);
  EXPECT_EQ(again.next(brief.token()), std::nullopt);

  // A listener on a handle without an application waits for its token only.
  LookStatusListener orphan(shell::AppHandle{}, "req-9");
  CancelSource ended;
  ended.cancel();
  EXPECT_EQ(orphan.next(ended.token()), std::nullopt);
}

// Eight runs, eight clients sending 100 statuses each to all of them in turn; meanwhile other
// listeners of the same events are made and dropped, racing the deliveries.
TEST_F(LookStatusListenerTest, EightRunsFromEightSendersUnderChurn) {
  constexpr int kRuns = 8;
  constexpr int kPerSender = 100;
  std::vector<std::unique_ptr<LookStatusListener>> runs;
  for (int r = 0; r < kRuns; ++r)
    runs.push_back(std::make_unique<LookStatusListener>(app_.handle(), "run-" + std::to_string(r)));

  std::atomic<bool> sending{true};
  std::thread churn([&] {
    int n = 0;
    while (sending.load()) {
      LookStatusListener passing(app_.handle(), "run-" + std::to_string(n++ % kRuns));
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> senders;
  std::atomic<int> failures{0};
  for (int t = 0; t < kRuns; ++t)
    senders.emplace_back([&, t] {
      auto c = client();
      for (int n = 0; n < kPerSender; ++n) {
        const Json status = {{"requestId", "run-" + std::to_string((t + n) % kRuns)},
                             {"status", std::to_string(t) + ":" + std::to_string(n)}};
        if (emit(c, status, n) != R"({"id":)" + std::to_string(n) + R"(,"ok":null})") ++failures;
      }
    });
  for (auto& s : senders) s.join();
  sending = false;
  churn.join();
  EXPECT_EQ(failures.load(), 0);

  CancelSource wait = CancelSource::with_timeout(CancelToken::never(), kWait);
  for (int r = 0; r < kRuns; ++r) {
    SCOPED_TRACE(r);
    std::vector<int> last(kRuns, -1);
    int received = 0;
    for (int i = 0; i < kRuns * kPerSender / kRuns; ++i) {
      const auto s = runs[r]->next(wait.token());
      ASSERT_TRUE(s);
      EXPECT_EQ(s->request_id, "run-" + std::to_string(r));
      const auto colon = s->status.find(':');
      const int sender = std::stoi(s->status.substr(0, colon));
      const int n = std::stoi(s->status.substr(colon + 1));
      EXPECT_EQ((sender + n) % kRuns, r);
      EXPECT_GT(n, last[sender]) << "in its sender's order";
      last[sender] = n;
      ++received;
    }
    EXPECT_EQ(received, kPerSender);
    CancelSource brief = CancelSource::with_timeout(CancelToken::never(), 20ms);
    EXPECT_EQ(runs[r]->next(brief.token()), std::nullopt) << "nothing of another run";
  }
  runs.clear();
}

}  // namespace
}  // namespace zorv::looks
