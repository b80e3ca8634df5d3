// The Frame.io module against fake IMS and API servers: encodings, the IMS error mapping, the
// bundle's stored form and expiry, the path rules and paging of the listing, the refresh around
// it, the operation registry under account transitions, and disconnects racing a refresh.
#include "frameio/frameio.hpp"

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/secret_store.hpp"
#include "core/clock.hpp"
#include "net/http.hpp"
#include "store/account_boundary.hpp"
#include "support/fake_http.hpp"
#include "support/temp_root.hpp"

namespace zorv::frameio {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Frozen start time for the fake clock and the default birth time of a test bundle, so expiry sums
// come out exact instead of depending on when the tests run.
constexpr std::int64_t kNow = 1'700'000'000;

// The text of a Client error (without the status its message adds), else the message.
std::string text_of(const AppError& e) {
  // Client errors are compared by their bare text, so a test can check the status separately.
  // Other kinds, such as the config error for a missing access token, fall through to the message.
  if (const auto* c = e.get<app_error::Client>()) return c->text;
  return e.message();
}

// Json keeps object keys sorted, so a body built here reaches the module with its keys in
// alphabetical order. A test that cares about key order has to push raw text instead.
test::FakeResponse json_answer(int status, const Json& body) {
  auto r = test::FakeResponse::text(status, body.dump());
  r.content_type = "application/json";
  return r;
}

// A response held back until the test lets it go. Copies share one gate, so the fake server's
// handler may outlive the test's copy.
class Gate {
 public:
  // May be called once per gate: a second set_value on the same promise throws. Requests that come
  // after it pass straight through, because the released future stays ready.
  void open() { s_->release.set_value(); }
  // True once a request is held at the gate.
  bool arrived(std::chrono::milliseconds limit) {
    // Waits without consuming the future, so it can be asked again, and the limit keeps a request
    // that is not sent from hanging the test.
    return s_->arrived_future.wait_for(limit) == std::future_status::ready;
  }
  // Runs on the fake server's side: reports the arrival, then blocks until open() and hands back
  // the prepared answer. It can be const because only the shared state changes, which lets a
  // non-mutable lambda hold the gate by value.
  test::FakeResponse wait_then(test::FakeResponse r) const {
    {
      std::lock_guard lk(s_->mu);
      // Only the first request may fulfil the promise; a repeated set_value would throw inside the
      // handler. The flag is read and set under the lock so that two simultaneous requests cannot
      // both see it unset.
      if (!s_->announced) s_->arrived.set_value();
      s_->announced = true;
    }
    // Waits outside the locked block, so further requests can still announce themselves while the
    // first is held.
    s_->released.wait();
    return r;
  }

 private:
  // The order of the members matters: each future is taken from its promise in a default
  // initializer, so the promise has to be declared, and thus built, before it.
  struct State {
    std::mutex mu;
    bool announced = false;
    std::promise<void> arrived;
    std::future<void> arrived_future = arrived.get_future();
    std::promise<void> release;
    // Shared, because several held requests may wait on the same release, whereas a plain future
    // is meant for one consumer.
    std::shared_future<void> released = release.get_future().share();
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// Gives each test its own root and two servers, one playing IMS and one the API, so a test can
// tell from the recorded requests which side was contacted, and how often.
class FrameioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old clock is kept because the clock is set through a free function, outside the fixture,
    // and would otherwise stay frozen for later tests.
    previous_clock_ =
        set_clock(std::make_shared<FakeClock>(SystemTime(std::chrono::seconds(kNow))));
    Endpoints e;
    e.ims_base = ims_.url("");
    e.api_base = api_.url("");
    // Generous for local answers, yet finite: a body read to its end from an endless answer would
    // run into this limit and fail with something other than the expected Client error.
    e.ims_timeout = 10s;
    e.api_timeout = 10s;
    set_endpoints_for_testing(e);
  }
  // Undoes both settings made in SetUp, as neither belongs to the fixture object and both would
  // outlive it.
  void TearDown() override {
    set_endpoints_for_testing(std::nullopt);
    set_clock(previous_clock_);
  }

