// Dropped-span summaries: the renderings, the state card, the per-scope summary files and their
// reuse, the summariser call (its limit of 30 seconds on the fake clock, its ledger line), and the
// per-round fitting that puts summary and state card back with their notices.
#include "orchestrator/dropped_summaries.hpp"

#include <atomic>
#include <chrono>
#include <regex>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock_wait.hpp"
#include "hooks/turn_hook_context.hpp"
#include "llm/stream.hpp"
#include "orchestrator/context_window.hpp"
#include "orchestrator/orchestrator.hpp"
#include "orchestrator/round_guidance.hpp"
#include "orchestrator/turn_test_util.hpp"
#include "store/account_boundary.hpp"
#include "support/file_bytes.hpp"

namespace zorv::orchestrator {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using turn_test::assistant_msg;
using turn_test::history_message;
using turn_test::user_msg;

// Reads in binary mode so that checks on newlines see the bytes as stored. A file that does not
// exist gives an empty string, not an error.
std::string slurp_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SummarizeText, CutsByCharacters) {
  const std::string e = "é";  // two bytes
  // The limit applies to the kept characters, and the ellipsis comes on top: "abcd" with a limit
  // of 3 becomes four characters. Text exactly at the limit gets no ellipsis.
  EXPECT_EQ(summarize_text("abc", 3), "abc");
  EXPECT_EQ(summarize_text("abcd", 3), "abc…");
  EXPECT_EQ(summarize_text(e + e + e, 3), e + e + e) << "bytes are not characters";
  EXPECT_EQ(summarize_text(e + e + e + e, 3), e + e + e + "…");
}

TEST(PushCappedLine, LineAndSpanLimits) {
  std::string text;
  push_capped_line(text, std::string(500, 'a'));
  EXPECT_EQ(text, std::string(500, 'a')) << "500 characters are kept whole";
  // The text is emptied first because a line pushed onto non-empty text is preceded by a newline,
  // which would spoil the exact comparison.
  text.clear();
  push_capped_line(text, std::string(501, 'a'));
  EXPECT_EQ(text, std::string(500, 'a') + "…");

  // Near the 24,000-byte cap: a line that would pass it is skipped, a shorter later one fits.
  text = std::string(23000, 'x');
  // The line has 1,000 characters and is cut to 500: 499 b's and one c. The ellipsis adds three
  // bytes, which gives 503, and the newline before the line makes the total 23,504.
  push_capped_line(text, std::string(499, 'b') + std::string(499, 'c') + "dd");  // cut to 503 bytes
  EXPECT_EQ(text.size(), 23000U + 1 + 503);
  // A line that does not fit leaves the text untouched and does not close the span, so the shorter
  // line after it is still added: 23,504 + 1 + 495 = 24,000.
  push_capped_line(text, std::string(500, 'y'));
  EXPECT_EQ(text.size(), 23504U) << "24,004 bytes would pass the cap";
  push_capped_line(text, std::string(495, 'z'));
  EXPECT_EQ(text.size(), 24000U) << "exactly 24,000 (newline counted in the text) still fits";
}

