#include "web/grounding.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/secret_snapshot.hpp"
#include "account/secret_store.hpp"
#include "store/identity.hpp"
#include "support/deep_json.hpp"
#include "support/fake_http.hpp"
#include "support/log_capture.hpp"
#include "support/temp_root.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::web {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::FakeHttpServer;
using test::FakeResponse;
using test::RecordedRequest;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

std::string describe(const std::vector<SearchResult>& list) {
  std::string out;
  for (const auto& r : list) out += "[" + r.title + " | " + r.url + " | " + r.snippet + "]";
  return out;
}

class GroundingTest : public test::TempRootTest {
 protected:
  void SetUp() override { ::unsetenv("BRAVE_SEARCH_API_KEY"); }
  void TearDown() override { ::unsetenv("BRAVE_SEARCH_API_KEY"); }
};

TEST_F(GroundingTest, ProvidersFromStoreThenEnvironment) {
  GroundingCtx none = available_ctx("turn-key");
  EXPECT_FALSE(none.any());
  EXPECT_EQ(search_in("q", none, "", "", 8).error().display(), "no web grounding provider configured");

  ::setenv("BRAVE_SEARCH_API_KEY", "  env-key \n", 1);
  EXPECT_EQ(available_ctx("turn-key").brave_key, "env-key");

  ASSERT_TRUE(account::set_secret(account::kBraveSearchAccount, "  stored-key "));
  GroundingCtx stored = available_ctx("turn-key");
  EXPECT_EQ(stored.brave_key, "stored-key");
  EXPECT_FALSE(stored.openrouter_key) << "a key that is not the machine's own is never used";

  ASSERT_TRUE(account::set_secret(account::kBraveSearchAccount, "   "));
  ::setenv("BRAVE_SEARCH_API_KEY", "   ", 1);
  EXPECT_FALSE(available_ctx("turn-key").any());
}

TEST(GroundingText, CleanTextDropsTagsAndCollapsesWhiteSpace) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"Best <strong>running</strong> shoes &amp; more", "Best running shoes &amp; more"},
      {"a < b", "a < b"},
      {"3<4", "3<4"},
      {"x <b>y", "x y"},
      {"text <unclosed", "text"},
      {"ends with <", "ends with <"},
      {"<", "<"},
      {"</p>after<br/>", "after"},
      {"<3 and <\xC3\xA9>", "<3 and <\xC3\xA9>"},  // only an ASCII letter or "/" opens a tag
      {"  many \t\n  spaces\r\nand\n\nlines  ", "many spaces and lines"},
      {"a\xC2\xA0\xE3\x80\x80" "b", "a b"},  // U+00A0 and U+3000 are white space too
      {"", ""},
      {" <b> </b> ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_text(c.in), c.out) << c.in;
}

