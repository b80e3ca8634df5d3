#include "app/startup.hpp"
#include "app/services.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <latch>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <spdlog/spdlog.h>

#include "account/secret_store.hpp"
#include "account/sign_out_journal.hpp"
#include "agent/turn_tools.hpp"
#include "app/builtin_handlers.hpp"
#include "backends/run_registry.hpp"
#include "app/chat_learning.hpp"
#include "app/dispatcher.hpp"
#include "app/document_ingest.hpp"
#include "app/image_tagging.hpp"
#include "app/invoke.hpp"
#include "app/window_handlers.hpp"
#include "core/hash.hpp"
#include "core/log.hpp"
#include "explore_vault/repairs.hpp"
#include "json/json.hpp"
#include "mcp_custom/stdio.hpp"
#include "platform/child_records.hpp"
#include "platform/share.hpp"
#include "platform/shutdown_signals.hpp"
#include "research/brelm_outbox.hpp"
#include "research/research_context.hpp"
#include "research/research_tasks.hpp"
#include "store/account_archive.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "store/identity.hpp"
#include "subagents/session_start.hpp"
#include "sync/server_url.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
// How long a second start keeps trying to reach an instance that holds the data root but is
// still recovering (its command channel opens after the recoveries).
constexpr std::chrono::seconds kSecondStartPatience{10};
// The background upkeep begins once the first command has been dispatched, so that it never
// competes with the first answer; when no command comes, this long after the setup step.
constexpr std::chrono::seconds kUpkeepWithoutCommands{5};

// A copy of a legacy installation that failed was removed again; nothing else was changed.
constexpr const char* kIdentityFailed =
    "identity migration failed (the data of the earlier version is left where it was; the next "
    "start copies it again): ";

std::shared_ptr<spdlog::logger> lib_log() { return log::logger("zorv_lib"); }

// Logs a fatal failure and prints it on standard error, whatever the log level.
void report_fatal(const std::string& message) {
  lib_log()->error("{}", message);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
}

// Runs a recovery step; its failure becomes the fatal message `prefix` + the error's text.
// A step's outcome; a step that throws has failed with what it threw.
StepStatus outcome(const std::function<StepStatus()>& step) {
  try {
    return step();
  } catch (const AppError& e) {
    return std::unexpected(e);
  } catch (const std::exception& e) {
    return std::unexpected(AppError::config(e.what()));
  }
}

std::optional<Fatal> fatal_step(const std::function<StepStatus()>& step, const char* prefix) {
  if (!step) return std::nullopt;
  if (auto r = outcome(step); !r) return Fatal{1, prefix + r.error().message()};
  return std::nullopt;
}

void warn_step(const std::function<StepStatus()>& step, const char* prefix) {
  if (!step) return;
  if (auto r = outcome(step); !r) lib_log()->warn("{}{}", prefix, r.error().message());
}

// The data migrations of every process start: legacy workspaces, then the organisations. A
// command run in process starts a process too, and answers on the data it would find in a
// running instance.
void migrate_data(const StartupHooks& hooks) {
  warn_step(hooks.migrate_old_workspaces, "Workspace migration failed: ");
  warn_step(hooks.migrate_orgs, "Workspace tenant migration failed: ");
  // Once the organisations are in place: the key goes to the workspace that is active.
  warn_step(hooks.move_social_research_key, "Moving the social-research key failed: ");
}

template <class... A>
void call(const std::function<void(A...)>& hook, const std::type_identity_t<A>&... args) {
  if (hook) hook(args...);
}

// Builds the application configuration on a thread of its own with an 8 MiB stack, as the
// generated context of the shell needs, and waits for it.
std::expected<AppConfig, Fatal> build_context(UpdateSettings update) {
  struct Job {
    UpdateSettings update;
    std::optional<AppConfig> config;
  } job{std::move(update), std::nullopt};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0)
    return std::unexpected(Fatal{1, "unable to create thread with 8MiB stack"});
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* j = static_cast<Job*>(arg);
        pthread_setname_np(pthread_self(), "zorv-context");
        try {
          j->config = build_app_config(std::move(j->update));
        } catch (...) {
          j->config.reset();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(Fatal{1, "unable to create thread with 8MiB stack"});
  pthread_join(thread, nullptr);
  if (!job.config)
    return std::unexpected(
        Fatal{101, "the generated application context failed during creation"});
  return std::move(*job.config);
}