TEST(RenderSpans, HistoryAndWorkingLines) {
  const std::vector<chat::Message> history = {
      history_message("user", "  look\n at   this ", {"a.png", "b.png"}),
      history_message("assistant", ""),
  };
  std::vector<const chat::Message*> refs = {&history[0], &history[1]};
  // Whitespace is squeezed, images are reduced to a count at the end of the line, and an empty
  // message still gets its line so that the turn order stays visible.
  EXPECT_EQ(render_history_span(refs), "user: look at this [2 image(s)]\nassistant: ");

  const Json unnamed = {{"id", "x"}, {"function", {{"arguments", "{}"}}}};
  const Json named = {{"id", "y"}, {"function", {{"name", "read_file"}, {"arguments", "{}"}}}};
  // The parts of a message are joined by spaces: an image leaves a marker, while empty text and
  // the audio part leave nothing. Only calls with a name are listed, so the third message has no
  // tool suffix at all. A message without a role is shown under "?".
  const std::vector<Json> working = {
      {{"role", "user"},
       {"content", Json::array({{{"type", "text"}, {"text", " see\tthis "}},
                                {{"type", "image_url"}, {"image_url", {{"url", "data:x"}}}},
                                {{"type", "text"}, {"text", ""}},
                                {{"type", "audio"}}})}},
      {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", Json::array({unnamed, named})}},
      {{"role", "assistant"}, {"content", "hm"}, {"tool_calls", Json::array({unnamed})}},
      {{"content", "no role"}},
  };
  // The two spaces in "assistant:  [called tools" are intended: one ends the role prefix before
  // the empty content, the other begins the suffix.
  EXPECT_EQ(render_working_span(working),
            "user: see this [image]\nassistant:  [called tools: read_file]\nassistant: hm\n?: no role");
}

TEST(StateCard, TextAndRequestCut) {
  // The arguments are the user's request, the number of dropped messages (5) and the tool round
  // (3). The request is squeezed to a single line before it is quoted.
  EXPECT_EQ(state_card_text(" make\n a  logo ", 5, 3),
            "[State card: context was compacted to fit the window. Original request: \"make a logo\". "
            "5 earlier working messages were dropped (the turn is at tool round 3); their content is "
            "gone unless a summary of them precedes this card. Do not re-run completed work, and ask "
            "the user to restate anything from the dropped context that you still need.]");
  const std::string card = state_card_text(std::string(1000, 'r'), 1, 1);
  // The closing quote and full stop are part of the search, so the request must end right after
  // 400 characters and the ellipsis.
  EXPECT_NE(card.find("\"" + std::string(400, 'r') + "…\"."), std::string::npos);
}

TEST(SummaryPath, SafeKeys) {
  struct Case {
    std::string key;
    std::string file;
  };
  // Letters, digits, "-" and "_" of ASCII stay, and other characters become "_". The two-byte "é"
  // gives one underscore, so replacement goes by character, not by byte. An empty key shares the
  // file of "root", and a long key is cut to 80 characters.
  const std::vector<Case> cases = {
      {"client:ab", "client_ab"}, {"root", "root"}, {"", "root"}, {"p-1_x.y", "p-1_x_y"},
      {"élan", "_lan"},           {std::string(100, 'k'), std::string(80, 'k')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(summary_file_key(c.key), c.file);
  }
  // The summary path is resolved under the current data root, so the temporary root has to be in
  // place before the path is asked for.
  zorv::test::TempRoot root;
  EXPECT_EQ(thread_summary_path("client:ab"), root.path() / "thread-summaries" / "client_ab.json");
}

class DroppedSpan : public turn_test::TurnModelTest {
 protected:
  // Without a generation argument the current one is read at the time of the call, so the summary
  // may be stored. A test that wants the write refused passes another number.
  std::optional<std::string> summarize(std::string span, std::string_view key, std::string_view kind,
                                       std::uint64_t dropped,
                                       std::optional<std::uint64_t> generation = std::nullopt) {
    return orchestrator.summarize_dropped_span(std::move(span), "mis-key", key, kind, dropped,
                                               generation.value_or(account_boundary::generation()),
                                               llm::Provider::Mistral);
  }
  // Parses the ledger as one JSON document per line. With no ledger file the result is empty, so
  // back() may be used only after a call that has written a line.
  std::vector<Json> ledger() const {
    std::vector<Json> out;
    std::istringstream lines(slurp_text(root() / "model-calls.jsonl"));
    for (std::string line; std::getline(lines, line);) out.push_back(Json::parse(line));
    return out;
  }
  Orchestrator orchestrator;
};

TEST_F(DroppedSpan, SummarisesStoresAndRecords) {
  // The blanks around the reply show the trimming: both the returned and the stored summary must
  // lack them.
  reply_with("  They settled on teal #0a8f8f.  \n");
  auto summary = summarize("user: pick a colour", "client:ab", "history", 12);
  ASSERT_TRUE(summary);
  EXPECT_EQ(*summary, "They settled on teal #0a8f8f.");
  ASSERT_EQ(model_calls(), 1U);
  const Json body = Json::parse(srv.requests()[0].body);
  EXPECT_EQ(body["messages"][0]["content"], kSummarizerPrompt);
  EXPECT_EQ(body["messages"][1], user_msg("user: pick a colour"));
  // The number is compared as text because a float 0.3 widened to double would be written as
  // 0.30000001192092896, which a comparison with a tolerance would let through.
  EXPECT_EQ(body["temperature"].dump(), "0.3");
  EXPECT_FALSE(body.contains("tools"));
  // The request carries the name the provider uses for the model, while the ledger line checked
  // below keeps the name before mapping.
  EXPECT_EQ(body["model"], llm::Provider(llm::Provider::Mistral).map_model(Orchestrator::compaction_model(llm::Provider::Mistral)));

  const std::string stored = slurp_text(root() / "thread-summaries" / "client_ab.json");
  // An ordered document keeps the keys as they stand in the file. The plain JSON type sorts them,
  // which would put "span_sha256" before "summary" and hide the written order.
  const auto doc = nlohmann::ordered_json::parse(stored);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"dropped", "kind", "summary", "span_sha256"}));
  EXPECT_EQ(doc["dropped"], 12);
  EXPECT_EQ(doc["summary"], "They settled on teal #0a8f8f.");
  EXPECT_EQ(stored.find('\n'), std::string::npos) << "compact";

  const auto lines = ledger();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0]["outcome"], "completed");
  const Json& context = lines[0]["context"];
  EXPECT_EQ(context["purpose"], "compaction");
  // The key of the summary file serves as the session id of the call, while the scope id stays
  // null.
  EXPECT_EQ(context["session_id"], "client:ab");
  EXPECT_EQ(context["requested_model"], Orchestrator::compaction_model(llm::Provider::Mistral));
  EXPECT_EQ(context["round"], 0);
  EXPECT_EQ(context["attempt"], 1);
  EXPECT_TRUE(context["scope_id"].is_null());
  EXPECT_TRUE(context["selected_model"].is_null());
}

