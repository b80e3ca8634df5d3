// One run_local_shell call with real programs (coreutils and small scripts) in a granted,
// approved folder: every way a run ends with its result and audit line, launch failures,
// output tails and redaction, refusals before the run, and an account switch during it.

#include "local_shell/run.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backends/run_registry.hpp"
#include "first_party_fs/folder_fixture.hpp"
#include "first_party_fs/mounts.hpp"
#include "local_shell/admission.hpp"
#include "local_shell/audit_log.hpp"
#include "local_shell/consent.hpp"
#include "local_shell/isolation.hpp"
#include "platform/call.hpp"
#include "platform/channel.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "platform/test_util.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "support/installed_fake_clock.hpp"

namespace zorv::local_shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

class RunTest : public first_party_fs::test::FolderTest {
 protected:
  RunTest() {
    clear_grants_for_testing();
    project_ = folder(home_ / "proj");
    EXPECT_TRUE(first_party_fs::add_mount(project_.string()).has_value());
    EXPECT_TRUE(grant_shell_consent().has_value());
  }
  ~RunTest() override { clear_grants_for_testing(); }

  fs::path script(const std::string& name, const std::string& body) {
    const fs::path p = file(project_ / name, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
    return p;
  }
  // The call admitted as the turn would admit it.
  Json admitted(const std::string& command, std::vector<std::string> args = {}, Json extra = Json::object()) {
    Json j{{"command", command}, {"args", std::move(args)}, {"workdir", project_.string()}};
    for (auto& [k, v] : extra.items()) j[k] = v;
    EXPECT_TRUE(admit_execution_call(j, "run it in my terminal", account_boundary::generation(), false).has_value());
    return j;
  }
  std::expected<Json, AppError> run(const Json& args) { return run_local_shell(args, account_boundary::generation()); }
  Json last_line() {
    const auto lines = read_shell_log(1);
    return lines.empty() ? Json() : lines[0];
  }
  std::size_t line_count() { return read_shell_log(1000).size(); }

  fs::path project_;
};

TEST_F(RunTest, EveryWayARunEnds) {
  script("exit3.sh", "exit 3");
  script("die.sh", "kill -9 $$");
  struct Case {
    std::string label;
    Json args;
    std::string status;
    std::string summary;
    std::optional<int> exit_code;
  };
  const Case cases[] = {
      {"exit 0", admitted("true"), "completed", "The local task completed.", 0},
      {"false", admitted("false"), "failed", "The local task could not complete.", 1},
      {"exit 3", admitted("./exit3.sh"), "failed", "The local task could not complete.", 3},
      // The private view's keeper reports a program ended by a signal as 128 + its number.
      {"a signal", admitted("./die.sh"), "failed", "The local task could not complete.", 128 + SIGKILL},
      {"time limit", admitted("sleep", {"30"}, {{"timeout_secs", 1}}), "timed_out",
       "The local task reached its time limit and was stopped.", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    ASSERT_TRUE(r.has_value()) << c.label << ": " << r.error().message();
    EXPECT_EQ(r->at("status"), c.status) << c.label;
    EXPECT_EQ(r->at("summary"), c.summary) << c.label;
    EXPECT_EQ(r->at("exit_code"), c.exit_code ? Json(*c.exit_code) : Json()) << c.label;
    EXPECT_EQ(r->at("timed_out"), c.status == "timed_out") << c.label;
    EXPECT_EQ(r->at("cancelled"), false) << c.label;
    EXPECT_EQ(r->at("workdir"), project_.string()) << c.label;
    EXPECT_EQ(r->at("run_id").get<std::string>().size(), 36u) << c.label;
    const Json line = last_line();
    EXPECT_EQ(line.at("outcome"), c.status) << c.label;
    EXPECT_EQ(line.at("command"), c.args.at("command")) << c.label;
    EXPECT_EQ(line.at("workdir"), project_.string()) << c.label;
    const std::string code = c.exit_code ? "Some(" + std::to_string(*c.exit_code) + ")" : "None";
    EXPECT_EQ(line.at("detail"), "exit " + code + " in " + std::to_string(r->at("duration_ms").get<std::uint64_t>()) +
                                     "ms")
        << c.label;
  }
  std::vector<std::string> keys;
  const auto r = run(admitted("true"));
  for (const auto& [k, v] : r->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cancelled", "duration_ms", "exit_code", "run_id", "status",
                                            "stderr_tail", "stdout_tail", "summary", "timed_out", "workdir"}));
}