// Hands this start to the running instance of the data root: true when one took it.
bool forwarded(const fs::path& root, const RunOptions& o) {
  try {
    return forward_to_running_instance(root, o.argv, o.cwd) == ForwardResult::Forwarded;
  } catch (const AppError& e) {
    lib_log()->warn("handing over to the running instance failed: {}", e.message());
    return false;
  }
}

// The data root's lock; on a canonical data root whose lock another process holds, the start is
// handed to that process once its channel is open (answered as nothing with `handed_over` set).
// A one-shot `zorv invoke` that holds the lock (it found no instance and runs its command in its
// own process) ends by itself: the start waits for it, however long its command takes, rather
// than ending with "in use".
std::expected<fsutil::DataRootLock, AppError> take_lock(const fs::path& root, bool isolated,
                                                         const RunOptions& o, bool& handed_over) {
  auto lock = fsutil::acquire_data_root_lock();
  if (lock) return lock;
  bool told = false;
  auto end = std::chrono::steady_clock::now() + kSecondStartPatience;
  for (;;) {
    if (fsutil::one_shot_holder_present()) {
      if (!std::exchange(told, true))
        lib_log()->warn("waiting for a zorv invoke that runs in its own process to end");
      // Its patience starts once it has ended: then an instance may hold the lock.
      end = std::chrono::steady_clock::now() + kSecondStartPatience;
    } else if (isolated || std::chrono::steady_clock::now() >= end) {
      // An instance holds it (isolated roots have no hand-over).
      if (auto again = fsutil::acquire_data_root_lock()) return again;
      return lock;
    } else if (forwarded(root, o)) {
      handed_over = true;
      return lock;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (auto again = fsutil::acquire_data_root_lock()) return again;
  }
}

// Child process groups that an earlier process of this data root left running are killed before
// anything of this one spawns; the groups this process starts are recorded from here on. Answers
// a guard that turns the recording off again when the run ends.
struct ChildRecords {
  ChildRecords() {
    const fs::path dir = fsutil::data_root() / std::string(process::kChildRecordsDir);
    // The records themselves go in the background upkeep (remove_retired_child_records).
    const process::RecordedGroupSweep swept = process::retire_recorded_groups(dir);
    for (const std::string& run_id : swept.interrupted_runs)
      lib_log()->warn("backend run {} failed: interrupted: the application stopped during the run", run_id);
    process::set_child_records_dir(dir);
  }
  ~ChildRecords() { process::set_child_records_dir({}); }
  ChildRecords(const ChildRecords&) = delete;
  ChildRecords& operator=(const ChildRecords&) = delete;
};

// The background work that the recoveries start (the colour measurement of saved explore items)
// ends on every way out of a run, also one that returns before the instance stands.
struct RecoveryWork {
  RecoveryWork() = default;
  ~RecoveryWork() { explore::shutdown_color_backfill(); }
  RecoveryWork(const RecoveryWork&) = delete;
  RecoveryWork& operator=(const RecoveryWork&) = delete;
};

// How long the closing waits for backend runs to end and then for the callers' answers to go out:
// together well inside the five seconds a closing may take (a render's ffmpeg gets two seconds'
// grace after its SIGTERM).
constexpr std::chrono::milliseconds kCloseRunLimit{1500};
constexpr std::chrono::milliseconds kCloseAnswerLimit{3000};

// The runtime, the shell and the dispatcher of one process, torn down in a safe order: the
// channel first, then the runtime's threads (so that no job still uses the dispatcher), then the
// dispatcher.
struct Instance {
  explicit Instance(const RunOptions& o) : rt(o.runtime), app(std::in_place, rt, o.plugins) {
    // Files the tools reveal open through the application's own opener.
    share::set_opener(app->handle().opener());
  }
  ~Instance() {
    // The closing: long work (backend runs, renders, whatever watches the shutdown token) stops
    // while the pools and the channel still stand, so that its callers read their answers (a run's
    // cancelled result, a render's "stopped: the application is closing") before the channel goes.
    rt.stop_long_work();
    (void)backends::cancel_runs_for_shutdown(kCloseRunLimit);
    if (app) (void)app->wait_for_answers(kCloseAnswerLimit);
    if (periodic) periodic->stop();
    // Design sessions end (and send their last events) while the application still stands.
    (void)subagents::stop_sessions_for_shutdown();
    app.reset();
    share::set_opener(nullptr);
    // Servers that do not end at the end of their input would outlive the application.
    mcp_custom::stdio::shutdown_pool();
    agent::join_detached_tool_tasks();  // paid Look renders the user stopped waiting for
    shutdown_learning_tasks();          // post-turn learning still running
    shutdown_tagging_tasks();           // image tagging still waiting for its model
    explore::shutdown_color_backfill();  // colour measurement of saved items still running
    shutdown_ingest_tasks();            // document ingest runs still waiting for their model
    research::shutdown_research_tasks();  // research captures and job posts still in flight
    rt.shutdown();
    dispatcher.reset();
  }

  // The managed state, the dispatcher with every handler, and the shell's command handler.
  void install_dispatcher(const StartupHooks& hooks) {
    Context context;
    context.app_handle = std::make_shared<shell::AppHandle>(app->handle());
    if (hooks.register_managed_state) hooks.register_managed_state(*app, context);
    dispatcher.emplace(std::move(context), rt);
    register_builtin_handlers(*dispatcher);
    call(hooks.register_command_handlers, *dispatcher);
    if (hooks.check_seams) hooks.check_seams(*dispatcher);
    app->set_command_handler([this](shell::Call c) {
      dispatcher->invoke(std::move(c));
      begin_upkeep();
    });
  }

  // Starts the background upkeep on the worker pool, once. Any thread.
  void begin_upkeep() {
    runtime::Job job;
    {
      std::lock_guard lk(upkeep_mu);
      job = std::exchange(upkeep, {});
    }
    if (job) (void)rt.workers().spawn(std::move(job), runtime::TaskKind::Long);
  }

  runtime::Runtime rt;
  std::optional<shell::Application> app;
  std::optional<Dispatcher> dispatcher;
  std::optional<PeriodicTasks> periodic;
  std::mutex upkeep_mu;
  runtime::Job upkeep;  // set by the setup step, taken by begin_upkeep
};

// The setup step's writes of the data: the migrations and the identity. They write the registry
// and the settings, which nothing of the shell's set-up reads (the runtime, the dispatcher, the
// configuration, the channel and the main window), so they begin as soon as the recoveries have
// ended, beside that set-up; the setup step waits for them before anything that reads the data
// (the first command included, which the loop runs after the setup step).
class FirstWrites {
 public:
  FirstWrites(const StartupHooks& hooks, const fs::path& root) : hooks_(hooks) {
    std::error_code ec;
    had_settings_ = fs::exists(root / "settings.json", ec);
    // A first start's recoveries have just made the data root's folders and marks, unflushed; a
    // journaling file system commits them with whichever flush comes first, and the first
    // writes' flushes queue behind that commit. The data root is flushed at once on a thread of
    // its own, so that the commit is under way, or done, by the time the first writes flush.
    if (!had_settings_)
      early_flush_ =
          std::jthread([root] { (void)fsutil::sync_parent_directory(root / "settings.json"); });
    thread_ = std::jthread([this] {
      try {
        run();
      } catch (...) {
        failed_ = std::current_exception();
      }
    });
  }

  // Whether the settings file was there before the identity was made.
  bool had_settings() const { return had_settings_; }

  // Waits for the writes; rethrows what the identity threw, as if it had run on this thread.
  void wait() {
    if (thread_.joinable()) thread_.join();
    if (failed_) std::rethrow_exception(std::exchange(failed_, nullptr));
  }

 private:
  void run() {
    if (!had_settings_ && hooks_.ensure_identity) {
      // A fresh installation writes its identity (the settings file) while the migrations write
      // the registry: the two touch different files and neither reads what the other writes, and
      // the disk commits their flushes together instead of one after the other.
      std::exception_ptr failed;
      {
        std::jthread identity([this, &failed] {
          try {
            hooks_.ensure_identity();
          } catch (...) {
            failed = std::current_exception();
          }
        });
        migrate_data(hooks_);
      }
      if (failed) std::rethrow_exception(failed);
    } else {
      // The organisation migrations and the user id read the settings file once between them.
      const workspace::SettingsReuse one_read;
      migrate_data(hooks_);
      call(hooks_.ensure_identity);
    }
  }

  const StartupHooks& hooks_;
  bool had_settings_ = false;
  std::exception_ptr failed_;
  std::jthread early_flush_;
  std::jthread thread_;  // last: joined before the members it uses go
};

// The setup step, on the event loop once the shell runs.
StepStatus setup(Instance& inst, const AppConfig& config, const RunOptions& o,
                 FirstWrites& writes, std::chrono::system_clock::time_point started) {
  const StartupHooks& hooks = o.hooks;
  if (config.windows.empty())
    return std::unexpected(AppError::config("main window config missing"));
  const WindowEntry& entry = config.windows.front();
  std::shared_ptr<shell::Window> window;
  try {
    window = inst.app->create_window(shell::WindowConfig{entry.label,
                                                         {entry.width, entry.height},
                                                         {entry.min_width, entry.min_height},
                                                         entry.visible});
  } catch (const AppError& e) {
    return std::unexpected(e);
  }
  // The stand-in's window has no web view of its own; on_new_window_request is the handler a
  // web view's new-window requests go to.
  const shell::AppHandle handle = inst.app->handle();
  settle_title_bar(handle, window, o.native_windows);
  install_main_window_handler(handle, window, o.native_windows);

  if (writes.had_settings()) warn_step(hooks.warm_up_stored_key, "Key read failed: ");
  call(hooks.init_notifications, handle);
  writes.wait();
  // As soon as the migration has run: the warm-up reads the data root's template packs, and the
  // earlier it starts the likelier the first render finds it done (a render that comes during it
  // waits for the fonts it is building rather than building them again).
  if (hooks.warm_up_rendering) (void)inst.rt.workers().spawn(hooks.warm_up_rendering);
  call(hooks.spawn_sync, handle);
  call(hooks.spawn_live_socket, handle);
  call(hooks.spawn_watchers, handle);
  call(hooks.set_agent_surface_app_handle, handle);
  call(hooks.set_agent_gen_app_handle, handle);
  call(hooks.set_hooks_app_handle, handle);
  call(hooks.set_run_signals_app_handle, handle);
  call(hooks.start_scheduler, handle);
  warn_step(hooks.purge_expired_trash, "Trash cleanup failed: ");
  inst.periodic.emplace(start_periodic_tasks(inst.rt, hooks.periodic));
  if (hooks.background_upkeep) {
    // Joined with the pool at shutdown, whose token it watches.
    std::lock_guard lk(inst.upkeep_mu);
    inst.upkeep = [upkeep = hooks.background_upkeep, stop = inst.rt.shutdown_token(), started] {
      try {
        upkeep(stop, started);
      } catch (const std::exception& e) {
        lib_log()->warn("background upkeep failed: {}", e.what());
      }
    };
    inst.rt.timers()
        .after(kUpkeepWithoutCommands, inst.rt.loop(), [&inst] { inst.begin_upkeep(); })
        .detach();
  }
  return {};
}

std::string event_line(std::string_view event, std::string_view payload_json) {
  std::string line = "{\"event\":";
  line += Json(std::string(event)).dump(-1, ' ', false, Json::error_handler_t::replace);
  line += ",\"payload\":";
  line += payload_json;
  line += "}";
  return line;
}

}  // namespace