  // Asked afresh at each call, not cached, so it follows an account transition. Tests use gen() +
  // 1 for a generation that is not the current one.
  static std::uint64_t gen() { return account_boundary::generation(); }
  // With the defaults the bundle is fresh at kNow: it counts as expired from kNow + 3540, the
  // lifetime less a 60 second margin. Passing kNow - 3600 as the third argument makes it expired
  // from the start.
  static FrameioTokenBundle bundle(std::optional<std::string> refresh = "r1",
                                   std::optional<std::uint64_t> expires = 3600,
                                   std::int64_t obtained = kNow) {
    return FrameioTokenBundle{"at1", std::move(refresh), expires, obtained, "cid"};
  }
  // ASSERT_TRUE leaves only this helper when it fails; the calling test is marked as failed but
  // runs on.
  static void store(const FrameioTokenBundle& b) { ASSERT_TRUE(persist_bundle_at(gen(), b)); }
  // Flattens two levels: a failed read and an absent secret both come back as nullopt, so an empty
  // result means that no stored text could be had.
  static std::optional<std::string> stored_text() {
    auto s = account::get_secret("frameio_tokens");
    return s ? *s : std::nullopt;
  }
  // Runs the whole listing command under the current generation: load, refresh if needed, path
  // check and paging. The path goes in unchecked, so tests can also pass bad ones.
  std::expected<std::string, AppError> list(std::string path = "/v4/accounts/a/folders") {
    return frameio_api_cmd(path, gen());
  }

