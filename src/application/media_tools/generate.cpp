/*
 * Turns one generate call into a plan and carries it out on one of two roads. h_generate opens an
 * account write, reads the settings, resolves the project and the plan, and then goes by the
 * engine id: served engines go to the Looks bridge, the others are rendered here. Both roads copy
 * what they need while the write is held and drop it before the long wait. After a local render
 * finish_generate opens a second write for the same generation, so an account change in between
 * stores nothing. A failed local render is still logged when that second write is granted.
 */
#include "media_tools/generate.hpp"

#include <chrono>
#include <exception>
#include <mutex>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent_gen/looks_generate.hpp"
#include "chat/spend_records.hpp"
#include "comfy/workflow.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"
#include "imagegen/render_opts.hpp"
#include "imagegen/render_targets.hpp"
#include "platform/runtime.hpp"
#include "registry/assets_save.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "store/identity.hpp"
#include "tools/agent_engines.hpp"
#include "tools/resolve_project.hpp"
#include "registry/stored_renders.hpp"
#include "tools/results.hpp"
#include "types/settings.hpp"
#include "usage/render_spend.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::first_party_mcp {

namespace generate_tool {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Turns a refused write into a throw, so a caller either holds the write for `generation` or goes
// no further.
account_boundary::AccountWrite open_write(std::uint64_t generation) {
  auto write = account_boundary::begin_write(generation);
  if (!write) throw std::move(write.error());
  return std::move(*write);
}

// The first non-blank string among the project keys, in the tool's own order.
std::optional<std::string> project_reference(const Json& args) {
  for (const char* key : {"project_id", "projectId", "fileId", "filePath", "project"}) {
    if (auto v = arg_str(args, key)) return v;
  }
  return std::nullopt;
}

// A reference that was given but does not resolve fails with resolve_file_ref's own error. Without
// one, resolve_project gets an empty object, so it works without the call's arguments, and its
// AppError is replaced by the text that tells the caller to pass project_id.
std::string resolve_generate_project(const Json& args) {
  if (auto reference = project_reference(args)) return resolve_file_ref(*reference);
  try {
    return resolve_project(Json::object());
  } catch (const AppError&) {
    throw AppError::client(400, std::string(kGenerateNeedsProject));
  }
}

// The last component of a "/"-separated path; none for an empty path, a root, "." alone or a
// path that ends in "..". Empty and "." components do not count, as in a normalised path.
std::optional<std::string> last_component(std::string_view path) {
  std::string_view last;
  bool any = false;
  std::size_t start = 0;
  // `<=` gives an empty path one pass and also visits the empty part after a trailing slash. The
  // loop ends because the last part has `end` at the size, which puts `start` one past it.
  // "refs/./cat.png/" yields "cat.png".
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      last = part;
      any = true;
    }
    start = end + 1;
  }
  // Just a final ".." is refused: "a/.." gives none, while "../cat.png" gives "cat.png", since
  // earlier components are dropped anyway.
  if (!any || last == "..") return std::nullopt;
  return text::from_utf8_lossy(last);
}

// Wall-clock time cut to whole seconds, so two renders within one second get the same number;
// finish_generate relies on a save that does not replace files.
std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(clock().now_utc().time_since_epoch()).count();
}

// Shared by the failed render (0 images, false) and the stored one. Cost and improvement are not
// set here; finish_generate adds them.
chat::RenderSpendEntry render_entry(const GeneratePlan& plan, std::uint32_t images, bool success) {
  chat::RenderSpendEntry entry;
  entry.timestamp = timefmt::now_rfc3339();
  entry.engine = plan.engine;
  entry.direction_id = std::string(kGenerateDirectionId);
  entry.images = images;
  entry.success = success;
  return entry;
}

// A log line that cannot be written gives a warning and no error, so it neither undoes a stored
// render nor hides the error of a failed one.
void log_entry(std::string_view project_id, const chat::RenderSpendEntry& entry) {
  if (auto logged = usage::log_render(project_id, entry); !logged) {
    log::logger("generate")->warn("the render of {} was not logged: {}", project_id, logged.error().message());
  }
}