TEST_F(DroppedSpan, ReuseNeedsKindCountAndSpan) {
  reply_with("first");
  ASSERT_EQ(summarize("user: a\nassistant: b", "p1", "history", 12), "first");
  // The model's answer changes after the first summary is stored, so a returned "first" can only
  // have come from the file.
  reply_with("second");
  struct Case {
    const char* name;
    std::string span;
    std::string_view kind;
    std::uint64_t dropped;
    const char* want;
    std::size_t calls;
  };
  // Each case after a stored "first" for (history, 12, the span); a case that calls the model
  // stores its own answer, so the reuse cases come first.
  const std::vector<Case> cases = {
      {"same kind, count and span reuse", "user: a\nassistant: b", "history", 12, "first", 1},
      {"a count of 13 does not", "user: a\nassistant: b", "history", 13, "second", 2},
  };
  // The call counts run on from case to case: the summary stored above made call 1, reuse leaves
  // the count at 1, and the new count of 13 brings it to 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summarize(c.span, "p1", c.kind, c.dropped), c.want);
    EXPECT_EQ(model_calls(), c.calls);
  }
  // Another span of the same length and count (another thread of the scope): summarised anew.
  reply_with("third");
  ASSERT_EQ(summarize("user: a\nassistant: b", "p2", "shrink", 4), "third");
  // The answer is "third" here with or without reuse, so the call count is the evidence: calls 3
  // and 4 for the two spans under "p2", then call 5 when only the kind differs from what was
  // stored last.
  EXPECT_EQ(summarize("user: c\nassistant: d", "p2", "shrink", 4), "third");
  EXPECT_EQ(model_calls(), 4U);
  EXPECT_EQ(summarize("user: c\nassistant: d", "p2", "history", 4), "third");
  EXPECT_EQ(model_calls(), 5U) << "another kind";
}