  // Members are built before SetUp runs, which is why SetUp can already ask the servers for their
  // addresses. Destruction goes in reverse, so the root outlasts both servers.
  test::TempRoot root_;
  test::FakeHttpServer ims_;
  test::FakeHttpServer api_;
  std::shared_ptr<Clock> previous_clock_;
};

// ---------------------------------------------------------------------------------------------
// Encodings and IMS errors

TEST(FrameioEncoding, PercentAndFormEncoding) {
  // Letters, digits and - . _ ~ stay as they are; other bytes become % and two uppercase hex
  // digits. A space turns into %20, not +, and a two-byte UTF-8 character into two escapes.
  EXPECT_EQ(url_encode("a b/c~d"), "a%20b%2Fc~d");
  EXPECT_EQ(url_encode("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(url_encode("AZaz09-._~+&="), "AZaz09-._~%2B%26%3D");
  // Pairs keep the given order. The plus sign must be escaped, since a form decoder would read a
  // bare + as a space and so alter the token.
  EXPECT_EQ(form_encode({{"grant_type", "refresh_token"}, {"refresh_token", "x+y"}}),
            "grant_type=refresh_token&refresh_token=x%2By");
  EXPECT_EQ(form_encode({}), "");
}

// A client error takes its text from the first source that fits: the description, the error code,
// the body cut to 400 characters, the status's standard phrase, and last a fixed text for a status
// without one, such as 499.
TEST(FrameioEncoding, ImsErrorsMapToKindStatusAndMessage) {
  struct Case {
    int status;
    std::string body;
    std::string kind;
    std::string message;
  };
  // In the third case the description is a number, not a string. The code "e" is then not used
  // either; the whole body becomes the message.
  const std::vector<Case> cases = {
      {400, R"({"error":"invalid_grant","error_description":"Code expired"})", "client", "Code expired"},
      {400, R"({"error":"invalid_grant"})", "client", "invalid_grant"},
      {400, R"({"error_description":5,"error":"e"})", "client", R"({"error_description":5,"error":"e"})"},
      {401, "", "client", "Unauthorized"},
      {499, "", "client", "Adobe IMS error"},
      {400, std::string(500, 'y'), "client", std::string(400, 'y')},
  };
  for (const auto& c : cases) {
    const AppError e = map_ims_error(static_cast<std::uint16_t>(c.status), c.body);
    EXPECT_EQ(e.kind(), c.kind) << c.body;
    EXPECT_EQ(text_of(e), c.message) << c.body;
    ASSERT_TRUE(e.is<app_error::Client>());
    EXPECT_EQ(e.get<app_error::Client>()->status, c.status);
  }
  // Statuses 503 and 429 get kinds of their own instead of Client. The mapping receives just
  // status and body, and for this 429 it leaves the retry delay empty.
  const AppError unavailable = map_ims_error(503, R"({"error":"down"})");
  ASSERT_TRUE(unavailable.is<app_error::Server>());
  EXPECT_EQ(unavailable.get<app_error::Server>()->status, 503);
  const AppError limited = map_ims_error(429, "slow down");
  ASSERT_TRUE(limited.is<app_error::RateLimited>());
  EXPECT_FALSE(limited.get<app_error::RateLimited>()->retry_after_ms);
}

// ---------------------------------------------------------------------------------------------
// The bundle

TEST(FrameioBundle, StoredFormReadingRules) {
  // Both an object and a five-element array in field order are accepted. In an object, unknown
  // keys are ignored and expires_in or refresh_token may be missing or null, but a missing
  // client_id, a repeated key, trailing text, a wrong type or a negative lifetime rejects the
  // whole text.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"access_token":"a","refresh_token":null,"obtained_at":1,"client_id":"c"})", true},
      {R"({"client_id":"c","obtained_at":1,"access_token":"a","extra":[1]})", true},
      {R"(["a","r",60,1,"c"])", true},
      {R"(["a",null,null,1,"c"])", true},
      {R"({"access_token":"a","obtained_at":1})", false},
      {R"({"access_token":"a","access_token":"b","obtained_at":1,"client_id":"c"})", false},
      {R"({"access_token":"a","obtained_at":1,"client_id":"c"} x)", false},
      {R"({"access_token":"a","obtained_at":"1","client_id":"c"})", false},
      {R"({"access_token":"a","obtained_at":1,"client_id":"c","expires_in":-1})", false},
      {R"(["a","r",60,1])", false},
      {"not json", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(bundle_from_stored(text).has_value(), ok) << text;
  // The lifetime is missing here and the refresh token is null; both read as an empty optional.
  const auto absent = bundle_from_stored(R"({"access_token":"a","refresh_token":null,"obtained_at":1,"client_id":"c"})");
  EXPECT_FALSE(absent->refresh_token);
  EXPECT_FALSE(absent->expires_in);

  // Writing is stricter than reading: keys come in a fixed order, and empty optionals are written
  // as null rather than left out. A negative obtained_at is kept, while a negative lifetime would
  // be refused on reading.
  const FrameioTokenBundle b{"a", std::nullopt, std::nullopt, -5, "c"};
  EXPECT_EQ(bundle_to_stored(b),
            R"({"access_token":"a","refresh_token":null,"expires_in":null,"obtained_at":-5,"client_id":"c"})");
  const FrameioTokenBundle full{"a", "r", 3600, kNow, "c"};
  EXPECT_EQ(bundle_from_stored(bundle_to_stored(full)), full);
}

TEST_F(FrameioTest, TokenAnswersBecomeBundlesWithTheExpiryMargin) {
  auto signin = parse_token_response(R"({"access_token":" at ","refresh_token":"rt","expires_in":3600})",
                                     " cid ", nullptr);
  ASSERT_TRUE(signin);
  // Token and client id are trimmed, and obtained_at comes from the clock. The extra parentheses
  // keep the macro from splitting its arguments at the commas inside the braces.
  EXPECT_EQ(*signin, (FrameioTokenBundle{"at", "rt", 3600, kNow, "cid"}));
  // The cast holds because SetUp installed a FakeClock.
  auto& fake = static_cast<FakeClock&>(clock());
  // The margin is 60 seconds: 3600 - 60 = 3540, so the bundle is still good at 3539 and expired
  // one second later, at the boundary itself.
  fake.advance(3539s);
  EXPECT_FALSE(bundle_expired(*signin));
  fake.advance(1s);
  EXPECT_TRUE(bundle_expired(*signin));

  // A lifetime of 60 leaves 60 - 60 = 0 usable seconds and so is expired the moment it is
  // obtained, just like 0.
  for (const char* body : {R"({"access_token":"a","expires_in":0})", R"({"access_token":"a","expires_in":60})"})
    EXPECT_TRUE(bundle_expired(parse_token_response(body, "c", nullptr).value())) << body;
  // A lifetime that is not a non-negative whole number counts as not given, not as an error. On a
  // refresh the previous bundle's value, here 77, is then carried over, as is its refresh token.
  for (const char* body : {R"({"access_token":"a","expires_in":"3600"})", R"({"access_token":"a","expires_in":-1})",
                           R"({"access_token":"a","expires_in":1.5})"}) {
    EXPECT_FALSE(parse_token_response(body, "c", nullptr)->expires_in) << body;
    const FrameioTokenBundle previous{"old", "r", 77, 0, "c"};
    const auto refreshed = parse_token_response(body, "c", &previous);
    EXPECT_EQ(refreshed->expires_in, 77u) << body;
    EXPECT_EQ(refreshed->refresh_token, "r");
  }
  // A refresh token of blanks alone counts as missing. Taking it over would lose the working one
  // and make the next refresh impossible.
  const FrameioTokenBundle previous{"old", "keep", std::nullopt, 0, "c"};
  EXPECT_EQ(parse_token_response(R"({"access_token":"a","refresh_token":"   "})", "c", &previous)->refresh_token,
            "keep");

  // A blank, non-string or absent access token gives the same config error, while an answer that
  // is not JSON at all gives a json error.
  for (const char* body : {R"({"access_token":"  "})", R"({"access_token":5})", "{}"}) {
    const auto bad = parse_token_response(body, "c", nullptr);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), std::string("config"));
    EXPECT_EQ(text_of(bad.error()), "Adobe IMS returned no access token");
  }
  EXPECT_EQ(parse_token_response("<html>", "c", nullptr).error().kind(), std::string("json"));

  EXPECT_EQ(checked_bearer(" abc ").value(), "abc");
  const auto blank = checked_bearer("  ");
  EXPECT_EQ(blank.error().get<app_error::Client>()->status, 401);
  EXPECT_EQ(text_of(blank.error()), "Missing Frame.io access token.");
  // Without a lifetime there is nothing to measure against, so even a bundle obtained at second 0
  // does not count as expired; only a rejection by the API can then lead to a refresh.
  EXPECT_FALSE(bundle_expired(FrameioTokenBundle{"a", std::nullopt, std::nullopt, 0, "c"}));
}

TEST_F(FrameioTest, StatusLoadsForTheExpectedGenerationOnly) {
  EXPECT_EQ(frameio_connection_status_cmd(gen()).value(), false);
  store(bundle());
  EXPECT_EQ(frameio_connection_status_cmd(gen()).value(), true);
  // Another generation is an error, not false: "not connected" would be a statement about the
  // wrong account.
  EXPECT_FALSE(frameio_connection_status_cmd(gen() + 1));
  // The text is valid JSON but lacks client_id, so it does not read as a bundle. That is reported
  // as an error instead of passing for a missing connection.
  ASSERT_TRUE(account::set_secret("frameio_tokens", R"({"access_token":"a","obtained_at":1})"));
  EXPECT_EQ(text_of(frameio_connection_status_cmd(gen()).error()),
            "Stored Frame.io connection is invalid; reconnect it.");
  EXPECT_TRUE(stored_text());  // left where it is
}

TEST_F(FrameioTest, DisconnectDeletesOnlyForTheCurrentGeneration) {
  store(bundle());
  // The refusal must come before the deletion, or a late disconnect from one account would remove
  // another's bundle.
  EXPECT_FALSE(frameio_disconnect_cmd(gen() + 1));
  EXPECT_TRUE(stored_text());
  ASSERT_TRUE(frameio_disconnect_cmd(gen()));
  EXPECT_EQ(frameio_connection_status_cmd(gen()).value(), false);
}

// ---------------------------------------------------------------------------------------------
// Sign-in

TEST_F(FrameioTest, SignInExchangesTheCodeLabelsAndStores) {
  // Queued answers are used in the order pushed: the token exchange takes the first, the user info
  // request the second.
  ims_.push(json_answer(200, {{"access_token", "at"}, {"refresh_token", "rt"}, {"expires_in", 3600}}));
  // The name is blank, so the label falls back to the email address, trimmed.
  ims_.push(json_answer(200, {{"name", "  "}, {"email", " ada@example.com "}}));
  const auto got = frameio_complete_oauth_cmd(" c id ", " code ", "ver", "http://127.0.0.1:1422/cb", gen());
  ASSERT_TRUE(got) << text_of(got.error());
  EXPECT_EQ(got->account, "ada@example.com");
  EXPECT_EQ(to_json(*got).dump(), R"({"account":"ada@example.com"})");

  const auto reqs = ims_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  // The client id travels in the query, not in the form body, and is trimmed before encoding: " c
  // id " becomes c%20id.
  EXPECT_EQ(reqs[0].target, "/ims/token/v3?client_id=c%20id");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0].body,
            "grant_type=authorization_code&code=code&code_verifier=ver&redirect_uri=http%3A%2F%2F127.0.0.1%3A1422%2Fcb");
  EXPECT_EQ(reqs[1].target, "/ims/userinfo/v2?client_id=c%20id");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer at");
  // The stored client id is the trimmed but unencoded one; a refresh builds its own query from it
  // later.
  EXPECT_EQ(bundle_from_stored(*stored_text()), (FrameioTokenBundle{"at", "rt", 3600, kNow, "c id"}));
}

