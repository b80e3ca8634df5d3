#include "app/direction_render_commands.hpp"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "app/command_guards.hpp"
#include "app/dispatcher.hpp"
#include "app/image_tagging.hpp"
#include "board/pinned_renders.hpp"
#include "chat/spend_records.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "directions/directions_store.hpp"
#include "imagegen/owned_improver.hpp"
#include "imagegen/render_opts.hpp"
#include "imagegen/render_targets.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "prompt_improver/improve.hpp"
#include "registry/assets_save.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "types/settings.hpp"
#include "usage/render_spend.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app {

namespace {

namespace fs = std::filesystem;
using comfy::RenderProgress;
using Ordered = nlohmann::ordered_json;

std::mutex& seam_mutex() {
  static std::mutex mu;
  return mu;
}
DirectionImageTagger& tagger_seam() {
  static DirectionImageTagger tagger;
  return tagger;
}
DirectionEngineRender& engine_seam() {
  static DirectionEngineRender render;
  return render;
}

void start_look_tagging(std::string project_id, std::string file_name, std::uint64_t generation) {
  DirectionImageTagger seam;
  {
    std::lock_guard lock(seam_mutex());
    seam = tagger_seam();
  }
  if (seam) {
    seam(std::move(project_id), std::move(file_name), generation);
    return;
  }
  tag_and_learn(std::move(project_id), std::move(file_name), generation);
}

imagegen::EngineOutput render_with_engine(const imagegen::ImageEngine& engine, std::string_view prompt,
                                          std::string_view negative, const comfy::RenderOpts& opts,
                                          std::span<const fs::path> references, const nlohmann::json* workflow,
                                          const comfy::ProgressCallback& on_progress) {
  DirectionEngineRender seam;
  {
    std::lock_guard lock(seam_mutex());
    seam = engine_seam();
  }
  if (seam) return seam(engine, prompt, negative, opts, references, workflow, on_progress);
  return imagegen::engine_render(engine, prompt, negative, opts, references, workflow, on_progress);
}

imagegen::ImageEngine engine_or_throw(std::expected<imagegen::ImageEngine, AppError> engine) {
  if (!engine) throw std::move(engine.error());
  return std::move(*engine);
}

// The double nearest the shortest decimal form of a fraction, so that 0.1f is sent as 0.1.
double shortest_fraction(float v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf - 1, v);
  if (ec != std::errc()) return v;
  *end = '\0';
  return std::strtod(buf, nullptr);
}

// What every "render-progress" event of one render names.
struct EventIds {
  std::shared_ptr<const shell::AppHandle> app;
  std::string workspace_id;
  std::string direction_id;  // the argument as sent
  std::optional<std::string> render_id;

  Ordered head() const {
    Ordered out = Ordered::object();
    out["workspaceId"] = workspace_id;
    out["directionId"] = direction_id;
    out["renderId"] = render_id ? Ordered(*render_id) : Ordered(nullptr);
    return out;
  }
  void send(const Ordered& payload) const {
    try {
      app->emit(kDirectionRenderProgressEvent, payload);
    } catch (const std::exception&) {
    }
  }
};

// The reporter of the references, the prompt improvement and the engines: each report under a
// write of its own for the render's generation, dropped when that write is refused.
class ProgressReporter {
 public:
  ProgressReporter(std::shared_ptr<const EventIds> ids, std::uint64_t generation)
      : ids_(std::move(ids)), generation_(generation) {}

  void operator()(const RenderProgress& record) const {
    const auto write = account_boundary::begin_write(generation_);
    if (!write) return;
    Ordered payload = ids_->head();
    payload["status"] = record.message;
    payload["phase"] = record.phase;
    payload["progress"] = record.progress ? Ordered(shortest_fraction(*record.progress)) : Ordered(nullptr);
    payload["done"] = false;
    ids_->send(payload);
  }
  void queued(std::string message) const { (*this)(RenderProgress::make("queued", std::move(message))); }

 private:
  std::shared_ptr<const EventIds> ids_;
  std::uint64_t generation_;
};

// The extension the asset gets: the output's own when it has a non-empty UTF-8 one.
std::string output_extension_of(std::string_view filename) {
  const fs::path name(std::string{filename});
  const std::string ext = name.extension().string();
  if (ext.size() > 1 && text::is_valid_utf8(ext)) return ext.substr(1);
  return "png";
}

std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(clock().now_utc().time_since_epoch()).count();
}

// One image stored under the first free name; answers the stored name.
std::string store_exclusive(std::string_view project_id, std::string_view look_id, std::size_t index,
                            const comfy::RenderOutput& output) {
  const std::string ext = output_extension_of(output.filename);
  const std::int64_t seconds = unix_seconds();
  registry::StagedAsset staged = registry::stage_asset_with_name(
      project_id, fmt::format("render_{}_{}_{}.{}", look_id, seconds, index, ext), output.bytes);
  std::optional<std::string> stored;
  try {
    stored = registry::publish_staged_asset_no_replace(staged);
    for (std::uint64_t n = 2; !stored; ++n) {
      staged.name =
          registry::filter_asset_name(fmt::format("render_{}_{}_{}-{}.{}", look_id, seconds, index, n, ext));
      stored = registry::publish_staged_asset_no_replace(staged);
    }
  } catch (...) {
    registry::discard_staged_asset(staged);
    throw;
  }
  return staged.name;
}

