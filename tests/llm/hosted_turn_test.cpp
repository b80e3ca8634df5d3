// The hosted chat proxy turn: the request body, the turn's endpoint, effort and feature retries
// against a loopback fake, the decoding of streamed and plain replies, the bounds on the reply
// head and bodies, and the fall-back to the provider when the proxy is unavailable.
#include <chrono>
#include <cmath>
#include <algorithm>
#include <array>
#include <cctype>
#include <deque>
#include <thread>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/clock_wait.hpp"
#include "llm/hosted.hpp"
#include "llm/hosted_body.hpp"
#include "llm/hosted_reply.hpp"
#include "llm/hosted_turn.hpp"
#include "llm/stream.hpp"
#include "llm_test_util.hpp"
#include "support/fake_http.hpp"
#include "support/installed_fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/python_oracle.hpp"
#include "usage/fireworks_rate.hpp"

namespace zorv::llm {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using zorv::test::BodyPiece;
using zorv::test::FakeHttpServer;
using zorv::test::FakeResponse;
using zorv::test::kForever;
using zorv::test::RecordedRequest;

// The log test searches errors and captured log text for this exact string, so it has to be
// distinctive enough not to turn up there by chance.
constexpr std::string_view kHostedToken = "tok-7f3c-secret";
// The accepted shape is "chat:" followed by a lower-case hyphenated UUID. JobIdHeader edits this
// value by character position, so a change of its layout must be carried over there.
constexpr std::string_view kHostedJobId = "chat:0f8e2a6c-1b2d-4e5f-8a9b-0c1d2e3f4a5b";

const std::vector<Json> kHostedMessages = {Json{{"role", "user"}, {"content", "hi"}}};
const std::vector<ToolDef> kHostedTools = {ToolDef{"read_file", "Reads a file.", types::FreeJson(Json{{"type", "object"}})}};

// Ends every payload with the blank line that closes a server-sent event. The "data:" prefix is
// left to the caller, so a test can also send malformed lines.
std::string hosted_sse(std::initializer_list<const char*> payloads) {
  std::string out;
  for (const char* p : payloads) out += std::string(p) + "\n\n";
  return out;
}

// The transcript goes out as one body piece and the job id as a response header, which is where
// the turn has to pick it up. The content type is a parameter because the turn chooses its decoder
// by it.
FakeResponse hosted_stream_reply(const std::string& transcript, std::string content_type = "text/event-stream") {
  FakeResponse r;
  r.content_type = std::move(content_type);
  r.body = {BodyPiece{transcript}};
  r.headers = {{"x-zorv-chat-job-id", std::string(kHostedJobId)}};
  return r;
}

// FakeResponse::text sets a content type of its own, so the JSON type is assigned after it.
FakeResponse hosted_json_reply(int status, const Json& body) {
  FakeResponse r = FakeResponse::text(status, body.dump());
  r.content_type = "application/json";
  return r;
}

// The shortest complete stream: one content delta, then the [DONE] marker. It is built with
// hosted_sse and stands below it, and the tests use it wherever only the success of a turn
// matters.
const std::string kHostedHello = hosted_sse({R"(data: {"choices":[{"delta":{"content":"hello"}}]})", "data: [DONE]"});

// --- The request body ---

TEST(HostedBody, KeysAndMessagesAsTheProxyTakesThem) {
  // One text part and two images. A model with image input gets the three parts back, while a
  // text-only model gets two, the text and one note that counts the images.
  const Json image_message = Json::parse(R"({"role":"user","content":[{"type":"text","text":"look"},
      {"type":"image_url","image_url":{"url":"data:image/png;base64,AA"}},
      {"type":"image_url","image_url":{"url":"data:image/png;base64,BB"}}]})");
  struct Case {
    const char* name;
    std::string model;
    std::string system;
    std::vector<Json> messages;
    float temperature;
    std::vector<ToolDef> tools;
    bool stream;
    bool system_message;
  };
  // The blank prompt is made of a space, an ideographic space (U+3000) and a newline, so blankness
  // is not a matter of ASCII white space alone. Such a prompt yields no system message, while a
  // padded one with text in it is sent untrimmed.
  const Case cases[] = {
      {"blank system prompt", "openai/gpt-5", " \u3000\n", kHostedMessages, 0.7F, {}, true, false},
      {"padded system prompt", "openai/gpt-5", "  be brief \n", kHostedMessages, 0.7F, kHostedTools, false, true},
      {"online id unchanged", "vendor/model:online", "s", kHostedMessages, 0.0F, {}, true, true},
      {"not a number", "anthropic/claude", "s", kHostedMessages, std::numeric_limits<float>::quiet_NaN(), {}, true, true},
      {"images for a model without image input", "vendor/text-only", "", {image_message}, 1.0F, {}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json body = build_hosted_chat_body(c.model, c.system, c.messages, c.temperature, c.tools, c.stream);
    std::vector<std::string> keys;
    // nlohmann::json keeps object keys in sorted order, so the expected list is sorted before the
    // two are compared. Comparing whole lists also catches an extra key, such as an empty "tools"
    // array when there are no tools.
    for (const auto& [k, v] : body.items()) keys.push_back(k);
    std::vector<std::string> want = {"max_tokens", "messages", "model", "stream", "temperature"};
    if (!c.tools.empty()) want.push_back("tools");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(keys, want);
    EXPECT_EQ(body["model"], c.model);
    EXPECT_EQ(body["max_tokens"], 8192);
    EXPECT_EQ(body["stream"], c.stream);
    // The comparison is exact: the float is widened to double and must not be rounded on the way.
    // For NaN the value in the tree itself must be null, since nlohmann would hold a NaN as a
    // number and turn it into null only when printing.
    if (std::isfinite(c.temperature)) EXPECT_EQ(body["temperature"].get<double>(), static_cast<double>(c.temperature));
    else EXPECT_TRUE(body["temperature"].is_null());
    // With a system prompt that is not blank the system message comes first. Otherwise the first
    // entry is already the caller's user message.
    const Json& first = body["messages"][0];
    if (c.system_message) {
      EXPECT_EQ(first["role"], "system");
      EXPECT_EQ(first["content"], c.system) << "sent as given, white space and all";
    } else {
      EXPECT_EQ(first["role"], "user");
    }
    if (c.tools.empty()) continue;
    EXPECT_EQ(body["tools"][0]["type"], "function");
    EXPECT_EQ(body["tools"][0]["function"]["name"], "read_file");
  }

  const Json gated = build_hosted_chat_body("vendor/text-only", "", {image_message}, 1.0F, {}, true);
  const Json& parts = gated["messages"][0]["content"];
  // The parts are indexed below, and indexing a const JSON array past its end is undefined, so a
  // wrong size has to stop the test here.
  ASSERT_EQ(parts.size(), 2u) << parts;
  EXPECT_EQ(parts[0]["text"], "look");
  EXPECT_NE(parts[1]["text"].get<std::string>().find("[2 image(s) not sent"), std::string::npos) << parts[1];
  const Json kept = build_hosted_chat_body("openai/gpt-5", "", {image_message}, 1.0F, {}, true);
  EXPECT_EQ(kept["messages"][0]["content"].size(), 3u);

  // 0.7 as a float widened to double, and the compact text in key order.
  const Json widened = build_hosted_chat_body("m", "s", kHostedMessages, 0.7F, kHostedTools, true);
  // The nearest float to 0.7 is slightly below it, so the widened double prints as
  // 0.699999988079071 and not as 0.7.
  const std::string text = widened.dump();
  EXPECT_NE(text.find("\"temperature\":0.699999988079071"), std::string::npos) << text;
  // Python parses the text and writes it again with sorted keys and no spaces, so equality shows
  // that key order, separators and number format match byte for byte. The empty end argument keeps
  // print from adding a newline that would break the comparison.
  const std::string python = zorv::test::python_oracle(
      "import json,sys; print(json.dumps(json.load(sys.stdin), sort_keys=True, separators=(',',':'), ensure_ascii=False), end='')",
      text);
  EXPECT_EQ(text, python);
}