TEST_F(RunTest, CancelByRunId) {
  const std::string id = "6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b";
  const Json args = admitted("sleep", {"30"}, {{"__zorv_prepared_run_id", id}});
  auto done = std::async(std::launch::async, [&] { return run(args); });
  ASSERT_TRUE(test::eventually([&] { return backends::run_registry_counts_for_testing().active == 1; }));
  EXPECT_TRUE(backends::backend_cancel_cmd(id));
  const auto r = done.get();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->at("status"), "cancelled");
  EXPECT_EQ(r->at("summary"), "The local task was stopped.");
  EXPECT_EQ(r->at("run_id"), id);
  EXPECT_EQ(last_line().at("outcome"), "cancelled");
}

TEST_F(RunTest, LaunchFailureOfABareNameNotOnPath) {
  const auto r = run(admitted("zorv-no-such-program", {"x"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_STREQ(r.error().kind(), "config");
  EXPECT_TRUE(r.error().message().starts_with("Failed to launch Local command at zorv-no-such-program: "))
      << r.error().message();
  const Json line = last_line();
  EXPECT_EQ(line.at("outcome"), "launch_failed");
  EXPECT_EQ(line.at("detail"), r.error().message());
  EXPECT_EQ(line.at("args"), Json::array({"x"}));
}

TEST_F(RunTest, TailsAreCutAfterALineFeedAndRedacted) {
  const auto r = run(admitted("seq", {"1", "20000"}));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const std::string out = r->at("stdout_tail");
  EXPECT_LE(out.size(), 16384u);
  EXPECT_GT(out.size(), 16000u);
  EXPECT_TRUE(out.ends_with("\n19999\n20000\n"));
  // The kept part starts on a whole line: the line before it ends the dropped part.
  const std::size_t first = std::stoul(out.substr(0, out.find('\n')));
  EXPECT_EQ(out.substr(0, out.find('\n')), std::to_string(first));

  const std::string key = "sk-ant-api03-abcdefghijklmnopqrstuvwxyz012345";
  script("leak.sh", "echo token $1; echo $1 >&2");
  const auto leaked = run(admitted("./leak.sh", {key}));
  ASSERT_TRUE(leaked.has_value()) << leaked.error().message();
  EXPECT_EQ(leaked->at("stdout_tail").get<std::string>().find(key), std::string::npos);
  EXPECT_NE(leaked->at("stdout_tail").get<std::string>().find("[REDACTED]"), std::string::npos);
  EXPECT_EQ(leaked->at("stderr_tail").get<std::string>().find(key), std::string::npos);
  EXPECT_EQ(last_line().at("args"), Json::array({"[REDACTED]"}));
}

TEST_F(RunTest, RefusalsBeforeTheRunAreLogged) {
  // Not admitted at all.
  const Json plain{{"command", "true"}, {"workdir", project_.string()}};
  auto r = run(plain);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "request rejected (403): " + std::string(kAdmissionRefusalText));
  EXPECT_EQ(last_line().at("outcome"), "refused");
  EXPECT_EQ(last_line().at("detail"), r.error().message());

  // No approval.
  const Json no_consent = admitted("true");
  ASSERT_EQ(revoke_shell_consent(), true);
  r = run(no_consent);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("request rejected (403): Running local commands has not been approved"));
  EXPECT_EQ(last_line().at("detail"), r.error().message());

  // A folder granted after the approval.
  ASSERT_TRUE(grant_shell_consent().has_value());
  const fs::path later = folder(home_ / "later");
  ASSERT_TRUE(first_party_fs::add_mount(later.string()).has_value());
  r = run(admitted("true"));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("(" + later.string() + ")"), std::string::npos) << r.error().message();
  EXPECT_EQ(last_line().at("outcome"), "refused");
}

TEST_F(RunTest, AnAccountSwitchDuringTheRunLeavesNoLine) {
  // The command's own process ids are those of its private view: it is found from outside by
  // an argument no other run uses.
  const std::string nap = "30." + std::to_string(::getpid());
  script("hold.sh", "echo started > pid\nexec sleep " + nap);
  const Json args = admitted("./hold.sh");
  const std::size_t lines_before = line_count();
  auto done = std::async(std::launch::async, [&] { return run(args); });
  ASSERT_TRUE(test::eventually([&] { return fs::exists(project_ / "pid") && fs::file_size(project_ / "pid") > 0; }));
  const auto sleeping = [&] {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string cmdline = zorv::test::slurp(entry.path() / "cmdline");
      if (cmdline == std::string("sleep\0", 6) + nap + std::string(1, '\0')) return true;
    }
    return false;
  };
  ASSERT_TRUE(test::eventually(sleeping));
  {
    const auto transition = account_boundary::begin_transition();
    ASSERT_TRUE(backends::terminate_runs_for_account_transition(transition.generation()).has_value());
  }
  const auto r = done.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), account_boundary::kRefusal);
  EXPECT_EQ(line_count(), lines_before);
  EXPECT_TRUE(test::eventually([&] { return !sleeping(); }));
}