TEST(GroundingText, PushLinkedKeepsFirstLinkedResultsWithinTheCaps) {
  const std::string long_url = "https://example.org/" + repeat("p", 150);
  struct Case {
    const char* name;
    std::vector<std::string> listed;  // URLs already in the list
    std::string title, url, snippet;
    std::size_t limit;
    std::optional<SearchResult> added;
  };
  const Case cases[] = {
      {"cleaned and trimmed", {}, " <b>Shoes</b>\n sale ", "  https://a.org/x \n", "Best <i>deals</i>", 10,
       SearchResult{"Shoes sale", "https://a.org/x", "Best deals"}},
      {"title cut by characters", {}, repeat("\xC3\xA9", 121), "https://a.org", "", 10,
       SearchResult{repeat("\xC3\xA9", 120), "https://a.org", ""}},
      {"snippet cut by characters", {}, "T", "https://a.org", repeat("\xE6\x97\xA5", 281), 10,
       SearchResult{"T", "https://a.org", repeat("\xE6\x97\xA5", 280)}},
      {"empty title: the whole URL", {}, " <br> ", " " + long_url + " ", "s", 10,
       SearchResult{long_url, long_url, "s"}},
      {"bare http:// accepted", {}, "", "http://", "", 10, SearchResult{"http://", "http://", ""}},
      {"ftp refused", {}, "t", "ftp://a.org/f", "", 10, std::nullopt},
      {"upper-case scheme refused", {}, "t", "HTTPS://A.ORG", "", 10, std::nullopt},
      {"no scheme refused", {}, "t", "a.org", "", 10, std::nullopt},
      {"repeated URL keeps the first", {"https://a.org"}, "t", " https://a.org ", "", 10, std::nullopt},
      {"other URL after one", {"https://a.org"}, "t", "https://a.org/", "", 10,
       SearchResult{"t", "https://a.org/", ""}},
      {"list full at the limit", {"https://a.org", "https://b.org"}, "t", "https://c.org", "", 2, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<SearchResult> list;
    for (const auto& u : c.listed) list.push_back({"first", u, "kept"});
    const std::vector<SearchResult> before = list;
    push_linked(list, c.title, c.url, c.snippet, c.limit);
    std::vector<SearchResult> expected = before;
    if (c.added) expected.push_back(*c.added);
    EXPECT_EQ(list, expected) << c.name << ": " << describe(list);
  }
}

TEST(GroundingText, OpenRouterReplyShapes) {
  struct Case {
    const char* name;
    const char* reply;
    std::size_t limit;
    std::vector<SearchResult> out;
  };
  auto cite = [](const char* url, const char* title = "t") {
    return fmt::format(R"({{"type":"url_citation","url_citation":{{"url":"{}","title":"{}"}}}})", url, title);
  };
  const std::string ordered = fmt::format(
      R"({{"choices":[{{"message":{{"annotations":[{}]}},"delta":{{"annotations":[{}]}},"annotations":[{}]}},
                      {{"message":{{"annotations":[{}],"content":"ignored"}}}}],
           "annotations":[{}],"citations":["https://f.org",7,"ftp://x.org"]}})",
      cite("https://a.org", "A"), cite("https://b.org", "B"), cite("https://c.org", "C"),
      cite("https://d.org", "D"), cite("https://e.org", "E"));
  const std::string repeated = fmt::format(R"({{"choices":[{{"message":{{"annotations":[{},{}]}}}}]}})",
                                           cite("https://a.org", "First"), cite(" https://a.org", "Second"));
  const Case cases[] = {
      {"message, delta, element, top level, citations", ordered.c_str(), 10,
       {{"A", "https://a.org", ""}, {"B", "https://b.org", ""}, {"C", "https://c.org", ""},
        {"D", "https://d.org", ""}, {"E", "https://e.org", ""}, {"https://f.org", "https://f.org", ""}}},
      {"the limit", ordered.c_str(), 2, {{"A", "https://a.org", ""}, {"B", "https://b.org", ""}}},
      {"same URL twice: the first wins", repeated.c_str(), 10, {{"First", "https://a.org", ""}}},
      {"citations only", R"({"citations":["https://x.org/1", null, "https://x.org/2"],
                             "choices":[{"message":{"content":"answer"}}]})",
       10, {{"https://x.org/1", "https://x.org/1", ""}, {"https://x.org/2", "https://x.org/2", ""}}},
      {"content as a string", R"({"choices":[{"message":{"content":"\n  **Paris** is the capital.\n"}}]})", 10,
       {{"**Paris** is the capital.", "", "**Paris** is the capital."}}},
      {"content as parts", R"({"choices":[{"message":{"content":[{"type":"text","text":"Line one"},
                              {"type":"image"},{"text":5},{"text":"<b>Line</b> two"}]}}]})",
       10, {{"Line one", "", "Line one Line two"}}},
      {"first line cleans to nothing", R"({"choices":[{"message":{"content":" \r\n<br>\r\nSecond line"}}]})", 10,
       {{"Web answer", "", "Second line"}}},
      {"neither citations nor content", R"({"choices":[{"message":{"content":null}}],"citations":[]})", 10, {}},
      {"blank content", R"({"choices":[{"message":{"content":"  <p> </p> "}}]})", 10, {}},
      {"no choices at all", R"({"id":"x"})", 10, {}},
      {"not an object", R"([1,2])", 10, {}},
      {"other annotation types skipped",
       R"({"choices":[{"message":{"annotations":[
            {"type":"file","url_citation":{"url":"https://skip.org"}},
            {"url_citation":{"url":"https://untyped.org"}},
            {"type":"url_citation","url_citation":"https://not-an-object.org"},
            {"type":"url_citation","url_citation":{"url":"https://kept.org","title":"Kept"}}]}}]})",
       10, {{"Kept", "https://kept.org", ""}}},
      {"snippet from snippet, else text, else content",
       R"({"annotations":[
            {"type":"url_citation","url_citation":{"url":"https://1.org","snippet":"S","text":"T","content":"C"}},
            {"type":"url_citation","url_citation":{"url":"https://2.org","snippet":5,"text":"T","content":"C"}},
            {"type":"url_citation","url_citation":{"url":"https://3.org","content":"<i>C</i>"}},
            {"type":"url_citation","url_citation":{"url":"https://4.org","title":9}}]})",
       10,
       {{"https://1.org", "https://1.org", "S"}, {"https://2.org", "https://2.org", "T"},
        {"https://3.org", "https://3.org", "C"}, {"https://4.org", "https://4.org", ""}}},
  };
  for (const auto& c : cases) {
    auto got = parse_openrouter_results(Json::parse(c.reply), c.limit);
    EXPECT_EQ(got, c.out) << c.name << ": " << describe(got);
  }
}

