// The research outbox drain against a loopback fake of the research service, over a real queue
// file written through push: what each answer does to the queue and to the rejected evidence,
// the bodies on the wire, the one drain at a time, and account changes during a delivery.
#include "research/brelm_outbox.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock_wait.hpp"
#include "research/research_context.hpp"
#include "research/research_tasks.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "store/identity.hpp"
#include "support/fake_http.hpp"
#include "support/installed_fake_clock.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/signed_in.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::research::brelm_outbox {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::FakeHttpServer;
using test::FakeResponse;
using testing::HasSubstr;

monid_jobs::MonidJobRequest job(const std::string& handle) { return {"instagram", handle, "c7"}; }

monid_persist::MonidCapture capture(const std::string& endpoint) {
  monid_persist::MonidCapture c;
  c.provider = "catalog";
  c.endpoint = endpoint;
  c.args = Json{{"query", endpoint}};
  c.args_hash = std::string(64, 'a');
  c.response = Json{{"ok", true}};
  c.http_ok = true;
  return c;
}

// Owner u1, organisation o1, signed in to the fake; the fake answers each request by the
// handle or endpoint it delivers, from `answers` (default 200).
class OutboxDrain : public test::TempRootTest {
 protected:
  OutboxDrain() {
    EXPECT_TRUE(identity::set_local_account_owner("u1"));
    use_org("o1");
    test::sign_in_for_sync({.token = "drain-token", .server_url = service.url("")});
    service.set_fallback([this](const test::RecordedRequest& r) {
      const Json body = Json::parse(r.body, nullptr, false);
      const std::string name = body.value("handle", Json()).is_string()
                                   ? body["handle"].get<std::string>()
                                   : body.value("endpoint", std::string());
      std::lock_guard lock(mu);
      const auto it = answers.find(name);
      return FakeResponse::text(it == answers.end() ? 200 : it->second, "{\"taken\":true}");
    });
  }
  ~OutboxDrain() override { wait_research_tasks_for_testing(); }