// --- The turn against a loopback proxy ---

class HostedTurn : public test::LlmTest {
 protected:
  // The base URL ends in two slashes on purpose, so that the endpoint test can see them removed.
  // An effort is configured from the start, so its absence from a request body is the model's
  // doing and not that of an empty setting.
  void SetUp() override {
    LlmTest::SetUp();
    settings({{"ai_provider", "openrouter"}, {"active_org_id", "o1"}, {"reasoning_effort", "low"}});
    signed_in(true, srv.url("/api//"), std::string(kHostedToken));
  }
  // The turn slot and the head-wait tick are set through free functions and outlive the fixture
  // object. They are put back here even when a test stops early at a failed ASSERT.
  void TearDown() override {
    set_hosted_chat_turn_slot({});
    set_head_wait_tick_for_testing(std::nullopt);
    LlmTest::TearDown();
  }
  // Runs one turn as the fixture's signed-in user and records what was streamed as "type:text".
  // The chunks are cleared first, so they belong to the latest call alone. The default blank key
  // stands for a user without a provider key of their own.
  std::expected<StreamResult, AppError> turn(std::string_view model = "vendor/model",
                                             const std::vector<ToolDef>& tools = kHostedTools,
                                             std::string_view key = "",
                                             const ChatRouteGuard* guard = nullptr) {
    chunks.clear();
    const OnChunk on_chunk = [this](const StreamChunk& c) { chunks.push_back(c.chunk_type + ":" + c.content); };
    return hosted_chat_turn(client, HostedTurnRequest{model, "sys", kHostedMessages, tools, key, guard, 0.5F,
                                                      on_chunk, token});
  }
  // The parsed bodies of all requests srv has had in this test, oldest first, so back() is the
  // latest one.
  std::vector<Json> bodies() const {
    std::vector<Json> out;
    for (const RecordedRequest& r : srv.requests()) out.push_back(Json::parse(r.body));
    return out;
  }

