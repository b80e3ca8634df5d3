/*
 * Shapes looks for the tools' answers, resolves and runs a local render, and feeds a waiting
 * thread the statuses of a hosted one. For a local render, resolve_render_look_plan gathers the
 * inputs, the caller adds the engine and paths, and run_render_look improves the prompt and then
 * renders. For a hosted one, a listener callback parses each payload and pushes matching statuses
 * into a mutex-guarded channel that next() drains. The channel is shared between callback and
 * owner so that it outlives whichever goes first.
 */
#include "looks/look_render.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "directions/directions_store.hpp"
#include "imagegen/render_opts.hpp"
#include "imagegen/render_targets.hpp"
#include "platform/shell.hpp"
#include "tools/resolve_project.hpp"
#include "types/settings.hpp"

namespace zorv::looks {

namespace {

using Json = nlohmann::json;

// A stored optional JSON value that holds something other than null.
const Json* present(const std::optional<types::FreeJson>& v) {
  // A stored JSON null is treated like an absent value, so callers test one pointer. The pointer
  // refers into `v` and lasts only as long as it does.
  return v && !v->value().is_null() ? &v->value() : nullptr;
}

// The trimmed text of `key` when it is a string that is not blank.
std::optional<std::string> text_arg(const Json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  const std::string_view trimmed = text::trim(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Both checks are needed because the library keeps signed and unsigned integers apart: a 4 built
// from a signed int is not "unsigned" but passes the second test. -1 and 2.0 are refused.
bool non_negative_integer(const Json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// A present `prompt_improve` decides (the setting when it is not a boolean); else the same for
// `promptImprove`; else the setting.
bool prompt_improve_flag(const Json& args, bool setting) {
  // The first key that exists ends the search even when its value is unusable:
  // {"prompt_improve":"yes","promptImprove":true} gives the setting, not true.
  for (const char* key : {"prompt_improve", "promptImprove"}) {
    const auto it = args.find(key);
    if (it == args.end()) continue;
    return it->is_boolean() ? it->get<bool>() : setting;
  }
  return setting;
}

// Each level is type-checked before it is entered, so free-form stored JSON of any shape gives
// nothing instead of throwing.
std::optional<std::string> direction_aspect(const Json& direction) {
  if (!direction.is_object()) return std::nullopt;
  const auto composition = direction.find("composition");
  if (composition == direction.end() || !composition->is_object()) return std::nullopt;
  const auto aspect = composition->find("aspect_ratio");
  if (aspect == composition->end() || !aspect->is_string()) return std::nullopt;
  return aspect->get<std::string>();
}

}  // namespace

AppError look_not_found(std::string_view look_id) {
  return AppError::client(404, "Look \"" + std::string(look_id) +
                                   "\" not found in this file - call list_looks for the ids.");
}

nlohmann::json look_json(std::string_view project_id, const directions_store::DirectionArtifact& look) {
  Json from_template = nullptr;
  if (const Json* ref = present(look.template_ref)) {
    auto member = [&](const char* key) -> Json {
      // A reference that is present but not an object still yields an "id"/"title" pair, with both
      // null.
      if (!ref->is_object()) return nullptr;
      const auto it = ref->find(key);
      return it == ref->end() ? Json(nullptr) : *it;
    };
    from_template = Json{{"id", member("id")}, {"title", member("title")}};
  }
  const Json* overrides = present(look.overrides);
  return Json{{"basePrompt", look.base_prompt},
              {"compiledPrompt", look.compiled_prompt},
              {"createdAt", look.created_at},
              {"file", std::string(project_id)},
              {"fromTemplate", std::move(from_template)},
              {"look", look.id},
              {"name", look.name},
              {"overrides", overrides ? *overrides : Json(nullptr)},
              {"renders", look.renders}};
}

nlohmann::json look_list_row(const directions_store::DirectionArtifact& look) {
  return Json{{"createdAt", look.created_at},
              {"fromTemplate", present(look.template_ref) != nullptr},
              {"hasOverrides", present(look.overrides) != nullptr},
              {"id", look.id},
              {"mode", look.mode},
              {"name", look.name},
              {"renders", look.renders.size()}};
}

RenderLookPlan resolve_render_look_plan(const nlohmann::json& args, const types::Settings& settings) {
  RenderLookPlan plan;
  plan.project_id = first_party_mcp::resolve_project(args);

  std::optional<std::string> look_id = text_arg(args, "lookId");
  if (!look_id) look_id = text_arg(args, "look_id");
  if (!look_id) throw AppError::client(400, std::string(kRenderLookNeedsId));
  try {
    plan.look = directions_store::get_direction(plan.project_id, *look_id);
  } catch (const AppError&) {
    throw look_not_found(*look_id);
  }

  // The targets are moved out piece by piece into the plan, so `targets` must not be read after
  // these lines.
  imagegen::RenderTargets targets = imagegen::render_targets(settings, plan.project_id, plan.look);
  plan.engine = std::move(targets.engine);
  if (targets.workflow) plan.workflow = types::FreeJson(std::move(*targets.workflow));
  plan.requires_reference = targets.needs_reference;
  plan.references = std::move(targets.references);

  // Works on a copy, so a `batch` argument applies to this render only and plan.look keeps its
  // stored overrides. With stored batch 4, an argument of 2 renders with 2, while -1 or "2" is
  // ignored and 4 stays.
  const Json* overrides = present(plan.look.overrides);
  Json params = overrides && overrides->is_object() ? *overrides : Json::object();
  if (const auto batch = args.find("batch"); batch != args.end() && non_negative_integer(*batch))
    params["batch"] = *batch;
  plan.opts = imagegen::opts_from_params(settings, params);
  // Fills a gap only: an aspect already set by the options wins over the look's composition.
  if (!plan.opts.aspect) plan.opts.aspect = direction_aspect(plan.look.direction.value());

  plan.prompt_improve = prompt_improve_flag(args, settings.prompt_improve);
  plan.negative = imagegen::negative_from_settings(settings);
  return plan;
}

std::pair<imagegen::EngineOutput, imagegen::ImproveOutcome> run_render_look(
    const PreparedRenderLook& prepared, const CancelToken& cancel) {
  const RenderLookPlan& plan = prepared.plan;
  // Checked first so that no model call is spent on a render that cannot fill its reference slot.
  if (plan.requires_reference && plan.references.empty())
    throw AppError(app_error::Stream{std::string(kReferenceSlotUnmatched)});
  const std::string_view modality = imagegen::reference_modality(prepared.reference_paths.size());
  imagegen::ImproveOutcome outcome = imagegen::maybe_improve_owned(
      prepared.model_hint, std::nullopt, prepared.brand_learnings, modality,
      plan.look.compiled_prompt, prepared.improver, plan.prompt_improve, cancel);
  // A stop during the model call reads as a fallback there; the render must not start after it.
  cancel.check();
  // The improved prompt replaces the compiled one for this render only; `prepared` is const and
  // the look is not changed. The workflow is passed as a pointer into `prepared`, which must
  // therefore outlive the call, and progress reports are discarded.
  imagegen::EngineOutput output = imagegen::engine_render(
      prepared.image_engine, outcome.final_prompt, plan.negative, plan.opts,
      prepared.reference_paths, plan.workflow ? &plan.workflow->value() : nullptr,
      [](const comfy::RenderProgress&) {}, cancel);
  return {std::move(output), std::move(outcome)};
}

std::optional<HostedLookStatus> read_hosted_look_status(std::string_view payload_text) {
  // Size is checked before parsing, so an oversized payload costs no parse. Exactly 1048576 bytes
  // is still accepted.
  if (payload_text.size() > kMaxLookStatusBytes) return std::nullopt;
  auto status = json::from_text<HostedLookStatus>(payload_text);
  if (!status) return std::nullopt;
  return std::move(*status);
}

// ---------------------------------------------------------------------------------------------
// LookStatusListener

// The run's channel: filled by the front-end listener on the event loop, read by next(). Shared
// with the registered listener, which may still be running when the owner has gone.
struct LookStatusListener::Channel {
  // Guards the three members below, which the callback, the reader and the destructor all touch.
  std::mutex mu;
  std::deque<HostedLookStatus> queue;
  bool closed = false;
  // The running wait's wake-up source, while next() waits: a send ends it.
  CancelSource* wake = nullptr;

  void send(HostedLookStatus status) {
    const std::lock_guard lock(mu);
    // A callback still running after the owner's destructor lands here and its status is dropped.
    if (closed) return;
    queue.push_back(std::move(status));
    // Done under the lock: next() clears `wake` under the same lock before its source is
    // destroyed, so the pointer cannot dangle here.
    if (wake) wake->cancel();
  }
};

LookStatusListener::LookStatusListener(const shell::AppHandle& app, std::string request_id)
    : request_id_(std::move(request_id)),
      channel_(std::make_shared<Channel>()),
      app_(std::make_unique<shell::AppHandle>(app)) {
  // The callback captures the channel and a copy of the id, never `this`, because it may run after
  // the listener object is gone.
  listener_id_ = app_->listen(
      std::string(kLooksRunStatusEvent),
      [channel = channel_, id = request_id_](std::string_view payload) {
        std::optional<HostedLookStatus> status = read_hosted_look_status(payload);
        if (!status || status->request_id != id) return;
        channel->send(std::move(*status));
      });
}

LookStatusListener::~LookStatusListener() {
  // Listening stops first, then the channel is closed, which catches a callback that was already
  // under way.
  app_->unlisten(listener_id_);
  const std::lock_guard lock(channel_->mu);
  channel_->closed = true;
  channel_->queue.clear();
}

std::optional<HostedLookStatus> LookStatusListener::next(const CancelToken& cancel) {
  Channel& ch = *channel_;
  for (;;) {
    // A fresh source for each round, tied to `cancel`, so the wait below ends either when the
    // caller cancels or when send() does.
    CancelSource wake(cancel);
    {
      const std::lock_guard lock(ch.mu);
      // The queue is looked at before the token, so statuses already received are still handed out
      // after a cancel.
      if (!ch.queue.empty()) {
        HostedLookStatus status = std::move(ch.queue.front());
        ch.queue.pop_front();
        return status;
      }
      if (cancel.is_cancelled()) return std::nullopt;
      // Set under the same lock as the empty check, so no status can slip in between unnoticed.
      // There is room for one pointer, hence one waiting thread at a time.
      ch.wake = &wake;
    }
    (void)wake.token().wait();
    // Waking does not say why: the pointer is withdrawn, then the loop looks at the queue and the
    // token again.
    const std::lock_guard lock(ch.mu);
    ch.wake = nullptr;
  }
}

}  // namespace zorv::looks