  static void use_org(std::optional<std::string> org) {
    ASSERT_TRUE(workspace::update_settings([&](types::Settings& s) { s.active_org_id = org; }));
  }
  static ResearchContext context() {
    auto captured = ResearchContext::capture(account_boundary::generation());
    EXPECT_TRUE(captured) << captured.error().message();
    return std::move(*captured);
  }
  static void push(std::vector<BrelmOutboxPayload> payloads) {
    ASSERT_TRUE(push_payloads(context(), std::move(payloads)));
  }
  static std::vector<Json> queued() { return lines(queue_path()); }
  static std::vector<Json> rejected() { return lines(rejected_path()); }
  static std::vector<Json> lines(const fs::path& path) {
    std::vector<Json> out;
    if (!fs::exists(path)) return out;
    std::istringstream in(test::slurp(path));
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  static std::vector<std::string> handles(const std::vector<Json>& rows) {
    std::vector<std::string> out;
    for (const Json& row : rows) {
      const Json& item = row.contains("item") ? row["item"] : row;
      out.push_back(item.contains("job") ? item["job"]["handle"].get<std::string>()
                                         : item["capture"]["endpoint"].get<std::string>());
    }
    return out;
  }
  std::vector<std::string> posted() const {
    std::vector<std::string> out;
    for (const auto& r : service.requests()) {
      const Json body = Json::parse(r.body);
      out.push_back(r.path + " " +
                    (body.value("handle", Json()).is_string() ? body["handle"].get<std::string>()
                                                              : body["endpoint"].get<std::string>()));
    }
    return out;
  }
  void answer(const std::string& name, int status) {
    std::lock_guard lock(mu);
    answers[name] = status;
  }

  FakeHttpServer service;
  std::mutex mu;
  std::map<std::string, int> answers;
};

TEST_F(OutboxDrain, AnEmptyQueueSendsNothing) {
  flush_with(context(), CancelToken::never());
  flush_with(context(), CancelToken::never());  // the flag was reset: the second drain runs too
  EXPECT_TRUE(service.requests().empty());
  EXPECT_FALSE(fs::exists(queue_path()));
}

TEST_F(OutboxDrain, EachAnswerSettlesItsRow) {
  struct Case {
    const char* name;
    std::vector<int> statuses;             // of the rows a, b in turn
    std::vector<std::string> sent;         // handles posted
    std::vector<std::string> still;        // handles left queued
    std::vector<std::string> set_aside;    // handles in the rejected file
  };
  const Case cases[] = {
      {"500 keeps the first and stops", {500, 200}, {"a"}, {"a", "b"}, {}},
      {"400 is set aside and the drain goes on", {400, 200}, {"a", "b"}, {}, {"a"}},
      {"401", {401, 200}, {"a"}, {"a", "b"}, {}},
      {"404", {404, 200}, {"a"}, {"a", "b"}, {}},
      {"408", {408, 200}, {"a"}, {"a", "b"}, {}},
      {"429", {429, 200}, {"a"}, {"a", "b"}, {}},
      {"409", {409, 409}, {"a", "b"}, {}, {"a", "b"}},
      {"413", {413, 200}, {"a", "b"}, {}, {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempRoot root;
    EXPECT_TRUE(identity::set_local_account_owner("u1"));
    use_org("o1");
    test::sign_in_for_sync({.token = "drain-token", .server_url = service.url("")});
    const std::size_t before = service.requests().size();
    answer("a", c.statuses[0]);
    answer("b", c.statuses[1]);
    push({job("a"), job("b")});
    test::LogCapture log(std::string(kLogTarget), spdlog::level::warn);
    flush_with(context(), CancelToken::never());
    std::vector<std::string> sent;
    const auto all = posted();
    for (std::size_t i = before; i < all.size(); ++i) sent.push_back(all[i].substr(all[i].rfind(' ') + 1));
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(handles(queued()), c.still);
    EXPECT_EQ(handles(rejected()), c.set_aside);
    if (!c.set_aside.empty()) {
      EXPECT_THAT(log.text(), HasSubstr("Brelm outbox item retained in rejected evidence after: HTTP " +
                                        std::to_string(c.statuses[0])));
    }
  }
}

TEST_F(OutboxDrain, AKeptItemIsDeliveredByALaterDrainInQueueOrderWithItsKey) {
  answer("discover", 500);
  push({capture("discover"), job("b")});
  const auto first_rows = queued();
  flush_with(context(), CancelToken::never());
  answer("discover", 200);
  flush_with(context(), CancelToken::never());
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(posted(), (std::vector<std::string>{"/brelm/monid/v2/captures discover",
                                                "/brelm/monid/v2/captures discover",
                                                "/brelm/monid/v2/jobs b"}));
  const auto requests = service.requests();
  for (const auto& r : requests) EXPECT_EQ(r.header("Authorization"), "Bearer drain-token");
  const Json capture_body = Json::parse(requests[0].body);
  EXPECT_EQ(capture_body["idempotency_key"], first_rows[0]["delivery_id"]);
  EXPECT_EQ(Json::parse(requests[1].body)["idempotency_key"], first_rows[0]["delivery_id"]);
  EXPECT_EQ(capture_body["workspace_id"], "o1");
  EXPECT_EQ(capture_body.size(), 12u);
  const Json job_body = Json::parse(requests[2].body);
  EXPECT_EQ(job_body, (Json{{"handle", "b"}, {"idempotency_key", first_rows[1]["delivery_id"]},
                            {"platform", "instagram"}, {"workspace_id", "o1"}, {"zorv_client_id", "c7"}}));
}

TEST_F(OutboxDrain, WithoutAnOrganisationTheWorkspaceIsNull) {
  use_org(std::nullopt);
  push({job("solo")});
  flush_with(context(), CancelToken::never());
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_TRUE(Json::parse(service.requests()[0].body)["workspace_id"].is_null());
  EXPECT_TRUE(queued().empty());
}

TEST_F(OutboxDrain, NoSessionKeepsEverythingAndSendsNothing) {
  push({job("a"), job("b")});
  test::sign_out_of_sync();
  flush_with(context(), CancelToken::never());
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(handles(queued()), (std::vector<std::string>{"a", "b"}));
}

TEST_F(OutboxDrain, OtherWorkspacesRowsAreLeftAlone) {
  push({job("mine")});
  use_org("o2");
  push({job("o2-row")});
  ASSERT_TRUE(identity::set_local_account_owner("u2"));
  use_org("o1");
  push({job("u2-row")});
  ASSERT_TRUE(identity::set_local_account_owner("u1"));
  flush_with(context(), CancelToken::never());
  EXPECT_EQ(posted(), (std::vector<std::string>{"/brelm/monid/v2/jobs mine"}));
  EXPECT_EQ(handles(queued()), (std::vector<std::string>{"o2-row", "u2-row"}));
}

TEST_F(OutboxDrain, ARowGoneAfterTheSnapshotIsSkipped) {
  push({job("a"), job("b")});
  const auto rows = queued();
  // The observer runs at the start of the drain, before its snapshot: the row goes once the
  // snapshot is taken, when the fake is asked for the first row.
  service.set_fallback([&](const test::RecordedRequest&) {
    EXPECT_TRUE(remove_delivery(context(), rows[1]["delivery_id"].get<std::string>()));
    return FakeResponse::text(200, "{}");
  });
  flush_with(context(), CancelToken::never());
  EXPECT_EQ(service.requests().size(), 1u);
  EXPECT_TRUE(queued().empty());
}

TEST_F(OutboxDrain, ARefusedConnectionKeepsTheRowsAndEndsTheDrain) {
  push({job("a"), job("b")});
  const auto closed_port = test::closed_loopback_port();
  test::sign_in_for_sync({.token = "drain-token",
                          .server_url = "http://127.0.0.1:" + std::to_string(closed_port.port())});
  flush_with(context(), CancelToken::never());
  EXPECT_EQ(handles(queued()), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(rejected().empty());
}

// A service that takes the request and never answers: the delivery's limit passes on the test
// clock, not on real time, and a time-out is a passing failure.
TEST_F(OutboxDrain, AStalledServicePastTheTimeOutOnTheTestClockKeepsTheRowsAndEndsTheDrain) {
  const test::InstalledFakeClock clock;
  push({job("a"), job("b")});
  service.set_fallback([](const test::RecordedRequest&) {
    FakeResponse stalled = FakeResponse::text(200, "{}");
    stalled.stall_before_headers = test::kForever;
    return stalled;
  });
  const ResearchContext c = context();
  std::future<void> running;
  CancelSource stop;  // ends the drain first when an assertion leaves early
  running = std::async(std::launch::async, [&] { flush_with(c, stop.token()); });
  ASSERT_TRUE(service.wait_for_requests(1, std::chrono::seconds(30)));
  const auto move_clock = [&](std::chrono::nanoseconds d) {
    clock.fake->advance(d);
    clock_moved();
  };
  // The limit is counted from the request's start on the clock: a millisecond short of it the
  // request is still out.
  move_clock(kDeliveryTimeout - std::chrono::milliseconds(1));
  EXPECT_EQ(running.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  move_clock(std::chrono::milliseconds(1));
  // Well inside the limit in real time: only the test clock can have ended the request.
  ASSERT_EQ(running.wait_for(kDeliveryTimeout - std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(service.requests().size(), 1u) << "the second row was not attempted";
  EXPECT_EQ(handles(queued()), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(rejected().empty());
}

TEST_F(OutboxDrain, AKickWhileADrainRunsDoesNothingAndATransitionKeepsTheRow) {
  push({job("a")});
  std::promise<void> release, arrived;
  std::shared_future<void> released = release.get_future().share();
  std::shared_future<void> in = arrived.get_future().share();
  std::atomic<bool> first{true};
  service.set_fallback([&, released](const test::RecordedRequest&) {
    if (first.exchange(false)) arrived.set_value();
    released.wait();
    return FakeResponse::text(200, "{}");
  });
  const ResearchContext c = context();
  auto running = std::async(std::launch::async, [&] { flush_with(c, CancelToken::never()); });
  ASSERT_EQ(in.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  push({job("late")});  // after the snapshot: not this drain's
  kick(c);
  wait_research_tasks_for_testing();
  EXPECT_EQ(service.requests().size(), 1u) << "the kick found a drain running";
  // An account transition while the request is out: the row stays and the drain ends.
  (void)account_boundary::begin_transition();
  release.set_value();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(handles(queued()), (std::vector<std::string>{"a", "late"}));
  // A later drain under the new generation, same account and organisation, delivers both.
  service.set_fallback([](const test::RecordedRequest&) { return FakeResponse::text(200, "{}"); });
  flush_with(context(), CancelToken::never());
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(service.requests().size(), 3u);
}

// A drain killed before each of its durable steps, the next drain as the recovery, with the
// answers 200, 500 and 400 turned across the three rows: no row is lost, none is both queued and
// set aside, and a row reaches the service again only under its own delivery id.
TEST_F(OutboxDrain, ACrashAnywhereInADrainLosesNothingAndRepeatsOnlyUnderTheSameKey) {
  const std::vector<std::string> names = {"a", "b", "c"};
  const std::vector<int> statuses = {200, 500, 400};
  for (std::size_t turn = 0; turn < statuses.size(); ++turn) {
    SCOPED_TRACE("turn " + std::to_string(turn));
    std::map<std::string, int> status_of;
    for (std::size_t i = 0; i < names.size(); ++i) {
      status_of[names[i]] = statuses[(i + turn) % statuses.size()];
      answer(names[i], status_of[names[i]]);
    }
    std::map<std::string, std::string> key_of;
    std::size_t first_request = 0;
    test::CrashSweep sweep;
    sweep.setup = [&] {
      fs::remove(queue_path());
      fs::remove(rejected_path());
      push({job("a"), job("b"), job("c")});
      key_of.clear();
      for (const Json& row : queued()) key_of[row["job"]["handle"]] = row["delivery_id"];
      first_request = service.requests().size();
    };
    sweep.operation = [&] { flush_with(context(), CancelToken::never()); };
    sweep.recover = [&](const test::CrashPoint&) { flush_with(context(), CancelToken::never()); };
    sweep.check = [&](const test::CrashPoint& at) {
      SCOPED_TRACE("crash before step " + std::to_string(at.step));
      const auto still = handles(queued());
      const auto set_aside = handles(rejected());
      const auto requests = service.requests();
      for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const auto in_queue = std::count(still.begin(), still.end(), name);
        const bool in_rejected = std::count(set_aside.begin(), set_aside.end(), name) > 0;
        std::size_t sent = 0;
        for (std::size_t i = first_request; i < requests.size(); ++i) {
          const Json body = Json::parse(requests[i].body);
          if (body["handle"] != name) continue;
          ++sent;
          EXPECT_EQ(body["idempotency_key"], key_of.at(name));
        }
        EXPECT_LE(in_queue, 1);
        EXPECT_FALSE(in_queue > 0 && in_rejected) << "both queued and set aside";
        EXPECT_TRUE(in_queue > 0 || in_rejected || (status_of[name] == 200 && sent > 0)) << "lost";
        if (status_of[name] == 200) EXPECT_FALSE(in_rejected);
        if (status_of[name] != 400) EXPECT_FALSE(in_rejected);
        if (status_of[name] == 500) EXPECT_EQ(in_queue, 1);
      }
    };
    // A 500 for the first row ends the drain before any durable step.
    const std::uint64_t steps = test::run_crash_sweep(sweep);
    if (status_of["a"] != 500) EXPECT_GT(steps, 0u);
  }
}

}  // namespace
}  // namespace zorv::research::brelm_outbox