  std::vector<std::string> chunks;  // before the server, whose threads may still run
  FakeHttpServer srv;
  LlmClient client;
  // Passed to each call of turn(). A test that swaps in a cancellable token has to restore this
  // one before its next turn, because a cancelled token stays cancelled.
  CancelToken token = CancelToken::never();
};

TEST_F(HostedTurn, AStreamedAnswerThroughTheWorkspaceEndpoint) {
  srv.push(hosted_stream_reply(kHostedHello));
  auto r = turn();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->content, "hello");
  EXPECT_EQ(r->hosted_job_id, std::string(kHostedJobId));
  // The text must reach the caller both through the callback and in the returned result.
  EXPECT_EQ(chunks, std::vector<std::string>{"content:hello"});
  ASSERT_EQ(srv.requests().size(), 1u);
  const RecordedRequest req = srv.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/api/workspaces/o1/chat/completions") << "every trailing slash goes first";
  EXPECT_EQ(req.header("Authorization"), "Bearer " + std::string(kHostedToken));
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  const Json body = Json::parse(req.body);
  EXPECT_EQ(body["stream"], true);
  EXPECT_FALSE(body.contains("reasoning_effort")) << "the model takes no reasoning effort";
}

// Each row queues replies on the fake and states the exact requests they should provoke. A 400 is
// answered by one retry without streaming, a 422 that names an optional field by a retry without
// that field. The retries change nothing else, which is why each request is checked for stream,
// effort and tools together.
TEST_F(HostedTurn, FeatureRetriesAndRefusals) {
  // Longer than the 280 characters an error text keeps, so the first row also shows the cut.
  const std::string long_body(400, 'x');
  struct Case {
    const char* name;
    std::vector<FakeResponse> replies;
    std::string model = "vendor/model";
    std::vector<ToolDef> tools = kHostedTools;
    // A blank key, whether empty or only spaces, lets the turn drop the tools and try again. With
    // an own key the same 422 ends the turn after one request.
    std::string key;
    // Expected: each request's (stream, has effort, has tools), then the outcome.
    std::vector<std::array<bool, 3>> requests;
    std::string content;  // success with this text, or
    // Zero means that the row expects success with the content above. Any other value is the
    // status expected in the client error, with the error text below.
    int client_status = 0;
    std::string error;
  };
  // Here the field name sits inside a JSON error body. The neighbouring rows send plain text, so
  // the name must be found in both forms and in each of the three quoting styles.
  const Json unknown_tools_tick = {{"error", "unknown field `tools`, expected one of `model`"}};
  // In the row that names both fields, the first retry drops only the effort, although the body
  // names the tools too. The second 422 then drops the tools, which makes three requests: (stream,
  // effort, tools), (stream, tools), (stream). When the request carried no tools there is nothing
  // left to drop, and the 422 becomes an error at once.
  const std::vector<Case> cases = {
      {"400 twice", {FakeResponse::text(400, long_body), FakeResponse::text(400, long_body)}, "vendor/model", kHostedTools, "",
       {{true, false, true}, {false, false, true}}, "", 400, std::string(280, 'x')},
      {"400 then a plain answer",
       {FakeResponse::text(400, "no streams"), hosted_json_reply(200, {{"choices", {{{"message", {{"content", "plain"}}}}}}})},
       "vendor/model", kHostedTools, "", {{true, false, true}, {false, false, true}}, "plain"},
      {"422 tools in backticks", {hosted_json_reply(422, unknown_tools_tick), hosted_stream_reply(kHostedHello)}, "vendor/model", kHostedTools, "",
       {{true, false, true}, {true, false, false}}, "hello"},
      {"422 tools in apostrophes", {FakeResponse::text(422, "unknown field 'tools'"), hosted_stream_reply(kHostedHello)},
       "vendor/model", kHostedTools, "", {{true, false, true}, {true, false, false}}, "hello"},
      {"422 tools in double quotes", {FakeResponse::text(422, "unknown field \"tools\""), hosted_stream_reply(kHostedHello)},
       "vendor/model", kHostedTools, "   ", {{true, false, true}, {true, false, false}}, "hello"},
      {"422 tools with an own key", {FakeResponse::text(422, "unknown field `tools`")}, "vendor/model", kHostedTools,
       "sk-own", {{true, false, true}}, "", 422, std::string(kHostedNoAgentTools)},
      {"422 tools without tools", {FakeResponse::text(422, "unknown field `tools`")}, "vendor/model", {}, "",
       {{true, false, false}}, "", 422, std::string(kHostedNoAgentTools)},
      {"422 both fields, effort first",
       {FakeResponse::text(422, "unknown field `reasoning_effort`; unknown field `tools`"),
        FakeResponse::text(422, "unknown field `tools`"), hosted_stream_reply(kHostedHello)},
       "openai/gpt-5", kHostedTools, "", {{true, true, true}, {true, false, true}, {true, false, false}}, "hello"},
      {"failed to deserialize", {FakeResponse::text(422, "Failed to deserialize the JSON body")}, "vendor/model",
       kHostedTools, "", {{true, false, true}}, "", 422, std::string(kHostedIncompatibleApi)},
      {"mixed-case stream type with a charset", {hosted_stream_reply(kHostedHello, "Text/Event-Stream; charset=utf-8")},
       "vendor/model", kHostedTools, "", {{true, false, true}}, "hello"},
      {"a JSON answer to a streaming request",
       {hosted_json_reply(200, {{"choices", {{{"message", {{"content", "whole"}}}}}}})}, "vendor/model", kHostedTools, "",
       {{true, false, true}}, "whole"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is shared by all rows and keeps its requests, so the count taken here marks where
    // this row's own requests begin.
    const std::size_t before = srv.requests().size();
    for (const FakeResponse& reply : c.replies) srv.push(reply);
    chunks.clear();
    const OnChunk on_chunk = [this](const StreamChunk& ch) { chunks.push_back(ch.chunk_type + ":" + ch.content); };
    auto r = hosted_chat_turn(client, HostedTurnRequest{c.model, "sys", kHostedMessages, c.tools, c.key, nullptr, 0.5F,
                                                        on_chunk, token});
    std::vector<RecordedRequest> sent = srv.requests();
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before));
    // Stops the test on a wrong number of requests. The loop below indexes the expected list by
    // the same counter, and a reply left in the queue would be served to the next row.
    ASSERT_EQ(sent.size(), c.requests.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const Json body = Json::parse(sent[i].body);
      EXPECT_EQ(body["stream"], c.requests[i][0]) << "request " << i;
      EXPECT_EQ(body.contains("reasoning_effort"), c.requests[i][1]) << "request " << i;
      EXPECT_EQ(body.contains("tools"), c.requests[i][2]) << "request " << i;
    }
    if (c.client_status == 0) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->content, c.content);
      continue;
    }
    ASSERT_FALSE(r);
    const auto* client_error = r.error().get<app_error::Client>();
    ASSERT_NE(client_error, nullptr) << r.error().message();
    EXPECT_EQ(client_error->status, c.client_status);
    EXPECT_EQ(client_error->text, c.error);
  }
}