TEST_F(FrameioTest, SignInLabelFallbacksAndRefusals) {
  // The label is optional: a failed, unreadable or unusable user info answer leaves it empty, and
  // the sign-in still succeeds. When both are usable, the name wins over the email address.
  const std::vector<std::pair<test::FakeResponse, std::optional<std::string>>> cases = {
      {json_answer(200, {{"name", " Ada "}, {"email", "e"}}), "Ada"},
      {json_answer(500, {{"name", "Ada"}}), std::nullopt},
      {test::FakeResponse::text(200, "not json"), std::nullopt},
      {json_answer(200, {{"name", 5}}), std::nullopt},
  };
  for (const auto& [info, label] : cases) {
    ims_.push(json_answer(200, {{"access_token", "at"}}));
    ims_.push(info);
    const auto got = frameio_complete_oauth_cmd("cid", "code", "v", "r", gen());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->account, label);
  }
  // The count before the refusals shows that a blank code, a blank client id and a wrong
  // generation are all turned down without a request to IMS.
  const std::size_t before = ims_.requests().size();
  const auto no_code = frameio_complete_oauth_cmd("cid", "  ", "v", "r", gen());
  EXPECT_EQ(no_code.error().get<app_error::Client>()->status, 400);
  EXPECT_EQ(text_of(no_code.error()), "Frame.io didn't return an authorization code.");
  const auto no_client = frameio_complete_oauth_cmd("  ", "code", "v", "r", gen());
  EXPECT_EQ(text_of(no_client.error()), "Missing Frame.io OAuth Client ID.");
  EXPECT_FALSE(frameio_complete_oauth_cmd("cid", "code", "v", "r", gen() + 1));
  EXPECT_EQ(ims_.requests().size(), before);

  ims_.push(json_answer(400, {{"error", "invalid_grant"}}));
  const auto refused = frameio_complete_oauth_cmd("cid", "code", "v", "r", gen());
  EXPECT_EQ(text_of(refused.error()), "invalid_grant");
}