TEST(GroundingText, BraveReplyShapes) {
  const Json reply = Json::parse(R"({"web":{"results":[
      {"title":"A <b>x</b>","url":"https://a.org","description":"Best <strong>one</strong>"},
      {"title":5,"url":"https://b.org","description":null},
      {"url":7,"title":"no address"},
      "a string",
      {"title":"Again","url":"https://a.org","description":"later"},
      {"title":"C","url":"https://c.org"}]}})");
  EXPECT_EQ(parse_brave_results(reply, 10),
            (std::vector<SearchResult>{{"A x", "https://a.org", "Best one"},
                                       {"https://b.org", "https://b.org", ""},
                                       {"C", "https://c.org", ""}}));
  EXPECT_EQ(parse_brave_results(reply, 1), (std::vector<SearchResult>{{"A x", "https://a.org", "Best one"}}));
  for (const char* other : {R"({"web":{"results":{}}})", R"({"results":[{"url":"https://a.org"}]})",
                            R"({"web":[]})", "[]", "\"text\"", "null"}) {
    EXPECT_TRUE(parse_brave_results(Json::parse(other), 10).empty()) << other;
  }
}

TEST(GroundingText, RedactSecrets) {
  struct Case {
    const char* name;
    GroundingCtx ctx;
    std::string in, out;
  };
  const Case cases[] = {
      {"no keys", {}, "abcdefgh", "abcdefgh"},
      {"7-byte key stays", {std::nullopt, "abcdefg"}, "token abcdefg here", "token abcdefg here"},
      {"8-byte key everywhere", {"abcdefgh", std::nullopt}, "abcdefgh, again abcdefghabcdefgh",
       "[REDACTED], again [REDACTED][REDACTED]"},
      {"both keys", {"sk-or-v1-first", "brave-second"}, "a sk-or-v1-first b brave-second c sk-or-v1-first",
       "a [REDACTED] b [REDACTED] c [REDACTED]"},
      {"keys trimmed first", {" \tsk-or-v1-spaced \n", "  brave-spaced  "},
       "x sk-or-v1-spaced y brave-spaced z", "x [REDACTED] y [REDACTED] z"},
      {"short OpenRouter key, long Brave key", {"short", "brave-long-key"}, "short brave-long-key",
       "short [REDACTED]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.in, c.ctx), c.out) << c.name;
}

// Searches against loopback fakes of both services, with the machine's own OpenRouter key saved.
class GroundingSearchTest : public GroundingTest {
 protected:
  static constexpr std::string_view kOwnKey = "sk-or-v1-grounding-own-0001";
  static constexpr std::string_view kBraveKey = "brave-token-0002";
  static constexpr std::string_view kQuery = "What is on in Paris?";

  void SetUp() override {
    GroundingTest::SetUp();
    workspace::install_settings_services();
    ASSERT_TRUE(account::set_local_openrouter_key(std::nullopt, kOwnKey));
    brave_.set_fallback([](const RecordedRequest& r) {
      if (r.path != "/res/v1/web/search" || r.header("X-Subscription-Token") != kBraveKey) {
        return FakeResponse::text(401, "unexpected request");
      }
      return FakeResponse::text(200, brave_reply(10));
    });
  }
  void TearDown() override {
    account::set_key_source_ledger(nullptr);
    identity::set_settings_access({});
    GroundingTest::TearDown();
  }

  static std::string brave_reply(int count) {
    Json results = Json::array();
    for (int i = 0; i < count; ++i) {
      results.push_back({{"title", fmt::format("Result <b>{}</b>", i)},
                         {"url", fmt::format("https://events.example/{}", i)},
                         {"description", fmt::format("Event {} in Paris", i)}});
    }
    return Json{{"web", {{"results", results}}}}.dump();
  }

  GroundingCtx both() const { return {std::string(kOwnKey), std::string(kBraveKey)}; }
  GroundingResult search(const GroundingCtx& ctx, std::uint32_t count = 8,
                         const CancelToken& cancel = CancelToken::never()) const {
    return search_in(fmt::format("  {} \n", kQuery), ctx, openrouter_.url("/"), brave_.url("/"), count, cancel);
  }
  static std::string failure(const GroundingResult& r) {
    if (r) return "success: " + describe(*r);
    if (r.error().kind != GroundingError::Kind::Failed) return "not configured";
    return r.error().message;
  }

  FakeHttpServer openrouter_;
  FakeHttpServer brave_;
};

TEST_F(GroundingSearchTest, RequestsOfBothProviders) {
  const std::string cited = R"({"choices":[{"message":{"content":"Lots.","annotations":[
      {"type":"url_citation","url_citation":{"url":"https://paris.example/week","title":"This <b>week</b>",
                                             "content":"Concerts and shows"}}]}}]})";
  for (const char* slashes : {"/", "///"}) {
    SCOPED_TRACE(slashes);
    openrouter_.push(FakeResponse::text(200, cited));
    openrouter_.push(FakeResponse::text(402, "no credit"));
    const std::string or_base = "http://127.0.0.1:" + std::to_string(openrouter_.port()) + slashes;
    const std::string brave_base = "http://127.0.0.1:" + std::to_string(brave_.port()) + slashes;

    auto first = search_in(kQuery, both(), or_base, brave_base, 8);
    ASSERT_TRUE(first) << failure(first);
    EXPECT_EQ(*first, (std::vector<SearchResult>{{"This week", "https://paris.example/week", "Concerts and shows"}}));
    auto second = search_in(kQuery, both(), or_base, brave_base, 8);
    ASSERT_TRUE(second) << failure(second);
    EXPECT_EQ(second->size(), 8u);
    EXPECT_EQ(second->front(), (SearchResult{"Result 0", "https://events.example/0", "Event 0 in Paris"}));
  }

  auto posted = openrouter_.requests();
  ASSERT_EQ(posted.size(), 4u);
  for (const auto& r : posted) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/v1/chat/completions");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Authorization"), fmt::format("Bearer {}", kOwnKey));
    EXPECT_EQ(r.body,
              R"({"model":"deepseek/deepseek-v4.1-flash:online","messages":[{"role":"system","content":)"
              R"("You are the web-search grounding pass of an AI creative studio. Answer the query directly )"
              R"(using current web sources."},{"role":"user","content":"What is on in Paris?"}],)"
              R"("temperature":0.0,"stream":false})");
  }
  auto got = brave_.requests();
  ASSERT_EQ(got.size(), 2u);
  for (const auto& r : got) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/res/v1/web/search?q=What%20is%20on%20in%20Paris%3F&count=8");
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_EQ(r.header("X-Subscription-Token"), kBraveKey);
    EXPECT_FALSE(r.has_header("Authorization"));
  }
}

