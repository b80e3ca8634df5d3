/*
 * Runs one chat turn from request to assistant reply and registers the command that exposes it.
 * chat_stream registers the running turn, then gives run_chat_turn a drop guard and a
 * settled-event sender. run_chat_turn goes through admission, context, planning, the model run and
 * the bookkeeping, in that order. The account generation taken at registration is carried through
 * these stages and checked again after slow work, so a turn whose account changed ends with an
 * error instead of writing to the next account.
 */
#include "app/chat_stream.hpp"

#include <memory>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "agent/agent_stream.hpp"
#include "agent/self_improve.hpp"
#include "app/chat_context.hpp"
#include "app/chat_learning.hpp"
#include "app/chat_turn_admission.hpp"
#include "app/chat_turn_values.hpp"
#include "app/command_guards.hpp"
#include "app/dispatcher.hpp"
#include "app/pattern_finder.hpp"
#include "app/record_answer.hpp"
#include "app/session_identity.hpp"
#include "chat/tool_outcome.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "hooks/fire.hpp"
#include "hooks/turn_hook_context.hpp"
#include "json/json.hpp"
#include "llm/hosted.hpp"
#include "llm/provider.hpp"
#include "memory/engine.hpp"
#include "memory/learning_context.hpp"
#include "orchestrator/chat_sinks.hpp"
#include "orchestrator/design_model_context.hpp"
#include "orchestrator/orchestrator.hpp"
#include "orchestrator/plan.hpp"
#include "orchestrator/running_turns.hpp"
#include "orchestrator/turn.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "prompt/master_prompt.hpp"
#include "recovery/harness_reconcile.hpp"
#include "recovery/turn_lease.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "usage/scope_telemetry.hpp"
#include "usage/turn_ledger.hpp"
#include "workspace/paths.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app {

