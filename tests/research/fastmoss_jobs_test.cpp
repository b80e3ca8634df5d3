// Shop-research job delivery against a loopback fake of the research service: the one request,
// which outcomes are silent and which warn with what, and the account checks around it.
#include "research/fastmoss_jobs.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "research/research_context.hpp"
#include "store/account_boundary.hpp"
#include "support/fake_http.hpp"
#include "support/log_capture.hpp"
#include "support/signed_in.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::research::fastmoss_jobs {
namespace {

using Json = nlohmann::json;
using test::FakeHttpServer;
using test::FakeResponse;
using testing::EndsWith;
using testing::HasSubstr;

// The expected bodies below spell these three texts out again as literals, so a change here has to
// be made there too.
const FastmossJobRequest kJob{"acme", "UK", "c-1"};
// The tests append the reason straight to this prefix, so the closing colon and space are part of
// what is checked.
constexpr std::string_view kWarning = "FastMoss job enqueue failed (brand analysis unchanged): ";

class FastmossJobs : public test::TempRootTest {
 protected:
  // The body may use server because members are constructed before it runs. The address is taken
  // with "/" while the request is expected at exactly kJobsPath, so joining base and path must not
  // double the slash. The organisation is set to o1 so that a later switch to o2 is a real change.
  FastmossJobs() {
    test::sign_in_for_sync({.token = "job-token", .server_url = server.url("/")});
    EXPECT_TRUE(workspace::update_settings([](types::Settings& s) { s.active_org_id = "o1"; }));
  }
  // Binds the context to the generation current at the call, so a transition begun afterwards
  // makes it stale. The check is an EXPECT because ASSERT can't be used in a function that returns
  // a value.
  static ResearchContext capture() {
    auto context = ResearchContext::capture(account_boundary::generation());
    EXPECT_TRUE(context) << context.error().message();
    return std::move(*context);
  }
  FakeHttpServer server;
  test::LogCapture log{std::string(kLogTarget), spdlog::level::warn};
};

// Compares the dumped text, since parsed objects compare equal whatever the order of their
// members.
TEST_F(FastmossJobs, TheBodyIsTheJobsThreeTextsInOrder) {
  EXPECT_EQ(body_json(kJob).dump(), R"({"handle":"acme","market":"UK","zorv_client_id":"c-1"})");
}

TEST_F(FastmossJobs, OneRequestAndOnlyRealFailuresWarn) {
  struct Case {
    const char* name;
    // Edits the captured context, not the stored settings, so the rows also show that emit takes
    // the token and the server base from the context it is given.
    std::function<void(ResearchContext&)> arrange;
    std::optional<FakeResponse> response;  // none: no request is expected
    std::string warning;                   // "" for none
  };
  FakeResponse no_content = FakeResponse::text(204, "");
  const auto closed_port = test::closed_loopback_port();
  const std::string refused_base =
      "http://127.0.0.1:" + std::to_string(closed_port.port());
  // A 404 is silent although it is an error status, while a 500 warns. Without a token nothing is
  // sent and nothing logged. The refused row goes to another port, so the fake sees no request,
  // and its text is just the start of the reason.
  const Case cases[] = {
      {"200", [](ResearchContext&) {}, FakeResponse::text(200, "{}"), ""},
      {"204", [](ResearchContext&) {}, no_content, ""},
      {"404", [](ResearchContext&) {}, FakeResponse::text(404, "gone"), ""},
      {"500", [](ResearchContext&) {}, FakeResponse::text(500, "down"),
       "HTTP 500 Internal Server Error"},
      {"no session token", [](ResearchContext& c) { c.session_token.reset(); }, std::nullopt, ""},
      {"connection refused", [&](ResearchContext& c) { c.server_base = refused_base; },
       std::nullopt, "MCP server unreachable: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each row keeps the warnings of earlier rows out of this one's text.
    test::LogCapture row{std::string(kLogTarget), spdlog::level::warn};
    ResearchContext context = capture();
    c.arrange(context);
    // The fake's list of requests grows over the whole loop, so a row is judged by the difference.
    // The 404 row, for example, starts at 2 and must end at 3, while the row without a token
    // starts at 4 and stays there.
    const std::size_t before = server.requests().size();
    // Queued just for rows that expect a request; otherwise the unused answer would be left over
    // for a later row.
    if (c.response) server.push(*c.response);
    emit(context, kJob);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + (c.response ? 1 : 0)) << "one attempt, no retry";
    if (c.response) {
      const auto& sent = requests.back();
      EXPECT_EQ(sent.method, "POST");
      EXPECT_EQ(sent.target, kJobsPath);
      EXPECT_EQ(sent.header("Authorization"), "Bearer job-token");
      // With exceptions off, a malformed body parses to a discarded value and shows up as a failed
      // comparison.
      EXPECT_EQ(Json::parse(sent.body, nullptr, false),
                Json::parse(R"({"handle":"acme","market":"UK","zorv_client_id":"c-1"})"));
    }
    const std::string logged = row.text();
    if (c.warning.empty()) {
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_THAT(logged, HasSubstr(std::string(kWarning) + c.warning));
      // First and last position agree when the prefix occurs once. They would also agree if it
      // were absent, which the check before this one rules out.
      EXPECT_EQ(logged.find(kWarning), logged.rfind(kWarning)) << "one warning: " << logged;
    }
  }
}

// The fake answers only once the test lets it, after the account changed: the answer comes too
// late to count.
TEST_F(FastmossJobs, AnAccountChangeDuringTheRequestWarnsStaleThoughTheServiceAnswers) {
  // The fake tells of the request from its handler: it records it before the handler runs but
  // announces it only once the handler has answered.
  std::promise<void> arrived, release;
  // A shared future can be copied, so the handler keeps its own copy to wait on.
  std::shared_future<void> released = release.get_future().share();
  // The handler stays blocked until this destructor sets the promise, which happens on leaving the
  // test by any path, a failed ASSERT included.
  struct Release {
    std::promise<void>& promise;
    ~Release() { promise.set_value(); }
  } release_at_end{release};
  // Setting the arrived promise a second time would throw, so this handler serves exactly one
  // request.
  server.set_fallback([&arrived, released](const test::RecordedRequest&) {
    arrived.set_value();
    released.wait();
    return FakeResponse::text(200, "{}");
  });
  const ResearchContext context = capture();
  // Runs on its own thread because the test has to change the account while emit is still waiting.
  auto delivery = std::async(std::launch::async, [&] { emit(context, kJob); });
  // Waiting for the arrival puts the transition after the sending. Earlier, emit would find the
  // context stale at once and send nothing, as in the last test.
  ASSERT_EQ(arrived.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  (void)account_boundary::begin_transition();
  // The handler is still blocked here, so a finished delivery means that emit gave up waiting by
  // itself.
  ASSERT_EQ(delivery.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the delivery ended before the service answered";
  delivery.get();
  EXPECT_THAT(log.text(), HasSubstr(std::string(kWarning) + std::string(kStaleAccountText)));
  EXPECT_EQ(server.requests().size(), 1u);
}

// The handler makes the switch, so it falls after the request went out and before its answer. The
// account stays the same, hence the workspace text and not the account one, even though the
// service answered 200.
TEST_F(FastmossJobs, AnOrganisationSwitchBeforeTheLastCheckWarnsWorkspaceChanged) {
  server.set_fallback([](const test::RecordedRequest&) {
    EXPECT_TRUE(workspace::update_settings([](types::Settings& s) { s.active_org_id = "o2"; }));
    return FakeResponse::text(200, "{}");
  });
  emit(capture(), kJob);
  EXPECT_THAT(log.text(), HasSubstr(std::string(kWarning) + std::string(kStaleWorkspaceText)));
  EXPECT_EQ(server.requests().size(), 1u);
}

// The context is captured before the transition, so emit already holds an outdated generation when
// it starts. The warning is the same as for a change during the request, but here no request is
// made.
TEST_F(FastmossJobs, AStaleContextWarnsAndSendsNothing) {
  const ResearchContext context = capture();
  (void)account_boundary::begin_transition();
  emit(context, kJob);
  EXPECT_THAT(log.text(), HasSubstr(std::string(kWarning) + std::string(kStaleAccountText)));
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace zorv::research::fastmoss_jobs
