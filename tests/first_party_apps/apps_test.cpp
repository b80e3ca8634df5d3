// The zorv-apps tools other than the Shortcut runs: name and path checks as tables, the bounded
// runs with coreutils, apps_list and apps_open_in through a recording program runner (the
// refusals of anything that would run, and nothing started when a check refuses), and the reveal
// through a recording opener.
#include "first_party_apps/apps.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "platform/share.hpp"
#include "platform/shell.hpp"
#include "support/fake_stdio.hpp"
#include "store/fsutil.hpp"
#include "support/temp_root.hpp"

namespace zorv::first_party_apps {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Folds both outcomes into one string, so a single comparison covers them. The "ok: " prefix keeps
// a success from being taken for an error text, and the failed expectation then prints the JSON.
std::string failure(const std::expected<Json, AppError>& r) {
  return r ? std::string("ok: ") + r->dump() : r.error().what();
}

// Zombie children of this process (a run that did not reap its program leaves one).
std::size_t own_zombies() {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only all-digit entries of /proc are processes; names such as "self" or "meminfo" are
    // skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    // A process can end between the directory listing and this read, so an unreadable stat is
    // skipped and not treated as a failure.
    if (!std::getline(in, stat)) continue;
    // The program name stands in parentheses and may itself hold blanks or a ")", so the fields
    // are counted from the last one. In "12 (a) b) Z 7" the scan starts two characters after the
    // last ")" and reads state Z and parent 7.
    const auto close = stat.rfind(')');
    char state = 0;
    long parent = 0;
    if (close == std::string::npos || std::sscanf(stat.c_str() + close + 2, "%c %ld", &state, &parent) != 2)
      continue;
    // Zombies of other parents say nothing about the runs tested here.
    if (state == 'Z' && parent == ::getpid()) ++n;
  }
  return n;
}

// Records the reveals handed to it; fails to start when told to.
class RecordingOpener final : public shell::Opener {
 public:
  void open_url(const std::string&) override {}
  // Throws before it records, so revealed holds only the items whose reveal started.
  void reveal_item(const fs::path& path) override {
    if (fail) throw AppError::io(IoKind::NotFound, "cannot start xdg-open: No such file or directory");
    revealed.push_back(path);
  }
  bool fail = false;
  std::vector<fs::path> revealed;
};

TEST(AppNames, ValidateNameTable) {
  // The "é" takes two bytes in UTF-8, so this name is 101 bytes long. A cap counted in bytes would
  // refuse it at 100.
  const std::string hundred_multibyte = std::string(99, 'a') + "é";  // 100 scalar values
  struct Case {
    std::string name;
    std::size_t cap;
    const char* label;
    // A null pointer means that the trimmed input itself is expected.
    const char* expect;  // the name answered, or the error text
  };
  // The trailing tab of "  Safari \t" is accepted and the inner one of "Preview\tbeta" refused, so
  // trimming comes before the control check. U+0085 and U+009F are control characters encoded as
  // two bytes each, which a test for single bytes below 0x20 would miss. The label only changes
  // the wording of the message.
  const std::vector<Case> cases = {
      {"  Safari \t", 100, "app", "Safari"},
      {"   ", 100, "app", "request rejected (400): The app name is empty."},
      {hundred_multibyte, 100, "app", nullptr},
      {hundred_multibyte + "b", 100, "app",
       "request rejected (400): The app name is too long (cap 100 chars)."},
      {std::string(200, 'x'), 200, "shortcut", nullptr},
      {std::string(201, 'x'), 200, "shortcut",
       "request rejected (400): The shortcut name is too long (cap 200 chars)."},
      {"Preview\tbeta", 100, "app",
       "request rejected (400): The app name contains control characters — pass the plain "
       "name as shown by apps_list / `shortcuts list`."},
      {"Pre\u0085view", 100, "app",
       "request rejected (400): The app name contains control characters — pass the plain "
       "name as shown by apps_list / `shortcuts list`."},
      {"Pre\u009fview", 100, "shortcut",
       "request rejected (400): The shortcut name contains control characters — pass the "
       "plain name as shown by apps_list / `shortcuts list`."},
      {"Pre\u00a0view", 100, "app", "Pre\u00a0view"},  // U+00A0 is no control character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = validate_name(c.name, c.cap, c.label);
    const std::string expect = c.expect ? c.expect : std::string(text::trim(c.name));
    EXPECT_EQ(got ? *got : std::string(got.error().what()), expect);
  }
}

