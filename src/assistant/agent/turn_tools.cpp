// The product's turn tool slot: the tool set of a turn and its concurrent tool rounds.
#include "agent/turn_tools.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/claims_verify.hpp"
#include "agent/detached_look.hpp"
#include "agent/tool_ledger.hpp"
#include "agent/tool_surface.hpp"
#include "chat/tool_call_event.hpp"
#include "core/clock.hpp"
#include "core/clock_wait.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "first_party_mcp/tables.hpp"
#include "hooks/fire.hpp"
#include "hooks/turn_hook_context.hpp"
#include "json/json.hpp"
#include "local_shell/admission.hpp"
#include "llm/payload.hpp"
#include "llm/sse.hpp"
#include "orchestrator/cancel_watch.hpp"
#include "orchestrator/context_window.hpp"
#include "orchestrator/dropped_summaries.hpp"
#include "orchestrator/orchestrator.hpp"
#include "orchestrator/redaction.hpp"
#include "orchestrator/routing.hpp"
#include "orchestrator/tool_layer.hpp"
#include "orchestrator/tool_result.hpp"
#include "orchestrator/tool_rules.hpp"
#include "platform/runtime.hpp"
#include "store/fsutil.hpp"
#include "workspace/neighbour_services.hpp"
#include "workspace/scopes.hpp"

namespace zorv::agent {

using Json = nlohmann::json;
using orchestrator::McpToolTarget;
using orchestrator::ToolTargets;
using orchestrator::TurnTools;

namespace {

// normalise_calls removes argument keys with this prefix from what the model sent, before launch
// adds arguments of the program's own.
constexpr std::string_view kInternalKeyPrefix = "__zorv_";

// Cuts after the last "__": "mcp__zorv-canvas__batch_design" gives "batch_design", and a name
// without "__" comes back whole. A tool name that contains "__" itself loses its front part, so
// "mcp__s__a__b" gives "b". The result is a view into `name` and lives no longer than it.
std::string_view bare_tool_name(std::string_view name) {
  const auto cut = name.rfind("__");
  return cut == std::string_view::npos ? name : name.substr(cut + 2);
}

// Matches by bare name alone, so a tool of this name counts as a team spawn whichever server
// offers it.
bool is_team_spawn_name(std::string_view name) {
  const std::string_view bare = bare_tool_name(name);
  return bare == "spawn_agents" || bare == "batch_design";
}

// Drops the definitions whose names are no longer keys of the map; the order stays.
void drop_unmapped_defs(TurnTools& tools) {
  // The filters of gather_until work on the map only. Without this step the model would be offered
  // tools whose calls have no route.
  std::erase_if(tools.defs,
                [&](const llm::ToolDef& def) { return !tools.targets.contains(def.name); });
}

bool turntools_project_exists(std::string_view id) {
  // The id comes from the turn's metadata, so it must pass as a single path segment before the
  // lookup uses it. A lookup that throws counts as a project that does not exist, and gathering
  // goes on.
  if (!fsutil::safe_segment(id)) return false;
  try {
    return workspace::neighbours::get_project(std::string(id)).has_value();
  } catch (...) {
    return false;
  }
}

std::optional<std::string> turntools_default_project(const Json& metadata,
                                                     const TurnToolServices& services) {
  if (!metadata.is_object()) return std::nullopt;
  // A string project_id wins and is taken as it stands, without asking whether the project exists.
  // A scope_id is used only when a project of that id exists, because a scope may be something
  // other than a project.
  if (const auto p = metadata.find("project_id"); p != metadata.end() && p->is_string())
    return p->get<std::string>();
  if (const auto s = metadata.find("scope_id"); s != metadata.end() && s->is_string()) {
    const std::string id = s->get<std::string>();
    const bool exists =
        services.project_exists ? services.project_exists(id) : turntools_project_exists(id);
    if (exists) return id;
  }
  return std::nullopt;
}

const Json& turntools_metadata(const orchestrator::TurnInputs& inputs) {
  // Static because the function hands out a reference, which must outlive the call when the turn
  // has no hook context.
  static const Json kEmpty = Json::object();
  return inputs.hook_ctx ? inputs.hook_ctx->base_payload() : kEmpty;
}

std::vector<std::string> earlier_user_texts(const orchestrator::TurnInputs& inputs) {
  std::vector<std::string> out;
  for (const chat::Message& m : inputs.history)
    if (m.role == "user") out.push_back(m.content);
  return out;
}

// ---- the round's calls

struct CallResult {
  std::string text;
  bool is_error = false;
  bool replayed = false;
};

// One call from its announcement to its report, used by the turn's thread only; tasks work on the
// RoundCall copy. A `result` set by prepare keeps the call from being launched. A `pre_failure`
// does not: that call still goes through a task, which answers the text as an error without
// running the tool.
struct PreparedCall {
  llm::ToolCall call;
  std::string server;
  std::string tool;
  std::uint32_t index = 0;
  std::string hash;
  chat::ToolCallFacts facts;
  // Taken when the call is announced, so durations include the time spent waiting for a task.
  MonoTime made{};
  std::optional<CallResult> result;
  bool failed = false;  // its task ended abnormally
  std::optional<std::string> run_id;
  std::optional<detached_look::DetachedLookOrigin> origin;
  bool look = false;
  std::optional<std::string> pre_failure;
};

// One call of a round as its task runs it; written before the round's first task starts.
struct RoundCall {
  llm::ToolCall call;
  std::optional<std::string> pre_failure;
  CancelToken token;
  bool look = false;
  std::optional<detached_look::DetachedLookOrigin> origin;
};

// What the round shares with its tasks (and a detached Look continuation with the round).
struct RoundShared {
  // Guards the slots, the finish order, the counters, `pending` and `closed`. The members from
  // `calls` on are filled before the first task is posted and are then read without it.
  std::mutex mutex;
  // Signalled when a call has ended and again when a task has ended; the waits in ToolRound::wait
  // and join_detached_tool_tasks depend on both.
  std::condition_variable changed;
  struct Slot {
    std::optional<ToolRunOutput> output;
    bool failed = false;
    bool detached = false;
    bool abandoned = false;  // ended after the turn was abandoned: cancelled, not finished
    bool taken = false;      // a task has started the call
    bool running = false;    // ... and has not let go of it (a detached one outlives the round)
  };
  // Indexed by the call's position in the round, like `calls` and the prepared list. A call that
  // was not launched keeps an untouched slot.
  std::vector<Slot> slots;
  std::vector<std::size_t> finish_order;
  std::size_t finished = 0;
  std::deque<std::size_t> pending;  // calls no task has taken yet, in call order
  std::size_t tasks = 0;            // tasks posted that have not ended
  bool closed = false;              // the round takes no more calls from `pending`