namespace {

using Json = nlohmann::json;
using usage::DroppedTurnReason;

// classify_chat derives this from the workspace id: "home", a "client:" or "talent:" prefix, or a
// project for anything else.
enum class ChatScope { Home, Client, Talent, Project };

// The defaults describe a project chat, so classify_chat can return early with an untouched value.
// entity_id stays empty outside client and talent chats, and focus is set for the home chat alone.
struct ClassifiedChat {
  ChatScope scope = ChatScope::Project;
  std::string entity_id;            // the client or talent of a brain chat
  std::optional<HomeFocus> focus;   // the home chat's focus
};

// stopped_text recognises a stop by searching for this same constant, so both have to keep using
// it; otherwise a stop would be reported as an error.
AppError stopped_by_user() { return AppError(app_error::Stream{std::string(kStoppedByUser)}); }

// A substring search, so the stop is still recognised when the error's message puts other text
// around it.
bool stopped_text(std::string_view text) { return text.find(kStoppedByUser) != std::string_view::npos; }

// With the prefix "talent:", "talent:t1" gives "t1" and "client:c1" gives nullopt. The bare
// "talent:" gives an empty string, not nullopt.
std::optional<std::string> after_prefix(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  return std::string(text.substr(prefix.size()));
}

// Turns a thrown AppError into the error value, so callers can treat a failed load like a missing
// entry. Exceptions of other types still pass through.
LoadedRegistry load_registry_checked() {
  try {
    return registry::load_registry();
  } catch (const AppError& e) {
    return std::unexpected(e);
  }
}

LoadedProject load_project_checked(std::string_view id) {
  try {
    return registry::get_project(id);
  } catch (const AppError& e) {
    return std::unexpected(e);
  }
}

// The chat's scope and, for the home chat, its checked focus.
std::expected<ClassifiedChat, AppError> classify_chat(const chat::ChatRequest& request,
                                                      usage::TurnDropGuard& drop) {
  const std::string_view ws = request.workspace_id;
  ClassifiedChat out;
  // The two prefixes exclude each other, so their order does not matter. "client:c7" fails the
  // talent test, matches the client one and, if "c7" is a valid segment, gives scope Client with
  // entity_id "c7".
  for (const auto& [prefix, scope] :
       {std::pair{std::string_view("talent:"), ChatScope::Talent},
        std::pair{std::string_view("client:"), ChatScope::Client}}) {
    if (auto id = after_prefix(ws, prefix)) {
      if (fsutil::safe_segment(*id)) {
        out.scope = scope;
        out.entity_id = std::move(*id);
      }
      return out;  // an id that is no path segment leaves a project chat of the whole id
    }
  }
  if (ws != "home") return out;
  out.scope = ChatScope::Home;
  // A home chat without a focus is valid. scope_chat_turn takes the empty focus as its sign to
  // refresh the cross-client patterns.
  if (!request.focus) return out;
  auto focus = home_focus(*request.focus);
  if (!focus) return std::unexpected(std::move(focus.error()));
  if (auto ok = fsutil::safe_segment(focus->id); !ok) return std::unexpected(std::move(ok.error()));
  // A kind other than "client" is checked as a project. value_or(false) makes a check that ends in
  // an error count as a refusal, so a registry or project that cannot be read does not let the
  // focus through.
  const bool accepted =
      focus->kind == "client"
          ? client_belongs(load_registry_checked(), focus->id, request.org_id).value_or(false)
          : project_belongs(load_project_checked(focus->id), request.org_id).value_or(false);
  if (!accepted) {
    drop.set(DroppedTurnReason::Gate);
    return std::unexpected(AppError::client(403, std::string(kForeignHomeFocus)));
  }
  out.focus = std::move(*focus);
  return out;
}

// The client and talents whose memory feeds the turn. When both are empty the chat knows nobody,
// and compose_chat_message adds its no-client note if there is no context prefix either.
struct MemoryEntities {
  std::optional<std::string> client_id;
  std::vector<std::string> talent_ids;
};

// `talent` picks the list to search, so a client id is not accepted because a talent happens to
// have the same one. Ids must match exactly.
bool registry_holds(const types::Registry& reg, std::string_view id, bool talent) {
  if (talent) {
    for (const auto& t : reg.talents) {
      if (t.id == id) return true;
    }
    return false;
  }
  for (const auto& c : reg.clients) {
    if (c.id == id) return true;
  }
  return false;
}

// Brain chats and client focuses count only if the registry holds their id. An unknown id or a
// failed load leaves the result empty and the turn goes on. "talent:t1" gives talent_ids {"t1"}
// and no client, while a project gives both its client and its talents.
MemoryEntities memory_entities(const ClassifiedChat& chat, std::string_view workspace_id) {
  MemoryEntities out;
  const auto from_project = [&out](std::string_view project_id) {
    if (auto project = load_project_checked(project_id)) {
      out.client_id = project->client_id;
      out.talent_ids = project->talent_ids;
    }
  };
  switch (chat.scope) {
    case ChatScope::Talent:
      if (auto reg = load_registry_checked(); reg && registry_holds(*reg, chat.entity_id, true)) {
        out.talent_ids.push_back(chat.entity_id);
      }
      break;
    case ChatScope::Client:
      if (auto reg = load_registry_checked(); reg && registry_holds(*reg, chat.entity_id, false)) {
        out.client_id = chat.entity_id;
      }
      break;
    case ChatScope::Home:
      // A focused project lends the home chat its client and talents. Any other focus is looked up
      // as a client, and no focus leaves both fields empty.
      if (chat.focus && chat.focus->kind == "project") {
        from_project(chat.focus->id);
      } else if (chat.focus) {
        if (auto reg = load_registry_checked(); reg && registry_holds(*reg, chat.focus->id, false)) {
          out.client_id = chat.focus->id;
        }
      }
      break;
    case ChatScope::Project:
      from_project(workspace_id);
      break;
  }
  return out;
}

// Re-admits the turn and releases the write at once.
std::expected<void, AppError> fence(const chat::ChatRequest& fenced) {
  // The write is opened for its check alone. Success says that the turn was admissible at this
  // moment, not that it stays so; a step that must exclude an account change has to hold a write
  // of its own.
  auto write = begin_chat_turn(fenced);
  if (!write) return std::unexpected(std::move(write.error()));
  write->release();
  return {};
}

// The window's turn-settled event ("agent-done"), sent once however the command ends: by the
// bookkeeping of a turn that ran, or by the command for every other ending (a refusal, a stop
// before the run, a turn that an account transition stopped).
class TurnSettled {
 public:
  // The ids and the agent name are worked out once and stored, and run_chat_turn passes the same
  // name to the sinks. The app handle is kept by reference and must outlive this object.
  TurnSettled(const shell::AppHandle& app, const chat::ChatRequest& request)
      : app_(app),
        workspace_id_(request.workspace_id),
        turn_id_(orchestrator::chat_action_session_id(request.request_id)),
        agent_name_(agent::agent_stream::resolve_agent_name(request.agent_id)) {}

  const std::string& agent_name() const { return agent_name_; }

  void send(std::string_view status) {
    // The first status wins. If staging fails after run_chat_turn has sent "done", chat_stream
    // still calls its ended helper with that error, and this check keeps a second event from going
    // out. The flag is set before the emit, so an emit that throws is not repeated either.
    if (sent_) return;
    sent_ = true;
    agent::agent_stream::emit_turn_settled(app_, workspace_id_, turn_id_, agent_name_, status);
  }