TEST(AppNames, NameListsAndRunningPicks) {
  // Carriage returns, blank lines and outer blanks go, and a repeated name keeps its first place:
  // the second "Finder" is dropped and "Mail" comes third.
  EXPECT_EQ(parse_name_list("Finder\r\n\n  Safari \nFinder\nMail\r\n"),
            (std::vector<std::string>{"Finder", "Safari", "Mail"}));
  // Input of blank lines must give an empty list, not a list holding an empty name.
  EXPECT_TRUE(parse_name_list("\n \r\n").empty());

  const std::vector<std::string> running = {"safari", "Safari", "Ärzte", "Mail"};
  // "safari" stands earlier in the list, so a single pass that took the first case-insensitive
  // match would answer wrongly here.
  EXPECT_EQ(pick_running_app(running, "Safari"), "Safari");  // exact beats case-insensitive
  // Nothing matches exactly, so the first name that matches with case folded wins. The answer is
  // the running app's spelling, not the caller's.
  EXPECT_EQ(pick_running_app(running, "SAFARI"), "safari");
  EXPECT_EQ(pick_running_app(running, "mail"), "Mail");
  EXPECT_EQ(pick_running_app(running, "ärzte"), std::nullopt);  // only ASCII letters fold
  EXPECT_EQ(pick_running_app(running, "Notes"), std::nullopt);
}