  // Read-only once the first task has started.
  std::vector<RoundCall> calls;
  // A copy of the map rather than a reference to the turn's, since a detached Look goes on reading
  // it after the turn's tools are gone.
  std::shared_ptr<const ToolTargets> targets;
  std::optional<std::string> key;
  std::uint64_t generation = 0;
  ToolCallEnv env;
  llm::StopFlag stop;
  std::string model;
  CancelToken abandon;
};

// Runs one call and records its end; a Look that ended after its round stopped waiting posts its
// receipt.
void run_round_call(RoundShared& shared, std::size_t pos) {
  const RoundCall& c = shared.calls[pos];
  ToolRunOutput out;
  bool failed = false;
  try {
    // A preset failure takes the same way through slot and finish order as a real run, so the
    // later steps need no special case for it.
    if (c.pre_failure) {
      out = ToolRunOutput{*c.pre_failure, true, {}};
    } else {
      out = run_tool_call_bounded(c.call, *shared.targets,
                                  orchestrator::tool_call_timeout(c.call, *shared.targets),
                                  shared.key, shared.generation, c.token, shared.env);
    }
  } catch (...) {
    // No exception may leave the task. The flag makes collect answer with tool_failed_text.
    failed = true;
  }
  bool persist = false;
  // Sampled as the call ends. In an abandoned turn collect uses it to tell a call that finished
  // before the abandon from one that ended after it and leaves no trace.
  const bool abandoned = shared.abandon.is_cancelled();
  {
    std::lock_guard lock(shared.mutex);
    RoundShared::Slot& slot = shared.slots[pos];
    slot.failed = failed;
    slot.abandoned = abandoned;
    // Copied, not moved, because the receipt below still needs the text.
    if (!failed) slot.output = out;
    // Not after shutdown cancelled a detached render: its answer is not the render's.
    persist = !failed && c.look && c.origin && !c.token.is_cancelled() &&
              (slot.detached || (shared.stop && shared.stop->load()));
    shared.finish_order.push_back(pos);
    ++shared.finished;
  }
  shared.changed.notify_all();
  // The receipt is posted without the mutex, so storing it does not block other tasks. The slot's
  // `running` is still set here, which makes join_detached_tool_tasks wait for the receipt as well
  // as for the render.
  if (persist) {
    try {
      detached_look::persist_detached_look_terminal(*c.origin, out.text, out.is_error,
                                                    shared.model, shared.generation);
    } catch (...) {
    }
  }
}

// One of a round's tasks: takes the next waiting call until none is left or the round closes.
void run_round_task(const std::shared_ptr<RoundShared>& shared) {
  std::unique_lock lock(shared->mutex);
  // `closed` is looked at before each take, so calls still queued when a round is stopped or
  // abandoned never start.
  while (!shared->closed && !shared->pending.empty()) {
    const std::size_t pos = shared->pending.front();
    shared->pending.pop_front();
    shared->slots[pos].taken = true;
    shared->slots[pos].running = true;
    // The mutex is released while the tool runs; otherwise the round's calls could not overlap and
    // wait could not look at the stop flag.
    lock.unlock();
    run_round_call(*shared, pos);
    lock.lock();
    shared->slots[pos].running = false;
  }
  // When the round is closed, clearing `running` and lowering the count happen under one hold of
  // the mutex. wait compares the two numbers, so it must not see one changed without the other.
  --shared->tasks;
  lock.unlock();
  shared->changed.notify_all();
}

// The process-wide set of continuations that outlive their turn: a Look call still running in
// its round's task, with the source of its token (the round that started it is gone; shutdown
// cancels it).
struct DetachedTask {
  std::shared_ptr<RoundShared> shared;
  std::size_t pos = 0;
  std::unique_ptr<CancelSource> source;
};
struct DetachedTasks {
  std::mutex mutex;
  std::vector<DetachedTask> tasks;
};
DetachedTasks& detached_tasks() {
  static DetachedTasks* tasks = new DetachedTasks();  // joined at shutdown, never destroyed
  return *tasks;
}

std::string quoted_error(std::string_view head, std::string_view name, std::string_view tail) {
  std::string out(head);
  out += name;
  out += tail;
  return out;
}

}  // namespace

std::string tool_stopped_text(std::string_view name) {
  return quoted_error("Error: the tool \"", name, "\" was stopped before it answered.");
}
// The answer for a call whose task threw, and for one the stopped pool never ran.
std::string tool_failed_text(std::string_view name) {
  return quoted_error("Error: the tool \"", name, "\" failed before it answered.");
}
// The limit is written out in the text while the check uses llm::kMaxToolArgumentBytes, so a
// change of that constant needs a change here too.
std::string arguments_too_large_text(std::string_view name, std::uint64_t bytes) {
  std::string out = "Error: the arguments of the tool \"";
  out += name;
  out += "\" are ";
  out += std::to_string(bytes);
  out += " bytes, more than 1 MiB; it was not run.";
  return out;
}

std::string scope_blocked_text(std::string_view name, std::string_view scope) {
  std::string out = "Error: the tool \"";
  out += name;
  out += "\" was blocked by the scope policy for \"";
  out += scope;
  out += "\": it is not permitted in this scope. Do not retry it; continue with the tools the "
         "scope allows.";
  return out;
}

// Looks at the top-level keys only; nested objects keep theirs. Arguments that are not an object
// are left alone.
void strip_internal_keys(Json& arguments) {
  if (!arguments.is_object()) return;
  for (auto it = arguments.begin(); it != arguments.end();) {
    // erase answers the iterator after the removed key, so the loop advances by itself only when
    // nothing was removed.
    if (std::string_view(it.key()).starts_with(kInternalKeyPrefix)) it = arguments.erase(it);
    else ++it;
  }
}

// Gives a launching call an id that is known before the call starts, so that wait can name the run
// to cancel_backend_run when the user stops the turn. Calls of other tools, unknown names and
// arguments that are not an object get no id.
std::optional<std::string> install_prepared_run_id(llm::ToolCall& call, const ToolTargets& targets) {
  if (!call.arguments.value().is_object()) return std::nullopt;
  Json args = call.arguments.value();
  // Removed before the target is looked up, so an id that arrived in the arguments is not kept for
  // any tool.
  args.erase(std::string(kPreparedRunIdKey));
  const auto found = targets.find(call.name);
  if (found == targets.end()) {
    call.arguments = types::FreeJson(std::move(args));
    return std::nullopt;
  }
  const McpToolTarget& t = found->second;
  const bool launches = (t.server == "zorv-apps" && t.tool == "apps_run_shortcut") ||
                        (t.server == "zorv-canvas" &&
                         (t.tool == "run_local_shell" || t.tool == "dispatch_coding_agent"));
  std::optional<std::string> id;
  if (launches) {
    id = ids::uuid_v4();
    args[std::string(kPreparedRunIdKey)] = *id;
  }
  call.arguments = types::FreeJson(std::move(args));
  return id;
}

// Ties a team call to what the user asked for. `brief` becomes the user's request in both tools;
// spawn_agents also loses `briefs` and `config`, while batch_design keeps those of its briefs that
// stay inside the turn's page scope. With a turn that may write pages A and B, a brief writing B
// is kept and one writing B and C is dropped.
void bind_team_brief(llm::ToolCall& call, std::string_view request, const PageScope& scope) {
  const std::string_view bare = bare_tool_name(call.name);
  if ((bare != "spawn_agents" && bare != "batch_design") || !call.arguments.value().is_object())
    return;
  Json args = call.arguments.value();
  if (bare == "spawn_agents") {
    args.erase("briefs");
    args.erase("config");
  } else {
    Json briefs = Json::array();
    if (const auto list = args.find("briefs"); list != args.end() && list->is_array()) {
      for (const Json& entry : *list) {
        if (!entry.is_string()) continue;
        const std::string text = entry.get<std::string>();
        const PageScope own = PageScope::for_request(text);
        // Whether each page of `sub` is also in `super`. An empty `sub` passes, which is why a
        // brief without write pages is tested for separately.
        const auto within = [](const auto& sub, const auto& super) {
          return std::ranges::all_of(sub, [&](std::string_view p) {
            return std::ranges::find(super, p) != super.end();
          });
        };
        if (own.write_pages.empty() || !within(own.write_pages, scope.write_pages)) continue;
        if (!own.pages.empty() && !within(own.pages, scope.pages)) continue;
        // The whole request goes along with each brief, so the limits the user stated reach every
        // one of them.
        briefs.push_back(text + "\n\nOriginal user request and constraints:\n" +
                         std::string(request));
      }
    }
    // When no brief survives, or none was given, the batch gets exactly one: the user's request.
    if (briefs.empty()) briefs.push_back(std::string(request));
    args["briefs"] = std::move(briefs);
  }
  args["brief"] = std::string(request);
  call.arguments = types::FreeJson(std::move(args));
}

// Removes the tools from map and definitions alike, so the two stay in step. gather_until calls it
// when the text forbids a new team, when no page may be written, or when fewer than two pages are
// in scope and no team is asked for. One page without a team loses the tools; two writable pages
// keep them.
void strip_team_spawn_tools(TurnTools& tools) {
  std::erase_if(tools.targets, [](const auto& entry) { return is_team_spawn_name(entry.first); });
  std::erase_if(tools.defs, [](const llm::ToolDef& def) { return is_team_spawn_name(def.name); });
}

// The text the page scope is read from. A recap contributes no text of its own, then the hook
// context's user request comes first and the judged text last; earlier user messages are handed to
// effective_request beside it. Gathering and each round both call this, so the tools offered and
// the briefs bound later rest on the same request.
std::string turn_scope_request(const orchestrator::TurnInputs& inputs) {
  std::string text;
  const auto* ctx = inputs.hook_ctx.get();
  if (ctx != nullptr && ctx->turn_kind() == chat::ChatTurnKind::Recap) text.clear();
  else if (ctx != nullptr && ctx->user_request()) text = *ctx->user_request();
  else text = inputs.judged_text();
  const std::vector<std::string> earlier = earlier_user_texts(inputs);
  return effective_request(text, earlier);
}

void join_detached_tool_tasks() {
  std::vector<DetachedTask> tasks;
  {
    // The set is swapped out under its mutex and that mutex is released before any wait. A Look
    // detached after the swap is not joined here, so turns must have ended before this is called.
    std::lock_guard lock(detached_tasks().mutex);
    tasks.swap(detached_tasks().tasks);
  }
  // All are cancelled before the first wait, so they wind down side by side instead of one after
  // another.
  for (DetachedTask& t : tasks)
    if (t.source) t.source->cancel();
  for (DetachedTask& t : tasks) {
    std::unique_lock lock(t.shared->mutex);
    t.shared->changed.wait(lock, [&] { return !t.shared->slots[t.pos].running; });
  }
}

namespace {

// Keeps nothing but the services. What a round changes lives in ToolRound and in the caller's
// context, so both methods can be const.
class AgentTurnToolSlot final : public orchestrator::TurnToolSlot {
 public:
  explicit AgentTurnToolSlot(TurnToolServices services) : services_(std::move(services)) {}

