/*
 * Runs the web search and page reading tools against local fake HTTP servers, one for the
 * instant-answer JSON and one for the HTML results page, with the provider lookup and the
 * grounding search replaced by lambdas. Together the tests pin the order of sources: a grounded
 * search when a provider key is configured, then the instant answer, then the results page. A test
 * sets the fixture's members and queues server replies before the call that uses them, then
 * compares the wrapped answer and the requests that arrived. Queued replies and recorded requests
 * carry over between calls within one test, so the order of the steps matters.
 */
#include "agent/web_search.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orchestrator/tool_result.hpp"
#include "support/fake_http.hpp"
#include "support/log_capture.hpp"

namespace zorv::agent {
namespace {

using Json = nlohmann::json;
using test::FakeHttpServer;
using test::FakeResponse;

// Builds the expected value through the same wrapper and the same "zorv-web" label as the tools,
// so the comparisons cover the inner text and the error flag. Error texts are expected in wrapped
// form too.
WebToolAnswer answer(std::string_view text, bool is_error = false) {
  return {orchestrator::wrap_tool_result("zorv-web", text), is_error};
}

std::string hit_page(std::initializer_list<std::string> urls) {
  std::string page = "<html><body>";
  for (const auto& u : urls) {
    page += "<a class=\"result__a\" href=\"" + u + "\">Title " + u + "</a>";
  }
  return page + "</body></html>";
}

class WebSearchTest : public ::testing::Test {
 protected:
  WebSearchTest() {
    services_.endpoints.instant_answer_url = instant_.url("/");
    services_.endpoints.results_page_base = "http://127.0.0.1:" + std::to_string(page_.port());
    // The lambdas read providers_ and grounded_ when they are called, so a test can change either
    // between two calls without rebuilding services_.
    services_.providers = [this](std::string_view key) {
      seen_key_ = std::string(key);
      return providers_;
    };
    services_.search = [this](std::string_view, const web::GroundingCtx&, std::string_view,
                              std::string_view, std::uint32_t count, const CancelToken&) {
      // Counting the calls lets a test show that grounding was skipped, which the answer text
      // alone would not reveal.
      ++searches_;
      EXPECT_EQ(count, 8u);
      return grounded_;
    };
  }

