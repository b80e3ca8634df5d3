// import_carousel_template_cmd through the dispatcher: the imported manifest's compact text as a
// JSON string, the import's refusals unchanged, arguments checked before anything runs, and the
// account boundary: refused while a transition runs, and a transition that starts during an
// import waits for it.

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/looks_tool_commands.hpp"
#include "carousel_templates/manifest.hpp"
#include "carousel_templates/pack_import.hpp"
#include "carousel_templates/pack_store.hpp"
#include "carousel_templates/render_pack.hpp"
#include "core/error.hpp"
#include "store/account_boundary.hpp"
#include "support/command_harness.hpp"
#include "support/temp_root.hpp"

namespace zorv::app {
namespace {
namespace import_template_command_test {

namespace fs = std::filesystem;
namespace ct = zorv::carousel_templates;

class ImportTemplateCommandTest : public test::TempRootTest {
 protected:
  void SetUp() override {
    register_looks_tool_commands(harness_.dispatcher());
    source_ = root() / "outside" / "pack";
    ct::testing::FixturePage page{"cover", std::string(ct::testing::kSvgOpen) +
                                      R"(viewBox="0 0 810 1012.5"><rect id="bg" width="810" height="1012.5"/></svg>)"};
    ct::testing::write_pack(source_, "cmd-pack", {page});
  }
  void TearDown() override { ct::import_verified_hook.replace(std::nullopt); }

  test::CommandAnswer import(const nlohmann::json& args) { return harness_.call("import_carousel_template_cmd", args); }

  test::CommandHarness harness_;
  fs::path source_;
};

TEST_F(ImportTemplateCommandTest, AnswersTheManifestTextAndPassesRefusalsOn) {
  const auto first = import({{"source", source_.string()}});
  ASSERT_TRUE(first.ok) << first.text;
  ASSERT_TRUE(first.value.is_string()) << first.text;
  const std::string manifest = first.value.get<std::string>();
  EXPECT_EQ(manifest, ct::manifest_compact(*ct::load_at(source_)));
  EXPECT_TRUE(manifest.starts_with(R"({"schema_version":1,"pack_id":"cmd-pack","name":)")) << manifest;
  EXPECT_EQ(ct::testing::outcome(ct::get("cmd-pack")), "ok");

  const auto second = import({{"source", source_.string()}});
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.value,
            ct::invalid("This pack is already imported. Existing packs are preserved.").to_json());
}

TEST_F(ImportTemplateCommandTest, ArgumentsAreCheckedBeforeAnyImport) {
  for (const nlohmann::json& args : {nlohmann::json::object(), nlohmann::json{{"source", 7}}}) {
    const auto answer = import(args);
    EXPECT_FALSE(answer.ok) << args;
    EXPECT_FALSE(fs::exists(root() / "carousel-templates" / "cmd-pack")) << args;
  }
}

TEST_F(ImportTemplateCommandTest, AccountTransitionsAndTheImportsWrite) {
  {
    // A transition that is running refuses the import before anything is read.
    auto transition = account_boundary::begin_transition();
    const auto refused = import({{"source", source_.string()}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, AppError::config(account_boundary::kRefusal).to_json());
  }
  EXPECT_FALSE(fs::exists(root() / "carousel-templates" / "cmd-pack"));

  // A transition that begins while the import runs waits until the import has answered.
  std::atomic<bool> switched{false};
  std::thread switcher;
  ct::import_verified_hook.replace([&](const fs::path&) {
    switcher = std::thread([&] {
      auto transition = account_boundary::begin_transition();
      switched = true;
    });
    while (!account_boundary::transitioning_for_testing()) std::this_thread::yield();
    EXPECT_EQ(account_boundary::active_writes_for_testing(), 1u);
  });
  const auto imported = import({{"source", source_.string()}});
  switcher.join();
  EXPECT_TRUE(imported.ok) << imported.text;
  EXPECT_TRUE(switched);
  EXPECT_EQ(account_boundary::active_writes_for_testing(), 0u);
}

}  // namespace import_template_command_test
}  // namespace
}  // namespace zorv::app
