// Shop-research capture delivery against a loopback fake of the research service: the body of
// nine members, the session read when the delivery runs, the silent and the warned outcomes, and
// a capture dropped when the account it was made for is gone.
#include "research/fastmoss_persist.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/secret_store.hpp"
#include "core/hash.hpp"
#include "research/research_context.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "support/fake_http.hpp"
#include "support/log_capture.hpp"
#include "support/python_oracle.hpp"
#include "support/signed_in.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::research::fastmoss_persist {
namespace {

using Json = nlohmann::json;
using test::FakeHttpServer;
using test::FakeResponse;
using testing::HasSubstr;

constexpr std::string_view kWarning = "FastMoss capture persist failed (chat result unchanged): ";

// The hash is a filler of 64 letters, not the hash of these arguments. The tests expect it
// unchanged in the body, so delivery must copy the member and not compute it again.
FastmossCapture full_capture() {
  return FastmossCapture{
      .tool = "shop_search",
      .args = {{"q", "lip tint"}, {"region", "gb"}},
      .args_hash = std::string(64, 'a'),
      .market = "gb",
      .response = {{"items", Json::array()}},
      .http_ok = true,
      .requested_by = "u-1",
      .zorv_session_id = "s-1",
      .zorv_client_id = "c-1",
  };
}

// Writes the session secret as raw text, which lets a test store sessions that a normal sign-in
// would not produce. A failed ASSERT leaves just this helper; the calling test goes on.
void store_session(const std::string& text) {
  ASSERT_TRUE(account::set_secret_ns_in(fsutil::data_root(), "workspace", kSessionSecret, text));
}

class FastmossPersist : public test::TempRootTest {
 protected:
  // The address is taken with two slashes, yet the first test expects exactly kCapturesPath as the
  // target, so trailing slashes of the base have to go before the path is joined.
  FastmossPersist() {
    test::sign_in_for_sync({.token = "capture-token", .server_url = server.url("//")});
  }
  static std::uint64_t gen() { return account_boundary::generation(); }
  FakeHttpServer server;
  // Lives as long as the test, so an empty text at the end covers the whole of it.
  test::LogCapture log{std::string(kLogTarget), spdlog::level::warn};
};

TEST_F(FastmossPersist, TheBodyHoldsAllNineMembersAbsentOnesNull) {
  // Clears the four optional members and marks the call as failed. Such a capture is still
  // delivered, with its error as the response.
  FastmossCapture sparse = full_capture();
  sparse.market.reset();
  sparse.requested_by.reset();
  sparse.zorv_session_id.reset();
  sparse.zorv_client_id.reset();
  sparse.http_ok = false;
  sparse.response = {{"error", "boom"}};
  // A 201 counts as success too, as the empty log at the end shows.
  server.push(FakeResponse::text(201, "{}"));
  emit(sparse, gen());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, kCapturesPath);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer capture-token");
  // Parsed comparison ignores order but tells a null member from a missing one, so the four
  // cleared members must be written out as null.
  EXPECT_EQ(Json::parse(requests[0].body, nullptr, false), Json::parse(R"({
      "tool": "shop_search", "args": {"q": "lip tint", "region": "gb"},
      "args_hash": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "market": null, "response": {"error": "boom"}, "http_ok": false,
      "requested_by": null, "zorv_session_id": null, "zorv_client_id": null})"));
  // The dumped text pins the order of the members as well. It is not alphabetical, since "tool"
  // comes before "args", so body_json has to keep the order in which it adds them.
  EXPECT_EQ(body_json(full_capture()).dump(),
            R"({"tool":"shop_search","args":{"q":"lip tint","region":"gb"},"args_hash":")" +
                std::string(64, 'a') +
                R"(","market":"gb","response":{"items":[]},"http_ok":true,"requested_by":"u-1",)"
                R"("zorv_session_id":"s-1","zorv_client_id":"c-1"})");
  EXPECT_EQ(log.text(), "");
}