StartupHooks default_startup_hooks() {
  StartupHooks h;
  h.recover_pending_account_archives = [] { return fsutil::recover_pending_account_archives(); };
  h.recover_pending_sign_out = [] { return account::recover_pending_sign_out(); };
  h.warm_up_stored_key = []() -> StepStatus {
    if (auto key = account::get_api_key(); !key) return std::unexpected(std::move(key.error()));
    return {};
  };
  h.ensure_identity = [] { identity::ensure_identity(); };
  h.periodic.get_secret = [](const fs::path& root, std::string_view ns, std::string_view name) {
    return account::get_secret_ns_in(root, ns, name);
  };
  h.periodic.set_secret = [](const fs::path& root, std::string_view ns, std::string_view name,
                             std::string_view value) {
    return account::set_secret_ns_in(root, ns, name, value);
  };
  h.periodic.server_base_url = [] { return sync::server_base_url(); };
  // No context (nobody signed in, a transition under way) ends the cycle; the next comes a
  // minute later.
  h.periodic.flush_research_outbox = [](std::uint64_t generation,
                                        const CancelToken& cancel) -> std::expected<void, AppError> {
    auto context = research::ResearchContext::capture(generation);
    if (!context) return std::unexpected(std::move(context.error()));
    research::brelm_outbox::flush_with(*context, cancel);
    return {};
  };
  add_area_hooks(h);
  return h;
}

