// The Comfy Cloud MCP client against the scripted MCP fake over TLS: the three posts of a call,
// session ids, the failure texts, redirects; the body reader; the tool-answer readers; and the
// sign-in check of the status command.
#include "comfy/cloud_mcp.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud_fixture.hpp"
#include "comfy/backend.hpp"
#include "core/clock.hpp"
#include "core/clock_wait.hpp"
#include "support/log_capture.hpp"

namespace zorv::comfy {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using cloud_test::CloudTest;
using cloud_test::kKey;
using cloud_test::stream_text;
using test::FakeMcpServer;
using test::FakeResponse;

// Expected for both 401 and 403. The dash is written as an escape, and the outcomes are compared
// byte for byte, so a change of wording in the client has to be made here too.
const std::string kKeyRejected =
    "API key rejected \u2014 check it at platform.comfy.org/profile/api-keys";

// The value as JSON text, or the failure's text.
std::string call_outcome(const std::expected<types::FreeJson, AppError>& r) {
  // dump() writes compact JSON with object keys in alphabetical order, so the wanted texts in the
  // tests list "text" before "type" whatever order the server sent. The "error: " in front keeps a
  // failure apart from a result that is itself a text.
  return r ? r->value().dump() : "error: " + stream_text(r.error());
}

// Runs one whole call of three posts, so a scripted answer to any of them can change the outcome.
// With nothing scripted the fake's listing comes back as {"tools":[]}.
std::string list_call() {
  return call_outcome(cloud_call(kKey, "tools/list", types::FreeJson(Json::object())));
}

// json_reply sends the message exactly as given, which lets a test leave out "result" or put
// "error" beside it; result_reply wraps its argument as the result of a well-formed answer.
FakeResponse json_reply(const Json& message) { return FakeMcpServer::json(message); }
FakeResponse result_reply(const Json& r) { return FakeMcpServer::json(FakeMcpServer::result(r)); }
FakeResponse with_status(int status, FakeResponse r) {
  r.status = status;
  return r;
}
// Id 2 belongs to the third post, since initialize uses id 1; an error on initialize therefore has
// to be built with json_reply.
FakeResponse rpc_error(const Json& error) {
  return FakeMcpServer::json({{"jsonrpc", "2.0"}, {"id", 2}, {"error", error}});
}

using CloudCall = CloudTest;

// Nothing is scripted, so the fake's own answers carry the call through and the recorded posts
// show what the client sends unprompted.
TEST_F(CloudCall, SendsTheThreeMessagesWithTheKeyOnly) {
  const Json params = {{"name", "get_output"}, {"arguments", {{"prompt_id", "p-1"}}}};
  EXPECT_EQ(call_outcome(cloud_call(kKey, "tools/call", types::FreeJson(params))),
            R"({"content":[{"text":"ok","type":"text"}]})");
  const auto requests = mcp_.requests();
  ASSERT_EQ(requests.size(), 3U);
  // Parsed before comparing, so the order of keys in the client's text does not matter. The
  // notification after it is compared as raw text, and has no id because JSON-RPC expects no reply
  // to one.
  EXPECT_EQ(Json::parse(requests[0].body),
            Json::parse(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{
              "protocolVersion":"2025-06-18","capabilities":{},
              "clientInfo":{"name":"zorv","version":"1.0.0"}}})"));
  EXPECT_EQ(requests[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(Json::parse(requests[2].body),
            (Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"}, {"params", params}}));
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/mcp");
    EXPECT_EQ(r.header("X-API-Key"), kKey);
    EXPECT_FALSE(r.has_header("Authorization"));
    EXPECT_EQ(r.header("Accept"), "application/json, text/event-stream");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  // The session id is first learned from the answer to initialize, so the post that asks for it
  // cannot carry one; the two that follow must.
  EXPECT_FALSE(requests[0].has_header("Mcp-Session-Id"));
  EXPECT_EQ(requests[1].header("Mcp-Session-Id"), "fake-session");
  EXPECT_EQ(requests[2].header("Mcp-Session-Id"), "fake-session");
}

// Each case makes two calls to one server, which gives six posts: 0 to 2 belong to the first call
// and 3 to 5 to the second.
TEST_F(CloudCall, KeepsTheSessionOfTheInitializeAnswerForThatCallOnly) {
  struct Case {
    const char* name;
    std::optional<std::string> given;
    std::optional<std::string> sent;
  };
  // An id holding a byte that a header may not carry is treated as if none was given. Its literal
  // is split because \x would otherwise take the following 1 as another hex digit.
  const Case cases[] = {
      {"present", "s-1", "s-1"},
      {"absent", std::nullopt, std::nullopt},
      {"a byte outside tab and 32 to 126", std::string("s\x7f" "1"), std::nullopt},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case starts with no recorded posts and no leftover scripts, which the
    // fixed indices below rely on.
    FakeMcpServer server(cloud_test::certificate());
    use(server.url());
    // The result is an empty object, so the handshake must succeed without any server details in
    // it.
    server.script("initialize",
                  FakeMcpServer::json(FakeMcpServer::result(Json::object(), 1), c.given));
    // The answer to the notification offers a different session id. The third post must still
    // carry the one from initialize, or none if that gave none.
    FakeResponse accepted = FakeResponse::text(202, "");
    accepted.headers.emplace_back("Mcp-Session-Id", "from-notification");
    server.script("notifications/initialized", accepted);
    // An id on the last answer must not be kept either: if it were, posts 3 to 5 would show it.
    server.script("tools/list",
                  FakeMcpServer::json(FakeMcpServer::result(Json::object()), "from-request"));
    // The next call starts its own session, which gives none.
    server.script("initialize", FakeMcpServer::json(FakeMcpServer::result(Json::object(), 1)));
    // The first listing takes the scripted empty result. That script is then used up, so the
    // second call gets the fake's default listing.
    ASSERT_EQ(list_call(), "{}");
    ASSERT_EQ(list_call(), R"({"tools":[]})");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 6U);
    // Posts 0 and 3 are the initialize posts of the two calls; 4 and 5 follow an initialize answer
    // that gave no id.
    for (std::size_t i : {0U, 3U, 4U, 5U})
      EXPECT_FALSE(requests[i].has_header("Mcp-Session-Id")) << i;
    for (std::size_t i : {1U, 2U}) {
      // The fake's parser drops a header with an empty value, which the client does send.
      if (c.sent && c.sent->empty()) continue;
      EXPECT_EQ(requests[i].has_header("Mcp-Session-Id"), c.sent.has_value()) << i;
      if (c.sent) {
        EXPECT_EQ(requests[i].header("Mcp-Session-Id"), *c.sent) << i;
      }
    }
  }
}

TEST_F(CloudCall, AnswersAndTheirOutcomes) {
  // The limit counts characters, not bytes: 301 two-byte letters are 602 bytes, and 300 whole
  // letters plus an ellipsis must remain. A cut at byte 300 would leave only 150.
  std::string long_accented;
  for (int i = 0; i < 301; ++i) long_accented += "\u00e9";
  std::string cut_accented;
  for (int i = 0; i < 300; ++i) cut_accented += "\u00e9";
  cut_accented += "\u2026";
  const std::string long_message(400, 'm');
  struct Case {
    const char* name;
    const char* method;  // the post answered
    FakeResponse reply;
    std::string want;  // JSON text, or "error: " and the text; a trailing "*" compares a prefix
  };
  // Order of precedence: 401 and 403 win over a valid body, and an "error" key counts even when it
  // is null and a result stands beside it. Only the boolean true makes isError a failure; 1 and
  // "true" pass through as results. In the handshake failure the error's JSON text is what gets
  // cut, so its opening quote uses one of the 300 characters and 299 letters remain.
  const Case cases[] = {
      {"401 on initialize", "initialize", FakeResponse::text(401, "whatever"), "error: " + kKeyRejected},
      {"403 on the request with a JSON body", "tools/list",
       with_status(403, result_reply({{"tools", Json::array()}})), "error: " + kKeyRejected},
      {"404 Not Found", "tools/list", FakeResponse::text(404, "Not Found"), "error: HTTP 404: Not Found"},
      {"500 with an empty body", "initialize", FakeResponse::text(500, ""), "error: HTTP 500: "},
      {"an error body of 301 two-byte characters", "tools/list", FakeResponse::text(502, long_accented),
       "error: HTTP 502: " + cut_accented},
      {"an empty body", "tools/list", FakeResponse::text(200, ""), "null"},
      {"a white-space body", "tools/list", FakeResponse::text(200, " \r\n\t "), "null"},
      {"a broken object", "tools/list", FakeResponse::text(200, "{"), "error: Bad MCP response: *"},
      {"an object followed by more text", "tools/list",
       FakeResponse::text(200, R"({"result":{}} and more)"), "error: Bad MCP response: *"},
      {"a notification after the reply", "tools/list",
       FakeMcpServer::events("event: message\ndata: {\"id\":2,\"result\":{\"n\":1}}\n\n"
                             "data: {\"method\":\"notifications/message\",\"params\":{}}\n\n"),
       R"({"n":1})"},
      {"an event stream without JSON", "tools/list", FakeMcpServer::events("data: {oops\n\n"),
       "error: Comfy Cloud returned an empty response"},
      {"error with a message", "tools/list", rpc_error({{"code", -1}, {"message", "quota exceeded"}}),
       "error: Comfy Cloud: quota exceeded"},
      {"error with a long message", "tools/list", rpc_error({{"message", long_message}}),
       "error: Comfy Cloud: " + std::string(300, 'm') + "\u2026"},
      {"error without a message", "tools/list", rpc_error({{"code", -1}}),
       "error: Comfy Cloud: request failed"},
      {"error null beside a result", "tools/list",
       json_reply({{"id", 2}, {"error", nullptr}, {"result", {{"tools", Json::array()}}}}),
       "error: Comfy Cloud: request failed"},
      {"error on initialize", "initialize", json_reply({{"id", 1}, {"error", {{"code", -1}, {"message", "no"}}}}),
       R"(error: Comfy Cloud handshake failed: {"code":-1,"message":"no"})"},
      {"a long error on initialize", "initialize", json_reply({{"id", 1}, {"error", long_message}}),
       "error: Comfy Cloud handshake failed: \"" + std::string(299, 'm') + "\u2026"},
      {"isError true on a listing", "tools/list",
       result_reply({{"isError", true}, {"content", {{{"type", "text"}, {"text", "bad workflow"}}}}}),
       "error: Comfy Cloud: bad workflow"},
      {"isError true without content", "tools/list", result_reply({{"isError", true}}),
       "error: Comfy Cloud: tool call failed"},
      {"isError the text true", "tools/list", result_reply({{"isError", "true"}}), R"({"isError":"true"})"},
      {"isError 1", "tools/list", result_reply({{"isError", 1}}), R"({"isError":1})"},
      {"no result", "tools/list", json_reply({{"jsonrpc", "2.0"}, {"id", 2}}), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMcpServer server(cloud_test::certificate());
    use(server.url());
    // A copy, because the trailing star is taken off below and the case itself is const.
    std::string want = c.want;
    server.script(c.method, c.reply);
    const std::string got = list_call();
    if (want.ends_with('*')) {
      want.pop_back();
      // Some text has to follow the prefix, so a parse failure without the parser's own detail
      // does not pass. That detail is left unchecked because its wording belongs to the JSON
      // library.
      EXPECT_TRUE(got.starts_with(want) && got.size() > want.size()) << got;
    } else {
      EXPECT_EQ(got, want);
    }
    // A failed initialize ends the call there.
    if (std::string_view(c.method) == "initialize" && want.starts_with("error")) {
      EXPECT_EQ(server.requests().size(), 1U);
    }
  }
}

// First a notification refused with a 500, then one that gets no answer; in both the listing must
// still be requested and returned.
TEST_F(CloudCall, TheNotificationsOutcomeNeverStopsTheCall) {
  mcp_.script("notifications/initialized", FakeResponse::text(500, "broken"));
  EXPECT_EQ(list_call(), R"({"tools":[]})");
  EXPECT_EQ(mcp_.requests().size(), 3U);

  // A notification that never answers is given up after the 20 s of a post, on the clock.
  auto fake = std::make_shared<FakeClock>(SystemTime(std::chrono::seconds(1'700'000'000)));
  // The fake clock goes in before the call starts, so that the post's limit is measured on it from
  // the beginning. The previous clock is kept to be put back at the end.
  auto previous = set_clock(fake);
  {
    FakeMcpServer server(cloud_test::certificate());
    use(server.url());
    FakeResponse stalled = FakeResponse::text(202, "");
    stalled.stall_before_headers = test::kForever;
    server.script("notifications/initialized", stalled);
    // The call blocks until the clock passes the limit, and this thread is the one that moves the
    // clock, so the call needs a thread of its own.
    auto call = std::async(std::launch::async, [] { return list_call(); });
    // The second request is the notification. Moving the clock before it arrives would use up the
    // time of the initialize post instead.
    ASSERT_TRUE(server.http().wait_for_requests(2, 10s));
    fake->advance(19s);
    clock_moved();
    // These 300 ms are real time: at 19 s on the fake clock the client must still be waiting. One
    // more second makes the 20 and releases it.
    EXPECT_FALSE(server.http().wait_for_requests(3, 300ms));
    fake->advance(1s);
    clock_moved();
    ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(call.get(), R"({"tools":[]})");
    EXPECT_EQ(server.methods().back(), "tools/list");
    server.http().stop();
  }
  set_clock(previous);
}

// The redirect is reported like any other failing status, with nothing after the colon because the
// answer has no body. The second server uses the same test certificate, so TLS is not what keeps
// the post away from it.
TEST_F(CloudCall, NeverFollowsARedirectToAnotherHost) {
  FakeMcpServer elsewhere(cloud_test::certificate());
  mcp_.script("tools/list", FakeResponse::redirect(302, elsewhere.url()));
  EXPECT_EQ(list_call(), "error: HTTP 302: ");
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(CloudMcpBody, PlainJsonOrAnEventStream) {
  // A body that starts with a brace after trimming is read as plain JSON; anything else is
  // searched for data lines. Each data line is parsed on its own, not joined with its neighbour,
  // and among these plain objects the last one wins: 1 then 2 gives 2. The field name must be
  // lower case with the colon directly behind it.
  const std::pair<const char*, const char*> cases[] = {
      {R"(  {"a":1}  )", R"({"a":1})"},
      {"event: message\nid: 7\ndata: {\"a\":1}\n\n", R"({"a":1})"},
      {"data: {\"a\":1}\n\ndata: {\"a\":2}\n\n", R"({"a":2})"},
      {"data: {\"a\":1}\ndata: {\"a\":2}\n", R"({"a":2})"},
      {"data:{\"a\":1}", R"({"a":1})"},
      {"   data: {\"a\":1}   \r\n\r\n", R"({"a":1})"},
      {"DATA: {\"a\":1}", "Comfy Cloud returned an empty response"},
      {"data : {\"a\":1}", "Comfy Cloud returned an empty response"},
      {"data: {\"a\":", "Comfy Cloud returned an empty response"},
      {"[1,2]", "Comfy Cloud returned an empty response"},
      {": comment only", "Comfy Cloud returned an empty response"},
  };
  for (const auto& [body, want] : cases) {
    const auto r = parse_mcp_body(body);
    EXPECT_EQ(r ? r->value().dump() : stream_text(r.error()), want) << body;
  }
  // All three begin with a brace, so they count as plain JSON and must parse to the last
  // character. That gives a parse error, not the empty-response text that unusable event lines
  // get.
  for (const char* broken : {"{", R"({"a":1} {"b":2})", R"({"a":1}x)"}) {
    const auto r = parse_mcp_body(broken);
    ASSERT_FALSE(r) << broken;
    EXPECT_TRUE(stream_text(r.error()).starts_with("Bad MCP response: ")) << stream_text(r.error());
  }
}

TEST(CloudToolAnswers, ToolPayload) {
  // structuredContent wins whenever the key is present, even as null. Otherwise the content text
  // is parsed as JSON if the whole of it is JSON, so "42" becomes a number, while an object with a
  // tail stays a text. Without a usable text the value comes back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"structuredContent":{"job_id":"s"},"content":[{"type":"text","text":"{\"job_id\":\"t\"}"}]})",
       R"({"job_id":"s"})"},
      {R"({"structuredContent":null})", "null"},
      {R"({"content":[{"type":"text","text":" {\"job_id\":\"t\"} "}]})", R"({"job_id":"t"})"},
      {R"({"content":[{"type":"text","text":"running"}]})", R"("running")"},
      {R"({"content":[{"type":"text","text":"42"}]})", "42"},
      {R"({"content":[{"type":"text","text":"{\"a\":1} tail"}]})", R"("{\"a\":1} tail")"},
      {R"({"content":[{"type":"image","data":"x"}]})", R"({"content":[{"data":"x","type":"image"}]})"},
      {R"({"content":[{"type":"text","text":5}]})", R"({"content":[{"text":5,"type":"text"}]})"},
      {R"("plain")", R"("plain")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(tool_payload(Json::parse(in)).dump(), want) << in;
}

TEST(CloudToolAnswers, FindStringLike) {
  static constexpr std::string_view kKeys[] = {"job_id", "id"};
  // The order of kKeys is the priority within one object. The top level is tried with both keys
  // first, then each directly nested object in key order, so "id" in a beats "job_id" in b.
  // Non-text values are passed over, and neither arrays nor a second level down are searched.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"id":"i","job_id":"j"})", "j"},
      {R"({"job_id":5,"id":"i"})", "i"},
      {R"({"job_id":5})", std::nullopt},
      {R"({"data":{"job_id":"nested"}})", "nested"},
      {R"({"top":"x","a":{"id":"a-id"},"b":{"job_id":"b-job"}})", "a-id"},
      {R"({"id":"top","a":{"job_id":"below"}})", "top"},
      {R"({"a":{"b":{"job_id":"deep"}}})", std::nullopt},
      {R"({"a":[{"job_id":"in-array"}]})", std::nullopt},
      {R"([{"job_id":"in-array"}])", std::nullopt},
      {R"("job_id")", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(find_string_like(Json::parse(in), kKeys), want) << in;
}

TEST(CloudToolAnswers, CollectUrls) {
  struct Case {
    const char* value;
    std::vector<std::string> before;
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {R"({"b":["https://x/b"],"a":"https://x/a"})", {}, {"https://x/a", "https://x/b"}},
      {R"(["http://x/plain","HTTPS://x/caps","https:/","https://x/ok"])", {}, {"https://x/ok"}},
      {R"({"mcp":"https://cloud.comfy.org/mcp","link":"https://cloud.comfy.org/mcp?x=1",
           "file":"https://cloud.comfy.org/api/view?f=1"})",
       {}, {"https://cloud.comfy.org/api/view?f=1"}},
      {R"({"a":"https://x/1","b":{"c":["https://x/1",null,3,true]}})", {}, {"https://x/1", "https://x/1"}},
      {R"(["https://x/new"])", {"kept"}, {"kept", "https://x/new"}},
  };
  for (const Case& c : cases) {
    // Starts from the case's earlier entries to show that links are appended and the list is not
    // cleared.
    std::vector<std::string> list = c.before;
    collect_urls(Json::parse(c.value), list);
    EXPECT_EQ(list, c.after) << c.value;
  }
}

// The status command's check of a Comfy Cloud key, with every log line of the way captured.
TEST_F(CloudTest, StatusSignInCheck) {
  // The captures are in place before the first check and record at trace level, so that the search
  // at the end covers the most detailed lines as well.
  std::vector<std::unique_ptr<test::LogCapture>> logs;
  for (const char* logger : {"zorv_lib", "zorv_lib::http"})
    logs.push_back(std::make_unique<test::LogCapture>(logger, spdlog::level::trace));
  const RenderBackend cloud{RenderBackend::Cloud{kKey}};
  const auto text = [&] { return to_json(backend_status(cloud)).dump(); };

  // Compared as text, which also fixes the order of the fields. A Comfy Cloud status has no
  // version or checkpoints to show, so they stay null and empty.
  EXPECT_EQ(text(), R"({"reachable":true,"version":null,"checkpoints":[],)"
                    R"("message":"Signed in to Comfy Cloud"})");
  EXPECT_EQ(mcp_.methods().back(), "tools/list");
  EXPECT_EQ(Json::parse(mcp_.requests().back().body)["params"], Json::object());

  // The server echoes the key in its 401 body. The message must be the fixed text instead, and the
  // log search below would find the key if the body had been logged.
  mcp_.script("initialize", FakeResponse::text(401, kKey));
  EXPECT_EQ(text(), R"({"reachable":false,"version":null,"checkpoints":[],)"
                    R"("message":"Comfy Cloud: stream interrupted: )" + kKeyRejected + "\"}");

  const auto closed_port = test::closed_loopback_port();
  use("https://127.0.0.1:" + std::to_string(closed_port.port()) + "/mcp");
  const ComfyStatus unreachable = backend_status(cloud);
  EXPECT_FALSE(unreachable.reachable);
  // Only the start is compared, since what stands in the brackets is the detail of the failed
  // connection.
  EXPECT_TRUE(unreachable.message.starts_with("Comfy Cloud: stream interrupted: can't reach 127.0.0.1 ("))
      << unreachable.message;

  // The search leaves off the first three characters of the key, so a log line that holds it
  // without its prefix is found too.
  for (auto& log : logs) EXPECT_EQ(log->text().find("Secret-7f3a9"), std::string::npos) << log->text();
}

}  // namespace
}  // namespace zorv::comfy