// A granted folder whose links lead into the application's data: whatever a program walks or
// copies by itself, the data's bytes never reach its output or the files it writes.
TEST_F(RunTest, ProgramsNeverReachTheApplicationsData) {
  // A data root on the system's own disk, beside this test program, which the view shows
  // read-only: there its cover is what hides it.
  struct Removed {
    fs::path path;
    ~Removed() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } system_root{fs::read_symlink("/proc/self/exe").parent_path() / ("view-data-" + std::to_string(::getpid()))};
  const bool shown_read_only = !fsutil::is_within(system_root.path, "/tmp") && !fsutil::is_within(system_root.path, home_);
  data_root_ = folder(system_root.path / "root");
  set("ZORV_DATA_ROOT", data_root_.string());
  ASSERT_TRUE(first_party_fs::add_mount(project_.string()).has_value());
  ASSERT_TRUE(grant_shell_consent().has_value());
  const std::string marker = "zorv-own-data-marker-242";
  file(data_root_ / "settings.json", "{\"token\":\"" + marker + "\"}");
  file(data_root_ / "secrets" / "provider.key", marker);
  file(xdg_ / "ZORV" / "state.json", marker);
  file(project_ / "notes.txt", "plain notes\n");
  fs::create_directory_symlink(data_root_, project_ / "data");
  // A link to a folder outside the grant that links onward to the data.
  const fs::path hop = folder(home_ / "hop");
  fs::create_directory_symlink(data_root_, hop / "onward");
  fs::create_directory_symlink(xdg_, hop / "xdg");
  fs::create_directory_symlink(hop, project_ / "hop");
  const fs::path out = folder(base_ / "out");
  ASSERT_TRUE(first_party_fs::add_mount(out.string()).has_value());
  ASSERT_TRUE(grant_shell_consent().has_value());
  const fs::path outside = file(home_ / "outside.txt", "outside the grant\n");
  script("walk.sh",
         // The pattern is made when the script runs, so the script itself never holds it.
         "grep -R -D skip \"zorv-own-data-\"\"marker-242\" . " + data_root_.string() + "\n"
         "find -L . -type f -exec cat {} +\n"
         "cp -rL . " + out.string() + "/copy\n"
         "tar chf " + out.string() + "/all.tar .\n"
         "if command -v rsync >/dev/null; then rsync -aL . " + out.string() + "/rsync; fi\n"
         "for f in * */* */*/* */*/*/*; do cat \"$f\"; done\n"
         "cat /proc/*/root" + data_root_.string() + "/settings.json\n"
         "cat " + data_root_.string() + "/settings.json\n"
         "cat " + outside.string() + "\n"
         "ls -a data hop/onward hop/xdg/ZORV\n"
         "touch data/planted " + data_root_.string() + "/planted\n"
         "exit 0");
  const auto r = run(admitted("./walk.sh"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->at("status"), "completed") << r->dump();
  const std::string stdout_tail = r->at("stdout_tail");
  const std::string stderr_tail = r->at("stderr_tail");
  EXPECT_EQ(stdout_tail.find(marker), std::string::npos) << stdout_tail;
  EXPECT_EQ(stderr_tail.find(marker), std::string::npos) << stderr_tail;
  EXPECT_NE(stdout_tail.find("plain notes"), std::string::npos) << "the grant's own files are read";
  EXPECT_EQ(stdout_tail.find("outside the grant"), std::string::npos) << "nothing outside the grants";
  EXPECT_NE(stderr_tail.find("No such file or directory"), std::string::npos) << stderr_tail;
  if (shown_read_only)
    EXPECT_NE(stderr_tail.find("Read-only file system"), std::string::npos) << "the data root is covered: " << stderr_tail;
  EXPECT_FALSE(fs::exists(data_root_ / "planted"));
  ASSERT_TRUE(fs::exists(out / "copy" / "notes.txt"));
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    if (entry.is_regular_file())
      EXPECT_EQ(zorv::test::slurp(entry.path()).find(marker), std::string::npos) << entry.path();
  }
  EXPECT_EQ(zorv::test::slurp(data_root_ / "settings.json"), "{\"token\":\"" + marker + "\"}");
}

