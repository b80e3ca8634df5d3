// Social-research tool calls against loopback fakes of the Monid API and of the research service:
// one direct request (headers, statuses, caps, redirects), run polling on a fake clock, and the
// route of each call (signed in first, direct with the user's key, the sign-in text otherwise)
// with its capture in the research outbox.
#include "research/monid.hpp"

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/clock_wait.hpp"
#include "research/brelm_outbox.hpp"
#include "research/research_proxy.hpp"
#include "research/research_tasks.hpp"
#include "store/account_boundary.hpp"
#include "support/fake_http.hpp"
#include "support/file_bytes.hpp"
#include "support/installed_fake_clock.hpp"
#include "support/scoped_var.hpp"
#include "support/signed_in.hpp"
#include "support/wait_step_clock.hpp"

namespace zorv::research::monid {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::FakeHttpServer;
using test::FakeResponse;
using test::ScopedVar;
using testing::HasSubstr;
using Result = std::expected<Json, AppError>;

// Answers "" for a success, so a check for a non-empty error text also fails when the call
// unexpectedly succeeds.
std::string message(const Result& r) { return r ? "" : r.error().message(); }

// A data root signed in to a fake research service, with the Monid API's base and key in the
// environment; the drains that kicks start are counted, not run.
class MonidCalls : public test::TempRootTest {
 protected:
  // The key is padded with spaces on purpose: the first test expects it back trimmed. The two
  // variables given no value keep a key or secret reference of the machine running the tests out
  // of every case.
  MonidCalls()
      : base_("MONID_API_BASE_URL", api.url("")),
        key_("MONID_API_KEY", "  monid-key "),
        other_key_("ZORV_MONID_API_KEY", std::nullopt),
        ref_("OP_MONID_SECRET_REF", std::nullopt) {
    reset_for_testing();
    test::sign_in_for_sync({.token = "session-token", .server_url = service.url("")});
    brelm_outbox::set_flush_observer_for_testing(
        [this](const ResearchContext&, const CancelToken&) { ++kicks; });
  }
  // Waits first, because a task still running may call the observer, which holds `this` and counts
  // in a member. Only then can the observer be taken away and the members destroyed.
  ~MonidCalls() override {
    wait_research_tasks_for_testing();
    brelm_outbox::set_flush_observer_for_testing(nullptr);
  }
  // A context is a snapshot tied to the account generation of this moment, so tests take it after
  // they have set the sign-in state and the variables a case needs. An account change after that
  // ends the calls that hold it.
  static MonidContext context() {
    auto captured = MonidContext::capture(account_boundary::generation());
    EXPECT_TRUE(captured) << captured.error().message();
    return std::move(*captured);
  }
  // Reads the outbox's queue file, one JSON object per line, and keeps the "capture" member of
  // each in file order. No file means that nothing was captured, which is an empty list and not a
  // failure.
  static std::vector<Json> captures() {
    std::vector<Json> out;
    if (!fs::exists(brelm_outbox::queue_path())) return out;
    std::istringstream in(test::slurp(brelm_outbox::queue_path()));
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line)["capture"]);
    return out;
  }

  // Declared before the scoped variables because members are built in this order and `base_` takes
  // its value from `api.url("")`.
  FakeHttpServer api;
  FakeHttpServer service;
  // Atomic because the observer can be called from a background research task. Tests wait for
  // those tasks before they read the count.
  std::atomic<int> kicks{0};

 private:
  ScopedVar base_, key_, other_key_, ref_;
};