// `write` comes in by reference so that this function can end the caller's account write before
// the wait. The user id and workspace id are copied first, while it is still held, and go to the
// bridge together with `generation`.
Json hosted(const GeneratePlan& plan, const types::Settings& settings,
            std::optional<account_boundary::AccountWrite>& write, std::uint64_t generation,
            const CancelToken& cancel) {
  PreparedGenerate::Hosted prepared{.plan = plan, .user_id = identity::current_user().id, .org_id = {}};
  if (!settings.active_org_id || text::trim(*settings.active_org_id).empty()) {
    throw AppError::client(409, std::string(kGenerateHostedNeedsWorkspace));
  }
  prepared.org_id = *settings.active_org_id;
  write.reset();
  // The hosted catalogue takes neither the render options nor the improvement flag.
  return agent_gen::looks_generate_json(prepared.plan.project_id, prepared.plan.kind, prepared.plan.prompt,
                                        prepared.plan.engine, prepared.plan.references, std::nullopt, generation,
                                        prepared.user_id, prepared.org_id, cancel);
}

// Takes all it needs from the settings under the caller's write, renders without it, then stores
// under a new one. `plan` is moved into `prepared` halfway, so the engine, the workflow and the
// images folder must be looked up before that point, and later steps read prepared.plan.
Json local(GeneratePlan plan, types::Settings settings, std::optional<account_boundary::AccountWrite>& write,
           std::uint64_t generation, const CancelToken& cancel) {
  auto engine = imagegen::engine_from_settings(settings, plan.engine);
  if (!engine) throw std::move(engine.error());
  auto workflow = imagegen::workflow_template(settings, plan.engine);
  if (!workflow) throw std::move(workflow.error());
  const fs::path images = fs::path(registry::project_dir_str(plan.project_id)) / "images";

  PreparedGenerate::Local prepared{.plan = std::move(plan), .engine = std::move(*engine)};
  // Two layers: the outer result was checked for an error above, the inner optional is empty when
  // no workflow applies. An empty one leaves prepared.workflow unset, and run_generate then passes
  // a null pointer to the engine.
  if (*workflow) prepared.workflow = types::FreeJson(std::move(**workflow));
  // The names were cut to their last path component by reduce_references, so they hold no "/" and
  // the join cannot replace or climb out of the images folder.
  for (const std::string& name : prepared.plan.references) prepared.reference_paths.push_back(images / name);
  prepared.model_hint = imagegen::improver_model_hint(settings, prepared.plan.engine);
  prepared.improver = imagegen::prepare_owned_improver(settings, prepared.plan.prompt_improve);
  // The settings copy is dropped once the engine, workflow, hint and improver are prepared, so it
  // does not stay in memory through the render.
  settings = types::Settings{};
  write.reset();

  // Declared outside the try block so that finish_generate runs after it: an error while storing
  // must not be caught below and logged as a failed render.
  std::optional<std::pair<imagegen::EngineOutput, imagegen::ImproveOutcome>> rendered;
  try {
    rendered = runtime::block_on_io([&] { return run_generate(prepared, cancel); });
  } catch (const AppError&) {
    auto again = account_boundary::begin_write(generation);
    // The account changed during the render, so nothing is logged; the bare throw passes on the
    // render's own error and not the refusal in `again`.
    if (!again) throw;
    (void)registry::require_project_in_active_org(prepared.plan.project_id);
    log_entry(prepared.plan.project_id, render_entry(prepared.plan, 0, false));
    throw;
  }
  return finish_generate(prepared, rendered->first, rendered->second, generation);
}

}  // namespace
}  // namespace generate_tool

// resolve_generate_plan passes the kind already trimmed and lower-cased, so a type of "GIF" is
// quoted as "gif".
std::string generate_bad_type(std::string_view kind) {
  return fmt::format("generate type must be image | video | audio (got \"{}\").", kind);
}

std::optional<std::string> requested_generate_engine(const nlohmann::json& args) {
  if (auto model = arg_str(args, "model")) return model;
  return arg_str(args, "engine");
}