// ---------------------------------------------------------------------------------------------
// Listing

TEST(FrameioPaths, PathRules) {
  // The prefix must be followed by the end, a slash or a question mark, so /v4/accountsx fails.
  // Dot-dot segments, fragments, control characters and full addresses are refused.
  // "/v4/accounts/" has 13 characters, so 2048 - 13 more reach exactly the limit; the last case
  // passes with 2052 because the length is taken after trimming. The literal after \x85 is split
  // because b would be read as a further hex digit.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/v4/accounts", true},
      {"  /v4/accounts/a/folders  ", true},
      {"/v4/accounts?page=2", true},
      {"/v4/accountsx", false},
      {"/v4/account", false},
      {"/v4/accounts/../x", false},
      {"/v4/accounts/a#f", false},
      {"/v4/accounts/a\nb", false},
      {"/v4/accounts/a\tb", false},
      {"/v4/accounts/a\xC2\x85" "b", false},
      {"https://api.frame.io/v4/accounts", false},
      {"/v4/accounts/" + std::string(2048 - 13, 'a'), true},
      {"/v4/accounts/" + std::string(2049 - 13, 'a'), false},
      {"  /v4/accounts/" + std::string(2048 - 13, 'a') + "  ", true},
  };
  for (const auto& [path, ok] : cases) {
    const auto got = validate_v4_path(path);
    EXPECT_EQ(got.has_value(), ok) << path.substr(0, 40);
    if (!ok) {
      EXPECT_EQ(text_of(got.error()), "invalid Frame.io API path");
    }
  }
}