 private:
  const shell::AppHandle& app_;
  std::string workspace_id_;
  std::string turn_id_;
  std::string agent_name_;
  bool sent_ = false;
};

std::optional<ChatFocus> as_chat_focus(const std::optional<HomeFocus>& focus) {
  if (!focus) return std::nullopt;
  return ChatFocus{focus->kind, focus->id};
}

// What the admission of a turn settled: the reply's id, the project chat's lease and the key.
struct AdmittedTurn {
  std::string response_id;
  // Empty for home and brain chats. It lives as long as the AdmittedTurn that run_chat_turn keeps,
  // because stage_for_recovery needs it after the model run.
  std::optional<recovery::harness_recovery::ActiveTurnLease> lease;
  std::string key;
  llm::Provider provider;
};

// Admission: one account write from the turn's check of its response id to its provider's key.
std::expected<AdmittedTurn, AppError> admit_chat_turn(const chat::ChatRequest& request,
                                                      const chat::ChatRequest& fenced,
                                                      usage::TurnDropGuard& drop) {
  // `fenced` is the request with the running turn's generation filled in, so the check also works
  // for a request that named none. Holding this write across the steps below ties the response id,
  // the lease and the key to one account.
  auto admission = begin_chat_turn(fenced);
  if (!admission) return std::unexpected(std::move(admission.error()));

  std::string response_id;
  if (request.response_id) {
    const std::string_view trimmed = text::trim(*request.response_id);
    // The limit counts bytes after trimming. " r1 " becomes "r1", while a blank id is refused with
    // 400; an id is generated only when the field is absent.
    if (trimmed.empty() || trimmed.size() > kMaxResponseIdBytes) {
      drop.set(DroppedTurnReason::Gate);
      return std::unexpected(AppError::client(400, std::string(kInvalidResponseId)));
    }
    response_id = trimmed;
  } else {
    response_id = ids::uuid_v4();
  }

  // "p1" gets a lease; "home" and "client:c1" do not. An id with a colon gets none even where
  // classify_chat falls back to the project scope because the part after the prefix is no valid
  // segment.
  const bool plain_project = request.workspace_id != "home" &&
                             request.workspace_id.find(':') == std::string::npos;
  std::optional<recovery::harness_recovery::ActiveTurnLease> lease;
  if (plain_project) {
    auto granted = recovery::harness_recovery::begin_active_turn(request.workspace_id,
                                                       request.project_created_at,
                                                       request.account_user_id, request.org_id);
    if (!granted) return std::unexpected(std::move(granted.error()));
    lease.emplace(std::move(*granted));
  }

  // Applies to a model the request names itself; under auto-routing the named model is not checked
  // here.
  if (!request.auto_route && request.model && llm::is_dorez_model(*request.model)) {
    if (auto ok = own_key_for_restricted_model(provider_with_key(llm::active_provider()),
                                               *request.model);
        !ok) {
      drop.set(usage::classify_dropped_turn(ok.error()));
      return std::unexpected(std::move(ok.error()));
    }
  }
  auto provider_key = provider_with_key(llm::active_provider());
  if (!provider_key) return std::unexpected(std::move(provider_key.error()));
  std::string key = std::move(provider_key->second);
  // The turn's provider is derived from both the stored provider and its key. Later stages use
  // this result and do not ask for the active provider again.
  const llm::Provider provider = llm::turn_provider(provider_key->first, key);
  // Nothing below relies on this write. The later stages check the account again through fence or
  // a write of their own.
  admission->release();
  return AdmittedTurn{std::move(response_id), std::move(lease), std::move(key), provider};
}

// The turn's hook context. Its firings run under an account write of its generation: after an
// account change they run no hook.
std::shared_ptr<const hooks::TurnHookContext> turn_hook_context(
    const chat::ChatRequest& request, const std::optional<std::string>& turn_project,
    std::uint64_t expected) {
  // Absent ids become JSON null, so a hook finds the same keys on each turn. Both arms are wrapped
  // in Json to give the conditional one type. response_id is the one the request sent, hence null
  // when admission generated it.
  Json base = {{"workspace_id", request.workspace_id},
               {"org_id", request.org_id ? Json(*request.org_id) : Json(nullptr)},
               {"thread_id", request.thread_id ? Json(*request.thread_id) : Json(nullptr)},
               {"response_id", request.response_id ? Json(*request.response_id) : Json(nullptr)},
               {"request_id", request.request_id ? Json(*request.request_id) : Json(nullptr)},
               {"project_id", turn_project ? Json(*turn_project) : Json(nullptr)}};
  hooks::TurnHookContext turn_hooks = hooks::TurnHookContext(request_id_or_new(request.request_id), base)
                                          .with_chat_request(request.user_request, request.turn_kind);
  // Has to be set before the context is wrapped, since it is shared as const from then on.
  turn_hooks.account_generation = expected;
  return std::make_shared<const hooks::TurnHookContext>(std::move(turn_hooks));
}

// The chat's scope, its memory's entities and the message the model is sent.
struct ScopedTurn {
  // is_home and is_brain both false means a project chat. digest_placed records that the message
  // already starts with the project digest, and chat_system_prompt chooses its wording by it.
  ClassifiedChat chat;
  bool is_home = false;
  bool is_brain = false;
  MemoryEntities entities;
  std::string message;
  bool digest_placed = false;
};

// Builds the model's message from the inside out: the user's text, before it the context prefix or
// the session identity, and before those the project digest. A failed prefix is tolerated, but a
// failed classification, pattern refresh, fence or project write ends the turn.
std::expected<ScopedTurn, AppError> scope_chat_turn(const chat::ChatRequest& request,
                                                    const chat::ChatRequest& fenced,
                                                    usage::TurnDropGuard& drop,
                                                    const memory::MemoryEngine& memory,
                                                    const orchestrator::RunningTurn& running,
                                                    const std::string& key,
                                                    const std::optional<std::string>& turn_project,
                                                    std::uint64_t expected) {
  auto classified = classify_chat(request, drop);
  if (!classified) return std::unexpected(std::move(classified.error()));
  ScopedTurn out;
  out.chat = std::move(*classified);
  // Refers to out.chat because `classified` has been moved from.
  const ClassifiedChat& chat = out.chat;
  const bool is_home = out.is_home = chat.scope == ChatScope::Home;
  const bool is_brain = out.is_brain =
      chat.scope == ChatScope::Client || chat.scope == ChatScope::Talent;
  out.entities = memory_entities(chat, request.workspace_id);
  const MemoryEntities& entities = out.entities;

  // Without a focus no single client narrows the home chat. The refresh gets the turn's token and
  // generation, and its failure ends the turn, unlike a failed prefix below.
  if (is_home && !chat.focus) {
    if (auto ok = refresh_cross_client_patterns(request.org_id, expected, key, memory, running.token());
        !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  const std::optional<ChatFocus> chat_focus = as_chat_focus(chat.focus);
  const std::optional<std::string> identity =
      resolve_session_identity(request.workspace_id, is_home, chat_focus);

  // The project whose context goes into the prefix: the focused one in the home chat, the
  // workspace itself in a project chat. A client focus and the brain chats leave it empty.
  std::optional<std::string> context_project;
  if (is_home && chat.focus && chat.focus->kind == "project") {
    context_project = chat.focus->id;
  } else if (!is_home && !is_brain) {
    context_project = request.workspace_id;
  }
  const bool knows_entities = entities.client_id.has_value() || !entities.talent_ids.empty();
  std::optional<std::string> prefix;
  // The home chat asks for a prefix even when it knows no entities. A project with neither client
  // nor talents gets none, and its message falls back to the identity and the no-client note.
  if (is_home || knows_entities) {
    try {
      // Capturing by reference is sound because the call returns the finished prefix, so the
      // locals outlive the work.
      prefix = runtime::block_on_io([&] {
        return assemble_context_prefix(is_home, request.org_id, chat_focus, identity,
                                       entities.client_id, entities.talent_ids, request.message,
                                       context_project);
      });
    } catch (...) {
      prefix.reset();  // a failed prefix is no prefix
    }
  }
  // The account may have changed while the prefix was assembled; this stops the turn before that
  // context is used.
  if (auto ok = fence(fenced); !ok) return std::unexpected(std::move(ok.error()));

  out.message = compose_chat_message(prefix, identity, knows_entities, request.message);
  // The digest is read under a write for its project and generation. It goes in front of the
  // composed message, so the order becomes digest, prefix or identity, user text. Brain chats are
  // left out because they have a system prompt of their own.
  if (turn_project && !is_brain) {
    auto write = begin_active_project_command_at(*turn_project, expected);
    if (!write) return std::unexpected(std::move(write.error()));
    out.message = project_section_digest(*turn_project) + "\n\n" + out.message;
    write->release();
    out.digest_placed = true;
  }
  return out;
}

// An empty temperature means that the planner gave none; chat_turn_inputs then uses the one from
// the settings.
struct TurnPlan {
  std::vector<chat::PlanStep> steps = default_plan();
  std::optional<float> temperature;
};

// The plan of a complex request when planning is on; the default plan otherwise.
std::expected<TurnPlan, AppError> plan_chat_turn(const orchestrator::Orchestrator& orch,
                                                 const chat::ChatRequest& request,
                                                 const chat::ChatRequest& fenced,
                                                 usage::TurnDropGuard& drop,
                                                 const orchestrator::RunningTurn& running,
                                                 const std::optional<std::string>& chosen_model,
                                                 const llm::Provider& provider,
                                                 const std::string& key) {
  const ChatCancelFlag& cancel = running.flag();
  TurnPlan plan;
  if (request.enable_planning &&
      orchestrator::Orchestrator::is_complex_request_static(request.message)) {
    // Both checks come before the planning call, so a turn that was stopped or lost its account
    // does not start one.
    if (auto ok = fence(fenced); !ok) return std::unexpected(std::move(ok.error()));
    if (cancel->load()) {
      drop.set(DroppedTurnReason::Abort);
      return std::unexpected(stopped_by_user());
    }
    // A failed plan is no error: the default steps and the empty temperature stay in place.
    if (auto planned = orch.plan(request.message, orchestrator::DesignModelContext{chosen_model},
                                 provider, key, running.token())) {
      plan.steps = std::move(planned->steps);
      plan.temperature = planned->temperature;
    }
  }
  // Reached by unplanned requests too. After planning it catches an account change that happened
  // during the call.
  if (auto ok = fence(fenced); !ok) return std::unexpected(std::move(ok.error()));
  return plan;
}

// The digest flag is tested first and also covers a home chat that received a digest. A chat with
// neither a digest nor a brain scope gets just the user's custom prompt, which may be absent.
std::optional<std::string> chat_system_prompt(const ScopedTurn& scoped,
                                              const types::Settings& settings) {
  if (scoped.digest_placed) {
    return master_prompt::chat_system_prompt(master_prompt::ChatKind::project_with_digest,
                                             settings.custom_system_prompt);
  }
  if (scoped.is_brain) {
    return master_prompt::chat_system_prompt(master_prompt::ChatKind::client_or_talent,
                                             settings.custom_system_prompt);
  }
  return settings.custom_system_prompt;
}

// Marks the end of a turn that ran: a failure is recorded and announced, a completion recorded
// and announced, each under a write of the turn's account.
void announce_turn_end(const chat::ChatRequest& request, const hooks::TurnHookContext& hook_ctx,
                       const std::expected<orchestrator::TurnResult, AppError>& result,
                       bool account_moved, std::uint64_t expected) {
  if (!result) {
    const std::string error_text = result.error().message();
    // A user's stop and an account transition are not failures of the agent, so they are neither
    // recorded for self-improvement nor announced to hooks.
    if (!stopped_text(error_text) && !account_moved) {
      // Under a write of the turn's account: announced only while that account is current.
      if (auto write = account_boundary::begin_write(expected)) {
        agent::self_improve::record_failure(request.workspace_id, error_text, expected);
        hooks::fire_for(hook_ctx, hooks::HookEvent::TurnFailed, Json{{"error", error_text}});
      }
    }
  } else if (auto write = account_boundary::begin_write(expected)) {
    const auto& r = *result;
    // Called for each completed turn, including one that succeeded at its first attempt; the
    // attempt and fallback counts are passed on as they are.
    agent::self_improve::record_recovery(request.workspace_id, r.routing.attempts_used,
                                         r.routing.fallbacks_tried, expected);
    hooks::fire_for(hook_ctx, hooks::HookEvent::TurnCompleted,
                    Json{{"model", r.reply.model},
                         {"latency_ms", r.reply.duration_ms},
                         {"tokens_in", r.reply.input_tokens},
                         {"tokens_out", r.reply.output_tokens},
                         {"attempts", r.routing.attempts_used},
                         {"fallbacks_tried", r.routing.fallbacks_tried}});
  }
}

// Learning, for the talent of a talent brain chat or the chat's client.
void spawn_turn_learning(const chat::ChatRequest& request, const ScopedTurn& scoped,
                         const orchestrator::TurnResult& done, const std::string& key,
                         const ChatCancelFlag& cancel,
                         std::optional<memory::LearningContext>& learning) {
  const ClassifiedChat& chat = scoped.chat;
  std::optional<std::string> entity;
  if (chat.scope == ChatScope::Talent) {
    entity = chat.entity_id;
  } else {
    // Home and project chats learn for the resolved client, so a home chat focused on a project
    // learns for that project's client. The project's talents are not used here.
    entity = scoped.entities.client_id;
  }
  // `learning` is empty for recap turns and after a failed capture. The context is moved into the
  // task, so one capture serves one task.
  if (entity && !cancel->load() && learning) {
    LearningTaskInputs task;
    task.provider_key = key;
    task.entity_id = *entity;
    task.project_id = (!scoped.is_home && !scoped.is_brain) ? request.workspace_id : std::string();
    task.user_message = request.message;
    task.assistant_reply = done.reply.content;
    task.talent = chat.scope == ChatScope::Talent;
    task.context = std::move(*learning);
    spawn_learning_task(std::move(task));
  }
}

// Builds the assistant message from the finished run. Empty reasoning and an empty list of tool
// calls leave their fields unset, while the outcome summary is filled in either case.
chat::Message reply_message(const orchestrator::TurnResult& done, const std::string& response_id,
                            std::vector<chat::PlanStep> plan,
                            orchestrator::ChatToolEvents& tool_events) {
  chat::Message reply;
  reply.id = response_id;
  reply.role = "assistant";
  reply.content = done.reply.content;
  if (!done.reply.reasoning.empty()) reply.reasoning = done.reply.reasoning;
  reply.model = done.reply.model;
  reply.timestamp = timefmt::now_rfc3339();
  reply.plan = std::move(plan);
  reply.tokens_in = done.reply.input_tokens;
  reply.tokens_out = done.reply.output_tokens;
  reply.latency_ms = done.reply.duration_ms;
  reply.routing = done.routing;
  {
    std::vector<chat::ToolCallEvent> calls;
    {
      // The event list is shared with the turn's sinks. Copying it under the lock makes the
      // summary and the stored calls describe the same events, and the lock is free again before
      // the summary is computed.
      const std::lock_guard lock(tool_events.mutex);
      calls = tool_events.events;
    }
    // Must come before the move below, which empties `calls`.
    reply.tool_outcomes = chat::ToolOutcomeSummary::from_calls(calls);
    if (!calls.empty()) reply.tool_calls = std::move(calls);
  }
  return reply;
}

// Crash-recovery staging of a project-chat reply that may still hold action markup.
std::expected<void, AppError> stage_for_recovery(
    const chat::ChatRequest& request, const chat::ChatRequest& fenced,
    const std::optional<recovery::harness_recovery::ActiveTurnLease>& lease,
    const chat::Message& reply) {
  // Chats without a lease and replies without candidate markup return success here without opening
  // a write.
  if (lease && recovery::harness_recovery::contains_harness_candidate(reply.content)) {
    auto thread_id = recovery_thread_id(request);
    if (!thread_id) return std::unexpected(std::move(thread_id.error()));
    auto request_id = recovery_request_id(request);
    if (!request_id) return std::unexpected(std::move(request_id.error()));
    // Admission released its write before the model ran, so staging has to be admitted again. The
    // ids are resolved first, so a bad one fails before the write is opened.
    auto staging_write = begin_chat_turn(fenced);
    if (!staging_write) return std::unexpected(std::move(staging_write.error()));
    if (auto staged = recovery::harness_recovery::stage(*lease, *thread_id, *request_id, reply,
                                                        action_authority(request));
        !staged) {
      return std::unexpected(std::move(staged.error()));
    }
  }
  return {};
}

// The inputs of the orchestrator's turn.
orchestrator::TurnInputs chat_turn_inputs(const shell::AppHandle& app,
                                          const chat::ChatRequest& request, const std::string& key,
                                          const types::Settings& settings, std::string message,
                                          std::optional<std::string> system,
                                          std::optional<float> temperature,
                                          std::shared_ptr<const hooks::TurnHookContext> hook_ctx,
                                          const ChatCancelFlag& cancel,
                                          std::optional<std::filesystem::path> partial_path,
                                          std::uint64_t expected) {
  // `message` is the composed text with context, while `user_text` is what the user typed; keep
  // them apart when adding inputs.
  orchestrator::TurnInputs inputs;
  inputs.key = key;
  inputs.message = std::move(message);
  inputs.user_text = request.message;
  inputs.images = request.images;
  inputs.history = request.history;
  inputs.model = request.model;
  inputs.auto_route = request.auto_route;
  inputs.web_tools = settings.web_search;
  inputs.system = std::move(system);
  inputs.installed_skills = settings.installed_skills;
  inputs.role_or_title = settings.role_or_title;
  inputs.preferred_language = settings.preferred_language;
  if (settings.per_task_models) inputs.per_task_models = *settings.per_task_models;
  // The planner's value wins over the settings: a plan with 0.2 and a setting of 0.7 gives 0.2,
  // and a plan without one gives 0.7.
  inputs.temperature = temperature.value_or(static_cast<float>(settings.temperature));
  inputs.scope_id = request.workspace_id;
  inputs.hook_ctx = std::move(hook_ctx);
  inputs.cancel = cancel;
  inputs.partial_path = std::move(partial_path);
  inputs.account_generation = expected;
  inputs.on_tool_input_delta = orchestrator::chat_tool_input_delta_emitter(
      app, request.workspace_id, request.request_id);
  return inputs;
}

// The whole turn; `drop` carries the dropped-turn reason to the end of the command.
std::expected<chat::Message, AppError> run_chat_turn(const shell::AppHandle& app,
                                                     const orchestrator::Orchestrator& orch,
                                                     const memory::MemoryEngine& memory,
                                                     const chat::ChatRequest& request,
                                                     const orchestrator::RunningTurn& running,
                                                     usage::TurnDropGuard& drop,
                                                     TurnSettled& settled) {
  // ---- admission
  const std::uint64_t expected = running.generation();
  // A copy, so that the fences compare against the registered generation while `request` stays as
  // it was sent.
  chat::ChatRequest fenced = request;
  fenced.account_generation = expected;
  auto admitted = admit_chat_turn(request, fenced, drop);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  // These references point into `admitted`, which has to stay alive and unmoved until the turn
  // ends.
  const std::string& response_id = admitted->response_id;
  const std::string& key = admitted->key;
  const llm::Provider provider = admitted->provider;

  // ---- set-up
  const std::optional<std::string> focus_project =
      request.focus ? after_prefix(*request.focus, "project:") : std::nullopt;
  // A focus of "project:p1" passes "p1" on; a client focus passes nothing, leaving the workspace
  // id as the other input.
  const std::optional<std::string> turn_project = hook_project_id(focus_project, request.workspace_id);
  auto hook_ctx = turn_hook_context(request, turn_project, expected);

  const ChatCancelFlag& cancel = running.flag();
  // The guard is held until the function returns. The cancel checks in the later stages read the
  // same flag that is registered here under the request id.
  std::optional<CancelGuard> cancel_guard = register_turn_cancel(request.request_id, cancel);

  const std::optional<std::string> chosen_model =
      request.auto_route ? std::nullopt : request.model;
  std::optional<memory::LearningContext> learning;
  // Recap turns capture nothing and so teach nothing. A failed capture turns learning off for this
  // turn without ending it. The response id stands in when the request has no id of its own.
  if (request.turn_kind != chat::ChatTurnKind::Recap) {
    auto captured = memory::LearningContext::capture(
        provider, key, chosen_model, request.message, request.workspace_id,
        request.request_id.value_or(response_id), expected, cancel);
    if (captured) learning.emplace(std::move(*captured));
  }

  // ---- scope, memory and context
  auto scoped = scope_chat_turn(request, fenced, drop, memory, running, key, turn_project, expected);
  if (!scoped) return std::unexpected(std::move(scoped.error()));

  // ---- plan
  auto plan = plan_chat_turn(orch, request, fenced, drop, running, chosen_model, provider, key);
  if (!plan) return std::unexpected(std::move(plan.error()));

  // ---- run
  auto tool_events = std::make_shared<orchestrator::ChatToolEvents>();
  const std::string& agent_name = settled.agent_name();
  orchestrator::TurnSinks sinks = orchestrator::chat_turn_sinks(
      app, request.workspace_id, request.request_id, tool_events, agent_name);
  std::optional<std::filesystem::path> partial_path;
  // Without a path the turn still runs, just with no partial output path. Unreadable settings
  // likewise fall back to the defaults.
  if (auto p = workspace::partial_output_path(request.workspace_id)) partial_path = std::move(*p);
  types::Settings settings = workspace::get_settings().value_or(types::Settings{});
  std::optional<std::string> system = chat_system_prompt(*scoped, settings);

  // The last look at the flag before the run, since building the context and the plan may have
  // taken a while.
  if (cancel->load()) {
    drop.set(DroppedTurnReason::Abort);
    return std::unexpected(stopped_by_user());
  }
  if (auto ok = fence(fenced); !ok) return std::unexpected(std::move(ok.error()));

  // Moves the message out of `scoped`. Learning reads only the scope, flags and entities from it
  // later, and takes the user's text from the request.
  orchestrator::TurnInputs inputs = chat_turn_inputs(
      app, request, key, settings, std::move(scoped->message), std::move(system),
      plan->temperature, hook_ctx, cancel, std::move(partial_path), expected);

  runtime::declare_long_running();
  orchestrator::TurnOutcome outcome = orch.run_turn(inputs, sinks, running.token());
  // There are two layers: an empty outcome means the run was stopped, while an inner error is a
  // real failure. The stop is given the marker text, so that stopped_text recognises it below.
  std::expected<orchestrator::TurnResult, AppError> result =
      outcome ? std::move(*outcome) : std::unexpected(stopped_by_user());
  // A turn that an account transition stopped, or whose account moved on under it, was cancelled
  // by the transition: it ends as cancelled, neither learning from nor announcing a failure, and
  // nothing of its end reaches the account that came after it.
  const bool account_moved = running.stopped_by_transition();
  // Replaces only a failure. A finished result is kept here and still has to pass the write below.
  if (!result && account_moved)
    result = std::unexpected(AppError::config(account_boundary::kRefusal));

  // ---- after the run
  announce_turn_end(request, *hook_ctx, result, account_moved, expected);

  // If the account has moved on, even a finished reply is discarded here. No status has been sent
  // yet, so chat_stream's ended helper sends "cancelled" for it.
  auto bookkeeping = account_boundary::begin_write(expected);
  if (!bookkeeping) {
    log::logger("zorv_lib")->warn(
        "a chat turn's telemetry and usage rows were dropped: the account changed while it ran");
    return std::unexpected(std::move(bookkeeping.error()));
  }

  const std::string status =
      result ? "done" : (stopped_text(result.error().message()) ? "cancelled" : "error");
  // Sent while the bookkeeping write is held, so this event belongs to an account that is still
  // current.
  settled.send(status);

  if (!result) {
    drop.set(usage::classify_dropped_turn(result.error()));
    chat::TelemetryEntry entry;
    entry.timestamp = timefmt::now_rfc3339();
    // A failed run has no reply to name the model that answered.
    entry.model = "unknown";
    entry.error = result.error().message();
    (void)usage::log_entry(request.workspace_id, entry);
    return std::unexpected(std::move(result.error()));
  }

  const orchestrator::TurnResult& done = *result;
  {
    chat::TelemetryEntry entry;
    entry.timestamp = timefmt::now_rfc3339();
    // Telemetry stores the name as without_online returns it, while the reply keeps the name the
    // run reported.
    entry.model = std::string(llm::without_online(done.reply.model));
    entry.tokens_in = done.reply.input_tokens;
    entry.tokens_out = done.reply.output_tokens;
    entry.latency_ms = done.reply.duration_ms;
    entry.success = true;
    (void)usage::log_entry(request.workspace_id, entry);
  }
  spawn_turn_learning(request, *scoped, done, key, cancel, learning);

  chat::Message reply = reply_message(done, response_id, std::move(plan->steps), *tool_events);
  if (auto staged = stage_for_recovery(request, fenced, admitted->lease, reply); !staged)
    return std::unexpected(std::move(staged.error()));

  // Reached only with a reply to return. The error returns above leave the guard armed, with
  // whatever reason was set on it.
  drop.disarm();
  return reply;
}

}  // namespace

// A prefix replaces the identity, which was already given to its assembly: prefix "P" and message
// "hi" give "P\n\nhi". Without a prefix, a known client or talent gives "I\n\nhi" for identity
// "I", and an unknown one puts the no-client note between the identity and the message.
std::string compose_chat_message(const std::optional<std::string>& prefix,
                                 const std::optional<std::string>& identity,
                                 bool knows_client_or_talent, std::string_view message) {
  std::string out;
  if (prefix) {
    out = *prefix + "\n\n";
  } else if (knows_client_or_talent) {
    if (identity) out = *identity + "\n\n";
  } else {
    if (identity) out = *identity + "\n\n";
    // The message is appended straight after the note, so any separator has to come from the note
    // itself.
    out += master_prompt::no_client_note();
  }
  out += message;
  return out;
}

// Uses the generation named in the request, or the current one if it names none. Failures leave as
// an error value or as an exception, and both ways go through the ended helper first, so the
// window learns that the turn is over.
std::expected<chat::Message, AppError> chat_stream(const shell::AppHandle& app,
                                                   const orchestrator::Orchestrator& orchestrator,
                                                   const memory::MemoryEngine& memory,
                                                   const chat::ChatRequest& request) {
  // Registered before the drop guard so that a transition also waits for the guard's line.
  const orchestrator::RunningTurn running = orchestrator::register_running_turn(
      request.account_generation.value_or(account_boundary::generation()));
  usage::TurnDropGuard drop(running.generation());
  TurnSettled settled(app, request);
  // A turn that ended before its bookkeeping: a stop, or an account transition that stopped it
  // or moved its account on (its result then discarded), ends it as cancelled; anything else as
  // an error.
  const auto ended = [&](std::string_view error_text) {
    // The second test catches an account that changed without this turn being marked as stopped.
    const bool transition = running.stopped_by_transition() ||
                            account_boundary::generation() != running.generation();
    settled.send(stopped_text(error_text) || transition ? "cancelled" : "error");
  };
  try {
    auto reply = run_chat_turn(app, orchestrator, memory, request, running, drop, settled);
    if (!reply) ended(reply.error().message());
    return reply;
  } catch (const AppError& e) {
    ended(e.message());
    // A bare throw passes on the original exception, with its type intact.
    throw;
  } catch (...) {
    // The empty text cannot contain the stop marker, so the status depends on the account
    // transition alone.
    ended("");
    throw;
  }
}

void register_chat_stream_command(Dispatcher& dispatcher) {
  dispatcher.register_handler("chat_stream", [](const Args& args) {
    auto request = json::from_value<chat::ChatRequest>(args.json(0));
    // Relies on reject ending the handler, since `request` is dereferenced below.
    if (!request) args.reject(0, request.error().message());
    const auto& ctx = args.context();
    // The casts are unchecked, so the context must hold exactly these types. A missing app handle
    // is replaced by a default one below, but the orchestrator and the memory engine are required.
    const auto app = std::static_pointer_cast<shell::AppHandle>(ctx.app_handle);
    const auto orch = std::static_pointer_cast<orchestrator::Orchestrator>(ctx.orchestrator);
    const auto engine = std::static_pointer_cast<memory::MemoryEngine>(ctx.memory_engine);
    if (!orch || !engine) throw AppError::config("the chat turn's services are not running");
    // The default handle is a temporary that lives until this whole call has finished, which the
    // reference kept by TurnSettled depends on.
    auto message = chat_stream(app ? *app : shell::AppHandle(), *orch, *engine, *request);
    if (!message) throw std::move(message.error());
    return record_answer(*message);
  });
}

}  // namespace zorv::app