  TurnTools gather(const orchestrator::Orchestrator& orch, const orchestrator::TurnInputs& inputs,
                   std::string& system) const override {
    return gather_until(orch, inputs, system, CancelToken::never());
  }
  TurnTools gather_until(const orchestrator::Orchestrator& orch, const orchestrator::TurnInputs& inputs,
                         std::string& system, const CancelToken& stop) const override;
  void run_round(const orchestrator::Orchestrator& orch,
                 orchestrator::ToolRoundContext& round) const override;

 private:
  TurnToolServices services_;
};

TurnTools AgentTurnToolSlot::gather_until(const orchestrator::Orchestrator& orch,
                                          const orchestrator::TurnInputs& inputs, std::string& system,
                                          const CancelToken& stop) const {
  // 1. Gather.
  TurnTools tools = services_.gather_mcp_tools ? services_.gather_mcp_tools(inputs, stop) : TurnTools{};
  const Json& metadata = turntools_metadata(inputs);
  // 2. The default project of built-in tools.
  const std::optional<std::string> project = turntools_default_project(metadata, services_);
  // Overwrites project_id even when there is no default project, so such a target then has none.
  // Tools of the user's own servers and local-process tools keep what the gatherer set.
  for (auto& [name, target] : tools.targets) {
    if (!first_party_mcp::is_builtin(target.server)) continue;
    if (orchestrator::is_local_process_tool(target.server, target.tool)) continue;
    target.project_id = project;
  }
  // 3. The design model context.
  orchestrator::inherit_design_model_context(
      tools.targets,
      orchestrator::DesignModelContext{inputs.auto_route ? std::nullopt : inputs.model});
  // 4. Page scope.
  const std::string request = turn_scope_request(inputs);
  // The scope does two jobs: its prompt is appended to the caller's system text here, and it
  // decides below which tools remain.
  const PageScope scope = PageScope::for_request(request);
  system += scope.prompt();
  // 5. The page-scope, write, local-process and batch filters.
  const auto* ctx = inputs.hook_ctx.get();
  // A recap, or a request that is present but blank: "  " makes the turn read-only, while a
  // missing request does not.
  const bool read_only_turn =
      ctx != nullptr && (ctx->turn_kind() == chat::ChatTurnKind::Recap ||
                         (ctx->user_request() && text::trim(*ctx->user_request()).empty()));
  orchestrator::ToolRequestContext permit{
      ctx ? ctx->turn_kind() : chat::ChatTurnKind::Legacy,
      ctx ? ctx->user_request() : std::nullopt, types::FreeJson(metadata)};
  // The turn's own text, without the earlier messages that went into `request`. The batch and team
  // checks use it, so they go by what this turn says.
  const std::string scope_text =
      ctx != nullptr && ctx->turn_kind() == chat::ChatTurnKind::Recap
          ? std::string()
          : (ctx && ctx->user_request() ? *ctx->user_request() : std::string(inputs.judged_text()));
  const orchestrator::ToolLayer& layer = orch.tool_layer();
  // One failed check is enough to drop a tool. In a read-only turn only built-in tools listed as
  // nonmutating remain; a user's own server is dropped whole, as nothing here tells what its tools
  // change.
  std::erase_if(tools.targets, [&](const auto& entry) {
    const McpToolTarget& t = entry.second;
    if (!scope.permits_tool(t.server, t.tool)) return true;
    if (read_only_turn && !(first_party_mcp::is_builtin(t.server) &&
                            first_party_mcp::is_nonmutating_tool(t.server, t.tool)))
      return true;
    if (orchestrator::is_local_process_tool(t.server, t.tool) &&
        !layer.process_request_permitted(permit, request, t.tool))
      return true;
    if (t.tool == "batch_design" && !orchestrator::batch_requested(scope_text)) return true;
    return false;
  });
  drop_unmapped_defs(tools);
  // 6. Team-spawn tools.
  if (request_forbids_new_team(scope_text) || scope.write_pages.empty() ||
      (scope.pages.size() < 2 && !scope.team))
    strip_team_spawn_tools(tools);
  // 7. Web tools.
  if (inputs.web_tools) {
    // Added after the filters, so neither the page scope nor a read-only turn removes the web
    // tools.
    inject_web_search_tool(tools);
    inject_read_page_tool(tools);
  }
  return tools;
}

// The calls of one round that went to the blocking pool's tasks, with their tokens' sources (a
// detached one's source moves to the process-wide set).
struct LaunchedCalls {
  std::shared_ptr<RoundShared> shared;
  // Indexed by call position. Null means the call was not launched or its source has moved to the
  // detached set.
  std::vector<std::unique_ptr<CancelSource>> tokens;
  std::vector<bool> launched;
  std::size_t started = 0;
};

using RoundImages = std::vector<std::pair<std::size_t, std::vector<std::string>>>;

// One round of tool calls and what its steps share.
struct ToolRound {
  // Without a hook context an empty one is made, so the steps can fire hooks without a null check.
  // The round number counts from 0 in the context and from 1 in what is shown: round 0 is reported
  // as 1.
  ToolRound(const orchestrator::Orchestrator& orch, orchestrator::ToolRoundContext& context,
            const ToolCallEnv& call_env)
      : round(context),
        in(context.inputs),
        hook_ctx(in.hook_ctx ? in.hook_ctx
                             : std::make_shared<const hooks::TurnHookContext>("", Json::object())),
        layer(orch.tool_layer()),
        targets(context.tools.targets),
        request(turn_scope_request(in)),
        scope(PageScope::for_request(request)),
        shown_round(context.round + 1),
        env(call_env) {}