chat::RenderSpendEntry spend_entry(std::string_view engine, std::string_view look_id) {
  chat::RenderSpendEntry entry;
  entry.timestamp = timefmt::now_rfc3339();
  entry.engine = std::string(engine);
  entry.direction_id = std::string(look_id);
  return entry;
}

// The board pin of the stored renders: on the blocking pool (on the calling thread when there is
// no runtime), under the project guard for the render's generation.
void start_board_pin(std::shared_ptr<const shell::AppHandle> app, std::string project_id,
                     std::vector<std::string> names, std::uint64_t generation) {
  auto pin = [app, project_id = std::move(project_id), names = std::move(names), generation] {
    try {
      auto write = begin_active_project_command_at(project_id, generation);
      if (!write) return;
      std::size_t placed = 0;
      try {
        placed = board::pin_saved_renders(project_id, names);
      } catch (const std::exception& e) {
        log::logger("zorv_lib")->warn(fmt::runtime(kAutoPinFailed), e.what());
        return;
      }
      if (placed > 0) app->emit("board-synced", Ordered{{"projectId", project_id}});
    } catch (const std::exception& e) {
      log::logger("zorv_lib")->warn(fmt::runtime(kAutoPinFailed), e.what());
    }
  };
  runtime::Runtime* rt = app->runtime();
  if (!rt) {
    pin();
    return;
  }
  (void)rt->blocking().spawn(std::move(pin));
}

nlohmann::json render_direction(const Args& args) {
  auto app = std::static_pointer_cast<const shell::AppHandle>(args.context().app_handle);
  if (!app) app = std::make_shared<const shell::AppHandle>();
  const std::string project_id = args.text(0);
  const std::optional<std::uint64_t> batch_arg = args.opt_unsigned_int(2);
  const std::optional<std::uint32_t> batch =
      batch_arg ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*batch_arg)) : std::nullopt;
  const std::optional<bool> prompt_improve = args.opt_boolean(4);

  // The generation of the whole render; the write stays open through the preparation.
  const std::uint64_t generation = account_boundary::generation();
  std::optional<AccountWrite> write = opened(account_boundary::begin_write(generation));
  // The settings and the look.
  auto loaded = workspace::get_settings();
  const types::Settings settings = loaded ? std::move(*loaded) : types::default_settings();
  const directions_store::DirectionArtifact look = directions_store::get_direction(project_id, args.text(1));
  // The look's own aspect.
  std::optional<std::string> aspect;
  if (const nlohmann::json& d = look.direction.value(); d.is_object()) {
    static const nlohmann::json::json_pointer kAspect("/composition/aspect_ratio");
    if (d.contains(kAspect) && d.at(kAspect).is_string()) aspect = d.at(kAspect).get<std::string>();
  }
  // The progress events' ids and their reporter.
  const auto ids = std::make_shared<const EventIds>(EventIds{app, project_id, args.text(1), args.opt_text(3)});
  const ProgressReporter report(ids, generation);
  // The targets, the engine and the render options.
  const nlohmann::json overrides = look.overrides ? look.overrides->value() : nlohmann::json(nullptr);
  const imagegen::RenderTargets targets = imagegen::render_targets(settings, project_id, look);
  const imagegen::ImageEngine engine = engine_or_throw(imagegen::engine_from_settings(settings, targets.engine));
  const imagegen::DirectionRenderOpts opts = imagegen::direction_render_opts(settings, overrides, aspect, batch);
  // The references: refused when the engine needs one and none matched, else reported.
  if (targets.needs_reference && targets.references.empty())
    throw AppError(app_error::Stream{std::string(kNoReferenceMatched)});
  if (!targets.references.empty())
    report.queued(fmt::format("Using {} reference image(s): {}", targets.references.size(),
                              fmt::join(targets.references, ", ")));
  // The reference files.
  const fs::path images = fs::path(registry::project_dir_str(project_id)) / "images";
  std::vector<fs::path> references;
  references.reserve(targets.references.size());
  for (const auto& name : targets.references) references.push_back(images / name);
  // The prompt improvement asked for; the preparation's write ends.
  const std::optional<std::string> hint = imagegen::improver_model_hint(settings, targets.engine);
  const std::string_view modality = imagegen::reference_modality(references.size());
  const bool improve = prompt_improve.value_or(settings.prompt_improve);
  write.reset();

  // The model call, then the engine, wait minutes: the pool adds a thread in this one's place.
  runtime::declare_long_running();
  const prompt_improver::ImproveOutcome improved =
      prompt_improver::maybe_improve(hint, std::nullopt, modality, look.compiled_prompt, improve);
  // The account checked again after the model call: still the render's generation.
  (void)opened(account_boundary::begin_write(generation));
  // What the prompt improvement did: reported, and kept for the spend entries.
  chat::RenderSpendEntry prompts;
  switch (improved.status) {
    case prompt_improver::ImproveStatus::Applied:
      report.queued(fmt::format("Prompt improved ({} \u00b7 {} mode)", improved.improver_id.value_or("generic"),
                                improved.mode));
      prompts.raw_prompt = improved.raw_prompt;
      prompts.improved_prompt = improved.final_prompt;
      prompts.prompt_improver = improved.improver_id;
      break;
    case prompt_improver::ImproveStatus::Fallback:
      report.queued(fmt::format("Prompt improver unavailable ({}); using the original prompt",
                                improved.detail.value_or("unknown error")));
      prompts.raw_prompt = improved.raw_prompt;
      prompts.prompt_improver = "fallback:" + improved.improver_id.value_or("unknown");
      break;
    case prompt_improver::ImproveStatus::Disabled:
      break;
  }
  auto with_prompts = [&](chat::RenderSpendEntry entry) {
    entry.raw_prompt = prompts.raw_prompt;
    entry.improved_prompt = prompts.improved_prompt;
    entry.prompt_improver = prompts.prompt_improver;
    return entry;
  };

  // The render.
  std::optional<imagegen::EngineOutput> output;
  std::optional<AppError> failure;
  try {
    output = render_with_engine(engine, improved.final_prompt, opts.negative, opts.opts, references,
                                targets.workflow ? &*targets.workflow : nullptr, report);
  } catch (const AppError& e) {
    failure = e;
  }
  // The write for the results. A refusal here drops the images unsaved and logs nothing.
  write = opened(account_boundary::begin_write(generation));
  // A failed render: its spend entry logged, then the failure answered.
  if (failure) {
    chat::RenderSpendEntry entry = with_prompts(spend_entry(targets.engine, look.id));
    entry.images = 0;
    entry.success = false;
    (void)usage::log_render(project_id, entry);
    throw std::move(*failure);
  }
  // The images stored.
  std::vector<std::string> names = store_direction_renders(project_id, look.id, targets.engine, *output, generation);
  // The spend entry of the stored images.
  chat::RenderSpendEntry entry = with_prompts(spend_entry(targets.engine, look.id));
  entry.images = static_cast<std::uint32_t>(names.size());
  entry.success = true;
  entry.cost = output->cost;
  if (output->cost) entry.cost_source = std::string(chat::kCostReported);
  (void)usage::log_render(project_id, entry);
  // The board pin, when the settings ask for it.
  if (settings.auto_pin_renders && !names.empty()) start_board_pin(app, project_id, names, generation);
  // The closing progress event.
  Ordered done = ids->head();
  done["status"] = fmt::format(fmt::runtime(kDirectionRenderDone), names.size());
  done["done"] = true;
  ids->send(done);
  return names;
}