StepStatus check_tls_provider() {
  const auto failed = [] {
    return std::unexpected(AppError::config(
        "installing the TLS crypto provider failed: no process-wide default provider is set, so "
        "TLS would fail on the first handshake"));
  };
  if (OPENSSL_init_ssl(0, nullptr) != 1) return failed();
  if (!TLS_client_method()) return failed();
  // One algorithm that every handshake uses, offered by a provider of the process default: there
  // is none when no provider is in place. The providers' lists are asked (the default provider is
  // activated by the asking when the configuration names none): fetching the digest would build
  // the library's tables of every algorithm first, and a whole TLS context would fetch every
  // cipher the library knows, which the first connection does anyway.
  bool found = false;
  OSSL_PROVIDER_do_all(
      nullptr,
      [](OSSL_PROVIDER* provider, void* arg) -> int {
        int no_cache = 0;
        const OSSL_ALGORITHM* algorithms =
            OSSL_PROVIDER_query_operation(provider, OSSL_OP_DIGEST, &no_cache);
        bool offers = false;
        for (const OSSL_ALGORITHM* a = algorithms; a && a->algorithm_names && !offers; ++a) {
          // Names separated by colons, e.g. "SHA2-256:SHA-256:SHA256:2.16.840.1.101.3.4.2.1".
          const std::string_view names = a->algorithm_names;
          for (std::size_t at = 0; at <= names.size() && !offers;) {
            const std::size_t end = std::min(names.find(':', at), names.size());
            offers = names.substr(at, end - at) == "SHA2-256";
            at = end + 1;
          }
        }
        if (algorithms) OSSL_PROVIDER_unquery_operation(provider, OSSL_OP_DIGEST, algorithms);
        if (offers) *static_cast<bool*>(arg) = true;
        return offers ? 0 : 1;  // 0 ends the walk
      },
      &found);
  ERR_clear_error();
  if (!found) return failed();
  return {};
}

