// Detached Look receipts: the receipt texts, the message ids, the origin, and the post with its
// event through the hooks (a changed account posts nothing).
#include "agent/detached_look.hpp"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/turn_memory_hooks.hpp"
#include "orchestrator/tool_result.hpp"
#include "store/account_boundary.hpp"
#include "support/log_capture.hpp"

namespace zorv::agent::detached_look {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kFinished = "The paid Look render finished after you stopped waiting. ";
constexpr std::string_view kNoOutput =
    "The paid Look render finished after you stopped waiting, but it did not report a saved "
    "output. ";

struct ReceiptCase {
  const char* name;
  std::string display;
  bool is_error;
  Receipt want;
};

TEST(DetachedLookReceipt, Texts) {
  const std::string long_text(700, 'z');
  const std::vector<ReceiptCase> cases = {
      {"one_output", R"({"saved":["looks/a.png"]})", false,
       {std::string(kFinished) + "Saved 1 output to Project Assets: looks/a.png.", true}},
      {"two_outputs", R"({"saved":["a.png","b.png"],"status":"done"})", false,
       {std::string(kFinished) + "Saved 2 outputs to Project Assets: a.png, b.png.", true}},
      {"partial", R"({"saved":["a.png"],"status":"partial"})", false,
       {std::string(kFinished) +
            "Saved 1 output to Project Assets: a.png. The run ended early; do not retry the listed outputs.",
        true}},
      {"unusable_entries_only", R"({"saved":["  ","\n",3,{"p":"x"},null]})", false,
       {std::string(kNoOutput) + R"({"saved":["  ","\n",3,{"p":"x"},null]})", false}},
      {"unusable_entries_skipped", R"({"saved":[" a.png ",7,""]})", false,
       {std::string(kFinished) + "Saved 1 output to Project Assets:  a.png .", true}},
      {"error_with_saved_array", R"({"saved":["a.png"]})", true,
       {std::string(kNoOutput) + R"({"saved":["a.png"]})", false}},
      {"line_breaks_and_backticks", "{\"saved\":[\"dir\\nname`x`\\r.png\"]}", false,
       {std::string(kFinished) + "Saved 1 output to Project Assets: dir name x  .png.", true}},
      {"saved_not_an_array", R"({"saved":"a.png"})", false,
       {std::string(kNoOutput) + R"({"saved":"a.png"})", false}},
      {"not_json", "render failed: quota", false,
       {std::string(kNoOutput) + "render failed: quota", false}},
      {"long_summary", long_text, false,
       {std::string(kNoOutput) + std::string(600, 'z') + "…", false}},
  };
  for (const auto& c : cases) EXPECT_EQ(detached_look_receipt(c.display, c.is_error), c.want) << c.name;
}

TEST(DetachedLookOrigin, MessageIds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(32, 'a'), std::string(32, 'a')},
      {std::string(33, 'a'), std::string(23, 'a') + "-f9680f0c"},
      {"call_01-X", "call_01-X"},
      {"call.1", "call1-2945fb5c"},
      {"", "tool-811c9dc5"},
      {"call_😀x", "call_x-b29c4fbd"},
  };
  for (const auto& [tool_call, part] : cases) {
    DetachedLookOrigin o{.response_id = "resp-1", .tool_call_id = tool_call};
    EXPECT_EQ(o.terminal_message_id(), "resp-1-look-" + part + "-terminal") << tool_call;
  }
}

TEST(DetachedLookOrigin, FromTheTurnRequest) {
  const Json fields = {{"org_id", " o1 "}, {"workspace_id", "p1"}, {"thread_id", "t1\n"},
                       {"response_id", "r1"}, {"other", 3}};
  auto o = DetachedLookOrigin::from_turn(fields, " req ", "call 1");
  ASSERT_TRUE(o);
  EXPECT_EQ(*o, (DetachedLookOrigin{"o1", "p1", "t1", "r1", " req ", "call 1"}));
  EXPECT_EQ(o->to_json(), Json::parse(R"({"orgId":"o1","contextId":"p1","threadId":"t1",
                                           "responseId":"r1","requestId":" req ","toolCallId":"call 1"})"));
  for (const char* missing : {"org_id", "workspace_id", "thread_id", "response_id"}) {
    Json f = fields;
    f.erase(missing);
    EXPECT_FALSE(DetachedLookOrigin::from_turn(f, "r", "c")) << missing;
    f[missing] = "   ";
    EXPECT_FALSE(DetachedLookOrigin::from_turn(f, "r", "c")) << missing;
    f[missing] = 5;
    EXPECT_FALSE(DetachedLookOrigin::from_turn(f, "r", "c")) << missing;
  }
  EXPECT_FALSE(DetachedLookOrigin::from_turn(Json::array(), "r", "c"));

  Json args = {{"lookId", "l1"}, {std::string(kOriginArgKey), "forged"}};
  attach_origin(args, std::nullopt);
  EXPECT_EQ(args, (Json{{"lookId", "l1"}}));
  attach_origin(args, o);
  EXPECT_EQ(args.at(std::string(kOriginArgKey)), o->to_json());
  Json not_object = "x";
  attach_origin(not_object, o);
  EXPECT_EQ(not_object, Json("x"));
}

