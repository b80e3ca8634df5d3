// Shortcut runs with a fixture script standing in for the Shortcuts program: the result object in
// its key order, failures and time-outs as normal results, a cancel by run id, masked secrets,
// the run id rules, the name as one argument, the launch error of the real path here, and an
// account switch during the run.
#include "first_party_apps/shortcut.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backends/run_registry.hpp"
#include "store/account_boundary.hpp"
#include "support/installed_fake_clock.hpp"
#include "support/temp_root.hpp"
#include "tools/dispatch.hpp"

namespace zorv::first_party_apps {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

class ShortcutRunTest : public test::TempRootTest {
 protected:
  // The stand-in: a script whose body sees the arguments as "$1" (run) and "$2" (the name).
  fs::path program(const std::string& body) {
    const fs::path p = root() / ("shortcuts-" + std::to_string(++scripts_));
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  std::expected<Json, AppError> run(const Json& args, const fs::path& prog,
                                    std::chrono::milliseconds limit = 30s) {
    return apps_run_shortcut(args, account_boundary::generation(), prog, limit);
  }
  int scripts_ = 0;
};

TEST_F(ShortcutRunTest, ResultsOfRunsThatEndByThemselves) {
  const std::string id = "4f6c2a4e-9b1d-4c3e-8f2a-1b2c3d4e5f60";
  auto quiet = run({{"name", " Resize Images "}, {"__zorv_prepared_run_id", id}}, program("exit 0"));
  ASSERT_TRUE(quiet) << quiet.error().what();
  Json expect = {{"cancelled", false}, {"exit_code", 0},         {"run_id", id},
                 {"shortcut", "Resize Images"}, {"stderr_tail", ""}, {"stdout_tail", ""},
                 {"timed_out", false}};
  Json got = *quiet;
  ASSERT_TRUE(got.contains("duration_ms") && got["duration_ms"].is_number_unsigned());
  got.erase("duration_ms");
  EXPECT_EQ(got, expect);
  // The keys in alphabetical order, as written.
  std::string keys;
  for (const auto& [k, v] : quiet->items()) keys += k + ",";
  EXPECT_EQ(keys, "cancelled,duration_ms,exit_code,run_id,shortcut,stderr_tail,stdout_tail,timed_out,");

  // A failing Shortcut is a normal answer with its code and error tail; a key is masked.
  auto failing = run({{"name", 12}, {"shortcut", "Backup"}},
                     program("echo 'OPENAI_API_KEY=sk-abcdefghijklmnopqrstuvwx0123456789'\n"
                             "echo 'shortcut not found' >&2\nexit 3"));
  ASSERT_TRUE(failing) << failing.error().what();
  EXPECT_EQ((*failing)["shortcut"], "Backup");
  EXPECT_EQ((*failing)["exit_code"], 3);
  EXPECT_EQ((*failing)["stderr_tail"], "shortcut not found\n");
  const std::string out = (*failing)["stdout_tail"];
  EXPECT_EQ(out.find("sk-abcdefghijklmnopqrstuvwx0123456789"), std::string::npos) << out;
  EXPECT_NE(out.find("[REDACTED]"), std::string::npos) << out;
  // A run id that is no UUID gives a fresh one, which the answer names.
  auto fresh = run({{"shortcutName", "A"}, {"__zorv_prepared_run_id", "not-a-uuid"}}, program("exit 0"));
  ASSERT_TRUE(fresh);
  const std::string run_id = (*fresh)["run_id"];
  EXPECT_NE(run_id, "not-a-uuid");
  EXPECT_EQ(run_id.size(), 36u);

  // The name reaches the program as one argument after "run", quotes and semicolons unchanged.
  const fs::path seen = root() / "argv";
  auto quoted = run({{"name", "a; rm -rf \"x\" 'y'"}},
                    program("printf '%s|' \"$#\" \"$@\" > '" + seen.string() + "'"));
  ASSERT_TRUE(quoted);
  std::ifstream in(seen);
  std::string argv((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(argv, "2|run|a; rm -rf \"x\" 'y'|");
}

TEST_F(ShortcutRunTest, RefusalsStartNothing) {
  const fs::path marker = root() / "started";
  const fs::path prog = program("touch '" + marker.string() + "'");
  struct Case {
    Json args;
    const char* expect;
  };
  const std::vector<Case> cases = {
      {Json::object(), "request rejected (400): apps_run_shortcut requires `name` — a shortcut from `shortcuts list`."},
      {{{"name", "  "}, {"shortcut", "B"}}, "request rejected (400): apps_run_shortcut requires `name` — a shortcut from `shortcuts list`."},
      {{{"name", std::string(201, 'n')}}, "request rejected (400): The shortcut name is too long (cap 200 chars)."},
      {{{"name", "a\nb"}}, "request rejected (400): The shortcut name contains control characters — pass the plain name as shown by apps_list / `shortcuts list`."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const auto r = run(c.args, prog);
    ASSERT_FALSE(r);
    EXPECT_STREQ(r.error().what(), c.expect);
  }
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ShortcutRunTest, TimeOutsCancelsAndTheMissingProgram) {
  auto slow = run({{"name", "Forever"}}, program("exec sleep 30"), 1s);
  ASSERT_TRUE(slow) << slow.error().what();
  EXPECT_EQ((*slow)["timed_out"], true);
  EXPECT_TRUE((*slow)["exit_code"].is_null());

  const std::string id = "0b9d8c7e-6f5a-4b3c-9d2e-1f0a9b8c7d6e";
  const fs::path started = root() / "running";
  auto cancelled = std::async(std::launch::async, [&] {
    return run({{"name", "Long"}, {"__zorv_prepared_run_id", id}},
               program("touch '" + started.string() + "'; exec sleep 30"));
  });
  ASSERT_TRUE(test::eventually([&] { return fs::exists(started); }));
  EXPECT_TRUE(backends::backend_cancel_cmd(id));
  auto stopped = cancelled.get();
  ASSERT_TRUE(stopped) << stopped.error().what();
  EXPECT_EQ((*stopped)["cancelled"], true);
  EXPECT_TRUE((*stopped)["exit_code"].is_null());

  // Here the Shortcuts program does not exist.
  auto real = apps_run_shortcut({{"name", "Resize Images"}}, account_boundary::generation());
  ASSERT_FALSE(real);
  EXPECT_EQ(std::string(real.error().what()).rfind(
                "Failed to launch macOS Shortcuts at /usr/bin/shortcuts: ", 0),
            0u)
      << real.error().what();
}

TEST_F(ShortcutRunTest, AnAccountSwitchDuringTheRunDropsItsResult) {
  const std::uint64_t generation = account_boundary::generation();
  const fs::path started = root() / "running";
  const fs::path prog = program("touch '" + started.string() + "'; exec sleep 30");
  auto done = std::async(std::launch::async, [&] {
    return apps_run_shortcut({{"name", "Long"}}, generation, prog, 30s);
  });
  ASSERT_TRUE(test::eventually([&] { return fs::exists(started); }));
  {
    const auto transition = account_boundary::begin_transition();
    ASSERT_TRUE(backends::terminate_runs_for_account_transition(transition.generation()));
  }
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(std::string(r.error().what()), std::string("") + account_boundary::kRefusal);

  // The tool's own check refuses a stale generation before anything starts.
  auto stale = h_apps_run_shortcut({{"name", "Long"}}, generation);
  ASSERT_FALSE(stale);
  EXPECT_EQ(std::string(stale.error().what()), std::string("") + account_boundary::kRefusal);
}

}  // namespace
}  // namespace zorv::first_party_apps