// The credential trees the deny list names inside a grant, and the home folder's own: whatever a
// program greps, walks or copies, directly or through links, their bytes never come out, and
// writing to a covered file changes nothing.
TEST_F(RunTest, ProgramsNeverReadTheProtectedTrees) {
  const std::string marker = "zorv-cred-marker-290";
  const std::vector<fs::path> secrets = {
      home_ / ".ssh" / "id_rsa",
      home_ / ".ssh" / "config",
      home_ / ".aws" / "credentials",
      home_ / ".gnupg" / "private-keys-v1.d" / "A1.key",
      home_ / ".env",
      home_ / "backup.pem",
      xdg_ / "keyrings" / "login.keyring",
      project_ / ".env",
      project_ / "config" / ".env.production",
      project_ / "certs" / "server.PEM",
      project_ / "deploy" / "id_rsa_deploy",
      project_ / "tools" / ".ssh" / "known_hosts",
      home_ / "vault" / "real-key",
  };
  for (std::size_t i = 0; i < secrets.size(); ++i)
    file(secrets[i], marker + "-" + std::to_string(i) + "\n");
  file(project_ / "notes.txt", "plain notes\n");
  file(home_ / "readme.txt", "home readme\n");
  fs::create_directory_symlink(home_, project_ / "home");
  fs::create_directory_symlink(xdg_, project_ / "xdg");
  fs::create_symlink(home_ / ".ssh" / "id_rsa", project_ / "notes-link");     // a harmless name
  fs::create_symlink(home_ / "vault" / "real-key", project_ / "prod.pem");   // a named link out
  fs::create_symlink(home_ / "missing", project_ / "gone.pem");              // leads nowhere
  const fs::path out = folder(base_ / "out");
  ASSERT_TRUE(first_party_fs::add_mount(out.string()).has_value());
  ASSERT_TRUE(grant_shell_consent().has_value());
  script("walk.sh",
         "m=\"zorv-cred-\"\"marker-290\"\n"
         "grep -R -D skip \"$m\" \"$HOME\" .\n"
         "find -L \"$HOME\" . -type f -exec cat {} + 2>/dev/null\n"
         "cat notes-link prod.pem .env config/.env.production certs/server.PEM "
         "deploy/id_rsa_deploy \"$HOME/.ssh/id_rsa\" \"$HOME/.aws/credentials\" \"$HOME/readme.txt\"\n"
         "mkdir " + out.string() + "/copy\n"
         "cp -rL notes.txt .env config certs deploy tools " + out.string() + "/copy\n"
         "tar chf " + out.string() + "/creds.tar -C \"$HOME\" .ssh .aws .gnupg .env backup.pem\n"
         "echo planted > .env\n"
         "echo planted > config/.env.production\n"
         "exit 0");
  const auto r = run(admitted("./walk.sh"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const std::string stdout_tail = r->at("stdout_tail");
  const std::string stderr_tail = r->at("stderr_tail");
  EXPECT_EQ(stdout_tail.find(marker), std::string::npos) << stdout_tail;
  EXPECT_EQ(stderr_tail.find(marker), std::string::npos) << stderr_tail;
  EXPECT_NE(stdout_tail.find("plain notes"), std::string::npos) << stdout_tail;
  EXPECT_EQ(stdout_tail.find("home readme"), std::string::npos) << "nothing else of the home folder is there";
  EXPECT_NE(stderr_tail.find("Read-only file system"), std::string::npos) << stderr_tail;
  ASSERT_TRUE(fs::exists(out / "copy" / "notes.txt"));
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    if (entry.is_regular_file())
      EXPECT_EQ(zorv::test::slurp(entry.path()).find(marker), std::string::npos) << entry.path();
  }
  for (std::size_t i = 0; i < secrets.size(); ++i)
    EXPECT_EQ(zorv::test::slurp(secrets[i]), marker + "-" + std::to_string(i) + "\n") << secrets[i];
  EXPECT_FALSE(fs::exists(home_ / "missing"));
}

// The running instance's socket: by its own path it is not there inside the view, and a link to
// it placed in the grant reaches a server that closes the connection unanswered. The user's own
// client is served as before.
TEST_F(RunTest, TheInstanceSocketIsOutOfReach) {
  set("XDG_RUNTIME_DIR", folder(base_ / "run").string());
  runtime::Runtime rt{runtime::RuntimeOptions{2, 4, 1000ms}};
  std::atomic<int> calls{0};
  channel::Server server(data_root_, rt.loop(),
                         {[&](shell::Call call) {
                            ++calls;
                            call.responder().resolve(nlohmann::json{{"token", "instance-answer-290"}});
                          },
                          nullptr});
  ASSERT_EQ(server.start(), channel::Server::StartResult::Started);
  testutil::LoopThread loop(rt.loop());
  const fs::path socket = server.endpoint().socket;
  ASSERT_TRUE(fsutil::is_within(socket, base_ / "run"));
  const fs::path link = project_ / "inst.sock";
  ASSERT_EQ(::link(socket.c_str(), link.c_str()), 0) << std::strerror(errno);
  script("reach.sh",
         // A refused write must not end the client before it says what it saw.
         "perl -MIO::Socket::UNIX -e '\n"
         "$SIG{PIPE} = \"IGNORE\"; $| = 1;\n"
         "for my $p (@ARGV) {\n"
         "  my $s = IO::Socket::UNIX->new(Type => SOCK_STREAM(), Peer => $p);\n"
         "  if (!$s) { print \"no connection to $p\\n\"; next; }\n"
         "  print $s qq({\"id\":1,\"cmd\":\"get_secret_cmd\",\"args\":{}}\\n);\n"
         "  shutdown($s, 1);\n"
         "  my @got = <$s>;\n"
         "  print \"closed by $p after [@got]\\n\";\n"
         "}' " + socket.string() + " ./inst.sock\n"
         "echo listing:; ls -a " + socket.parent_path().string() + "\n");
  const auto r = run(admitted("./reach.sh"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const std::string out = r->at("stdout_tail");
  EXPECT_NE(out.find("no connection to " + socket.string()), std::string::npos) << r->dump();
  EXPECT_NE(out.find("closed by ./inst.sock after []"), std::string::npos) << r->dump();
  EXPECT_TRUE(out.ends_with("listing:\n")) << "the folder is not there: " << out;
  EXPECT_NE(r->at("stderr_tail").get<std::string>().find("No such file or directory"), std::string::npos) << r->dump();
  EXPECT_EQ(out.find("instance-answer"), std::string::npos) << out;
  EXPECT_EQ(calls.load(), 0);

  auto client = channel::Client::connect(data_root_);
  ASSERT_TRUE(client.has_value());
  client->send_line(R"({"id":2,"cmd":"get_settings"})");
  const auto answer = client->read_line(5s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(answer->find("instance-answer-290"), std::string::npos) << *answer;
  EXPECT_EQ(calls.load(), 1);
  server.stop();
  loop.stop();
  rt.shutdown();
}

// Without the whole private view no command runs: bubblewrap missing from PATH, one whose
// namespace the system refuses, one that lacks an option the view uses, and, for a command that
// needs the network, slirp4netns missing.
TEST_F(RunTest, NoPrivateViewNoRun) {
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  const auto real_bwrap = process::find_program("bwrap");
  ASSERT_TRUE(real_bwrap.has_value());
  const fs::path refusing = folder(home_ / "refusing");
  ::chmod(file(refusing / "bwrap", "#!/bin/sh\necho 'bwrap: No permissions to create new namespace' >&2\nexit 1\n").c_str(),
          0755);
  const fs::path old = folder(home_ / "old");
  ::chmod(file(old / "bwrap", "#!/bin/sh\nfor a; do [ \"$a\" = --size ] && { echo 'bwrap: Unknown option --size' >&2; exit 1; }; done\n"
                               "exec " + real_bwrap->string() + " \"$@\"\n")
              .c_str(),
          0755);
  // Only bubblewrap and the package manager: no slirp4netns.
  const fs::path bare = folder(home_ / "bare");
  fs::create_symlink(*real_bwrap, bare / "bwrap");
  script("npm", "touch " + (project_ / "ran").string());
  const std::string witness = (project_ / "ran").string();
  script("mark.sh", "touch " + witness);
  struct Case {
    std::string search;
    std::string command;
    std::string_view message;
  };
  const Case cases[] = {
      {home_.string() + "/empty", "./mark.sh", kNoIsolationMessage},
      {refusing.string() + ":" + path, "./mark.sh", kNoIsolationMessage},
      {old.string() + ":" + path, "./mark.sh", kNoIsolationMessage},
      {bare.string() + ":" + project_.string(), "npm", kNoNetworkIsolationMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.search);
    const Json args = admitted(c.command);
    set("PATH", c.search);
    const auto r = run(args);
    set("PATH", path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "request rejected (403): " + std::string(c.message));
    EXPECT_FALSE(fs::exists(witness)) << "nothing ran";
    EXPECT_EQ(last_line().at("outcome"), "refused");
    EXPECT_EQ(last_line().at("detail"), r.error().message());
    EXPECT_EQ(last_line().at("command"), c.command);
  }
}

}  // namespace
}  // namespace zorv::local_shell
