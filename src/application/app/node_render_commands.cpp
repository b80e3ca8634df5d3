/*
 * Renders one node of a board from a command call and answers with the names of the images added
 * to the project. The call is checked and registered as a cancellable run, then a task reads
 * settings and references under an account write, drops that write for the slow improver and
 * engine steps, and checks the project again between them. Progress goes out as events, each under
 * its own short account write for the generation read at the start, so a record for a switched
 * account or workspace is dropped. The file states at the end keep that repeated check cheap.
 */
#include "app/node_render_commands.hpp"

#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/command_guards.hpp"
#include "app/dispatcher.hpp"
#include "comfy/render_records.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "imagegen/engine_render.hpp"
#include "imagegen/engines.hpp"
#include "imagegen/owned_improver.hpp"
#include "imagegen/render_opts.hpp"
#include "imagegen/render_runs.hpp"
#include "memory/client_outcomes.hpp"
#include "node_graph/board_run_plan.hpp"
#include "node_graph/board_run_walk.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "types/settings.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app {

namespace {

using comfy::RenderProgress;

// What the render task captures from the call.
struct NodeRender {
  // Never null once the call is set up: a default handle takes the place of a missing one, so the
  // task can dereference it unchecked.
  std::shared_ptr<const shell::AppHandle> app;
  std::string workspace_id;
  std::string node_id;
  std::string run_id;
  std::string prompt;
  std::optional<std::string> engine_id;
  nlohmann::json params;
  std::vector<std::string> references;
  std::optional<bool> prompt_improve;
  // Read once at the start; every later guard of this render is opened for this number, not for
  // the one current by then.
  std::uint64_t generation = 0;
};

// Names the store writes under the id unchanged, and nothing that reads it as a path.
bool plain_node_id(std::string_view id) {
  if (id.empty()) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The call's engine wins over the settings' engine, and "comfy" is the last resort. A blank id
// counts as not given: a call with "  " and settings with "x" gives "x". The chosen id is returned
// untrimmed.
std::string chosen_engine_id(const NodeRender& r, const types::Settings& settings) {
  if (r.engine_id && !text::trim(*r.engine_id).empty()) return *r.engine_id;
  if (settings.render_engine && !text::trim(*settings.render_engine).empty()) return *settings.render_engine;
  return "comfy";
}

template <class T> T value_or_throw(std::expected<T, AppError> v) {
  if (!v) throw std::move(v.error());
  return std::move(*v);
}

// Keeps references to the call's data and token, so both must outlive it; render_board_node owns
// them and runs the task as a temporary.
class RenderTask {
 public:
  RenderTask(const NodeRender& r, const CancelToken& token) : r_(r), token_(token) {}

  std::vector<std::string> run() {
    // Optional so that it can be released before the function ends; everything read from settings
    // and project up to the reset happens under it.
    std::optional<AccountWrite> guard = opened(begin_active_project_command_at(r_.workspace_id, r_.generation));
    // Strict: the defaults would switch the engine and the improver behind the user's back.
    const types::Settings settings = value_or_throw(workspace::get_settings_retrying());
    emit(RenderProgress::make("queued", "Queued"), false);

    const std::string engine_id = chosen_engine_id(r_, settings);
    const imagegen::ImageEngine engine = value_or_throw(imagegen::engine_from_settings(settings, engine_id));
    const comfy::RenderOpts opts = imagegen::opts_from_params(settings, r_.params);
    const std::string negative = imagegen::negative_from_settings(settings);
    const std::optional<nlohmann::json> workflow = value_or_throw(imagegen::workflow_template(settings, engine_id));
    const std::filesystem::path images = std::filesystem::path(registry::project_dir_str(r_.workspace_id)) / "images";
    std::vector<std::filesystem::path> references;
    // One name that does not resolve inside the images folder refuses the whole render, before the
    // improver or the engine has started.
    for (const auto& entry : r_.references) {
      auto file = fsutil::resolve_peer_named(images, entry);
      if (!file) throw AppError::client(400, fmt::format(fmt::runtime(kReferenceNotContained), text::debug_quote(entry)));
      references.push_back(std::move(*file));
    }
    const std::optional<std::string> hint = imagegen::improver_model_hint(settings, engine_id);
    const std::optional<std::string> learnings = brand_learnings();
    // An explicit false from the call turns the improver off even when the settings turn it on;
    // the setting counts only when the call says nothing.
    const bool improve = r_.prompt_improve.value_or(settings.prompt_improve);
    const imagegen::OwnedImprover improver = imagegen::prepare_owned_improver(settings, improve);
    // The improver and the engine can be slow, so no account write is held across them; from here
    // on each step checks the generation for itself.
    guard.reset();

    const imagegen::ImproveOutcome improved =
        imagegen::maybe_improve_owned(hint, std::nullopt, learnings,
                                      node_graph::port_signature(references.size()), r_.prompt, improver, improve,
                                      token_);
    // A cancel during the improver leaves here, before the engine starts. The guard on the next
    // line is dropped at once: it only tests that account and project are still the ones the
    // render began with.
    token_.check();
    (void)opened(begin_active_project_command_at(r_.workspace_id, r_.generation));
    if (improved.status == imagegen::ImproveStatus::Applied) {
      emit(RenderProgress::make("queued", fmt::format("Prompt improved ({} · {} mode)",
                                                      improved.improver_id.value_or("generic"), improved.mode)),
           false);
    } else if (improved.status == imagegen::ImproveStatus::Fallback) {
      emit(RenderProgress::make("queued", fmt::format("Prompt improver unavailable ({}); using the original prompt",
                                                      improved.detail.value_or("unknown error"))),
           false);
    }

    // The workflow pointer refers to the local optional, which outlives the call; null means there
    // is no template. Records from the engine are passed on as not done, whatever they say, since
    // the images are not stored yet.
    const imagegen::EngineOutput output = imagegen::engine_render(
        engine, improved.final_prompt, negative, opts, references, workflow ? &*workflow : nullptr,
        [this](const RenderProgress& record) { emit(record, false); }, token_);
    // No guard is held at this point, which is why the generation and the token go along.
    std::vector<std::string> names =
        node_graph::finish_board_generation(r_.workspace_id, r_.node_id, engine_id, output, r_.generation, token_);
    emit(RenderProgress::make("done", fmt::format("Done — {} image(s) added to Assets", names.size()), 1.0f), true);
    return names;
  }

 private:
  // The client's digest for this project, when the project has a client and there is one.
  std::optional<std::string> brand_learnings() const {
    // No client and an empty digest both become none, so the improver never receives an empty text
    // as learnings.
    const auto client = registry::client_for_project(r_.workspace_id);
    if (!client) return std::nullopt;
    std::string digest = client_outcomes::hook()->learning_digest(*client, r_.workspace_id);
    if (digest.empty()) return std::nullopt;
    return digest;
  }

  void emit(const RenderProgress& record, bool done) {
    guarded_node_progress(*r_.app, progress_guard_, r_.node_id, r_.run_id, token_, record, done);
  }

  const NodeRender& r_;
  const CancelToken& token_;
  // Built from r_, so it must stay declared after it: members are initialised in declaration
  // order. One guard serves all records of the render and keeps its memo between them.
  NodeProgressGuard progress_guard_{r_.workspace_id, r_.generation};
};

nlohmann::json render_board_node(const Args& args) {
  NodeRender r;
  r.app = std::static_pointer_cast<const shell::AppHandle>(args.context().app_handle);
  if (!r.app) r.app = std::make_shared<const shell::AppHandle>();
  r.workspace_id = args.text(0);
  r.node_id = args.text(1);
  r.run_id = args.text(2);
  r.prompt = args.text(3);
  r.engine_id = args.opt_text(4);
  if (const nlohmann::json* params = args.opt_json(5)) r.params = *params;
  r.references = args.opt_texts(6).value_or(std::vector<std::string>{});
  r.prompt_improve = args.opt_boolean(7);

  // Read before the project check, so that check and all later ones are tied to the same account.
  // These refusals come before the run is registered and leave no run behind.
  r.generation = account_boundary::generation();
  (void)opened(begin_active_project_command_at(r.workspace_id, r.generation));
  if (text::trim(r.prompt).empty()) throw AppError::client(400, std::string(kNodeHasNoPrompt));
  if (!plain_node_id(r.node_id)) throw AppError::client(400, std::string(kBadNodeId));

  // The render waits minutes on the engine: the pool adds a thread in this one's place.
  runtime::declare_long_running();
  // Registered under the caller's run id, which is how cancel_board_render_cmd reaches this token.
  imagegen::RenderRun run = imagegen::register_render_run(r.run_id, r.workspace_id);
  const CancelToken token = run.token();
  try {
    std::vector<std::string> names = RenderTask(r, token).run();
    imagegen::finish_render_run(run);
    return names;
  } catch (const Cancelled&) {
    // Only a cancel continues below; any other error goes straight to the caller without a closing
    // record.
    imagegen::finish_render_run(run);
  }
  // The guarded path drops records of a cancelled run, so the closing one is sent directly under a
  // guard opened here. If the project is no longer active, that refusal is the answer instead of
  // the cancel.
  const AccountWrite guard = opened(begin_active_project_command_at(r.workspace_id, r.generation));
  emit_node_progress(*r.app, r.workspace_id, r.node_id, r.run_id, RenderProgress::make("cancelled", "Cancelled"), true);
  throw AppError(app_error::Stream{std::string(node_graph::kRunCancelled)});
}

}  // namespace

// Checks neither account nor cancel, so callers hold a guard. A failed event is swallowed, because
// a lost record must not fail the render.
void emit_node_progress(const shell::AppHandle& app, std::string_view workspace_id, std::string_view node_id,
                        std::string_view run_id, const comfy::RenderProgress& record, bool done) {
  try {
    app.emit(kRenderProgressEvent,
             imagegen::to_json(imagegen::NodeRenderProgress::make(workspace_id, node_id, run_id, record, done)));
  } catch (const std::exception&) {
  }
}

namespace node_progress_detail {

// What stat tells of a file that changes with its contents; a missing file is one state too.
struct FileState {
  bool present = false;
  // Device and inode tell a file replaced by a rename from the old one, even with equal size and
  // times.
  std::uint64_t dev = 0, ino = 0;
  std::int64_t size = 0, mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileState&) const = default;
};

// A write in the same timestamp tick as the last one can leave the times as they were: a file
// changed this recently does not vouch for its contents by its state.
constexpr std::int64_t kSettledAfterNs = 100'000'000;

std::int64_t ns_of(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Nothing when the state cannot tell whether the contents changed.
std::optional<FileState> settled_state(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // A missing file is a known state that can be compared and remembered; any other stat error
    // tells nothing and prevents reuse.
    if (errno == ENOENT) return FileState{};
    return std::nullopt;
  }
  struct timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The change time is used because a program can set the modification time back. A file changed
  // 40 ms ago gives nothing, one changed 250 ms ago gives its state; a change time in the future
  // gives nothing too.
  if (ns_of(st.st_ctim) > ns_of(now) - kSettledAfterNs) return std::nullopt;
  return FileState{true, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_size), ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

}  // namespace node_progress_detail

using node_progress_detail::FileState;
using node_progress_detail::settled_state;

// The answer of workspace::active_org_in and the state of the two files it reads, taken before
// they were read: a change during the read moves the state on for the next record.
struct NodeProgressGuard::Memo {
  std::filesystem::path root;
  FileState settings;
  FileState registry;
  std::optional<std::string> active;
};

NodeProgressGuard::NodeProgressGuard(std::string workspace_id, std::uint64_t generation)
    : workspace_id_(std::move(workspace_id)), generation_(generation) {}

// Defined here because the owned Memo is a complete type only in this file.
NodeProgressGuard::~NodeProgressGuard() = default;

std::optional<std::string> NodeProgressGuard::active_org() {
  // Held through the file reads too, so records from several threads cannot mix their memos.
  std::lock_guard lock(mutex_);
  // Where the root is, without making it: data_root() would stat and harden it every time.
  std::filesystem::path root = fsutil::data_root_location();
  const std::optional<FileState> settings = settled_state(root / workspace::kSettingsFileName);
  const std::optional<FileState> registry = settled_state(root / "registry.json");
  // Both files must be settled and unchanged under the same root; otherwise the answer is read
  // anew.
  if (memo_ && settings && registry && memo_->root == root && memo_->settings == *settings &&
      memo_->registry == *registry) {
    return memo_->active;
  }
  std::optional<std::string> active = workspace::active_org_in(fsutil::data_root());
  if (settings && registry) {
    memo_ = std::make_unique<Memo>(Memo{std::move(root), *settings, *registry, active});
  } else {
    // An unsettled state could hide a later write, so nothing is remembered and the next record
    // reads again.
    memo_.reset();
  }
  return active;
}

// The generation is tested first, then that the project belongs to the active organisation. On a
// mismatch the write is released before the error is returned.
std::expected<AccountWrite, AppError> NodeProgressGuard::open() {
  auto write = account_boundary::begin_write(generation_);
  if (!write) return write;
  try {
    registry::require_org(registry::get_project(workspace_id_), active_org());
  } catch (const AppError& e) {
    write->release();
    return std::unexpected(e);
  }
  return write;
}

void guarded_node_progress(const shell::AppHandle& app, NodeProgressGuard& guard, std::string_view node_id,
                           std::string_view run_id, const CancelToken& run, const comfy::RenderProgress& record,
                           bool done) {
  if (run.is_cancelled()) return;
  // Lives until the function returns, so the event goes out while the account write is held. A
  // refusal only drops this record; stopping the render is left to the task's own checks.
  const auto opened = guard.open();
  if (!opened) return;
  emit_node_progress(app, guard.workspace_id(), node_id, run_id, record, done);
}

void register_node_render_commands(Dispatcher& d) {
  d.register_handler("render_board_node_cmd", [](const Args& args) { return render_board_node(args); });
  d.register_handler("cancel_board_render_cmd",
                     [](const Args& args) { return imagegen::cancel_render_run(args.text(0)); });
}

}  // namespace zorv::app
