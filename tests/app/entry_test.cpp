// The executable end to end: `zorv invoke` with and without a running instance, a second start,
// and the sandbox-worker argument. Runs the program built beside the tests in child processes,
// each on a private data root (the canonical one of a private XDG data folder, so that the
// single-instance hand-over is on).
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "registry/project_store.hpp"
#include "types/registry.hpp"
#include "app/executable_fixture.hpp"
#include "app/invoke.hpp"
#include "json/json.hpp"
#include "platform/channel.hpp"
#include "platform/process.hpp"
#include "platform/test_util.hpp"
#include "store/fsutil.hpp"
#include "support/file_bytes.hpp"
#include "support/image_fixtures.hpp"
#include "types/activity_event.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::ExecutableTest;

struct Expect {
  std::vector<std::string> args;
  int status;
  std::string out;
};

std::vector<Expect> invoke_cases() {
  return {
      {{"invoke", "request_notification_permission_cmd"}, 0, "null\n"},
      {{"invoke", "request_notification_permission_cmd", "[1]"}, 1,
       "\"invalid message: \\\"args\\\" must be a JSON object\"\n"},
      {{"invoke", "explore_flush_mirror_cmd", "{}"}, 0, "{\"synced\":0,\"errors\":0,\"paths\":[]}\n"},
      // An isolated data root never looks at the user's Downloads folder.
      {{"invoke", "list_leftover_installers_cmd", "{}"}, 0, "[]\n"},
      {{"invoke", "get_telemetry", "{}"}, 1,
       "\"invalid args `workspaceId` for command `get_telemetry`: command get_telemetry missing "
       "required key workspaceId\"\n"},
      {{"invoke", "no_such_command"}, 1, "\"Command no_such_command not found\"\n"},
  };
}

// A registry holding the project "project-1" that the tests' jobs are scoped to, saved to the
// fixture's data root before anything starts on it.
void save_job_scope() {
  types::Registry reg;
  types::Project p;
  p.id = "project-1";
  p.title = "Reports";
  p.created_at = p.updated_at = "2026-01-01T00:00:00+00:00";
  reg.projects.push_back(p);
  registry::save_registry_unchecked(reg);
}

TEST_F(ExecutableTest, SettingsExportWritesWhereTheCallsDialogAnswers) {
  const fs::path out = tmp_.path() / "exported-settings.json";
  const auto written = zorv({"invoke", "--dialog", out.string(), "export_settings_cmd"});
  EXPECT_EQ(written.exit_code, 0) << written.err;
  EXPECT_EQ(written.out, nlohmann::json(out.string()).dump() + "\n");
  EXPECT_TRUE(nlohmann::json::parse(test::slurp(out)).is_object());
  const auto cancelled = zorv({"invoke", "export_settings_cmd"});
  EXPECT_EQ(cancelled.exit_code, 0) << cancelled.err;
  EXPECT_EQ(cancelled.out, "\"\"\n");
}

TEST_F(ExecutableTest, InvokeAnswersAlikeInProcessAndThroughTheRunningInstance) {
  for (const Expect& e : invoke_cases()) {
    SCOPED_TRACE("in process: " + ::testing::PrintToString(e.args));
    const auto r = zorv(e.args);
    EXPECT_EQ(r.exit_code, e.status) << r.err;
    EXPECT_EQ(r.out, e.out);
  }
  start_instance();
  for (const Expect& e : invoke_cases()) {
    SCOPED_TRACE("through the instance: " + ::testing::PrintToString(e.args));
    const auto r = zorv(e.args);
    EXPECT_EQ(r.exit_code, e.status) << r.err;
    EXPECT_EQ(r.out, e.out);
  }
  EXPECT_EQ(zorv({"invoke"}).exit_code, 2) << "usage";

  const auto exit = zorv({"invoke", "plugin:process|exit"});
  EXPECT_EQ(exit.exit_code, 0);
  EXPECT_EQ(exit.out, "null\n");
  instance_.join();
  EXPECT_EQ(instance_result_.exit_code, 0) << instance_result_.err;
}

TEST_F(ExecutableTest, ASecondStartHandsOverAndEndsWithZero) {
  start_instance();
  // Also with the worker flag in a later place: only the first argument selects the worker.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"zorv://open/project/p1"}}) {
    const auto r = zorv(args, 30s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  // The first instance still serves.
  EXPECT_EQ(invoke(root_, "request_notification_permission_cmd", "{}", false).json, "null");
}

// The application's own options are answered at once: nothing starts, nothing is handed over and
// no data root is made. A later worker flag is no option of the application either.
TEST_F(ExecutableTest, OptionsAreAnsweredWithoutStartingAnything) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_has, err_has;
  } cases[] = {
      {{"--help"}, 0, "usage: zorv", ""},
      {{"-h"}, 0, "usage: zorv", ""},
      {{"--version"}, 0, "zorv 1.", ""},
      {{"--bogus"}, 2, "", "unknown option --bogus"},
      {{"-x"}, 2, "", "unknown option -x"},
      {{"-"}, 2, "", "unknown option -"},
      {{"zorv://open/project/p1", "-v"}, 2, "", "unknown option -v"},
      {{"zorv://open/project/p1", "--exec-sandbox-worker"}, 2, "", "usage: zorv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto r = zorv(c.args, 5s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, c.status) << r.err;
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(root_)) << "a data root was made";
  }
}