std::optional<Fatal> run_recoveries(const StartupHooks& hooks) {
  constexpr const char* kRegistry = "registry lifecycle recovery failed: ";
  call(hooks.run_startup_migration);
  if (auto f = fatal_step(hooks.recover_pending_account_archives,
                          "account transition recovery failed: "))
    return f;
  // Leftovers of killed processes go first, so no recovery takes them for documents.
  call(hooks.sweep_store_leftovers);
  if (hooks.reconcile_pending_registry_deletes) {
    const std::uint64_t generation = account_boundary::generation();
    if (auto f = fatal_step([&] { return hooks.reconcile_pending_registry_deletes(generation); },
                            kRegistry))
      return f;
  }
  warn_step(hooks.quarantine_unreachable_registry_rows,
            "Setting aside registry rows with unusable ids failed: ");
  for (const auto* step : {&hooks.recover_project_purge_transactions, &hooks.repair_trash_placement,
                           &hooks.refresh_project_mirrors, &hooks.recover_staged_entity_deletions})
    if (auto f = fatal_step(*step, kRegistry)) return f;
  // The order of every account transition (finish_interrupted_account_changes): an MCP
  // configuration change cut short is put back first (it may write secrets back), then a
  // sign-out cut short is finished; both before anything reads a secret.
  if (auto f = fatal_step(hooks.recover_pending_mcp_config_transaction,
                          "MCP configuration recovery failed: "))
    return f;
  if (auto f = fatal_step(hooks.recover_pending_sign_out, "sign-out recovery failed: ")) return f;
  // Chat journals left behind, deletes first; failures are warnings (until the sync loop runs
  // these passes itself).
  call(hooks.reconcile_pending_chat_journals);
  // Design sessions that ended with the last process: nothing can run one before this.
  call(hooks.settle_design_sessions_left_running);
  call(hooks.run_secret_namespace_migration, fsutil::data_root());
  // After the namespace migration, whose secrets it must see; before any step that saves the
  // settings.
  warn_step(hooks.move_settings_secrets, "Moving settings secrets failed: ");
  return std::nullopt;
}