TEST_F(DroppedSpan, StoredFilesThatNeverMatch) {
  reply_with("fresh");
  const fs::path path = thread_summary_path("root");
  fs::create_directories(path.parent_path());
  // Each entry misses in its own way for a request of ("shrink", 3): a negative count, a count
  // written as a float, no span digest, a blank summary, and text that does not parse. Each must
  // lead to a new summary, not to an error.
  const std::vector<std::string> files = {
      R"({"dropped":-3,"kind":"shrink","summary":"old"})",
      R"({"dropped":3.0,"kind":"shrink","summary":"old"})",
      R"({"dropped":3,"kind":"shrink","summary":"old"})",  // an older file: no span digest
      R"({"dropped":3,"kind":"shrink","summary":"  "})",
      "not json",
  };
  std::size_t calls = 0;
  for (const auto& file : files) {
    SCOPED_TRACE(file);
    // The file has to be written again in each round, because the call before it replaced the
    // content with a valid "fresh" record that would match and be reused.
    zorv::test::spit(path, file);
    EXPECT_EQ(summarize("tool: x", "root", "shrink", 3), "fresh");
    EXPECT_EQ(model_calls(), ++calls);
  }
}

TEST_F(DroppedSpan, NothingToSummariseOrNothingUsable) {
  reply_with("never");
  EXPECT_FALSE(summarize("user: a", "root", "history", 0)) << "dropped 0";
  EXPECT_FALSE(summarize(" \n\t", "root", "history", 2)) << "blank span";
  // A zero count and a blank span are both turned away before the model is asked, so they cost
  // nothing.
  EXPECT_EQ(model_calls(), 0U);

  // A reply of whitespace is empty after trimming and counts as no summary. The folder is checked
  // as well, since it must not be created for a result that is not stored.
  reply_with(" \n ");
  EXPECT_FALSE(summarize("user: a", "root", "history", 2)) << "a blank reply";
  EXPECT_FALSE(fs::exists(root() / "thread-summaries")) << "nothing written";

  srv.set_fallback([](const zorv::test::RecordedRequest&) { return zorv::test::FakeResponse::text(400, "bad"); });
  EXPECT_FALSE(summarize("user: a", "root", "history", 2)) << "a refused call";
  EXPECT_EQ(ledger().back()["outcome"], "failed");
}

TEST_F(DroppedSpan, RefusedAccountWriteUsesTheSummaryWithoutStoringIt) {
  reply_with("kept for the turn");
  // Any number other than the current generation makes the account refuse the write. The summary
  // has been paid for by then, so the turn still gets it and only the file is missing.
  const std::uint64_t stale = account_boundary::generation() + 7;
  EXPECT_EQ(summarize("user: a", "root", "history", 2, stale), "kept for the turn");
  EXPECT_FALSE(fs::exists(thread_summary_path("root")));
}

