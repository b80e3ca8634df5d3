// The live socket's address, its reconnect delays and what each kind of frame means: which are
// forwarded (and how), which call for a pull, and that one parse serves all four recognisers.
#include "sync_engine/live_frames.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"

namespace zorv::ws_client {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Checks the pure parts of the live socket: building its address, drawing reconnect delays and
// judging frame texts. The rows from frame_cases drive two tests, one for classify_frame's single
// verdict and one for each recogniser alone, so a row added there must hold for both. Rows are
// judged as seen by the socket of workspace w1. The back-off tests replace the shared random
// source, so they run under a fixture that puts the old one back.
TEST(LiveWsUrl, MapsTheSchemeTrimsAndEncodesTheWorkspace) {
  struct Case {
    const char* base;
    const char* workspace;
    // Empty means that the base address is refused.
    std::optional<std::string> url;
  };
  // Outer whitespace and trailing slashes go before "/ws" is joined, so a path of "/api//" ends as
  // "/api/ws" and " / " leaves nothing to connect to. The scheme is matched in lower case only,
  // and a base without one is refused rather than given a default.
  const Case cases[] = {
      {"https://sync.example.com/", "w1", "wss://sync.example.com/ws?workspace_id=w1"},
      {"  https://sync.example.com/api//\n", "w1", "wss://sync.example.com/api/ws?workspace_id=w1"},
      {"http://127.0.0.1:8080", "w1", "ws://127.0.0.1:8080/ws?workspace_id=w1"},
      {"HTTPS://sync.example.com", "w1", std::nullopt},
      {"ftp://sync.example.com", "w1", std::nullopt},
      {"sync.example.com", "w1", std::nullopt},
      {"", "w1", std::nullopt},
      {" / ", "w1", std::nullopt},
      // An id may be a safe file name and still hold what would change the query.
      {"https://s.example", "a&b#c", "wss://s.example/ws?workspace_id=a%26b%23c"},
      {"https://s.example", "x y%?", "wss://s.example/ws?workspace_id=x%20y%25%3F"},
      {"https://s.example", "org-1_A.b~", "wss://s.example/ws?workspace_id=org-1_A.b~"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ws_url(c.base, c.workspace), c.url) << "base \"" << c.base << "\" id " << c.workspace;
}

class LiveBackoffTest : public ::testing::Test {
 protected:
  // A fixed seed makes the drawn delays the same on each run, so a failing attempt can be
  // reproduced.
  void SetUp() override { previous_ = set_random(std::make_shared<SeededRandom>(7)); }
  void TearDown() override { set_random(previous_); }
  std::shared_ptr<Random> previous_;
};

// The base doubles from 1 s to 32 s, and the next doubling, 64 s, is cut to 60 s, where it stays.
// The range is half open: the fourth attempt (n = 3, base 8 s) may wait exactly 4 s but never 8 s.
TEST_F(LiveBackoffTest, EachAttemptWaitsBetweenHalfItsBaseAndItsBase) {
  const std::chrono::milliseconds bases[] = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  // The delays are random, so each of the eight steps is sampled 200 times, with a fresh Backoff
  // starting at attempt 0 each round.
  for (int round = 0; round < 200; ++round) {
    Backoff backoff;
    for (std::uint32_t n = 0; n < std::size(bases); ++n) {
      const auto delay = backoff.next_delay();
      EXPECT_GE(delay, bases[n] / 2) << "attempt " << n;
      EXPECT_LT(delay, bases[n]) << "attempt " << n;
      EXPECT_EQ(backoff.attempt, n + 1);
    }
  }
  Backoff backoff;
  (void)backoff.next_delay();
  // Without the reset the second delay would come from the 2 s base and be at least 1 s, so the
  // bound below tells the two cases apart.
  backoff.reset();
  EXPECT_LT(backoff.next_delay(), 1s) << "a reset starts over";
}

TEST_F(LiveBackoffTest, TheCounterSaturatesAtItsMaximum) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  // Starting one short of the maximum, the first call reaches it and the next two must stay there;
  // starting at the maximum, all three must.
  for (const std::uint32_t start : {kMax - 1, kMax}) {
    Backoff backoff{start};
    for (int i = 0; i < 3; ++i) {
      const auto delay = backoff.next_delay();
      // A counter that wrapped to 0 would fall back to the 1 s base and fail this lower bound.
      EXPECT_GE(delay, 30s);
      EXPECT_LT(delay, 60s);
      EXPECT_EQ(backoff.attempt, kMax);
    }
  }
}

// What the socket task does with a frame (classify_frame), and the four recognisers one by one.
struct FrameCase {
  const char* name;
  Json frame;
  FrameAction::Kind kind;
  std::optional<Json> payload;  // the event's payload, for the forwarded kinds
  // The signed-in user's id as the classifier is told it; a row may set it to "" for a user who is
  // not known.
  const char* actor = "u-me";
};

// Puts the body under "change", where the recognisers look for the workspace, the type and the
// actor.
Json change(Json body) { return Json{{"type", "change"}, {"change", std::move(body)}}; }

std::vector<FrameCase> frame_cases() {
  using K = FrameAction::Kind;
  // The frame names w9 but must come out naming w1: the stamp replaces a workspace that is already
  // there.
  const Json gen = {{"type", "gen"}, {"kind", "gen_item"}, {"item", {{"id", "g1"}}},
                    {"workspace_id", "w9"}};
  Json gen_out = gen;
  gen_out["workspace_id"] = "w1";
  const Json join = {{"type", "presencejoin"}, {"user", "u2"}, {"workspace_id", "other"}};
  Json join_out = join;
  join_out["workspace_id"] = "w1";
  // This one names no workspace at all, so the stamp has to add the field.
  const Json leave = {{"type", "presenceleave"}, {"user", "u2"}};
  Json leave_out = leave;
  leave_out["workspace_id"] = "w1";
  // Only three fields survive forwarding: entity_id becomes message_id, project_id is lifted out
  // of the payload, and the text is dropped.
  const Json message = {{"workspace_id", "w1"},
                        {"entity_type", "channel_message"},
                        {"entity_id", "m1"},
                        {"payload", {{"project_id", "p1"}, {"text", "hi"}}}};
  // A missing entity_id still forwards, with an empty message_id, whereas a missing or non-string
  // project_id makes the frame ignored.
  Json message_no_id = message;
  message_no_id.erase("entity_id");
  Json message_numeric = message;
  message_numeric["payload"]["project_id"] = 7;
  Json message_no_project = message;
  message_no_project["payload"].erase("project_id");
  Json message_other_ws = message;
  message_other_ws["workspace_id"] = "w2";
  // A null actor leaves actor_id out altogether, which differs from an actor that is present but
  // empty.
  const auto record = [](const char* type, Json actor) {
    Json c = {{"workspace_id", "w1"}, {"entity_type", type}, {"entity_id", "e1"}};
    if (!actor.is_null()) c["actor_id"] = std::move(actor);
    return change(std::move(c));
  };
  // Moves the workspace from the change to the envelope, to show that the envelope's copy does not
  // count.
  Json top_level_only = record("board", "u2");
  top_level_only["change"].erase("workspace_id");
  top_level_only["workspace_id"] = "w1";

  // The user's own changes are skipped for board, comments and explore_collection, but
  // chat_message, chat_thread and brain_op pull even when the actor is the user. With an empty
  // user id nothing can be recognised as the user's own, so the same board change pulls.
  return {
      {"gen item re-stamped", gen, K::GenItem, gen_out},
      {"gen of another kind", {{"type", "gen"}, {"kind", "gen_done"}}, K::Ignore, {}},
      {"gen without kind", {{"type", "gen"}}, K::Ignore, {}},
      {"presence join re-stamped", join, K::Presence, join_out},
      {"presence leave stamped", leave, K::Presence, leave_out},
      {"presence with an underscore", {{"type", "presence_join"}}, K::Ignore, {}},
      {"channel message", change(message), K::ChannelMessage,
       Json{{"message_id", "m1"}, {"project_id", "p1"}, {"workspace_id", "w1"}}},
      {"channel message without entity_id", change(message_no_id), K::ChannelMessage,
       Json{{"message_id", ""}, {"project_id", "p1"}, {"workspace_id", "w1"}}},
      {"channel message with a numeric project", change(message_numeric), K::Ignore, {}},
      {"channel message without project", change(message_no_project), K::Ignore, {}},
      {"channel message of another workspace", change(message_other_ws), K::Ignore, {}},
      {"teammate's board", record("board", "u2"), K::Pull, {}},
      {"board without actor", record("board", nullptr), K::Pull, {}},
      {"own board", record("board", "u-me"), K::Ignore, {}},
      {"own comments", record("comments", "u-me"), K::Ignore, {}},
      {"own board, actor unknown", record("board", "u-me"), K::Pull, {}, ""},
      {"own explore collection", record("explore_collection", "u-me"), K::Ignore, {}},
      {"own chat message", record("chat_message", "u-me"), K::Pull, {}},
      {"own chat thread", record("chat_thread", "u-me"), K::Pull, {}},
      {"own brain op", record("brain_op", "u-me"), K::Pull, {}},
      {"unknown type", record("sticker", "u2"), K::Ignore, {}},
      {"type not a string", change({{"workspace_id", "w1"}, {"entity_type", 3}}), K::Ignore, {}},
      {"workspace only at the top level", top_level_only, K::Ignore, {}},
      {"change of another workspace",
       change({{"workspace_id", "w2"}, {"entity_type", "board"}}), K::Ignore, {}},
      {"change that is not an object", {{"type", "change"}, {"change", "board"}}, K::Ignore, {}},
      {"not an object", Json::array({"gen"}), K::Ignore, {}},
  };
}

TEST(LiveFrames, ClassifyFollowsTheFirstRecogniserThatTakesTheFrame) {
  for (const FrameCase& c : frame_cases()) {
    const FrameAction action = classify_frame(c.frame.dump(), "w1", c.actor);
    EXPECT_EQ(action.kind, c.kind) << c.name;
    // Only rows with a payload compare it; for Pull and Ignore the kind alone is checked.
    if (c.payload) {
      ASSERT_NE(action.payload, nullptr) << c.name;
      EXPECT_EQ(*action.payload, *c.payload) << c.name;
    }
  }
}

TEST(LiveFrames, EachRecogniserAnswersOnlyForItsKind) {
  using K = FrameAction::Kind;
  for (const FrameCase& c : frame_cases()) {
    const std::string text = c.frame.dump();
    // Gives the row's payload to the recogniser of the row's kind and nothing to the others, so
    // each row also checks that the other recognisers stay silent.
    const auto expect = [&](K kind) { return c.kind == kind ? c.payload : std::optional<Json>(); };
    EXPECT_EQ(gen_frame(text, "w1"), expect(K::GenItem)) << c.name;
    EXPECT_EQ(presence_frame(text, "w1"), expect(K::Presence)) << c.name;
    EXPECT_EQ(channel_message_frame(text, "w1"), expect(K::ChannelMessage)) << c.name;
    // This recogniser answers yes or no, as a pull carries no payload.
    EXPECT_EQ(relevant_change(text, "w1", c.actor), c.kind == K::Pull) << c.name;
  }
}

TEST(LiveFrames, TextThatIsNotJsonMeansNothing) {
  // The 200 nested arrays are balanced, so unlike the other texts this one is not malformed; it
  // must mean nothing all the same.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // The fourth text starts with a complete gen item and has a stray "x" after it: a valid
  // beginning must not be acted on.
  for (const std::string& text : {std::string("not json"), std::string(""), std::string("{\"type\":"),
                                 std::string("{\"type\":\"gen\",\"kind\":\"gen_item\"} x"), deep}) {
    EXPECT_EQ(classify_frame(text, "w1", "u").kind, FrameAction::Kind::Ignore) << text.substr(0, 20);
    EXPECT_FALSE(gen_frame(text, "w1")) << text.substr(0, 20);
    EXPECT_FALSE(presence_frame(text, "w1"));
    EXPECT_FALSE(channel_message_frame(text, "w1"));
    EXPECT_FALSE(relevant_change(text, "w1", "u"));
  }
}

}  // namespace
}  // namespace zorv::ws_client