// A start and a command sent at the same moment: whichever takes the data root first, the command
// is answered and the instance runs afterwards (a one-shot command holding the lock is waited for),
// on the canonical data root (which hands a second start over) and on one set by ZORV_DATA_ROOT.
TEST_F(ExecutableTest, ACommandSentWhileTheApplicationStartsIsAnsweredAndTheInstanceStays) {
  const fs::path isolated = tmp_.path() / "isolated";
  fs::create_directories(isolated);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round == 10) {
      save("ZORV_DATA_ROOT", isolated.string());
      root_ = isolated;
    }
    std::thread app([this] { instance_result_ = zorv({}, 120s); });
    const auto r = zorv({"invoke", "list_orgs"}, 60s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(nlohmann::json::parse(r.out, nullptr, false).is_array()) << r.out;
    const bool serving = testutil::eventually(
        [&] {
          try {
            return invoke(root_, "request_notification_permission_cmd", "{}", false).status ==
                   InvokeResult::Status::Answered;
          } catch (const AppError&) {
            return false;
          }
        },
        30s);
    EXPECT_TRUE(serving) << "the instance did not stay";
    if (serving) zorv({"invoke", "plugin:process|exit"});
    app.join();
    EXPECT_EQ(instance_result_.exit_code, 0) << instance_result_.err;
    if (HasFailure()) break;
  }
}

// `-` in place of the arguments reads them from standard input: an object past what a command line
// takes (about 190 KB of ids), in process and through the instance.
TEST_F(ExecutableTest, ArgumentsFromStandardInputHaveNoCommandLineLimit) {
  nlohmann::json ids = nlohmann::json::array();
  for (int i = 0; i < 20000; ++i) ids.push_back("id-" + std::to_string(100000 + i));
  const std::string big = nlohmann::json{{"workspaceId", "home"}, {"ids", ids}}.dump();
  ASSERT_GT(big.size(), 190000u);
  const auto run_stdin = [&](const std::string& data) {
    process::Options o;
    o.timeout = 60s;
    o.args = {"invoke", "get_telemetry", "-"};
    o.stdin_data = data;
    auto r = process::run(bin_.string(), o);
    EXPECT_TRUE(r.has_value());
    return r ? *r : process::Result{};
  };
  const auto in_process = run_stdin(big);
  EXPECT_EQ(in_process.exit_code, 0) << in_process.out << in_process.err;
  start_instance();
  const auto through = run_stdin(big);
  EXPECT_EQ(through.exit_code, 0) << through.out << through.err;
  EXPECT_EQ(through.out, in_process.out);
  const auto not_json = run_stdin("{\"workspaceId\":");
  EXPECT_EQ(not_json.exit_code, 1);
}

// The image library is loaded on the first image job, not at start: a command that needs it still
// answers as before, in process and through the running instance.
TEST_F(ExecutableTest, AnImageCommandLoadsTheImageLibraryOnFirstUse) {
  const auto png = zorv::testing::make_image(zorv::testing::FixtureFormat::Png, {.width = 900, .height = 700});
  ASSERT_TRUE(png);
  const fs::path image = root_ / "big.png";
  fs::create_directories(root_);
  zorv::testing::write_file(image, *png);
  ASSERT_GT(fs::file_size(image), 98304u) << "small images are shown as they are";
  const std::string args = nlohmann::json({{"path", image.string()}, {"size", 128}}).dump();

  auto made_thumbnail = [&](const process::Result& r) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string shown = nlohmann::json::parse(r.out).get<std::string>();
    EXPECT_NE(shown, image.string()) << "the image was not converted";
    const auto decoded = zorv::testing::decode(shown);
    ASSERT_TRUE(decoded) << shown;
    EXPECT_EQ(decoded->loader, "jpegload");
    EXPECT_LE(std::max(decoded->width, decoded->height), 128);
  };
  SCOPED_TRACE("in process");
  made_thumbnail(zorv({"invoke", "get_thumbnail_cmd", args}));
  fs::remove_all(root_ / ".cache");
  start_instance();
  SCOPED_TRACE("through the instance");
  made_thumbnail(zorv({"invoke", "get_thumbnail_cmd", args}));
}

