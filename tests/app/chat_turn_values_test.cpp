// The chat turn's request values as tables: the Home focus, the hook project id, membership of
// projects and clients, the clients sharing their memory, the action authority, the recovery
// ids, the request id default, the cancel registration, and the provider and key checks.
#include "app/chat_turn_values.hpp"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/page_scope.hpp"
#include "chat/chat_request.hpp"
#include "core/ids.hpp"
#include "llm/hosted.hpp"
#include "llm/keys.hpp"
#include "llm/llm_test_util.hpp"
#include "workspace/scope_overlay.hpp"

namespace zorv::app {
namespace {

using OptText = std::optional<std::string>;

// Only role and content are set; every other Message field keeps its default, which is all the
// history in ActionAuthority needs.
chat::Message values_message(std::string role, std::string content) {
  chat::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// The text is split at its first colon, so "client:c:1" gives the kind "client" and the id "c:1".
// The kind is compared with case and must be project or client, so "talent:t1", "Project:p1" and
// the bare "p1" are all errors.
TEST(ChatTurnValues, HomeFocus) {
  const struct {
    const char* focus;
    std::optional<HomeFocus> pair;
  } cases[] = {
      {"project:p1", HomeFocus{"project", "p1"}},
      {"client:c:1", HomeFocus{"client", "c:1"}},
      {"talent:t1", std::nullopt},
      {"p1", std::nullopt},
      {"Project:p1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.focus);
    const auto got = home_focus(c.focus);
    if (c.pair) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.pair);
    } else {
      ASSERT_FALSE(got);
      // A refused focus carries an object with a code and a message as its detail, unlike the load
      // errors further down, whose detail is a plain string.
      EXPECT_EQ(got.error().to_json()["detail"],
                (nlohmann::json{{"code", 400}, {"message", "Invalid Home focus"}}));
    }
  }
}

// A focused project wins over whatever the context says. Without one, only a context that is a
// bare id counts as a project: "p1" gives "p1", while "home" and the client: and talent: forms
// give none.
TEST(ChatTurnValues, HookProjectId) {
  const struct {
    OptText focus_project;
    const char* context;
    OptText expected;
  } cases[] = {
      {"p9", "home", "p9"},
      {std::nullopt, "home", std::nullopt},
      {std::nullopt, "client:c1", std::nullopt},
      {std::nullopt, "talent:t1", std::nullopt},
      {std::nullopt, "p1", "p1"},
      {"p9", "client:c1", "p9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context);
    EXPECT_EQ(hook_project_id(c.focus_project, c.context), c.expected);
  }
}

TEST(ChatTurnValues, ProjectAndClientMembership) {
  types::Registry reg;
  for (const auto& [id, org] : {std::pair{"c1", "o1"}, std::pair{"c0", ""}}) {
    types::Client c;
    c.id = id;
    // An empty string in the table stands for no organisation, so c0 keeps org_id unset instead of
    // holding an empty id.
    if (*org) c.org_id = org;
    reg.clients.push_back(c);
  }
  types::Talent t;
  t.id = "t1";
  reg.talents.push_back(t);
  const LoadedRegistry loaded = reg;
  // Membership compares the two optional organisations as they are, so none matches only none: c0
  // belongs to no organisation and not to o1. The cx row shows that an unknown client is false
  // even when no organisation is asked for, so a missing client is not mistaken for one without an
  // organisation.
  const struct {
    const char* client;
    OptText org;
    bool belongs;
  } clients[] = {
      {"c1", "o1", true}, {"c1", "o2", false}, {"c1", std::nullopt, false},
      {"c0", std::nullopt, true}, {"c0", "o1", false}, {"cx", std::nullopt, false},
  };
  for (const auto& c : clients) {
    SCOPED_TRACE(std::string(c.client) + " in " + c.org.value_or("none"));
    EXPECT_EQ(client_belongs(loaded, c.client, c.org), c.belongs);
  }
  // Clients and talents are looked up in their own lists, so the id of one kind is not found as
  // the other.
  EXPECT_EQ(client_exists(loaded, "c0"), true);
  EXPECT_EQ(client_exists(loaded, "t1"), false);
  EXPECT_EQ(talent_exists(loaded, "t1"), true);
  EXPECT_EQ(talent_exists(loaded, "c1"), false);

  types::Project p;
  p.id = "p1";
  p.org_id = "o1";
  // The copy differs from p in its missing organisation alone, which gives the four pairings of
  // set and unset below.
  types::Project loose = p;
  loose.org_id.reset();
  EXPECT_EQ(project_belongs(LoadedProject(p), OptText("o1")), true);
  EXPECT_EQ(project_belongs(LoadedProject(p), std::nullopt), false);
  EXPECT_EQ(project_belongs(LoadedProject(loose), std::nullopt), true);
  EXPECT_EQ(project_belongs(LoadedProject(loose), OptText("o1")), false);

  // Load errors are passed on unchanged.
  const AppError missing = AppError::config("Project p1 not found");
  // A registry that failed to load must surface as its own error. Answering false instead would
  // make a broken file look like a client that is simply absent.
  const LoadedRegistry failed(std::unexpect, AppError::io(IoKind::InvalidData, "registry broken"));
  for (const auto& got : {client_belongs(failed, "c1", std::nullopt), client_exists(failed, "c1"),
                          talent_exists(failed, "t1")}) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_json()["detail"], "registry broken");
  }
  const auto project_failed = project_belongs(LoadedProject(std::unexpect, missing), std::nullopt);
  ASSERT_FALSE(project_failed);
  EXPECT_EQ(project_failed.error().message(), "Project p1 not found");
  const auto sharing_failed = memory_sharing_clients(failed, std::nullopt);
  ASSERT_FALSE(sharing_failed);
  EXPECT_EQ(sharing_failed.error().to_json()["detail"], "registry broken");
}

class ChatTurnValuesRoot : public llm::test::LlmTest {};

// The result follows the registry's order, which is c3, c1, c2 for o1 and deliberately unsorted,
// so a sorted answer would fail. c3 has no saved scope and still counts as sharing: only an
// overlay that says false, as c1's does, takes a client out.
TEST_F(ChatTurnValuesRoot, MemorySharingClientsKeepRegistryOrder) {
  types::Registry reg;
  for (const auto& [id, org] : {std::pair{"c3", "o1"}, std::pair{"c1", "o1"}, std::pair{"c2", "o1"},
                                std::pair{"cx", "o2"}, std::pair{"cn", ""}}) {
    types::Client c;
    c.id = id;
    if (*org) c.org_id = org;
    reg.clients.push_back(c);
  }
  scopes::Scope closed;
  closed.kind = scopes::ScopeKind::client;
  closed.id = "client:c1";
  closed.overlays.memory_shared = false;
  ASSERT_TRUE(scopes::save_scope_in(root(), closed));
  // Copied from the closed scope, so only the id and the sharing flag differ between the two saved
  // files.
  scopes::Scope open = closed;
  open.id = "client:c2";
  open.overlays.memory_shared = true;
  ASSERT_TRUE(scopes::save_scope_in(root(), open));

  EXPECT_EQ(memory_sharing_clients(reg, OptText("o1")), (std::vector<std::string>{"c3", "c2"}));
  // Asking with no organisation selects the clients that have none; it does not mean all clients.
  EXPECT_EQ(memory_sharing_clients(reg, std::nullopt), (std::vector<std::string>{"cn"}));
  EXPECT_EQ(memory_sharing_clients(reg, OptText("o9")), (std::vector<std::string>{}));
}

TEST(ChatTurnValues, ActionAuthority) {
  chat::ChatRequest request;
  request.workspace_id = "p1";
  request.turn_kind = chat::ChatTurnKind::Continuation;
  request.model = "anthropic/claude-x";
  request.history = {values_message("user", "Put the hero shots on the board"),
                     values_message("assistant", "Which ones?"),
                     values_message("user", "the two from Tuesday")};
  // Without a user_request there is no authority, even though the history ends with a user
  // message.
  EXPECT_EQ(action_authority(request), std::nullopt);

  request.user_request = "go ahead";
  // Only the user's messages of the history count as earlier text; the assistant's "Which ones?"
  // is left out. The expected value comes from effective_request itself, so this test checks what
  // is passed to it and not how it joins the texts.
  const std::vector<std::string> earlier = {"Put the hero shots on the board", "the two from Tuesday"};
  // The copy is taken after user_request is set, so both cases share the same request and differ
  // only in auto_route.
  auto routed = request;
  routed.auto_route = true;
  const struct {
    const char* label;
    // A reference, so request and routed must outlive the table; both are locals of the test.
    const chat::ChatRequest& request;
    // When the turn is auto-routed the model is left empty, although request.model still names
    // one.
    OptText model;
  } cases[] = {{"chosen model", request, "anthropic/claude-x"}, {"auto-routed", routed, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto authority = action_authority(c.request);
    ASSERT_TRUE(authority);
    EXPECT_EQ(authority->user_request, agent::effective_request("go ahead", earlier));
    EXPECT_NE(authority->user_request, "go ahead");  // the continuation reached back
    EXPECT_EQ(authority->turn_kind, chat::ChatTurnKind::Continuation);
    EXPECT_EQ(authority->model, c.model);
  }
}

TEST(ChatTurnValues, RecoveryIdsRequestIdAndPlan) {
  chat::ChatRequest request;
  const struct {
    const char* label;
    // Each result is computed while the table is built, so the ids assigned to the request further
    // down do not affect these rows.
    std::expected<std::string, AppError> got;
    const char* text;
  } missing[] = {
      {"thread", recovery_thread_id(request), "Project chat is missing its stable recovery thread id."},
      {"request", recovery_request_id(request), "Project chat is missing its stable recovery request id."},
  };
  for (const auto& c : missing) {
    SCOPED_TRACE(c.label);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().to_json()["detail"], (nlohmann::json{{"code", 400}, {"message", c.text}}));
  }
  request.thread_id = "general";
  // Only an absent id is an error. An id that is present but empty is handed back as it is, and
  // request_id_or_new below keeps to the same rule.
  request.request_id = "";
  EXPECT_EQ(recovery_thread_id(request), "general");
  EXPECT_EQ(recovery_request_id(request), "");

  EXPECT_EQ(request_id_or_new(std::string("")), "");
  EXPECT_EQ(request_id_or_new(std::string("r-1")), "r-1");
  const std::string fresh = request_id_or_new(std::nullopt);
  EXPECT_TRUE(ids::is_uuid(fresh)) << fresh;
  // A second call without an id must give another value, so the generated id is not a fixed
  // default.
  EXPECT_NE(fresh, request_id_or_new(std::nullopt));

  const auto plan = default_plan();
  ASSERT_EQ(plan.size(), 1U);
  EXPECT_EQ(plan[0], (chat::PlanStep{1, "Respond to the user's request", "auto", "pending"}));
}

TEST(ChatTurnValues, CancelRegistrationOnlyWithARequestId) {
  // Registrations outlive a single call, so the state is cleared before the test and again at its
  // end to keep other tests from seeing turn-5.
  reset_chat_cancellation_for_testing();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  EXPECT_FALSE(register_turn_cancel(std::nullopt, flag));
  EXPECT_TRUE(chat_cancellation_snapshot_for_testing().active.empty());
  {
    // The guard owns the registration. Cancelling by id works through the shared flag while the
    // guard lives, and leaving this block destroys it and takes turn-5 off the active list.
    std::optional<CancelGuard> guard = register_turn_cancel(std::string("turn-5"), flag);
    ASSERT_TRUE(guard);
    EXPECT_TRUE(cancel_chat_cmd("turn-5"));
    EXPECT_TRUE(flag->load());
  }
  EXPECT_TRUE(chat_cancellation_snapshot_for_testing().active.empty());
  reset_chat_cancellation_for_testing();
}

TEST_F(ChatTurnValuesRoot, ProviderKeyAndTheOwnKeyRule) {
  settings({{"ai_provider", "openai"}});
  const std::expected<llm::Provider, AppError> openai = llm::Provider::OpenAI;
  // The provider alone is not enough: with openai chosen but no key to be found, the answer is the
  // missing-key error and not a pair with an empty key.
  const auto without_key = provider_with_key(openai);
  ASSERT_FALSE(without_key);
  EXPECT_EQ(without_key.error().message(), std::string(llm::kNoActiveKey));

  ::setenv("OPENAI_API_KEY", "sk-own", 1);
  const auto pair = provider_with_key(openai);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->first, llm::Provider::OpenAI);
  EXPECT_EQ(pair->second, "sk-own");
  EXPECT_TRUE(own_key_for_restricted_model(pair, "openai/gpt-5"));
  // The same provider and key that pass for gpt-5 are refused here, so the model decides. The
  // ":online" suffix does not get the restricted model past the rule.
  const auto restricted = own_key_for_restricted_model(pair, "openai/gpt-6-dorez:online");
  ASSERT_FALSE(restricted);
  EXPECT_EQ(restricted.error().message(), std::string(llm::kDorezNeedsOwnKey));

  // The first error is passed on.
  const std::expected<llm::Provider, AppError> unreadable(std::unexpect, AppError::json("settings broken"));
  const auto failed = provider_with_key(unreadable);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_json()["detail"], "settings broken");
  // The earlier failure comes back before the model is looked at, so the caller sees the settings
  // error and not the own-key message for this restricted model.
  const auto passed = own_key_for_restricted_model(failed, "openai/gpt-6-dorez");
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error().to_json()["detail"], "settings broken");
}

}  // namespace
}  // namespace zorv::app