TEST_F(FrameioTest, PagesMergeInOrderAndAFullAddressEndsTheListing) {
  store(bundle());
  // The next link is trimmed and used as the following request's target, query included.
  api_.push(json_answer(200, {{"data", {"a"}}, {"links", {{"next", " /v4/accounts/a?page=2 "}}}}));
  // Raw text, because Json would sort the keys of the inner object. The merged result must still
  // show z before a, which proves that items pass through in their original order.
  auto second = test::FakeResponse::text(
      200, R"({"data":["b",{"z":1,"a":2}],"links":{"next":"https://x/v4/accounts/a?page=3"}})");
  second.content_type = "application/json";
  api_.push(second);
  EXPECT_EQ(list().value(), R"({"data":["a","b",{"z":1,"a":2}]})");
  const auto reqs = api_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/v4/accounts/a/folders");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer at1");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  EXPECT_EQ(reqs[1].target, "/v4/accounts/a?page=2");

  // A page without data adds nothing and a null link ends the listing, so the result is an empty
  // array rather than an error.
  api_.push(json_answer(200, {{"links", {{"next", nullptr}}}}));
  EXPECT_EQ(list().value(), R"({"data":[]})");
}

TEST_F(FrameioTest, TwentyFivePagesAreTheLimit) {
  store(bundle());
  // Every page points to a further one, so only the page limit can stop the loop. The pages
  // already gathered are not returned: a cut-off list would look complete.
  api_.set_fallback([](const test::RecordedRequest&) {
    return json_answer(200, {{"data", {1}}, {"links", {{"next", "/v4/accounts/more"}}}});
  });
  const auto got = list();
  ASSERT_FALSE(got);
  EXPECT_EQ(text_of(got.error()), "Frame.io list didn't finish paginating (25 pages). Narrow the folder.");
  EXPECT_EQ(api_.requests().size(), 25u);
}

TEST_F(FrameioTest, FailuresOfTheListing) {
  EXPECT_EQ(text_of(list().error()), "Frame.io is not connected \xE2\x80\x94 connect it in Settings first");
  store(bundle());
  // Unlike the IMS mapping, which turns 503 into a Server error, the listing reports it as a
  // Client error with the standard phrase, as the body is empty.
  api_.push(test::FakeResponse::text(503, ""));
  const auto unavailable = list();
  ASSERT_TRUE(unavailable.error().is<app_error::Client>());
  EXPECT_EQ(unavailable.error().get<app_error::Client>()->status, 503);
  EXPECT_EQ(text_of(unavailable.error()), "Service Unavailable");
  api_.push(test::FakeResponse::text(200, "<html>"));
  EXPECT_EQ(list().error().kind(), std::string("json"));
  EXPECT_EQ(text_of(list("/v4/accountsx").error()), "invalid Frame.io API path");
  // This bundle has no lifetime, so it is not refreshed first, and the blank token is caught by
  // the bearer check.
  store(FrameioTokenBundle{"  ", std::nullopt, std::nullopt, kNow, "cid"});
  EXPECT_EQ(text_of(list().error()), "Missing Frame.io access token.");
}

// Of a failed answer only the head is read, enough for its excerpt: a body that never ends does
// not hold the error back until the time-out.
TEST_F(FrameioTest, FailedAnswersAreReadOnlyForTheirExcerpt) {
  // Fills the read limit for error bodies exactly; the server then keeps the answer open, so
  // reading past the limit would wait for the time-out.
  const std::string head(http::kMaxErrorBodyBytes, 'e');
  store(bundle());
  api_.push(test::FakeResponse::endless(404, head));
  const auto listed = list();
  ASSERT_FALSE(listed);
  // The kind is the real proof here: a Client error means the status was mapped from the head.
  ASSERT_TRUE(listed.error().is<app_error::Client>()) << listed.error().message();
  EXPECT_EQ(text_of(listed.error()), std::string(kExcerptChars, 'e'));

  ims_.push(test::FakeResponse::endless(400, head));
  const auto refused = frameio_complete_oauth_cmd("cid", "code", "v", "r", gen());
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().is<app_error::Client>()) << refused.error().message();
  EXPECT_EQ(text_of(refused.error()), std::string(kExcerptChars, 'e'));
}