// ICU is loaded on the first export that maps a name's initial: the export still gives the full
// upper-case mapping ("ß" becomes "SS").
TEST_F(ExecutableTest, AnActivityExportLoadsICUOnFirstUse) {
  types::ActivityEvent e;
  e.id = "10000001";
  e.org_id = "o";
  e.actor_id = "a1";
  e.actor_name = "\xC3\x9F" "ara";  // ßara
  e.kind = "project.created";
  e.target_type = "project";
  e.target_id = "p1";
  e.summary = "Created project P";
  e.created_at = "2026-03-07T12:00:00.000000+00:00";
  fs::create_directories(root_ / "activity");
  zorv::testing::write_file(root_ / "activity" / "o.jsonl", json::to_compact(e) + "\n");
  const fs::path out = tmp_.path() / "activity.html";
  const auto r = zorv({"invoke", "--dialog", out.string(), "export_activity_cmd",
                       R"({"orgId":"o","format":"html","workspaceName":"W"})"});
  EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
  const std::string html = zorv::testing::read_file(out);
  EXPECT_NE(html.find(">SS</span>"), std::string::npos) << html;
}

// OpenSSL configured to load only a provider that does not exist: no digest can be fetched. A
// start ends with status 1 and the provider's text before it touches the data root; an invoke
// ends with 1 as well (it cannot even name the instance's channel without a digest).
TEST_F(ExecutableTest, NoTlsProviderEndsTheStartWithOne) {
  const fs::path conf = tmp_.path() / "openssl.cnf";
  zorv::testing::write_file(conf, "openssl_conf = init\n[init]\nproviders = list\n[list]\n"
                                  "missing = missing_section\n[missing_section]\nactivate = 1\n");
  const std::vector<std::string> wrapper = {"/usr/bin/env", "OPENSSL_CONF=" + conf.string()};
  const std::string_view text =
      "installing the TLS crypto provider failed: no process-wide default provider is set, so "
      "TLS would fail on the first handshake";
  // A command run in process stops before it takes the data root.
  EXPECT_EQ(zorv({"invoke", "request_notification_permission_cmd"}, 30s, wrapper).exit_code, 1);
  EXPECT_FALSE(fs::exists(root_ / fsutil::kDataRootLockFile));
  // A start checks beside its recoveries and stops before the first start's files and the
  // channel.
  const auto start = zorv({}, 30s, wrapper);
  EXPECT_EQ(start.exit_code, 1) << start.err;
  EXPECT_NE(start.err.find(text), std::string::npos) << start.err;
  for (const char* name : {"settings.json", "registry.json"})
    EXPECT_FALSE(fs::exists(root_ / name)) << name;
  EXPECT_FALSE(fs::exists(channel::endpoint_for(root_).socket));
}

// The worker mode comes before everything of the application, the single-instance hand-over
// included: with an instance running on the same data root, the worker still runs its job.
TEST_F(ExecutableTest, TheSandboxWorkerRunsItsJobBesideARunningInstance) {
  const std::string job =
      R"j({"project_id":"p9","script":"console.log('w'); zorv.now()","planner_posts":[],)j"
      R"j("now":"2026-03-02T08:00:00+00:00","budget_ms":2000})j";
  const auto worker = [&] {
    process::Options o;
    o.args = {"--exec-sandbox-worker"};
    o.stdin_data = job;
    o.timeout = 30s;
    auto r = process::run(bin_.string(), o);
    EXPECT_TRUE(r.has_value());
    return r ? *r : process::Result{};
  };
  const std::string line =
      "ZORV-EXEC-RESULT {\"logs\":[\"w\"],\"ok\":true,\"result\":\"2026-03-02T08:00:00+00:00\"}\n";
  const auto alone = worker();
  EXPECT_EQ(alone.exit_code, 0) << alone.err;
  EXPECT_EQ(alone.out, line);
  EXPECT_FALSE(fs::exists(root_ / fsutil::kDataRootLockFile)) << "nothing of the application ran";

  start_instance();
  const auto beside = worker();
  EXPECT_EQ(beside.exit_code, 0) << beside.err;
  EXPECT_EQ(beside.out, line);
  EXPECT_EQ(beside.err, "");
  EXPECT_EQ(invoke(root_, "request_notification_permission_cmd", "{}", false).json, "null");
}

