#include "app/command_guards.hpp"

#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/org_fixture.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app {
namespace {

using account_boundary::active_writes_for_testing;
using Opt = std::optional<std::string>;

class CommandGuardsTest : public test::OrgFixture {};

std::optional<std::string_view> view(const Opt& o) {
  return o ? std::optional<std::string_view>(*o) : std::nullopt;
}

// The error's front-end message, or "ok" while the write is held (it must count as one).
template <class Guard>
std::string outcome(Guard&& guard) {
  const std::size_t before = active_writes_for_testing();
  auto result = guard();
  if (!result) {
    EXPECT_EQ(active_writes_for_testing(), before) << result.error().message();
    return result.error().message();
  }
  EXPECT_EQ(active_writes_for_testing(), before + 1);
  result->release();
  EXPECT_EQ(active_writes_for_testing(), before);
  return "ok";
}

const std::string kAccountRefusal = "request rejected (403): " + std::string(kActiveWorkspaceChanged);
const std::string kSessionRefusal = "request rejected (403): " + std::string(kSessionWorkspaceChanged);
const std::string kStale = account_boundary::kRefusal;
const std::string kConversationRefusal =
    "request rejected (403): " + std::string(kConversationWorkspaceChanged);

TEST_F(CommandGuardsTest, AccountOriginComparesActiveAndExpectedOrganisationExactly) {
  const struct {
    Opt active, expected;
    std::string want;
  } cases[] = {
      {std::nullopt, std::nullopt, "ok"},
      {"o1", "o1", "ok"},
      {"o1", "o2", kAccountRefusal},
      {"o1", std::nullopt, kAccountRefusal},
      {std::nullopt, "o1", kAccountRefusal},
      {"o1", "O1", kAccountRefusal},
      {"o1", "o1 ", kAccountRefusal},
      {"o1", "a/b", "io: Invalid name: \"a/b\""},
      {"o1", "..", "io: Invalid name: \"..\""},
  };
  for (const auto& c : cases) {
    arrange(c.active);
    EXPECT_EQ(outcome([&] { return begin_account_origin_command_at(kGeneration, view(c.expected)); }),
              c.want)
        << c.active.value_or("-") << " / " << c.expected.value_or("-");
  }
}

TEST_F(CommandGuardsTest, AccountOriginRefusesStaleGenerationAndUnreadableSettings) {
  arrange("o1");
  EXPECT_EQ(outcome([] { return begin_account_origin_command_at(kGeneration - 1, "o1"); }), kStale);
  EXPECT_EQ(outcome([] { return begin_account_origin_command_at(kGeneration + 1, "o1"); }), kStale);

  // Unusable settings without a backup to fall back on, and no organisation in the registry:
  // none is active.
  arrange(std::nullopt);
  test::break_settings();
  EXPECT_EQ(outcome([] { return begin_account_origin_command_at(kGeneration, "o1"); }),
            kAccountRefusal);
}

TEST_F(CommandGuardsTest, ProjectGuardsRequireTheProjectInTheActiveOrganisation) {
  const struct {
    const char* project;
    Opt expected;
    std::string active_project;  // begin_active_project_command_at
    std::string project_origin;  // begin_project_origin_command_at
  } cases[] = {
      {"p1", "o1", "ok", "ok"},
      {"p1", std::nullopt, "ok", kSessionRefusal},
      {"p1", "o2", "ok", kSessionRefusal},
      // The expected id is compared, never checked as a path segment.
      {"p1", "a/b", "ok", kSessionRefusal},
      {"p2", "o1", "request rejected (403): That project does not belong to the active workspace.",
       "request rejected (403): That project does not belong to the active workspace."},
      {"p3", std::nullopt, "request rejected (403): That project does not belong to the active workspace.",
       "request rejected (403): That project does not belong to the active workspace."},
      {"nope", "o1", "request rejected (404): Project nope not found",
       "request rejected (404): Project nope not found"},
      // The project check comes first: not the session-workspace refusal.
      {"nope", std::nullopt, "request rejected (404): Project nope not found",
       "request rejected (404): Project nope not found"},
      {"..", "o1", "io: Invalid name: \"..\"", "io: Invalid name: \"..\""},
  };
  arrange("o1");
  for (const auto& c : cases) {
    EXPECT_EQ(outcome([&] { return begin_active_project_command_at(c.project, kGeneration); }),
              c.active_project)
        << c.project;
    EXPECT_EQ(outcome([&] {
                return begin_project_origin_command_at(c.project, kGeneration, view(c.expected));
              }),
              c.project_origin)
        << c.project << " / " << c.expected.value_or("-");
  }
  EXPECT_EQ(outcome([] { return begin_project_origin_command_at("p1", kGeneration - 1, "o1"); }),
            kStale);
}

TEST_F(CommandGuardsTest, ProjectOutsideEveryOrganisationPassesWhenNoneIsActive) {
  arrange(std::nullopt);
  EXPECT_EQ(outcome([] { return begin_project_origin_command_at("p3", kGeneration, std::nullopt); }),
            "ok");
  EXPECT_EQ(outcome([] { return begin_project_origin_command_at("p3", kGeneration, "o1"); }),
            kSessionRefusal);
}

// The active-project guard's edges, in its check order: the write first (an id naming nothing
// during a transition gets the account error), then the id as a folder name, the project and its
// organisation.
TEST_F(CommandGuardsTest, ActiveProjectGuardEdges) {
  const std::string kOutside = "request rejected (403): That project does not belong to the active workspace.";
  arrange(std::nullopt);
  EXPECT_EQ(outcome([] { return begin_active_project_command_at("p3", kGeneration); }), "ok");
  EXPECT_EQ(outcome([] { return begin_active_project_command_at("p1", kGeneration); }), kOutside);
  arrange("o1");
  EXPECT_EQ(outcome([] { return begin_active_project_command_at("a/b", kGeneration); }),
            "io: Invalid name: \"a/b\"");
  EXPECT_EQ(outcome([] { return begin_active_project_command_at("p1", kGeneration + 1); }), kStale);
  // Two commands on one project hold their guards at once.
  auto first = begin_active_project_command_at("p1", kGeneration);
  auto second = begin_active_project_command_at("p1", kGeneration);
  EXPECT_TRUE(first && second);
  EXPECT_EQ(active_writes_for_testing(), 2u);
  first->release();
  second->release();
  // Last: a transition moves the generation on.
  {
    const auto transition = account_boundary::begin_transition();
    EXPECT_EQ(outcome([] {
                return begin_active_project_command_at("nope", account_boundary::generation());
              }),
              kStale);
  }
}

TEST_F(CommandGuardsTest, RunningTransitionRefusesEveryGuard) {
  arrange("o1");
  {
    const auto transition = account_boundary::begin_transition();
    EXPECT_EQ(outcome([] {
                return begin_account_origin_command_at(account_boundary::generation(), "o1");
              }),
              kStale);
    EXPECT_EQ(outcome([] {
                return begin_active_project_command_at("p1", account_boundary::generation());
              }),
              kStale);
  }
  EXPECT_EQ(outcome([] {
              return begin_account_origin_command_at(account_boundary::generation(), "o1");
            }),
            "ok");
}

TEST_F(CommandGuardsTest, ChatContextGuardComparesOwnerActiveAndExpected) {
  const struct {
    Opt active;
    const char* context;
    Opt expected;
    std::string want;
  } cases[] = {
      // "home" needs an expected organisation, the active one.
      {"o1", "home", "o1", "ok"},
      {"o1", "home", std::nullopt, kConversationRefusal},
      {std::nullopt, "home", std::nullopt, kConversationRefusal},
      {"o1", "home", "o2", kConversationRefusal},
      {std::nullopt, "home", "o1", kConversationRefusal},
      // Other contexts: the owner must be the active organisation; an expected one must match.
      {"o1", "p1", std::nullopt, "ok"},
      {"o1", "p1", "o1", "ok"},
      {"o1", "p1", "o2", kConversationRefusal},
      {"o1", "p1", "O1", kConversationRefusal},
      {"o1", "p2", std::nullopt, kConversationRefusal},
      {"o1", "p3", std::nullopt, kConversationRefusal},
      {"o1", "client:c1", "o1", "ok"},
      {"o1", "client:c2", std::nullopt, kConversationRefusal},
      {"o1", "talent:c1", std::nullopt, "ok"},
      {"o1", "unknown", std::nullopt, kConversationRefusal},
      // Nothing active: a context of no organisation (or none resolved) passes without an
      // expected organisation, never with one.
      {std::nullopt, "p3", std::nullopt, "ok"},
      {std::nullopt, "unknown", std::nullopt, "ok"},
      {std::nullopt, "p3", "o1", kConversationRefusal},
      {std::nullopt, "p1", std::nullopt, kConversationRefusal},
  };
  for (const auto& c : cases) {
    arrange_with_clients(c.active);
    EXPECT_EQ(outcome([&] {
                return begin_chat_context_command(c.context, kGeneration, view(c.expected));
              }),
              c.want)
        << c.active.value_or("-") << " / " << c.context << " / " << c.expected.value_or("-");
    EXPECT_EQ(outcome([&] {
                return begin_chat_context_command(c.context, std::nullopt, view(c.expected));
              }),
              c.want)
        << "current generation: " << c.context;
  }
  // After every refusal the boundary is free: a transition completes at once.
  { const auto transition = account_boundary::begin_transition(); }
  EXPECT_FALSE(account_boundary::transitioning_for_testing());
}

TEST_F(CommandGuardsTest, ChatContextGuardRefusesAStaleGenerationFirst) {
  arrange_with_clients("o1");
  // Settings that do not read would refuse "home" as well: the generation is looked at first.
  test::break_settings();
  EXPECT_EQ(outcome([] { return begin_chat_context_command("home", kGeneration - 1, "o1"); }), kStale);
  EXPECT_EQ(outcome([] { return begin_chat_context_command("p2", kGeneration + 1, std::nullopt); }),
            kStale);
  {
    const auto transition = account_boundary::begin_transition();
    EXPECT_EQ(outcome([] { return begin_chat_context_command("p1", std::nullopt, std::nullopt); }),
              kStale);
  }
}

}  // namespace
}  // namespace zorv::app
