// Board run walks where things go wrong: bodies that are no image or too large, a storing
// failure and a persist failure, a key in an engine's error text, a run cancelled while the
// engine holds its answer, and the run history record's own rules.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "board_run_fixture.hpp"
#include "comfy/download.hpp"
#include "imagegen/render_runs.hpp"
#include "support/log_capture.hpp"

namespace zorv::node_graph::board_run_test {
namespace {

using nlohmann::json;

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

class BoardRunFixesTest : public BoardWalkTest {};

// Calls finish_board_generation directly with made-up outputs, without a walk or an engine
// request, so the outcome depends on the bodies alone.
TEST_F(BoardRunFixesTest, BodiesThatAreNoImageOrTooLargeStoreNothingButCountAsSpent) {
  auto oversized = bytes_of(png_bytes());
  // The bytes still begin as a valid PNG and are padded with zeros to one past the cap, so size is
  // the only ground for refusing them.
  oversized.resize(comfy::kMaxOutputBytes + 1);
  struct Case {
    const char* name;
    std::vector<comfy::RenderOutput> outputs;
    std::string error;
  };
  // File names and bodies disagree on purpose: an SVG called .png must be judged by its bytes. The
  // number in the error is the zero-based position, so a good image followed by a bad one reports
  // output 1, and the good one must not be kept either.
  const Case cases[] = {
      {"an SVG named png", {{"openai_0.png", bytes_of(R"(<svg xmlns="http://www.w3.org/2000/svg"/>)")}},
       "render output 0 is not an image"},
      {"an HTML page", {{"x.html", bytes_of("<html><script>alert(1)</script></html>")}},
       "render output 0 is not an image"},
      {"a good image before a bad one", {{"a.png", bytes_of(png_bytes())}, {"b.svg", bytes_of("<svg/>")}},
       "render output 1 is not an image"},
      {"over the download cap", {{"big.png", oversized}}, "render output 0 is too large"},
  };
  // The cases share one project and its spend lines add up: one line after the first case, four
  // after the last. The newest line belongs to the current case.
  std::size_t logged = 0;
  for (const auto& c : cases) {
    imagegen::EngineOutput output;
    output.outputs = c.outputs;
    try {
      finish_board_generation(project_, "g", "openai:gpt-image-2", output, account_boundary::generation());
      ADD_FAILURE() << c.name << ": stored";
    } catch (const AppError& e) {
      EXPECT_NE(e.message().find(c.error), std::string::npos) << c.name << ": " << e.message();
    }
    EXPECT_EQ(stored(), std::vector<std::string>{}) << c.name;
    const auto lines = spend();
    ASSERT_EQ(lines.size(), ++logged) << c.name;
    EXPECT_EQ(lines.back()["success"], true) << c.name;
    // Counts what the engine delivered, not what was stored: the case with one good and one bad
    // body is logged as 2 images.
    EXPECT_EQ(lines.back()["images"], c.outputs.size()) << c.name;
  }
}

TEST_F(BoardRunFixesTest, StoringFailureIsSpentAndRecordedAsAnError) {
  put({text_input("t", "words"), generation("g")}, {wire("t", "g", "out:text", "in:text")});
  // The images folder is a plain file: nothing can be stored in it.
  std::filesystem::remove_all(images());
  std::ofstream(images()) << "not a folder";
  // Two images are answered, so the spend line must say 2 although neither can be stored.
  api_.push(json_reply(b64_images({png_bytes(), png_bytes()})));
  const auto out = walk("g");
  ASSERT_FALSE(out);
  EXPECT_EQ(state("g"), "error");
  const auto runs = history();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].status, "error");
  // The history must carry the same text that the caller of the walk receives.
  EXPECT_EQ(runs[0].error, out.error().message());
  const auto lines = spend();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["success"], true);
  EXPECT_EQ(lines[0]["images"], 2);
}

TEST_F(BoardRunFixesTest, PersistFailureLeavesAnErrorInTheHistory) {
  // An item the board store refuses to save: the run's states cannot be written.
  types::BoardItem bad;
  // Nothing is wired to this item, so it plays no part in the walk to "o". It matters only when
  // the run saves the board, because the whole board is written and the 5x5 size is refused then.
  bad.id = "bad";
  bad.kind = "photo";
  bad.w = 5;
  bad.h = 5;
  put({text_input("t", "words"), bad, node("o", "output"), image_input("i", "photo.png")},
      {wire("i", "o")});
  // The source image exists, so the walk gets past its input and the failure comes from saving.
  put_image("photo.png");
  const auto out = walk("o");
  ASSERT_FALSE(out);
  EXPECT_EQ(error_text(out.error()), "400 Item bad has invalid dimensions: 5x5");
  const auto runs = history();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].status, "error");
  EXPECT_EQ(runs[0].error, out.error().message());
  // The refused save must not leave a state on the target node.
  EXPECT_EQ(state("o"), std::nullopt);
}

