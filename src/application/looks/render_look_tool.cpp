/*
 * Renders one look of a project, either through the hosted service or on an engine of the user's
 * own. The handler opens an account write, reads the settings and the look under it, and lets the
 * look's engine choose the route. Each route gathers what it needs into a plan and gives the write
 * up before the long run starts. The owned route then opens a new write with the same generation
 * to store the images, link them to the look and book the cost. A render that fails is booked with
 * zero images.
 */
#include "looks/render_look_tool.hpp"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "agent_gen/provider_block.hpp"
#include "chat/spend_records.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "directions/directions_store.hpp"
#include "imagegen/engines.hpp"
#include "imagegen/owned_improver.hpp"
#include "looks/hosted_run.hpp"
#include "memory/client_outcomes.hpp"
#include "orchestrator/run_signals.hpp"
#include "registry/assets_save.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "store/identity.hpp"
#include "tools/agent_engines.hpp"
#include "tools/detached_look_origin.hpp"
#include "tools/resolve_project.hpp"
#include "tools/results.hpp"
#include "registry/stored_renders.hpp"
#include "types/settings.hpp"
#include "usage/render_spend.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::looks {

namespace render_look_tool {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Turns the boundary's refusal into a throw. The write is handed to the caller, and it lasts as
// long as the caller keeps the object.
account_boundary::AccountWrite open_write(std::uint64_t generation) {
  auto write = account_boundary::begin_write(generation);
  if (!write) throw std::move(write.error());
  return std::move(*write);
}

// The order of the keys is their priority: with {"model", "engine"}, engine is read only when
// model gives no text.
std::optional<std::string> first_text(const Json& args, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (auto v = first_party_mcp::arg_str(args, key)) return v;
  }
  return std::nullopt;
}

// The look's own override comes before the general setting. An override of " comfy " gives
// "comfy"; one that is blank or not a string counts as absent and the setting is used. With
// neither, the result is empty, which look_render_route takes as hosted.
std::string look_engine(const types::Settings& settings, const directions_store::DirectionArtifact& look) {
  if (look.overrides && look.overrides->value().is_object()) {
    const Json& overrides = look.overrides->value();
    if (const auto it = overrides.find("engine"); it != overrides.end() && it->is_string()) {
      const std::string_view engine = text::trim(it->get_ref<const std::string&>());
      if (!engine.empty()) return std::string(engine);
    }
  }
  if (settings.render_engine) return std::string(text::trim(*settings.render_engine));
  return {};
}

std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(clock().now_utc().time_since_epoch()).count();
}

// Cost is left unset here; finish_render_look adds it when the engine reported one.
chat::RenderSpendEntry spend_entry(const PreparedRenderLook& prepared, std::uint32_t images, bool success) {
  chat::RenderSpendEntry entry;
  entry.timestamp = timefmt::now_rfc3339();
  entry.engine = prepared.plan.engine;
  entry.direction_id = prepared.plan.look.id;
  entry.images = images;
  entry.success = success;
  return entry;
}

// A failed booking is only logged. By then the images are stored, or the render's own error is
// about to be rethrown, and neither outcome should be replaced by a bookkeeping error.
void book(std::string_view project_id, const chat::RenderSpendEntry& entry) {
  if (auto logged = usage::log_render(project_id, entry); !logged) {
    log::logger("render_look")->warn("the render of {} was not booked: {}", entry.direction_id,
                   logged.error().message());
  }
}

