/*
 * Drives the start-up sequence through a table of hooks and checks its order, exit status,
 * messages and what it leaves on disk. recording_hooks fills the table with steps that log their
 * names in a Recorder, options_with wraps it for run, and the tests compare the log with the order
 * they expect. Tests of recovery put real default hooks in place of some or all of these, and two
 * of them kill the work at each durable step with a crash sweep. The recorded start_scheduler asks
 * the application to exit, which is what ends the event loop; a test that replaces it must end the
 * loop another way.
 */
#include "app/startup.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "account/sign_out_journal.hpp"
#include "app/chat_learning.hpp"
#include "app/dispatcher.hpp"
#include "app/document_ingest.hpp"
#include "app/image_tagging.hpp"
#include "app/services.hpp"
#include "core/cancel.hpp"
#include "core/log.hpp"
#include "json/json.hpp"
#include "platform/channel.hpp"
#include "registry/project_store.hpp"
#include "research/research_tasks.hpp"
#include "store/failpoint.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_upkeep.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/quiet_fork.hpp"
#include "support/temp_root.hpp"
#include "sync/registry_intent.hpp"
#include "types/settings.hpp"

namespace zorv::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Steps are recorded from more than one thread, hence the mutex. The hooks keep a plain pointer to
// the recorder, so it has to outlive the run that uses them.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> names;
  void add(std::string n) {
    std::lock_guard lk(mu);
    names.push_back(std::move(n));
  }
  // Hands out a copy made under the lock, so a caller can walk the names while steps on other
  // threads still add to them.
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return names;
  }
  bool saw(std::string_view n) {
    // Takes the lock only through get(); holding it here as well would lock a non-recursive mutex
    // twice on one thread.
    auto all = get();
    return std::find(all.begin(), all.end(), n) != all.end();
  }
};

// Every slot records its name; `fail` names slots that fail with "boom".
StartupHooks recording_hooks(Recorder& recorder, std::vector<std::string> fail = {}) {
  Recorder* r = &recorder;
  // Copies the list into the closure, because the steps run long after this function and its
  // parameter are gone.
  auto failing = [fail](const std::string& name) {
    return std::find(fail.begin(), fail.end(), name) != fail.end();
  };
  auto step = [r, failing](std::string name) {
    return [r, failing, name]() -> StepStatus {
      // Recorded before the failure is returned, so a failing step is still the last name in the
      // record. The tests of fatal recoveries rely on that.
      r->add(name);
      if (failing(name)) return std::unexpected(AppError::config("boom"));
      return {};
    };
  };
  auto with_app = [r](std::string name) {
    return [r, name](const shell::AppHandle&) { r->add(name); };
  };
  StartupHooks h;
  h.migrate_identity = step("migrate_identity");
  h.run_startup_migration = [r] { r->add("run_startup_migration"); };
  h.recover_pending_account_archives = step("recover_pending_account_archives");
  h.recover_pending_sign_out = step("recover_pending_sign_out");
  h.sweep_store_leftovers = [r] { r->add("sweep_store_leftovers"); };
  h.reconcile_pending_registry_deletes = [r, failing](std::uint64_t generation) -> StepStatus {
    r->add("reconcile_pending_registry_deletes");
    // The step has to be given a real account generation; zero would fail here.
    EXPECT_GE(generation, 1u);
    if (failing("reconcile_pending_registry_deletes"))
      return std::unexpected(AppError::config("boom"));
    return {};
  };
  h.recover_project_purge_transactions = step("recover_project_purge_transactions");
  h.repair_trash_placement = step("repair_trash_placement");
  h.refresh_project_mirrors = step("refresh_project_mirrors");
  h.recover_staged_entity_deletions = step("recover_staged_entity_deletions");
  h.recover_pending_mcp_config_transaction = step("recover_pending_mcp_config_transaction");
  h.run_secret_namespace_migration = [r](const std::filesystem::path& root) {
    // The migration must get the same data root that the rest of the process resolves, not a path
    // of its own.
    EXPECT_EQ(root, fsutil::data_root());
    r->add("run_secret_namespace_migration");
  };
  h.start_crash_reporting = [r] { r->add("start_crash_reporting"); };
  h.register_managed_state = [r](shell::Application&, Context&) {
    r->add("register_managed_state");
  };
  h.register_command_handlers = [r](Dispatcher&) { r->add("register_command_handlers"); };
  h.warm_up_stored_key = step("warm_up_stored_key");
  h.init_notifications = [r](const shell::AppHandle& app) {
    // The main window exists by now, built from the configuration.
    auto main = app.get_window("main");
    EXPECT_NE(main, nullptr);
    // A missing window is reported by the check above, but the name is still recorded below, so
    // the order can be compared all the same.
    if (main) {
      EXPECT_EQ(main->size(), (shell::Size{1280, 800}));
      EXPECT_EQ(main->min_size(), (shell::Size{760, 520}));
    }
    r->add("init_notifications");
  };
  h.migrate_old_workspaces = step("migrate_old_workspaces");
  h.migrate_orgs = step("migrate_orgs");
  h.ensure_identity = [r] { r->add("ensure_identity"); };
  h.spawn_sync = with_app("spawn_sync");
  h.spawn_live_socket = with_app("spawn_live_socket");
  h.spawn_watchers = with_app("spawn_watchers");
  h.set_agent_surface_app_handle = with_app("set_agent_surface_app_handle");
  h.set_agent_gen_app_handle = with_app("set_agent_gen_app_handle");
  h.set_hooks_app_handle = with_app("set_hooks_app_handle");
  h.set_run_signals_app_handle = with_app("set_run_signals_app_handle");
  // The exit request does not cut the setup step short: purge_expired_trash comes later in that
  // step and is still expected in the record.
  h.start_scheduler = [r](const shell::AppHandle& app) {
    r->add("start_scheduler");
    app.exit(0);  // the loop ends once the setup step has finished
  };
  h.purge_expired_trash = step("purge_expired_trash");
  // Succeeds without recording anything, so a periodic run that happens to fall inside a test
  // cannot add a name to the exact lists compared below.
  h.periodic.flush_research_outbox = [](std::uint64_t, const CancelToken&) -> std::expected<void, AppError> {
    return {};
  };
  h.close_crash_reporting = [r] { r->add("close_crash_reporting"); };
  return h;
}

