// The built-in graph of the remote back ends: the checkpoint from the settings file of a private
// data root, the one report, the size and seed rules.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "comfy/workflow.hpp"
#include "support/temp_root.hpp"
#include "types/settings.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::comfy {
namespace {

using Json = nlohmann::json;

// Builds the fallback graph under a private data root. The checkpoint is not an argument of the
// builder: a test stores it in the settings file first, then calls run() and looks at the graph by
// node id and at the reports.
class FallbackWorkflow : public test::TempRootTest {
 protected:
  // A failed assertion here returns from this helper only; the calling test is marked failed but
  // goes on.
  static void save_checkpoint(std::optional<std::string> checkpoint) {
    types::Settings s = types::default_settings();
    s.comfyui_checkpoint = std::move(checkpoint);
    ASSERT_TRUE(workspace::save_settings_raw(s));
  }

  // The graph and every report made while it was built.
  Json run(const RenderOpts& opts = {}, std::string_view prompt = "a cat") {
    // Tests call run() several times, so the old reports must go for the "exactly one" checks to
    // hold.
    reports_.clear();
    return builtin_fallback_workflow(prompt, "blurry", opts,
                                     [this](const RenderProgress& p) { reports_.push_back(p); });
  }

  std::vector<RenderProgress> reports_;
};

TEST_F(FallbackWorkflow, CheckpointFromTheSettingsReportedOnce) {
  const std::string kDefault(kDefaultCheckpoint);
  struct Case {
    const char* name;
    bool saved;
    std::optional<std::string> checkpoint;
    std::string want;
  };
  // Blank covers the ideographic and no-break spaces too. Trimming only decides whether a name is
  // blank: a padded name goes into the graph with its spaces.
  const Case cases[] = {
      {"no settings file", false, std::nullopt, kDefault},
      {"unset", true, std::nullopt, kDefault},
      {"blank", true, " \t\u3000\u00a0 ", kDefault},
      {"space-padded, used as stored", true, " my model.safetensors ", " my model.safetensors "},
      {"plain", true, "flux1-dev.safetensors", "flux1-dev.safetensors"},
  };
  for (const auto& [name, saved, checkpoint, want] : cases) {
    SCOPED_TRACE(name);
    // Drops the file left by the case before; removing a file that does not exist is not an error.
    std::filesystem::remove(workspace::settings_file_path());
    if (saved) save_checkpoint(checkpoint);
    const Json g = run();
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].phase, "queued");
    EXPECT_EQ(reports_[0].message,
              "No workflow set \u2014 using the built-in workflow with " + want);
    EXPECT_FALSE(reports_[0].progress);
    EXPECT_FALSE(reports_[0].preview);
    // The graph must load the same checkpoint that the report names.
    EXPECT_EQ(g["4"]["inputs"]["ckpt_name"], want);
  }
}

TEST_F(FallbackWorkflow, UnreadableSettingsGiveTheDefaultCheckpoint) {
  // A folder where the file should be: every read of it fails.
  std::filesystem::create_directories(workspace::settings_file_path());
  // The failed read must not escape as an exception: the graph is still built and still reported
  // once.
  const Json g = run();
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(g["4"]["inputs"]["ckpt_name"], std::string(kDefaultCheckpoint));
}

TEST_F(FallbackWorkflow, SizeAndSeedRules) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> width, height;
    std::optional<std::string> aspect;
    std::uint64_t want_width, want_height;
  };
  // Width and height count only as a pair. With 800 and no height, the 800 is dropped and "16:9"
  // gives 1344 by 768; with no usable aspect either, the size is 1024 by 1024. An aspect is
  // trimmed before the lookup, so " 4:5 " is known.
  const Case cases[] = {
      {"width alone is ignored", 800, std::nullopt, "16:9", 1344, 768},
      {"height alone is ignored", std::nullopt, 600, std::nullopt, 1024, 1024},
      {"both win over the aspect", 800, 600, "9:16", 800, 600},
      {"sizes are not limited", 1, 100000, std::nullopt, 1, 100000},
      {"padded aspect", std::nullopt, std::nullopt, " 4:5 ", 832, 1024},
      {"unknown aspect", std::nullopt, std::nullopt, "16:10", 1024, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RenderOpts opts;
    opts.width = c.width;
    opts.height = c.height;
    opts.aspect = c.aspect;
    // Zero is set on purpose: it must reach the graph and not be taken for "no seed".
    opts.seed = 0;
    const Json g = run(opts);
    EXPECT_EQ(g["5"]["inputs"]["width"].get<std::uint64_t>(), c.want_width);
    EXPECT_EQ(g["5"]["inputs"]["height"].get<std::uint64_t>(), c.want_height);
    EXPECT_EQ(g["3"]["inputs"]["seed"].get<std::uint64_t>(), 0u) << "a set seed of 0 stays";
  }
}

TEST_F(FallbackWorkflow, APromptThatIsAReferenceSlotMakesTheGraphWantOne) {
  // The placeholder counts as a slot only when it is the whole text of an input, not when it
  // stands inside a longer prompt.
  EXPECT_FALSE(template_wants_reference(run({}, "a {{REF_IMAGE}}")));
  const Json g = run({}, "{{REF_IMAGE}}");
  EXPECT_EQ(g["6"]["inputs"]["text"], "{{REF_IMAGE}}");
  EXPECT_TRUE(template_wants_reference(g));
}

}  // namespace
}  // namespace zorv::comfy