// What the turn takes from the settings, from the session and from a captured route, and which of
// them can stop it before a request is sent.
TEST_F(HostedTurn, EffortSessionWorkspaceAndCapturedRoutes) {
  struct Case {
    const char* effort;
    const char* model;
    std::optional<std::string> sent;
  };
  // The effort is trimmed, so " medium " is sent as "medium", but it is matched with its case, so
  // "High" is left out. A model that takes no effort gets none even when the setting is valid.
  for (const Case& c : {Case{"high", "openai/gpt-5", "high"}, Case{" medium ", "anthropic/claude", "medium"},
                        Case{"High", "openai/gpt-5", std::nullopt}, Case{"high", "vendor/model", std::nullopt}}) {
    SCOPED_TRACE(std::string(c.effort) + " " + c.model);
    settings({{"ai_provider", "openrouter"}, {"active_org_id", "o1"}, {"reasoning_effort", c.effort}});
    srv.push(hosted_stream_reply(kHostedHello));
    ASSERT_TRUE(turn(c.model));
    const Json body = bodies().back();
    if (c.sent) EXPECT_EQ(body["reasoning_effort"], *c.sent);
    else EXPECT_FALSE(body.contains("reasoning_effort"));
  }

  // A captured hosted route keeps its server and organisation; the token is the session's.
  FakeHttpServer captured_server;
  captured_server.push(hosted_stream_reply(kHostedHello));
  // The slashes in the organisation id must be sent as %2F. Left raw, "org/../b" would split into
  // several path segments and could resolve to another workspace.
  CapturedChatRoute hosted{CapturedChatRoute::Hosted{captured_server.url("/"), "org/../b"}};
  // Counts the calls of the currency check. This turn sends one request and must have run the
  // check exactly once.
  int checks = 0;
  ChatRouteGuard guard{hosted, [&] { ++checks; return std::expected<void, AppError>{}; }};
  ASSERT_TRUE(turn("vendor/model", kHostedTools, "", &guard));
  ASSERT_EQ(captured_server.requests().size(), 1u);
  EXPECT_EQ(captured_server.requests()[0].target, "/workspaces/org%2F..%2Fb/chat/completions")
      << "the organisation stays one path segment";
  EXPECT_EQ(captured_server.requests()[0].header("Authorization"), "Bearer " + std::string(kHostedToken));
  EXPECT_EQ(checks, 1);

  // A failing currency check sends nothing; a direct route cannot go hosted.
  ChatRouteGuard stale{hosted, [] { return std::expected<void, AppError>(std::unexpected(AppError::config("moved"))); }};
  auto moved = turn("vendor/model", kHostedTools, "", &stale);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), AppError::config("moved").message());
  CapturedChatRoute direct{CapturedChatRoute::Direct{"https://x.invalid/chat"}};
  ChatRouteGuard direct_guard{direct, [] { return std::expected<void, AppError>{}; }};
  auto changed = turn("vendor/model", kHostedTools, "", &direct_guard);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().get<app_error::Config>()->text, kCannotChangeTransport);
  EXPECT_EQ(captured_server.requests().size(), 1u);

  // No organisation, or an empty one; no session.
  const std::size_t before = srv.requests().size();
  // An empty string and a null are two ways for the setting to hold no organisation, and both must
  // give the same error before anything is sent.
  for (const Json& org : {Json(""), Json(nullptr)}) {
    settings({{"ai_provider", "openrouter"}, {"active_org_id", org}});
    auto r = turn();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().get<app_error::Config>()->text, kHostedNeedsWorkspace);
  }
  // The loop above leaves the organisation null, so getting the session error here also shows that
  // the session is tested before the workspace.
  signed_in(false);
  auto out = turn();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().get<app_error::Config>()->text, kHostedNeedsSession);
  EXPECT_EQ(srv.requests().size(), before);
}