TEST_F(FrameioTest, ARejectedTokenIsRefreshedOnceAndTheListingRepeatedOnce) {
  store(bundle());
  // The bundle is not expired by the clock, so the first request goes out with at1, and only the
  // 401 triggers the refresh. The listing is then repeated with at2.
  api_.push(test::FakeResponse::text(401, "expired"));
  ims_.push(json_answer(200, {{"access_token", "at2"}}));
  api_.push(json_answer(200, {{"data", {7}}}));
  EXPECT_EQ(list().value(), R"({"data":[7]})");
  ASSERT_EQ(ims_.requests().size(), 1u);
  EXPECT_EQ(ims_.requests()[0].body, "grant_type=refresh_token&refresh_token=r1");
  EXPECT_EQ(ims_.requests()[0].target, "/ims/token/v3?client_id=cid");
  EXPECT_EQ(api_.requests().at(1).header("Authorization"), "Bearer at2");
  // Refresh token and lifetime carried over.
  EXPECT_EQ(bundle_from_stored(*stored_text()), (FrameioTokenBundle{"at2", "r1", 3600, kNow, "cid"}));

  // A second 401 is the answer; no third request, no second refresh.
  api_.push(test::FakeResponse::text(401, "no"));
  ims_.push(json_answer(200, {{"access_token", "at3"}}));
  api_.push(test::FakeResponse::text(401, "still no"));
  const auto twice = list();
  EXPECT_EQ(text_of(twice.error()), "still no");
  // Two listings with one refresh each make two IMS requests, and two tries each make four API
  // requests. A further retry would raise these totals.
  EXPECT_EQ(ims_.requests().size(), 2u);
  EXPECT_EQ(api_.requests().size(), 4u);
}

TEST_F(FrameioTest, WithoutARefreshTokenTheRejectionIsTheAnswer) {
  // Expiry alone does not stop the listing: with no refresh token the old access token is still
  // sent, and the API's own answer decides.
  store(bundle(std::nullopt, 60, kNow - 3600));  // expired, nothing to refresh with
  api_.push(test::FakeResponse::text(401, std::string(500, 'u')));
  const auto got = list();
  EXPECT_EQ(got.error().get<app_error::Client>()->status, 401);
  EXPECT_EQ(text_of(got.error()), std::string(400, 'u'));
  EXPECT_TRUE(ims_.requests().empty());
  EXPECT_EQ(api_.requests().at(0).header("Authorization"), "Bearer at1");

  // A blank refresh token is treated like none, and asking for the refresh directly fails before
  // IMS is contacted.
  store(bundle("  "));
  const FrameioTokenBundle blank = bundle("  ");
  EXPECT_EQ(text_of(refresh_bundle_at(gen(), blank).error()), "No Frame.io refresh token \xE2\x80\x94 connect again.");
  EXPECT_TRUE(ims_.requests().empty());
}

TEST_F(FrameioTest, AnExpiredBundleIsRefreshedBeforeThePathIsJudged) {
  // Obtained 3600 seconds ago with a lifetime of 3600, so the refresh comes first. Its new tokens
  // are stored even though the path is then refused; dropping r2 could leave only a refresh token
  // that IMS has already replaced.
  store(bundle("r1", 3600, kNow - 3600));
  ims_.push(json_answer(200, {{"access_token", "at2"}, {"refresh_token", "r2"}, {"expires_in", 100}}));
  EXPECT_EQ(list("/v4/accounts/..").error().message(), "invalid Frame.io API path");
  EXPECT_EQ(ims_.requests().size(), 1u);
  EXPECT_EQ(bundle_from_stored(*stored_text())->refresh_token, "r2");
  EXPECT_TRUE(api_.requests().empty());
}