TEST_F(FastmossPersist, OneRequestAndOnlyRealFailuresWarn) {
  struct Case {
    const char* name;
    // Takes no argument because the rows change what is stored: emit reads the session when it
    // runs, so a change made just before the call counts.
    std::function<void()> arrange;
    std::optional<FakeResponse> response;  // none: no request is expected
    std::string warning;                   // "" for none
  };
  const auto closed_port = test::closed_loopback_port();
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port.port());
  // Four rows have no usable token: signed out, a session without the member, an empty one, and
  // text that is not JSON. None of them sends or logs anything. A 404 is silent as well, while a
  // 500 and a refused connection warn.
  const Case cases[] = {
      {"200", [] {}, FakeResponse::text(200, "{}"), ""},
      {"404", [] {}, FakeResponse::text(404, "gone"), ""},
      {"500", [] {}, FakeResponse::text(500, "down"), "HTTP 500 Internal Server Error"},
      {"signed out", [] { test::sign_out_of_sync(); }, std::nullopt, ""},
      {"no token member", [] { store_session(R"({"user_id":"u"})"); }, std::nullopt, ""},
      {"empty token", [] { store_session(R"({"token":""})"); }, std::nullopt, ""},
      {"session not JSON", [] { store_session("capture-token"); }, std::nullopt, ""},
      {"connection refused",
       [&] { test::sign_in_for_sync({.token = "capture-token", .server_url = refused}); },
       std::nullopt, "Couldn't connect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Signs in again for each row, because the row before may have signed out, overwritten the
    // session or pointed the base at the closed port. The row's own arrange step must come after
    // this.
    test::sign_in_for_sync({.token = "capture-token", .server_url = server.url("")});
    test::LogCapture row{std::string(kLogTarget), spdlog::level::warn};
    c.arrange();
    const std::size_t before = server.requests().size();
    if (c.response) server.push(*c.response);
    // The generation is read here, after sign-in and arrange, so that no change of theirs can make
    // the capture look outdated.
    emit(full_capture(), gen());
    ASSERT_EQ(server.requests().size(), before + (c.response ? 1 : 0)) << "one attempt, no retry";
    const std::string logged = row.text();
    if (c.warning.empty()) {
      EXPECT_EQ(logged, "");
      continue;
    }
    // Prefix and reason are looked for separately, so the reason need not follow the prefix
    // directly. The check after them keeps out the wording that job delivery uses for the same
    // failure.
    EXPECT_THAT(logged, HasSubstr(kWarning));
    EXPECT_THAT(logged, HasSubstr(c.warning));
    EXPECT_THAT(logged, testing::Not(HasSubstr("MCP server unreachable")));
    EXPECT_EQ(logged.find(kWarning), logged.rfind(kWarning)) << "one warning: " << logged;
  }
}

TEST_F(FastmossPersist, AnAccountChangeDropsTheCaptureSilently) {
  // Before the delivery runs: the capture was the previous account's; nothing is sent.
  const std::uint64_t made_for = gen();
  (void)account_boundary::begin_transition();
  emit(full_capture(), made_for);
  EXPECT_TRUE(server.requests().empty());

  // During the request: the fake holds its answer until the server stops.
  FakeResponse held = FakeResponse::text(200, "{}");
  // With no headers ever arriving, emit can't finish by receiving an answer; it has to notice the
  // account change.
  held.stall_before_headers = test::kForever;
  server.push(held);
  // Read again after the first transition. With the older number the second capture would be
  // dropped before sending, and the wait for a request would time out.
  const std::uint64_t current = gen();
  auto delivery = std::async(std::launch::async, [&] { emit(full_capture(), current); });
  // Makes sure that the request is out before the account changes, so this half tests the change
  // during the request.
  ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(30)));
  (void)account_boundary::begin_transition();
  ASSERT_EQ(delivery.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  delivery.get();
  // The count covers both halves: none from the first delivery, one from the second.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(log.text(), "");
}