// wait() gives the outcome of check_tls_provider as soon as it is known; the digest's fetch goes
// on after it, and the channel's name needs the digest after the recoveries.
class CryptoSetUp {
 public:
  CryptoSetUp()
      : thread_([this] {
          outcome_ = check_tls_provider();
          const bool passed = outcome_.has_value();
          checked_.count_down();  // outcome_ is the waiting thread's from here
          if (passed) (void)hash::prefetch_sha256();
        }) {}
  StepStatus wait() {
    checked_.wait();
    return outcome_;
  }

 private:
  StepStatus outcome_;
  std::latch checked_{1};
  std::jthread thread_;  // last: started once the members it uses exist
};

std::shared_ptr<CryptoSetUp> begin_crypto_set_up() { return std::make_shared<CryptoSetUp>(); }

RunResult run(RunOptions o) {
  // What the background upkeep finds modified after this may be this process's own work.
  const auto started = std::chrono::system_clock::now();
  log::init_logging();
  // The crypto library's set-up (its configuration and its tables of names, about a millisecond)
  // runs beside the data root's lock and the recoveries, which use no TLS; its outcome is taken
  // before anything after them, and a missing provider is what a failed start reports first.
  const std::shared_ptr<CryptoSetUp> crypto = o.crypto ? o.crypto : begin_crypto_set_up();
  const auto tls_failed = [&crypto] {
    const StepStatus outcome = crypto->wait();
    if (!outcome) report_fatal(outcome.error().message());
    return !outcome;
  };
  // A second start finds the data root's lock taken and hands over to the instance that holds it
  // (take_lock); a start that gets the lock has nobody to hand over to, and needs no channel name
  // (a digest, so the crypto library's set-up) before it.
  if (auto f = fatal_step(o.hooks.migrate_identity, kIdentityFailed)) {
    report_fatal(f->message);
    return {f->status};
  }
  const fs::path root = fsutil::data_root();
  const bool isolated = fsutil::uses_isolated_data_root();
  bool handed_over = false;
  auto lock = take_lock(root, isolated, o, handed_over);
  if (handed_over) return {0};
  if (!lock) {
    if (tls_failed()) return {1};
    report_fatal(lock.error().message());
    return {1};
  }
  // The lock makes this process the instance: the drawing libraries load while the repairs and
  // the migration run.
  std::jthread drawing_libraries;
  if (o.hooks.warm_up_drawing_libraries) drawing_libraries = std::jthread(o.hooks.warm_up_drawing_libraries);
  const ChildRecords child_records;
  const RecoveryWork recovery_work;

  const std::optional<Fatal> recovery_failed = run_recoveries(o.hooks);
  if (tls_failed()) return {1};
  if (recovery_failed) {
    report_fatal(recovery_failed->message);
    return {recovery_failed->status};
  }
  call(o.hooks.start_crash_reporting);
  FirstWrites writes(o.hooks, root);

  Instance inst(o);
  if (isolated)
    lib_log()->warn("ZORV_DATA_ROOT set; single-instance plugin skipped");
  else
    inst.app->set_second_instance_handler(
        [](const shell::AppHandle& app, std::vector<std::string> argv, std::string cwd) {
          on_second_instance(app, argv, cwd);
        });
  // The plug-ins (dialogs, opener, clipboard, notifications, deep links, process control) are
  // part of the shell stand-in.
  inst.install_dispatcher(o.hooks);

  auto config = build_context(o.update);
  if (!config) {
    report_fatal(config.error().message);
    return {config.error().status};
  }
  if (o.windows) config->windows = *o.windows;

  // The setup step is queued before the channel opens: the channel's I/O thread posts each call
  // to the same loop, so no command runs before the setup (identity, migrations) is done.
  std::optional<std::string> setup_error;
  inst.rt.loop().post([&] {
    auto r = outcome([&] { return setup(inst, *config, o, writes, started); });
    if (!r) {
      setup_error = r.error().message();
      inst.app->handle().exit(1);
    }
  });
  try {
    if (inst.app->start_channel(root) != channel::Server::StartResult::Started)
      throw AppError::config("another process serves the command channel of this data root");
  } catch (const AppError& e) {
    report_fatal("error while running ZORV: " + e.message());
    return {1};
  }
  // SIGTERM and SIGINT end the loop as a quit does; the teardown then closes the channel (its
  // socket removed), finishes or cancels the running work and releases the data root.
  platform::ShutdownSignals shutdown_signals(
      [handle = inst.app->handle()](int) { handle.exit(0); });
  const auto outcome = inst.app->run();
  if (setup_error) {
    report_fatal(*setup_error);
    return {1};
  }
  call(o.hooks.close_crash_reporting);
  return {outcome.status, outcome.restart};
}