RunOptions options_with(StartupHooks hooks) {
  RunOptions o;
  o.argv = {"zorv"};
  o.cwd = "/";
  o.hooks = std::move(hooks);
  o.runtime = runtime::RuntimeOptions{2, 4, 1000ms};
  return o;
}

// Matches a whole line, so a message with extra text before or after it does not count. Other
// output on the same stream is ignored.
bool has_line(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l == line) return true;
  return false;
}

class StartupTest : public test::TempRootTest {
 protected:
  // An instance's close shuts the process-wide task sets; later tests of this process start
  // tasks in them again.
  ~StartupTest() override {
    reopen_learning_tasks_for_testing();
    reopen_tagging_tasks_for_testing();
    reopen_ingest_tasks_for_testing();
    research::reopen_research_tasks_for_testing();
  }
};

TEST_F(StartupTest, StepsRunInTheirOrderAndSideFailuresAreWarnings) {
  // With a settings file present the root is not a fresh installation, which is what lets
  // warm_up_stored_key run here.
  std::ofstream(root() / "settings.json") << "{}";
  Recorder rec;
  zorv::test::LogCapture log("zorv_lib", spdlog::level::warn);
  // The four failing slots all belong to the setup work after the recoveries. Their failures may
  // only be logged, so the status stays 0 and the steps after them still run.
  const RunResult result = run(options_with(recording_hooks(
      rec,
      {"warm_up_stored_key", "migrate_old_workspaces", "migrate_orgs", "purge_expired_trash"})));
  EXPECT_EQ(result.status, 0);
  EXPECT_FALSE(result.restart);
  // The data steps of the setup (the migrations, then the identity) run on a thread of their own
  // from the end of the recoveries, beside the shell's set-up, and are over before the setup step
  // goes on: they keep their own order and their place between the two.
  const std::vector<std::string> data_steps = {"migrate_old_workspaces", "migrate_orgs",
                                               "ensure_identity"};
  const std::vector<std::string> all = rec.get();
  std::vector<std::string> others, data;
  // Splits the record into two lists, each keeping its own order. How the data thread and the
  // shell's set-up interleave is not fixed, so one combined list could not be compared exactly.
  for (const std::string& name : all)
    (std::find(data_steps.begin(), data_steps.end(), name) != data_steps.end() ? data : others)
        .push_back(name);
  EXPECT_EQ(data, data_steps);
  // Gives the position of a name, or the size of the list when it is absent. A missing right-hand
  // name would therefore pass a less-than check; the exact comparisons of both lists are what
  // prove that every name is there.
  const auto at = [&](const std::string& name) {
    return std::find(all.begin(), all.end(), name) - all.begin();
  };
  EXPECT_LT(at("start_crash_reporting"), at("migrate_old_workspaces"));
  EXPECT_LT(at("ensure_identity"), at("spawn_sync"));
  EXPECT_EQ(others, (std::vector<std::string>{
                           "migrate_identity",
                           "run_startup_migration",
                           "recover_pending_account_archives",
                           "sweep_store_leftovers",
                           "reconcile_pending_registry_deletes",
                           "recover_project_purge_transactions",
                           "repair_trash_placement",
                           "refresh_project_mirrors",
                           "recover_staged_entity_deletions",
                           "recover_pending_mcp_config_transaction",
                           "recover_pending_sign_out",
                           "run_secret_namespace_migration",
                           "start_crash_reporting",
                           "register_managed_state",
                           "register_command_handlers",
                           // the setup step, on the event loop
                           "warm_up_stored_key",
                           "init_notifications",
                           "spawn_sync",
                           "spawn_live_socket",
                           "spawn_watchers",
                           "set_agent_surface_app_handle",
                           "set_agent_gen_app_handle",
                           "set_hooks_app_handle",
                           "set_run_signals_app_handle",
                           "start_scheduler",
                           "purge_expired_trash",
                           // after the loop
                           "close_crash_reporting",
                       }));
  const std::string logged = log.text();
  for (const char* warning :
       {"ZORV_DATA_ROOT set; single-instance plugin skipped", "Key read failed: boom",
        "Workspace migration failed: boom", "Workspace tenant migration failed: boom",
        "Trash cleanup failed: boom"})
    EXPECT_NE(logged.find(warning), std::string::npos) << warning << "\n" << logged;
}

