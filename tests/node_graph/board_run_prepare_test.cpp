// Board run preparation: the project and organisation checks, the hosted-engine refusal on the
// trimmed id, the engine plan of each generation node, the improvement choice, and the image
// references cut at four and contained in the project's images folder.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "board_run_fixture.hpp"
#include "core/error.hpp"
#include "imagegen/render_opts.hpp"
#include "node_graph/board_run_plan.hpp"
#include "store/fsutil.hpp"
#include "tools/agent_engines.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::node_graph::board_run_test {
namespace {

using nlohmann::json;

class BoardRunPrepareTest : public BoardRunTest {
 protected:
  // The steps are built by hand with no inputs, bypassing the planner, so a test can pass lists
  // that a plan would not give, such as two steps with one id.
  std::vector<BoardRunStep> steps_of(std::vector<types::BoardItem> items) {
    std::vector<BoardRunStep> steps;
    for (auto& item : items) steps.push_back({std::move(item), {}});
    return steps;
  }
  // "ok" or the error text.
  std::string verdict(std::vector<types::BoardItem> items, std::string project = {}) {
    // An empty project means the fixture's own. settings_ is passed directly, so a test can change
    // a field without saving it. The prepared run is dropped, as only success or the error matters
    // here.
    try {
      prepare_board_run(project.empty() ? project_ : project, steps_of(std::move(items)), settings_, std::nullopt);
      return "ok";
    } catch (const AppError& e) {
      return error_text(e);
    }
  }
};

// One refused node fails the whole preparation, even with renderable nodes before and after it, so
// the call yields no partly prepared run.
TEST_F(BoardRunPrepareTest, HostedAndRefusedEnginesStopTheWholeRun) {
  const std::string hosted = "400 " + std::string(kBoardRunHosted);
  struct Case {
    const char* name;
    std::vector<types::BoardItem> items;
    std::string want;
  };
  // The spaced id shows that the prefix is tested after trimming. A blocked provider is also a 400
  // but carries its own text, so the two refusals stay distinguishable. The input and transform
  // nodes in the last case have no model and must not be taken for hosted ones.
  const Case cases[] = {
      {"no model falls to zorv:auto", {generation("g", std::nullopt)}, hosted},
      {"spaced hosted id", {generation("g", " zorv:abc ")}, hosted},
      {"auto", {generation("g", "auto")}, hosted},
      {"one hosted node among renderable ones", {generation("a"), generation("b", "zorv:x"), generation("c")}, hosted},
      {"blocked provider", {generation("g", "comfyui")}, "400 " + std::string(first_party_mcp::kProviderRefusal)},
      {"only generation nodes are prepared", {node("i", "input"), node("t", "transform"), generation("g")}, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.items), c.want) << c.name;
  // The capital Z is not the hosted prefix: the id goes on to the engine (the ComfyUI back end).
  EXPECT_NE(verdict({generation("g", "Zorv:abc")}), hosted);
  // A hosted settings engine is the fallback of a node without a model; refused the same way.
  settings_.render_engine = "zorv:flux";
  EXPECT_EQ(verdict({generation("g", std::nullopt)}), hosted);
}

// Only the status and the space after it are compared, which leaves the wording free. The foreign
// project exists but belongs to another organisation, hence 403 and not 404.
TEST_F(BoardRunPrepareTest, ProjectMustExistInTheActiveOrganisation) {
  EXPECT_EQ(verdict({generation("g")}, foreign_).substr(0, 4), "403 ");
  EXPECT_EQ(verdict({generation("g")}, "nope").substr(0, 4), "404 ");
}

TEST_F(BoardRunPrepareTest, EnginePlanPerGenerationNode) {
  // A checkpoint is set although g renders through OpenAI; the hint expected below still comes
  // from g's own model.
  settings_.comfyui_checkpoint = "/models/sdxl_base.safetensors";
  const auto run = prepare_board_run(
      project_,
      steps_of({generation("g", "openai:gpt-image-2", "p", R"({"batch":2,"_zorv_allow_external":true})"),
                generation("dup", "openai:first"), text_input("t", "x"), generation("dup", "openai:second")}),
      settings_, std::nullopt);
  EXPECT_EQ(run.project_id, project_);
  // All four steps stay in the run, but runtimes are keyed by node id and made for generation
  // nodes alone: the text input has none and the two "dup" steps share one, which leaves two.
  EXPECT_EQ(run.steps.size(), 4u);
  EXPECT_EQ(run.images_dir, registry::project_dir_path(project_) / "images");
  ASSERT_EQ(run.runtimes.size(), 2u);
  const auto& g = run.runtimes.at("g");
  EXPECT_EQ(g.engine_id, "openai:gpt-image-2");
  EXPECT_EQ(g.improver_hint, "gpt-image-2");
  EXPECT_EQ(g.negative, imagegen::kDefaultNegative);
  EXPECT_FALSE(g.workflow_template);
  EXPECT_TRUE(g.prompt_improve);
  // The reserved key renders exactly as if it were absent.
  const auto plain = imagegen::opts_from_params(settings_, json{{"batch", 2}});
  EXPECT_EQ(g.opts.batch, plain.batch);
  // Pinning the number matters: if batch were ignored, both sides of the comparison above would
  // hold the same default and still agree.
  EXPECT_EQ(g.opts.batch, 2u);
  // The engine kind is a variant, so get_if gives null when another engine was chosen; the
  // assertion stops the test before the key is read.
  const auto* openai = std::get_if<imagegen::ImageEngine::OpenAi>(&g.engine.kind);
  ASSERT_TRUE(openai);
  EXPECT_EQ(openai->key, kOpenAiKey);
  // The later step with the same id wins.
  EXPECT_EQ(run.runtimes.at("dup").engine_id, "openai:second");
}

// The argument is optional so that an explicit false differs from no argument: false overrides a
// setting of true, while nullopt leaves the setting in charge.
TEST_F(BoardRunPrepareTest, ImprovementChoiceIsTheArgumentElseTheSettings) {
  struct Case {
    bool setting;
    std::optional<bool> given;
    bool want;
  };
  for (const auto& c : {Case{true, std::nullopt, true}, Case{true, false, false}, Case{false, std::nullopt, false},
                        Case{false, true, true}}) {
    settings_.prompt_improve = c.setting;
    const auto run = prepare_board_run(project_, steps_of({generation("g")}), settings_, c.given);
    EXPECT_EQ(run.runtimes.at("g").prompt_improve, c.want);
    // The run's improver must agree with the node's flag: its state is NotRequested exactly when
    // improvement is off.
    EXPECT_EQ(std::holds_alternative<imagegen::OwnedImprover::NotRequested>(run.improver.state), !c.want);
  }
}

// These calls pass no settings, so preparation reads the saved file. The first half shows that a
// stored false is honoured, which makes the failure in the second half the result of the damaged
// file alone.
TEST_F(BoardRunPrepareTest, UnreadableSettingsFailInsteadOfTurningImprovementOn) {
  settings_.prompt_improve = false;
  save_settings();
  const auto stored = prepare_board_run(project_, steps_of({generation("g")}), std::nullopt);
  EXPECT_FALSE(stored.runtimes.at("g").prompt_improve);

  // The backups are removed as well, so no older copy of the settings is left to stand in for the
  // broken file.
  for (const auto& backup : fsutil::newest_backups(workspace::settings_file_path())) std::filesystem::remove(backup);
  std::ofstream(workspace::settings_file_path(), std::ios::trunc) << "{not json";
  try {
    prepare_board_run(project_, steps_of({generation("g")}), std::nullopt);
    // Reaching this line means nothing was thrown; without it the test would pass silently.
    ADD_FAILURE() << "prepared over an unreadable settings file";
  } catch (const AppError& e) {
    EXPECT_NE(e.message().find("is present but could not be read"), std::string::npos) << e.message();
  }
}

// The list is cut to four names before any is checked, and within those four a single bad name
// refuses the whole list.
TEST_F(BoardRunPrepareTest, ReferencesAreTheFirstFourContainedFiles) {
  const auto dir = root() / "imgs";
  std::filesystem::create_directories(dir / "sub");
  for (const char* name : {"a.png", "b.png", "c.png", "d.png", "sub/e.png"}) std::ofstream(dir / name) << "x";
  // This file really exists, so the refusal of "../outside.png" comes from its place outside the
  // folder and not from a missing file.
  std::ofstream(root() / "outside.png") << "x";
  auto resolve = [&](std::vector<std::string> names) {
    try {
      std::string out;
      for (const auto& p : resolve_board_run_references(dir, names))
        out += (out.empty() ? "" : ",") + p.lexically_relative(dir).string();
      return out;
    } catch (const AppError& e) {
      return error_text(e);
    }
  };
  // The message quotes the name exactly as given, which shows which entry was refused and that its
  // spaces were kept.
  auto refused = [](const std::string& name) {
    return "400 Board image input \"" + name + "\" is not a contained project asset.";
  };
  struct Case {
    const char* name;
    std::vector<std::string> names;
    std::string want;
  };
  // With a.png, sub/e.png and missing.png the error names sub/e.png, the first bad entry in order,
  // although that file exists: a name with a folder part is refused. " a.png" is refused because
  // it is not trimmed to the existing a.png.
  const Case cases[] = {
      {"a bad fifth name is never tried", {"a.png", "b.png", "c.png", "d.png", "../outside.png"}, "a.png,b.png,c.png,d.png"},
      {"order kept", {"c.png", "a.png"}, "c.png,a.png"},
      {"none", {}, ""},
      {"a folder and a file", {"a.png", "sub/e.png", "missing.png"}, refused("sub/e.png")},
      {"a parent-folder step", {"../outside.png"}, refused("../outside.png")},
      {"missing file", {"missing.png"}, refused("missing.png")},
      {"spaces are kept in the text", {" a.png"}, refused(" a.png")},
      {"the folder itself", {"."}, refused(".")},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.names), c.want) << c.name;
}

}  // namespace
}  // namespace zorv::node_graph::board_run_test