TEST_F(MonidCalls, OneRequestAndHowItsAnswerIsRead) {
  const MonidContext c = context();
  // Fatal, since the rows below dereference the key.
  ASSERT_EQ(c.key, "monid-key");
  struct Case {
    const char* name;
    std::string method;
    // No answer means that the row must fail before anything is sent.
    std::optional<FakeResponse> answer;
    std::string error;  // empty: success with `value`
    Json value;
  };
  // Methods are matched exactly, so "post" is refused. A 200 whose body is not JSON, even an empty
  // one, is still a success, wrapped as {"raw": body}. The last row shows that a "result" member
  // is not unwrapped here: the direct answer comes back whole, unlike an answer from the research
  // service.
  const Case cases[] = {
      {"lower-case post", "post", std::nullopt, "unsupported method post", {}},
      {"401 without a body", "GET", FakeResponse::text(401, ""), "MCP sign-in required: ", {}},
      {"404", "GET", FakeResponse::text(404, "gone"), "HTTP 404 Not Found: gone", {}},
      {"200 not JSON", "GET", FakeResponse::text(200, "ok"), "", Json{{"raw", "ok"}}},
      {"200 empty", "GET", FakeResponse::text(200, ""), "", Json{{"raw", ""}}},
      {"200 with result", "POST", FakeResponse::text(200, R"({"result":{"a":1},"id":"r"})"), "",
       Json::parse(R"({"result":{"a":1},"id":"r"})")},
  };
  // Counts the requests the fake should have seen so far. The first row leaves it at 0 and the
  // five rows with an answer bring it to 5, so a request sent for the refused method would show at
  // once.
  std::size_t sent = 0;
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    if (row.answer) api.push(*row.answer);
    const Result r = request(c, *c.key, row.method, "/v1/x", Json{{"q", 1}});
    if (row.answer) ++sent;
    EXPECT_EQ(api.requests().size(), sent);
    if (row.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, row.value);
    } else {
      EXPECT_THAT(message(r), HasSubstr(row.error));
      // Error texts can be shown or logged, so the key must not appear in them, whichever status
      // caused the failure.
      EXPECT_EQ(message(r).find("monid-key"), std::string::npos);
    }
  }
  const auto requests = api.requests();
  ASSERT_FALSE(requests.empty());
  // Refers into the local copy `requests`, which outlives it. It is the request of the last row,
  // the only one sent as a POST.
  const auto& last = requests.back();
  EXPECT_EQ(last.method, "POST");
  EXPECT_EQ(last.target, "/v1/x");
  EXPECT_EQ(last.header("Authorization"), "Bearer monid-key");
  EXPECT_EQ(last.header("Content-Type"), "application/json");
  EXPECT_EQ(last.header("X-Monid-Client"), "zorv");
  EXPECT_EQ(Json::parse(last.body), (Json{{"q", 1}}));
  // Compares the bytes as well as the parsed value: the body is compact JSON without spaces.
  EXPECT_EQ(last.body, "{\"q\":1}");
}

TEST_F(MonidCalls, AnOversizedAnswerAndARedirectElsewhereFail) {
  const MonidContext c = context();
  // 17 << 20 is 17825792 bytes, above the cap of 16777216 (16 << 20), so the reply is refused
  // although its status is 200.
  api.push(FakeResponse::text(200, std::string((std::size_t{17} << 20), 'x')));
  EXPECT_EQ(message(request(c, *c.key, "GET", "/v1/big", std::nullopt)),
            "MCP protocol error: research reply exceeded 16777216 bytes");

  // A second server listens on a port of its own, which makes it another origin although the host
  // is the same loopback address. The redirect is reported as an HTTP error and not followed.
  FakeHttpServer elsewhere;
  api.push(FakeResponse::redirect(302, elsewhere.url("/v1/stolen")));
  const Result moved = request(c, *c.key, "GET", "/v1/runs/r", std::nullopt);
  EXPECT_THAT(message(moved), HasSubstr("HTTP 302 Found"));
  EXPECT_TRUE(elsewhere.requests().empty()) << "the key never goes to another origin";
}