TEST_F(DroppedSpan, ThirtySecondLimitEndsTheTransfer) {
  // Ticks of 200 ms: the 45-s stall bound (90 ticks) would take 18 s, so only the limit can end
  // the call within the bound checked below.
  llm::set_head_wait_tick_for_testing(200ms);
  zorv::test::FakeResponse stalled = zorv::test::FakeResponse::text(200, turn_test::sse_reply("late"));
  // The server takes the request but holds back even the headers, so the call is still waiting for
  // the response head when the limit is reached.
  stalled.stall_before_headers = zorv::test::kForever;
  srv.set_fallback([stalled](const zorv::test::RecordedRequest&) { return stalled; });
  std::atomic<bool> returned{false};
  std::thread clock_mover([&] {
    // The clock may move only once the request has arrived. If it moved earlier, the 29 seconds
    // could pass before the call had started to count its own 30.
    ASSERT_TRUE(srv.wait_for_requests(1, 10s));
    fake_->advance(29s);
    clock_moved();
    std::this_thread::sleep_for(500ms);  // two ticks and more
    EXPECT_FALSE(returned.load()) << "still waiting at 29 s";
    // One more second makes exactly 30, which must be enough to end the call.
    fake_->advance(1s);
    clock_moved();
  });
  // This is real time, unlike the fake clock that drives the limit. It separates an end by the
  // limit, well under 10 seconds, from one by the stall bound at 18.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(summarize("user: a", "root", "history", 2));
  // The flag is set as soon as the call returns and before the join, so a call that ended early is
  // seen by the check at 29 s in the other thread. It is atomic because both threads use it.
  returned = true;
  clock_mover.join();
  // The tick is a process-wide setting, so it is put back for the tests that run after this one.
  llm::set_head_wait_tick_for_testing(std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(model_calls(), 1U) << "a timed-out call is not retried";
  EXPECT_EQ(ledger().back()["outcome"], "timed_out");
  srv.stop();
}

TEST_F(DroppedSpan, RoundFittingPutsSummaryAndStateCardBack) {
  reply_with("dropped: the brief and two drafts");
  turn_test::FiringRecorder hooks;
  hooks::TurnHookContext ctx("req-9", Json::object());
  // 12 messages of 40,000 bytes: 120,000 tokens over the 102,400 of a 128,000 window.
  std::vector<Json> working;
  for (int i = 0; i < 12; ++i)
    working.push_back(i % 2 == 0 ? user_msg(std::string(40000, 'u')) : assistant_msg(std::string(40000, 'a')));
  RoundFit fit;
  fit.system = "sys";
  fit.model = "deepseek/deepseek-v4.1-flash";
  fit.user_request = "write the brief";
  fit.round = 4;
  fit.hook_context = &ctx;
  fit.summary = SummaryCall{"mis-key", llm::Provider::Mistral, account_boundary::generation(), "p1"};
  // A third of the twelve messages is dropped: the eight that stay are 320,000 bytes, or 80,000
  // tokens, and fit. The dropped four go to the summariser, and then the summary and the state
  // card are appended.
  orchestrator.fit_working_messages(working, fit);

  // Eight kept messages and two call-and-result pairs. The summary pair takes indices 8 and 9, the
  // state card 10 and 11, so the card comes last and can refer to the summary before it.
  ASSERT_EQ(working.size(), 8U + 4);
  EXPECT_NE(working[9]["content"].get<std::string>().find(
                "[Summary of the dropped working context: dropped: the brief and two drafts]"),
            std::string::npos);
  // The first 60 characters are the fixed opening of the card and end before the quoted request.
  // The full wording is covered by the StateCard test.
  EXPECT_NE(working[11]["content"].get<std::string>().find(state_card_text("write the brief", 4, 4)
                                                               .substr(0, 60)),
            std::string::npos);
  EXPECT_TRUE(working[10]["tool_calls"][0]["id"].get<std::string>().starts_with("zorv_guidance_state_"));
  const auto firings = hooks.firings();
  ASSERT_EQ(firings.size(), 1U);
  // The last part of this id is the tool round. The 4 in "dropped" is the number of messages and
  // only happens to be equal.
  EXPECT_EQ(firings[0].payload["compaction_id"], "req-9:proactive-budget:4");
  EXPECT_EQ(firings[0].payload["dropped"], 4);
  // "kept" is the length of the list after the pairs were added: 8 + 4 = 12, not the eight
  // messages that survived the cut.
  EXPECT_EQ(firings[0].payload["kept"], 12);
  EXPECT_EQ(firings[0].payload["summary_present"], true);
}

TEST_F(DroppedSpan, CollapseNoticeAndAShrinkWithoutSummary) {
  srv.set_fallback([](const zorv::test::RecordedRequest&) { return zorv::test::FakeResponse::text(400, "no"); });
  turn_test::FiringRecorder hooks;
  hooks::TurnHookContext ctx("req-2", Json::object());
  std::vector<Json> working = {user_msg("u")};
  // Ten results hold 250,000 bytes, and the newest eight are exempt, so the two oldest are the
  // candidates. One collapse leaves about 225,000, so both go. At roughly 50,000 tokens the list
  // is then far below the window's limit and nothing is dropped, hence a single notice.
  for (int i = 0; i < 10; ++i) working.push_back(turn_test::tool_msg("t", std::string(25000, 'r')));
  RoundFit fit;
  fit.model = "deepseek/deepseek-v4.1-flash";
  fit.round = 2;
  fit.hook_context = &ctx;
  fit.summary = SummaryCall{"mis-key", llm::Provider::Mistral, account_boundary::generation(), "root"};
  orchestrator.fit_working_messages(working, fit);
  ASSERT_EQ(hooks.firings().size(), 1U);
  EXPECT_EQ(hooks.firings()[0].payload,
            (Json{{"compaction_id", "req-2:working-set-collapse:2"}, {"kind", "working-set-collapse"},
                  {"collapsed", 2}, {"summary_present", false}, {"turn_key", "req-2"}}));

  // A context-shrink after an overflow: no summary, the state card and the notice still follow.
  std::vector<Json> dropped = {user_msg("old"), assistant_msg("older")};
  std::vector<Json> kept = {user_msg("now")};
  // The caller passes the dropped and the kept messages separately, and the kept list is extended
  // in place. The summariser is refused with a 400 here, so only the state card pair is added: 1 +
  // 2 = 3.
  orchestrator.restore_dropped_context(kept, dropped, "context-shrink", "7", fit);
  ASSERT_EQ(kept.size(), 3U);
  EXPECT_TRUE(kept[1]["tool_calls"][0]["id"].get<std::string>().starts_with("zorv_guidance_state_"));
  const Json last = hooks.firings().back().payload;
  // The last part of the id is the text given by the caller, "7", and not the round in the fit,
  // which is 2.
  EXPECT_EQ(last["compaction_id"], "req-2:context-shrink:7");
  EXPECT_EQ(last["dropped"], 2);
  EXPECT_EQ(last["kept"], 3);
  EXPECT_EQ(last["summary_present"], false);
}

}  // namespace
}  // namespace zorv::orchestrator

