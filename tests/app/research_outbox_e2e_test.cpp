// Research deliveries through the running application: signed in while the research service is
// down, a client's handles queue two enrichment jobs and a social run served by the Monid API
// queues its capture; each kicked drain offers only the head of the queue and keeps it. Once the
// service is back, one signed-in balance call kicks the drain after its answer: the service
// takes every queued item once, in queue order, each under its delivery id as idempotency key,
// and the queue file is left without rows.

#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/secret_store.hpp"
#include "app/executable_fixture.hpp"
#include "support/fake_http.hpp"
#include "support/file_bytes.hpp"
#include "support/signed_in.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kSocialCall = "/brelm/research/social/call";
constexpr std::string_view kCaptures = "/brelm/monid/v2/captures";
constexpr std::string_view kJobs = "/brelm/monid/v2/jobs";

// One request the research service answered, with the status it gave.
struct Answered {
  std::string path;
  std::string authorization;
  Json body;
  int status = 0;
};

class ResearchOutboxEndToEnd : public test::ExecutableTest {
 protected:
  void SetUp() override {
    test::ExecutableTest::SetUp();
    if (IsSkipped()) return;
    // Down until the first balance call arrives: social calls and deliveries answer 503; from
    // then on the balance is served and every delivery taken.
    service_.set_fallback([this](const test::RecordedRequest& r) {
      Json body = Json::parse(r.body, nullptr, false);
      int status = 404;
      std::string reply = "{}";
      if (r.method == "POST" && r.path == kSocialCall) {
        if (body.is_object() && body.value("tool", "") == "balance") up_ = true;
        status = up_ ? 200 : 503;
        if (up_) reply = R"({"result":{"balance":42,"currency":"credits"}})";
      } else if (r.method == "POST" && (r.path == kCaptures || r.path == kJobs)) {
        status = up_ ? 200 : 503;
      }
      std::lock_guard lock(mu_);
      answered_.push_back({r.path, r.header("Authorization"), std::move(body), status});
      return test::FakeResponse::text(status, reply);
    });
    monid_.set_fallback([](const test::RecordedRequest& r) {
      if (r.method == "POST" && r.path == "/v1/run")
        return test::FakeResponse::text(200, R"({"id":"run-1","status":"COMPLETED","output":{"followers":1200}})");
      return test::FakeResponse::text(404, "{}");
    });
    // The direct route's address, inherited by the instance; its key is the workspace's own
    // (stored once the workspace is known).
    save("MONID_API_KEY", std::nullopt);
    save("ZORV_MONID_API_KEY", std::nullopt);
    save("OP_MONID_SECRET_REF", std::nullopt);
    save("MONID_API_BASE_URL", monid_.url(""));
  }

  // The social calls the service answered, in order.
  std::vector<Answered> social_calls() const {
    std::lock_guard lock(mu_);
    std::vector<Answered> out;
    for (const Answered& a : answered_)
      if (a.path == kSocialCall) out.push_back(a);
    return out;
  }
  // The deliveries offered to the service, in the order it answered them; only the taken ones
  // with `taken_only`.
  std::vector<Answered> deliveries(bool taken_only) const {
    std::lock_guard lock(mu_);
    std::vector<Answered> out;
    for (const Answered& a : answered_)
      if ((a.path == kCaptures || a.path == kJobs) && (!taken_only || a.status == 200)) out.push_back(a);
    return out;
  }
  std::vector<Json> queued() const {
    std::vector<Json> rows;
    const fs::path path = root_ / "brelm_outbox.jsonl";
    if (!fs::exists(path)) return rows;
    std::istringstream in(test::slurp(path));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) rows.push_back(Json::parse(line, nullptr, false));
    return rows;
  }

  std::atomic<bool> up_{false};
  mutable std::mutex mu_;
  std::vector<Answered> answered_;
  // Declared last: their threads answer through the state above until they stop.
  test::FakeHttpServer service_;
  test::FakeHttpServer monid_;
};