TEST_F(FrameioTest, ADisconnectDuringASlowRefreshStaysDisconnected) {
  store(bundle("r1", 3600, kNow - 3600));
  Gate gate;
  // The lambda captures the gate by value, so the handler keeps the shared state alive for itself.
  ims_.set_fallback([gate](const test::RecordedRequest&) {
    return gate.wait_then(json_answer(200, {{"access_token", "at2"}, {"refresh_token", "r2"}}));
  });
  auto listing = std::async(std::launch::async, [&] { return list(); });
  // Makes sure the refresh is under way before the disconnect. Otherwise the disconnect could come
  // first, and the listing would simply find no bundle, without any race.
  ASSERT_TRUE(gate.arrived(10s));
  ASSERT_TRUE(frameio_disconnect_cmd(gen()));
  gate.open();
  const auto got = listing.get();
  ASSERT_FALSE(got);
  ASSERT_TRUE(got.error().is<app_error::Client>()) << got.error().message();
  EXPECT_EQ(got.error().get<app_error::Client>()->status, 401);
  EXPECT_EQ(text_of(got.error()), "Frame.io is not connected \xE2\x80\x94 connect it in Settings first");
  // The refresh succeeded at IMS, but its result must not be written back, or the late answer
  // would silently restore the connection the user removed.
  EXPECT_FALSE(stored_text());
  EXPECT_EQ(frameio_connection_status_cmd(gen()).value(), false);
  EXPECT_TRUE(api_.requests().empty());
}

// ---------------------------------------------------------------------------------------------
// Operations and account transitions

TEST_F(FrameioTest, OperationIdsAndTheTransitionWait) {
  EXPECT_TRUE(cancel_all_for_account_transition(0ms));  // nothing registered: at once
  auto first = FrameioOperation::begin(gen());
  auto second = FrameioOperation::begin(gen());
  ASSERT_TRUE(first && second);
  // Ids count up by one, so nothing else may begin an operation between the two calls.
  EXPECT_EQ(second->id(), first->id() + 1);
  // A refused begin leaves nothing in the registry; the count below stays at two.
  EXPECT_FALSE(FrameioOperation::begin(gen() + 1));
  EXPECT_EQ(registered_operations_for_testing(), 2u);

  // Operations that never end keep the transition from going on.
  const auto stuck = cancel_all_for_account_transition(20ms);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(text_of(stuck.error()), "Frame.io requests did not stop before the account transition");
  // The wait timed out, yet the cancellation was still requested; the time limit bounds only the
  // waiting.
  EXPECT_TRUE(first->cancel().is_cancelled());
  { auto gone = std::move(*first); }
  { auto gone = std::move(*second); }
  // Each operation was moved into a block-local object, whose destruction takes it off the
  // registry. The emptied originals still exist here and do not count.
  EXPECT_EQ(registered_operations_for_testing(), 0u);
}

TEST_F(FrameioTest, AListingInFlightAtASwitchAnswersTheInFlightError) {
  store(bundle());
  Gate gate;
  api_.set_fallback([gate](const test::RecordedRequest&) {
    return gate.wait_then(json_answer(200, {{"data", {1}}}));
  });
  auto listing = std::async(std::launch::async, [&] { return list(); });
  ASSERT_TRUE(gate.arrived(10s));
  EXPECT_EQ(registered_operations_for_testing(), 1u);
  {
    // The transition object lives just for this block, which covers the cancelling and ends before
    // the gate opens.
    auto transition = account_boundary::begin_transition();
    // The server has not answered yet, so this can succeed only if cancelling breaks off the held
    // request and the listing leaves the registry by itself.
    EXPECT_TRUE(cancel_all_for_account_transition());
    EXPECT_EQ(registered_operations_for_testing(), 0u);
  }
  // The listing no longer needs the answer, but the server's handler is still blocked at the gate
  // and has to be let go.
  gate.open();
  const auto got = listing.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(text_of(got.error()), "account changed while a Frame.io request was in flight");
}

TEST_F(FrameioTest, AResultIsDroppedWhenTheAccountMovedMeanwhile) {
  auto op = FrameioOperation::begin(gen());
  ASSERT_TRUE(op);
  const auto got = FrameioOperation::run<std::string>(std::move(*op), [](const CancelToken&) {
    { auto t = account_boundary::begin_transition(); }
    return std::expected<std::string, AppError>("data");
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(text_of(got.error()), account_boundary::kRefusal);
  // run took over the operation by move, so it is off the registry once run returns, even though
  // op itself is still in scope.
  EXPECT_EQ(registered_operations_for_testing(), 0u);
}

}  // namespace
}  // namespace zorv::frameio