TEST_F(FastmossPersist, AnUnreadableServerBaseWarns) {
  // The backups go too, so that the broken file written next is the one copy of the settings left.
  for (const auto& backup : fsutil::newest_backups(workspace::settings_file_path()))
    std::filesystem::remove(backup);
  // The temporary stream is closed at the end of the statement, so the text is on disk before emit
  // reads it.
  std::ofstream(workspace::settings_file_path()) << "{not json";
  // The session is still stored, so this is not the silent signed-out case: a base that can't be
  // read is a failure and warns.
  emit(full_capture(), gen());
  EXPECT_THAT(log.text(), HasSubstr(kWarning));
  EXPECT_TRUE(server.requests().empty());
}


// ---- building a capture

// A value of every JSON kind, nested, with keys and strings of non-ASCII and control characters,
// integers and plain floats (multiples of 1/8, some of them whole).
Json generated_value(std::mt19937& rng, int depth) {
  // Picks texts on which JSON writers tend to differ: quotes, backslashes, control characters,
  // DEL, U+2028 and a character beyond the 16-bit range. They serve as keys too, so they also test
  // the sort order.
  static const char* const kTexts[] = {"", "a", "Z", "ab", "\u00e9t\u00e9", "\u65e5\u672c",
                                       "q\"uote", "back\\slash", "tab\tnl\nnul", "\x01\x1f",
                                       "\x7f", "\U0001F600", "line\u2028sep"};
  // At depth 0 the kinds stop at 5, which leaves out arrays and objects and so ends the recursion.
  std::uniform_int_distribution<int> kind(0, depth > 0 ? 7 : 5);
  std::uniform_int_distribution<int> pick(0, std::size(kTexts) - 1);
  switch (kind(rng)) {
    case 0: return nullptr;
    case 1: return rng() % 2 == 0;
    // Ranges from -17592186040320 to 4294967295, so many values need more than 32 bits, yet all
    // stay far inside 64.
    case 2: return static_cast<std::int64_t>(rng()) - static_cast<std::int64_t>(rng()) * 4096;
    // The cast to int comes before the subtraction, which would otherwise wrap around in unsigned
    // arithmetic. A draw of 1000001 gives 0.125 and 1000008 gives 1.0, where the fraction ".0" has
    // to be written the way Python does. Eighths are exact in binary.
    case 3: return static_cast<double>(static_cast<int>(rng() % 2000000) - 1000000) / 8.0;
    // Two kinds share this branch, so strings come up twice as often as any other kind.
    case 4:
    case 5: return std::string(kTexts[pick(rng)]);
    case 6: {
      Json array = Json::array();
      for (int i = static_cast<int>(rng() % 4); i > 0; --i) array.push_back(generated_value(rng, depth - 1));
      return array;
    }
    default: {
      Json object = Json::object();
      // Up to four draws, but a key drawn twice overwrites its earlier value, so the object may
      // end up smaller.
      for (int i = static_cast<int>(rng() % 5); i > 0; --i)
        object[kTexts[pick(rng)]] = generated_value(rng, depth - 1);
      return object;
    }
  }
}

TEST(FastmossArgsHash, AgreesWithPythonsSortedCompactDump) {
  // The fixed seed repeats the same values on each run, so a mismatch can be reproduced.
  std::mt19937 rng(20261230);
  std::vector<Json> values = {Json::object(), Json::parse(R"({"b":1,"a":{"y":[1,2.5],"x":null}})")};
  for (int i = 0; i < 300; ++i) values.push_back(generated_value(rng, 3));
  std::string input;
  // One value per line: dump escapes newlines inside strings, so a raw newline can only be a
  // separator.
  for (const Json& v : values) input += v.dump() + "\n";
  // Splits the raw bytes at newlines, so U+2028 inside a value doesn't end a line, and drops the
  // empty piece after the last one. Keys are sorted, no spaces are written and non-ASCII text
  // stays as UTF-8; args_hash has to hash exactly that text.
  const std::string script = R"(
import hashlib, json, sys
for line in sys.stdin.buffer.read().split(b'\n')[:-1]:
    v = json.loads(line.decode('utf-8'))
    text = json.dumps(v, sort_keys=True, separators=(',', ':'), ensure_ascii=False)
    print(hashlib.sha256(text.encode('utf-8')).hexdigest())
)";
  std::istringstream answers(test::python_oracle(script, input));
  // The answers come back in the order of the input. Should one be missing, expected stays empty
  // and the comparison fails.
  for (const Json& v : values) {
    std::string expected;
    std::getline(answers, expected);
    EXPECT_EQ(args_hash(v), expected) << v.dump();
  }
  // The empty object is the two characters {}; member order does not count.
  EXPECT_EQ(args_hash(Json::object()), hash::sha256_hex(std::string_view("{}")));
  EXPECT_EQ(args_hash(Json::parse(R"({"a":1,"b":[true,"x"]})")),
            args_hash(Json::parse(R"({"b":[true,"x"],"a":1})")));
}