// Gives each test a temporary folder with a text file and a link to it. The program runner and the
// opener are process-wide, so TearDown takes both out again; a recording runner left behind would
// keep a pointer to a destroyed fixture.
class AppsTest : public test::TempRootTest {
 protected:
  // The files live outside the data root, which is one of the application's protected trees.
  void SetUp() override {
    std::string dir = (fs::temp_directory_path() / "zorv-apps-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so dir holds the real folder name only after
    // this call.
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    files_ = dir;
    std::ofstream(files_ / "notes.txt") << "notes";
    fs::create_symlink(files_ / "notes.txt", files_ / "link.txt");
  }
  void TearDown() override {
    // The error code overload keeps a failed cleanup from throwing out of TearDown before the
    // runner and the opener are reset.
    std::error_code ec;
    fs::remove_all(files_, ec);
    (void)set_program_runner({});
    share::set_opener(nullptr);
  }
  // A runner that records every program and answers `running` for osascript.
  void record(std::vector<std::string> running, int open_status = 0) {
    (void)set_program_runner([this, running, open_status](std::string_view program,
                                                         const std::vector<std::string>& args) {
      // Program and arguments go into one flat list, so a test can compare a whole command line at
      // once.
      std::vector<std::string> call{std::string(program)};
      call.insert(call.end(), args.begin(), args.end());
      calls_.push_back(call);
      BoundedRun out;
      if (program == "osascript") {
        // One name per line, the form that the name list parser splits.
        for (const std::string& name : running) out.out += name + "\n";
      } else {
        out.status = open_status;
        // The blanks around the text are there to show that callers trim it before they quote it.
        out.err = open_status ? "  LSOpenURLsWithRole() failed  \n" : "";
      }
      return out;
    });
  }
  // Tools answer with resolved paths, and the temporary folder may itself lie behind a link, so
  // expected values are resolved too. The path must exist, or this throws.
  std::string canonical(const fs::path& p) const { return fs::canonical(p).string(); }
  std::vector<std::vector<std::string>> calls_;
  fs::path files_;
};

TEST_F(AppsTest, RequireExistingPathTable) {
  const std::string file = canonical(files_ / "notes.txt");
  struct Case {
    Json args;
    std::string expect;
  };
  // The path may come under path, file or target. A value that is not a string is passed over, so
  // 7 under path leads on to target, but an empty string under path ends the search although file
  // is valid. Outer blanks are trimmed, and "~" is taken literally, not expanded to a home folder.
  const std::vector<Case> cases = {
      {{{"path", (files_ / "notes.txt").string()}}, file},
      {{{"file", (files_ / "notes.txt").string()}}, file},
      {{{"path", 7}, {"target", " " + (files_ / "notes.txt").string() + " "}}, file},
      {{{"path", (files_ / "link.txt").string()}}, file},  // a link is its target
      {{{"path", ""}, {"file", (files_ / "notes.txt").string()}},
       "request rejected (400): apps_reveal_in_finder requires `path` — an existing file or folder."},
      {Json::object(),
       "request rejected (400): apps_reveal_in_finder requires `path` — an existing file or folder."},
      {{{"path", " /no/such/thing "}},
       "request rejected (400): path \"/no/such/thing\" does not exist (No such file or directory (os error 2))."},
      {{{"path", "~"}},
       "request rejected (400): path \"~\" does not exist (No such file or directory (os error 2))."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const auto got = require_existing_path(c.args, "apps_reveal_in_finder");
    EXPECT_EQ(got ? got->string() : std::string(got.error().what()), c.expect);
  }
}

TEST_F(AppsTest, BoundedRunsWithCoreutils) {
  auto t = run_bounded("true", {});
  ASSERT_TRUE(t) << t.error().what();
  EXPECT_TRUE(t->success());
  EXPECT_TRUE(t->out.empty() && t->err.empty());

  // A program that ran and exited with 1 is still a value; the error side is for programs that
  // could not start or did not finish in time.
  auto f = run_bounded("false", {});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->status, 1);

  // The file has no final newline and the output must show none, so the captured text is passed on
  // as it is.
  auto cat = run_bounded("cat", {(files_ / "notes.txt").string()});
  ASSERT_TRUE(cat);
  EXPECT_EQ(cat->out, "notes");

  // Past its limit the program is killed and reaped before the error returns.
  const auto started = std::chrono::steady_clock::now();
  // The odd duration doubles as a marker: it is the argument by which the process is searched for
  // below, and an unrelated sleep is unlikely to share it.
  auto slow = run_bounded("sleep", {"5.0417"}, 1s);
  ASSERT_FALSE(slow);
  EXPECT_STREQ(slow.error().what(),
               "sleep did not answer within 1s — on macOS this is usually an Automation "
               "consent prompt waiting on the user.");
  // Waiting for the program to end by itself would take over five seconds, so staying under four
  // proves that the limit cut it short.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  // A negative answer means that no child with this argument is left running. The zombie count
  // after it covers the other half, a child that was killed but not reaped.
  EXPECT_LT(test::process_with_argument("5.0417", ::getpid()), 0);
  EXPECT_EQ(own_zombies(), 0u);

  // Failing to launch is an error, unlike the exit status of 1 above.
  auto missing = run_bounded("zorv-no-such-program", {});
  ASSERT_FALSE(missing);
  EXPECT_STREQ(missing.error().what(),
               "Could not launch zorv-no-such-program: No such file or directory (os error 2)");
}

#ifndef __APPLE__
TEST_F(AppsTest, TheMacProgramsAreNeverStartedHere) {
  // A program named like them first on PATH would run if anything started them.
  const fs::path bin = files_ / "bin";
  fs::create_directories(bin);
  for (const char* name : {"osascript", "open"}) {
    const fs::path script = bin / name;
    // The script's only effect is to create the file "started", which the end of the test looks
    // for.
    std::ofstream(script) << "#!/bin/sh\ntouch \"" << (files_ / "started").string() << "\"\n";
    // Without the execute bit the PATH search would pass over the scripts, and the test would
    // prove nothing.
    fs::permissions(script, fs::perms::owner_all);
  }
  // Copied into a string before PATH changes, since the pointer from getenv may not survive
  // setenv. The copy is what restores PATH afterwards.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  for (const char* name : {"osascript", "open"}) {
    // Both names exist on PATH at this point, so the refusal must come from the name itself. Its
    // wording also differs from that for a program that was not found.
    auto r = run_bounded(name, {"-e", "x"});
    ASSERT_FALSE(r);
    EXPECT_EQ(std::string(r.error().what()),
              std::string("Could not launch ") + name + ": not available on this platform");
  }
  // No recording runner is set in this test, so the call takes the real route and meets the same
  // refusal.
  EXPECT_EQ(failure(apps_list(Json::object())),
            "Could not launch osascript: not available on this platform");
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_FALSE(fs::exists(files_ / "started"));
}
#endif