TEST_F(HostedTurn, BoundsOnTheHeadAndTheBodies) {
  // A proxy that never sends its reply head: 45 s of ticks.
  set_head_wait_tick_for_testing(1ms);
  FakeResponse silent = hosted_stream_reply(kHostedHello);
  silent.stall_before_headers = kForever;
  srv.push(silent);
  auto r = turn();
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<app_error::Network>()) << r.error().message();
  EXPECT_EQ(r.error().get<app_error::Network>()->text, kHostedNoReplyHead);

  // The caller's token ends the wait at once.
  set_head_wait_tick_for_testing(std::nullopt);
  srv.push(silent);
  CancelSource stop;
  token = stop.token();
  std::thread stopper([&] {
    // The silent turn above was request one, so the second request is the one to be cancelled.
    // Waiting for it makes the stop arrive while the turn waits for a reply head, and not before
    // it has sent anything.
    srv.wait_for_requests(2, 10s);
    stop.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto cancelled = turn();
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole process.
  stopper.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is<app_error::Network>()) << cancelled.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "well before the 45-s bound";
  // The source above has been cancelled, and the turns below would end at once with its token.
  token = CancelToken::never();

  // A plain reply past 32 MiB, and a refusal of 1 MiB whose text keeps 280 characters.
  FakeResponse huge = hosted_json_reply(200, Json::object());
  // One byte over the limit is enough. The body is only spaces, so a turn that read it all would
  // fail in another way than with the size error expected here.
  huge.body = {BodyPiece{std::string(kHostedMaxReplyBytes + 1, ' ')}};
  srv.push(huge);
  auto big = turn("vendor/model", kHostedTools, "", nullptr);
  ASSERT_FALSE(big);
  ASSERT_TRUE(big.error().is<app_error::Stream>()) << big.error().message();
  EXPECT_EQ(big.error().get<app_error::Stream>()->text, kHostedReplyTooLarge);
  // Status 418 starts neither the 400 nor the 422 retry, so one queued reply is enough. Of the
  // 1,048,576 characters only the first 280 may reach the error text.
  srv.push(FakeResponse::text(418, std::string(std::size_t{1} << 20, 'y')));
  auto refused = turn();
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().get<app_error::Client>(), nullptr) << refused.error().message();
  EXPECT_EQ(refused.error().get<app_error::Client>()->text, std::string(280, 'y'));
}