TEST(FastmossCaptureFromCall, TheMarketOfTheArguments) {
  // A blank or non-string member is passed over for the next candidate, and the value found is
  // trimmed: a market of spaces with the region "  gb " gives "gb". A usable market wins over
  // country. Arguments that are not an object give nothing, even an array holding the word
  // "market".
  const std::pair<Json, std::optional<std::string>> cases[] = {
      {Json{{"market", "   "}, {"region", "  gb "}}, "gb"},
      {Json{{"market", 3}, {"region", "DE"}}, "DE"},
      {Json{{"country", "fr"}, {"region", ""}}, "fr"},
      {Json{{"market", "us"}, {"country", "fr"}}, "us"},
      {Json{{"keyword", "tea"}}, std::nullopt},
      {Json::array({"market", "gb"}), std::nullopt},
      {Json("gb"), std::nullopt},
  };
  for (const auto& [args, market] : cases) EXPECT_EQ(market_from_args(args), market) << args.dump();
}

// Has no server and no sign-in, since building a capture sends nothing; the first capture below
// therefore has neither user nor session.
class FastmossCaptureBuild : public test::TempRootTest {};

TEST_F(FastmossCaptureBuild, OnlyShopCallsAreCapturedAsTheyEnded) {
  // An id that is not one of the shop's yields no capture at all, even for a tool of the same
  // name.
  EXPECT_FALSE(capture_from_call("mine", "shop_search", Json::object(), Json::object(), true));

  const Json args = {{"keyword", "tea"}, {"region", " gb "}};
  auto ok = capture_from_call("Zorv-Shop", "shop_search", args, Json{{"items", {1}}}, true);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->tool, "shop_search");
  // The arguments are kept as given, with the spaces in " gb ", and hashed in that form; only the
  // market member is trimmed.
  EXPECT_EQ(ok->args, args);
  EXPECT_EQ(ok->args_hash, args_hash(args));
  EXPECT_EQ(ok->market, "gb");
  EXPECT_EQ(ok->response, (Json{{"items", {1}}}));
  EXPECT_TRUE(ok->http_ok);
  EXPECT_FALSE(ok->requested_by);
  EXPECT_FALSE(ok->zorv_session_id);
  EXPECT_FALSE(ok->zorv_client_id);

  // Set between the two calls, so the first capture shows the member absent and the second shows
  // it trimmed to "c-9".
  ASSERT_TRUE(set_current_entity_id(" c-9 "));
  auto failed = capture_from_call("shop", "product_search", Json::array(),
                                  Json{{"error", "HTTP 500 Internal Server Error: x"}}, false);
  ASSERT_TRUE(failed);
  // Array arguments name no market, for which market_from_args returns nothing; capture_from_call
  // then fills in "US".
  EXPECT_EQ(failed->market, "US");
  EXPECT_FALSE(failed->http_ok);
  EXPECT_EQ(failed->response, (Json{{"error", "HTTP 500 Internal Server Error: x"}}));
  EXPECT_EQ(failed->zorv_client_id, "c-9");
}

}  // namespace
}  // namespace zorv::research::fastmoss_persist