// An optional extra for the prompt: no client, a blank digest or any standard exception gives
// nothing, and the render goes ahead without it.
std::optional<std::string> learning_digest(std::string_view project_id) {
  try {
    const std::optional<std::string> client = registry::client_for_project(project_id);
    if (!client) return std::nullopt;
    std::string digest = client_outcomes::hook()->learning_digest(*client, project_id);
    if (text::trim(digest).empty()) return std::nullopt;
    return digest;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Takes the caller's write by reference so that it can end it here. The settings, the account id
// and the organisation id are all put into the plan while the write is still held.
Json hosted(const Json& args, const types::Settings& settings, const std::string& project_id,
            const std::string& look_id, std::optional<account_boundary::AccountWrite>& write,
            std::uint64_t generation, const CancelToken& cancel) {
  std::optional<shell::AppHandle> app = orchestrator::run_signals::app_handle();
  if (!app) throw AppError::client(503, std::string(kHostedNeedsWindow));
  if (!settings.active_org_id || text::trim(*settings.active_org_id).empty()) {
    throw AppError::client(409, std::string(kHostedNeedsWorkspace));
  }
  HostedLookPlan plan;
  plan.app = *app;
  plan.project_id = project_id;
  plan.look_id = look_id;
  plan.batch = hosted_look_batch(args);
  const auto improve = args.find("prompt_improve");
  // Only a real boolean overrides the setting; a string such as "true" is passed over.
  plan.prompt_improve = improve != args.end() && improve->is_boolean() ? improve->get<bool>() : settings.prompt_improve;
  const auto origin = args.find(first_party_mcp::detached_look::kOriginArgKey);
  if (origin != args.end() && origin->is_object()) plan.origin = types::FreeJson(*origin);
  plan.request_id = ids::uuid_v4();
  plan.org_id = *settings.active_org_id;
  plan.account_user_id = identity::current_user().id;
  // The plan is complete, so the write ends before the hosted run, which gets the generation
  // instead.
  write.reset();
  return run_hosted_look(plan, generation, cancel);
}

Json owned(const Json& args, const types::Settings& settings,
           std::optional<account_boundary::AccountWrite>& write, std::uint64_t generation,
           const CancelToken& cancel) {
  RenderLookPlan plan = resolve_render_look_plan(args, settings);
  // Checks the engine the plan settled on. The handler's early check saw only the call's own model
  // and engine arguments.
  first_party_mcp::refuse_blocked(plan.engine);
  auto engine = imagegen::engine_from_settings(settings, plan.engine);
  if (!engine) throw std::move(engine.error());
  const fs::path images = fs::path(registry::project_dir_str(plan.project_id)) / "images";
  // The plan is moved here, so later lines must read prepared.plan; the images path above had to
  // be built first.
  PreparedRenderLook prepared{.plan = std::move(plan), .image_engine = std::move(*engine)};
  for (const std::string& name : prepared.plan.references) prepared.reference_paths.push_back(images / name);
  prepared.model_hint = imagegen::improver_model_hint(settings, prepared.plan.engine);
  prepared.brand_learnings = learning_digest(prepared.plan.project_id);
  prepared.improver = imagegen::prepare_owned_improver(settings, prepared.plan.prompt_improve);
  // Settings, learnings and the improver are all read by now. Holding the write further would keep
  // it for the whole render.
  write.reset();
  return render_prepared_look(prepared, generation, cancel);
}

}  // namespace
}  // namespace render_look_tool

// True means the owned route, false the hosted one, and every other engine throws. An empty name,
// "auto", "zorv" and "zorv:abc" are hosted; "zorv-abc" lacks the colon and is refused as not
// runnable. The comparison is case-sensitive.
bool look_render_route(const types::Settings& settings, const directions_store::DirectionArtifact& look) {
  const std::string engine = render_look_tool::look_engine(settings, look);
  if (engine.empty() || engine == "auto" || engine == "zorv" || engine.starts_with("zorv:")) return false;
  if (engine == "comfy") return true;
  if (engine.starts_with("fal:") || engine.starts_with("openai:") || engine.starts_with("openrouter:")) {
    throw AppError::config("Look engine \"" + engine +
                           "\" is a retired BYOK route. Choose an Zorv-hosted model in Looks, then render again.");
  }
  throw AppError::config("Look engine \"" + engine + "\" is not runnable. Choose an Zorv-hosted model in Looks.");
}

// A missing batch means 1. Otherwise only the integers 1 to 4 pass: 0, 5, -1, 2.0, "2" and null
// all reach the throw at the end.
std::uint32_t hosted_look_batch(const nlohmann::json& args) {
  const auto it = args.find("batch");
  if (it == args.end()) return 1;
  if (it->is_number_integer()) {
    // The parser keeps signed and unsigned integers apart, so each is compared in its own type
    // before any conversion.
    const bool in_range = it->is_number_unsigned() ? it->get<std::uint64_t>() >= 1 && it->get<std::uint64_t>() <= 4
                                                   : it->get<std::int64_t>() >= 1 && it->get<std::int64_t>() <= 4;
    if (in_range) return static_cast<std::uint32_t>(it->get<std::int64_t>());
  }
  throw AppError::client(400, std::string(kBadBatch));
}