// The root holds no settings file here, unlike in the test above, and that alone makes the key
// step be skipped while the rest of the setup goes on.
TEST_F(StartupTest, AFreshInstallationDoesNotReadTheStoredKey) {
  Recorder rec;
  EXPECT_EQ(run(options_with(recording_hooks(rec))).status, 0);
  EXPECT_TRUE(rec.saw("init_notifications"));
  EXPECT_FALSE(rec.saw("warm_up_stored_key"));
}

TEST_F(StartupTest, AFailedRecoveryEndsTheProcessWithStatusOneBeforeAnythingElse) {
  struct Case {
    const char* slot;
    const char* message;
  };
  // The five registry steps share one message, so the text alone cannot tell which of them ended
  // the start. The check that the slot is the last recorded name does that.
  const Case cases[] = {
      {"migrate_identity",
       "identity migration failed (the data of the earlier version is left where it was; the next "
       "start copies it again): boom"},
      {"recover_pending_account_archives", "account transition recovery failed: boom"},
      {"reconcile_pending_registry_deletes", "registry lifecycle recovery failed: boom"},
      {"recover_project_purge_transactions", "registry lifecycle recovery failed: boom"},
      {"repair_trash_placement", "registry lifecycle recovery failed: boom"},
      {"refresh_project_mirrors", "registry lifecycle recovery failed: boom"},
      {"recover_staged_entity_deletions", "registry lifecycle recovery failed: boom"},
      {"recover_pending_mcp_config_transaction", "MCP configuration recovery failed: boom"},
      {"recover_pending_sign_out", "sign-out recovery failed: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    Recorder rec;
    ::testing::internal::CaptureStderr();
    const RunResult result = run(options_with(recording_hooks(rec, {c.slot})));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(has_line(err, c.message)) << err;
    EXPECT_EQ(rec.get().back(), c.slot) << "nothing runs after the failed recovery";
    // This is the first step after the recoveries, so its absence shows that the sequence stopped
    // among them.
    EXPECT_FALSE(rec.saw("run_secret_namespace_migration"));
    EXPECT_FALSE(channel::Client::connect(root()).has_value()) << "no channel was opened";
    // A failed migration ends the start before it takes the data root's lock.
    if (std::string_view(c.slot) == "migrate_identity") EXPECT_FALSE(fs::exists(root() / ".lock"));
  }
}

// This build's sign-out recovery in the running sequence: a journal whose purge is blocked ends
// the start naming what is left and stays; once that is gone, the next start finishes the
// sign-out right after the MCP configuration recovery, before anything reads a secret.
TEST_F(StartupTest, AnInterruptedSignOutIsFinishedBeforeAnythingElseOrEndsTheStart) {
  // A journal on disk is what marks the sign-out as interrupted; the token written below is one of
  // the things the purge has to remove.
  const fs::path journal = root() / account::kPendingSignOutMarker;
  test::spit(journal, R"({"version":1,"extra_accounts":[]})");
  test::spit(root() / ".secret_sync_token", "tok");
  fs::create_directories(root() / "elsewhere");
  // The link leads to a real directory, yet the purge must refuse it: the expected message says
  // the namespace is not a directory. Following it would mean deleting in a place outside the
  // namespace.
  fs::create_directory_symlink(root() / "elsewhere", root() / ".secrets");
  auto hooks_recording = [](Recorder& rec) {
    StartupHooks hooks = recording_hooks(rec);
    // Wraps the real recovery so that it appears in the record. The name is added before the call,
    // so it is the last one even when the recovery fails.
    hooks.recover_pending_sign_out = [&rec,
                                      recover = default_startup_hooks().recover_pending_sign_out] {
      rec.add("recover_pending_sign_out");
      return recover();
    };
    return hooks;
  };

  Recorder blocked;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run(options_with(hooks_recording(blocked))).status, 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(has_line(err, "sign-out recovery failed: account credential purge was incomplete: "
                            "reserved secret namespace is not a directory: " +
                                (root() / ".secrets").string()))
      << err;
  EXPECT_EQ(blocked.get().back(), "recover_pending_sign_out");
  // The journal has to survive the failure, since it is what makes the next start try the sign-out
  // again.
  EXPECT_TRUE(fs::exists(journal));

  // Removes the link itself, not the directory it points to. The secret written next then lies in
  // a real namespace directory, which the purge can clear.
  fs::remove(root() / ".secrets");
  test::spit(root() / ".secrets/workspace/openai_api_key", "sk");
  Recorder rec;
  EXPECT_EQ(run(options_with(hooks_recording(rec))).status, 0);
  const auto steps = rec.get();
  const auto mcp = std::ranges::find(steps, "recover_pending_mcp_config_transaction");
  // Guards the two reads below. If the MCP step were missing, the distance would be 0 and mcp + 1
  // would lie past the end; with 3 or more, both following entries exist.
  ASSERT_GE(std::distance(mcp, steps.end()), 3) << "the start ran to its end";
  EXPECT_EQ(*(mcp + 1), "recover_pending_sign_out");
  EXPECT_EQ(*(mcp + 2), "run_secret_namespace_migration");
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_FALSE(fs::exists(root() / ".secret_sync_token"));
  EXPECT_FALSE(fs::exists(root() / ".secrets/workspace/openai_api_key"));
}

TEST_F(StartupTest, WithoutAWindowEntryTheSetupStepFails) {
  Recorder rec;
  RunOptions o = options_with(recording_hooks(rec));
  // An empty list leaves the setup step with no entry to build the main window from. That failure
  // is fatal, unlike the failed key read or trash cleanup, which are only warnings.
  o.windows = std::vector<WindowEntry>{};
  ::testing::internal::CaptureStderr();
  const RunResult result = run(std::move(o));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(has_line(err, "main window config missing")) << err;
  EXPECT_FALSE(rec.saw("init_notifications"));
}

TEST_F(StartupTest, ADataRootInUseIsNotTouched) {
  // Held by this same process until the test returns, so the lock must also refuse a second taker
  // inside one process, not just one from another.
  auto held = fsutil::acquire_data_root_lock();
  ASSERT_TRUE(held.has_value());
  Recorder rec;
  ::testing::internal::CaptureStderr();
  const RunResult result = run(options_with(recording_hooks(rec)));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(err.find("is in use by another running process"), std::string::npos) << err;
  // Only the identity migration runs before the lock (it leaves a held data root alone).
  EXPECT_EQ(rec.get(), std::vector<std::string>{"migrate_identity"}) << "no recovery ran";
}

// A command sent the moment the channel opens waits for the setup step (identity, migrations):
// the channel's calls reach the event loop after it, never before.
TEST_F(StartupTest, ACommandSentAsTheChannelOpensRunsAfterTheSetupStep) {
  Recorder rec;
  StartupHooks hooks = recording_hooks(rec);
  // Replaced by a version that does not call exit; otherwise the loop could end before the client
  // has its answer. The client's second command ends the loop instead.
  hooks.start_scheduler = [&rec](const shell::AppHandle&) { rec.add("start_scheduler"); };
  hooks.register_command_handlers = [&rec](Dispatcher& d) {
    d.register_handler("list_orgs", [&rec](const Args&) -> nlohmann::ordered_json {
      rec.add("list_orgs");
      return nlohmann::ordered_json::array();
    });
  };
  std::string answer;
  // The client starts before run does, so it can connect the moment the channel opens. It gets its
  // own copy of the root and writes answer by reference, which is read only after the join.
  std::thread client([&answer, root = root()] {
    // Connecting fails until the channel is open, so it is tried up to 5000 times with a pause of
    // 1 ms, which gives the start at least five seconds.
    for (int i = 0; i < 5000; ++i) {
      if (auto c = channel::Client::connect(root)) {
        c->send_line(R"({"id":1,"cmd":"list_orgs","args":{}})");
        answer = c->read_line(30s).value_or("");
        // Ends the event loop, without which run would not return to the main thread.
        c->send_line(R"({"id":2,"cmd":"plugin:process|exit","args":{"code":0}})");
        (void)c->read_line(30s);
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  const RunResult result = run(options_with(std::move(hooks)));
  client.join();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(answer, R"({"id":1,"ok":[]})");
  const auto names = rec.get();
  const auto at = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(at("ensure_identity"), at("list_orgs"));
  EXPECT_LT(at("purge_expired_trash"), at("list_orgs"));
  // An absent name has the index names.size(), so this proves that list_orgs ran. Together with
  // the two checks above it also proves that ensure_identity and purge_expired_trash did.
  EXPECT_LT(at("list_orgs"), static_cast<std::ptrdiff_t>(names.size()));
}

// SIGTERM and SIGINT end the instance in order: the loop quits, the channel's socket file goes,
// the data root's lock is released and the status is 0. Run in a child, since without the
// orderly shutdown the signal ends the process.
TEST_F(StartupTest, TermAndIntSignalsShutDownInOrder) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // Worked out before the fork, so that child and parent look at the same socket path.
    const fs::path socket = channel::endpoint_for(root()).socket;
    const pid_t pid = zorv::test::quiet_fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Recorder rec;
      StartupHooks hooks = recording_hooks(rec);
      // Does not ask for an exit, so only the raised signal can end the loop. It fires inside the
      // setup step, by which time the handling of both signals has to be in place.
      hooks.start_scheduler = [sig, socket](const shell::AppHandle&) {
        if (!fs::exists(socket)) ::_exit(4);  // the channel serves while the loop runs
        ::raise(sig);
      };
      const RunResult result = run(options_with(std::move(hooks)));
      // Each check in the child has its own exit code: 2 for a bad status, 3 for a lock still
      // held, 4 for a missing socket, 5 when crash reporting was not closed. _exit skips
      // destructors, so the child does not run the fixture's clean-up on the directory the parent
      // still uses.
      if (result.status != 0) ::_exit(2);
      // Has to be tried while the child lives, since the end of a process would let go of its
      // locks anyway and hide one that run forgot to release.
      if (!fsutil::acquire_data_root_lock()) ::_exit(3);
      ::_exit(rec.saw("close_crash_reporting") ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(socket));
  }
}

// The background upkeep killed at any durable step (a mirror write or a removal) leaves every
// document whole, the newest three backups of each and what this process's own commands were
// writing; the next start's upkeep finishes the clean-up.
TEST_F(StartupTest, BackgroundUpkeepKilledAtAnyStepLosesNothingAndIsFinishedNextTime) {
  constexpr int kProjects = 4;
  const auto started = std::chrono::system_clock::now();
  // File times an hour either side of the start time handed to the upkeep. Files dated before it
  // count as leftovers, later ones as writes of the running process, and an hour keeps both far
  // from the boundary.
  const auto before = fs::file_time_type::clock::now() - std::chrono::hours(1);
  const auto after = fs::file_time_type::clock::now() + std::chrono::hours(1);
  const StartupHooks hooks = default_startup_hooks();
  ASSERT_TRUE(hooks.background_upkeep);
  types::Registry registry;
  for (int i = 0; i < kProjects; ++i) {
    types::Project p;
    p.id = "p" + std::to_string(i);
    p.title = "Project " + std::to_string(i);
    p.status = "Active";
    registry.projects.push_back(p);
  }
  auto folder = [&](int i) { return root() / "projects" / registry.projects[i].id; };
  auto backup = [&](int i, int day) {
    // The day is pasted after a fixed zero, so it must be a single digit from 1 to 9.
    return folder(i) / ("board.json.bak.2026010" + std::to_string(day) + "T000000000");
  };
  auto spit = [](const fs::path& p, std::string_view text, mode_t mode = 0644) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    ::chmod(p.c_str(), mode);
  };
  auto slurp = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  zorv::test::CrashSweep sweep;
  sweep.kill = failpoint::Kill::Signal;
  // Builds the whole state anew, because a killed run leaves the project folders half cleaned.
  sweep.setup = [&] {
    fs::remove_all(root() / "projects");
    registry::save_registry_unchecked(registry);
    for (int i = 0; i < kProjects; ++i) {
      // A mirror that differs from the registry gives the upkeep one write to do in each project.
      spit(folder(i) / "project.json", "{\"stale\": true}");
      spit(folder(i) / "board.json", "board " + std::to_string(i));
      spit(folder(i) / ".tmpLeft01", "{", 0600);
      spit(folder(i) / "chats/.tmpBusy01", "{", 0600);
      for (int day = 1; day <= 5; ++day) spit(backup(i, day), "backup");
      // The files were only just written, so they are dated back to count as old. All five backups
      // get the same time, which leaves the day in the name to tell the newest three.
      for (const fs::path& p : {folder(i) / ".tmpLeft01", backup(i, 1), backup(i, 2),
                                backup(i, 3), backup(i, 4), backup(i, 5)})
        fs::last_write_time(p, before);
      fs::last_write_time(folder(i) / "chats/.tmpBusy01", after);  // a command's write
    }
  };
  sweep.operation = [&] { hooks.background_upkeep(CancelToken::never(), started); };
  // Holds at every moment, also straight after a kill: documents, backups 3 to 5 and the busy
  // temporary are intact, and a mirror is either wholly the old text or wholly the new one, never
  // a mix or a cut-off file.
  auto nothing_lost = [&](const std::string& at) {
    for (int i = 0; i < kProjects; ++i) {
      EXPECT_EQ(slurp(folder(i) / "board.json"), "board " + std::to_string(i)) << at;
      for (int day = 3; day <= 5; ++day) EXPECT_TRUE(fs::exists(backup(i, day))) << at;
      EXPECT_TRUE(fs::exists(folder(i) / "chats/.tmpBusy01")) << at;
      const std::string mirror = slurp(folder(i) / "project.json");
      EXPECT_TRUE(mirror == "{\"stale\": true}" || mirror == json::to_pretty(registry.projects[i]))
          << at << ": " << mirror;
    }
  };
  sweep.recover = [&](const zorv::test::CrashPoint& at) {
    // Checked before the second upkeep runs, so a loss caused by the kill cannot be covered up by
    // the clean-up.
    nothing_lost("killed before step " + std::to_string(at.step));
    // The next start comes later than the killed one's last write; the sweep spares what is
    // only a clock tick or two older than its process.
    hooks.background_upkeep(CancelToken::never(),
                            std::chrono::system_clock::now() + std::chrono::seconds(5));
  };
  sweep.check = [&](const zorv::test::CrashPoint& at) {
    const std::string where = "after a kill before step " + std::to_string(at.step);
    nothing_lost(where);
    // After the second upkeep the result is exact, not one of two states: the mirror is the new
    // text and backups 1 and 2 are gone.
    for (int i = 0; i < kProjects; ++i) {
      EXPECT_EQ(slurp(folder(i) / "project.json"), json::to_pretty(registry.projects[i])) << where;
      for (int day = 1; day <= 2; ++day) EXPECT_FALSE(fs::exists(backup(i, day))) << where;
      // Looks at the project folder only, not below it, so the temporary in chats, which must
      // survive, does not trip this check.
      for (const auto& e : fs::directory_iterator(folder(i)))
        EXPECT_FALSE(fsutil::is_atomic_write_temp(e.path().filename().string())) << e.path();
    }
  };
  // Each project needs a mirror write, two backup removals and one temporary removal. More than 4
  // * 3 = 12 steps therefore shows that the sweep really went through the work of the projects
  // instead of ending early.
  EXPECT_GT(zorv::test::run_crash_sweep(sweep), std::uint64_t{kProjects * 3});
}

// A fresh installation writes its identity and its default organisation at once (on two
// threads); the two writes touch different files. Killed at any step of either, in either order,
// the next start comes up with a whole identity, one default organisation with its intent
// waiting, and no temporary left.
TEST_F(StartupTest, AFirstStartKilledAtAnyStepComesUpWithAWholeIdentityAndRegistry) {
  install_services();
  const StartupHooks hooks = default_startup_hooks();
  const auto identity = [&] { hooks.ensure_identity(); };
  const auto migrations = [&] {
    (void)hooks.migrate_old_workspaces();
    (void)hooks.migrate_orgs();
  };
  // The two writes run one after the other here, once in each order. That gives repeatable kill
  // points, which two real threads would not.
  for (const bool identity_first : {true, false}) {
    SCOPED_TRACE(identity_first ? "identity first" : "registry first");
    test::CrashSweep sweep;
    sweep.setup = [&] {
      // Empties the root but keeps the directory itself, so each kill point starts from a fresh
      // installation.
      for (const auto& e : fs::directory_iterator(root())) fs::remove_all(e.path());
    };
    sweep.operation = [&] {
      if (identity_first) identity();
      migrations();
      if (!identity_first) identity();
    };
    // Clears leftover temporaries first, then repeats both writes. They must cope with finding
    // their work undone, half done or complete, since the kill may fall at any step.
    sweep.recover = [&](const test::CrashPoint&) {
      (void)fsutil::sweep_write_folders(root());
      migrations();
      identity();
    };
    sweep.check = [&](const test::CrashPoint& at) {
      SCOPED_TRACE(at.step);
      const auto settings = types::settings_from_text(test::slurp(root() / "settings.json"));
      ASSERT_TRUE(settings.has_value());
      ASSERT_TRUE(settings->user_id.has_value());
      EXPECT_EQ(settings->user_id->size(), 8u);
      const types::Registry r = registry::load_registry_current();
      // Running the migrations again after a kill must find the organisation already written, not
      // add a second one.
      ASSERT_EQ(r.orgs.size(), 1u);
      EXPECT_EQ(r.orgs[0].name, "My Workspace");
      namespace intent = sync_registry_intent;
      // Keeps the intents that match the registry just loaded. Exactly one has to be left and name
      // the organisation, so the creation is neither lost to sync nor queued twice.
      const auto waiting =
          intent::committed(intent::read_intents_at(intent::journal_path()), r);
      ASSERT_EQ(waiting.size(), 1u);
      EXPECT_EQ(waiting[0].entity_id, r.orgs[0].id);
      for (const fs::path& dir : {root(), root() / "activity"}) {
        std::error_code ec;
        // With the error code a missing activity folder gives an empty loop instead of an
        // exception; a kill or an order of steps that never creates it is not a failure.
        for (const auto& e : fs::directory_iterator(dir, ec))
          EXPECT_FALSE(fsutil::is_atomic_write_temp(e.path().filename().string())) << e.path();
      }
    };
    EXPECT_GT(test::run_crash_sweep(sweep), 10u);
  }
}

// Uses no fixture, as the check needs neither a data root nor the task sets.
TEST(StartupTls, TheProviderInitialises) { EXPECT_TRUE(check_tls_provider().has_value()); }

}  // namespace
}  // namespace zorv::app