  std::vector<llm::ToolCall> normalise_calls();
  void push_assistant_message(const std::vector<llm::ToolCall>& calls);
  std::vector<PreparedCall> prepare(std::vector<llm::ToolCall>& calls);
  LaunchedCalls launch(std::vector<PreparedCall>& prepared);
  void wait(std::vector<PreparedCall>& prepared, LaunchedCalls& run);
  RoundImages collect(std::vector<PreparedCall>& prepared, const LaunchedCalls& run,
                      bool abandoned);
  void report(std::vector<PreparedCall>& prepared);
  void push_images(RoundImages& images);

  // Members are initialised in this order, whatever the constructor lists: `hook_ctx` and
  // `request` read `in`, and `scope` reads `request`. Moving one above what it reads would use an
  // object that is not yet built.
  orchestrator::ToolRoundContext& round;
  const orchestrator::TurnInputs& in;
  const std::shared_ptr<const hooks::TurnHookContext> hook_ctx;
  const orchestrator::ToolLayer& layer;
  const ToolTargets& targets;
  const std::string request;
  const PageScope scope;
  const std::uint32_t shown_round;
  const ToolCallEnv& env;
};

// The arguments as the model is shown them again: compact JSON, or {"omitted_bytes":N} for
// arguments past the cap.
std::string model_arguments_text(const llm::ToolCall& call) {
  if (call.omitted_bytes) return llm::omitted_arguments_text(*call.omitted_bytes);
  return call.arguments.value().dump();
}

// Strips the internal keys, binds the team brief and gives every call an id of its own.
std::vector<llm::ToolCall> ToolRound::normalise_calls() {
  std::vector<llm::ToolCall> calls = round.reply.tool_calls;
  for (llm::ToolCall& call : calls) {
    if (!call.omitted_bytes) {
      // The readers drop argument texts past the cap; arguments made elsewhere are held to it here.
      if (const std::size_t bytes = json::dump_compact(call.arguments.value()).size();
          bytes > llm::kMaxToolArgumentBytes)
        call.omitted_bytes = bytes;
    }
    // Oversized arguments are cleared and only their byte count stays. That count makes prepare
    // refuse the call, and it is what the model sees in the repeated call.
    if (call.omitted_bytes) call.arguments = types::FreeJson();
    if (call.arguments.value().is_object()) {
      Json args = call.arguments.value();
      strip_internal_keys(args);
      call.arguments = types::FreeJson(std::move(args));
    }
    bind_team_brief(call, request, scope);
    // Tool messages are matched to their calls by id, so an id must be present and new within the
    // turn. A second "call_1" with the counter at 3 becomes "zorv_synth_3" and leaves the counter
    // at 4; the loop skips a number whose id the model has already used itself.
    if (call.id.empty() || round.counters.seen_ids.contains(call.id)) {
      std::string id;
      do {
        id = "zorv_synth_" + std::to_string(round.counters.synthetic_ids++);
      } while (round.counters.seen_ids.contains(id));
      log::logger(orchestrator::kTurnLogTarget)
          ->warn("synthesized tool_call id {} for \"{}\"", id, call.name);
      call.id = std::move(id);
    }
    round.counters.seen_ids.insert(call.id);
  }
  return calls;
}

// The assistant message with the round's calls.
void ToolRound::push_assistant_message(const std::vector<llm::ToolCall>& calls) {
  // Must enter the history before the round's tool messages, which refer to its call ids. Empty
  // text is sent as null rather than as an empty string.
  Json assistant = {{"role", "assistant"},
                    {"content", round.reply.content.empty() ? Json(nullptr)
                                                            : Json(round.reply.content)}};
  Json listed = Json::array();
  for (const llm::ToolCall& call : calls)
    listed.push_back({{"id", call.id},
                      {"type", "function"},
                      {"function", {{"name", call.name}, {"arguments", model_arguments_text(call)}}}});
  assistant["tool_calls"] = std::move(listed);
  if (!round.reply.thinking_blocks.empty()) {
    // Thinking blocks that cannot be converted are left out; the message and its calls still go
    // in.
    try {
      assistant["thinking_blocks"] = llm::thinking_blocks_json(round.reply.thinking_blocks);
    } catch (...) {
    }
  }
  round.working.push_back(std::move(assistant));
}

// Announces each call and presets the result of a replayed or scope-blocked one.
std::vector<PreparedCall> ToolRound::prepare(std::vector<llm::ToolCall>& calls) {
  std::vector<PreparedCall> prepared;
  prepared.reserve(calls.size());
  for (std::size_t pos = 0; pos < calls.size(); ++pos) {
    llm::ToolCall& call = calls[pos];
    PreparedCall p;
    const auto target = targets.find(call.name);
    p.server = target != targets.end() ? target->second.server : std::string(chat::kServerUnknown);
    p.tool = target != targets.end() ? target->second.tool : call.name;
    // Counts on over the calls of all rounds that share these counters. Position in the chain,
    // this index, the name and the argument hash together pick the ledger entry to replay.
    p.index = round.counters.call_index++;
    p.hash = tool_ledger::hash_args(call.arguments.value());
    const bool read_only = tool_ledger::is_read_only(p.server, p.tool);
    // Only a later model of the chain can find work already done, and only calls that may change
    // something are replayed. Read-only calls are run afresh, since repeating them does no harm.
    if (round.chain_position != 0 && !read_only) {
      if (auto entry = round.ledger.replay(round.chain_position, p.index, call.name, p.hash))
        p.result = CallResult{std::move(entry->content), entry->is_error, true};
    }
    // Events and summaries get the redacted text; the call itself keeps its real arguments.
    p.facts = chat::ToolCallFacts{
        call.id, p.server, p.tool,
        call.omitted_bytes ? model_arguments_text(call)
                           : orchestrator::redact_secrets(json::dump_compact(call.arguments.value())),
        shown_round};
    p.made = clock().now_mono();
    // Sent for refused and replayed calls too. report sends the matching end later, except in an
    // abandoned turn.
    if (round.sinks.on_tool_event) round.sinks.on_tool_event(chat::tool_call_started(p.facts));
    hooks::fire_for(*hook_ctx, hooks::HookEvent::ToolBefore,
                    Json{{"id", call.id},
                         {"server", p.server},
                         {"tool", p.tool},
                         {"round", shown_round},
                         {"args_summary", orchestrator::summarize_text(p.facts.args_text,
                                                                       chat::kArgsSummaryChars)}});
    // Refused before they run, and not recorded: another model of the turn may run them.
    const std::optional<std::string> refused =
        p.result ? std::nullopt
        : pos >= kMaxToolCallsPerRound
            ? std::optional<std::string>(kTooManyToolCallsText)
        : call.omitted_bytes
            ? std::optional<std::string>(arguments_too_large_text(call.name, *call.omitted_bytes))
            : std::nullopt;
    // Positions count from 0, so position kMaxToolCallsPerRound is the first one refused. A
    // replayed call needs no run and is not refused, whatever its position or size.
    if (refused) {
      round.outcomes.push_back(ToolOutcome::error_with(p.server, p.tool, *refused));
      p.result = CallResult{*refused, true, false};
    } else if (!p.result && in.scope_id &&
               !scopes::tool_permitted(*in.scope_id, call.name, !read_only)) {
      // Unlike the refusals above this is recorded, because the scope stays the same for the next
      // model. The outcome is added here as well, since collect goes through launched calls only.
      std::string text = scope_blocked_text(call.name, *in.scope_id);
      round.ledger.record(round.chain_position, p.index, call.name, p.hash, text, true);
      round.outcomes.push_back(ToolOutcome::error_with(p.server, p.tool, text));
      p.result = CallResult{std::move(text), true, false};
    } else if (p.result) {
      const std::string shown =
          orchestrator::redact_secrets(orchestrator::unwrap_tool_result_for_display(p.result->text));
      round.outcomes.push_back(p.result->is_error
                                   ? ToolOutcome::error_with(p.server, p.tool, shown)
                                   : ToolOutcome::ok_with_result(p.server, p.tool, shown));
    }
    // Moved last, after the final use of `call`; the caller's list holds emptied calls from here
    // on.
    p.call = std::move(call);
    prepared.push_back(std::move(p));
  }
  return prepared;
}

// Queues the calls without a preset result; at most kMaxConcurrentToolCalls tasks on the
// blocking pool take them in call order.
LaunchedCalls ToolRound::launch(std::vector<PreparedCall>& prepared) {
  const orchestrator::ToolRequestContext permit{
      hook_ctx->turn_kind(), hook_ctx->user_request(), types::FreeJson(hook_ctx->base_payload())};
  auto shared = std::make_shared<RoundShared>();
  shared->slots.resize(prepared.size());
  shared->calls.resize(prepared.size());
  std::vector<std::unique_ptr<CancelSource>> tokens(prepared.size());  // moved out when detached
  std::vector<bool> launched(prepared.size(), false);
  std::size_t started = 0;
  for (std::size_t pos = 0; pos < prepared.size(); ++pos) {
    PreparedCall& p = prepared[pos];
    if (p.result) continue;
    // The origin tells where a late receipt belongs. A Look for which none can be made is treated
    // like any other call and is never detached.
    if (orchestrator::is_look_render_call(p.call, targets)) {
      p.look = true;
      p.origin = detached_look::DetachedLookOrigin::from_turn(hook_ctx->base_payload(),
                                                              hook_ctx->turn_key(), p.call.id);
      if (p.call.arguments.value().is_object()) {
        Json args = p.call.arguments.value();
        detached_look::attach_origin(args, p.origin);
        p.call.arguments = types::FreeJson(std::move(args));
      }
    }
    // Added after prepare took the hash and the shown text. The id differs on each launch, so
    // hashing it would keep a replay from ever matching.
    p.run_id = install_prepared_run_id(p.call, targets);
    if (orchestrator::is_local_process_tool(p.server, p.tool)) {
      // Asked again for the actual call, although gathering filtered by the same rule. A refusal
      // becomes a pre_failure, so it is reported in the normal way and the other calls go on.
      if (!layer.process_request_permitted(permit, request, p.tool)) {
        p.pre_failure = std::string(kLocalTasksText);
      } else if (p.tool != "apps_run_shortcut") {
        // Admission works on a copy that is written back, so any change it makes to the arguments
        // is part of what runs. Starting a shortcut skips this step.
        Json args = p.call.arguments.value();
        if (auto admitted = local_shell::admit_execution_call(
                args, request, round.account_generation, p.tool == "dispatch_coding_agent");
            !admitted)
          p.pre_failure = admitted.error().message();
        p.call.arguments = types::FreeJson(std::move(args));
      }
    }
    // A paid Look render that may outlive the round gets a token of its own: the turn's
    // abandon source ends with the turn. The round cancels it itself when it is abandoned.
    tokens[pos] = p.look && p.origin ? std::make_unique<CancelSource>()
                                     : std::make_unique<CancelSource>(round.abandon);
    launched[pos] = true;
    // The task gets copies, because `prepared` belongs to the turn's thread and ends with the
    // round. No lock is needed yet, as no task exists.
    shared->calls[pos] =
        RoundCall{p.call, p.pre_failure, tokens[pos]->token(), p.look, p.origin};
    shared->pending.push_back(pos);
    ++started;
  }
  if (started > 0) {
    // One copy of the map per round, shared by the round's tasks (a detached one outlives it).
    shared->targets = std::make_shared<const ToolTargets>(targets);
    if (!in.key.empty()) shared->key = in.key;
    shared->generation = round.account_generation;
    shared->env = env;
    shared->stop = in.cancel;
    shared->model = std::string(round.model);
    shared->abandon = round.abandon;
  }
  // No more tasks than calls: two calls get two tasks even when the cap is higher. With more calls
  // than the cap, a task that ends one call takes the next.
  const std::size_t task_count = std::min(started, kMaxConcurrentToolCalls);
  runtime::Executor* const pool = env.blocking;
  for (std::size_t i = 0; i < task_count && pool != nullptr; ++i) {
    {
      // Counted before posting, because a quick task may lower the count before post returns,
      // which would take the unsigned number below zero.
      std::lock_guard lock(shared->mutex);
      ++shared->tasks;
    }
    // When the pool refuses a task, the count is taken back and no more are tried. Tasks already
    // posted work through the whole queue.
    if (!pool->post([shared] { run_round_task(shared); })) {
      std::lock_guard lock(shared->mutex);
      --shared->tasks;
      break;
    }
  }
  {
    std::unique_lock lock(shared->mutex);
    // No tasks can also mean that those posted have already ended; `pending` is empty then and the
    // loop does nothing. Otherwise each waiting call is marked failed and finished, so that wait
    // does not wait for calls that nobody will run.
    if (shared->tasks == 0 && pool != nullptr) {
      // The pool has stopped: nothing will run the calls.
      for (std::size_t pos : shared->pending) {
        shared->slots[pos].failed = true;
        shared->finish_order.push_back(pos);
        ++shared->finished;
      }
      shared->pending.clear();
    }
  }
  if (pool == nullptr && started > 0) {
    // Without a pool the calls run one after another on this thread.
    ++shared->tasks;
    // Returns only when the queue is empty, so wait finds each launched call finished and has
    // nothing to stop.
    run_round_task(shared);
  }
  return LaunchedCalls{std::move(shared), std::move(tokens), std::move(launched), started};
}

// Waits for the calls, the stop flag looked at first; a stopped Look still running is detached.
void ToolRound::wait(std::vector<PreparedCall>& prepared, LaunchedCalls& run) {
  const std::shared_ptr<RoundShared>& shared = run.shared;
  std::vector<std::unique_ptr<CancelSource>>& tokens = run.tokens;
  const std::size_t started = run.started;
  bool stopped = false;
  {
    // A moved test clock wakes the wait, so the abandon token's deadline is seen at once.
    const ClockWaitScope clock_scope(shared->mutex, shared->changed);
    std::unique_lock lock(shared->mutex);
    for (;;) {
      if (in.cancel && in.cancel->load()) {
        // A stop seen after the last call has ended changes nothing: the results stand. With 3
        // calls started and 2 finished, the round counts as stopped.
        stopped = shared->finished < started;
        break;
      }
      if (shared->finished >= started || round.abandon.is_cancelled()) break;
      // Timed, because the stop flag and the abandon token are polled here and need not signal
      // `changed`.
      shared->changed.wait_for(lock, orchestrator::kCancelPoll);
    }
    // Set under the mutex, so from here on no task takes another call, and a task holding one
    // leaves once it ends.
    shared->closed = true;
    if (stopped) {
      for (std::size_t pos = 0; pos < prepared.size(); ++pos) {
        if (!tokens[pos]) continue;
        RoundShared::Slot& slot = shared->slots[pos];
        // A call that ended before the stop keeps its real result, which collect reads from the
        // slot.
        if (slot.output || slot.failed) continue;
        PreparedCall& p = prepared[pos];
        // Only a Look that is already running is left to go on; one still in the queue is stopped
        // like the rest.
        const bool detach = p.look && p.origin && slot.running;
        // Runs with the round's mutex held, so the callback must not wait for this round's tasks.
        // An error from it is dropped, and the call still gets its stopped text.
        if (slot.running && p.run_id && env.cancel_backend_run) {
          try {
            env.cancel_backend_run(*p.run_id);
          } catch (...) {
          }
        }
        // Set under the mutex, where run_round_call reads it when the render ends; that is how the
        // task learns it must post the receipt itself.
        if (detach) slot.detached = true;
        else tokens[pos]->cancel();
        // A result set here stands even if the call's output still arrives: collect looks at it
        // before the slot.
        p.result = CallResult{detach ? std::string(detached_look::kStoppedWaitingText)
                                     : tool_stopped_text(p.call.name),
                              true, false};
      }
    }
  }
  // A Look's token is not tied to the abandon token, so this is where the abandon reaches it. It
  // has to come before the sources are moved below, so that a Look detached a moment ago is
  // cancelled as well.
  if (round.abandon.is_cancelled())
    for (auto& t : tokens)
      if (t) t->cancel();
  {
    // Every task has ended but those still running a detached Look, which go to the process-wide
    // set with their tokens' sources.
    std::unique_lock lock(shared->mutex);
    const auto detached_running = [&] {
      std::size_t n = 0;
      for (const RoundShared::Slot& slot : shared->slots) n += slot.running && slot.detached;
      return n;
    };
    // A task runs one call at a time, so equal numbers mean that only tasks with a detached Look
    // remain. With four tasks and one detached Look, the wait ends when the count has come down to
    // 1. There is no time limit: cancelled tools have to return.
    shared->changed.wait(lock, [&] { return shared->tasks == detached_running(); });
    for (std::size_t pos = 0; pos < prepared.size(); ++pos) {
      const RoundShared::Slot& slot = shared->slots[pos];
      if (!slot.running || !slot.detached) continue;
      // Taken inside the round's mutex. join_detached_tool_tasks never holds both, so the two
      // cannot block each other.
      std::lock_guard set_lock(detached_tasks().mutex);
      // The source moves with the entry, so the token can still be cancelled once the round's own
      // list is gone.
      detached_tasks().tasks.push_back(DetachedTask{shared, pos, std::move(tokens[pos])});
    }
  }
}

// Collects the results in the order they became known. In an abandoned turn only the calls that
// finished before the abandon count; the cancelled ones leave no trace.
RoundImages ToolRound::collect(std::vector<PreparedCall>& prepared, const LaunchedCalls& run,
                               bool abandoned) {
  const std::shared_ptr<RoundShared>& shared = run.shared;
  const std::vector<bool>& launched = run.launched;
  RoundImages images;
  {
    std::lock_guard lock(shared->mutex);
    std::vector<std::size_t> order = shared->finish_order;
    std::vector<bool> finished(prepared.size(), false);
    for (std::size_t pos : order) finished[pos] = true;
    // Launched calls without an end, stopped in the queue or detached and still running, follow in
    // call order. If calls 2 and 0 finished and 1 did not, the order is 2, 0, 1.
    for (std::size_t pos = 0; pos < prepared.size(); ++pos)
      if (launched[pos] && !finished[pos]) order.push_back(pos);
    for (std::size_t pos : order) {
      PreparedCall& p = prepared[pos];
      RoundShared::Slot& slot = shared->slots[pos];
      // Skips a call that ended after the abandon or did not end at all, so the ledger gets no
      // entry that a later model would replay.
      if (abandoned && (slot.abandoned || !(slot.output || slot.failed))) continue;
      if (p.result) {
        // Stopped while it ran (an end that raced the stop keeps the stopped text), or before
        // a task took it.
        if (slot.taken) ++round.counters.completed;
      } else if (slot.output) {
        // Reached only by calls without a stopped text, so images of a stopped call are not passed
        // on.
        ++round.counters.completed;
        p.result = CallResult{slot.output->text, slot.output->is_error, false};
        if (!slot.output->images.empty()) images.emplace_back(pos, slot.output->images);
      } else {
        p.failed = true;
        p.result = CallResult{tool_failed_text(p.call.name), true, false};
      }
      // The ledger keeps the text as the tool gave it, since a replay hands it to another model.
      // The outcome gets the unwrapped, redacted form.
      round.ledger.record(round.chain_position, p.index, p.call.name, p.hash, p.result->text,
                          p.result->is_error);
      const std::string shown =
          orchestrator::redact_secrets(orchestrator::unwrap_tool_result_for_display(p.result->text));
      round.outcomes.push_back(p.result->is_error
                                   ? ToolOutcome::error_with(p.server, p.tool, shown)
                                   : ToolOutcome::ok_with_result(p.server, p.tool, shown));
    }
  }
  return images;
}

// Reports the results in call order: events, screening, hooks and the tool messages.
void ToolRound::report(std::vector<PreparedCall>& prepared) {
  for (PreparedCall& p : prepared) {
    if (!p.result) continue;
    const CallResult& r = *p.result;
    // Two texts part here: `shown`, redacted, goes to events and summaries, while the model's text
    // starts from the full result and passes through the screener.
    const std::string shown =
        orchestrator::redact_secrets(orchestrator::unwrap_tool_result_for_display(r.text));
    // Runs from the announcement to this report, so a call that ended early also counts the wait
    // for the rest of its round.
    const auto elapsed = clock().now_mono() - p.made;
    if (round.sinks.on_tool_event)
      round.sinks.on_tool_event(chat::tool_call_finished(
          p.facts, shown, r.is_error, r.replayed,
          std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
    std::string model_text =
        r.replayed ? "[replayed: true \u2014 the earlier attempt ran this tool; its cached result "
                     "is shown and the tool was not re-executed]\n\n" +
                         r.text
                   : r.text;
    const screener::ScreenOutcome screened = layer.screen(model_text);
    std::string outcome_name;
    Json reasons = Json::array();
    std::string text;
    // In each of the three cases the text carried by the outcome replaces the tool's own. The
    // counters go up before the hook fires, so it reports totals that include this result.
    if (const auto* c = std::get_if<screener::Clean>(&screened)) {
      ++round.counters.screened_clean;
      outcome_name = "clean";
      text = c->text;
    } else if (const auto* f = std::get_if<screener::Flagged>(&screened)) {
      ++round.counters.screened_flagged;
      outcome_name = "flagged";
      for (screener::Flag flag : f->flags) reasons.push_back(screener::flag_label(flag));
      text = f->text;
    } else {
      const auto& u = std::get<screener::Unscreened>(screened);
      ++round.counters.screened_unscreened;
      outcome_name = "unscreened";
      text = u.text;
    }
    hooks::fire_for(*hook_ctx, hooks::HookEvent::TurnSecurityScreen,
                    Json{{"id", p.call.id},
                         {"server", p.server},
                         {"tool", p.tool},
                         {"round", shown_round},
                         {"outcome", outcome_name},
                         {"reasons", reasons},
                         {"clean", round.counters.screened_clean},
                         {"flagged", round.counters.screened_flagged},
                         {"unscreened", round.counters.screened_unscreened}});
    // Added after screening, so the screener judges the tool's text alone.
    text = orchestrator::prepend_pending_guidance(*hook_ctx, std::move(text));
    round.working.push_back(Json{{"role", "tool"},
                                 {"tool_call_id", p.call.id},
                                 {"content", std::move(text)},
                                 {"is_error", r.is_error}});
    hooks::fire_for(
        *hook_ctx, hooks::HookEvent::ToolAfter,
        Json{{"id", p.call.id},
             {"server", p.server},
             {"tool", p.tool},
             {"round", shown_round},
             {"status", r.is_error ? "error" : "done"},
             {"duration_ms", chat::whole_millis(
                                 std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed))},
             {"result_summary", orchestrator::summarize_text(
                                    r.replayed ? std::string(chat::kReplayedPrefix) + shown : shown,
                                    chat::kResultSummaryChars)}});
  }
}

// The images of the round's results, in call order.
void ToolRound::push_images(RoundImages& images) {
  if (!images.empty()) {
    // collect gathered the images in finishing order. Sorting by position turns calls 2, 0 into 0,
    // 2, and the images within one call keep their order.
    std::ranges::stable_sort(images, {}, &std::pair<std::size_t, std::vector<std::string>>::first);
    std::size_t count = 0;
    for (const auto& [pos, list] : images) count += list.size();
    Json content = Json::array();
    content.push_back({{"type", "text"},
                       {"text", "[" + std::to_string(count) +
                                    " image(s) returned by the tool call(s) above: analyze them "
                                    "as the tool result.]"}});
    for (const auto& [pos, list] : images)
      for (const std::string& url : list)
        content.push_back({{"type", "image_url"}, {"image_url", {{"url", url}}}});
    // Sent as one user message after the last tool message, since the tool messages have to follow
    // the assistant message that made the calls.
    round.working.push_back(Json{{"role", "user"}, {"content", std::move(content)}});
  }
}

void AgentTurnToolSlot::run_round(const orchestrator::Orchestrator& orch,
                                  orchestrator::ToolRoundContext& round) const {
  ToolRound steps(orch, round, services_.env);
  std::vector<llm::ToolCall> calls = steps.normalise_calls();
  // Must come before prepare, which moves the calls out of the list.
  steps.push_assistant_message(calls);
  std::vector<PreparedCall> prepared = steps.prepare(calls);
  LaunchedCalls run = steps.launch(prepared);
  steps.wait(prepared, run);
  // Read once, so collect and the return below act on the same answer even if the turn is
  // abandoned in between.
  const bool abandoned = round.abandon.is_cancelled();
  RoundImages images = steps.collect(prepared, run, abandoned);
  // The ledger and the outcomes already hold the calls that finished, while no tool message or end
  // event is sent for this round.
  if (abandoned) return;
  steps.report(prepared);
  steps.push_images(images);
}

}  // namespace

// The services move into the slot and stay unchanged for its whole life.
std::shared_ptr<const orchestrator::TurnToolSlot> agent_turn_tool_slot(TurnToolServices services) {
  return std::make_shared<const AgentTurnToolSlot>(std::move(services));
}

}  // namespace zorv::agent