TEST_F(GroundingSearchTest, CountIsClampedToOneThroughTen) {
  const GroundingCtx brave_only{std::nullopt, std::string(kBraveKey)};
  const struct {
    std::uint32_t count;
    std::size_t sent;
  } cases[] = {{0, 1}, {8, 8}, {25, 10}};
  std::size_t asked = 0;
  for (const auto& c : cases) {
    auto found = search(brave_only, c.count);
    ASSERT_TRUE(found) << failure(found);
    EXPECT_EQ(found->size(), c.sent) << c.count;
    auto got = brave_.requests();
    ASSERT_EQ(got.size(), ++asked);
    EXPECT_TRUE(got.back().target.ends_with(fmt::format("&count={}", c.sent))) << got.back().target;
  }
  EXPECT_TRUE(openrouter_.requests().empty());
}

TEST_F(GroundingSearchTest, ProviderOrder) {
  // An empty answer of the online model is its answer: Brave is not asked.
  openrouter_.push(FakeResponse::text(200, R"({"choices":[{"message":{"content":""}}]})"));
  auto empty = search(both());
  ASSERT_TRUE(empty) << failure(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(brave_.requests().empty());

  // A failure of the online model falls through to Brave, whose success hides it.
  openrouter_.push(FakeResponse::text(402, "Insufficient credits"));
  auto fell_through = search(both());
  ASSERT_TRUE(fell_through) << failure(fell_through);
  EXPECT_EQ(fell_through->size(), 8u);
  EXPECT_EQ(openrouter_.requests().size(), 2u);
  EXPECT_EQ(brave_.requests().size(), 1u);

  // Both failing: one text with every provider's failure, both keys redacted in the cut bodies.
  const std::string filler = "\xC3\xA9";  // two bytes, one character
  auto error_body = [&](std::string_view head) {
    const std::string ascii = fmt::format("  {} {} and {} ", head, kOwnKey, kBraveKey);
    return ascii + repeat(filler, 1000 - ascii.size()) + "\n";  // 1,000 characters and a line end
  };
  openrouter_.push(FakeResponse::text(402, error_body("credits gone for")));
  brave_.push(FakeResponse::text(500, error_body("server broke on")));
  auto both_failed = search(both());
  ASSERT_FALSE(both_failed);
  auto excerpt = [&](std::string_view head) {
    std::string kept = fmt::format("{} [REDACTED] and [REDACTED] ", head);
    return kept + repeat(filler, 280 - kept.size());
  };
  EXPECT_EQ(both_failed.error().display(),
            fmt::format("web grounding failed: openrouter: HTTP 402: {}; brave: HTTP 500: {}",
                        excerpt("credits gone for"), excerpt("server broke on")));
}

TEST_F(GroundingSearchTest, FailuresOfOneProvider) {
  FakeHttpServer elsewhere;
  const GroundingCtx brave_only{std::nullopt, std::string(kBraveKey)};
  FakeResponse chunked_huge = FakeResponse::text(200, std::string(kSearchBodyCap + 1, ' '));
  chunked_huge.chunked = true;
  const struct {
    const char* name;
    FakeResponse answer;
    std::string failure;  // the start of the message
  } cases[] = {
      {"not JSON", FakeResponse::text(200, "<html>busy</html>"), "brave: non-JSON response: "},
      {"nested past the limit", FakeResponse::text(200, test::nested_arrays(100'000)),
       "brave: non-JSON response: recursion limit exceeded: more than 127 nested arrays and "
       "objects at line 1 column 128"},
      {"declared too large", FakeResponse::text(200, std::string(kSearchBodyCap + 1, ' ')),
       "brave: request failed: response exceeded 2097152 bytes"},
      {"streamed too large", chunked_huge, "brave: request failed: response exceeded 2097152 bytes"},
      {"redirect to another origin", FakeResponse::redirect(302, elsewhere.url("/res/v1/web/search")),
       "brave: HTTP 302: "},
      {"unauthorised", FakeResponse::text(401, fmt::format(" bad token {} ", kBraveKey)),
       "brave: HTTP 401: bad token [REDACTED]"},
  };
  for (const auto& c : cases) {
    brave_.push(c.answer);
    auto r = search(brave_only);
    EXPECT_TRUE(failure(r).starts_with(c.failure)) << c.name << ": " << failure(r);
    EXPECT_EQ(failure(r).find(kBraveKey), std::string::npos) << c.name;
  }
  auto huge = FakeResponse::text(200, std::string(kSearchBodyCap, ' '));
  brave_.push(huge);
  EXPECT_TRUE(failure(search(brave_only)).starts_with("brave: non-JSON response: "))
      << "a body of exactly the cap is read";
  EXPECT_TRUE(elsewhere.requests().empty()) << "the key never leaves the origin";

  const auto closed_port = test::closed_loopback_port();
  const std::uint16_t closed = closed_port.port();
  auto refused = search_in(kQuery, both(), fmt::format("http://127.0.0.1:{}", closed),
                           fmt::format("http://127.0.0.1:{}/", closed), 8);
  ASSERT_FALSE(refused);
  const std::string text = refused.error().message;
  EXPECT_TRUE(text.starts_with("openrouter: request failed: ")) << text;
  EXPECT_NE(text.find("; brave: request failed: "), std::string::npos) << text;
}

TEST_F(GroundingSearchTest, OnlyTheOwnKeyOfTheTurnReachesOpenRouter) {
  ::setenv("BRAVE_SEARCH_API_KEY", std::string(kBraveKey).c_str(), 1);
  GroundingCtx own_turn = available_ctx(std::string(kOwnKey) + "\n");
  EXPECT_EQ(own_turn.openrouter_key, kOwnKey);
  GroundingCtx other_turn = available_ctx("sk-ant-other-provider-key");
  EXPECT_FALSE(other_turn.openrouter_key);
  ASSERT_EQ(other_turn.brave_key, kBraveKey);
  auto brave_answer = search(other_turn);
  ASSERT_TRUE(brave_answer) << failure(brave_answer);
  EXPECT_EQ(brave_answer->size(), 8u);
  EXPECT_TRUE(openrouter_.requests().empty());

  // A context whose key is not the saved own key is refused before any request.
  const GroundingCtx not_own{"sk-or-v1-not-the-saved-one", std::nullopt};
  EXPECT_EQ(failure(search(not_own)),
            "openrouter: Connect or save your own OpenRouter key in Settings \u2192 AI models to use direct "
            "AI access.");
  EXPECT_TRUE(openrouter_.requests().empty());
}

TEST_F(GroundingSearchTest, KeysNeverReachTheHttpLog) {
  openrouter_.push(FakeResponse::text(402, "no"));
  brave_.push(FakeResponse::text(500, "no"));
  std::string logged;
  {
    test::LogCapture capture("zorv_lib::http", spdlog::level::debug);
    ASSERT_FALSE(search(both()));
    logged = capture.text();
  }
  EXPECT_NE(logged.find("/api/v1/chat/completions"), std::string::npos) << logged;
  EXPECT_NE(logged.find("/res/v1/web/search"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(kOwnKey), std::string::npos) << logged;
  EXPECT_EQ(logged.find(kBraveKey), std::string::npos) << logged;
}

TEST_F(GroundingSearchTest, CancelEndsTheRequestInFlight) {
  FakeResponse stalled = FakeResponse::text(200, "{}");
  stalled.stall_before_headers = test::kForever;
  openrouter_.push(stalled);
  brave_.push(stalled);
  CancelSource source;
  std::thread canceller([&] {
    openrouter_.wait_for_requests(1, 10s);
    source.cancel();
  });
  auto r = search(both(), 8, source.token());
  canceller.join();
  const std::string text = failure(r);
  EXPECT_TRUE(text.starts_with("openrouter: request failed: ")) << text;
  EXPECT_NE(text.find("; brave: request failed: "), std::string::npos) << text;
}

}  // namespace
}  // namespace zorv::web