namespace zorv::orchestrator {
namespace {

using Json = nlohmann::json;

// Loopback fakes of two providers' rules for replayed exchanges: Mistral answers 400 to a call id
// that is not nine letters and digits; Anthropic answers 400 to tool blocks without tools.
class ProviderRules : public turn_test::TurnModelTest {
 protected:
  void SetUp() override {
    TurnModelTest::SetUp();
    srv.set_fallback([](const zorv::test::RecordedRequest& r) {
      const Json body = Json::parse(r.body);
      const bool anthropic = r.path.starts_with("/anthropic");
      for (const Json& m : body["messages"]) {
        if (!anthropic) {
          // Both sides of an exchange are checked: the ids an assistant message gives to its calls
          // and the id a tool message answers to.
          std::vector<std::string> ids;
          if (m.contains("tool_call_id")) ids.push_back(m["tool_call_id"]);
          if (m.contains("tool_calls"))
            for (const Json& c : m["tool_calls"]) ids.push_back(c["id"]);
          for (const auto& id : ids) {
            if (!std::regex_match(id, std::regex("^[A-Za-z0-9]{9}$")))
              return zorv::test::FakeResponse::text(400, R"({"message":"Tool call id has to be 9 chars"})");
          }
        } else if (m["content"].is_array()) {
          for (const Json& b : m["content"]) {
            const bool tool_block = b["type"] == "tool_use" || b["type"] == "tool_result";
            // A missing tools field and an empty list are treated alike: tool blocks are refused
            // in both cases. Content that is a plain string holds no blocks and passes.
            if (tool_block && (!body.contains("tools") || body["tools"].empty()))
              return zorv::test::FakeResponse::text(400, R"({"error":{"message":"tools must be defined"}})");
          }
        }
      }
      std::string events;
      if (anthropic) {
        // A minimal reply stream: message start, one text block that opens, grows and closes, then
        // message stop. The event name is a constant "x", so the type inside the data is what
        // tells the events apart.
        for (const char* e : {R"({"type":"message_start","message":{"model":"m","usage":{"input_tokens":1}}})",
                              R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
                              R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"accepted"}})",
                              R"({"type":"content_block_stop","index":0})", R"({"type":"message_stop"})"})
          events += std::string("event: x\ndata: ") + e + "\n\n";
      } else {
        events = turn_test::sse_reply("accepted");
      }
      auto answer = zorv::test::FakeResponse::text(200, events);
      answer.content_type = "text/event-stream";
      return answer;
    });
  }
};