// The improvement a render of the look would run, for the same engine and references, always
// enabled (the settings' switch is the render's, not the preview's). Writes nothing, opens no
// account write and sends no event.
nlohmann::ordered_json preview_improved_prompt_cmd(std::string_view project_id,
                                                   std::string_view look_id,
                                                   const std::optional<std::string>& mode) {
  auto loaded = workspace::get_settings();
  const types::Settings settings = loaded ? std::move(*loaded) : types::default_settings();
  const directions_store::DirectionArtifact look =
      directions_store::get_direction(project_id, look_id);
  const imagegen::RenderTargets targets = imagegen::render_targets(settings, project_id, look);
  const std::optional<std::string> model = imagegen::improver_model_hint(settings, targets.engine);
  return imagegen::to_json(prompt_improver::maybe_improve(
      model, mode, imagegen::reference_modality(targets.references.size()), look.compiled_prompt,
      true));
}

}  // namespace

std::vector<std::string> store_direction_renders(std::string_view project_id, std::string_view look_id,
                                                 std::string_view engine, const imagegen::EngineOutput& output,
                                                 std::uint64_t generation) {
  std::vector<std::string> names;
  names.reserve(output.outputs.size());
  for (std::size_t i = 0; i < output.outputs.size(); ++i) {
    std::string name = store_exclusive(project_id, look_id, i, output.outputs[i]);
    directions_store::add_render_with_meta(project_id, look_id, name, engine, output.references);
    start_look_tagging(std::string(project_id), name, generation);
    names.push_back(std::move(name));
  }
  return names;
}

void set_direction_image_tagger_for_testing(DirectionImageTagger tagger) {
  std::lock_guard lock(seam_mutex());
  tagger_seam() = std::move(tagger);
}

void set_direction_engine_render_for_testing(DirectionEngineRender render) {
  std::lock_guard lock(seam_mutex());
  engine_seam() = std::move(render);
}

void register_direction_render_commands(Dispatcher& dispatcher) {
  dispatcher.register_handler("render_direction_cmd", [](const Args& args) { return render_direction(args); });
  dispatcher.register_handler("preview_improved_prompt_cmd", [](const Args& args) {
    return preview_improved_prompt_cmd(args.text(0), args.text(1), args.opt_text(2));
  });
}

}  // namespace zorv::app