TEST_F(AppsTest, ListAndOpenThroughTheRunner) {
  record({"Finder", "Safari", "Finder", "Preview"});
  // Four names come in and three go out: the duplicate "Finder" is dropped and count is taken
  // after that.
  EXPECT_EQ(failure(apps_list(Json::object())),
            R"(ok: {"apps":["Finder","Safari","Preview"],"count":3,"source":"system_events"})");
  ASSERT_EQ(calls_.size(), 1u);
  // The delimiter is set to a linefeed before the list is turned into text, so each name gets its
  // own line. A name that holds a comma then stays in one piece.
  EXPECT_EQ(calls_[0], (std::vector<std::string>{
                           "osascript", "-e", "set AppleScript's text item delimiters to linefeed",
                           "-e",
                           "tell application \"System Events\" to set appNames to name of every "
                           "process whose background only is false",
                           "-e", "return appNames as text"}));

  calls_.clear();
  const std::string file = canonical(files_ / "notes.txt");
  // "safari " is trimmed and matched without regard to case, and the running app's own spelling
  // "Safari" is what reaches the open command and the answer.
  EXPECT_EQ(failure(apps_open_in({{"path", file}, {"app_name", "safari "}})),
            "ok: " + Json({{"app", "Safari"}, {"opened", file}}).dump());
  // The first call is the query for running apps, the second the open itself, so the index below
  // is 1.
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[1], (std::vector<std::string>{"open", "-a", "Safari", file}));

  // An open that fails carries the program's trimmed error.
  record({"Preview"}, 1);
  EXPECT_EQ(failure(apps_open_in({{"path", file}, {"app", "Preview"}})),
            "Could not open \"" + file + "\" in Preview: LSOpenURLsWithRole() failed");

  // System Events refusing the query.
  (void)set_program_runner([](std::string_view, const std::vector<std::string>&) {
    // The fields are status, output and error text. The status of 1 marks a query that ran and was
    // turned down, which gets its own message with the trimmed error text inside.
    return std::expected<BoundedRun, AppError>(BoundedRun{1, "", " Not authorised to send Apple events. \n"});
  });
  EXPECT_EQ(failure(apps_list(Json::object())),
            "System Events refused the running-apps query (Not authorised to send Apple "
            "events.). If macOS asked for permission, allow Zorv to control System Events under "
            "System Settings → Privacy & Security → Automation, then retry.");
}