// The caller's limits end a hosted reply as they end the direct path's: a time limit that passes
// on the turn's clock ends a keep-alive-only stream with an error, a stop returns what arrived,
// also before the reply head. The clock stands still unless the case moves it, so no stall or
// idle bound ends a case first.
TEST_F(HostedTurn, TheCallersTimeLimitAndStopEndTheReply) {
  zorv::test::InstalledFakeClock fake_clock;
  // A stream that stays busy without saying anything: lines that start with a colon are comments
  // in server-sent events, so bytes keep coming but no event does. 12000 pieces at 10 ms each make
  // 120 s, far more than any case may take. An optional first piece carries real content.
  const auto keep_alive = [](std::string first) {
    FakeResponse r;
    r.content_type = "text/event-stream";
    if (!first.empty()) r.body.push_back(BodyPiece{std::move(first)});
    for (int i = 0; i < 12000; ++i) r.body.push_back(BodyPiece{": keep-alive\n\n", 10ms});
    return r;
  };
  FakeResponse no_head = keep_alive("");
  no_head.stall_before_headers = kForever;
  struct Case {
    const char* name;
    FakeResponse reply;
    bool by_time_limit;  // else by the stop flag
    std::string content;  // what a stopped reply returns
  };
  const Case cases[] = {
      {"time limit while streaming", keep_alive(""), true, ""},
      {"stop while streaming", keep_alive("data: {\"choices\":[{\"delta\":{\"content\":\"part\"}}]}\n\n"), false, "part"},
      {"stop before the reply head", no_head, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    srv.push(c.reply);
    const std::size_t before = srv.requests().size();
    // The deadline is set on the installed fake clock, so real time cannot reach it, however slow
    // the machine is.
    CancelSource limit(CancelToken::never(), clock().now_mono() + 60s);
    const CancelToken limit_token = limit.token();
    const StopFlag stop = std::make_shared<std::atomic<bool>>(false);
    std::thread ender([&] {
      ASSERT_TRUE(srv.wait_for_requests(before + 1, 10s));
      // By now the request is on the server. The pause gives the turn time to read the first
      // piece, which the row that expects "part" depends on.
      std::this_thread::sleep_for(200ms);
      if (c.by_time_limit) {
        // 61 s passes the 60-s limit set above. The clock is moved before clock_moved() is called,
        // so whatever that wakes reads the new time.
        fake_clock.fake->advance(61s);
        clock_moved();
      } else {
        stop->store(true);
      }
    });
    // Measured with the real steady clock, since clock() is the fake one here and moves only when
    // told to.
    const auto real_start = std::chrono::steady_clock::now();
    std::vector<std::string> seen;
    const OnChunk on_chunk = [&](const StreamChunk& ch) { seen.push_back(ch.content); };
    auto r = hosted_chat_turn(client, HostedTurnRequest{"vendor/model", "sys", kHostedMessages, kHostedTools, "",
                                                        nullptr, 0.5F, on_chunk, limit_token, stop});
    const auto real_taken = std::chrono::steady_clock::now() - real_start;
    ender.join();
    // The two endings differ in kind: a passed time limit is an error, while a stop is a success
    // that holds whatever had arrived, which may be nothing. The missing word "heartbeat" shows
    // that the error does not come from another bound on the stream.
    if (c.by_time_limit) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is<app_error::Stream>()) << r.error().message();
      EXPECT_EQ(r.error().message().find("heartbeat"), std::string::npos) << r.error().message();
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->content, c.content);
      EXPECT_TRUE(r->tool_calls.empty());
    }
    // The keep-alive stream runs for two minutes; a reply still being read is stuck, not slow.
    EXPECT_LT(real_taken, 30s);
  }
}

TEST_F(HostedTurn, TheTokenIsInNoLogLineOrError) {
  zorv::test::LogCapture llm_log("zorv_lib::llm", spdlog::level::trace);
  zorv::test::LogCapture http_log("zorv_lib::http", spdlog::level::trace);
  // The 400 uses up the retry without streaming and the 401 then ends the turn, so the retry's log
  // line and the final error are both produced before the token is searched for.
  srv.push(FakeResponse::text(400, "bad"));
  srv.push(FakeResponse::text(401, std::string("echo: Bearer ") + std::string(kHostedToken).substr(0, 3)));
  auto r = turn();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().find(kHostedToken), std::string::npos);
  // Finding the expected retry line shows that the capture works. Without it, the searches for the
  // token would also pass on an empty log.
  EXPECT_NE(llm_log.text().find("retrying once with stream:false"), std::string::npos) << llm_log.text();
  EXPECT_EQ(llm_log.text().find(kHostedToken), std::string::npos);
  EXPECT_EQ(http_log.text().find(kHostedToken), std::string::npos);
}

// The proxy unavailable: the provider answers instead, once logged; a blank key does not fall back.
TEST_F(HostedTurn, AnUnavailableProxyFallsBackToTheProvider) {
  // The general chat entry point reaches the hosted turn through this slot, so it has to be filled
  // before stream_chat_with_tools_inner is called. TearDown empties it again.
  set_hosted_chat_turn_slot(&hosted_chat_turn);
  BaseTable bases;
  // All providers share the one fake server but have a path of their own, such as
  // /direct/fireworks, so the recorded path tells who was asked.
  for (Provider p : kProviders) bases[p] = srv.url("/direct/" + std::string(p.name()));
  set_default_bases(bases);
  usage::fireworks_rate::reset_for_testing();
  settings({{"ai_provider", "fireworks"}, {"active_org_id", "o1"}});
  // Answers by path and not from a queue, so the replies do not depend on the order of the
  // requests: the proxy is always down and the provider always up.
  srv.set_fallback([](const RecordedRequest& req) {
    if (req.path.starts_with("/api/")) return FakeResponse::text(503, "proxy resting");
    return hosted_stream_reply(hosted_sse({R"(data: {"choices":[{"delta":{"content":"direct"}}]})", "data: [DONE]"}));
  });
  zorv::test::LogCapture log("zorv_lib::llm", spdlog::level::info);
  StreamOptions options;
  auto ok = stream_chat_with_tools_inner(client, "fw_key", "vendor/model", "sys", kHostedMessages, {}, options, 0.2F,
                                         Provider::Fireworks);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->content, "direct");
  const std::string line = "hosted chat proxy unavailable";
  const std::string text = log.text();
  ASSERT_NE(text.find(line), std::string::npos) << text;
  // The second search starts one character after the first match, so it finds the line only if it
  // was logged twice.
  EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos) << "logged once";
  ASSERT_EQ(srv.requests().size(), 2u);
  EXPECT_EQ(srv.requests()[0].path, "/api/workspaces/o1/chat/completions");
  EXPECT_EQ(srv.requests()[1].path, "/direct/fireworks/chat/completions");

  // With a blank key there is nothing to call the provider with, so the proxy's 503 comes back as
  // a server error. The total rises from two requests to three, the one more being the try at the
  // proxy.
  auto blank = stream_chat_with_tools_inner(client, "", "vendor/model", "sys", kHostedMessages, {}, options, 0.2F,
                                            Provider::Fireworks);
  ASSERT_FALSE(blank);
  ASSERT_TRUE(blank.error().is<app_error::Server>()) << blank.error().message();
  EXPECT_EQ(srv.requests().size(), 3u);
  // The bases and the rate state are set through free functions and would carry over into later
  // tests.
  set_default_bases(std::nullopt);
  usage::fireworks_rate::reset_for_testing();
}