// The script engine is the worker's alone: a running application has not mapped it, while the
// libraries it does use at start are there.
TEST_F(ExecutableTest, TheRunningApplicationHasNotLoadedTheScriptEngine) {
  const fs::path pid_file = tmp_.path() / "instance.pid";
  start_instance({"/bin/sh", "-c", "echo $$ > '" + pid_file.string() + "'; exec \"$0\" \"$@\""});
  std::string pid = test::slurp(pid_file);
  pid.erase(pid.find_last_not_of("\n") + 1);
  ASSERT_FALSE(pid.empty());
  const std::string maps = test::slurp("/proc/" + pid + "/maps");
  EXPECT_NE(maps.find("libcurl"), std::string::npos) << "the maps of the running instance";
  EXPECT_EQ(maps.find("libmozjs"), std::string::npos);
}

// A start maps no library that only some commands use, nor the logging and formatting libraries,
// which are part of the program: the zone module, and with it the IANA zone library, is opened by
// the first schedule in a named zone, whose times it then computes.
TEST_F(ExecutableTest, TheZoneLibraryIsOpenedByTheFirstScheduleInAZone) {
  save_job_scope();
  const fs::path pid_file = tmp_.path() / "instance.pid";
  start_instance({"/bin/sh", "-c", "echo $$ > '" + pid_file.string() + "'; exec \"$0\" \"$@\""});
  std::string pid = test::slurp(pid_file);
  pid.erase(pid.find_last_not_of("\n") + 1);
  ASSERT_FALSE(pid.empty());
  const fs::path maps_file = "/proc/" + pid + "/maps";
  const std::string at_start = test::slurp(maps_file);
  for (const char* lib : {"libzorv_zones", "libdate-tz", "libspdlog", "libfmt", "libexpat"})
    EXPECT_EQ(at_start.find(lib), std::string::npos) << lib << " mapped at start";

  const InvokeResult created = invoke(
      root_, "cron_create_cmd",
      R"({"input":{"name":"Digest","prompt":"Sum up","schedule":{"kind":"cron","expr":"30 17 * * 5"},)"
      R"("timezone":"America/New_York","scope_id":"project-1"}})",
      false);
  ASSERT_EQ(created.status, InvokeResult::Status::Answered) << created.json;
  const std::string job = created.json;
  // Friday 17:30 in New York is 21:30 or 22:30 in UTC, with or without summer time.
  EXPECT_TRUE(job.find(R"j("humanized":"At 17:30, on Friday (America/New_York)")j") != std::string::npos)
      << job;
  const std::size_t next = job.find(R"("next_fire_at":")");
  ASSERT_NE(next, std::string::npos) << job;
  const std::string at = job.substr(next + 16, 25);
  EXPECT_TRUE(at.ends_with("T21:30:00+00:00") || at.ends_with("T22:30:00+00:00")) << at;
  const std::string after = test::slurp(maps_file);
  EXPECT_NE(after.find("libzorv_zones"), std::string::npos);
  EXPECT_NE(after.find("libdate-tz"), std::string::npos);
}

// A program without the zone module beside it still starts and schedules: every named zone is
// unknown, a job in the computer's zone runs in UTC, and the missing module is told once.
TEST_F(ExecutableTest, WithoutTheZoneModuleNamedZonesAreUnknownAndTheComputersIsUtc) {
  save_job_scope();
  const fs::path alone = tmp_.path() / "alone" / "zorv";
  fs::create_directories(alone.parent_path());
  std::error_code ec;
  fs::create_hard_link(bin_, alone, ec);
  if (ec) fs::copy_file(bin_, alone);
  bin_ = alone;
  const std::string in_zone =
      R"({"input":{"name":"Digest","prompt":"Sum up","schedule":{"kind":"cron","expr":"30 17 * * 5"},)"
      R"("timezone":"America/New_York","scope_id":"project-1"}})";
  const auto named =
      zorv({"invoke", "cron_create_cmd", in_zone}, 60s, {"/usr/bin/env", "ZORV_LOG=warn"});
  EXPECT_EQ(named.exit_code, 1) << named.err;
  EXPECT_NE(named.out.find(R"(invalid_timezone: \"America/New_York\" is not an IANA timezone name)"),
            std::string::npos)
      << named.out;
  EXPECT_NE(named.err.find("time zones unavailable: cannot load "), std::string::npos) << named.err;

  const auto computers = zorv(
      {"invoke", "cron_create_cmd",
       R"({"input":{"name":"Digest","prompt":"Sum up","schedule":{"kind":"cron","expr":"30 17 * * *"},)"
       R"("scope_id":"project-1"}})"});
  EXPECT_EQ(computers.exit_code, 0) << computers.err << computers.out;
  EXPECT_NE(computers.out.find(R"j("humanized":"At 17:30 (system time)")j"), std::string::npos)
      << computers.out;
  const std::size_t next = computers.out.find(R"("next_fire_at":")");
  ASSERT_NE(next, std::string::npos) << computers.out;
  EXPECT_EQ(computers.out.substr(next + 16 + 10, 15), "T17:30:00+00:00") << computers.out;
}

}  // namespace
}  // namespace zorv::app
