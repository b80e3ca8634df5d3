// Reads of the research service against a loopback fake, the excerpts of its answers, and the
// path encoding against Python's own.
#include "research/brelm_research.hpp"

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "research/research_context.hpp"
#include "store/account_boundary.hpp"
#include "support/deep_json.hpp"
#include "support/fake_http.hpp"
#include "support/python_oracle.hpp"
#include "support/signed_in.hpp"

namespace zorv::research {
namespace {

using Json = nlohmann::json;
using test::FakeHttpServer;
using test::FakeResponse;

class BrelmGet : public test::TempRootTest {
 protected:
  BrelmGet() {
    // The fake server is a member, so it is already built when this body runs and its address can
    // go into the sign-in. The context captured next carries that address and the token.
    test::sign_in_for_sync({.token = "brelm-token", .server_url = server.url("")});
    auto captured = ResearchContext::capture(account_boundary::generation());
    EXPECT_TRUE(captured);
    context.emplace(std::move(*captured));
  }
  FakeHttpServer server;
  std::optional<ResearchContext> context;
};

TEST_F(BrelmGet, OnlyASuccessfulJsonAnswerCounts) {
  struct Case {
    const char* name;
    FakeResponse response;
    std::optional<Json> expected;
  };
  // Built by hand because a 204 has no body, so it must not be sent with chunked framing.
  FakeResponse no_content;
  no_content.status = 204;
  no_content.chunked = false;
  // The 404 and 500 carry valid JSON, so the status alone must refuse them; the last two have
  // status 200, so there the body must be the reason.
  const Case cases[] = {
      {"200 JSON", FakeResponse::text(200, R"({"profiles":[{"handle":"acme"}]})"),
       Json::parse(R"({"profiles":[{"handle":"acme"}]})")},
      {"204 empty", no_content, std::nullopt},
      {"404", FakeResponse::text(404, R"({"error":"missing"})"), std::nullopt},
      {"500", FakeResponse::text(500, "{}"), std::nullopt},
      {"200 not JSON", FakeResponse::text(200, "<html>"), std::nullopt},
      {"200 nested past the limit", FakeResponse::text(200, test::nested_mixed(100'000)),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server's record of requests grows over the cases, so each case measures from its own
    // starting count.
    const std::size_t before = server.requests().size();
    server.push(c.response);
    EXPECT_EQ(brelm_get(*context, "/brelm/clients/c-1/social"), c.expected);
    const auto requests = server.requests();
    // Exactly one more request: a refused answer is not retried. It is fatal because the lines
    // below read the last entry.
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().method, "GET");
    EXPECT_EQ(requests.back().target, "/brelm/clients/c-1/social");
    EXPECT_EQ(requests.back().header("Authorization"), "Bearer brelm-token");
  }
}

TEST_F(BrelmGet, SignedOutSendsNothingAndTheBaseKeepsOneSlash) {
  // Only the token is dropped; the server address stays valid, so the empty request list shows
  // that the missing token stops the call before anything is sent.
  ResearchContext signed_out = *context;
  signed_out.session_token.reset();
  EXPECT_EQ(brelm_get(signed_out, "/brelm/monid/captures?zorv_client_id=c-1"), std::nullopt);
  EXPECT_TRUE(server.requests().empty());

  ResearchContext slashed = *context;
  // Joined as it stands, this base would give a target starting with three slashes; the expected
  // target has one.
  slashed.server_base += "//";
  server.push(FakeResponse::text(200, "[1]"));
  EXPECT_EQ(brelm_get(slashed, "/brelm/monid/captures?zorv_client_id=c-1"), Json::array({1}));
  // One request in all, which also confirms that the signed-out call above added none.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/brelm/monid/captures?zorv_client_id=c-1");
}

// The 4-second bound ends a stalled answer; the 4 MiB bound refuses a longer body even when it is
// valid JSON.
TEST_F(BrelmGet, AStallOrAnOversizedBodyGivesNothing) {
  FakeResponse stall = FakeResponse::text(200, "{}");
  // Far longer than the client's bound, so the call can return in time only by giving up on the
  // answer.
  stall.stall_before_headers = std::chrono::seconds(30);
  server.push(stall);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(brelm_get(*context, "/brelm/suggest-creators?q=ab&limit=8"), std::nullopt);
  // One second above the four-second bound, as slack for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  // Five MiB of letters plus two quotes: well-formed JSON, so its size is the only ground for
  // refusing it.
  const std::string big = "\"" + std::string(5u << 20, 'a') + "\"";
  server.push(FakeResponse::text(200, big));
  EXPECT_EQ(brelm_get(*context, "/brelm/clients/c-1/commerce"), std::nullopt);
  // The two quotes count towards the body: 4,194,302 letters plus 2 make exactly 4 MiB, which must
  // still be accepted. The parsed string is again two shorter.
  const std::string fits = "\"" + std::string((4u << 20) - 2, 'a') + "\"";
  server.push(FakeResponse::text(200, fits));
  const auto read = brelm_get(*context, "/brelm/clients/c-1/commerce");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->get_ref<const std::string&>().size(), (4u << 20) - 2);
}

TEST_F(BrelmGet, ARedirectToAnotherOriginIsNotFollowed) {
  // A second server listens on its own port and is therefore another origin. It answers any
  // request with valid JSON, so a followed redirect would show both as a result and as a recorded
  // request.
  FakeHttpServer other;
  other.set_fallback([](const test::RecordedRequest&) { return FakeResponse::text(200, "{}"); });
  server.push(FakeResponse::redirect(302, other.url("/steal")));
  EXPECT_EQ(brelm_get(*context, "/brelm/clients/c-1/social"), std::nullopt);
  EXPECT_TRUE(other.requests().empty());
}

// Holding the function as a pointer lets one table cover the social, captures, commerce and
// creators excerpts.
struct ExcerptCase {
  const char* name;
  std::string (*excerpt)(const Json&);
  Json value;
  std::string expected;
};

// Throws on bad text, so a mistyped case fails the test. Parsing also keeps number kinds apart,
// 2.0 as a float and 2 as an integer, which the count cases depend on.
Json J(const char* text) { return Json::parse(text); }

// Profiles before first_with_handle get a platform alone. With (10, 8), the first eight have no
// handle and only h8 and h9 do; with (10, 0), all ten have one.
Json profiles_with_handles(int n, int first_with_handle) {
  Json profiles = Json::array();
  for (int i = 0; i < n; ++i) {
    Json p = Json::object();
    p["platform"] = "tiktok";
    if (i >= first_with_handle) p["handle"] = "h" + std::to_string(i);
    profiles.push_back(p);
  }
  return profiles;
}

// Titles run from p1 to p15, except that the third product has a null title beside a usable name,
// to test whether the name steps in.
Json fifteen_products() {
  Json products = Json::array();
  for (int i = 1; i <= 15; ++i) {
    if (i == 3) {
      products.push_back(J(R"({"title":null,"name":"third"})"));
    } else {
      Json p = Json::object();
      p["title"] = "p" + std::to_string(i);
      products.push_back(p);
    }
  }
  return products;
}

// A captures line appears only for a positive integer that fits a signed 64-bit number:
// 9223372036854775807 prints, while one more, 0, -4, 2.0 and "2" print nothing. A product's name
// stands in only when title is absent; a title that is null or 5 skips the product. A capture
// without a string platform is shown as "social", whereas a profile without one gets an empty
// platform.
TEST(BrelmExcerpts, LinesFollowTheirMembersRules) {
  // The limits cut at different moments. Profiles and suggestions are cut to the first eight
  // before unusable ones are dropped: " ", 4 and b to g fill the eight, so h is lost and six lines
  // remain. Products are filtered first and then cut to twelve: without the third, the list runs
  // on to p13.
  const ExcerptCase cases[] = {
      {"count and a profile without display name", social_excerpt,
       J(R"({"capture_count":3,"profiles":[{"platform":"instagram","handle":"acme"}]})"),
       "captures=3\ninstagram @acme"},
      {"a profile with neither handle nor display name", social_excerpt,
       J(R"({"profiles":[{"platform":"tiktok"}]})"), ""},
      {"a display name alone", social_excerpt, J(R"({"profiles":[{"display_name":"Acme Co"}]})"),
       "@ Acme Co"},
      {"ten profiles: eight lines", social_excerpt, Json{{"profiles", profiles_with_handles(10, 0)}},
       "tiktok @h0\ntiktok @h1\ntiktok @h2\ntiktok @h3\ntiktok @h4\ntiktok @h5\ntiktok @h6\ntiktok @h7"},
      {"handles only past the eighth", social_excerpt, Json{{"profiles", profiles_with_handles(10, 8)}}, ""},
      {"count 2.0", social_excerpt, J(R"({"capture_count":2.0})"), ""},
      {"count \"2\"", social_excerpt, J(R"({"capture_count":"2"})"), ""},
      {"count 0", social_excerpt, J(R"({"capture_count":0})"), ""},
      {"count negative", social_excerpt, J(R"({"capture_count":-4})"), ""},
      {"count past a signed 64-bit number", social_excerpt,
       J(R"({"capture_count":9223372036854775808})"), ""},
      {"count the largest signed 64-bit number", social_excerpt,
       J(R"({"capture_count":9223372036854775807})"), "captures=9223372036854775807"},
      {"profiles not an array", social_excerpt, J(R"({"profiles":{"handle":"x"}})"), ""},
      {"captures as a bare array, one without platform", captures_excerpt,
       J(R"([{"handle":"acme","endpoint":"posts"},{"platform":"x","handle":"b"}])"),
       "social @acme posts\nx @b"},
      {"captures under \"captures\", an endpoint alone", captures_excerpt,
       J(R"({"captures":[{"platform":7,"endpoint":"reels"},{"platform":"ig"}]})"), "social @ reels"},
      {"captures neither array nor member", captures_excerpt, J(R"({"items":[]})"), ""},
      {"shop name empty", commerce_excerpt, J(R"({"shop":{"name":""}})"), "shop="},
      {"market kept as given, a shop name not a string", commerce_excerpt,
       J(R"({"market":" US ","shop":{"name":3}})"), "market= US "},
      {"market empty", commerce_excerpt, J(R"({"market":""})"), ""},
      {"fifteen products, the third with title null", commerce_excerpt,
       Json{{"products", fifteen_products()}},
       "products: p1; p2; p4; p5; p6; p7; p8; p9; p10; p11; p12; p13"},
      {"a present non-string title skips; name counts without title", commerce_excerpt,
       J(R"({"products":[{"title":5,"name":"n1"},{"name":"n2"},{"title":""},"bare"]})"),
       "products: n2"},
      {"videos an empty array, a shop without name", commerce_excerpt,
       J(R"({"videos":[],"shop":{"title":"x"}})"), ""},
      {"videos an object", commerce_excerpt, J(R"({"videos":{"a":1}})"), ""},
      {"every commerce line in order", commerce_excerpt,
       J(R"({"videos":[1,2,3],"products":[{"title":"t"}],"shop":{"name":"Acme"},"market":"UK"})"),
       "market=UK\nshop=Acme\nproducts: t\nvideos=3"},
      {"suggestion with a padded name and no platform", creators_excerpt,
       J(R"({"suggestions":[{"name":"  studio  ","handle":"studio1","niche":"fitness"}]})"),
       "studio ( studio1) fitness"},
      {"suggestion without niche", creators_excerpt,
       J(R"({"suggestions":[{"name":"a","platform":"ig","handle":"h"}]})"), "a (ig h)"},
      {"blank names count among the eight", creators_excerpt,
       J(R"({"suggestions":[{"name":" "},{"name":4},{"name":"b"},{"name":"c"},{"name":"d"},
                            {"name":"e"},{"name":"f"},{"name":"g"},{"name":"h"}]})"),
       "b ( )\nc ( )\nd ( )\ne ( )\nf ( )\ng ( )"},
      {"not an object at all", creators_excerpt, J("[1]"), ""},
  };
  // A mismatch does not stop the loop, so one run reports every failing row by name.
  for (const ExcerptCase& c : cases) EXPECT_EQ(c.excerpt(c.value), c.expected) << c.name;
}

TEST(BrelmExcerpts, PathEncodingMatchesPython) {
  // A space becomes %20, not "+", the slash is encoded as well, and a two-byte character gives one
  // escape per byte.
  EXPECT_EQ(urlencoding_path("acme shop/\xC3\xBC"), "acme%20shop%2F%C3%BC");
  EXPECT_EQ(urlencoding_path("c-42_a.b~x"), "c-42_a.b~x");
  // The seed is fixed and the standard defines this generator's sequence, so a failing text comes
  // back on the next run.
  std::mt19937 rng(245);
  // Characters that stay as they are, separators, the percent sign itself, and characters of two,
  // three and four UTF-8 bytes. The newline and the quote also test the JSON that carries the
  // texts to Python.
  const char32_t pools[] = {U'a', U'Z', U'0', U'-', U'.', U'_', U'~', U' ', U'/', U'?', U'&', U'=',
                            U'%', U'+', U'#', U'\u00FC', U'\u20AC', U'\U0001F600', U'\n', U'"'};
  std::vector<std::string> texts;
  for (int i = 0; i < 200; ++i) {
    std::string s;
    // Lengths run from 0 to 11, so the empty string can occur too.
    const int len = static_cast<int>(rng() % 12);
    for (int k = 0; k < len; ++k) {
      char32_t c = pools[rng() % std::size(pools)];
      // About one character in four is drawn from the whole printable ASCII range instead, 0x20 to
      // 0x7E, to reach signs the pool lacks.
      if (rng() % 4 == 0) c = static_cast<char32_t>(0x20 + rng() % 0x5F);
      // Appending whole code points keeps each text valid UTF-8, which dump() below requires; it
      // throws on broken sequences.
      text::append_utf8(s, c);
    }
    texts.push_back(s);
  }
  // All texts go to Python in one run. The empty safe argument matters, since quote leaves slashes
  // alone by default.
  const std::string answer = test::python_oracle(
      "import json, sys, urllib.parse\n"
      "print(json.dumps([urllib.parse.quote(s, safe='') for s in json.load(sys.stdin)]))\n",
      Json(texts).dump());
  const Json expected = Json::parse(answer);
  // Fatal on a mismatch, because the loop indexes both lists together.
  ASSERT_EQ(expected.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(urlencoding_path(texts[i]), expected[i].get<std::string>()) << Json(texts[i]).dump();
}

}  // namespace
}  // namespace zorv::research