int run_invoke_in_process(const InvokeRequest& request, RunOptions o) {
  log::init_logging();
  if (auto tls = check_tls_provider(); !tls) {
    report_fatal(tls.error().message());
    return 1;
  }
  if (auto f = fatal_step(o.hooks.migrate_identity, kIdentityFailed)) {
    report_fatal(f->message);
    return f->status;
  }
  const fs::path root = fsutil::data_root();
  // Marked before the lock is tried, so that an application starting beside this process never
  // sees the lock held without the mark and takes this process for an instance.
  fsutil::OneShotMark one_shot = fsutil::mark_one_shot_holder();
  auto lock = fsutil::acquire_data_root_lock();
  // An instance that holds the data root opens its channel once it has recovered: wait for it.
  // Meanwhile the mark is not held, so a start beside this one does not wait for it.
  const auto end = std::chrono::steady_clock::now() + kSecondStartPatience;
  while (!lock && std::chrono::steady_clock::now() < end) {
    one_shot = {};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    try {
      const InvokeResult r = invoke(root, request);
      if (r.status != InvokeResult::Status::NoInstance) {
        std::fprintf(stdout, "%s\n", r.json.c_str());
        std::fflush(stdout);
        return r.status == InvokeResult::Status::Answered ? 0 : 1;
      }
    } catch (const AppError& e) {
      std::fprintf(stderr, "zorv invoke: %s\n", e.what());
      return 1;
    }
    one_shot = fsutil::mark_one_shot_holder();
    lock = fsutil::acquire_data_root_lock();
  }
  if (!lock) {
    report_fatal(lock.error().message());
    return 1;
  }
  const ChildRecords child_records;
  const RecoveryWork recovery_work;
  if (auto f = run_recoveries(o.hooks)) {
    report_fatal(f->message);
    return f->status;
  }
  migrate_data(o.hooks);

  auto parsed = zorv::json::parse_value(request.args_json);
  if (!parsed) {
    std::fprintf(stderr, "zorv invoke: json: the arguments are not JSON: %s\n",
                 parsed.error().message().c_str());
    return 1;
  }
  Json args = std::move(*parsed);

  Instance inst(o);
  inst.install_dispatcher(o.hooks);
  if (request.print_events) {
    // Nothing else listens in this process; a hidden window stands in for the front end.
    auto listener = inst.app->create_window(shell::WindowConfig{"invoke", {1, 1}, {1, 1}, false});
    listener->listen("", [](std::string_view event, std::string_view payload) {
      std::fprintf(stderr, "%s\n", event_line(event, payload).c_str());
      std::fflush(stderr);
    });
  }

  struct Answer {
    std::mutex mu;
    bool ok = false;
    std::string text;
  };
  auto answer = std::make_shared<Answer>();
  runtime::EventLoop& loop = inst.rt.loop();
  shell::Responder responder(
      [answer, &loop](bool ok, std::string text) {
        {
          std::lock_guard lk(answer->mu);
          answer->ok = ok;
          answer->text = std::move(text);
        }
        loop.quit(0);
      },
      request.name);
  if (args.is_null()) args = Json::object();
  if (!args.is_object()) {
    // As the command channel answers a message whose arguments are not an object.
    responder.reject_text("invalid message: \"args\" must be a JSON object");
  } else {
    auto dialogs = std::make_shared<shell::DialogScript>();
    if (request.dialog)
      dialogs = std::make_shared<shell::DialogScript>(
          std::vector<shell::DialogAnswer>{shell::DialogAnswer(*request.dialog)});
    shell::Call c(request.name, std::move(args),
                  shell::SentText{request.args_json, shell::SentText::Form::Arguments},
                  std::move(responder), std::move(dialogs));
    loop.post([&inst, c = std::move(c)]() mutable { inst.app->deliver(std::move(c)); });
    inst.app->run();
  }
  std::lock_guard lk(answer->mu);
  std::fprintf(stdout, "%s\n", answer->text.c_str());
  std::fflush(stdout);
  if (!answer->ok) hint_when_no_command(request.name);
  return answer->ok ? 0 : 1;
}

}  // namespace zorv::app