TEST_F(BoardRunFixesTest, AKeyInAnEngineErrorReachesNoHistoryResultOrLog) {
  // Differs from the key the fixture's reader returns, so comparing the error text with the
  // configured key would not be enough to remove it.
  const std::string leaked = "sk-proj-LEAKEDLEAKEDLEAKED0123456789";
  put({text_input("t", "words"), generation("g")}, {wire("t", "g", "out:text", "in:text")});
  // The key appears twice in the message, once bare and once after "Bearer", and both copies have
  // to go.
  api_.push(json_reply({{"error", {{"message", "Incorrect API key provided: " + leaked + " (Bearer " + leaked + ")"}}}},
                       401));
  // Created before the walk and at trace level, so even the most detailed lines of that logger are
  // captured.
  zorv::test::LogCapture log("zorv_lib", spdlog::level::trace);
  const auto out = walk("g");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message().find(leaked), std::string::npos) << out.error().message();
  // Only the key may be removed; the rest of the engine's message must still tell the user what
  // went wrong.
  EXPECT_NE(out.error().message().find("Incorrect API key provided"), std::string::npos);
  const auto runs = history();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].error->find(leaked), std::string::npos) << *runs[0].error;
  EXPECT_EQ(log.text().find(leaked), std::string::npos) << log.text();
  // The raw file is searched as well, because the parsed record would show the key only in the
  // fields examined above.
  std::ifstream file(registry::project_dir_path(project_) / "workflow-runs.json");
  const std::string stored_history((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(stored_history.find(leaked), std::string::npos);
}

TEST_F(BoardRunFixesTest, CancelWhileTheEngineHoldsItsAnswerStoresAndPersistsNothing) {
  put({text_input("t", "words"), generation("g")}, {wire("t", "g", "out:text", "in:text")});
  zorv::test::FakeResponse held = json_reply(b64_images({png_bytes()}));
  // The fake takes the request but never begins its answer, so the walk stays in flight until it
  // is cancelled.
  held.stall_before_headers = zorv::test::kForever;
  api_.push(held);
  std::optional<std::expected<BoardRunOutcome, AppError>> out;
  // The thread writes `out` by reference, so it is read only after the join. The outer optional
  // tells whether the walk returned, the inner expected how it ended.
  std::thread runner([&] { out = walk("g", "agent-held"); });
  // The arrived request proves that the run is under way. Cancelling earlier could find no run
  // with this id and return false.
  ASSERT_TRUE(api_.wait_for_requests(1, std::chrono::seconds(30)));
  EXPECT_TRUE(imagegen::cancel_render_run("agent-held"));
  runner.join();
  ASSERT_TRUE(out && !*out);
  const auto* stream = out->error().get<app_error::Stream>();
  ASSERT_TRUE(stream) << out->error().message();
  EXPECT_EQ(stream->text, "cancelled");
  // Once cancelled, the id is gone from the registry.
  EXPECT_FALSE(imagegen::cancel_render_run("agent-held"));
  EXPECT_EQ(stored(), std::vector<std::string>{});
  EXPECT_EQ(state("t"), std::nullopt);
  EXPECT_EQ(state("g"), std::nullopt);
  const auto runs = history();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].status, "cancelled");
  EXPECT_EQ(runs[0].error, "cancelled");
  for (const auto& n : runs[0].nodes) EXPECT_EQ(n.status, "skipped") << n.node_id;
  // No answer was delivered, so nothing is spent, unlike a storing failure, where the images had
  // already arrived.
  EXPECT_TRUE(spend().empty());
}

TEST_F(BoardRunFixesTest, AFinishedRunLeavesNoRegistration) {
  put({text_input("t", "words"), generation("g")}, {wire("t", "g", "out:text", "in:text")});
  api_.push(json_reply(b64_images({png_bytes()})));
  ASSERT_TRUE(walk("g", "agent-done"));
  // A false result means the id is no longer known: a run that succeeds has to remove its
  // registration just as a cancelled one does.
  EXPECT_FALSE(imagegen::cancel_render_run("agent-done"));
}

TEST_F(BoardRunFixesTest, RunRecordsOnlyForTheCurrentAccountAndActiveOrganisation) {
  auto ctx = make_agent_run_ctx("g", {}, std::nullopt, {});
  ctx.nodes = {{"t", "Brief", "input"}, {"g", std::nullopt, "generation"}};
  // Moves the start back, giving the duration a known lower bound without sleeping: if the calls
  // below take 3 ms, about 1503 is recorded.
  ctx.started -= std::chrono::milliseconds(1500);
  BoardRunOutcome outcome;
  outcome.nodes = {{"t", std::nullopt, "done"}, {"g", std::nullopt, "error"}};
  const auto now = account_boundary::generation();
  // Each of these three calls changes one argument of the valid call below: another account
  // generation, a project of the inactive organisation, and an id that no project has. They must
  // record nothing and must not throw.
  record_agent_run(project_, ctx, outcome, "error", std::string("boom"), now + 7);
  record_agent_run(foreign_, ctx, outcome, "error", std::string("boom"), now);
  record_agent_run("nope", ctx, outcome, "error", std::string("boom"), now);
  EXPECT_TRUE(history().empty());
  EXPECT_TRUE(workflows::list_runs(foreign_, std::nullopt).empty());

  record_agent_run(project_, ctx, outcome, "error", std::string("boom"), now);
  const auto runs = history();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_GE(runs[0].duration_ms, 1500u);
  // The upper bound catches a wrong time unit or a negative difference wrapped to a huge unsigned
  // value.
  EXPECT_LT(runs[0].duration_ms, 60000u);
  // Label and kind come from the context, the status from the outcome. "done" is recorded as "ok",
  // and the run's error text is attached only to the node that failed.
  EXPECT_EQ(runs[0].nodes, (std::vector<workflows::RunNodeOutcome>{{"t", "Brief", "input", "ok", std::nullopt},
                                                                    {"g", std::nullopt, "generation", "error", "boom"}}));
}

}  // namespace
}  // namespace zorv::node_graph::board_run_test