// Order and duplicates are kept, but skipped elements leave no gap: ["a/x.png", 5, "/"] gives one
// name, "x.png". Anything but an array counts as no references.
std::vector<std::string> reduce_references(const nlohmann::json& args) {
  std::vector<std::string> out;
  if (!args.is_object()) return out;
  const auto it = args.find("references");
  if (it == args.end() || !it->is_array()) return out;
  for (const nlohmann::json& item : *it) {
    if (!item.is_string()) continue;
    if (auto name = generate_tool::last_component(item.get_ref<const std::string&>())) out.push_back(std::move(*name));
  }
  return out;
}

// A value of the wrong type does not count as an answer: with params.prompt_improve as the string
// "false", the top-level flag is tried next and then the setting.
bool generate_prompt_improve(const nlohmann::json& args, const types::Settings& settings) {
  if (args.is_object()) {
    if (const auto params = args.find("params"); params != args.end() && params->is_object()) {
      if (const auto flag = params->find("prompt_improve"); flag != params->end() && flag->is_boolean())
        return flag->get<bool>();
    }
    if (const auto flag = args.find("prompt_improve"); flag != args.end() && flag->is_boolean()) return flag->get<bool>();
  }
  return settings.prompt_improve;
}

GeneratePlan resolve_generate_plan(const nlohmann::json& args, const types::Settings& settings,
                                   std::string project_id, std::string project_title) {
  using Json = nlohmann::json;
  // A missing, non-string or blank type means an image; " Video " becomes "video". Audio is tested
  // before the general check so that it gets its own explanation.
  std::string kind = "image";
  if (const auto it = args.find("type"); it != args.end() && it->is_string()) {
    const std::string_view given = text::trim(it->get_ref<const std::string&>());
    if (!given.empty()) kind = unicode::to_lower_full(given);
  }
  if (kind == "audio") throw AppError::client(400, std::string(kGenerateNoAudio));
  if (kind != "image" && kind != "video") throw AppError::client(400, generate_bad_type(kind));
  const bool video = kind == "video";

  std::optional<std::string> prompt = arg_str(args, "prompt");
  if (!prompt) throw AppError::client(400, std::string(kGenerateNeedsPrompt));

  // Whether the caller named an engine must be kept apart from the id itself, because
  // kind_safe_engine is told if the id was requested or came from the settings.
  const std::optional<std::string> requested = requested_generate_engine(args);
  std::string engine = resolve_agent_engine(requested, settings.render_engine);
  engine = kind_safe_engine(std::move(engine), requested.has_value(), video);
  // Tested after kind_safe_engine because that call may hand back another id than the one it was
  // given.
  if (video && !is_served_engine(engine) && !engine.starts_with("fal:")) {
    throw AppError::client(400, std::string(kGenerateVideoHosted));
  }

  // Both arms of the conditional below are existing const objects, so the reference binds without
  // a copy; being static, the null value outlives it.
  static const Json kNoParams;
  const auto params = args.find("params");
  const Json& given_params = params != args.end() ? *params : kNoParams;

  GeneratePlan plan;
  plan.opts = imagegen::opts_from_params(settings, given_params);
  plan.project_id = std::move(project_id);
  plan.project_title = std::move(project_title);
  plan.kind = std::move(kind);
  plan.prompt = std::move(*prompt);
  plan.engine = std::move(engine);
  plan.negative = imagegen::negative_from_settings(settings);
  plan.references = reduce_references(args);
  plan.prompt_improve = generate_prompt_improve(args, settings);
  return plan;
}

nlohmann::json h_generate(const nlohmann::json& args_in, std::uint64_t generation, const CancelToken& cancel) {
  using namespace generate_tool;
  // Arguments that are no JSON object are treated as empty, so they end in the usual texts for a
  // missing project or prompt.
  static const Json kEmpty = Json::object();
  const Json& args = args_in.is_object() ? args_in : kEmpty;

  // Kept in an optional because the chosen road has to end the write early with reset(), long
  // before this function returns.
  std::optional<account_boundary::AccountWrite> write = open_write(generation);
  types::Settings settings;
  // Settings that cannot be read do not end the call; the default-constructed Settings are used
  // instead.
  if (auto read = workspace::get_settings()) settings = std::move(*read);

  const std::string project_id = resolve_generate_project(args);
  const types::Project project = registry::require_active_org(registry::get_project(project_id));
  GeneratePlan plan = resolve_generate_plan(args, settings, project_id, project.title);
  (void)registry::require_project_in_active_org(plan.project_id);

  if (is_served_engine(plan.engine)) return hosted(plan, settings, write, generation, cancel);
  return local(std::move(plan), std::move(settings), write, generation, cancel);
}