// --- Decoding ---

// Body chunks from memory, one per step.
class HostedBytesSource final : public ChunkSource {
 public:
  explicit HostedBytesSource(std::deque<std::string> chunks) : chunks_(std::move(chunks)) {}
  // Ignores the time limit, since the data is in memory and never has to be waited for. Once the
  // queue is empty, each further call reports the end again.
  std::expected<http::BodyChunk, http::HttpError> next_chunk(std::chrono::milliseconds) override {
    if (chunks_.empty()) return http::BodyChunk{http::BodyChunk::Kind::End, {}};
    http::BodyChunk c{http::BodyChunk::Kind::Data, std::move(chunks_.front())};
    chunks_.pop_front();
    return c;
  }

 private:
  std::deque<std::string> chunks_;
};

TEST(HostedReply, AStreamReadsAsTheProviderReaderReadsIt) {
  // The events cover the reader's special cases: an em dash and a horizontal bar become " - "
  // while an en dash stays, an empty content delta is still reported, and a line without the space
  // after "data:" is skipped. The usage arrives in the same event as the finish reason.
  const std::string bytes = hosted_sse({
      R"(data: {"model":"served/model","choices":[{"delta":{"reasoning":"think\u2014hard","content":"A\u2013B\u2015C"}}]})",
      R"(data: {"choices":[{"delta":{"content":""}}]})",
      "data:{\"choices\":[{\"delta\":{\"content\":\"ignored\"}}]}",
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"read_file","arguments":"{}"}}]}}]})",
      R"(data: {"choices":[{"delta":{},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":9,"completion_tokens":3}})",
      "data: [DONE]"});
  std::deque<std::string> pieces;
  // Pieces of five bytes cut through the six-byte "data: " prefix and through the JSON, so the
  // reader must join pieces before it looks for lines. The first two pieces are "data:" and "
  // {\"mo".
  for (std::size_t at = 0; at < bytes.size(); at += 5) pieces.push_back(bytes.substr(at, 5));

  std::vector<std::string> seen;
  const OnChunk on_chunk = [&](const StreamChunk& c) { seen.push_back(c.chunk_type + ":" + c.content + "@" + c.model); };
  const MonoTime started = clock().now_mono();
  HostedBytesSource hosted_source(pieces);
  auto hosted = hosted_stream_result(hosted_source, std::string(kHostedJobId), "asked/model", kHostedTools, on_chunk, started,
                                     CancelToken::never());
  ASSERT_TRUE(hosted) << hosted.error().message();
  // The chunks carry the model that was asked for, while the result below reports the one the
  // server named.
  EXPECT_EQ(seen, (std::vector<std::string>{"reasoning:think - hard@asked/model", "content:A\u2013B - C@asked/model",
                                            "content:@asked/model"}));
  // The same pieces go through the direct provider reader, and its result is the standard for the
  // hosted one. A change to one of the readers that the other does not share shows up in the
  // comparisons below.
  HostedBytesSource direct_source(pieces);
  StreamOptions options;
  auto direct = read_event_stream(direct_source, Provider::OpenAI, "asked/model", kHostedTools, options, started);
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(hosted->content, direct->content);
  EXPECT_EQ(hosted->reasoning, direct->reasoning);
  EXPECT_EQ(hosted->response_model, direct->response_model);
  EXPECT_EQ(hosted->response_model, "served/model");
  ASSERT_EQ(hosted->tool_calls.size(), 1u);
  EXPECT_EQ(hosted->tool_calls[0].name, direct->tool_calls[0].name);
  EXPECT_EQ(hosted->input_tokens, 9u);
  EXPECT_EQ(hosted->output_tokens, direct->output_tokens);
  EXPECT_EQ(hosted->hosted_job_id, std::string(kHostedJobId));
  EXPECT_TRUE(hosted->thinking_blocks.empty());

  // A tool call in a reply that never completed.
  HostedBytesSource cut({hosted_sse({R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"read_file","arguments":"{"}}]}}]})",
                        R"(data: {"choices":[{"delta":{},"finish_reason":"length"}]})"})});
  auto broken = hosted_stream_result(cut, std::nullopt, "m", kHostedTools, {}, started, CancelToken::never());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().get<app_error::Stream>()->text,
            "The response ended before its actions were ready. Please try again.");
}