TEST_F(AppsTest, OpenInChecksInOrderAndNamesTheRunningApps) {
  // 25 apps, more than the message names: it lists the first 20 and ends in an ellipsis.
  std::vector<std::string> many;
  for (int i = 1; i <= 25; ++i) many.push_back("App" + std::to_string(i));
  record(many);
  const std::string file = canonical(files_ / "notes.txt");
  std::string first20;
  // Builds "App1, App2, …, App20"; only the first name goes without the separator.
  for (int i = 1; i <= 20; ++i) first20 += (i > 1 ? ", App" : "App") + std::to_string(i);
  struct Case {
    Json args;
    std::string expect;
    std::size_t programs;  // how many programs were started
  };
  // Path, name present, name well formed, app running: each row gets one step further. The first
  // four are settled without starting a program. The last needs the running-apps query, hence one
  // program, and the open never follows.
  const std::vector<Case> cases = {
      {{{"app_name", "Safari"}},
       "request rejected (400): apps_open_in requires `path` — an existing file or folder.", 0},
      {{{"path", file}},
       "request rejected (400): apps_open_in requires `app_name` — a running app from apps_list.", 0},
      {{{"path", file}, {"app_name", std::string(101, 'a')}},
       "request rejected (400): The app name is too long (cap 100 chars).", 0},
      {{{"path", file}, {"appName", "Sa\tfari"}},
       "request rejected (400): The app name contains control characters — pass the plain "
       "name as shown by apps_list / `shortcuts list`.", 0},
      {{{"path", file}, {"app_name", "Safari"}},
       "request rejected (400): \"Safari\" is not in the live running-apps list (running "
       "now: " + first20 + ", …). Start the app first, or pick one of the running ones.", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // Calls pile up in the fixture, so without this the count would include those of earlier rows.
    calls_.clear();
    EXPECT_EQ(failure(apps_open_in(c.args)), c.expect);
    EXPECT_EQ(calls_.size(), c.programs);
  }
}

TEST_F(AppsTest, NothingThatWouldRunIsOpened) {
  // Terminal is in the running list, so a refusal below cannot come from an app that is not
  // running.
  record({"Terminal", "Finder"});
  const fs::path home = files_ / "home";
  fs::create_directories(home / ".ssh");
  std::ofstream(home / ".ssh" / "config") << "Host *";
  const fs::path exe = files_ / "tool-bin";
  std::ofstream(exe) << "#!/bin/sh\n";
  // Only the group may execute this file, not its owner. It must still be refused, so a check for
  // the owner's bit alone would not do.
  fs::permissions(exe, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_exec);
  // The harmless name and ending must not count: the link is judged by the file it points to.
  fs::create_symlink(exe, files_ / "innocent.txt");
  std::vector<std::pair<fs::path, std::string>> refused = {
      {home / ".ssh" / "config", "it is on Zorv's deny list"},
      {fsutil::data_root(), "it is inside Zorv's own app data"},
      {exe, "opening it would run it"},
      {files_ / "innocent.txt", "opening it would run it"},  // a link to an executable
  };
  for (const char* ext : {"command", "sh", "tool", "app", "scpt", "applescript", "workflow", "terminal"}) {
    // Each ending is tried in both cases, since "run.SH" must be refused like "run.sh". None of
    // these plain files has an execute bit, so the ending alone decides.
    for (const std::string& e : {std::string(ext), text::to_ascii_uppercase(ext)}) {
      const fs::path p = files_ / ("run." + e);
      if (e == "app" || e == "APP" || e == "workflow")
        fs::create_directories(p);  // bundles are folders
      else
        std::ofstream(p) << "x";
      refused.emplace_back(p, "opening it would run it");
    }
  }
  for (const auto& [path, reason] : refused) {
    SCOPED_TRACE(path.string());
    calls_.clear();
    // The message names the resolved path, so the refusal for innocent.txt shows tool-bin.
    const std::string shown = fs::canonical(path).string();
    EXPECT_EQ(failure(apps_open_in({{"path", path.string()}, {"app_name", "Terminal"}})),
              "request rejected (403): \"" + shown + "\" was not opened: " + reason +
                  ". Open it yourself if that is what you want.");
    // Not even the query for running apps may start, so the path check has to come before it.
    EXPECT_TRUE(calls_.empty()) << "a program started";
  }
  // Revealing only shows the item: such a path is still shown.
  auto opener = std::make_shared<RecordingOpener>();
  share::set_opener(opener);
  // The same executable that apps_open_in refused above is accepted here.
  EXPECT_TRUE(apps_reveal_in_finder({{"path", exe.string()}}));
  EXPECT_EQ(opener->revealed.size(), 1u);
}

#ifndef __APPLE__
TEST_F(AppsTest, RevealHandsTheCanonicalPathToTheOpener) {
  auto opener = std::make_shared<RecordingOpener>();
  share::set_opener(opener);
  const std::string file = canonical(files_ / "notes.txt");
  // The link goes in and its target comes out, both in the answer and in what the opener was
  // handed.
  EXPECT_EQ(failure(apps_reveal_in_finder({{"path", (files_ / "link.txt").string()}})),
            "ok: " + Json({{"revealed", file}}).dump());
  ASSERT_EQ(opener->revealed.size(), 1u);
  EXPECT_EQ(opener->revealed[0].string(), file);

  // rfind with position 0 is a prefix test. The rest of the message holds the temporary path,
  // which differs from run to run.
  EXPECT_EQ(failure(apps_reveal_in_finder({{"path", (files_ / "gone.txt").string()}})).rfind(
                "request rejected (400): path \"", 0),
            0u);
  EXPECT_EQ(opener->revealed.size(), 1u);  // nothing handed over for a missing path

  // From here on the opener throws. The tool must catch that and return it as an error with its
  // own text in front, not let it escape to the caller.
  opener->fail = true;
  EXPECT_EQ(failure(apps_reveal_in_finder({{"path", file}})),
            "Finder could not reveal \"" + file +
                "\": cannot start xdg-open: No such file or directory");
}
#endif

}  // namespace
}  // namespace zorv::first_party_apps