TEST_F(ProviderRules, AnElidedConversationIsAccepted) {
  std::vector<chat::Message> history;
  for (int i = 0; i < 8; ++i)
    history.push_back(turn_test::history_message(i % 2 == 0 ? "user" : "assistant", std::string(20000, 'h')));
  hooks::TurnHookContext ctx("req-p", Json::object());
  ctx.push_guidance("hook says hi");
  // Eight messages of 20,000 bytes leave a head of two and a tail of one, so five are elided. The
  // list thus holds an elision pair and a summary pair, and draining the queued hook text adds a
  // guidance pair.
  auto list = Orchestrator::build_messages_inner(history, "continue", {}, &ctx, std::string("summary"), std::nullopt);
  ASSERT_TRUE(list);
  drain_guidance_as_tool_pairs(ctx, *list);
  const Orchestrator orchestrator;
  struct Case {
    llm::Provider provider;
    const char* model;
  };
  for (const Case c : {Case{llm::Provider::Mistral, "mistral/large"},
                       Case{llm::Provider::Anthropic, "anthropic/claude-opus-4.8"}}) {
    SCOPED_TRACE(c.model);
    // The call passes no tools although the list holds tool exchanges, and the ids made for the
    // notes start with "zorv_guidance_", which does not fit nine letters and digits. The same list
    // goes to both providers, so the request has to be adapted to each on the way out.
    auto reply = llm::chat(orchestrator.llm(), "k", c.model, "sys", *list, 0.5F, c.provider);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->content, "accepted");
  }
}

}  // namespace
}  // namespace zorv::orchestrator

namespace zorv::orchestrator {
namespace {

using Json = nlohmann::json;

class CompactedHistory : public turn_test::TurnModelTest {};

TEST_F(CompactedHistory, ElidedMessagesAreSummarisedOnceAndReused) {
  reply_with("the middle of the thread");
  std::vector<chat::Message> history;
  for (int i = 0; i < 16; ++i)
    history.push_back(turn_test::history_message(i % 2 == 0 ? "user" : "assistant", std::string(10000, 'm')));
  const Orchestrator orchestrator;
  const SummaryCall call{"mis-key", llm::Provider::Mistral, account_boundary::generation(), "p7"};
  const std::optional<std::string> scope("p7");
  auto list = orchestrator.build_messages_compacted(history, "next", {}, nullptr, scope, call);
  ASSERT_TRUE(list);
  ASSERT_EQ(model_calls(), 1U);
  // Head 2 (20,000), then 4 of the newest (40,000): 10 elided.
  EXPECT_NE(Json::parse(srv.requests()[0].body)["messages"][1]["content"].get<std::string>().find("user: mmm"),
            std::string::npos);
  // Indices 0 and 1 are the head, 2 and 3 the elision note, so the summary text is the result at
  // index 5.
  EXPECT_NE((*list)[5]["content"].get<std::string>().find("[Summary of the 10 elided turns: the middle of the thread]"),
            std::string::npos);
  // The new user message is not part of the history, so changing it from "next" to "again" leaves
  // the elided span as it was, and the stored summary is used.
  ASSERT_TRUE(orchestrator.build_messages_compacted(history, "again", {}, nullptr, scope, call));
  EXPECT_EQ(model_calls(), 1U) << "the same span is summarised once";
  // Index 3 lies inside the elided middle (2 to 11). The head and the four newest messages stay
  // the same, but the count and the text of the span change, so the stored summary no longer
  // matches.
  history.insert(history.begin() + 3, turn_test::history_message("user", "one more"));
  ASSERT_TRUE(orchestrator.build_messages_compacted(history, "again", {}, nullptr, scope, call));
  EXPECT_EQ(model_calls(), 2U) << "11 elided now";
}

}  // namespace
}  // namespace zorv::orchestrator