  FakeHttpServer instant_;
  FakeHttpServer page_;
  WebSearchServices services_;
  web::GroundingCtx providers_;
  // Starts as an error, which is not the same as an empty list: an empty list is a finished search
  // without hits and ends the request, while a failed search hands over to the keyless path.
  web::GroundingResult grounded_ = std::unexpected(web::GroundingError{});
  std::string seen_key_;
  int searches_ = 0;
};

TEST_F(WebSearchTest, BadQueriesMakeNoRequest) {
  // A missing query, a blank one, a number and arguments that are not an object all give the same
  // error text, not a JSON exception.
  for (const Json& args : {Json::object(), Json{{"query", "  \t "}}, Json{{"query", 12}}, Json("x")}) {
    EXPECT_EQ(run_web_search(args, std::nullopt, services_), answer("Error: query is required.", true))
        << args.dump();
  }
  EXPECT_EQ(run_read_page(Json{{"url", " "}}, services_), answer("Error: url is required.", true));
  EXPECT_EQ(run_read_page(Json{{"url", "http://10.1.2.3/"}}, services_),
            answer("Error: remote URL resolves to non-public address 10.1.2.3", true));
  EXPECT_TRUE(instant_.requests().empty());
  EXPECT_EQ(searches_, 0);
}

TEST_F(WebSearchTest, GroundingFirst) {
  providers_.brave_key = "brave-key-1";
  // A successful search with no hits is still the final answer. The query is trimmed first, so "
  // cats " is quoted as "cats".
  grounded_ = std::vector<web::SearchResult>{};
  EXPECT_EQ(run_web_search(Json{{"query", " cats "}}, "turn-key", services_),
            answer("No grounded results for \"cats\"."));
  EXPECT_EQ(seen_key_, "turn-key");

  // Entries without a URL move ahead of linked ones, so Linked comes last although it is first
  // here. Bare has no snippet and gives its title line alone.
  grounded_ = std::vector<web::SearchResult>{{"Linked", "https://a.org", "snip"},
                                             {"Answer", "", "The answer text"},
                                             {"Bare", "", ""}};
  EXPECT_EQ(run_web_search(Json{{"query", "cats"}}, std::nullopt, services_),
            answer("Answer\nThe answer text\nBare\n[Linked](https://a.org)\nsnip\nSource: https://a.org"));
  EXPECT_TRUE(instant_.requests().empty()) << "grounded answers make no fallback request";
}

TEST_F(WebSearchTest, FallbackPathAndItsRequests) {
  // Without providers: no grounding and no log line.
  {
    test::LogCapture log("zorv_lib::orchestrator", spdlog::level::info);
    instant_.push(FakeResponse::text(200, R"({"AbstractText":"Cats purr.","AbstractURL":"https://w.org/cat"})"));
    EXPECT_EQ(run_web_search(Json{{"query", "big cats & co"}}, std::nullopt, services_),
              answer("Cats purr.\nSource: https://w.org/cat"));
    EXPECT_EQ(searches_, 0);
    EXPECT_EQ(log.text(), "");
  }
  auto sent = instant_.requests();
  ASSERT_EQ(sent.size(), 1u);
  // Spaces become + and the ampersand becomes %26; left raw, it would end the q parameter after
  // "big cats ".
  EXPECT_EQ(sent[0].target, "/?q=big+cats+%26+co&format=json&no_html=1&skip_disambig=1");
  EXPECT_EQ(sent[0].header("User-Agent"), "Zorv/1.0 (desktop; web_search)");
  EXPECT_TRUE(page_.requests().empty()) << "an abstract answers without the results page";

  // A failing grounding search is logged and the keyless path answers from the results page.
  providers_.openrouter_key = "own-key";
  grounded_ = std::unexpected(web::GroundingError{web::GroundingError::Kind::Failed, "boom"});
  // A 500 from the instant-answer server does not end the search: the results page still gets its
  // turn, unlike the refused connection at the end of this test.
  instant_.push(FakeResponse::text(500, "oops"));
  page_.push(FakeResponse::text(200, hit_page({"https://one.org/"})));
  {
    test::LogCapture log("zorv_lib::orchestrator", spdlog::level::info);
    EXPECT_EQ(run_web_search(Json{{"query", "q"}}, "own-key", services_),
              answer("[Title https://one.org/](https://one.org/)\nSource: https://one.org/"));
    EXPECT_NE(log.text().find("web grounding failed (web grounding failed: boom); using the DuckDuckGo path"),
              std::string::npos);
  }
  auto page_requests = page_.requests();
  ASSERT_EQ(page_requests.size(), 1u);
  EXPECT_EQ(page_requests[0].target, "/html/?q=q");
  EXPECT_EQ(page_requests[0].header("Accept"), "text/html,application/xhtml+xml;q=0.9,*/*;q=0.8");
  EXPECT_EQ(page_requests[0].header("Accept-Language"), "en-US,en;q=0.8");
  // Only the start is compared, so the rest of the browser string may change. The instant-answer
  // request names the application instead.
  EXPECT_TRUE(page_requests[0].header("User-Agent").starts_with("Mozilla/5.0 (Macintosh;"));

  // A results page outside 2xx gives the instant-answer summary.
  instant_.push(FakeResponse::text(200, "{}"));
  // The 503 body holds a usable hit on purpose: were the status ignored, the answer would be that
  // link.
  page_.push(FakeResponse::text(503, hit_page({"https://one.org/"})));
  EXPECT_EQ(run_web_search(Json{{"query", "q"}}, std::nullopt, services_),
            answer("No instant results for \"q\"."));

  // Unreachable instant answers are an error.
  const auto closed_port = test::closed_loopback_port();
  services_.endpoints.instant_answer_url =
      "http://127.0.0.1:" + std::to_string(closed_port.port()) + "/";
  auto unreachable = run_web_search(Json{{"query", "q"}}, std::nullopt, services_);
  EXPECT_TRUE(unreachable.is_error);
  EXPECT_NE(unreachable.text.find("Error reaching search: "), std::string::npos);
}

TEST_F(WebSearchTest, ResultsPageRedirectsLeaveItsHostAtMostTwice) {
  FakeHttpServer elsewhere;
  auto foreign = [&](std::string_view path) {
    return "http://localhost:" + std::to_string(elsewhere.port()) + std::string(path);
  };
  page_.push(FakeResponse::redirect(302, foreign("/a")));
  elsewhere.push(FakeResponse::redirect(302, foreign("/b")));
  // The hop from /a to /b stays on one server but is the second foreign redirect, because hosts
  // are compared with the results page and not with the previous hop. Two are allowed, so this
  // body is returned.
  elsewhere.push(FakeResponse::text(200, hit_page({"https://two.org/"})));
  EXPECT_EQ(fetch_ddg_html("q", services_.endpoints), hit_page({"https://two.org/"}));

  page_.push(FakeResponse::redirect(302, foreign("/a")));
  elsewhere.push(FakeResponse::redirect(302, foreign("/b")));
  elsewhere.push(FakeResponse::redirect(302, foreign("/c")));
  EXPECT_EQ(fetch_ddg_html("q", services_.endpoints), std::nullopt);
  EXPECT_EQ(elsewhere.requests().size(), 4u) << "the third foreign redirect is not followed";

  // One byte over the cap gives no page at all, not a page cut to the cap.
  FakeResponse huge = FakeResponse::text(200, std::string(web::kSearchBodyCap + 1, 'x'));
  page_.push(huge);
  EXPECT_EQ(fetch_ddg_html("q", services_.endpoints), std::nullopt);
}

}  // namespace
}  // namespace zorv::agent