TEST_F(ResearchOutboxEndToEnd, ASignedInBalanceCallDeliversEveryQueuedItemOnceAndEmptiesTheQueue) {
  test::sign_in_for_sync({.server_url = service_.url("")});
  if (HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(start_instance());
  const Json generation = invoke_ok("account_generation_cmd");
  ASSERT_TRUE(generation.is_number_unsigned()) << generation;

  EXPECT_EQ(invoke_ok("enqueue_entity_research_cmd",
                      {{"entityId", "c7"},
                       {"instagram", "https://instagram.com/studio.nine/"},
                       {"twitter", "@nine_tw"},
                       {"expectedAccountGeneration", generation}}),
            nullptr);
  // The jobs are rows of the active workspace; its Monid key serves the direct route.
  const std::vector<Json> jobs = queued();
  ASSERT_EQ(jobs.size(), 2u) << test::slurp(root_ / "brelm_outbox.jsonl");
  const Json org = jobs[0]["org_id"];
  ASSERT_TRUE(org.is_string()) << jobs[0];
  ASSERT_TRUE(account::set_secret_ns_in(root_, account::kWorkspaceNamespace,
                                        "mcp_token_" + org.get<std::string>() + "_monid", "monid-test-key"));
  // With the research service down, a social run goes to the Monid API and its capture is queued.
  const Json run_args = {{"provider", "apify"},
                         {"endpoint", "instagram/profile"},
                         {"body", {{"username", "studio.nine"}}},
                         {"wait", false}};
  const Json run = invoke_ok("mcp_call_tool_cmd", {{"serverId", "zorv-social"},
                                                   {"name", "run"},
                                                   {"arguments", run_args},
                                                   {"expectedAccountGeneration", generation}});
  EXPECT_EQ(run, Json::parse(R"({"id":"run-1","status":"COMPLETED","output":{"followers":1200}})")) << run;
  ASSERT_EQ(monid_.requests().size(), 1u);
  EXPECT_EQ(monid_.requests()[0].header("Authorization"), "Bearer monid-test-key");

  const std::vector<Json> rows = queued();
  ASSERT_EQ(rows.size(), 3u) << test::slurp(root_ / "brelm_outbox.jsonl");
  EXPECT_EQ(rows[0]["kind"], "job");
  EXPECT_EQ(rows[0]["job"], (Json{{"platform", "instagram"}, {"handle", "studio.nine"}, {"zorv_client_id", "c7"}}));
  EXPECT_EQ(rows[1]["kind"], "job");
  EXPECT_EQ(rows[1]["job"], (Json{{"platform", "twitter"}, {"handle", "nine_tw"}, {"zorv_client_id", "c7"}}));
  EXPECT_EQ(rows[2]["kind"], "capture");
  EXPECT_EQ(rows[2]["capture"]["run_id"], "run-1");
  std::vector<std::string> ids;
  for (const Json& row : rows) {
    ASSERT_TRUE(row["delivery_id"].is_string()) << row;
    EXPECT_EQ(row["org_id"], org);
    ids.push_back(row["delivery_id"]);
  }
  EXPECT_TRUE(deliveries(true).empty()) << "nothing is taken while the service is down";

  const Json balance = invoke_ok("mcp_call_tool_cmd", {{"serverId", "zorv-social"},
                                                       {"name", "balance"},
                                                       {"arguments", Json::object()},
                                                       {"expectedAccountGeneration", generation}});
  EXPECT_EQ(balance, (Json{{"balance", 42}, {"currency", "credits"}})) << balance;
  ASSERT_TRUE(testutil::eventually([&] { return deliveries(true).size() >= ids.size() && queued().empty(); },
                                   std::chrono::seconds(20)))
      << deliveries(true).size() << " taken; queue: " << test::slurp(root_ / "brelm_outbox.jsonl");

  const std::vector<Answered> calls = social_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].body["tool"], "run");
  EXPECT_EQ(calls[0].status, 503);
  EXPECT_EQ(calls[1].body, (Json{{"tool", "balance"}, {"arguments", Json::object()}, {"wait", true},
                                 {"zorv_client_id", "c7"}}));
  EXPECT_EQ(calls[1].authorization, "Bearer sync-test-token");

  // Each item once, in queue order, at its kind's path and under its delivery id.
  const std::vector<Answered> taken = deliveries(true);
  ASSERT_EQ(taken.size(), 3u);
  const std::string_view paths[] = {kJobs, kJobs, kCaptures};
  for (std::size_t i = 0; i < taken.size(); ++i) {
    SCOPED_TRACE(i);
    const Answered& d = taken[i];
    EXPECT_EQ(d.path, paths[i]);
    EXPECT_EQ(d.authorization, "Bearer sync-test-token");
    EXPECT_EQ(d.body["idempotency_key"], ids[i]);
    EXPECT_EQ(d.body["workspace_id"], org);
    EXPECT_EQ(d.body["zorv_client_id"], "c7");
  }
  EXPECT_EQ(taken[0].body["platform"], "instagram");
  EXPECT_EQ(taken[0].body["handle"], "studio.nine");
  EXPECT_EQ(taken[1].body["platform"], "twitter");
  EXPECT_EQ(taken[1].body["handle"], "nine_tw");
  const Json& capture = taken[2].body;
  EXPECT_EQ(capture["platform"], "instagram");
  EXPECT_EQ(capture["provider"], "apify");
  EXPECT_EQ(capture["endpoint"], "instagram/profile");
  EXPECT_EQ(capture["handle"], "studio.nine");
  EXPECT_EQ(capture["args"], run_args);
  EXPECT_EQ(capture["response"], run);
  EXPECT_EQ(capture["http_ok"], true);
  EXPECT_EQ(capture["run_id"], "run-1");
  // While the service was down every drain offered the head of the queue and stopped there.
  for (const Answered& a : deliveries(false))
    if (a.status != 200) EXPECT_EQ(a.body["idempotency_key"], ids[0]) << a.body;
  EXPECT_FALSE(fs::exists(root_ / "brelm_outbox_rejected.jsonl"));
}

}  // namespace
}  // namespace zorv::app
