// The research entity command through the dispatcher, and an organisation switch seen by a
// research context captured before it.
#include "app/research_commands.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/account_commands.hpp"
#include "app/dispatcher.hpp"
#include "app/org_fixture.hpp"
#include "app/services.hpp"
#include "research/research_context.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "support/command_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/signed_in.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class ResearchCommands : public test::TempRootTest {
 protected:
  ResearchCommands() {
    install_services();
    test::arrange_orgs("o1");
    test::sign_in_for_sync();
    register_research_commands(harness.dispatcher());
  }
  static std::uint64_t gen() { return account_boundary::generation(); }
  static fs::path entity() { return fsutil::data_root() / research::kResearchEntityFile; }
  test::CommandHarness harness;
};

TEST_F(ResearchCommands, SetStoresTheTrimmedIdAndNullClears) {
  const auto stored = harness.call("set_research_entity_cmd", {{"id", "  c-9 "}, {"expectedAccountGeneration", gen()}});
  ASSERT_TRUE(stored.ok) << stored.text;
  EXPECT_EQ(stored.text, "null");
  EXPECT_EQ(test::slurp(entity()), "c-9");
  const auto context = research::ResearchContext::capture(gen());
  ASSERT_TRUE(context);
  EXPECT_EQ(context->research_entity, "c-9");

  for (int i = 0; i < 2; ++i) {
    const auto cleared = harness.call("set_research_entity_cmd", {{"id", nullptr}, {"expectedAccountGeneration", gen()}});
    ASSERT_TRUE(cleared.ok) << cleared.text;
    EXPECT_FALSE(fs::exists(entity()));
  }
  ASSERT_TRUE(harness.call("set_research_entity_cmd", {{"id", "c-1"}, {"expectedAccountGeneration", gen()}}).ok);
  ASSERT_TRUE(harness.call("set_research_entity_cmd", {{"expectedAccountGeneration", gen()}}).ok);
  EXPECT_FALSE(fs::exists(entity())) << "an absent id clears too";
}

TEST_F(ResearchCommands, AStaleGenerationOrAMissingOneChangesNothing) {
  ASSERT_TRUE(harness.call("set_research_entity_cmd", {{"id", "c-1"}, {"expectedAccountGeneration", gen()}}).ok);
  const auto stale = harness.call("set_research_entity_cmd", {{"id", "c-2"}, {"expectedAccountGeneration", gen() - 1}});
  ASSERT_FALSE(stale.ok);
  EXPECT_EQ(stale.value.value("message", ""), account_boundary::kRefusal);
  const auto stale_clear = harness.call("set_research_entity_cmd", {{"id", nullptr}, {"expectedAccountGeneration", gen() + 1}});
  EXPECT_FALSE(stale_clear.ok);
  const auto missing = harness.call("set_research_entity_cmd", {{"id", "c-3"}});
  ASSERT_FALSE(missing.ok);
  ASSERT_TRUE(missing.value.is_string()) << missing.text;
  EXPECT_EQ(missing.value.get<std::string>(),
            "invalid args `expectedAccountGeneration` for command `set_research_entity_cmd`: command "
            "set_research_entity_cmd missing required key expectedAccountGeneration");
  EXPECT_EQ(test::slurp(entity()), "c-1");
}

TEST_F(ResearchCommands, AnOrganisationSwitchFailsAnOlderContextWithTheBoundaryRefusal) {
  register_account_commands(harness.dispatcher());
  const auto context = research::ResearchContext::capture(gen());
  ASSERT_TRUE(context);
  ASSERT_EQ(context->active_org, "o1");
  const auto switched = harness.call("switch_active_org_cmd", {{"orgId", "o2"}, {"expectedAccountGeneration", gen()}});
  ASSERT_TRUE(switched.ok) << switched.text;
  const auto checked = context->ensure_current();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), account_boundary::kRefusal);
  const auto refused = harness.call("set_research_entity_cmd", {{"id", "c-1"}, {"expectedAccountGeneration", context->account_generation}});
  EXPECT_FALSE(refused.ok);
  EXPECT_FALSE(fs::exists(entity()));
}

TEST(ResearchCommandFamily, TheInstalledFamiliesServeTheCommand) {
  test::CommandHarness harness;
  register_command_families(harness.dispatcher());
  EXPECT_TRUE(harness.dispatcher().has_handler("set_research_entity_cmd"));
}

}  // namespace
}  // namespace zorv::app