// Reads nothing but `prepared`, which is why it can run after the account write and the settings
// are gone. The improver's outcome is returned beside the output because finish_generate records
// it in the log entry and the result.
std::pair<imagegen::EngineOutput, imagegen::ImproveOutcome> run_generate(const PreparedGenerate::Local& prepared,
                                                                         const CancelToken& cancel) {
  const GeneratePlan& plan = prepared.plan;
  if (prepared.workflow && comfy::template_wants_reference(prepared.workflow->value()) && plan.references.empty()) {
    throw AppError(app_error::Stream{std::string(kGenerateReferenceSlot)});
  }
  const std::string_view mode = imagegen::reference_modality(prepared.reference_paths.size());
  imagegen::ImproveOutcome outcome = imagegen::maybe_improve_owned(
      prepared.model_hint, std::nullopt, std::nullopt, mode, plan.prompt, prepared.improver, plan.prompt_improve,
      cancel);
  // A stop during the model call reads as a fallback there; the render must not start after it.
  cancel.check();
  imagegen::EngineOutput output = imagegen::engine_render(
      prepared.engine, outcome.final_prompt, plan.negative, plan.opts, prepared.reference_paths,
      prepared.workflow ? &prepared.workflow->value() : nullptr, [](const comfy::RenderProgress&) {}, cancel);
  return {std::move(output), std::move(outcome)};
}

nlohmann::json finish_generate(const PreparedGenerate::Local& prepared, const imagegen::EngineOutput& output,
                               const imagegen::ImproveOutcome& outcome, std::uint64_t generation) {
  using namespace generate_tool;
  const GeneratePlan& plan = prepared.plan;
  // Held to the end of the function, so the project check, the saves and the log line all fall
  // under one write.
  const account_boundary::AccountWrite write = open_write(generation);
  (void)registry::require_active_org(registry::get_project(plan.project_id));

  std::vector<std::string> saved;
  for (std::size_t i = 0; i < output.outputs.size(); ++i) {
    const comfy::RenderOutput& item = output.outputs[i];
    // The index keeps outputs of one render apart: two files stored at second 1700000000 get the
    // bases render_agent_1700000000_0 and render_agent_1700000000_1.
    const std::string base = fmt::format("render_agent_{}_{}", unix_seconds(), i);
    saved.push_back(registry::save_asset_without_replacing(plan.project_id, base, registry::render_extension(item.filename), item.bytes));
  }
  // A separate loop, so tagging starts after the last save has succeeded.
  for (const std::string& name : saved) registry::tag_stored_render(plan.project_id, name, generation, "generate");

  chat::RenderSpendEntry entry = render_entry(plan, static_cast<std::uint32_t>(saved.size()), true);
  entry.cost = output.cost;
  // The source is set just when the engine reported a cost; otherwise both fields keep their
  // defaults.
  if (output.cost) entry.cost_source = std::string(chat::kCostReported);
  imagegen::note_improvement(entry, outcome);
  log_entry(plan.project_id, entry);

  Json result = Json::object();
  // Read before `saved` is moved into the result below; after the move the count would be lost.
  result["count"] = saved.size();
  result["engine"] = plan.engine;
  result["note"] = std::string(kGenerateNote);
  result["projectId"] = plan.project_id;
  result["projectName"] = plan.project_title;
  result["promptImproved"] = outcome.status == imagegen::ImproveStatus::Applied;
  result["referencesUsed"] = output.references;
  result["saved"] = std::move(saved);
  result["type"] = plan.kind;
  return result;
}


}  // namespace zorv::first_party_mcp