TEST_F(MonidCalls, RunsArePolledEveryFiveSecondsUpToTheBound) {
  // A full poll covers 24 waits of 5 seconds, 120 seconds on the fake clock, which the test does
  // not spend in real time.
  test::WaitStepClock clock(std::chrono::seconds(5), std::chrono::milliseconds(2000));
  const MonidContext c = context();
  // The fake's handler and the test body share these four variables, so both take `mu` before
  // touching them.
  std::vector<MonoTime> read_at;
  std::mutex mu;
  std::string status = "RUNNING";
  int fail_at = 0;
  // Answers each reading with its number within the row as "n", after noting the fake time it
  // arrived. A `fail_at` of 0 means that no reading fails.
  api.set_fallback([&](const test::RecordedRequest&) {
    std::lock_guard lock(mu);
    read_at.push_back(clock.fake().now_mono());
    if (fail_at != 0 && static_cast<int>(read_at.size()) == fail_at) return FakeResponse::text(500, "down");
    return FakeResponse::text(200, Json{{"id", "r1"}, {"status", status}, {"n", read_at.size()}}.dump());
  });
  struct Case {
    const char* name;
    Json answer;
    std::string status;
    int fail_at;
    std::size_t readings;
    std::string path;
  };
  // Only the exact "COMPLETED" ends a poll here: "completed" and a missing status are read on to
  // the bound. "runId" stands in when "id" is absent, but an "id" that is not a string blocks it,
  // so the second row is returned unpolled although it holds a usable "runId". The id is
  // percent-encoded in the path, "a b" becoming "a%20b".
  const Case cases[] = {
      {"completed at once", Json{{"id", "r1"}, {"status", "COMPLETED"}}, "RUNNING", 0, 0, ""},
      {"a number as id", Json{{"id", 7}, {"runId", "r9"}, {"status", "RUNNING"}}, "RUNNING", 0, 0, ""},
      {"lower-case completed", Json{{"id", "r1"}, {"status", "completed"}}, "completed", 0, 24, "/v1/runs/r1"},
      {"runId alone", Json{{"runId", "r1"}}, "RUNNING", 0, 24, "/v1/runs/r1"},
      {"still running", Json{{"id", "a b"}, {"status", "RUNNING"}}, "RUNNING", 0, 24, "/v1/runs/a%20b"},
      {"the third reading fails", Json{{"id", "r1"}}, "RUNNING", 3, 3, "/v1/runs/r1"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    {
      // Resets the shared state before the row's poll starts, so that "n" and `fail_at` count from
      // this row's first reading.
      std::lock_guard lock(mu);
      read_at.clear();
      status = row.status;
      fail_at = row.fail_at;
    }
    // The fake keeps the requests of all rows, so a row's readings are the difference from this
    // count.
    const std::size_t before = api.requests().size();
    const MonoTime start = clock.fake().now_mono();
    const Result r = poll_run(c, *c.key, row.answer);
    const auto requests = api.requests();
    ASSERT_EQ(requests.size() - before, row.readings);
    if (row.readings == 0) {
      // Without a reading, the answer passed in is the result, unchanged.
      EXPECT_EQ(*r, row.answer);
      continue;
    }
    EXPECT_EQ(requests.back().target, row.path);
    std::lock_guard lock(mu);
    // The wait comes before the reading: the first is due at 5 seconds, not at 0, and the 24th at
    // 120.
    for (std::size_t i = 0; i < read_at.size(); ++i)
      EXPECT_EQ(read_at[i] - start, std::chrono::seconds(5) * static_cast<int>(i + 1)) << i;
    // A failed reading ends the poll with its error and is not retried, so this row stops after
    // the readings at 5, 10 and 15 seconds.
    if (row.fail_at != 0) {
      EXPECT_EQ(message(r), "MCP protocol error: HTTP 500 Internal Server Error: down");
    } else {
      ASSERT_TRUE(r) << r.error().message();
      // Reaching the bound is not an error: the caller gets the last answer, still unfinished, and
      // can read its status.
      EXPECT_EQ((*r)["n"], 24) << "the 24th answer is returned";
    }
  }
}

TEST_F(MonidCalls, AnAccountChangeDuringAWaitEndsThePollBeforeTheNextReading) {
  // Nothing in this test moves this clock, so the poll cannot get past its first 5-second wait by
  // time alone. Only the account change can end it.
  test::InstalledFakeClock clock;
  const MonidContext c = context();
  // The poll blocks, so it runs on its own thread. It uses `c` by reference, which holds because
  // the future is declared later and its destructor joins the thread first.
  auto polled = std::async(std::launch::async, [&] {
    return poll_run(c, *c.key, Json{{"id", "r1"}, {"status", "RUNNING"}});
  });
  // The transition must begin while the poll is really waiting. Started earlier, it could be
  // noticed before the wait and the test would prove less.
  ASSERT_TRUE(test::eventually([] { return clock_waits_active() > 0; }));
  (void)account_boundary::begin_transition();
  // Real time, unlike the clock of the poll: the limit only tells a woken poll from a stuck one.
  ASSERT_EQ(polled.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(message(polled.get()), "account changed while account-scoped research was in flight");
  EXPECT_TRUE(api.requests().empty());
}

// ---- the route of a call

TEST_F(MonidCalls, SignedInTheServiceAnswersAndADrainIsKicked) {
  // Another path gets a 418, so a call sent to the wrong place fails the row instead of passing
  // unnoticed.
  service.set_fallback([](const test::RecordedRequest& r) {
    if (r.path != research_proxy::kSocialCallPath) return FakeResponse::text(418, "unexpected");
    return FakeResponse::text(200, R"({"result":{"endpoints":[]}})");
  });
  // On this route "wait" is on unless it is exactly false: absent gives true, "yes" gives true,
  // false gives false. The arguments themselves are forwarded unchanged, "wait" included.
  for (const Json& args : {Json{{"query", "street style"}}, Json{{"query", "x"}, {"wait", "yes"}},
                           Json{{"query", "x"}, {"wait", false}}}) {
    const Result r = call_tool_with(context(), "discover", args);
    ASSERT_TRUE(r) << r.error().message() << " after " << service.requests().size() << " requests";
    // The service's envelope is removed: the caller sees the content of "result".
    EXPECT_EQ(*r, (Json{{"endpoints", Json::array()}}));
    const auto sent = Json::parse(service.requests().back().body);
    EXPECT_EQ(sent["tool"], "discover");
    EXPECT_EQ(sent["arguments"], args);
    EXPECT_EQ(sent["wait"], !(args.contains("wait") && args["wait"] == false));
  }
  EXPECT_EQ(service.requests().back().target, research_proxy::kSocialCallPath);
  // Kicks can come from background tasks, so the count is final only after this wait: one for each
  // of the three calls.
  wait_research_tasks_for_testing();
  EXPECT_EQ(kicks.load(), 3);
  // A Monid key is held here too, yet the service is preferred, and what it answered is not
  // captured a second time on this side.
  EXPECT_TRUE(api.requests().empty());
  EXPECT_TRUE(captures().empty());
}

TEST_F(MonidCalls, TheDirectRouteOnlyWhenTheServiceCannotServeAndAKeyIsHeld) {
  struct Case {
    const char* name;
    bool signed_in;
    bool reachable;
    std::optional<FakeResponse> service_answer;
    bool key;
    std::string error;  // empty: the Monid answer
  };
  // An unreachable service, a 502 or no session lets a held key take the direct route. A 403 is a
  // final answer, so it is reported even though a key is held. Without a key, an unreachable
  // service keeps its own error, while a missing or expired session ends in the sign-in text.
  const Case cases[] = {
      {"unreachable with a key", true, false, std::nullopt, true, ""},
      {"unreachable without a key", true, false, std::nullopt, false, "MCP server unreachable"},
      {"a 502 with a key", true, true, FakeResponse::text(502, "bad gateway"), true, ""},
      {"signed out with a key", false, true, std::nullopt, true, ""},
      {"signed out without a key", false, true, std::nullopt, false,
       "MCP sign-in required: Sign in to Zorv to use social research."},
      {"a 401 without a key", true, true, FakeResponse::text(401, "expired"), false,
       "MCP sign-in required: Sign in to Zorv to use social research."},
      {"a 403 with a key", true, true, FakeResponse::text(403, "no"), true, "HTTP 403 Forbidden: no"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // Kept in a variable for the whole row because the service address built from it is used until
    // the row's background tasks have ended.
    const auto closed_port = test::closed_loopback_port();
    const std::string base =
        row.reachable ? service.url("") : "http://127.0.0.1:" + std::to_string(closed_port.port());
    if (row.signed_in) test::sign_in_for_sync({.token = "session-token", .server_url = base});
    else test::sign_out_of_sync();
    if (row.service_answer) service.push(*row.service_answer);
    // Replaces the fixture's key for this row and must come before context(), which reads it.
    const ScopedVar key("MONID_API_KEY", row.key ? std::optional<std::string>("k") : std::nullopt);
    const std::size_t before = api.requests().size();
    // Queued for rows that expect no direct request as well, so a wrong one would be answered and
    // counted. An answer left over does not disturb later rows, as they all queue the same one.
    api.push(FakeResponse::text(200, R"({"balance":3})"));
    const Result r = call_tool_with(context(), "balance", Json::object());
    // The drain a direct capture kicks posts to the service too: let it end before the next row.
    wait_research_tasks_for_testing();
    if (row.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, (Json{{"balance", 3}}));
      EXPECT_EQ(api.requests().size(), before + 1);
    } else {
      EXPECT_THAT(message(r), HasSubstr(row.error));
      EXPECT_EQ(api.requests().size(), before) << "no direct request";
      (void)api.requests();
    }
  }
}

TEST_F(MonidCalls, DirectToolsBuildTheirRequestsFromTheArguments) {
  // Signed out with a key held, each call takes the direct route, so the requests can be read at
  // the Monid fake.
  test::sign_out_of_sync();
  struct Case {
    const char* name;
    std::string tool;
    Json args;
    std::string error;   // empty: sent
    std::string method;
    std::string target;
    Json body;           // null: no body
  };
  // Required texts are trimmed, and blank or non-text values count as missing. "limit" and
  // "minScore" pass through without a range or type check. In the first run row "query" shuts out
  // "queryParams" by being present, but as a text it is not sent either, so "input" holds only the
  // body and path parameters. With none of them "input" is left out. A slash in a run id becomes
  // %2F, which keeps the id one path segment.
  const Case cases[] = {
      {"Discover is no tool", "Discover", Json{{"query", "x"}}, "unknown social research tool \"Discover\"", "", "", {}},
      {"blank query", "discover", Json{{"query", "   "}}, "query required", "", "", {}},
      {"numeric query", "discover", Json{{"query", 5}}, "query required", "", "", {}},
      {"limit and minScore copied", "discover", Json{{"query", " cats "}, {"limit", 500}, {"minScore", "0.5"}}, "",
       "POST", "/v1/discover", Json{{"query", "cats"}, {"limit", 500}, {"minScore", "0.5"}}},
      {"limit as text", "discover", Json{{"query", "x"}, {"limit", "10"}}, "", "POST", "/v1/discover",
       Json{{"query", "x"}, {"limit", "10"}}},
      {"inspect without endpoint", "inspect", Json{{"provider", "p"}}, "endpoint required", "", "", {}},
      {"inspect", "inspect", Json{{"provider", " p "}, {"endpoint", "e"}}, "", "POST", "/v1/inspect",
       Json{{"provider", "p"}, {"endpoint", "e"}}},
      {"run: query over queryParams", "run",
       Json{{"provider", "p"}, {"endpoint", "e"}, {"query", "abc"}, {"queryParams", {{"u", 1}}}, {"body", {{"b", 2}}},
            {"pathParams", {{"id", 3}}}},
       "", "POST", "/v1/run",
       Json{{"provider", "p"}, {"endpoint", "e"}, {"input", {{"body", {{"b", 2}}}, {"pathParams", {{"id", 3}}}}}}},
      {"run without inputs", "run", Json{{"provider", "p"}, {"endpoint", "e"}, {"wait", "yes"}}, "", "POST", "/v1/run",
       Json{{"provider", "p"}, {"endpoint", "e"}}},
      {"runs_get", "runs_get", Json{{"run_id", "a b/c"}}, "", "GET", "/v1/runs/a%20b%2Fc", {}},
      {"runs_stop", "runs_stop", Json{{"run_id", " r1 "}}, "", "POST", "/v1/runs/r1/stop", {}},
      {"runs_stop without id", "runs_stop", Json{{"run_id", 12}}, "run_id required", "", "", {}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const std::size_t before = api.requests().size();
    // Says RUNNING on purpose: a call that polled would not be finished with this one answer.
    api.push(FakeResponse::text(200, R"({"id":"r1","status":"RUNNING"})"));
    const Result r = call_tool_with(context(), row.tool, row.args);
    const auto requests = api.requests();
    if (!row.error.empty()) {
      EXPECT_THAT(message(r), HasSubstr(row.error));
      EXPECT_EQ(requests.size(), before);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    // The direct route waits only for a true "wait", so the "yes" of one run row does not poll,
    // whereas the service route takes the same value as true.
    ASSERT_EQ(requests.size(), before + 1) << "one request, no polling without wait true";
    EXPECT_EQ(requests.back().method, row.method);
    EXPECT_EQ(requests.back().target, row.target);
    if (row.body.is_null()) EXPECT_EQ(requests.back().body, "");
    else EXPECT_EQ(Json::parse(requests.back().body), row.body);
  }
}

TEST_F(MonidCalls, ADirectSuccessIsCapturedAndAWaitCutByAnAccountChangeIsNot) {
  test::sign_out_of_sync();
  api.push(FakeResponse::text(200, R"({"endpoints":["ig"]})"));
  ASSERT_TRUE(call_tool_with(context(), "discover", Json{{"query", "ig"}}));
  api.push(FakeResponse::text(200, R"({"id":"r1","status":"COMPLETED"})"));
  // The arguments name the platform only inside the endpoint and the handle only as the body's
  // username, so the captured "platform" and "handle" below must be derived from those.
  const Json run_args = {{"provider", "apify"}, {"endpoint", "instagram/profile"}, {"body", {{"username", "nine"}}}};
  ASSERT_TRUE(call_tool_with(context(), "run", run_args));
  wait_research_tasks_for_testing();
  const auto queued = captures();
  ASSERT_EQ(queued.size(), 2u);
  // A discover call has no provider of its own, so it is filed under "catalog" with the tool's
  // name as endpoint.
  EXPECT_EQ(queued[0]["provider"], "catalog");
  EXPECT_EQ(queued[0]["endpoint"], "discover");
  EXPECT_EQ(queued[0]["response"], (Json{{"endpoints", {"ig"}}}));
  EXPECT_EQ(queued[1]["provider"], "apify");
  EXPECT_EQ(queued[1]["endpoint"], "instagram/profile");
  EXPECT_EQ(queued[1]["platform"], "instagram");
  EXPECT_EQ(queued[1]["handle"], "nine");
  EXPECT_EQ(queued[1]["run_id"], "r1");
  EXPECT_EQ(kicks.load(), 2);

  // Installed only now, so the two calls above ran without it. Nothing moves it, which holds the
  // next call in its wait.
  test::InstalledFakeClock clock;
  const MonidContext c = context();
  // The run is accepted but unfinished, so with "wait" true the call goes on to poll.
  api.push(FakeResponse::text(200, R"({"id":"r2","status":"RUNNING"})"));
  auto waited = std::async(std::launch::async, [&] {
    return call_tool_with(c, "run", Json{{"provider", "p"}, {"endpoint", "e"}, {"wait", true}});
  });
  ASSERT_TRUE(test::eventually([] { return clock_waits_active() > 0; }));
  (void)account_boundary::begin_transition();
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(message(waited.get()), "account changed while account-scoped research was in flight");
  wait_research_tasks_for_testing();
  // The start of the run was answered, yet the call as a whole failed, so it adds no third
  // capture.
  EXPECT_EQ(captures().size(), 2u);
}

}  // namespace
}  // namespace zorv::research::monid