// ---------------------------------------------------------------------------------------------
// Posting

struct Posted {
  ReceiptPost post;
  std::string org;
  bool evidence;
};

class PersistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    account_boundary::set_generation_for_testing(5);
    TurnMemoryHooks hooks;
    hooks.post_message_inner = [this](const ReceiptPost& post, std::string_view org,
                                      bool evidence) -> std::expected<Json, AppError> {
      std::lock_guard lock(mu_);
      posts_.push_back({post, std::string(org), evidence});
      if (fail_post_) return std::unexpected(AppError::config("thread gone"));
      return Json{{"id", post.id}, {"content", post.content}};
    };
    hooks.emit_event = [this](std::string_view name, const Json& payload) {
      std::lock_guard lock(mu_);
      events_.emplace_back(std::string(name), payload);
      return true;
    };
    previous_ = set_turn_memory_hooks(std::move(hooks));
  }
  void TearDown() override { set_turn_memory_hooks(std::move(previous_)); }

  DetachedLookOrigin origin() const {
    return {"o1", "p1", "t1", "resp-1", "req-1", "call_1"};
  }

  std::mutex mu_;
  bool fail_post_ = false;
  std::vector<Posted> posts_;
  std::vector<std::pair<std::string, Json>> events_;
  TurnMemoryHooks previous_;
};

TEST_F(PersistTest, PostsTheRedactedReceiptAndAnnouncesIt) {
  const std::string wrapped = orchestrator::wrap_tool_result(
      "zorv-design", "upstream said: Authorization: Bearer abcdefghijklmnopqrstu");
  persist_detached_look_terminal(origin(), wrapped, true, std::string("model-x"), 5);
  ASSERT_EQ(posts_.size(), 1u);
  const auto& p = posts_[0];
  EXPECT_EQ(p.org, "o1");
  EXPECT_FALSE(p.evidence);
  EXPECT_EQ(p.post, (ReceiptPost{.project_id = "p1",
                                 .thread_id = "t1",
                                 .role = "assistant",
                                 .content = std::string(kNoOutput) +
                                            "upstream said: Authorization: Bearer [REDACTED]",
                                 .model = "model-x",
                                 .id = "resp-1-look-call_1-terminal"}));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].first, "zorv://detached-look-terminal");
  EXPECT_EQ(events_[0].second,
            (Json{{"orgId", "o1"}, {"accountGeneration", 5}, {"contextId", "p1"},
                  {"threadId", "t1"}, {"requestId", "req-1"}, {"toolCallId", "call_1"},
                  {"message", Json{{"id", "resp-1-look-call_1-terminal"}, {"content", p.post.content}}}}));
  EXPECT_EQ(account_boundary::active_writes_for_testing(), 0u);

  posts_.clear();
  events_.clear();
  persist_detached_look_terminal(origin(), R"({"saved":["a.png"]})", false, std::nullopt, 5);
  ASSERT_EQ(posts_.size(), 1u);
  EXPECT_TRUE(posts_[0].evidence);
  EXPECT_FALSE(posts_[0].post.model);
  EXPECT_EQ(events_.size(), 1u);
}

TEST_F(PersistTest, AChangedAccountPostsAndEmitsNothing) {
  test::LogCapture log("zorv_lib::orchestrator", spdlog::level::info);
  account_boundary::set_generation_for_testing(6);
  persist_detached_look_terminal(origin(), R"({"saved":["a.png"]})", false, std::nullopt, 5);
  EXPECT_TRUE(posts_.empty());
  EXPECT_TRUE(events_.empty());
  EXPECT_NE(log.text().find("discarded detached Look receipt req-1 because its account changed"),
            std::string::npos);
}

TEST_F(PersistTest, AFailedPostIsLoggedAndNotAnnounced) {
  test::LogCapture log("zorv_lib::orchestrator", spdlog::level::warn);
  fail_post_ = true;
  persist_detached_look_terminal(origin(), R"({"saved":["a.png"]})", false, std::nullopt, 5);
  EXPECT_EQ(posts_.size(), 1u);
  EXPECT_TRUE(events_.empty());
  EXPECT_NE(log.text().find("could not persist detached Look receipt req-1: "), std::string::npos);
  EXPECT_NE(log.text().find("thread gone"), std::string::npos);
  EXPECT_EQ(account_boundary::active_writes_for_testing(), 0u);
}

TEST(DetachedLookHooks, TheStandInsAnswerNotInstalledAndEmitNothingWithoutAHandle) {
  const TurnMemoryHooks d = default_turn_memory_hooks();
  auto lesson = d.record_lesson("c1", "l1", "do", "text");
  ASSERT_FALSE(lesson.has_value());
  EXPECT_EQ(lesson.error().message(), kLessonStoreNotInstalled);
  auto posted = d.post_message_inner(ReceiptPost{}, "o1", false);
  ASSERT_FALSE(posted.has_value());
  EXPECT_EQ(posted.error().message(), kThreadStoreNotInstalled);
  EXPECT_FALSE(d.emit_event("zorv://detached-look-terminal", Json::object()));
}

}  // namespace
}  // namespace zorv::agent::detached_look