TEST(HostedReply, PlainReplies) {
  struct Case {
    const char* name;
    std::string body;
    std::string content;  // or
    const char* error;    // "empty", "json"
    std::vector<std::string> deltas;
    std::size_t calls = 0;
    std::uint32_t prompt_tokens = 0;
  };
  // Two calls with defects: the first has a trailing comma in its arguments, which is repaired to
  // {"p":1}. The second has neither an id nor arguments, and gets an empty id and an empty object.
  const std::string call =
      R"("tool_calls":[{"id":"c1","function":{"name":"read_file","arguments":"{\"p\":1,}"}},{"function":{}}])";
  // White space counts as content only beside tool calls, where it is kept and streamed; alone it
  // makes the reply empty. Null content beside tool calls gives no delta at all, and a negative
  // token count is read as zero.
  const Case cases[] = {
      {"content and usage", R"({"choices":[{"message":{"content":"a\u2014b"}}],"usage":{"prompt_tokens":7,"completion_tokens":2}})",
       "a - b", nullptr, {"content:a - b"}, 0, 7},
      {"null content with tool calls", R"({"choices":[{"message":{"content":null,)" + call + "}}]}", "", nullptr, {}, 2},
      {"spaces with tool calls", R"({"choices":[{"message":{"content":"  ",)" + call + "}}]}", "  ", nullptr,
       {"content:  "}, 2},
      {"spaces alone", R"({"choices":[{"message":{"content":"  "}}]})", "", "empty", {}},
      {"no usage, a negative count", R"({"choices":[{"message":{"content":"x"}}],"usage":{"prompt_tokens":-1}})", "x",
       nullptr, {"content:x"}, 0, 0},
      {"not JSON", "<html>", "", "json", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> deltas;
    auto r = hosted_json_result(c.body, "asked", clock().now_mono(), std::string(kHostedJobId),
                                [&](const StreamChunk& ch) { deltas.push_back(ch.chunk_type + ":" + ch.content); });
    // Checked before the split into success and error, so the failing rows also show that nothing
    // was streamed ahead of the error.
    EXPECT_EQ(deltas, c.deltas);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(std::string_view(c.error) == "empty" ? r.error().is<app_error::EmptyResponse>()
                                                        : r.error().is<app_error::Json>())
          << r.error().message();
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->content, c.content);
    EXPECT_EQ(r->tool_calls.size(), c.calls);
    if (c.calls) {
      EXPECT_EQ(r->tool_calls[0].arguments.value(), Json::parse(R"({"p":1})")) << "repaired";
      EXPECT_EQ(r->tool_calls[1].id, "");
      EXPECT_EQ(r->tool_calls[1].arguments.value(), Json::object());
    }
    EXPECT_EQ(r->input_tokens, c.prompt_tokens);
    EXPECT_EQ(r->model, "asked");
    EXPECT_EQ(r->hosted_job_id, std::string(kHostedJobId));
    EXPECT_TRUE(r->first_byte_ms.has_value());
  }
}

TEST(HostedReply, JobIdHeader) {
  const std::string good(kHostedJobId);
  std::string upper = good;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The loop also raised the prefix. Putting "chat:" back leaves the upper-case hex digits as the
  // only difference from a good id.
  upper.replace(0, 5, "chat:");
  std::string unhyphenated = good;
  // Position 13 is the first hyphen: five characters of prefix, then eight hex digits. The "0"
  // added at the end keeps the length the same, so a check of the length alone would not notice
  // the change.
  unhyphenated.erase(13, 1);
  unhyphenated += "0";
  struct Case {
    http::Headers headers;
    bool kept;
  };
  // The header name is matched without regard to case, but the value is strict. A header given
  // twice is refused even when both values are equal, and so are one character too many and
  // another prefix.
  const Case cases[] = {
      {{{"X-Zorv-Chat-Job-Id", good}}, true},
      {{{"x-zorv-chat-job-id", upper}}, false},
      {{{"x-zorv-chat-job-id", unhyphenated}}, false},
      {{{"x-zorv-chat-job-id", good}, {"x-zorv-chat-job-id", good}}, false},
      {{{"x-zorv-chat-job-id", good + "a"}}, false},
      {{{"x-zorv-chat-job-id", "job:" + good.substr(4)}}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? "none" : c.headers[0].value);
    EXPECT_EQ(reported_hosted_job_id(c.headers).has_value(), c.kept);
  }
  // The media type is compared without regard to case and its parameters are ignored. A control
  // character in the value or a missing header means that the reply is not read as a stream.
  EXPECT_TRUE(hosted_is_event_stream({{"content-type", "TEXT/EVENT-STREAM;charset=UTF-8"}}));
  EXPECT_FALSE(hosted_is_event_stream({{"Content-Type", "application/json"}}));
  EXPECT_FALSE(hosted_is_event_stream({{"Content-Type", "text/event-stream\x01"}}));
  EXPECT_FALSE(hosted_is_event_stream({}));
}

}  // namespace
}  // namespace zorv::llm