// Stores a finished render. The new write is held to the end of the function, so saving, linking
// and booking happen under one account; if it cannot be opened, the call throws before an image is
// saved.
nlohmann::json finish_render_look(const PreparedRenderLook& prepared, const imagegen::EngineOutput& output,
                                  const imagegen::ImproveOutcome& outcome, std::uint64_t generation) {
  using namespace render_look_tool;
  const RenderLookPlan& plan = prepared.plan;
  const account_boundary::AccountWrite write = open_write(generation);
  (void)registry::require_active_org(registry::get_project(plan.project_id));

  std::vector<std::string> saved;
  for (std::size_t i = 0; i < output.outputs.size(); ++i) {
    const comfy::RenderOutput& image = output.outputs[i];
    // The index keeps the images of one call apart, since they can share the same second: look L7
    // at 1700000000 gives render_L7_1700000000_0, then render_L7_1700000000_1.
    const std::string base = fmt::format("render_{}_{}_{}", plan.look.id, unix_seconds(), i);
    // The asset exists before the look lists it: a crash in between leaves an unlinked image,
    // never a look that names a missing one.
    const std::string name = registry::save_asset_without_replacing(plan.project_id, base, registry::render_extension(image.filename), image.bytes);
    directions_store::add_render_with_meta(plan.project_id, plan.look.id, name, plan.engine, output.references);
    registry::tag_stored_render(plan.project_id, name, generation, "render_look");
    // Keeps the name the store returned, which is also the one the look lists.
    saved.push_back(name);
  }

  // Counts the images saved, not the number asked for.
  chat::RenderSpendEntry entry = spend_entry(prepared, static_cast<std::uint32_t>(saved.size()), true);
  entry.cost = output.cost;
  if (output.cost) entry.cost_source = std::string(chat::kCostReported);
  imagegen::note_improvement(entry, outcome);
  book(plan.project_id, entry);

  // A braced list is evaluated from left to right, so "count" has to stay ahead of "saved", whose
  // entry moves the vector away.
  return Json{{"count", saved.size()},
              {"engine", plan.engine},
              {"file", plan.project_id},
              {"look", plan.look.id},
              {"lookName", plan.look.name},
              {"note", std::string(kRenderNote)},
              {"promptImproved", outcome.status == imagegen::ImproveStatus::Applied},
              {"referencesUsed", output.references},
              {"saved", std::move(saved)}};
}

// Only the engine run sits inside the try block, so an error while storing the images is not
// booked as a failed render.
nlohmann::json render_prepared_look(const PreparedRenderLook& prepared, std::uint64_t generation,
                                    const CancelToken& cancel) {
  using namespace render_look_tool;
  std::optional<std::pair<imagegen::EngineOutput, imagegen::ImproveOutcome>> rendered;
  try {
    rendered = run_render_look(prepared, cancel);
  } catch (const AppError&) {
    // Calls begin_write directly and not open_write: if the account has changed, the caller should
    // get the render's own error, not the boundary's, and nothing is booked.
    auto again = account_boundary::begin_write(generation);
    if (!again) throw;
    (void)registry::require_project_in_active_org(prepared.plan.project_id);
    book(prepared.plan.project_id, spend_entry(prepared, 0, false));
    // Rethrows the render's original error after the booking.
    throw;
  }
  return finish_render_look(prepared, rendered->first, rendered->second, generation);
}

// The write is opened before anything is read, so that settings, project and look are read under
// one account. It is an optional so that the chosen route can end it early.
nlohmann::json h_render_look(const nlohmann::json& args, std::uint64_t generation, const CancelToken& cancel) {
  using namespace render_look_tool;
  std::optional<account_boundary::AccountWrite> write = open_write(generation);
  types::Settings settings;
  // Settings that cannot be read leave the defaults in place and do not end the call.
  if (auto read = workspace::get_settings()) settings = std::move(*read);

  // An external provider is refused before anything else is read.
  if (auto provider = first_text(args, {"model", "engine"}); provider && agent_gen::is_blocked_provider(*provider)) {
    throw AppError::client(400, std::string(first_party_mcp::kProviderRefusal));
  }

  const std::string project_id = first_party_mcp::resolve_project(args);
  (void)registry::require_active_org(registry::get_project(project_id));
  const std::optional<std::string> look_id = first_text(args, {"lookId", "look_id"});
  if (!look_id) throw AppError::client(400, std::string(kRenderLookNeedsId));
  directions_store::DirectionArtifact look;
  // Every AppError of the look store is answered as a look that was not found, whatever its cause.
  try {
    look = directions_store::get_direction(project_id, *look_id);
  } catch (const AppError&) {
    throw look_not_found(*look_id);
  }

  // An engine that neither route can run throws here, before either route starts its work.
  if (!look_render_route(settings, look)) {
    return hosted(args, settings, project_id, *look_id, write, generation, cancel);
  }
  return owned(args, settings, write, generation, cancel);
}


}  // namespace zorv::looks
