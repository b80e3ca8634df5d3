// The hooks settings commands through `zorv invoke` against a running instance: a list holding a
// catch-all event and action is saved and listed as written back, an argument that does not read
// or names an event this program does not know is refused with the file unchanged, and firing
// rows come back newest first. Then the hooks guide taken at its word: one hook saved for every
// event it lists, each action type it lists put where its effect shows, and chat turns against a
// scripted model on loopback that fire them all.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/executable_fixture.hpp"
#include "hooks/hook_records.hpp"
#include "support/fake_http.hpp"
#include "support/file_bytes.hpp"
#include "web/docs_index.hpp"

namespace zorv::app::hooks_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

class HooksEndToEnd : public test::ExecutableTest {};

TEST_F(HooksEndToEnd, SaveListAndRecentFirings) {
  start_instance();
  const Json list = {{"hooks",
                      {{{"event", "turn.completed"}, {"action", {{"type", "count"}}}, {"scope", "p-7"}},
                       {{"event", "Unknown"}, {"action", {{"type", "unknown"}, {"cmd", "rm"}}}}}}};
  auto r = zorv({"invoke", "hooks_save_cmd", list.dump()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  r = zorv({"invoke", "hooks_list_cmd"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Json::parse(r.out),
            Json::parse(R"({"hooks":[{"event":"turn.completed","action":{"type":"count"},"enabled":true,"scope":"p-7","filter":null},)"
                        R"({"event":"Unknown","action":{"type":"unknown"},"enabled":true,"scope":null,"filter":null}],)"
                        R"("warning":null,"counts":{}})"));

  const fs::path file = root_ / "hooks.json";
  const std::string before = test::slurp(file);
  r = zorv({"invoke", "hooks_save_cmd", R"({"hooks":[{"event":"turn.started","action":{"type":"webhook"}}]})"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.out.find("missing field `url`"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(test::slurp(file), before);
  r = zorv({"invoke", "hooks_save_cmd", R"({"hooks":[{"event":"turn.exploded","action":{"type":"log"}}]})"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.out.find("turn.exploded"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("turn.started, turn.completed"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(test::slurp(file), before);

  fs::create_directories(root_ / "hooks");
  test::spit(root_ / "hooks" / "hooks.log.jsonl",
             R"({"ts":"2026-12-28T10:00:00+00:00","event":"turn.completed","action":"count","status":"ok"})"
             "\n\nnot json\n"
             R"({"ts":"2026-12-28T10:00:01.500+00:00","event":"tool.before","action":"log","status":"skipped"})"
             "\n");
  r = zorv({"invoke", "hooks_recent_cmd", R"({"limit":5})"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const Json rows = Json::parse(r.out);
  ASSERT_EQ(rows.size(), 2u) << r.out;
  EXPECT_EQ(rows[0]["event"], "tool.before");
  EXPECT_EQ(rows[1]["event"], "turn.completed");
}


// ---- every name of the hooks guide, fired

using test::BodyPiece;
using test::FakeHttpServer;
using test::FakeResponse;
using test::RecordedRequest;

constexpr const char* kKey = "sk-or-live-0000000000000000";
constexpr const char* kTool = "mcp__zorv-media__list_skills";
constexpr const char* kGuidance = "Name each skill exactly as listed.";
// The user message of the turn whose model calls fail.
constexpr const char* kTroubled = "Summarise what we settled so far.";

// The names of one section of the hooks guide: the code span that opens each "- " item.
std::vector<std::string> guide_list(std::string_view heading) {
  std::vector<std::string> names;
  for (const auto& entry : docs_index::shipped_entries()) {
    if (entry.source != "docs/ai-harness/HOOKS.md" || entry.heading != heading) continue;
    for (std::size_t at = 0; at < entry.body.size();) {
      const std::size_t end = std::min(entry.body.find('\n', at), entry.body.size());
      const std::string_view line = std::string_view(entry.body).substr(at, end - at);
      if (line.starts_with("- `")) {
        const std::size_t close = line.find('`', 3);
        if (close != std::string_view::npos) names.emplace_back(line.substr(3, close - 3));
      }
      at = end + 1;
    }
  }
  return names;
}

std::string section(std::string_view heading) {
  for (const auto& entry : docs_index::shipped_entries())
    if (entry.source == "docs/ai-harness/HOOKS.md" && entry.heading == heading) return entry.body;
  return {};
}

std::string sse(const Json& chunk) { return "data: " + chunk.dump() + "\n\n"; }

FakeResponse streamed_text(const std::string& text) {
  FakeResponse r;
  r.content_type = "text/event-stream";
  r.body.push_back(BodyPiece{sse({{"choices", {{{"delta", {{"content", text}}}}}}})});
  r.body.push_back(BodyPiece{sse({{"choices", {{{"delta", Json::object()}, {"finish_reason", "stop"}}}}})});
  r.body.push_back(BodyPiece{"data: [DONE]\n\n"});
  return r;
}

FakeResponse refusal(const std::string& message) {
  FakeResponse r = FakeResponse::text(400, Json{{"error", {{"message", message}, {"code", 400}}}}.dump());
  r.content_type = "application/json";
  return r;
}

class HooksGuideEndToEnd : public test::ExecutableTest {
 protected:
  void SetUp() override {
    ExecutableTest::SetUp();
    if (IsSkipped()) return;
    srv_.set_fallback([this](const RecordedRequest& req) { return model(req); });
    listener_.set_fallback([](const RecordedRequest&) { return FakeResponse::text(200, "ok"); });
  }

  // The scripted model. A call that offers no tools (a summary of dropped context, the learning
  // after a turn) gets a short text. The plain turn calls the skills tool while no result came
  // back, then answers. The troubled turn's first call overflows the context and every later
  // one is refused outright.
  FakeResponse model(const RecordedRequest& req) {
    if (req.method == "GET") {
      FakeResponse r = FakeResponse::text(200, R"({"data":[]})");
      r.content_type = "application/json";
      return r;
    }
    const Json body = Json::parse(req.body, nullptr, false);
    bool offered = false, answered = false, troubled = false;
    for (const auto& t : body.value("tools", Json::array())) offered = offered || t["function"]["name"] == kTool;
    for (const auto& m : body.value("messages", Json::array())) {
      answered = answered || m["role"] == "tool";
      troubled = troubled || (m["role"] == "user" && m["content"].is_string() &&
                              m["content"].get<std::string>().find(kTroubled) != std::string::npos);
    }
    if (!body.contains("tools")) return streamed_text("Earlier: greetings only.");
    if (troubled) {
      return troubled_calls_++ == 0
                 ? refusal("This model's maximum context length is 8192 tokens. Please reduce the length of the messages.")
                 : refusal("Unsupported value: 'temperature' is not supported with this model.");
    }
    if (!offered || answered) return streamed_text("Done.");
    FakeResponse r;
    r.content_type = "text/event-stream";
    r.body.push_back(BodyPiece{sse({{"choices", {{{"delta", {{"tool_calls", {{{"index", 0}, {"id", "call_1"},
        {"type", "function"}, {"function", {{"name", kTool}, {"arguments", "{}"}}}}}}}}}}}})});
    r.body.push_back(BodyPiece{sse({{"choices", {{{"delta", Json::object()}, {"finish_reason", "tool_calls"}}}}})});
    r.body.push_back(BodyPiece{"data: [DONE]\n\n"});
    return r;
  }

  void arrange() {
    Json settings = invoke_ok("get_settings");
    settings["ai_provider"] = "openrouter";
    settings["provider_base_urls"] = {{"openrouter", srv_.url("/api/v1")}};
    test::spit(root_ / "settings.json", settings.dump(2));
    start_instance();
    invoke_ok("test_provider_key_cmd",
              {{"provider", "openrouter"}, {"key", kKey}, {"expectedAccountGeneration", invoke_ok("account_generation_cmd")}});
    const Json project = invoke_ok("create_project", {{"title", "Chairs"}});
    request_ = {{"workspace_id", project.at("id")}, {"project_created_at", project.at("created_at")},
                {"org_id", project.at("org_id")}, {"turn_kind", "user"}, {"images", Json::array()},
                {"model", "openai/gpt-6"}, {"api_key", ""}, {"history", Json::array()}, {"auto_route", false},
                {"enable_planning", false}, {"thread_id", "general"}};
  }
  process::Result turn(const std::string& message, const std::string& id, Json history = Json::array()) {
    Json r = request_;
    r["message"] = message;
    r["user_request"] = message;
    r["request_id"] = id;
    r["history"] = std::move(history);
    return zorv({"invoke", "--events", "chat_stream", Json{{"request", r}}.dump()}, 120s);
  }
  // The chat-turn requests the model was sent (those that offer tools), in order.
  std::vector<Json> turn_calls() const {
    std::vector<Json> out;
    for (const RecordedRequest& r : srv_.requests()) {
      if (r.method != "POST") continue;
      Json body = Json::parse(r.body, nullptr, false);
      if (body.is_object() && body.contains("tools")) out.push_back(std::move(body));
    }
    return out;
  }
  static std::vector<Json> events_of(const std::string& err) {
    std::vector<Json> out;
    for (std::size_t at = 0; at < err.size();) {
      const std::size_t end = std::min(err.find('\n', at), err.size());
      Json line = Json::parse(err.substr(at, end - at), nullptr, false);
      if (line.is_object() && line.contains("event")) out.push_back(std::move(line));
      at = end + 1;
    }
    return out;
  }

  FakeHttpServer srv_;
  FakeHttpServer listener_;  // the webhook's loopback receiver
  std::atomic<int> troubled_calls_{0};
  Json request_;
};

// The plain turn (a tool round and an answer) fires turn.started, tool.before, tool.after,
// turn.security_screen and turn.completed. The other three need a model call that fails, so a
// second turn carries ten earlier messages and its first call overflows the context: the
// working messages are shrunk (session.compacted) and the call is tried again (turn.retried),
// which the model refuses outright, ending the turn (turn.failed).
TEST_F(HooksGuideEndToEnd, EveryEventAndActionOfTheGuideFiresInChatTurns) {
  const std::vector<std::string> events = guide_list("Event catalogue");
  const std::vector<std::string> actions = guide_list("Action whitelist");
  ASSERT_FALSE(events.empty());
  ASSERT_FALSE(actions.empty());
  for (const std::string_view known : hooks::known_event_names())
    EXPECT_NE(std::ranges::find(events, known), events.end()) << "the guide leaves out " << known;

  // The guide promises that no action stands between a tool call and its run.
  const std::string whitelist = section("Action whitelist");
  EXPECT_NE(whitelist.find("There is no action that refuses or alters a tool call."), std::string::npos) << whitelist;
  EXPECT_NE(whitelist.find("but the tool runs"), std::string::npos) << whitelist;

  arrange();

  // A counter on every event; each other action type where its effect shows.
  const std::map<std::string, std::pair<std::string, Json>> placed = {
      {"log", {"tool.before", {{"type", "log"}}}},
      {"emit_ui", {"tool.before", {{"type", "emit_ui"}}}},
      {"inject_guidance", {"tool.before", {{"type", "inject_guidance"}, {"text", kGuidance}}}},
      {"webhook", {"tool.after", {{"type", "webhook"}, {"url", listener_.url("/hook")}}}},
  };
  Json hooks = Json::array();
  std::set<std::pair<std::string, std::string>> expected;  // (event, action type) of every hook
  for (const std::string& event : events) {
    hooks.push_back({{"event", event}, {"action", {{"type", "count"}}}});
    expected.emplace(event, "count");
  }
  for (const std::string& action : actions) {
    if (action == "count") continue;
    const auto it = placed.find(action);
    if (it == placed.end()) {
      ADD_FAILURE() << "the guide lists the action `" << action << "`, which this test does not place";
      continue;
    }
    hooks.push_back({{"event", it->second.first}, {"action", it->second.second}});
    expected.emplace(it->second.first, action);
  }
  // The failing turn's events logged too, so that their rows say what fired them.
  for (const char* event : {"session.compacted", "turn.retried", "turn.failed"}) {
    hooks.push_back({{"event", event}, {"action", {{"type", "log"}}}});
    expected.emplace(event, "log");
  }
  const auto saved = zorv({"invoke", "hooks_save_cmd", Json{{"hooks", hooks}}.dump()});
  ASSERT_EQ(saved.exit_code, 0) << saved.out << saved.err;

  // The plain turn.
  const auto plain = turn("Which skills are installed?", "hooks-1");
  ASSERT_EQ(plain.exit_code, 0) << plain.out << plain.err;
  const std::vector<Json> calls = turn_calls();
  ASSERT_EQ(calls.size(), 2u);
  // The hooked tool ran, and the guidance reached the model in front of its result.
  std::string tool_message;
  for (const auto& m : calls[1]["messages"])
    if (m["role"] == "tool" && m["content"].is_string()) tool_message = m["content"];
  const std::size_t guidance = tool_message.find(kGuidance), result = tool_message.find(R"("skills":[])");
  EXPECT_NE(result, std::string::npos) << tool_message;
  EXPECT_LT(guidance, result) << tool_message;
  bool emitted = false;
  for (const Json& e : events_of(plain.err))
    emitted = emitted || (e["event"] == "zorv://hook-fired" && e["payload"]["event"] == "tool.before" &&
                          e["payload"]["payload"]["round"] == 1);
  EXPECT_TRUE(emitted) << plain.err;

  // The troubled turn.
  Json history = Json::array();
  for (int i = 0; i < 10; ++i)
    history.push_back({{"id", "h-" + std::to_string(i)}, {"role", i % 2 == 0 ? "user" : "assistant"},
                       {"content", i % 2 == 0 ? "Another chair, please." : "Here is one more chair."},
                       {"timestamp", "2026-12-28T10:00:00Z"}});
  const auto troubled = turn(kTroubled, "hooks-2", history);
  EXPECT_EQ(troubled.exit_code, 1) << troubled.out << troubled.err;
  EXPECT_EQ(troubled_calls_.load(), 2);

  // A firing row for every hook saved; the webhook's comes from its delivery thread.
  std::vector<Json> rows;
  const auto missing = [&] {
    std::set<std::pair<std::string, std::string>> left = expected;
    for (const Json& row : rows)
      if (row["status"] == "ok") left.erase({row["event"].get<std::string>(), row["action"].get<std::string>()});
    return left;
  };
  ASSERT_TRUE(testutil::eventually(
      [&] {
        rows = invoke_ok("hooks_recent_cmd", {{"limit", 200}}).get<std::vector<Json>>();
        return missing().empty();
      },
      30s))
      << "no firing row for " << [&] {
           std::string text;
           for (const auto& [event, action] : missing()) text += event + "/" + action + " ";
           return text;
         }() << "in " << Json(rows).dump();

  std::map<std::string, Json> logged;  // the newest log row of each event
  for (const Json& row : rows)
    if (row["action"] == "log" && !logged.contains(row["event"])) logged[row["event"]] = row["detail"];
  EXPECT_EQ(logged["tool.before"]["tool"], "list_skills") << logged["tool.before"];
  EXPECT_EQ(logged["session.compacted"]["kind"], "context-shrink") << logged["session.compacted"];
  EXPECT_EQ(logged["turn.retried"]["kind"], "context-shrink") << logged["turn.retried"];
  EXPECT_NE(logged["turn.failed"]["error"].dump().find("temperature"), std::string::npos) << logged["turn.failed"];

  const Json counts = invoke_ok("hooks_list_cmd")["counts"];
  for (const std::string& event : events) EXPECT_GE(counts.value(event, 0), 1) << event << " in " << counts;

  // The webhook's post: the event and the tool's payload.
  std::vector<RecordedRequest> posts = listener_.requests();
  ASSERT_EQ(posts.size(), 1u);
  const Json posted = Json::parse(posts[0].body, nullptr, false);
  EXPECT_EQ(posts[0].path, "/hook");
  EXPECT_EQ(posted["event"], "tool.after") << posts[0].body;
  EXPECT_EQ(posted["payload"]["tool"], "list_skills") << posts[0].body;
  EXPECT_EQ(posted["payload"]["status"], "done") << posts[0].body;
}

}  // namespace
}  // namespace zorv::app::hooks_e2e
